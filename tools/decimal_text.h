// The decimal texts the tool prints for an 80-bit value or a double, and the
// reading of a decimal straight to a double.
#pragma once

#include <string>
#include <string_view>

namespace quorix_tool {

// The fewest significant digits that read back (rounding to nearest, ties to
// even, as strtold and the formula language do) to Value itself; among the
// candidates of that length, the one nearest to Value. 0.1+0.2 gives "0.3",
// 1/3 gives "0.33333333333333333334".
// Fixed notation for decimal exponents -4 to 20, otherwise "1.5e-05" and
// "1e+300" as printf's %g writes them; "nan", "inf", "-inf"; "-0" for -0.
std::string ShortestDecimal(long double Value);
// The same for a double: the fewest digits that read back to the same double
// (strtod), at most 17. 0.1+0.2 in double gives "0.30000000000000004"; the
// notation and the spellings are those of the 80-bit text, so a value both
// types hold exactly with few digits prints alike.
std::string ShortestDecimal(double Value);

// Digits significant digits, printf's %.{Digits}Lg: rounded, trailing zeros
// dropped; the same spellings of nan and the infinities.
std::string DecimalWithDigits(long double Value, int Digits);
// The digits of the double itself, %.{Digits}g.
std::string DecimalWithDigits(double Value, int Digits);

// Digits 0 chooses ShortestDecimal.
std::string FormatDecimal(long double Value, int Digits);
std::string FormatDecimal(double Value, int Digits);

// Text, a decimal as the formula language writes one (sign, digits,
// fraction, exponent; no blanks), read straight to the nearest double (ties
// to even): going through the 80-bit value first would round twice. A value
// below the smallest subnormal becomes a zero of its sign. Returns nullptr
// on success, else the problem ("not a number", "number out of range").
const char* ReadDouble(std::string_view Text, double& Value);

}  // namespace quorix_tool
