// Each formula once as a template over the value type, instantiated for long
// double and for double. Operations keep the order of the formula text
// (left to right, no reassociation), so the long double version computes what
// the x87 code of Quorix computes, operation for operation.
#include "bench/native_formulas.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

// A named namespace, not an anonymous one: the instantiations keep external
// linkage, so the benchmark can read their sizes from the dynamic symbol table.
namespace native {

// V points to one row of values in the order of the formula's parameters, here and in the
// templates below: V[0] is a or x, V[1] is b or y, V[2] is z. Nothing checks the length, so the
// caller must supply as many values as the formula reads.
template <typename T>
T A(const T* V) {
  return V[0];
}

template <typename T>
T APlus1(const T* V) {
  return V[0] + 1;
}

template <typename T>
T TwoAPlus1(const T* V) {
  return 2 * V[0] + 1;
}

template <typename T>
T Quotient(const T* V) {
  const T a = V[0], b = V[1];
  // The integer literals convert to T, so each step is done in T. For a = 1 and b = 5 this is 3 *
  // 2 / 5 = 1.2.
  return (a * 2 + 1) * (b - 3) / (a + 4);
}

template <typename T>
T Horner(const T* V) {
  const T a = V[0];
  // The 0.1 starts as a long double literal because binary floating point cannot hold it exactly:
  // a plain 0.1 would carry the rounding of double into the long double version.
  return (((((((7 * a + 6) * a + 5) * a + 4) * a + 3) * a + 2) * a + 1) * a + T(0.1L));
}

template <typename T>
T Mixed(const T* V) {
  const T a = V[0], b = V[1];
  return a * b + a / b - a * a + b * b - (a - b) * (a + b);
}

template <typename T>
T Sin(const T* V) {
  return std::sin(V[0]);
}

template <typename T>
T Cos(const T* V) {
  return std::cos(V[0]);
}

template <typename T>
T SinCos(const T* V) {
  return std::sin(V[0]) * std::cos(V[0]);
}

template <typename T>
T SqrtAbsCos(const T* V) {
  // fabs comes before sqrt, so a negative input still has a real root instead of giving NaN.
  return std::sqrt(std::fabs(V[0] / T(2.5L))) * std::cos(V[0]);
}

template <typename T>
T SinACosB(const T* V) {
  return std::sin(V[0]) * std::cos(V[1]);
}

template <typename T>
T Tan(const T* V) {
  return std::tan(V[0]);
}

template <typename T>
T Gauss(const T* V) {
  const T d = V[0] - V[1];
  // The square is negated, not the difference, and then halved: a = 3 and b = 1 give exp(-2).
  return std::exp(-(d * d) / 2);
}

template <typename T>
T Norm(const T* V) {
  return std::sqrt(V[0] * V[0] + V[1] * V[1]);
}

template <typename T>
T Square(const T* V) {
  return V[0] * V[0];
}

template <typename T>
T Cubic(const T* V) {
  const T a = V[0];
  // The square is grouped before it is doubled, like the power in a^3-2*a^2+a-1. For a = 3 this is
  // 27 - 18 + 3 - 1 = 11.
  return a * a * a - 2 * (a * a) + a - 1;
}

template <typename T>
T ArcTan(const T* V) {
  // The quotient keeps only the relative sign of the operands, so the result lies between -pi/2
  // and pi/2; Mix4 uses atan2 and covers the full circle.
  return std::atan(V[0] / V[1]);
}

template <typename T>
T LnExp(const T* V) {
  return std::log(V[0]) * std::exp(V[1]);
}

template <typename T>
T TanhOf(const T* V) {
  return std::tanh(V[0] - V[1]);
}

// The mix, over x, y and z.
template <typename T>
T Mix1(const T* V) {
  return std::sin(V[0]) * std::cos(V[1]);
}
template <typename T>
T Mix2(const T* V) {
  return V[0] * V[0] + V[1] * V[1];
}
template <typename T>
T Mix4(const T* V) {
  // atan2 takes the ordinate first, hence y before x.
  return std::atan2(V[1], V[0]);
}
template <typename T>
T Mix5(const T* V) {
  return std::max(std::max(V[0], V[1]), V[2]);
}
template <typename T>
T Mix6(const T* V) {
  return (V[0] + V[1] + V[2]) / 3;
}
template <typename T>
T Mix7(const T* V) {
  return V[0] > V[1] ? V[0] - V[1] : V[1] - V[0];
}
template <typename T>
T Mix8(const T* V) {
  // Rounds down to a multiple of 0.25: 1.3 becomes floor(5.2) / 4 = 1.25, and -1.3 becomes
  // floor(-5.2) / 4 = -1.5.
  return std::floor(V[0] * 4) / 4;
}
template <typename T>
T Mix9(const T* V) {
  // hypot avoids overflow in the intermediate squares, so it is not the same computation as the
  // written-out root in Norm.
  return std::hypot(V[0], V[1]);
}
template <typename T>
T Mix10(const T* V) {
  return std::log10(V[0] * V[1]);
}
template <typename T>
T Mix12(const T* V) {
  const T p = V[0] * V[1];
  // Clamps the product to 1..2: 0.5 gives 1, 1.5 stays and 3 gives 2.
  return p < 1 ? T(1) : p > 2 ? T(2) : p;
}
template <typename T>
T Mix16(const T* V) {
  return (V[0] + V[1]) * (V[0] - V[1]) / V[2];
}

// |x| rounded, then x (x-1) ... 2 with an integer count, as fact does.
template <typename T>
T Fact(const T* V) {
  // nearbyint follows the current rounding mode; under the default one a tie goes to the even
  // neighbour, so 2.5 becomes 2.
  T X = std::nearbyint(std::fabs(V[0]));
  T Result = 1;
  // N only counts while X supplies the factors, and both fall by one per pass. 4 gives 4 * 3 * 2 =
  // 24; 0 and 1 skip the loop and leave 1. In double, results beyond 170! are infinity.
  for (int32_t N = static_cast<int32_t>(X); N > 1; --N) {
    Result *= X;
    X -= 1;
  }
  return Result;
}

// N (N-1) ... (N-K+1) / K!, as bico does.
template <typename T>
T BicoOf(T N, T K) {
  T KFactorial = 1, X = K;
  // Builds K! with the same loop as Fact; K = 6 gives 720, and K = 0 or 1 leaves 1.
  for (int32_t I = static_cast<int32_t>(K); I > 1; --I) {
    KFactorial *= X;
    X -= 1;
  }
  T Product = 1;
  X = N;
  // Stop is excluded, so the loop takes K factors: for 49 and 6 it runs from 49 down to 44, with
  // Stop = 43.
  for (int32_t I = static_cast<int32_t>(N), Stop = static_cast<int32_t>(N - K); I > Stop; --I) {
    Product *= X;
    X -= 1;
  }
  // Dividing once at the end keeps both products whole numbers: 10068347520 / 720 = 13983816 for
  // the constants of Bico.
  return Product / KFactorial;
}

// The formula has no parameters; the constants pass through volatile so that
// the compiler cannot fold the whole formula into its value.
template <typename T>
T Bico(const T*) {
  static volatile T N = 49, K = 6;
  return BicoOf<T>(N, K);
}

template <typename T>
T FifteenParameters(const T* P) {
  // P[0] to P[14] are p1 to p15 of the text, so each index is one lower than the name. With values
  // from 0.5 to just under 2.5, as PeerValues makes them, the denominator stays above 14.
  return (P[0] * P[1] + P[2] * P[3] - P[4] * P[5] + P[6] * P[7]) /
         (P[8] + P[9] * P[10] - P[11] * P[12] + P[13] * P[14] + 20);
}

template <typename T>
T Mean(const T* V) {
  T Sum = 0;
  for (int I = 0; I < 10; ++I) Sum += V[I];
  return Sum / 10;
}

// Sample standard deviation from the sum and the sum of squares of one pass.
template <typename T>
T StdDev(const T* V) {
  T Sum = 0, Squares = 0;
  for (int I = 0; I < 10; ++I) {
    Sum += V[I];
    Squares += V[I] * V[I];
  }
  // Divides by 9, one less than the ten values. For 0 to 9 the sums are 45 and 285, which gives
  // sqrt((285 - 202.5) / 9), about 3.03.
  return std::sqrt((Squares - Sum * Sum / 10) / 9);
}

template <typename T>
T Max(const T* V) {
  T Result = V[0];
  for (int I = 1; I < 10; ++I) {
    if (V[I] > Result) Result = V[I];
  }
  return Result;
}

template <typename T>
T Pow7(const T* V) {
  return std::pow(V[0], T(7));
}

template <typename T>
T Pow2_5(const T* V) {
  return std::pow(V[0], T(2.5L));
}

// (a*K.5-b)/(K+b), summed with alternating signs, then +1: straight-line code.
template <typename T, int K>
T ChainTerm(T a, T b) {
  return (a * T(K + 0.5L) - b) / (T(K) + b);
}

template <typename T, int... K>
T ChainOf(T a, T b, std::integer_sequence<int, K...>) {
  // Term 1 seeds the sum, and the pack 0, 1, 2, ... supplies terms 2, 3, 4, ...: even ones are
  // subtracted, odd ones added. The fold over the comma operator runs strictly left to right,
  // which keeps the order of the text.
  T Sum = ChainTerm<T, 1>(a, b);
  ((Sum = (K + 2) % 2 == 0 ? Sum - ChainTerm<T, K + 2>(a, b) : Sum + ChainTerm<T, K + 2>(a, b)), ...);
  return Sum + 1;
}

template <typename T>
T Chain(const T* V) {
  // One less than kChainTerms, because ChainOf takes the first term outside the pack; 40 terms
  // need the pack 0 to 38.
  return ChainOf<T>(V[0], V[1], std::make_integer_sequence<int, kChainTerms - 1>{});
}

// Leaves a+0, a+1, ...; "-" on even depths, "*" on odd ones, so that no level
// cancels to a constant.
template <typename T, int Depth, int Leaf>
[[gnu::always_inline]] inline T BalancedOf(T a) {
  if constexpr (Depth == 0) {
    return a + T(Leaf);
  } else {
    const T Left = BalancedOf<T, Depth - 1, Leaf>(a);
    // The left half holds 1 << (Depth - 1) leaves, so the right half starts numbering after them:
    // at depth 6 the left takes leaves 0 to 31 and the right 32 to 63. BalancedText numbers its
    // leaves the same way.
    const T Right = BalancedOf<T, Depth - 1, Leaf + (1 << (Depth - 1))>(a);
    // Depth 2 yields (a+0)*(a+1) - (a+2)*(a+3), which still depends on a.
    if constexpr (Depth % 2 == 0) {
      return Left - Right;
    } else {
      return Left * Right;
    }
  }
}

template <typename T>
T Balanced(const T* V) {
  return BalancedOf<T, kSpillDepth, 0>(V[0]);
}

struct TNativeRow {
  std::string_view Id;
  TNativeFormula Formula;
};

// Taking the addresses instantiates both versions of each template. The ids must equal those in
// peer_formulas.cpp, or the lookup finds nothing. Formulas that differ only in parameter names
// share a template, such as gauss and mix3 or cubic and mix11.
const TNativeRow kNativeRows[] = {
    {"a", {&A<long double>, &A<double>}},
    {"a_plus_1", {&APlus1<long double>, &APlus1<double>}},
    {"2a_plus_1", {&TwoAPlus1<long double>, &TwoAPlus1<double>}},
    {"quotient", {&Quotient<long double>, &Quotient<double>}},
    {"horner", {&Horner<long double>, &Horner<double>}},
    {"mixed", {&Mixed<long double>, &Mixed<double>}},
    {"sin", {&Sin<long double>, &Sin<double>}},
    {"cos", {&Cos<long double>, &Cos<double>}},
    {"sin_cos", {&SinCos<long double>, &SinCos<double>}},
    {"sqrt_abs_cos", {&SqrtAbsCos<long double>, &SqrtAbsCos<double>}},
    {"sin_a_cos_b", {&SinACosB<long double>, &SinACosB<double>}},
    {"tan", {&Tan<long double>, &Tan<double>}},
    {"gauss", {&Gauss<long double>, &Gauss<double>}},
    {"norm", {&Norm<long double>, &Norm<double>}},
    {"square", {&Square<long double>, &Square<double>}},
    {"times_self", {&Square<long double>, &Square<double>}},
    {"cubic", {&Cubic<long double>, &Cubic<double>}},
    {"arctan", {&ArcTan<long double>, &ArcTan<double>}},
    {"ln_exp", {&LnExp<long double>, &LnExp<double>}},
    {"tanh", {&TanhOf<long double>, &TanhOf<double>}},
    {"mix1", {&Mix1<long double>, &Mix1<double>}},
    {"mix2", {&Mix2<long double>, &Mix2<double>}},
    {"mix3", {&Gauss<long double>, &Gauss<double>}},
    {"mix4", {&Mix4<long double>, &Mix4<double>}},
    {"mix5", {&Mix5<long double>, &Mix5<double>}},
    {"mix6", {&Mix6<long double>, &Mix6<double>}},
    {"mix7", {&Mix7<long double>, &Mix7<double>}},
    {"mix8", {&Mix8<long double>, &Mix8<double>}},
    {"mix9", {&Mix9<long double>, &Mix9<double>}},
    {"mix10", {&Mix10<long double>, &Mix10<double>}},
    {"mix11", {&Cubic<long double>, &Cubic<double>}},
    {"mix12", {&Mix12<long double>, &Mix12<double>}},
    {"mix13", {&Tan<long double>, &Tan<double>}},
    {"mix14", {&LnExp<long double>, &LnExp<double>}},
    {"mix15", {&TanhOf<long double>, &TanhOf<double>}},
    {"mix16", {&Mix16<long double>, &Mix16<double>}},
    {"fact", {&Fact<long double>, &Fact<double>}},
    {"bico", {&Bico<long double>, &Bico<double>}},
    {"params15", {&FifteenParameters<long double>, &FifteenParameters<double>}},
    {"mean", {&Mean<long double>, &Mean<double>}},
    {"stddev", {&StdDev<long double>, &StdDev<double>}},
    {"max", {&Max<long double>, &Max<double>}},
    {"pow7", {&Pow7<long double>, &Pow7<double>}},
    {"pow2_5", {&Pow2_5<long double>, &Pow2_5<double>}},
    {"ops200", {&Chain<long double>, &Chain<double>}},
    {"spill", {&Balanced<long double>, &Balanced<double>}},
};

}  // namespace native

// Compares ids row by row, so the cost grows with the table; the returned pointers can be kept, as
// they point to functions.
TNativeFormula NativeFormula(std::string_view Id) {
  for (const native::TNativeRow& Row : native::kNativeRows) {
    if (Row.Id == Id) return Row.Formula;
  }
  return {};
}
