// The peer comparison in bench/ is only worth its numbers if every peer
// computes the same formula from the same values: these tests catch a wrong
// binding (parameters swapped, a function that differs from Quorix's) and a
// formula set whose labels no longer say what the formulas are.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/native_formulas.h"
#include "bench/peer_evaluators.h"
#include "bench/peer_formulas.h"

using namespace quorix;

namespace {

constexpr int kRowsChecked = 64;

// |Peer - Quorix| within Tolerance relative to the value, or to 1 for values
// near zero (the set has differences that nearly cancel).
bool Agrees(long double Peer, long double Quorix, long double Tolerance) {
  return std::fabs(Peer - Quorix) <= Tolerance * std::max(std::fabs(Quorix), 1.0L);
}

// Rows every peer must agree on: the first ones, and for fact the whole walk.
std::vector<int> RowsToCheck(const TValueTable& Table) {
  std::vector<int> Rows;
  const int Step = Table.Rows > kRowsChecked ? Table.Rows / kRowsChecked : 1;
  for (int R = 0; R < Table.Rows; R += Step) Rows.push_back(R);
  return Rows;
}

// The table's formulas and the mix's.
std::vector<const TPeerFormula*> AllFormulas() {
  std::vector<const TPeerFormula*> All;
  for (const TPeerFormula& F : PeerFormulas()) All.push_back(&F);
  for (const TPeerFormula& F : MixFormulas()) All.push_back(&F);
  return All;
}

TEST(PeerAgreementTest, EveryPeerComputesQuorixsValues) {
  for (const TPeerFormula* Each : AllFormulas()) {
    const TPeerFormula& F = *Each;
    SCOPED_TRACE(F.Id + ": " + F.Text);
    const TValueTable Table = PeerValues(F);
    const std::vector<Extended> Extendeds = ConvertValues<Extended>(Table);
    const std::vector<long double> LongDoubles = ConvertValues<long double>(Table);
    TQuorixPeer Quorix(F);
    std::unique_ptr<TMuparserPeer> Muparser;
    if (!F.MuparserText.empty()) Muparser = std::make_unique<TMuparserPeer>(F);
    std::unique_ptr<TMathevalPeer> Matheval;
    if (!F.MathevalText.empty()) Matheval = std::make_unique<TMathevalPeer>(F);
    const TNativeFormula Native = NativeFormula(F.Id);
    ASSERT_NE(Native.LongDouble, nullptr);
    ASSERT_NE(Native.Double, nullptr);

    for (int R : RowsToCheck(Table)) {
      SCOPED_TRACE("row " + std::to_string(R) + ", first value " + std::to_string(Table.Row(R)[0]));
      const size_t At = static_cast<size_t>(R) * Table.Columns;
      const long double Q = Quorix.Q.Calc(Extendeds.data() + At, Quorix.High());
      ASSERT_TRUE(std::isfinite(Q));
      if (Quorix.HasDoubleEntry()) {
        const long double D = Quorix.Q.CalcDouble(Table.Row(R), Quorix.High());
        EXPECT_EQ(std::memcmp(&D, &Q, 10), 0) << "CalcDouble " << D << ", Calc " << Q;
      }
      // long double peers: the same operations, libm against fsin and fcos.
      EXPECT_PRED3(Agrees, Native.LongDouble(LongDoubles.data() + At), Q, 1e-17L);
      // double peers: fact overflows double beyond 170!, where Quorix goes on.
      const bool DoubleRange = std::fabs(Q) <= DBL_MAX;
      if (DoubleRange) {
        EXPECT_PRED3(Agrees, Native.Double(Table.Row(R)), Q, 1e-13L);
        if (Muparser) {
          EXPECT_PRED3(Agrees, Muparser->Evaluate(Table.Row(R)), Q, 1e-13L);
        }
        if (Matheval) {
          EXPECT_PRED3(Agrees, Matheval->Evaluate(Table.Row(R)), Q, 1e-13L);
        }
      }
    }
  }
}

// The operator counts and the arithmetic flag decide which goal a row counts
// for; the rows labelled as spilling must need the spill rule, the others not.
TEST(PeerAgreementTest, TheFormulaSetIsWhatItsLabelsSay) {
  for (const TPeerFormula* Each : AllFormulas()) {
    const TPeerFormula& F = *Each;
    SCOPED_TRACE(F.Id + ": " + F.Text);
    TQuorixPeer Quorix(F);
    int Operators = 0;
    bool OnlyArithmetic = true;
    for (const auto& Part : Quorix.Q.UPNList) {
      if (Part->Kind == pkOperator || Part->Kind == pkFunction) ++Operators;
      if (Part->Kind == pkFunction) OnlyArithmetic = false;
    }
    EXPECT_EQ(F.Operators, Operators);
    EXPECT_EQ(F.Arithmetic, OnlyArithmetic && Operators > 0);
    EXPECT_EQ(Quorix.Q.Parameters().Count(), static_cast<int32_t>(F.Parameters.size()));
    EXPECT_EQ(Quorix.Q.SpillMode, F.Spills);
  }
}

}  // namespace
