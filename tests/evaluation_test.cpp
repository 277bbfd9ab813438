// Every built-in function and operator evaluated through Calc, compared with
// values computed independently in long double; parameters read through EAX and
// ESI at every addressing form; deep formulas; the range guard of fsin, fcos and
// fptan; the checked evaluation; recompiling without growth beyond need.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "native_call.h"
#include "x87_state.h"
#include "native/memory/executable_memory.h"
#include "native/math/power_kernel.h"
#include "native/x87/x86_instructions.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

// Distance in units in the last place between two finite values of the same
// sign; exact integers compare with 0.
__extension__ using TInt128 = __int128;

// Each value maps to a signed integer that rises by one from a long double to its neighbour, so
// the difference of two keys is the distance in ulps. The 15 exponent bits go above the 63
// fraction bits, 78 bits together, hence the 128-bit type.
TInt128 UlpDistance(long double A, long double B) {
  auto Key = [](long double V) {
    const Extended E = V;
    const uint16_t SignExponent = E.SignExponent();
    // The explicit integer bit of the significand is masked off, which keeps the count continuous
    // where the exponent changes. 1.0 has the key 0x3FFF << 63; its lower neighbour has exponent
    // 0x3FFE and 63 fraction bits set, which is that key minus one, a distance of 1.
    const TInt128 Magnitude =
        (static_cast<TInt128>(SignExponent & 0x7FFF) << 63) | (E.Significand() & 0x7FFFFFFFFFFFFFFFu);
    // Negating the magnitude orders negative values below positive ones and gives both zeros the
    // key 0.
    return (SignExponent & 0x8000) != 0 ? -Magnitude : Magnitude;
  };
  const TInt128 D = Key(A) - Key(B);
  return D < 0 ? -D : D;
}

// Compares the 10 bytes that carry the value; a long double takes 16 in memory here, and the
// padding may differ between equal values. Unlike ==, this tells -0.0 from 0.0 and lets a NaN
// equal itself.
bool SameBits(long double A, long double B) { return std::memcmp(&A, &B, 10) == 0; }

// Runs the instruction itself on st(0), in place through the "+t" constraint. It supplies expected
// values for rows and nested formulas that allow no difference at all, where a library sine could
// round the last bit another way.
long double RawFsin(long double X) {
  asm("fsin" : "+t"(X));
  return X;
}

// One component with parameters X, Y, Z (more on request) and a formula.
class TCompiled {
 public:
  // A formula error does not throw from here: it is kept in Code and Message, so a test must
  // assert Code == 0 before it evaluates. The order of Names fixes which value each parameter
  // reads.
  explicit TCompiled(const std::string& Formula, const TStringList& Names = {"x", "y", "z"}) {
    Q.SetParameters(Names);
    Q.SetFormula(Formula);
    TQuorixError Error;
    Q.Compile(Error);
    Code = Error.Code;
    Message = Error.Message;
  }
  // Missing trailing values are filled with 0 up to three, so that the default x, y and z always
  // have storage behind them. Calc takes the highest index, not the count: for {0.5L} the vector
  // grows to three elements and 2 is passed.
  long double operator()(std::initializer_list<long double> Values) const {
    std::vector<Extended> Packed(Values.begin(), Values.end());
    while (Packed.size() < 3) Packed.emplace_back(0.0L);
    return Q.Calc(Packed.data(), static_cast<int32_t>(Packed.size()) - 1);
  }
  // Lists the image in CodeBuffer, not the native code translated from it; it serves as text for
  // failed checks.
  std::string Listing() const { return DisassembleImage(Q.CodeBuffer, Q.CodeLength); }

  // Public because some tests inspect the image, the native block and the spill flag directly.
  TQuorix Q{nullptr};
  int Code = -1;
  std::string Message;
};

// One formula with its input and expected result. A NaN or infinity in Expected selects its own
// comparison in CheckRows, and Ulps is then ignored.
struct TValueRow {
  const char* Formula;
  // May hold fewer than three values; CheckRows supplies 0 for the rest.
  std::vector<long double> Values;  // X, Y, Z
  long double Expected;
  int Ulps;  // 0: exact
};

// Compiles a fresh component for each row and calls it once. A failed ASSERT returns from this
// function, so the rows after it are not run; a failed EXPECT lets them continue.
void CheckRows(const std::vector<TValueRow>& Rows) {
  for (const TValueRow& R : Rows) {
    SCOPED_TRACE(R.Formula);
    TCompiled F(R.Formula);
    ASSERT_EQ(F.Code, 0) << F.Message;
    std::vector<Extended> Packed(R.Values.begin(), R.Values.end());
    while (Packed.size() < 3) Packed.emplace_back(0.0L);
    // The result is stored before the tag word is read, because a long double comes back in st(0)
    // and would itself count as an occupied register. A body that leaves a value behind would
    // otherwise go unnoticed until later calls overflow the stack.
    const long double Result = F.Q.Calc(Packed.data(), 2);
    EXPECT_EQ(X87TagWord(), 0xFFFF) << "the x87 stack is not empty after Calc";
    // NaN compares unequal to itself, so only its being a NaN is checked, not its sign or payload.
    if (std::isnan(R.Expected)) {
      EXPECT_TRUE(std::isnan(Result)) << static_cast<double>(Result);
      continue;
    }
    // Infinities are settled here, sign included, because the ulp distance below has a meaning for
    // finite values only.
    if (std::isinf(R.Expected)) {
      EXPECT_EQ(Result, R.Expected) << static_cast<double>(Result);
      continue;
    }
    ASSERT_TRUE(std::isfinite(Result)) << static_cast<double>(Result) << "\n" << F.Listing();
    // Zero tolerance means ==, which accepts either zero for the other. A test that cares about
    // the sign of a zero needs signbit or SameBits.
    if (R.Ulps == 0) {
      EXPECT_EQ(Result, R.Expected) << static_cast<double>(Result);
    } else {
      EXPECT_LE(UlpDistance(Result, R.Expected), R.Ulps)
          << static_cast<double>(Result) << " vs " << static_cast<double>(R.Expected) << ", "
          << static_cast<long long>(UlpDistance(Result, R.Expected)) << " ulps";
    }
  }
}

const long double kNaN = std::numeric_limits<long double>::quiet_NaN();
// More digits than a 64-bit significand can hold, so the literal rounds to the nearest long
// double.
const long double kPi = 3.14159265358979323846264338327950288L;

// ---- Functions and operators -------------------------------------------------------

TEST(EvaluationTest, TrigonometricAndArcFunctions) {
  // The expected cotangent is the reciprocal of tanl, as the C library has no function for it.
  // arccos(-1) and arctan(1) must hit pi and pi/4 exactly; dividing kPi by 4 only lowers its
  // exponent and adds no rounding.
  CheckRows({
      {"sin(x)", {0.5L}, sinl(0.5L), 1},
      {"sin(x)", {-2.75L}, sinl(-2.75L), 2},
      {"cos(x)", {0.5L}, cosl(0.5L), 1},
      {"cos(x)", {3.0L}, cosl(3.0L), 2},
      {"tan(x)", {0.5L}, tanl(0.5L), 2},
      {"tan(x)", {-1.25L}, tanl(-1.25L), 2},
      {"cotan(x)", {0.5L}, 1.0L / tanl(0.5L), 2},
      {"cotan(x)", {-1.25L}, 1.0L / tanl(-1.25L), 2},
      {"arcsin(x)", {0.5L}, asinl(0.5L), 2},
      {"arcsin(x)", {-0.75L}, asinl(-0.75L), 2},
      {"arccos(x)", {0.5L}, acosl(0.5L), 2},
      {"arccos(x)", {-0.75L}, acosl(-0.75L), 2},
      {"arccos(-1)", {}, kPi, 0},
      {"arctan(x)", {0.5L}, atanl(0.5L), 1},
      {"arctan(1)", {}, kPi / 4, 0},
      {"arctan(x)", {-20.0L}, atanl(-20.0L), 1},
  });
}

TEST(EvaluationTest, ExponentialAndHyperbolicFunctions) {
  CheckRows({
      {"exp(x)", {0.5L}, expl(0.5L), 2},
      {"exp(x)", {1.0L}, expl(1.0L), 2},
      {"exp(x)", {-1.25L}, expl(-1.25L), 2},
      {"exp(x)", {10.0L}, expl(10.0L), 8},
      {"exp(0)", {}, 1.0L, 0},
      {"sinh(x)", {0.5L}, sinhl(0.5L), 4},
      {"sinh(x)", {-2.0L}, sinhl(-2.0L), 4},
      {"cosh(x)", {0.5L}, coshl(0.5L), 4},
      {"cosh(x)", {-2.0L}, coshl(-2.0L), 4},
      {"tanh(x)", {0.5L}, tanhl(0.5L), 4},
      {"tanh(x)", {-2.0L}, tanhl(-2.0L), 4},
      {"arcsinh(x)", {0.75L}, asinhl(0.75L), 4},
      {"arcsinh(x)", {3.0L}, asinhl(3.0L), 4},
      {"arccosh(x)", {2.0L}, acoshl(2.0L), 4},
      {"arctanh(x)", {0.5L}, atanhl(0.5L), 4},
      {"arctanh(x)", {-0.5L}, atanhl(-0.5L), 4},
  });
  // The odd functions keep the sign of a zero, as C's atanhl and tanhl do
  // (the template alone gives arctanh(+0) = -0 and tanh(-0) = +0).
  for (const char* Formula : {"arctanh(x)", "tanh(x)", "sinh(x)", "arcsinh(x)"}) {
    SCOPED_TRACE(Formula);
    TCompiled Odd(Formula);
    for (const long double Zero : {0.0L, -0.0L}) {
      const long double Result = Odd({Zero});
      EXPECT_EQ(Result, 0.0L);
      EXPECT_EQ(std::signbit(Result), std::signbit(Zero));
    }
    EXPECT_TRUE(SameBits(Odd({-0.5L}), -Odd({0.5L})));
  }
}

TEST(EvaluationTest, Logarithms) {
  // The second argument of log is the base: log(8,2) is 3. Through Calc the logarithm of 0 is an
  // infinity and that of -1 a NaN, without an exception; EvaluateChecked raises one for ln(0).
  CheckRows({
      {"log2(x)", {8.0L}, 3.0L, 0},
      {"log2(x)", {0.1L}, log2l(0.1L), 1},
      {"log10(x)", {1000.0L}, 3.0L, 1},
      {"log10(x)", {0.02L}, log10l(0.02L), 2},
      {"log(x,y)", {8.0L, 2.0L}, 3.0L, 0},
      {"log(x,y)", {100.0L, 3.0L}, logl(100.0L) / logl(3.0L), 2},
      {"ln(x)", {2.718281828459045235360287471352662498L}, 1.0L, 1},
      {"ln(x)", {0.3L}, logl(0.3L), 2},
      {"ln(x)", {0.0L}, -INFINITY, 0},
      {"ln(x)", {-1.0L}, kNaN, 0},
  });
}

TEST(EvaluationTest, SimpleFunctionsAndComparisons) {
  // The edges are the point of these rows: sign(0) is 0, step(0) is 1, and rect is 1 at both -0.5
  // and 0.5. The rows that go on to use y show that the function leaves one value and does not
  // disturb the operand after it.
  CheckRows({
      {"sqr(x)", {1.5L}, 2.25L, 0},
      {"sqrt(x)", {2.0L}, sqrtl(2.0L), 0},
      {"sqrt(x)", {-1.0L}, kNaN, 0},
      {"abs(x)", {-3.25L}, 3.25L, 0},
      {"negate(x)", {2.0L}, -2.0L, 0},
      {"sign(x)", {-3.0L}, -1.0L, 0},
      {"sign(x)", {0.0L}, 0.0L, 0},
      {"sign(x)", {5.0L}, 1.0L, 0},
      {"sign(x)*y", {-2.0L, 7.0L}, -7.0L, 0},
      {"step(x)", {0.0L}, 1.0L, 0},
      {"step(x)", {-0.1L}, 0.0L, 0},
      {"step(x)", {4.0L}, 1.0L, 0},
      {"rect(x)", {0.5L}, 1.0L, 0},
      {"rect(x)", {-0.5L}, 1.0L, 0},
      {"rect(x)", {0.6L}, 0.0L, 0},
      {"rect(x)+y", {0.0L, 2.0L}, 3.0L, 0},
  });
}

TEST(EvaluationTest, FactAndBico) {
  CheckRows({
      {"fact(x)", {0.0L}, 1.0L, 0},
      {"fact(x)", {1.0L}, 1.0L, 0},
      {"fact(x)", {5.0L}, 120.0L, 0},
      {"fact(x)", {-5.0L}, 120.0L, 0},
      {"fact(x)", {2.5L}, 2.0L, 0},  // round to nearest even
      {"fact(x)", {3.5L}, 24.0L, 0},
      {"fact(x)", {20.0L}, 2432902008176640000.0L, 0},
      // 1754! rounded once to 64 bits (Python: math.factorial(1754) to nearest even).
      {"fact(x)", {1754.0L}, 0x8848A7629507CC6Fp+16315L, 0},
      {"fact(x)+fact(y)", {3.0L, 4.0L}, 30.0L, 0},
      {"bico(x,y)", {49.0L, 6.0L}, 13983816.0L, 0},
      {"bico(x,y)", {5.0L, 0.0L}, 1.0L, 0},
      {"bico(x,y)", {5.0L, 5.0L}, 1.0L, 0},
      {"bico(x,y)", {3.0L, 5.0L}, 0.0L, 0},  // K > N >= 0
      {"bico(x,y)", {5.0L, -1.0L}, 0.0L, 0},
      {"bico(x,y)", {1904.0L, 1670.0L}, 0xB45BF890D89CEFC2p+955L, 0},  // = bico(1904, 234), rounded once
      {"bico(x,y)", {1904.0L, 234.0L}, 0xB45BF890D89CEFC2p+955L, 0},
      {"bico(10,3)*x", {2.0L}, 240.0L, 0},
  });
  TCompiled Big("fact(x)");
  EXPECT_TRUE(std::isfinite(Big({1754.0L})));
  EXPECT_TRUE(std::isinf(Big({1755.0L})));
}

// The value and the x87 exception flags of one evaluation.
struct TFlaggedValue {
  long double Value;
  uint16_t Flags;  // invalid, zero divide, overflow, underflow
};

TFlaggedValue Flagged(const TCompiled& F, long double X, long double Y) {
  constexpr uint16_t kFlags = 0x1 | 0x4 | 0x8 | 0x10;
  const Extended Values[] = {X, Y, 0.0L};
  asm volatile("fnclex");
  const long double Value = F.Q.Calc(Values, 2);
  uint16_t Status = 0;
  asm volatile("fnstsw %0" : "=m"(Status));
  return {Value, static_cast<uint16_t>(Status & kFlags)};
}

// A whole exponent written as a number, -1 <= n <= 4, runs the products alone:
// the bits and flags of the same products written out; x^3 and x^4 keep the
// square's rounding error (within a unit of the kernel's correctly rounded
// value) for 2^-4000 < |x| < 2^4000. Every other exponent, written or not,
// runs the power kernel: the same bits and flags either way. x^0.5 is the
// square root, with C's answers for -0 and -inf.
TEST(EvaluationTest, ConstantExponentsRunTheirProductsOrTheKernel) {
  const long double kInf = INFINITY;
  const TCompiled Runtime("x^y");
  const long double Bases[] = {3,     -2,    1.5L,   -1.0000001L, 0,      -0.0L,  kInf,  -kInf, kNaN,
                               1e-5L, 7e30L, 1e300L, 1e-300L,     1e2000L, -1e-2000L, 0x1p-16440L, 0.999L};
  const struct {
    const char* Power;
    const char* Products;  // empty: the kernel, as for an exponent known only at run time
  } Rows[] = {
      {"x^0", "1+0*0"},      {"x^1", "x"},           {"x^2", "x*x"},        {"x^3", "x*(x*x)"},
      {"x^4", "sqr(sqr(x))"}, {"x^-1", "1/x"},       {"x^-2", ""},          {"x^-3", ""},
      {"x^-4", ""},          {"x^5", ""},            {"x^7", ""},           {"x^10", ""},
      {"x^31", ""},          {"x^-7", ""},           {"x^1000", ""},        {"x^-1000", ""},
      {"x^2147483647", ""},  {"x^2.5", ""},          {"x^-0.5", ""},        {"x^1e30", ""},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Power);
    const TCompiled Known(Row.Power);
    ASSERT_EQ(Known.Code, 0) << Known.Message;
    const TCompiled Products(Row.Products[0] != 0 ? Row.Products : "x");
    const long double E = std::strtold(Row.Power + 2, nullptr);
    for (long double X : Bases) {
      SCOPED_TRACE(static_cast<double>(X));
      const bool Compensated = (E == 3 || E == 4) && fabsl(X) > 0x1p-4000L && fabsl(X) < 0x1p4000L;
      const TFlaggedValue Got = Flagged(Known, X, 0);
      if (Compensated) {
        const TFlaggedValue Kernel = Flagged(Runtime, X, E);
        EXPECT_LE(UlpDistance(Got.Value, Kernel.Value), 1) << static_cast<double>(Got.Value);
        EXPECT_EQ(Got.Flags, Kernel.Flags);
        continue;
      }
      const TFlaggedValue Expected = Row.Products[0] != 0 ? Flagged(Products, X, 0) : Flagged(Runtime, X, E);
      EXPECT_TRUE(SameBits(Got.Value, Expected.Value) || (std::isnan(Got.Value) && std::isnan(Expected.Value)))
          << static_cast<double>(Got.Value) << " instead of " << static_cast<double>(Expected.Value);
      EXPECT_EQ(Got.Flags, Expected.Flags);
    }
  }
  const TCompiled Root("x^0.5"), Power("power(x,0.5)");
  const struct {
    long double X, Expected;
    uint16_t Flags;
  } Roots[] = {
      {4, 2, 0},          {2, sqrtl(2.0L), 0}, {0, 0, 0},     {-0.0L, 0, 0},  // +0, not sqrt(-0) = -0
      {kInf, kInf, 0},    {-kInf, kInf, 0},    {-1, kNaN, 1}, {kNaN, kNaN, 0},
      {0x1p-16440L, sqrtl(0x1p-16440L), 0},
  };
  for (const auto& Row : Roots) {
    SCOPED_TRACE(static_cast<double>(Row.X));
    for (const TCompiled* F : {&Root, &Power}) {
      const TFlaggedValue Got = Flagged(*F, Row.X, 0);
      EXPECT_TRUE(SameBits(Got.Value, Row.Expected) || (std::isnan(Got.Value) && std::isnan(Row.Expected)))
          << static_cast<double>(Got.Value);
      EXPECT_EQ(Got.Flags & 0xD, Row.Flags);
    }
  }
}

// C99's powl for the special values (the kernel's own table), with their
// flags, through ^ and power, Calc and CalcDouble; the rows the former body
// got wrong among them: 0^0.5, 0^-1, 1^inf, 1^NaN, x^+-inf, inf^y.
TEST(EvaluationTest, PowerGivesCsSpecialValuesWithTheirFlags) {
  const TCompiled Operator("x^y"), Call("power(x,y)");
  for (const TPowerSpecial& Row : kPowerSpecials) {
    SCOPED_TRACE(std::to_string(static_cast<double>(Row.X)) + " ^ " + std::to_string(static_cast<double>(Row.Y)));
    for (const TCompiled* F : {&Operator, &Call}) {
      const TFlaggedValue Got = Flagged(*F, Row.X, Row.Y);
      EXPECT_TRUE(SameBits(Got.Value, Row.Result) || (std::isnan(Got.Value) && std::isnan(Row.Result)))
          << static_cast<double>(Got.Value) << " instead of " << static_cast<double>(Row.Result);
      EXPECT_EQ(Got.Flags & (kPowerInvalid | kPowerZeroDivide | 0x8), Row.Flags);
      const double Doubles[] = {static_cast<double>(Row.X), static_cast<double>(Row.Y), 0};
      if (static_cast<long double>(Doubles[0]) != Row.X || static_cast<long double>(Doubles[1]) != Row.Y) continue;
      const double Narrow = static_cast<double>(F->Q.CalcDouble(Doubles, 2));
      EXPECT_TRUE(Narrow == static_cast<double>(Row.Result) || (std::isnan(Narrow) && std::isnan(Row.Result)));
      if (!std::isnan(Narrow)) {
        EXPECT_EQ(std::signbit(Narrow), std::signbit(static_cast<double>(Row.Result)));
      }
    }
  }
  // Numbers written as exponents take the same values: 0^0.5 and 0^-1 among them.
  CheckRows({
      {"0^0.5", {}, 0.0L, 0},         {"power(0,0.5)", {}, 0.0L, 0}, {"0^-1", {}, INFINITY, 0},
      {"1^(1/0)", {}, 1.0L, 0},       {"2^(1/0)", {}, INFINITY, 0},  {"0.5^(1/0)", {}, 0.0L, 0},
      {"(1/0)^2.5", {}, INFINITY, 0}, {"(1/0)^-2.5", {}, 0.0L, 0},   {"x^-16440", {2.0L}, 0x1p-16440L, 0},
  });
}

TEST(EvaluationTest, PowerTakesEachOfItsPaths) {
  CheckRows({
      {"power(x,y)", {2.0L, 10.0L}, 1024.0L, 0},
      {"x^y", {2.0L, 10.0L}, 1024.0L, 0},
      {"power(x,y)", {2.0L, -2.0L}, 0.25L, 0},
      {"power(x,y)", {-2.0L, 3.0L}, -8.0L, 0},
      {"power(x,y)", {1.5L, 31.0L}, powl(1.5L, 31.0L), 1},
      {"power(x,0)", {7.0L}, 1.0L, 0},
      {"power(x,0)", {-3.0L}, 1.0L, 0},
      {"power(x,0)", {0.0L}, 1.0L, 0},
      {"x^0", {123.0L}, 1.0L, 0},
      {"power(x,y)", {2.0L, 0.5L}, sqrtl(2.0L), 2},
      {"power(x,y)", {10.0L, -1.5L}, powl(10.0L, -1.5L), 1},
      {"power(1,4294967296)", {}, 1.0L, 0},
      {"power(x,y)", {2.0L, 4294967296.0L}, INFINITY, 0},
      {"power(x,y)", {-8.0L, 0.5L}, kNaN, 0},
      {"x*power(y,2)", {3.0L, 5.0L}, 75.0L, 0},
      // A NaN exponent is the result, except for x = 1 (C99's powl: 1 for any y).
      {"power(x,y)", {2.0L, kNaN}, kNaN, 0},
      {"power(x,y)", {1.0L, kNaN}, 1.0L, 0},
      // Whole exponents beyond 32 bits: squaring on the converted -2^31 gave 1.0000001^-2^31.
      {"power(x,y)", {1.0000001L, -3e9L}, powl(1.0000001L, -3e9L), 1},
      {"power(x,y)", {0.9999999L, -1e19L}, INFINITY, 0},
      {"power(x,y)", {2.0L, -2147483647.0L}, ldexpl(1.0L, -2147483647), 0},
  });
}

TEST(EvaluationTest, Operators) {
  // Subtraction and division are nested on either side because swapped operands would show there:
  // x-(y-(z-x)) with 1, 2, 4 is 1-(2-3) = 2. The rows with sin(y) have a call as the right operand
  // while the left one is a parameter or a sum. The number row adds hexadecimal 16, binary 5 and
  // octal 15.
  CheckRows({
      {"x+y", {1.5L, 2.25L}, 3.75L, 0},
      {"x-y", {1.5L, 2.25L}, -0.75L, 0},
      {"x*y", {1.5L, 2.25L}, 3.375L, 0},
      {"x/y", {1.0L, 3.0L}, 1.0L / 3.0L, 0},
      {"-x", {4.0L}, -4.0L, 0},
      {"x-(y-(z-x))", {1.0L, 2.0L, 4.0L}, 1.0L - (2.0L - (4.0L - 1.0L)), 0},
      {"x/sin(y)", {1.0L, 0.5L}, 1.0L / RawFsin(0.5L), 0},
      {"(x+y)/sin(y)", {1.0L, 0.5L}, 1.5L / RawFsin(0.5L), 0},
      {"PI*ONE+ZERO", {}, kPi, 0},
      {"L2E+L2T+LG2+LN2", {}, M_LOG2El + log2l(10.0L) + log10l(2.0L) + M_LN2l, 2},
      {"x-2.5-2.5", {10.0L}, 5.0L, 0},
      {"0x10+0b101+0o17", {}, 16.0L + 5.0L + 15.0L, 0},
  });
}

// A minus before a bracket negates the bracket raised to its power, as it does
// a number: the Gaussian falls off instead of growing.
TEST(EvaluationTest, MinusBeforeABracketBindsBelowPower) {
  // With x = 3, 2*-(x)^2 is 2*-(9) = -18, whereas negate(x)^2 is 9 because the call is complete
  // before the power applies. In the last row (4-1)^2 / (2*1.5^2) is 9/4.5, so the result is
  // exp(-2).
  CheckRows({
      {"-(3)^2", {}, -9.0L, 0},
      {"2*-(x)^2", {3.0L}, -18.0L, 0},
      {"-(x+y)^2+(x+y)^2", {2.0L, 3.0L}, 0.0L, 0},
      {"-(x)", {2.5L}, -2.5L, 0},
      {"--(x)", {2.5L}, 2.5L, 0},
      {"-(x)*2", {2.5L}, -5.0L, 0},
      {"negate(x)^2", {3.0L}, 9.0L, 0},
      {"-(x-1)^2", {3.0L}, -4.0L, 0},
      {"exp(-(x-1)^2)", {3.0L}, expl(-4.0L), 2},
      {"exp(-(x-y)^2/(2*z^2))", {4.0L, 1.0L, 1.5L}, expl(-2.0L), 2},
  });
}

TEST(EvaluationTest, PrecedenceEquivalences) {
  // Each pair must parse to the same calculation, the right side spelling out the grouping with
  // brackets. Powers group from the left, so 2^3^2 is 8^2 = 64 and not 2^9.
  const std::pair<const char*, const char*> Rows[] = {
      {"2^3^2", "(2^3)^2"},   {"-2^2", "-(2^2)"},       {"2+3*4", "2+(3*4)"},
      {"8/4/2", "(8/4)/2"},   {"8-4-2", "(8-4)-2"},     {"x*y+z", "(x*y)+z"},
      {"x-y*z", "x-(y*z)"},   {"x/y^2", "x/(y^2)"},     {"-x*y", "(-x)*y"},
      {"x^y*z", "(x^y)*z"},   {"sin(x)^2", "(sin(x))^2"},
      {"-(x)^2", "-(x^2)"},   {"-(x+1)^2", "-((x+1)^2)"}, {"-(x)*y", "(-x)*y"},
      {"2*-(x)^2", "-2*x^2"}, {"--(x)", "x"},             {"-(x-y)^2/(2*z^2)", "-((x-y)^2)/(2*z^2)"},
  };
  for (const auto& [Left, Right] : Rows) {
    SCOPED_TRACE(std::string(Left) + " == " + Right);
    TCompiled A(Left), B(Right);
    ASSERT_EQ(A.Code, 0) << A.Message;
    ASSERT_EQ(B.Code, 0) << B.Message;
    // x, y and z are distinct and of mixed sign, so that a different grouping is likely to change
    // the bits.
    const long double VA = A({1.75L, 3.0L, -0.5L}), VB = B({1.75L, 3.0L, -0.5L});
    EXPECT_TRUE(SameBits(VA, VB)) << static_cast<double>(VA) << " vs " << static_cast<double>(VB);
  }
  // Two sides that agree could still share one wrong reading, so these two results are pinned as
  // numbers.
  EXPECT_EQ(TCompiled("2^3^2")({}), 64.0L);
  EXPECT_EQ(TCompiled("-2^2")({}), -4.0L);
}

// ---- Variadic functions --------------------------------------------------------------

struct TVariadic {
  const char* Name;
  // Results are compared bit by bit, so an oracle must round at the same steps as the compiled
  // code; an algebraically equal formula may fail.
  std::function<long double(const std::vector<long double>&)> Oracle;
  // Is 2 where the formula divides by the count less one. One argument would give 0/0, which a row
  // further down checks as a NaN.
  size_t MinCount;
};

// The sums and squares in the order the code forms them.
// The statistics in 113-bit arithmetic: exact sums for these few short
// values, the deviations from the mean to far more bits than a result has.
__extension__ typedef __float128 TQuad;
long double TVar(const std::vector<long double>& V) {
  TQuad S = 0, Q = 0;
  for (long double X : V) S += X;
  const TQuad Mean = S / static_cast<TQuad>(V.size());
  for (long double X : V) Q += (X - Mean) * (X - Mean);
  return static_cast<long double>(Q);
}
long double Mean(const std::vector<long double>& V) {
  TQuad S = 0;
  for (long double X : V) S += X;
  return static_cast<long double>(S / static_cast<TQuad>(V.size()));
}
long double Quotient(const std::vector<long double>& V, int Less) {
  TQuad S = 0, Q = 0;
  for (long double X : V) S += X;
  const TQuad Mean = S / static_cast<TQuad>(V.size());
  for (long double X : V) Q += (X - Mean) * (X - Mean);
  return static_cast<long double>(Q / static_cast<TQuad>(static_cast<long>(V.size()) - Less));
}

TEST(EvaluationTest, VariadicFunctionsWithOneToTwentyArguments) {
  const TVariadic Functions[] = {
      {"min", [](const auto& V) { return *std::min_element(V.begin(), V.end()); }, 1},
      {"max", [](const auto& V) { return *std::max_element(V.begin(), V.end()); }, 1},
      {"mean", [](const auto& V) { return Mean(V); }, 1},
      {"tvar", [](const auto& V) { return TVar(V); }, 1},
      {"variance", [](const auto& V) { return Quotient(V, 1); }, 2},
      {"stddev", [](const auto& V) { return sqrtl(Quotient(V, 1)); }, 2},
      {"popnvariance", [](const auto& V) { return Quotient(V, 0); }, 1},
      {"popnstddev", [](const auto& V) { return sqrtl(Quotient(V, 0)); }, 1},
  };
  // min and max give an argument itself; the others within 4 units of the
  // statistic (compensated sums, two passes).
  for (const TVariadic& F : Functions) {
    for (size_t Count = F.MinCount; Count <= 20; ++Count) {
      std::vector<long double> Values;
      std::string Formula = std::string(F.Name) + "(";
      for (size_t K = 0; K < Count; ++K) {
        // Distinct values of both signs, the first and last extremes included.
        const long double V = static_cast<long double>((K * 7919) % 23) * 0.375L - 3.0L + K * 0.001L;
        Values.push_back(V);
        if (K > 0) Formula += ",";
        // The first argument through the parameter, the others as numbers.
        Formula += K == 0 ? "x" : std::to_string(static_cast<double>(V));
      }
      Formula += ")";
      // std::to_string rounds; use the value that the formula text holds.
      for (size_t K = 1; K < Count; ++K) Values[K] = std::stold(std::to_string(static_cast<double>(Values[K])));
      SCOPED_TRACE(Formula);
      TCompiled C(Formula);
      ASSERT_EQ(C.Code, 0) << C.Message;
      const long double Result = C({Values[0]});
      const bool Exact = F.Name[0] == 'm' && F.Name[1] != 'e';  // min, max
      EXPECT_LE(UlpDistance(Result, F.Oracle(Values)), Exact ? 0 : 4)
          << static_cast<double>(Result) << " vs " << static_cast<double>(F.Oracle(Values));
    }
  }
  CheckRows({
      {"min(x,y,z)", {3.0L, 1.0L, 2.0L}, 1.0L, 0},
      {"max(x,y,z)", {3.0L, 1.0L, 2.0L}, 3.0L, 0},
      {"min(5)", {}, 5.0L, 0},
      {"max(5)", {}, 5.0L, 0},
      {"mean(1,2,3,4)", {}, 2.5L, 0},
      {"tvar(1,2,3,4)", {}, 5.0L, 0},
      {"variance(1,2,3,4)", {}, 5.0L / 3.0L, 0},
      {"popnvariance(1,2,3,4)", {}, 1.25L, 0},
      {"stddev(1,2,3,4)", {}, sqrtl(5.0L / 3.0L), 0},
      {"popnstddev(1,2,3,4)", {}, sqrtl(1.25L), 0},
      {"variance(x)", {1.0L}, kNaN, 0},
      {"x+max(y,z)*2", {1.0L, 4.0L, 5.0L}, 11.0L, 0},
  });
}

// ---- Parameters ----------------------------------------------------------------------

long double ParameterValue(int I) { return I + 0.25L; }

// The values are I + 0.25, exact and different for each parameter, so reading a neighbour changes
// the result. Parameters lie 10 bytes apart: P12 at offset 120 still fits a signed 8-bit
// displacement, P13 at 130 does not, which is why the rows gather around these two. P299 is at
// 2990.
TEST(EvaluationTest, FormulasReadTheRightParameters) {
  struct Row {
    int Count;  // parameters P0 .. P(Count-1)
    const char* Formula;
    std::function<long double(const std::vector<long double>&)> Expected;
  };
  const Row Rows[] = {
      {1, "P0*2", [](const auto& P) { return P[0] * 2; }},
      {1, "sign(P0)*P0", [](const auto& P) { return P[0]; }},
      {13, "P0+P1*2+P12*3", [](const auto& P) { return P[0] + P[1] * 2 + P[12] * 3; }},
      {13, "P12-P11", [](const auto& P) { return P[12] - P[11]; }},
      {14, "P13*P12", [](const auto& P) { return P[13] * P[12]; }},
      {14, "sign(P0)*P13+P12", [](const auto& P) { return P[13] + P[12]; }},
      {14, "power(P13,2)+P12", [](const auto& P) { return P[13] * P[13] + P[12]; }},
      {14, "max(P13,P12,P0)+P1", [](const auto& P) { return P[13] + P[1]; }},
      {300, "P299-P0+P150*P12", [](const auto& P) { return P[299] - P[0] + P[150] * P[12]; }},
      {300, "max(P299,P13)+P298", [](const auto& P) { return P[299] + P[298]; }},
      {300, "step(P1)*P299+P13", [](const auto& P) { return P[299] + P[13]; }},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Formula);
    TStringList Names;
    std::vector<long double> Values;
    std::vector<Extended> Packed;
    for (int I = 0; I < R.Count; ++I) {
      Names.Add("P" + std::to_string(I));
      Values.push_back(ParameterValue(I));
      Packed.emplace_back(ParameterValue(I));
    }
    TCompiled C(R.Formula, Names);
    ASSERT_EQ(C.Code, 0) << C.Message;
    // The names were declared beforehand, so compiling must neither add nor drop one; the packed
    // array is indexed by this list.
    ASSERT_EQ(C.Q.Parameters().Count(), R.Count);
    // Compared with ==, as quarters of this size add and multiply without rounding.
    EXPECT_EQ(C.Q.Calc(Packed.data(), R.Count - 1), R.Expected(Values)) << C.Listing();
  }
}

TEST(EvaluationTest, FormulaWithoutParametersThroughCalcNoParams) {
  TCompiled C("2+3*4-max(1,5)", TStringList{});
  ASSERT_EQ(C.Code, 0) << C.Message;
  // The two entries have different pointer types, hence the casts. Without parameters there is
  // nothing to pass, and both must be the same code.
  EXPECT_EQ(reinterpret_cast<void*>(C.Q.Calc), reinterpret_cast<void*>(C.Q.CalcNoParams));
  EXPECT_EQ(C.Q.CalcNoParams(), 9.0L);
}

TEST(EvaluationTest, TheWorkedExampleKeepsItsBytesApartFromGuardAndConstantLoad) {
  // sqrt(abs(x/2.5))*cos(x): mov rax, rdi; the image, with the range guard
  // behind fcos, and the 10-byte load of 2.5 and the fdivp after it made one
  // fdiv qword [rip+d] with 2.5 in the pool.
  TCompiled C("sqrt(abs(x/2.5))*cos(x)", TStringList{"x"});
  ASSERT_EQ(C.Code, 0) << C.Message;
  // The image: fld x at 0, fcos at 2, fld x at 4, the six-byte load of 2.5 at 6, fdivp at 12, and
  // seven more bytes from 14, the ret being the last. The offsets below rest on this layout.
  ASSERT_EQ(C.Q.CodeLength, 21);
  // fcos: 60 bytes that call the exact trigonometry and hold the instruction
  // for the values the call declines.
  constexpr int32_t kGuard = 58;
  // 3 bytes of mov come in front, the guard adds 58 to the two of fcos, and the load with fdivp, 6
  // + 2 bytes, shrinks to a fdiv of 6: 3 + 21 + 58 - 2 = 80.
  ASSERT_EQ(C.Q.NativeLength, 3u + 21u + kGuard - 2u);
  const auto* Native = reinterpret_cast<const uint8_t*>(C.Q.Calc);
  const uint8_t* Image = C.Q.CodeBuffer;
  EXPECT_EQ(HexBytes(Native, 3), "48 89 F8");
  EXPECT_EQ(HexBytes(Native + 3, 2), HexBytes(Image, 2));  // fld tbyte [eax]
  EXPECT_EQ(HexBytes(Native + 5, 6), "50 51 52 56 57 55");  // the call saves RAX to RBP ...
  // std::search returns the end of the searched range when it finds nothing, and that end is the
  // pointer compared here: fcos must occur somewhere within the 60 bytes.
  EXPECT_NE(std::search(Native + 5, Native + 5 + 2 + kGuard, Image + 2, Image + 4), Native + 7 + kGuard);  // ... fcos
  EXPECT_EQ(HexBytes(Native + 7 + kGuard, 2), HexBytes(Image + 4, 2));
  EXPECT_EQ(HexBytes(Image + 6, 2), "DB 2D");              // fld tbyte [slot 4] ...
  EXPECT_EQ(HexBytes(Image + 12, 2), "DE F9");             // ... and fdivp
  EXPECT_EQ(HexBytes(Native + 9 + kGuard, 2), "DC 35");    // are fdiv qword [rip+d]
  EXPECT_EQ(HexBytes(Native + 15 + kGuard, 7), HexBytes(Image + 14, 7));
  int32_t Displacement = 0;
  // The fdiv starts at 9 + kGuard with two bytes of opcode and ModRM, so its displacement is at 11
  // + kGuard. RIP-relative addresses count from the end of the instruction, 15 + kGuard. memcpy is
  // used because the field need not be aligned.
  std::memcpy(&Displacement, Native + 11 + kGuard, 4);
  const auto* Pooled = Native + 15 + kGuard + Displacement;
  double Value = 0;
  std::memcpy(&Value, Pooled, sizeof Value);
  EXPECT_EQ(Value, 2.5);
  // cos 1.5 correctly rounded (MPFR: 0.07073720166770291008818985143426870908...)
  EXPECT_TRUE(SameBits(C({1.5L}), sqrtl(fabsl(1.5L / 2.5L)) * 0.07073720166770291009096516L));
}

// The calling convention obliges the compiled code to preserve these registers for its caller. The
// formulas mix plain operators with functions that loop, call or take argument lists, since a body
// may need different registers for each.
TEST(EvaluationTest, CallerRegistersSurviveEveryKindOfBody) {
  for (const char* Formula : {"x*2+1", "fact(x)", "bico(x,2)", "max(x,1,2)", "power(x,3)",
                              "tvar(x,2)", "sign(x)+rect(x)+sinh(x)"}) {
    SCOPED_TRACE(Formula);
    TCompiled C(Formula);
    ASSERT_EQ(C.Code, 0) << C.Message;
    const Extended Values[3] = {3.0L, 0.0L, 0.0L};
    const TCalleeSavedCheck Check = CallWithMarks(reinterpret_cast<const void*>(C.Q.Calc), Values);
    // The marked call must also give the same value as an ordinary one, so a body that kept the
    // registers but computed wrongly would fail.
    EXPECT_EQ(Check.Result, C({3.0L}));
    EXPECT_EQ(Check.Rbx, kRbxMark);
    EXPECT_EQ(Check.Rbp, kRbpMark);
    EXPECT_EQ(Check.R12, kR12Mark);
    EXPECT_EQ(Check.R14, kR14Mark);
    EXPECT_EQ(Check.R15, kR15Mark);
  }
}

// ---- Deep formulas ---------------------------------------------------------------------

// A balanced tree of sums and products over x + k: both operands of every
// operator are operators, so the depth grows with every level.
std::string Balanced(int Depth, int& Leaf) {
  // Leaf numbers the leaves from left to right across the recursion. Left and Right are separate
  // statements because C++ does not fix the order in which the operands of + are evaluated, and
  // BalancedValue must number them alike. Depth 1 gives ((x+0)-(x+1)).
  if (Depth == 0) return "(x+" + std::to_string(Leaf++) + ")";
  const std::string Left = Balanced(Depth - 1, Leaf);
  const std::string Right = Balanced(Depth - 1, Leaf);
  return "(" + Left + (Depth % 2 == 0 ? "*" : "-") + Right + ")";
}
// Mirrors Balanced step by step, with the same numbering and the same operator at each level; a
// change to one needs the same change in the other.
long double BalancedValue(int Depth, int& Leaf, long double X) {
  if (Depth == 0) return X + Leaf++;
  const long double Left = BalancedValue(Depth - 1, Leaf, X);
  const long double Right = BalancedValue(Depth - 1, Leaf, X);
  return Depth % 2 == 0 ? Left * Right : Left - Right;
}

TEST(EvaluationTest, DeepFormulasEqualTheirShallowEvaluation) {
  const long double X = 0.375L, Y = -1.5L;
  for (int Depth : {3, 7, 8, 9, 10}) {
    int Leaf = 0;
    const std::string Formula = Balanced(Depth, Leaf);
    SCOPED_TRACE("balanced, depth " + std::to_string(Depth));
    TCompiled C(Formula);
    ASSERT_EQ(C.Code, 0) << C.Message;
    // Building the text has advanced the counter, and the evaluation must number its leaves from 0
    // again.
    Leaf = 0;
    EXPECT_TRUE(SameBits(C({X}), BalancedValue(Depth, Leaf, X)));
    EXPECT_EQ(X87TagWord(), 0xFFFF);
    // A leaf x+k takes two registers and each level above needs one more, so depth 8 would want
    // ten where the x87 has eight. Intermediate values then have to wait in memory, and the
    // equality above shows that they keep their 80 bits there.
    if (Depth >= 8) {
      EXPECT_TRUE(C.Q.SpillMode);
    }
  }
  // (x+y)*sin((x+y)*sin(...)): normal order, each level keeps x+y in a register.
  for (int Levels : {3, 7, 8, 12, 20}) {
    std::string Formula = "x";
    long double Expected = X;
    for (int K = 0; K < Levels; ++K) {
      // Wraps the formula from the inside out while Expected follows in step. x+y is exactly
      // -1.125, so no sine argument exceeds 1.125 in size, well within the range of fsin.
      Formula = "(x+y)*sin(" + Formula + ")";
      Expected = (X + Y) * RawFsin(Expected);
    }
    SCOPED_TRACE(Formula);
    TCompiled C(Formula);
    ASSERT_EQ(C.Code, 0) << C.Message;
    EXPECT_TRUE(SameBits(C({X, Y}), Expected))
        << static_cast<double>(C({X, Y})) << " vs " << static_cast<double>(Expected);
    EXPECT_EQ(X87TagWord(), 0xFFFF);
  }
  // Function arguments nested under sums: x*11+sqrt(x*10+sqrt(...)).
  std::string Formula = "x";
  // The inner formula is inserted without brackets. It is a sum, so grouping from the left adds K
  // last, just as Expected + K does below; with x positive no root receives a negative number.
  for (int K = 0; K < 12; ++K) Formula = "x*" + std::to_string(K) + "+sqrt(" + Formula + "+" + std::to_string(K) + ")";
  long double Expected = X;
  for (int K = 0; K < 12; ++K) Expected = X * K + sqrtl(Expected + K);
  SCOPED_TRACE(Formula);
  TCompiled C(Formula);
  ASSERT_EQ(C.Code, 0) << C.Message;
  EXPECT_TRUE(SameBits(C({X}), Expected));
}

// ---- Beyond the range of fsin, fcos and fptan ----------------------------------------------

TEST(EvaluationTest, ArgumentsBeyondTheInstructionsRangeGiveValuesAndTheRestSurvives) {
  // The instructions themselves leave x unchanged from 2^63 on (and fptan
  // then pushes nothing). The native code reduces every finite argument
  // itself: each formula equals the same arithmetic on the function's value
  // alone, y survives below, and the x87 stack is empty afterwards.
  const struct {
    const char* Formula;
    // Compiled alone to obtain F, so the test needs no reference value for such large arguments,
    // only agreement between the two formulas.
    const char* Function;
    long double (*Expected)(long double F, long double Y);
  } Rows[] = {
      {"y+sign(sin(x))", "sin(x)", [](long double F, long double Y) { return Y + (F > 0 ? 1 : -1); }},
      {"y+sign(cos(x))", "cos(x)", [](long double F, long double Y) { return Y + (F > 0 ? 1 : -1); }},
      {"y+sign(tan(x))", "tan(x)", [](long double F, long double Y) { return Y + (F > 0 ? 1 : -1); }},
      {"y+sign(cotan(x))", "cotan(x)", [](long double F, long double Y) { return Y + (F > 0 ? 1 : -1); }},
      {"max(y,1)+sign(tan(x))*3", "tan(x)", [](long double F, long double Y) { return Y + (F > 0 ? 3 : -3); }},
      {"y*(1+step(-abs(tan(x))))", "tan(x)", [](long double, long double Y) { return Y; }},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Formula);
    TCompiled C(Row.Formula);
    ASSERT_EQ(C.Code, 0) << C.Message;
    TCompiled F(Row.Function);
    ASSERT_EQ(F.Code, 0) << F.Message;
    for (long double X : {1e19L, -1e19L, 0x1p63L, 1e300L, -1e4000L}) {
      const long double Value = F({X});
      // Expected knows only two signs, while sign(0) would be 0, and the step row relies on
      // -abs(tan(x)) being below 0 to leave y*1. A zero would therefore break the comparison
      // rather than reveal an error.
      ASSERT_TRUE(std::isfinite(Value) && Value != 0) << static_cast<double>(X);
      EXPECT_EQ(C({X, 5.0L}), Row.Expected(Value, 5.0L)) << static_cast<double>(X);
      EXPECT_EQ(X87TagWord(), 0xFFFF);
    }
  }
  // sine and cosine stay within [-1, 1] on both sides of 2^63.
  for (const char* Formula : {"sin(x)", "cos(x)"}) {
    SCOPED_TRACE(Formula);
    TCompiled C(Formula);
    ASSERT_EQ(C.Code, 0) << C.Message;
    // 2^63 - 1024 is just below the limit of the instructions and exactly representable. An
    // argument returned unchanged would exceed 1 at once, and a NaN fails the comparison too.
    for (long double X : {0x1p63L - 1024, 0x1p63L, 1e19L, -1e300L}) EXPECT_LE(std::fabs(C({X})), 1.0L);
  }
  // Infinities and NaNs still reach the instruction: its invalid operation.
  CheckRows({
      {"sin(x)", {std::numeric_limits<long double>::infinity()}, kNaN, 0},
      {"tan(x)", {-std::numeric_limits<long double>::infinity()}, kNaN, 0},
      {"cotan(x)", {kNaN}, kNaN, 0},
      {"x+0*tan(1E19)", {2.0L}, 2.0L, 0},
      {"sin(x)", {-0.0L}, -0.0L, 0},
      {"cotan(x)", {0.0L}, std::numeric_limits<long double>::infinity(), 0},
  });
}

// ---- Checked evaluation ------------------------------------------------------------------

uint16_t ControlWord() {
  // fnstcw stores the word without first raising a pending exception, so reading it cannot itself
  // fault.
  uint16_t Word;
  asm volatile("fnstcw %0" : "=m"(Word));
  return Word;
}
void SetControlWord(uint16_t Word) { asm volatile("fldcw %0" : : "m"(Word)); }

// Checks that EvaluateChecked throws E with this message and hands back the caller's control word.
// An exception of a type other than E passes the handler and fails the test.
template <typename E>
void ExpectFault(const char* Formula, std::initializer_list<long double> Values, const char* Message) {
  SCOPED_TRACE(Formula);
  TCompiled C(Formula, TStringList{});  // only the names the formula uses: one value each
  ASSERT_EQ(C.Code, 0) << C.Message;
  // The fault must come out the same whatever the caller has set, including 0x0372, under which
  // the processor itself would trap.
  for (uint16_t Caller : {uint16_t{0x037F}, uint16_t{0x027F}, uint16_t{0x0F7F}, uint16_t{0x0372}}) {
    SCOPED_TRACE(Caller);
    SetControlWord(Caller);
    try {
      C.Q.EvaluateChecked(Values);
      ADD_FAILURE() << "no exception";
    } catch (const E& Fault) {
      EXPECT_EQ(Fault.Message(), Message);
    }
    // Read before the next line resets it. The reset keeps the caller setting under test from
    // affecting the code that runs afterwards.
    EXPECT_EQ(ControlWord(), Caller);
    SetControlWord(0x037F);
  }
}

// Calc returns a NaN or an infinity for operations such as these; here they must surface as
// exceptions. ln(0) counts as a division by zero, not as an invalid operation, and 1800! lies
// beyond the last finite factorial, 1754!.
TEST(EvaluationTest, CheckedEvaluationRaisesTheFault) {
  ExpectFault<EInvalidOp>("sqrt(x)", {-1.0L}, "Invalid floating point operation");
  ExpectFault<EInvalidOp>("sin(x)", {std::numeric_limits<long double>::infinity()}, "Invalid floating point operation");
  ExpectFault<EInvalidOp>("power(-8,x)", {0.5L}, "Invalid floating point operation");
  ExpectFault<EZeroDivide>("x/y", {1.0L, 0.0L}, "Floating point division by zero");
  ExpectFault<EZeroDivide>("ln(x)", {0.0L}, "Floating point division by zero");
  ExpectFault<EOverflow>("fact(x)", {1800.0L}, "Floating point overflow");
}

// The functions the native code computes in its integer kernels: their
// special values, with the x87 stack left empty, and the faults the x87
// forms raised for the arguments outside the domain.
TEST(EvaluationTest, KernelFunctionsKeepSpecialValuesAndTheirFaults) {
  const long double Inf = std::numeric_limits<long double>::infinity();
  const long double HalfPi = 1.57079632679489661923132169163975144L;
  CheckRows({
      {"exp(x)", {-Inf}, 0, 0},
      {"exp(x)", {Inf}, Inf, 0},
      {"exp(x)", {kNaN}, kNaN, 0},
      {"exp(x)", {0.0L}, 1, 0},
      {"exp(x)", {1}, 2.71828182845904523536028747135L, 0},
      {"exp(x)", {20000}, Inf, 0},
      {"exp(x)", {-20000}, 0, 0},
      {"sinh(x)", {-Inf}, -Inf, 0},
      {"cosh(x)", {-Inf}, Inf, 0},
      {"cosh(x)", {0.0L}, 1, 0},
      {"tanh(x)", {Inf}, 1, 0},
      {"tanh(x)", {-100}, -1, 0},
      {"ln(x)", {1}, 0, 0},
      {"ln(x)", {Inf}, Inf, 0},
      {"ln(x)", {0.0L}, -Inf, 0},
      {"ln(x)", {-1}, kNaN, 0},
      {"log2(x)", {0.125L}, -3, 0},
      {"log2(x)", {0x1p-16445L}, -16445, 0},
      {"log10(x)", {1000}, 3, 0},
      {"log(x,y)", {8, 2}, 3, 0},
      {"log(x,y)", {0.0L, 2}, -Inf, 0},
      {"log(x,y)", {0.0L, 0.5L}, Inf, 0},
      {"log(x,y)", {2, 1}, Inf, 0},
      {"log(x,y)", {1, 1}, kNaN, 0},
      {"log(x,y)", {Inf, 0.5L}, -Inf, 0},
      {"log(x,y)", {2, Inf}, 0, 0},
      {"log(x,y)", {-1, 2}, kNaN, 0},
      {"arcsinh(x)", {-Inf}, -Inf, 0},
      {"arccosh(x)", {1}, 0, 0},
      {"arccosh(x)", {0.5L}, kNaN, 0},
      {"arccosh(x)", {-1e10L}, kNaN, 0},
      {"arccosh(x)", {Inf}, Inf, 0},
      {"arctanh(x)", {-1}, -Inf, 0},
      {"arctanh(x)", {2}, kNaN, 0},
      {"arctan(x)", {-Inf}, -HalfPi, 0},
      {"arctan(x)", {1}, HalfPi / 2, 0},
      {"arcsin(x)", {1}, HalfPi, 0},
      {"arcsin(x)", {1.5L}, kNaN, 0},
      {"arccos(x)", {-1}, 2 * HalfPi, 0},
      {"arccos(x)", {0.0L}, HalfPi, 0},
      {"arccos(x)", {1}, 0, 0},
  });
  ExpectFault<EZeroDivide>("log10(x)", {0.0L}, "Floating point division by zero");
  ExpectFault<EZeroDivide>("log2(x)", {-0.0L}, "Floating point division by zero");
  ExpectFault<EZeroDivide>("log(x,2)", {0.0L}, "Floating point division by zero");
  ExpectFault<EZeroDivide>("log(2,x)", {1}, "Floating point division by zero");
  ExpectFault<EZeroDivide>("arctanh(x)", {1}, "Floating point division by zero");
  ExpectFault<EInvalidOp>("ln(x)", {-1}, "Invalid floating point operation");
  ExpectFault<EInvalidOp>("log(x,3)", {-2}, "Invalid floating point operation");
  ExpectFault<EInvalidOp>("arctanh(x)", {2}, "Invalid floating point operation");
  ExpectFault<EInvalidOp>("arccosh(x)", {0.5L}, "Invalid floating point operation");
  ExpectFault<EInvalidOp>("arcsin(x)", {2}, "Invalid floating point operation");
  ExpectFault<EInvalidOp>("arccos(x)", {-3}, "Invalid floating point operation");
  ExpectFault<EOverflow>("exp(x)", {12000}, "Floating point overflow");
  ExpectFault<EOverflow>("sinh(x)", {-12000}, "Floating point overflow");
  ExpectFault<EOverflow>("cosh(x)", {11357.3L}, "Floating point overflow");
}

TEST(EvaluationTest, CheckedEvaluationPassesResultsAndKeepsTheControlWord) {
  TCompiled C("x/y+sqrt(y)", TStringList{});
  ASSERT_EQ(C.Code, 0) << C.Message;
  SetControlWord(0x0372);  // invalid operation, zero divide and overflow unmasked
  // x is 1 and y is 4, so 0.25 + 2. The values are exact and no fault arises, yet the unmasked
  // word must still be in place afterwards.
  EXPECT_EQ(C.Q.EvaluateChecked({1.0L, 4.0L}), 2.25L);
  EXPECT_EQ(ControlWord(), 0x0372);
  SetControlWord(0x037F);
}

// ---- Recompiling ---------------------------------------------------------------------------

// The native block follows the formula: it holds what the compile installed,
// and after the large formula the small ones give its memory back.
TEST(EvaluationTest, RecompilingAThousandTimesGrowsNothingBeyondNeed) {
  TQuorix Q(nullptr);
  Q.SetParameters(TStringList{"x"});
  size_t Largest = 0;
  for (int Round = 0; Round < 1000; ++Round) {
    // x*1 + x*2 + ... + x*n, n between 1 and 40, and one formula of 3000 terms
    // whose native code needs more than 32768 bytes.
    const int Terms = Round == 500 ? 3000 : 1 + (Round * 37) % 40;
    std::string Formula = "x*1";
    for (int K = 2; K <= Terms; ++K) Formula += "+x*" + std::to_string(K);
    Q.SetFormula(Formula);
    TQuorixError Error;
    Q.Compile(Error);
    ASSERT_EQ(Error.Code, 0) << Error.Message;
    ASSERT_TRUE(Q.IsCompiled());
    Largest = std::max<size_t>(Largest, Q.NativeBlockUsed);
    EXPECT_GE(Q.NativeBlock.Capacity(), Q.NativeBlockUsed) << Round;
    EXPECT_LE(Q.NativeBlock.Capacity(), std::max<size_t>(1024, 4 * size_t{Q.NativeBlockUsed})) << Round;
    const Extended X = 2.0L;
    ASSERT_EQ(Q.Calc(&X, 0), static_cast<long double>(Terms) * (Terms + 1)) << Round;
  }
  EXPECT_GT(Largest, 32768u);
}

TEST(EvaluationTest, AnUntranslatableTemplateFailsTheCompile) {
  // The image is the two-byte load of x, these two bytes, then ret. Hence the message names offset
  // 2 and shows C3, the ret, as its third byte.
  static const uint8_t kBad[] = {0x0F, 0x0B};  // ud2
  TQuorix Q(nullptr);
  Q.AddFunction("bad", 1, 0, 1, "", 2, 0, kBad, 0, 0, 0, 0, 0);
  Q.SetFormula("bad(x)");
  TQuorixError Error;
  try {
    // A formula error is reported through Error, but a template that cannot be translated leaves
    // Compile as an exception.
    Q.Compile(Error);
    ADD_FAILURE() << "compiled";
  } catch (const ETranslationError& E) {
    EXPECT_EQ(E.Message(),
              "Cannot translate the instruction at offset 2 (0F 0B C3): unknown instruction form");
  }
  // After the exception the component must count as uncompiled, with both entries back on the
  // NotCompiled functions, so that a later call does not run a partly built block.
  EXPECT_FALSE(Q.IsCompiled());
  EXPECT_EQ(Q.Calc, &NotCompiled);
  EXPECT_EQ(Q.CalcNoParams, &NotCompiledNoParams);
}

}  // namespace
