// The decimal texts the tool prints for an 80-bit value.
#pragma once

#include <string>

namespace quorix_tool {

// The fewest significant digits that read back (rounding to nearest, ties to
// even, as strtold and the formula language do) to Value itself; among the
// candidates of that length, the one nearest to Value. 0.1+0.2 gives "0.3",
// 1/3 gives "0.333333333333333333342".
// Fixed notation for decimal exponents -4 to 20, otherwise "1.5e-05" and
// "1e+300" as printf's %g writes them; "nan", "inf", "-inf"; "-0" for -0.
std::string ShortestDecimal(long double Value);

// Digits significant digits, printf's %.{Digits}Lg: rounded, trailing zeros
// dropped; the same spellings of nan and the infinities.
std::string DecimalWithDigits(long double Value, int Digits);

// Digits 0 chooses ShortestDecimal.
std::string FormatDecimal(long double Value, int Digits);

}  // namespace quorix_tool
