// Randomised differential test of the whole compiler. Formulas are built as
// expression trees from fixed seeds, printed as formula text, compiled and run;
// an oracle written only for this test evaluates the same tree in long double
// (libm for the transcendental functions; the loops of fact, bico, power and
// the statistics functions step by step as they are defined). Where the code
// and the oracle take the same correctly rounded steps the bits must be equal;
// elsewhere the difference must stay within an error bound carried through the
// tree. Every formula is also cut into shallow pieces that are compiled one by
// one, each piece's value handed on as a parameter: the deep code, with its
// spilling and parking, must give the very bits of the shallow code. The other
// entries (Evaluate, CalcDouble, CalcNoParams, and CalcColumns over a few
// rows) must give the bits of Calc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "x87_state.h"
#include "native/x87/x86_instructions.h"
#include "quorix/printers.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

constexpr long double kUlp = 0x1p-63L;  // a unit in the last place at 1.0
constexpr long double kInfinity = std::numeric_limits<long double>::infinity();
// Every value of a generated tree stays below this, so nothing overflows.
constexpr long double kLimit = 1e30L;
// A decision (rounding to an integer, a comparison with a threshold) comes out
// the same in the code and in the oracle when the value lies this many error
// bounds away from where it would change.
constexpr long double kDecisionMargin = 1e6L;
// x87 transcendental instructions and libm differ in the last bits (by up to
// about three units here, more on other processors); this many units of each
// result's own rounding are allowed per function.
constexpr long double kLibmSlack = 16;
// Beyond this relative error of an operand the error bound is no longer linear:
// the comparison with the oracle then checks nothing (the pieces still do).
constexpr long double kLinearLimit = 1e-12L;

constexpr int kParameterCount = 20;
// Names of the formula's parameters; indexes 13 and beyond use the 32-bit
// displacement form.
const char* const kParameterNames[kParameterCount] = {"X",  "Y",   "Z",   "W",   "U",   "V",  "A6",
                                                      "A7", "B8",  "B9",  "C10", "C11", "D12", "D13",
                                                      "E14", "F15", "G16", "H17", "P18", "Q19"};

// x87 status word flags.
constexpr uint16_t kInvalid = 0x01, kZeroDivide = 0x04, kOverflow = 0x08, kStackFault = 0x40, kTop = 0x3800;

// QUORIX_FUZZ_SCALE=n runs n times as many texts (same seeds) for a longer search.
int FuzzScale() {
  const char* Text = std::getenv("QUORIX_FUZZ_SCALE");
  const int Scale = Text != nullptr ? std::atoi(Text) : 1;
  return Scale > 0 ? Scale : 1;
}

// ---- The expression tree and its oracle ------------------------------------------------

// Compare: a comparison of the standard set, its operator in Text.
enum class TKind { Number, Parameter, Constant, Operator, Negate, Call, Compare };

struct TNode {
  TKind Kind = TKind::Number;
  std::string Text;  // as printed: literal, parameter or constant name, function name
  char Op = 0;
  std::string Function;  // lower-case name of a call
  bool Caret = false;    // a power printed with "^"
  std::vector<std::unique_ptr<TNode>> Args;  // operands, or arguments in written order
  long double Value = 0;
  long double Error = 0;  // bound of |code - oracle|, in units of kUlp
  bool Exact = true;      // the code takes the oracle's very steps: equal bits
  bool UsesParameter = false;
  int Nodes = 1;
};
using TNodePtr = std::unique_ptr<TNode>;

bool Finite(long double V) { return std::isfinite(V) && fabsl(V) <= kLimit; }

// Distance of V from the nearest value that rounds the other way (k + 0.5).
long double DistanceFromHalf(long double V) { return fabsl(V - floorl(V) - 0.5L); }

// A decision on the value of A, at Distance from where it changes, is the same in the code.
bool SafeDecision(const TNode& A, long double Distance) {
  return A.Exact || Distance > kDecisionMargin * A.Error * kUlp;
}

bool Integral(long double V) { return V == nearbyintl(V); }

__extension__ typedef unsigned __int128 TExactInteger;

// n! for the small whole numbers the formulas give fact, exact and rounded
// once (the code loads the correctly rounded value from its table).
long double FactOf(long double X) {
  const long double N = nearbyintl(fabsl(X));
  TExactInteger Product = 1;
  for (int I = 2; I <= static_cast<int>(N); ++I) Product *= static_cast<unsigned>(I);
  return static_cast<long double>(Product);
}

// C(N, K) of N and K rounded, exact and rounded once: 0 for K < 0 and for
// K > N >= 0, (-1)^K C(K - N - 1, K) for N < 0.
long double BicoOf(long double X, long double Y) {
  const auto N = static_cast<int64_t>(nearbyintl(X));
  const auto K = static_cast<int64_t>(nearbyintl(Y));
  if (K < 0 || (N >= 0 && K > N)) return 0;
  const int64_t M = N >= 0 ? N : K - N - 1;
  const int64_t Fewer = std::min(K, M - K);
  TExactInteger C = 1;
  for (int64_t I = 0; I < Fewer; ++I) C = C * static_cast<uint64_t>(M - I) / static_cast<uint64_t>(I + 1);
  const auto Value = static_cast<long double>(C);
  return N < 0 && K % 2 != 0 ? -Value : Value;
}

// The code's power kernel follows C's powl, within half a unit; exponents
// written as numbers from -1 to 4 run products (within 2 units).
long double PowerOf(long double Base, long double Exponent) { return powl(Base, Exponent); }

struct TTranscendental {
  const char* Name;
  long double (*Value)(long double);
  long double (*Slope)(long double);
  // Absolute error of the code's method beyond the result's rounding, where
  // it cancels (sinh near 0, arcsinh of negative values) or sums (exp family).
  long double (*Floor)(long double);
};

long double NoFloor(long double) { return 0; }
long double UnitFloor(long double) { return 1; }

const TTranscendental kTranscendentals[] = {
    {"sin", [](long double X) { return sinl(X); }, [](long double X) { return cosl(X); }, NoFloor},
    {"cos", [](long double X) { return cosl(X); }, [](long double X) { return -sinl(X); }, NoFloor},
    {"tan", [](long double X) { return tanl(X); },
     [](long double X) { const long double T = tanl(X); return 1 + T * T; }, NoFloor},
    {"cotan", [](long double X) { return 1 / tanl(X); },
     [](long double X) { const long double S = sinl(X); return -1 / (S * S); }, NoFloor},
    {"arcsin", [](long double X) { return asinl(X); }, [](long double X) { return 1 / sqrtl(1 - X * X); },
     NoFloor},
    {"arccos", [](long double X) { return acosl(X); }, [](long double X) { return -1 / sqrtl(1 - X * X); },
     NoFloor},
    {"arctan", [](long double X) { return atanl(X); }, [](long double X) { return 1 / (1 + X * X); }, NoFloor},
    {"sinh", [](long double X) { return sinhl(X); }, [](long double X) { return coshl(X); },
     [](long double X) { return coshl(X) * (1 + fabsl(X)); }},
    {"cosh", [](long double X) { return coshl(X); }, [](long double X) { return sinhl(X); },
     [](long double X) { return coshl(X) * (1 + fabsl(X)); }},
    {"tanh", [](long double X) { return tanhl(X); },
     [](long double X) { const long double T = tanhl(X); return 1 - T * T; },
     [](long double X) { return 1 + 2 * fabsl(X); }},
    {"exp", [](long double X) { return expl(X); }, [](long double X) { return expl(X); }, NoFloor},
    {"arcsinh", [](long double X) { return asinhl(X); }, [](long double X) { return 1 / sqrtl(X * X + 1); },
     [](long double X) {
       const long double S = sqrtl(X * X + 1);
       return (fabsl(X) + S) / fabsl(X + S);
     }},
    {"arccosh", [](long double X) { return acoshl(X); }, [](long double X) { return 1 / sqrtl(X * X - 1); },
     UnitFloor},
    {"arctanh", [](long double X) { return atanhl(X); }, [](long double X) { return 1 / (1 - X * X); },
     UnitFloor},
    {"log10", [](long double X) { return log10l(X); }, [](long double X) { return 1 / (X * logl(10.0L)); },
     UnitFloor},
    {"log2", [](long double X) { return log2l(X); }, [](long double X) { return 1 / (X * logl(2.0L)); },
     UnitFloor},
    {"ln", [](long double X) { return logl(X); }, [](long double X) { return 1 / X; }, UnitFloor},
};

const TTranscendental* FindTranscendental(const std::string& Name) {
  for (const TTranscendental& T : kTranscendentals) {
    if (Name == T.Name) return &T;
  }
  return nullptr;
}

bool IsStatistics(const std::string& Name) {
  return Name == "min" || Name == "max" || Name == "mean" || Name == "tvar" || Name == "variance" ||
         Name == "stddev" || Name == "popnvariance" || Name == "popnstddev";
}

void SettleOperator(TNode& N) {
  const TNode& A = *N.Args[0];
  const TNode& B = *N.Args[1];
  const long double X = A.Value, Y = B.Value;
  long double R = 0, E = A.Error + B.Error;
  switch (N.Op) {
    case '+': R = X + Y; break;
    case '-': R = X - Y; break;
    case '*':
      R = X * Y;
      E = A.Error * fabsl(Y) + fabsl(X) * B.Error + A.Error * B.Error * kUlp;
      break;
    default: {
      R = X / Y;
      const long double Room = fabsl(Y) - 2 * B.Error * kUlp;
      E = Room > 0 ? (A.Error + fabsl(R) * B.Error) / Room : kInfinity;
    }
  }
  N.Value = R;
  N.Exact = A.Exact && B.Exact;
  N.Error = N.Exact ? 0 : E + fabsl(R);
}

// Sums in the order of the bodies, with their error bounds.
struct TSums {
  long double Sum = 0, SumError = 0, Squares = 0, SquaresError = 0;
  bool Exact = true;
  explicit TSums(const std::vector<TNodePtr>& Args) {
    for (const TNodePtr& A : Args) {
      Sum += A->Value;
      SumError += A->Error + fabsl(Sum);
      Squares += A->Value * A->Value;
      SquaresError += 2 * fabsl(A->Value) * A->Error + A->Error * A->Error * kUlp +
                      A->Value * A->Value + fabsl(Squares);
      Exact = Exact && A->Exact;
    }
  }
};

// The statistics kernel's bound, in units of the result.
constexpr long double kKernelUnits = 4;

void SettleStatistics(TNode& N) {
  const std::string& F = N.Function;
  const auto Count = static_cast<long double>(N.Args.size());
  const TSums S(N.Args);
  N.Exact = S.Exact;
  if (F == "min" || F == "max") {
    long double R = N.Args[0]->Value, E = 0;
    for (const TNodePtr& A : N.Args) {
      if (&A != &N.Args[0] && (F == "min" ? !(A->Value > R) : A->Value > R)) R = A->Value;
      E = std::max(E, A->Error);
    }
    N.Value = R;
    N.Error = E;
    return;
  }
  // The code's kernel is compensated and two-pass: within 4 units of the
  // exact statistic, where the one pass here is within its error bound; the
  // two meet within the sum of both.
  N.Exact = false;
  if (F == "mean") {
    N.Value = S.Sum / Count;
    N.Error = S.SumError / Count + fabsl(N.Value) + kKernelUnits * fabsl(N.Value);
    return;
  }
  // Sum of squares less the squared sum over n.
  const long double Correction = S.Sum * S.Sum / Count;
  const long double CorrectionError =
      (2 * fabsl(S.Sum) * S.SumError + S.SumError * S.SumError * kUlp + S.Sum * S.Sum) / Count +
      fabsl(Correction);
  const long double TVar = S.Squares - Correction;
  const long double TVarError = S.SquaresError + CorrectionError + fabsl(TVar);
  long double Divisor = 1;
  if (F == "variance" || F == "stddev") Divisor = Count - 1;
  if (F == "popnvariance" || F == "popnstddev") Divisor = Count;
  long double R = TVar / Divisor, E = TVarError / Divisor + fabsl(R);
  if (F == "stddev" || F == "popnstddev") {
    const long double Root = sqrtl(R);
    E = R - E * kUlp > 0 ? E / (2 * Root) + Root : kInfinity;
    R = Root;
  }
  N.Value = R;
  N.Error = E + kKernelUnits * fabsl(R);
}

// ---- The standard set ----

long double DistanceFromWhole(long double V) { return fabsl(V - nearbyintl(V)); }

// A whole-number result decided by the argument: the very bits when the
// decision comes out the same; from 2^63 on every value is whole and passes
// through with its error.
void SettleWhole(TNode& N, long double Value, long double Distance) {
  const TNode& A = *N.Args[0];
  N.Value = Value;
  if (fabsl(A.Value) >= 0x1p63L) {
    N.Exact = A.Exact;
    N.Error = A.Error;
    return;
  }
  N.Exact = SafeDecision(A, Distance);
  N.Error = N.Exact ? 0 : kInfinity;
}

// 1 or 0 from a comparison of A and B (no NaN occurs in a generated tree).
void SettleCompare(TNode& N) {
  const TNode& A = *N.Args[0];
  const TNode& B = *N.Args[1];
  const long double X = A.Value, Y = B.Value;
  const std::string& Op = N.Text;
  bool R = false;
  if (Op == "<") R = X < Y;
  if (Op == "<=") R = X <= Y;
  if (Op == ">") R = X > Y;
  if (Op == ">=") R = X >= Y;
  if (Op == "=") R = X == Y;
  if (Op == "<>") R = X != Y;
  N.Value = R ? 1 : 0;
  TNode Difference;  // the comparison is exact: only the operands' errors count
  Difference.Exact = A.Exact && B.Exact;
  Difference.Error = A.Error + B.Error;
  N.Exact = SafeDecision(Difference, fabsl(X - Y));
  N.Error = N.Exact ? 0 : kInfinity;
}

// Nonzero is true: the decision on each value is its distance from 0.
bool Truth(const TNode& A, bool& Safe) {
  Safe = Safe && SafeDecision(A, fabsl(A.Value));
  return A.Value != 0;
}

// False when N is no function of the standard set.
bool SettleStandard(TNode& N) {
  const std::string& F = N.Function;
  const TNode& A = *N.Args[0];
  const long double X = A.Value;
  if (F == "floor") {
    SettleWhole(N, floorl(X), DistanceFromWhole(X));
  } else if (F == "ceil") {
    SettleWhole(N, ceill(X), DistanceFromWhole(X));
  } else if (F == "trunc") {
    SettleWhole(N, truncl(X), DistanceFromWhole(X));
  } else if (F == "round") {
    SettleWhole(N, roundl(X), DistanceFromHalf(fabsl(X)));
  } else if (F == "frac") {
    // x - trunc(x) is exact: the argument's error passes through once trunc is decided.
    N.Value = X - truncl(X);
    const bool Safe = fabsl(X) >= 0x1p63L || SafeDecision(A, DistanceFromWhole(X));
    N.Exact = A.Exact && Safe;
    N.Error = Safe ? A.Error : kInfinity;
  } else if (F == "mod") {
    // x - n y, exact once n is decided.
    const TNode& B = *N.Args[1];
    N.Value = fmodl(X, B.Value);
    const bool Safe = B.Exact && SafeDecision(A, fabsl(X - B.Value * nearbyintl(X / B.Value)));
    N.Exact = A.Exact && Safe;
    N.Error = Safe ? A.Error : kInfinity;
  } else if (F == "atan2") {
    const TNode& B = *N.Args[1];  // atan2(y, x): A is y, B is x
    const long double Y = X, Xb = B.Value, R2 = Y * Y + Xb * Xb;
    N.Value = atan2l(Y, Xb);
    N.Exact = false;
    N.Error = (fabsl(Xb) * A.Error + fabsl(Y) * B.Error) / R2 + kLibmSlack * (fabsl(N.Value) + 1);
    if ((A.Error + B.Error) * kUlp > kLinearLimit * sqrtl(R2)) N.Error = kInfinity;
  } else if (F == "hypot") {
    const TNode& B = *N.Args[1];
    N.Value = hypotl(X, B.Value);
    N.Exact = false;
    N.Error = A.Error + B.Error + kLibmSlack * N.Value;
  } else if (F == "cbrt") {
    N.Value = cbrtl(X);
    N.Exact = false;
    N.Error = A.Error / (3 * N.Value * N.Value) + kLibmSlack * fabsl(N.Value);
    if (A.Error * kUlp > kLinearLimit * fabsl(X)) N.Error = kInfinity;
  } else if (F == "clamp") {
    const long double Lo = N.Args[1]->Value, Hi = N.Args[2]->Value;
    const bool Safe = SafeDecision(A, fabsl(X - Lo)) && SafeDecision(A, fabsl(X - Hi));
    N.Value = Lo > X ? Lo : X > Hi ? Hi : X;
    N.Exact = Safe && (N.Value != X || A.Exact);
    N.Error = !Safe ? kInfinity : N.Value == X ? A.Error : 0;
  } else if (F == "sum") {
    const TSums S(N.Args);  // the code's sum is compensated: within a unit of the exact one
    N.Value = S.Sum;
    N.Exact = false;
    N.Error = S.SumError + fabsl(S.Sum);
  } else if (F == "and" || F == "or" || F == "not") {
    bool Safe = true;
    bool R = F == "and";
    for (const TNodePtr& Arg : N.Args) {
      const bool T = Truth(*Arg, Safe);
      R = F == "and" ? R && T : F == "or" ? R || T : !T;
    }
    N.Value = R ? 1 : 0;
    N.Exact = Safe;
    N.Error = Safe ? 0 : kInfinity;
  } else if (F == "if") {
    bool Safe = true;
    const TNode& Chosen = Truth(A, Safe) ? *N.Args[1] : *N.Args[2];
    N.Value = Chosen.Value;
    N.Exact = Safe && Chosen.Exact;
    N.Error = Safe ? Chosen.Error : kInfinity;
  } else {
    return false;
  }
  return true;
}

void SettleCall(TNode& N) {
  const std::string& F = N.Function;
  if (IsStatistics(F)) {
    SettleStatistics(N);
    return;
  }
  if (SettleStandard(N)) return;
  const TNode& A = *N.Args[0];
  const long double X = A.Value;
  N.Exact = A.Exact;
  N.Error = 0;
  if (const TTranscendental* T = FindTranscendental(F)) {
    N.Value = T->Value(X);
    const long double Slope = T->Slope(X);
    N.Exact = false;
    N.Error = fabsl(Slope) * A.Error + kLibmSlack * (fabsl(N.Value) + fabsl(X * Slope) + T->Floor(X));
    if (A.Error * kUlp > kLinearLimit * (1 + fabsl(X))) N.Error = kInfinity;
  } else if (F == "abs" || F == "negate") {
    N.Value = F == "abs" ? fabsl(X) : -X;
    N.Error = A.Error;
  } else if (F == "sqr") {
    N.Value = X * X;
    if (!N.Exact) N.Error = 2 * fabsl(X) * A.Error + A.Error * A.Error * kUlp + fabsl(N.Value);
  } else if (F == "sqrt") {
    N.Value = sqrtl(X);
    if (!N.Exact) N.Error = X - A.Error * kUlp > 0 ? A.Error / (2 * N.Value) + N.Value : kInfinity;
  } else if (F == "sign" || F == "step" || F == "rect" || F == "fact") {
    long double Distance = fabsl(X);
    if (F == "sign") N.Value = X == 0 ? 0.0L : X < 0 ? -1.0L : 1.0L;
    if (F == "step") N.Value = X < 0 ? 0.0L : 1.0L;
    if (F == "rect") {
      N.Value = fabsl(X) <= 0.5L ? 1.0L : 0.0L;
      Distance = fabsl(fabsl(X) - 0.5L);
    }
    if (F == "fact") {
      N.Value = FactOf(X);
      Distance = DistanceFromHalf(fabsl(X));
    }
    // The result depends only on the decision, which comes out the same.
    N.Exact = SafeDecision(A, Distance);
    N.Error = N.Exact ? 0 : kInfinity;
  } else if (F == "log") {
    const TNode& B = *N.Args[1];
    const long double Y = B.Value, LnX = logl(X), LnY = logl(Y);
    N.Value = LnX / LnY;
    N.Exact = false;
    N.Error = A.Error / fabsl(X * LnY) + B.Error * fabsl(LnX) / (fabsl(Y) * LnY * LnY) +
              kLibmSlack * (fabsl(N.Value) + 1 / fabsl(LnY) + fabsl(N.Value / LnY));
    if (A.Error * kUlp > kLinearLimit * fabsl(X) || B.Error * kUlp > kLinearLimit * fabsl(Y)) {
      N.Error = kInfinity;
    }
  } else if (F == "bico") {
    const TNode& K = *N.Args[1];
    const long double Y = K.Value;
    N.Value = BicoOf(X, Y);
    // N and K are rounded first: a value the same decisions give is exact.
    const bool Safe = SafeDecision(A, DistanceFromHalf(X)) && SafeDecision(K, DistanceFromHalf(Y));
    N.Exact = Safe;
    N.Error = Safe ? 0 : kInfinity;
  } else if (F == "power") {
    const TNode& E = *N.Args[1];
    const long double Y = E.Value;
    N.Value = PowerOf(X, Y);
    N.Exact = false;
    {
      const long double R = fabsl(N.Value);
      const long double Log2 = X != 0 ? log2l(fabsl(X)) : kInfinity;
      N.Error = (X != 0 ? R * fabsl(Y / X) * A.Error : kInfinity) +
                (E.Exact ? 0 : R * fabsl(logl(fabsl(X))) * E.Error) + kLibmSlack * R * (2 + fabsl(Y * Log2));
      if (std::isnan(N.Error)) N.Error = kInfinity;
    }
  } else {
    ADD_FAILURE() << "the oracle does not know " << F;
  }
}

void Settle(TNode& N) {
  N.Nodes = 1;
  for (const TNodePtr& A : N.Args) {
    N.Nodes += A->Nodes;
    N.UsesParameter = N.UsesParameter || A->UsesParameter;
  }
  switch (N.Kind) {
    case TKind::Operator: SettleOperator(N); break;
    case TKind::Negate:
      N.Value = -N.Args[0]->Value;
      N.Exact = N.Args[0]->Exact;
      N.Error = N.Args[0]->Error;
      break;
    case TKind::Call: SettleCall(N); break;
    case TKind::Compare: SettleCompare(N); break;
    default: break;  // leaves carry their value from the start
  }
  if (N.Exact) N.Error = 0;
  if (std::isnan(N.Error)) N.Error = kInfinity;
}

// ---- Printing ---------------------------------------------------------------------------

// Binding strength as the postfix conversion gives it.
int Strength(const TNode& N) {
  if (N.Kind == TKind::Compare) return 0;
  if (N.Kind == TKind::Negate) return 2;
  if (N.Kind == TKind::Operator) return N.Op == '+' || N.Op == '-' ? 1 : 2;
  if (N.Kind == TKind::Call && N.Caret) return 3;
  return 4;
}

class TPrinter {
 public:
  // Nodes in Cuts print as the named parameter instead (except Root itself).
  TPrinter(const TNode* Root, const std::unordered_map<const TNode*, std::string>* Cuts,
           const std::unordered_map<const TNode*, bool>* Redundant)
      : Root_(Root), Cuts_(Cuts), Redundant_(Redundant) {}

  std::string Print() {
    Out_.clear();
    Node(*Root_, false);
    return Out_;
  }

 private:
  // FollowedByPower: a "^" comes right after this operand, which a bare unary
  // minus would take into its operand (-a^b is -(a^b)).
  void Node(const TNode& N, bool FollowedByPower) {
    if (Cuts_ != nullptr && &N != Root_) {
      const auto Cut = Cuts_->find(&N);
      if (Cut != Cuts_->end()) {
        Out_ += Cut->second;
        return;
      }
    }
    if (Redundant_ != nullptr && Redundant_->count(&N) != 0) {
      Out_ += "(";
      Bare(N, false);
      Out_ += ")";
      return;
    }
    Bare(N, FollowedByPower);
  }

  void Bare(const TNode& N, bool FollowedByPower) {
    switch (N.Kind) {
      case TKind::Number:
      case TKind::Parameter:
      case TKind::Constant: Out_ += N.Text; return;
      case TKind::Negate: {
        if (FollowedByPower) Out_ += "(";
        Out_ += "-";
        // Only a power (or another minus) binds tighter than the minus. A
        // minus right before "(" takes just that bracket pair, so an operand
        // that merely starts with a bracket gets one pair around it all.
        const TNode& A = *N.Args[0];
        TPrinter Inner(&A, Cuts_, Redundant_);
        Inner.Root_ = Root_;
        Inner.Node(A, false);
        if ((Strength(A) < 3 && A.Kind != TKind::Negate) || (Inner.Out_[0] == '(' && !OneBracketPair(Inner.Out_))) {
          Out_ += "(" + Inner.Out_ + ")";
        } else {
          Out_ += Inner.Out_;
        }
        if (FollowedByPower) Out_ += ")";
        return;
      }
      case TKind::Operator: Binary(N, std::string(1, N.Op), FollowedByPower); return;
      case TKind::Compare: Binary(N, N.Text, FollowedByPower); return;
      case TKind::Call:
        if (N.Caret) {
          Binary(N, "^", FollowedByPower);
          return;
        }
        Out_ += N.Text + "(";
        for (size_t I = 0; I < N.Args.size(); ++I) {
          if (I > 0) Out_ += ",";
          Node(*N.Args[I], false);
        }
        Out_ += ")";
        return;
    }
  }

  // The text is one bracket pair with everything inside it.
  static bool OneBracketPair(const std::string& Text) {
    int Depth = 0;
    for (size_t I = 0; I < Text.size(); ++I) {
      Depth += Text[I] == '(' ? 1 : Text[I] == ')' ? -1 : 0;
      if (Depth == 0) return I + 1 == Text.size();
    }
    return false;
  }

  // Operators of equal strength group to the left, "^" included.
  void Binary(const TNode& N, const std::string& Op, bool FollowedByPower) {
    const int S = Strength(N);
    const TNode& L = *N.Args[0];
    const TNode& R = *N.Args[1];
    const bool WrapLeft = Strength(L) < S;
    // A unary minus may stand right after any operator.
    const bool WrapRight = R.Kind != TKind::Negate && Strength(R) <= S;
    Operand(L, WrapLeft, Op == "^");
    Out_ += Op;
    Operand(R, WrapRight, FollowedByPower);
  }

  void Operand(const TNode& N, bool Wrap, bool FollowedByPower) {
    if (Wrap) {
      Out_ += "(";
      Node(N, false);
      Out_ += ")";
    } else {
      Node(N, FollowedByPower);
    }
  }

  const TNode* Root_;
  const std::unordered_map<const TNode*, std::string>* Cuts_;
  const std::unordered_map<const TNode*, bool>* Redundant_;
  std::string Out_;
};

// ---- The generator ------------------------------------------------------------------

enum TProduction {
  kLeaf,
  kBinary,
  kNegate,
  kUnary,
  kPower,
  kLogOrBico,
  kVariadic,
  kNormalChain,  // (a+b)*f(...): the left operand waits in a register
  kSpine,        // (... op (c*d)): the right operand waits, the left grows
  kRightChain,   // a-(b-(...)): two registers whatever the length
  kStandard,     // the standard set and the comparisons
  kProductions
};

struct TStyle {
  const char* Name;
  uint32_t Seed;
  int Formulas;
  int MinDepth, MaxDepth;
  int MaxArguments;  // of a statistics call near the leaves
  int Weights[kProductions];
  bool Standard = false;  // the components have the standard set
};

// Leaf, Binary, Negate, Unary, Power, LogOrBico, Variadic, NormalChain, Spine, RightChain
const TStyle kStyles[] = {
    {"mixed", 1001u, 1100, 2, 7, 6, {2, 6, 1, 4, 1, 1, 1, 1, 1, 1}},
    {"normal_order_chains", 2002u, 500, 6, 26, 4, {1, 1, 0, 1, 0, 1, 0, 12, 0, 0}},
    {"left_spines", 3003u, 500, 6, 26, 4, {1, 1, 0, 1, 0, 0, 0, 1, 12, 0}},
    {"right_chains", 4004u, 300, 6, 30, 4, {1, 1, 0, 1, 0, 0, 0, 0, 1, 10}},
    {"statistics", 5005u, 500, 2, 5, 20, {2, 2, 1, 1, 0, 1, 6, 1, 1, 0}},
    {"powers", 6006u, 500, 2, 6, 4, {2, 2, 1, 1, 8, 0, 0, 1, 0, 0}},
    {"log_and_bico_deep", 7007u, 500, 4, 12, 4, {1, 1, 0, 1, 0, 8, 0, 4, 3, 0}},
    {"spines_of_chains", 8008u, 400, 8, 24, 4, {1, 1, 0, 1, 0, 1, 1, 6, 6, 1}},
    // Both operands of every operator are operators: every reversed one spills.
    {"balanced", 9009u, 40, 7, 9, 4, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
    // The standard set among the rest: if around deep arms, comparisons at every level.
    {"standard", 10010u, 700, 2, 8, 4, {2, 4, 1, 2, 1, 1, 1, 1, 1, 1, 9}, true},
};

const char* const kUnaryFunctions[] = {"sin",     "cos",     "tan",     "cotan", "arcsin", "arccos",
                                       "arctan",  "sinh",    "cosh",    "tanh",  "arcsinh", "arccosh",
                                       "arctanh", "log10",   "log2",    "ln",    "exp",    "sqr",
                                       "sqrt",    "abs",     "sign",    "negate", "step",  "rect",
                                       "fact"};
const char* const kChainFunctions[] = {"sin", "cos", "arctan", "tanh", "sqrt", "ln", "exp", "abs", "sqr", "log10"};
const char* const kStatistics[] = {"min",      "max",    "mean",         "tvar",
                                   "variance", "stddev", "popnvariance", "popnstddev"};

struct TConstantRow {
  const char* Name;
  long double Value;  // the value the processor's load instruction gives
};
// The first seven are loaded by their own instructions, the others from data
// slots: "KAY" from ConstantList, "VEE" from the Constants property.
const TConstantRow kConstants[] = {
    {"PI", 3.141592653589793238462643383279502884L},  {"ONE", 1.0L},
    {"ZERO", 0.0L},                                   {"L2E", 1.442695040888963407359924681001892137L},
    {"L2T", 3.321928094887362347870319429489390176L}, {"LG2", 0.301029995663981195213738894724493027L},
    {"LN2", 0.693147180559945309417232121458176568L},
    {"KAY", 7.25L},
    {"VEE", -0.1L},
};

void AddUserConstants(TQuorix& Q) {
  Q.AddConstant("KAY", "a user constant", 7.25L);
  Q.Constants().Add("VEE", "-0.1", -0.1L);
}

const char* const kDecimalLiterals[] = {"2.5", "0.125", ".75", "1.5E-3", "3E2",  "1.E1",  "0.1",
                                        "12.375", "7.", "1e-2", "6.02E1", "0.3333", "1E+1", "2.25"};

class TGenerator {
 public:
  TGenerator(uint32_t Seed, const TStyle& Style) : Rng_(Seed), Style_(Style) {}

  void NewParameters() {
    for (long double& P : Parameters) {
      const int Kind = Pick(20);
      if (Kind == 0) {
        P = Chance(50) ? 0.0L : -0.0L;
      } else if (Kind < 4) {
        P = static_cast<long double>(Pick(11) - 5);
      } else if (Kind < 6) {
        P = Uniform(-1, 1) * 1e-3L;
      } else {
        P = Uniform(-4, 4);
      }
    }
  }

  TNodePtr Formula() {
    return Generate(Style_.MinDepth + Pick(Style_.MaxDepth - Style_.MinDepth + 1));
  }

  int Pick(int Count) { return static_cast<int>(Rng_() % static_cast<uint64_t>(Count)); }
  template <typename T, size_t N>
  const T& PickFrom(const T (&Items)[N]) {
    return Items[Pick(static_cast<int>(N))];
  }
  bool Chance(int Percent) { return Pick(100) < Percent; }

  long double Parameters[kParameterCount] = {};

 private:
  long double Uniform(long double Low, long double High) {
    return Low + (High - Low) * std::generate_canonical<long double, 64>(Rng_);
  }

  std::string Spelled(std::string Name) {
    switch (Pick(3)) {
      case 0:
        for (char& C : Name) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
        break;
      case 1:
        for (char& C : Name) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
        break;
      default:
        for (size_t I = 1; I < Name.size(); ++I) {
          Name[I] = static_cast<char>(std::tolower(static_cast<unsigned char>(Name[I])));
        }
        Name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(Name[0])));
    }
    return Name;
  }

  // ---- Leaves --------------------------------------------------------------------

  TNodePtr Number(const std::string& Text, long double Value) {
    auto N = std::make_unique<TNode>();
    N->Kind = TKind::Number;
    N->Text = Text;
    N->Value = Value;
    return N;
  }

  TNodePtr SmallInteger(int Value) { return Number(std::to_string(Value), Value); }

  // Digits of a prefixed number, accumulated as the reader does it: each
  // step multiplies and adds in extended precision.
  TNodePtr Prefixed(const char* Prefix, int Bits, int Count) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string Text = Prefix;
    long double Value = 0;
    for (int I = 0; I < Count; ++I) {
      const int Digit = Pick(1 << Bits);
      Text += kDigits[Digit];
      Value = Value * static_cast<long double>(1 << Bits) + Digit;
    }
    return Number(Text, Value);
  }

  TNodePtr Literal() {
    if (Chance(10)) {
      // Long literals, where the readers must round correctly.
      if (Chance(50)) {
        return Chance(50) ? Prefixed("0X", 4, 1 + Pick(22)) : Prefixed("0B", 1, 1 + Pick(90));
      }
      std::string Text;
      for (int I = 1 + Pick(30); I > 0; --I) Text += static_cast<char>('0' + Pick(10));
      if (Chance(70)) Text.insert(static_cast<size_t>(Pick(static_cast<int>(Text.size()) + 1)), ".");
      if (Chance(50)) Text += "E" + std::to_string(Pick(41) - 20 - static_cast<int>(Text.size()) / 2);
      return Number(Text, strtold(Text.c_str(), nullptr));
    }
    const int Kind = Pick(10);
    const auto Whole = static_cast<uint32_t>(Pick(Chance(80) ? 13 : 4096));
    char Buffer[64];
    switch (Kind) {
      case 0:
      case 1:
      case 2: return Number(std::to_string(Whole), Whole);
      case 3:
        std::snprintf(Buffer, sizeof Buffer, Chance(50) ? "0X%X" : "0x%x", Whole);
        return Number(Buffer, Whole);
      case 4:
        std::snprintf(Buffer, sizeof Buffer, "0O%o", Whole);
        return Number(Buffer, Whole);
      case 5: {
        std::string Digits;
        for (uint32_t V = Whole; V != 0; V >>= 1) Digits.insert(Digits.begin(), static_cast<char>('0' + (V & 1u)));
        // "0B" with no digits is 0 as well.
        return Number((Chance(50) ? "0B" : "0b") + Digits, Whole);
      }
      case 6:
      case 7: {
        const char* Text = PickFrom(kDecimalLiterals);
        return Number(Text, strtold(Text, nullptr));
      }
      default: {
        std::snprintf(Buffer, sizeof Buffer, "%d.%dE%d", Pick(100), Pick(100000), Pick(9) - 4);
        return Number(Buffer, strtold(Buffer, nullptr));
      }
    }
  }

  TNodePtr Leaf() {
    const int Kind = Pick(10);
    if (Kind < 4) {
      auto N = std::make_unique<TNode>();
      N->Kind = TKind::Parameter;
      const int Index = Pick(kParameterCount);
      N->Text = Spelled(kParameterNames[Index]);
      N->Value = Parameters[Index];
      N->UsesParameter = true;
      return N;
    }
    if (Kind < 8) return Literal();
    const TConstantRow& C = PickFrom(kConstants);
    auto N = std::make_unique<TNode>();
    N->Kind = TKind::Constant;
    N->Text = Spelled(C.Name);
    N->Value = C.Value;
    return N;
  }

  // ---- Inner nodes ------------------------------------------------------------------

  TNodePtr Operator(char Op, TNodePtr L, TNodePtr R) {
    auto N = std::make_unique<TNode>();
    N->Kind = TKind::Operator;
    N->Op = Op;
    N->Args.push_back(std::move(L));
    N->Args.push_back(std::move(R));
    Settle(*N);
    return N;
  }

  TNodePtr Negate(TNodePtr A) {
    auto N = std::make_unique<TNode>();
    N->Kind = TKind::Negate;
    N->Args.push_back(std::move(A));
    Settle(*N);
    return N;
  }

  TNodePtr Call(const std::string& Function, std::vector<TNodePtr> Args, bool Caret = false) {
    auto N = std::make_unique<TNode>();
    N->Kind = TKind::Call;
    N->Function = Function;
    N->Text = Spelled(Function);
    N->Caret = Caret;
    N->Args = std::move(Args);
    Settle(*N);
    return N;
  }

  TNodePtr Call1(const std::string& Function, TNodePtr A) {
    std::vector<TNodePtr> Args;
    Args.push_back(std::move(A));
    return Call(Function, std::move(Args));
  }

  TNodePtr Call2(const std::string& Function, TNodePtr A, TNodePtr B, bool Caret = false) {
    std::vector<TNodePtr> Args;
    Args.push_back(std::move(A));
    Args.push_back(std::move(B));
    return Call(Function, std::move(Args), Caret);
  }

  // abs(A)+Offset: a positive argument for the logarithms and roots.
  TNodePtr Positive(TNodePtr A, int Offset) { return Operator('+', Call1("abs", std::move(A)), SmallInteger(Offset)); }

  // A*0+Value keeps A's code in the formula while the value is a small whole number.
  TNodePtr Replaced(TNodePtr A, int Value) {
    return Operator('+', Operator('*', std::move(A), SmallInteger(0)), SmallInteger(Value));
  }

  // A whole-number argument between Low and High, as fact and bico need it.
  TNodePtr Whole(TNodePtr A, int Low, int High) {
    const long double V = A->Value;
    if (V >= Low - 0.4L && V <= High + 0.4L && SafeDecision(*A, DistanceFromHalf(V))) return A;
    if (-V >= Low - 0.4L && -V <= High + 0.4L && SafeDecision(*A, DistanceFromHalf(V))) {
      return Call1("abs", std::move(A));
    }
    return Replaced(std::move(A), Low + Pick(High - Low + 1));
  }

  TNodePtr Combine(char Op, TNodePtr L, TNodePtr R) {
    static const char kOps[] = "+-*/";
    const long double X = L->Value, Y = R->Value;
    for (int Try = 0; Try < 4; ++Try) {
      if (Op == '/' && (fabsl(Y) < 1e-6L || !SafeDecision(*R, fabsl(Y)) || !Finite(X / Y))) {
        Op = kOps[Pick(3)];
        continue;
      }
      if (Op == '*' && !Finite(X * Y)) {
        Op = '+';
        continue;
      }
      break;
    }
    return Operator(Op, std::move(L), std::move(R));
  }

  // Brings A into the function's domain (or picks a neighbour that takes it).
  TNodePtr Unary(std::string F, TNodePtr A) {
    const long double X = A->Value;
    if (F == "sin" || F == "cos" || F == "tan" || F == "cotan") {
      if (fabsl(X) > 1e4L) return Unary(F, Operator('*', Call1("arctan", std::move(A)), SmallInteger(4)));
      if (F == "tan" && fabsl(cosl(X)) < 1e-3L) F = "sin";
      if (F == "cotan" && fabsl(sinl(X)) < 1e-3L) F = "cos";
    } else if (F == "arcsin" || F == "arccos" || F == "arctanh") {
      if (fabsl(X) > 0.9L) return Call1(F, Operator('/', Call1("arctan", std::move(A)), SmallInteger(2)));
    } else if (F == "sinh" || F == "cosh" || F == "tanh" || F == "exp") {
      if (fabsl(X) > 30) return Call1(F, Operator('*', Call1("arctan", std::move(A)), SmallInteger(8)));
    } else if (F == "sqrt" || F == "ln" || F == "log2" || F == "log10") {
      if (!(X > 1e-3L) || !SafeDecision(*A, X)) return Call1(F, Positive(std::move(A), 1));
    } else if (F == "arccosh") {
      if (!(X > 1.01L) || !SafeDecision(*A, X - 1)) return Call1(F, Positive(std::move(A), 2));
    } else if (F == "arcsinh") {
      if (X < -4) F = "arctan";
    } else if (F == "sqr") {
      if (fabsl(X) > 1e14L) F = "abs";
    } else if (F == "sign" || F == "step") {
      if (!SafeDecision(*A, fabsl(X))) F = "abs";
    } else if (F == "rect") {
      if (!SafeDecision(*A, fabsl(fabsl(X) - 0.5L))) F = "abs";
    } else if (F == "fact") {
      return Call1(F, Whole(std::move(A), 0, 24));
    }
    return Call1(F, std::move(A));
  }

  TNodePtr Power(int Depth) {
    TNodePtr Base = Generate(Depth - 1);
    TNodePtr Exponent;
    const int Kind = Pick(5);
    if (Kind <= 1) {
      const int K = Pick(7);
      Exponent = SmallInteger(K);
      if (Kind == 1 && K > 0) Exponent = Negate(std::move(Exponent));
    } else if (Kind == 2) {
      // An exponent computed from other numbers, still a small whole number.
      Exponent = Generate(1);
      if (!Exponent->Exact || !Integral(Exponent->Value) || fabsl(Exponent->Value) > 8) {
        Exponent = Operator('+', SmallInteger(Pick(3)), SmallInteger(Pick(3)));
      }
    } else {
      // A fractional or computed exponent takes the logarithms: the base must be positive.
      Exponent = Kind == 3 ? Literal() : Generate(Depth - 1);
      if (fabsl(Exponent->Value) > 8) Exponent = Operator('*', Call1("arctan", std::move(Exponent)), SmallInteger(2));
      if (!Exponent->Exact || !Integral(Exponent->Value)) {
        if (!(Base->Value > 1e-3L) || !SafeDecision(*Base, Base->Value)) Base = Positive(std::move(Base), 1);
      }
    }
    const long double B = Base->Value, E = Exponent->Value;
    const long double Value = PowerOf(B, E);
    if (!Finite(Value) || (E < 0 && fabsl(B) < 1e-8L) || (Value != 0 && fabsl(Value) < 1e-30L)) {
      Exponent = SmallInteger(Pick(2) + 1);
    }
    return Call2("power", std::move(Base), std::move(Exponent), Chance(80));
  }

  TNodePtr LogOrBico(int Depth) {
    TNodePtr A = Generate(Depth - 1);
    TNodePtr B = Generate(Depth - 1);
    if (Chance(50)) {
      if (!(A->Value > 1e-3L) || !SafeDecision(*A, A->Value)) A = Positive(std::move(A), 1);
      const long double Y = B->Value;
      if (!(Y > 1e-3L) || !SafeDecision(*B, Y) || fabsl(logl(Y)) < 0.1L) B = Positive(std::move(B), 2);
      return Call2("log", std::move(A), std::move(B));
    }
    A = Whole(std::move(A), 0, 30);
    B = Whole(std::move(B), 0, 20);
    TNode Rest;
    Rest.Exact = A->Exact && B->Exact;
    Rest.Error = A->Error + B->Error + fabsl(A->Value - B->Value);
    if (!SafeDecision(Rest, DistanceFromHalf(A->Value - B->Value))) B = SmallInteger(Pick(6));
    return Call2("bico", std::move(A), std::move(B));
  }

  TNodePtr Variadic(int Depth) {
    const int Count = 1 + Pick(Depth <= 2 ? Style_.MaxArguments : 4);
    std::vector<TNodePtr> Args;
    for (int I = 0; I < Count; ++I) Args.push_back(Generate(Count > 4 ? std::min(Depth - 1, 2) : Depth - 1));
    std::string F = PickFrom(kStatistics);
    if (Count < 2 && (F == "variance" || F == "stddev")) F = "mean";
    TNodePtr N = Call(F, std::move(Args));
    if (!Finite(N->Value)) {
      // A square root of a cancelled sum, or squares beyond the limit: the extremes stay finite.
      std::vector<TNodePtr> Taken = std::move(N->Args);
      N = Call(Chance(50) ? "min" : "max", std::move(Taken));
    }
    return N;
  }

  TNodePtr Compare(const std::string& Op, TNodePtr L, TNodePtr R) {
    auto N = std::make_unique<TNode>();
    N->Kind = TKind::Compare;
    N->Text = Op;
    N->Args.push_back(std::move(L));
    N->Args.push_back(std::move(R));
    Settle(*N);
    return N;
  }

  // A comparison whose outcome the code and the oracle decide alike; a small
  // whole number on the right where the generated one lies too close.
  TNodePtr SafeComparison(int Depth) {
    static const char* const kComparisons[] = {"<", "<=", ">", ">=", "=", "<>"};
    const std::string Op = PickFrom(kComparisons);
    TNodePtr L = Generate(Depth - 1);
    TNodePtr R = Chance(30) ? SmallInteger(Pick(7) - 3) : Generate(Depth - 1);
    TNodePtr N = Compare(Op, std::move(L), std::move(R));
    for (int Try = 0; Try < 4 && !N->Exact; ++Try) {
      TNodePtr Left = std::move(N->Args[0]);
      N = Compare(Op, std::move(Left), SmallInteger(Pick(9) - 4));
    }
    return N;
  }

  // A value whose truth (nonzero) is decided alike.
  TNodePtr Truthful(TNodePtr A) {
    if (SafeDecision(*A, fabsl(A->Value))) return A;
    return Replaced(std::move(A), Pick(2));
  }

  TNodePtr Standard(int Depth) {
    static const char* const kNames[] = {"floor", "ceil",  "trunc", "round", "frac", "mod", "atan2",
                                         "hypot", "cbrt",  "clamp", "sum",   "and",  "or",  "not",
                                         "if",    "if",    "compare", "compare"};
    const std::string F = PickFrom(kNames);
    if (F == "compare") return SafeComparison(Depth);
    if (F == "if") {
      TNodePtr C = Chance(70) ? SafeComparison(Depth) : Truthful(Generate(Depth - 1));
      std::vector<TNodePtr> Args;
      Args.push_back(std::move(C));
      Args.push_back(Generate(Depth - 1));
      Args.push_back(Generate(Depth - 1));
      return Call(F, std::move(Args));
    }
    TNodePtr A = Generate(Depth - 1);
    if (F == "floor" || F == "ceil" || F == "trunc" || F == "round" || F == "frac") {
      TNodePtr N = Call1(F, std::move(A));
      if (!std::isinf(N->Error)) return N;
      return Call1(F, Replaced(std::move(N->Args[0]), Pick(9) - 4));
    }
    if (F == "mod") {
      TNodePtr Divisor = SmallInteger(1 + Pick(5));
      if (Chance(30)) Divisor = Negate(std::move(Divisor));
      TNodePtr N = Call2(F, std::move(A), std::move(Divisor));
      if (!std::isinf(N->Error)) return N;
      return Call2(F, Replaced(std::move(N->Args[0]), Pick(20) - 10), std::move(N->Args[1]));
    }
    if (F == "atan2" || F == "hypot") {
      TNodePtr B = Generate(Depth - 1);
      // atan2 jumps across the negative x axis and has no slope at the origin.
      if (F == "atan2" && (B->Value < 1e-3L || !SafeDecision(*B, B->Value))) B = Positive(std::move(B), 1);
      return Call2(F, std::move(A), std::move(B));
    }
    if (F == "cbrt") {
      if (fabsl(A->Value) < 1e-2L || !SafeDecision(*A, fabsl(A->Value))) A = Positive(std::move(A), 1);
      return Call1(F, std::move(A));
    }
    if (F == "clamp") {
      const int Lo = Pick(5) - 3;
      std::vector<TNodePtr> Args;
      Args.push_back(std::move(A));
      Args.push_back(Lo < 0 ? Negate(SmallInteger(-Lo)) : SmallInteger(Lo));
      Args.push_back(SmallInteger(Lo + 1 + Pick(4)));
      TNodePtr N = Call(F, std::move(Args));
      if (!std::isinf(N->Error)) return N;
      std::vector<TNodePtr> Again = std::move(N->Args);
      Again[0] = Replaced(std::move(Again[0]), Pick(9) - 4);
      return Call(F, std::move(Again));
    }
    if (F == "not") return Call1(F, Truthful(std::move(A)));
    // sum, and, or: any number of arguments.
    std::vector<TNodePtr> Args;
    Args.push_back(F == "sum" ? std::move(A) : Truthful(std::move(A)));
    for (int I = Pick(4); I > 0; --I) {
      TNodePtr More = Generate(std::min(Depth - 1, 2));
      Args.push_back(F == "sum" ? std::move(More) : Truthful(std::move(More)));
    }
    TNodePtr N = Call(F, std::move(Args));
    if (!Finite(N->Value)) {
      std::vector<TNodePtr> Taken = std::move(N->Args);
      N = Call("max", std::move(Taken));
    }
    return N;
  }

  TNodePtr SmallOperator() {
    static const char kOps[] = "+-*";
    return Combine(kOps[Pick(3)], Leaf(), Leaf());
  }

  TNodePtr Generate(int Depth) {
    if (Depth <= 0) return Leaf();
    int Total = 0;
    for (int W : Style_.Weights) Total += W;
    int Roll = Pick(Total), Production = 0;
    while (Roll >= Style_.Weights[Production]) Roll -= Style_.Weights[Production++];
    static const char kOps[] = "+-*/";
    switch (Production) {
      case kLeaf: return Leaf();
      case kBinary: {
        TNodePtr L = Generate(Depth - 1);
        return Combine(kOps[Pick(4)], std::move(L), Generate(Depth - 1));
      }
      case kNegate:
        if (Chance(30)) return Call1("negate", Generate(Depth - 1));
        return Negate(Generate(Depth - 1));
      case kUnary: return Unary(PickFrom(kUnaryFunctions), Generate(Depth - 1));
      case kPower: return Power(Depth);
      case kLogOrBico: return LogOrBico(Depth);
      case kVariadic: return Variadic(Depth);
      case kStandard: return Standard(Depth);
      case kNormalChain: {
        TNodePtr Left = SmallOperator();
        TNodePtr Inner = Generate(Depth - 1);
        // The call runs while the left operand waits: templates that need
        // registers of their own, and bodies whose arguments go to slots.
        TNodePtr Right;
        const int Kind = Pick(20);
        if (Kind < 2) {
          Right = Call2("log", Positive(std::move(Inner), 1), Positive(Leaf(), 2));
        } else if (Kind < 3) {
          Right = Call2("bico", SmallInteger(Pick(12)), Whole(std::move(Inner), 0, 6));
        } else if (Kind < 5) {
          Right = Call2("power", std::move(Inner), SmallInteger(Pick(4)), Chance(50));
          if (!Finite(Right->Value)) Right = std::move(Right->Args[0]);
        } else if (Kind < 7) {
          std::vector<TNodePtr> Args;
          Args.push_back(std::move(Inner));
          for (int I = Pick(3); I > 0; --I) Args.push_back(Leaf());
          Right = Call(PickFrom(kStatistics), std::move(Args));
          if (!Finite(Right->Value)) {
            std::vector<TNodePtr> Taken = std::move(Right->Args);
            Right = Call("max", std::move(Taken));
          }
        } else if (Kind < 12) {
          Right = Unary(PickFrom(kUnaryFunctions), std::move(Inner));
        } else {
          Right = Unary(PickFrom(kChainFunctions), std::move(Inner));
        }
        return Combine(kOps[Pick(4)], std::move(Left), std::move(Right));
      }
      case kSpine: {
        TNodePtr Left = Generate(Depth - 1);
        return Combine(kOps[Pick(4)], std::move(Left), SmallOperator());
      }
      default: {
        TNodePtr Left = Leaf();
        return Combine(kOps[Pick(4)], std::move(Left), Generate(Depth - 1));
      }
    }
  }

  std::mt19937_64 Rng_;
  const TStyle& Style_;
};

// ---- Running the code ----------------------------------------------------------------------

struct TRun {
  long double Value = 0;
  uint16_t Status = 0;
  uint16_t Tags = 0;
  uint16_t ControlBefore = 0, ControlAfter = 0;
};

// Calls the code with clear exception flags and reads what it left behind.
__attribute__((noinline)) TRun RunCode(const TQuorix& Q, const std::vector<Extended>& Values) {
  TRun R;
  asm volatile("fnclex\n\tfnstcw %0" : "=m"(R.ControlBefore) : : "memory");
  volatile long double Result = Q.Calc(Values.data(), static_cast<int32_t>(Values.size()) - 1);
  asm volatile("fnstsw %0\n\tfnstcw %1" : "=m"(R.Status), "=m"(R.ControlAfter) : : "memory");
  R.Value = Result;
  R.Tags = X87TagWord();
  return R;
}

bool SameBits(long double A, long double B) { return std::memcmp(&A, &B, 10) == 0; }

std::string Bits(long double V) {
  char Buffer[96];
  std::snprintf(Buffer, sizeof Buffer, "%.21Lg (%La)", V, V);
  return Buffer;
}

std::string Diagnosis(const TQuorix& Q) {
  return "postfix:\n" + PrintPostfix(Q) + "tree:\n" + PrintTree(Q.TreeRoot) + "code:\n" +
         DisassembleImage(Q.CodeBuffer, Q.CodeLength);
}

std::string StatusProblems(const TRun& R) {
  std::string Problems;
  if ((R.Status & (kInvalid | kZeroDivide | kOverflow | kStackFault)) != 0) {
    char Buffer[64];
    std::snprintf(Buffer, sizeof Buffer, "status word %04X after the call; ", R.Status);
    Problems += Buffer;
  }
  if (R.Tags != 0xFFFF || (R.Status & kTop) != 0) Problems += "x87 registers left in use; ";
  if (R.ControlBefore != R.ControlAfter) Problems += "control word changed; ";
  return Problems;
}

// CalcColumns over a few rows (the values, then the values scaled by -0.5,
// then the values in reverse order), both precisions: each row the very bits
// of the per-row entries, Calc and CalcDouble rounded to double.
bool BulkMatchesRows(const TQuorix& Q, const long double* Parameters) {
  constexpr size_t kRows = 3;
  std::vector<std::vector<long double>> Long(kParameterCount, std::vector<long double>(kRows));
  std::vector<std::vector<double>> Double(kParameterCount, std::vector<double>(kRows));
  std::vector<const long double*> LongColumns;
  std::vector<const double*> DoubleColumns;
  for (size_t J = 0; J < kParameterCount; ++J) {
    Long[J] = {Parameters[J], Parameters[J] * -0.5L, Parameters[kParameterCount - 1 - J]};
    for (size_t Row = 0; Row < kRows; ++Row) Double[J][Row] = static_cast<double>(Long[J][Row]);
    LongColumns.push_back(Long[J].data());
    DoubleColumns.push_back(Double[J].data());
  }
  long double LongResults[kRows];
  double DoubleResults[kRows];
  Q.CalcColumns(LongColumns, kRows, LongResults, {.Threads = 1});
  Q.CalcColumns(DoubleColumns, kRows, DoubleResults, {.Threads = 1});
  for (size_t Row = 0; Row < kRows; ++Row) {
    std::vector<Extended> Values;
    std::vector<double> Doubles;
    for (size_t J = 0; J < kParameterCount; ++J) {
      Values.emplace_back(Long[J][Row]);
      Doubles.push_back(Double[J][Row]);
    }
    const long double Expected = Q.Calc(Values.data(), kParameterCount - 1);
    const double ExpectedDouble = static_cast<double>(Q.CalcDouble(Doubles.data(), kParameterCount - 1));
    if (!SameBits(LongResults[Row], Expected)) return false;
    if (std::memcmp(&DoubleResults[Row], &ExpectedDouble, sizeof(double)) != 0) return false;
  }
  return true;
}

// Spelling of a cut piece's parameter.
std::string PieceName(size_t Index) { return "T" + std::to_string(Index); }

// Cuts the tree into pieces of height at most kPieceHeight, children first.
constexpr int kPieceHeight = 3;

int CutPieces(const TNode& N, std::vector<const TNode*>& Pieces,
              std::unordered_map<const TNode*, std::string>& Names) {
  int Height = 0;
  for (const TNodePtr& A : N.Args) Height = std::max(Height, CutPieces(*A, Pieces, Names));
  Height += 1;
  if (Height >= kPieceHeight) {
    Names[&N] = PieceName(Pieces.size());
    Pieces.push_back(&N);
    return 0;  // a parameter in the piece above
  }
  return Height;
}

struct TStatistics {
  int Formulas = 0, Spilled = 0, Parked = 0, Exact = 0, Bounded = 0, Pieces = 0, HighParameter = 0;
  int Comparing = 0, Choosing = 0;  // formulas with a comparison, with if
  int MaxNodes = 0;
  long double WorstRatio = 0;  // |code - oracle| / bound over the bounded formulas
};

void PrintTo(const TStyle& Style, std::ostream* Out) { *Out << Style.Name; }

class DifferentialTest : public testing::TestWithParam<TStyle> {};

TEST_P(DifferentialTest, FormulasMatchTheOracleAndTheirShallowPieces) {
  const TStyle& Style = GetParam();
  TGenerator Generator(Style.Seed, Style);
  TQuorix Q(nullptr);
  TQuorix Pieces(nullptr);
  AddUserConstants(Q);
  AddUserConstants(Pieces);
  if (Style.Standard) {
    Q.AddStandardFunctions();
    Pieces.AddStandardFunctions();
  }
  TStringList Names;
  for (const char* Name : kParameterNames) Names.Add(Name);
  TStatistics Stats;
  int Failures = 0;

  for (int Round = 0; Round < Style.Formulas * FuzzScale() && Failures < 5; ++Round) {
    Generator.NewParameters();
    const TNodePtr Tree = Generator.Formula();
    // Now and then a redundant bracket pair, and blanks that the setter removes.
    std::unordered_map<const TNode*, bool> Redundant;
    std::vector<const TNode*> Pending{Tree.get()};
    while (!Pending.empty()) {
      const TNode* N = Pending.back();
      Pending.pop_back();
      if (Generator.Chance(3)) Redundant[N] = true;
      for (const TNodePtr& A : N->Args) Pending.push_back(A.get());
    }
    std::string Formula = TPrinter(Tree.get(), nullptr, &Redundant).Print();
    std::string Stored = Formula;
    for (char& C : Stored) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
    if (Generator.Chance(20)) {
      // Only beside a bracket, comma or an operator that never stands inside a
      // number: a blank inside a number or name is an error (2 3, sin x), and
      // the "-" of an exponent belongs to its number.
      auto Harmless = [&](size_t At) {
        constexpr std::string_view kBeside = "(),*/^<>= ";
        return At == 0 || At == Formula.size() || kBeside.find(Formula[At - 1]) != std::string_view::npos ||
               kBeside.find(Formula[At]) != std::string_view::npos;
      };
      for (int K = 1 + Generator.Pick(4); K > 0; --K) {
        const auto At = static_cast<size_t>(Generator.Pick(static_cast<int>(Formula.size()) + 1));
        if (Harmless(At)) Formula.insert(At, " ");
      }
    }
    SCOPED_TRACE(Formula);

    std::vector<Extended> Values;
    for (long double P : Generator.Parameters) Values.emplace_back(P);
    const long double* P = Generator.Parameters;

    Q.SetParameters(Names);
    Q.SetFormula(Formula);
    TQuorixError Error;
    Q.Compile(Error);
    if (Error.Code != 0 || Q.Parameters().Count() != kParameterCount) {
      ADD_FAILURE() << "compile error " << int(Error.Code) << " at " << Error.Position << ": " << Error.Message
                    << "\nparameters: " << Q.Parameters().Text();
      ++Failures;
      continue;
    }
    EXPECT_EQ(Q.Formula(), Stored);
    ++Stats.Formulas;
    if (Stored.find_first_of("<>=") != std::string::npos) ++Stats.Comparing;
    if (Stored.find("IF(") != std::string::npos) ++Stats.Choosing;
    Stats.MaxNodes = std::max(Stats.MaxNodes, Tree->Nodes);
    if (Q.SpillMode) ++Stats.Spilled;
    {
      const int32_t Before = Q.CodeEstimate;
      Q.EstimateParking(Q.TreeRoot);
      if (Q.CodeEstimate != Before) ++Stats.Parked;
      Q.CodeEstimate = Before;
    }
    for (const auto& Part : Q.UPNList) {
      if (Part->Kind == pkParameter && Part->Index >= 13) {
        ++Stats.HighParameter;
        break;
      }
    }

    const TRun R = RunCode(Q, Values);
    const std::string Problems = StatusProblems(R);
    // The same values through Evaluate, and through CalcNoParams when no parameter is read.
    const long double ThroughEvaluate =
        Q.Evaluate({P[0], P[1], P[2], P[3], P[4], P[5], P[6], P[7], P[8], P[9], P[10], P[11], P[12], P[13],
                    P[14], P[15], P[16], P[17], P[18], P[19]});
    // The double entry gives the very bits of Calc for the same values rounded to doubles.
    std::vector<double> Doubles;
    std::vector<Extended> Widened;
    for (long double V : Generator.Parameters) {
      Doubles.push_back(static_cast<double>(V));
      Widened.emplace_back(static_cast<long double>(Doubles.back()));
    }
    const auto High = static_cast<int32_t>(Doubles.size()) - 1;
    const bool SameDouble = SameBits(Q.CalcDouble(Doubles.data(), High), Q.Calc(Widened.data(), High));
    const bool SameEntries = SameDouble && BulkMatchesRows(Q, P) && SameBits(ThroughEvaluate, R.Value) &&
                             (Tree->UsesParameter || SameBits(Q.CalcNoParams(), R.Value));

    bool Matches = true;
    std::string Expectation;
    if (Tree->Exact) {
      ++Stats.Exact;
      Matches = SameBits(R.Value, Tree->Value);
      Expectation = "the very bits of " + Bits(Tree->Value);
    } else {
      const long double Bound = Tree->Error * kUlp;
      const long double Difference = fabsl(R.Value - Tree->Value);
      Matches = Difference <= Bound;  // false for a NaN
      if (std::isfinite(Bound) && Bound < 1e-9L * std::max(1.0L, fabsl(Tree->Value))) {
        ++Stats.Bounded;
        if (Bound > 0) Stats.WorstRatio = std::max(Stats.WorstRatio, Difference / Bound);
      }
      char Buffer[64];
      std::snprintf(Buffer, sizeof Buffer, " within %.3Lg", Bound);
      Expectation = Bits(Tree->Value) + Buffer;
    }

    // The shallow pieces, each compiled alone, values handed on bit for bit.
    std::vector<const TNode*> PieceList;
    std::unordered_map<const TNode*, std::string> PieceNames;
    if (CutPieces(*Tree, PieceList, PieceNames) != 0) {
      PieceNames[Tree.get()] = PieceName(PieceList.size());
      PieceList.push_back(Tree.get());
    }
    std::string PieceTrouble;
    long double Shallow = 0;
    if (PieceList.size() > 1) {
      Stats.Pieces += static_cast<int>(PieceList.size());
      TStringList PieceParameters = Names;
      std::vector<Extended> PieceValues = Values;
      for (size_t I = 0; I < PieceList.size(); ++I) {
        PieceParameters.Add(PieceName(I));
        PieceValues.emplace_back(0.0L);
      }
      for (size_t I = 0; I < PieceList.size() && PieceTrouble.empty(); ++I) {
        const std::string Text = TPrinter(PieceList[I], &PieceNames, nullptr).Print();
        Pieces.SetParameters(PieceParameters);
        Pieces.SetFormula(Text);
        TQuorixError PieceError;
        Pieces.Compile(PieceError);
        if (PieceError.Code != 0) {
          PieceTrouble = "piece " + Text + " fails: " + PieceError.Message;
          break;
        }
        const TRun PieceRun = RunCode(Pieces, PieceValues);
        PieceValues[kParameterCount + I] = PieceRun.Value;
        PieceTrouble = StatusProblems(PieceRun);
        if (!PieceTrouble.empty()) PieceTrouble = "piece " + Text + ": " + PieceTrouble;
      }
      Shallow = PieceValues.back();
      if (PieceTrouble.empty() && !SameBits(Shallow, R.Value)) {
        PieceTrouble = "the shallow pieces give " + Bits(Shallow);
        for (size_t I = 0; I < PieceList.size(); ++I) {
          PieceTrouble += "\n  " + PieceName(I) + " = " + TPrinter(PieceList[I], &PieceNames, nullptr).Print() +
                          " = " + Bits(PieceValues[kParameterCount + I]);
        }
      }
    }

    if (!Problems.empty() || !SameEntries || !Matches || !PieceTrouble.empty()) {
      ++Failures;
      std::string Given;
      for (int I = 0; I < kParameterCount; ++I) Given += std::string(kParameterNames[I]) + "=" + Bits(P[I]) + " ";
      ADD_FAILURE() << "code gives " << Bits(R.Value) << ", the oracle " << Expectation << "\n"
                    << "parameters " << Given << "\n"
                    << (SameEntries ? "" : "Evaluate, CalcNoParams, CalcDouble or CalcColumns differ from Calc\n") << Problems << "\n"
                    << PieceTrouble << "\n"
                    << Diagnosis(Q);
    }
  }

  std::printf("[ %s ] %d formulas (largest %d nodes): %d spilled, %d parked, %d with parameters beyond 12, "
              "%d bitwise, %d within a tight bound (worst %.3Lg of it), %d shallow pieces\n",
              Style.Name, Stats.Formulas, Stats.MaxNodes, Stats.Spilled, Stats.Parked, Stats.HighParameter,
              Stats.Exact, Stats.Bounded, Stats.WorstRatio, Stats.Pieces);
  // The generator must reach what this test is about.
  EXPECT_GT(Stats.Exact, Stats.Formulas / 10);
  EXPECT_GT(Stats.Exact + Stats.Bounded, Stats.Formulas / 2);
  EXPECT_GT(Stats.HighParameter, Stats.Formulas / 10);
  if (Style.Standard) {
    std::printf("[ %s ] %d with a comparison, %d with if\n", Style.Name, Stats.Comparing, Stats.Choosing);
    EXPECT_GT(Stats.Comparing, Stats.Formulas / 4);
    EXPECT_GT(Stats.Choosing, Stats.Formulas / 8);
  }
}

INSTANTIATE_TEST_SUITE_P(Styles, DifferentialTest, testing::ValuesIn(kStyles),
                         [](const testing::TestParamInfo<TStyle>& Info) { return std::string(Info.param.Name); });

}  // namespace
