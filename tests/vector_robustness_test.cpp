// The vector engine under what a caller may bring: any x87 control word at
// the first Double run (which builds the program), rows beside rows that
// send SLEEF's functions down other paths, formulas nested deeper than any
// emitter stack.
#include <gtest/gtest.h>

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "native/vector_engine.h"
#include "quorix/quorix.h"

using namespace quorix;

namespace {

constexpr TBulkOptions kDouble{.Threads = 1, .Checked = false, .Precision = TBulkPrecision::Double};
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The set the component chooses: the processor's best, or less when
// QUORIX_VECTOR_ISA says so.
TVectorIsa ChosenIsa() {
  TVectorIsa Isa = ProcessorVectorIsa();
  const char* Asked = std::getenv("QUORIX_VECTOR_ISA");
  if (Asked != nullptr && std::string(Asked) == "none") Isa = TVectorIsa::None;
  if (Asked != nullptr && std::string(Asked) == "avx2" && Isa > TVectorIsa::Avx2) Isa = TVectorIsa::Avx2;
  return Isa;
}

bool SameBits(double A, double B) { return std::bit_cast<uint64_t>(A) == std::bit_cast<uint64_t>(B); }

void CompileOverX(TQuorix& Q, const std::string& Formula) {
  Q.Parameters().Clear();
  Q.Parameters().Add("X");
  Q.SetFormula(Formula);
  TQuorixError Error;
  Q.Compile(Error);
  ASSERT_EQ(Error.Code, 0) << Formula.substr(0, 80) << ": " << Error.Message;
}

uint16_t ControlWord() {
  uint16_t Word = 0;
  asm volatile("fnstcw %0" : "=m"(Word));
  return Word;
}
void SetControlWord(uint16_t Word) { asm volatile("fnclex\n\tfldcw %0" : : "m"(Word) : "memory"); }

constexpr uint16_t kDefaultControlWord = 0x037F;
constexpr uint16_t kExceptionMasks = 0x003F;

// What one CalcColumns call gives: the results' bits and the message of
// what it raised ("" for nothing).
struct TOutcome {
  std::vector<double> Results;
  std::string Raised;
};

TOutcome FirstDoubleRun(const std::string& Formula, const std::vector<double>& X, bool Checked,
                        uint16_t Control) {
  TQuorix Q(nullptr);
  CompileOverX(Q, Formula);  // under the default word: the formula's numbers are read in 80 bits
  TOutcome Out;
  Out.Results.assign(X.size(), -7.0);
  const double* Columns[] = {X.data()};
  TBulkOptions Options = kDouble;
  Options.Checked = Checked;
  const uint32_t Mxcsr = _mm_getcsr();
  SetControlWord(Control);
  try {
    Q.CalcColumns(Columns, X.size(), Out.Results.data(), Options);
  } catch (const EMathError& Raised) {
    Out.Raised = Raised.Message();
  }
  const uint16_t After = ControlWord();
  SetControlWord(kDefaultControlWord);
  EXPECT_EQ(After, Control);
  EXPECT_EQ(_mm_getcsr(), Mxcsr);
  return Out;
}

// The first Double run compiles the vector program: under every control
// word a caller may have (each combination of unmasked exceptions), checked
// and not, it gives what it gives under the default word, bit for bit, and
// leaves the caller's word as it was. The constants below overflow,
// underflow and round when they become doubles.
TEST(VectorRobustness, TheFirstRunBuildsUnderItsOwnControlWord) {
  if (ChosenIsa() == TVectorIsa::None) GTEST_SKIP() << "no vector engine here";
  const char* Formulas[] = {"1e400*x", "0.1*x", "1e-4940*x", "x/3+1e-320", "-1e4000+x"};
  const std::vector<double> X = {1, 3, -0.5, 1e-300, 0, 7, 2.5, 1e300, -4};
  for (const char* Formula : Formulas) {
    for (const bool Checked : {false, true}) {
      const TOutcome Expected = FirstDoubleRun(Formula, X, Checked, kDefaultControlWord);
      for (uint16_t Masks = 0; Masks < kExceptionMasks; ++Masks) {
        const auto Control = static_cast<uint16_t>((kDefaultControlWord & ~kExceptionMasks) | Masks);
        SCOPED_TRACE(std::string(Formula) + (Checked ? " checked" : "") + ", control word " +
                     std::to_string(Control));
        const TOutcome Got = FirstDoubleRun(Formula, X, Checked, Control);
        EXPECT_EQ(Got.Raised, Expected.Raised);
        for (size_t i = 0; i < X.size(); ++i) {
          EXPECT_TRUE(SameBits(Got.Results[i], Expected.Results[i])) << i << ": " << Got.Results[i];
        }
      }
    }
  }
}

}  // namespace
