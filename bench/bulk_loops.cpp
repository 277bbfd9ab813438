// The loops of the bulk benchmark: each formula once, inside a loop over the
// rows, so that the compiler may keep values in registers and vectorise what
// it can. Operations keep the order of the formula text.
#include "bench/bulk_loops.h"

#include <cmath>
#include <utility>

namespace {

template <class TFormula>
void Loop(const double* const* Columns, size_t Count, double* Results) {
  const double* A = Columns[0];
  const double* B = Columns[1];  // read only by the formulas of two columns
  for (size_t I = 0; I < Count; ++I) Results[I] = TFormula::Of(A, B, I);
}

struct APlus1 {
  static double Of(const double* A, const double*, size_t I) { return A[I] + 1; }
};
struct TwoAPlus1 {
  static double Of(const double* A, const double*, size_t I) { return 2 * A[I] + 1; }
};
struct Quotient {
  static double Of(const double* A, const double* B, size_t I) {
    const double a = A[I], b = B[I];
    return (a * 2 + 1) * (b - 3) / (a + 4);
  }
};
struct Horner {
  static double Of(const double* A, const double*, size_t I) {
    const double a = A[I];
    return (((((((7 * a + 6) * a + 5) * a + 4) * a + 3) * a + 2) * a + 1) * a + 0.1);
  }
};
struct Mixed {
  static double Of(const double* A, const double* B, size_t I) {
    const double a = A[I], b = B[I];
    return a * b + a / b - a * a + b * b - (a - b) * (a + b);
  }
};
struct SqrtAbsCos {
  static double Of(const double* A, const double*, size_t I) {
    return std::sqrt(std::fabs(A[I] / 2.5)) * std::cos(A[I]);
  }
};
struct SinCos {
  static double Of(const double* A, const double*, size_t I) { return std::sin(A[I]) * std::cos(A[I]); }
};

}  // namespace

TBulkLoop BulkLoop(std::string_view Id) {
  const std::pair<std::string_view, TBulkLoop> Loops[] = {
      {"a_plus_1", &Loop<APlus1>},       {"2a_plus_1", &Loop<TwoAPlus1>}, {"quotient", &Loop<Quotient>},
      {"horner", &Loop<Horner>},         {"mixed", &Loop<Mixed>},         {"sqrt_abs_cos", &Loop<SqrtAbsCos>},
      {"sin_cos", &Loop<SinCos>},
  };
  for (const auto& [Name, Function] : Loops) {
    if (Name == Id) return Function;
  }
  return nullptr;
}
