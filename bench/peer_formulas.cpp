/*
 * Builds the fixed list of benchmark formulas and the table of parameter values that goes with
 * each. BuildFormulas starts an entry with Common, which gives the peers one shared text, and then
 * replaces or clears the fields where a peer differs. The long texts are generated from
 * kChainTerms and kSpillDepth, the constants that also shape the C++ versions. PeerValues later
 * turns the parameter count and the Factorial flag of an entry into rows of values.
 */
#include "bench/peer_formulas.h"

#include <cstdint>

#include "bench/native_formulas.h"

namespace {

// Both ends are included: Names("p", 1, 15) gives p1 to p15. The order matters, since it becomes
// the column order of the value table.
std::vector<std::string> Names(const std::string& Prefix, int First, int Last) {
  std::vector<std::string> Result;
  for (int I = First; I <= Last; ++I) Result.push_back(Prefix + std::to_string(I));
  return Result;
}

std::string Call(const std::string& Function, const std::vector<std::string>& Arguments) {
  std::string Text = Function + "(";
  for (size_t I = 0; I < Arguments.size(); ++I) Text += (I == 0 ? "" : ",") + Arguments[I];
  return Text + ")";
}

// (a*1.5-b)/(1+b)-(a*2.5-b)/(2+b)+...+1: four operators per term, one
// between terms, one for the final +1.
std::string ChainText() {
  std::string Text;
  // Even K are subtracted and odd K added. With 40 terms that makes 40*4 operators inside the
  // terms, 39 between them and one for the final +1, the 200 declared in BuildFormulas.
  for (int K = 1; K <= kChainTerms; ++K) {
    if (K > 1) Text += K % 2 == 0 ? "-" : "+";
    Text += "(a*" + std::to_string(K) + ".5-b)/(" + std::to_string(K) + "+b)";
  }
  return Text + "+1";
}

// Leaf is shared by the whole recursion and counts the leaves from left to right. Left and Right
// are separate statements because the operands of one expression could be evaluated in either
// order, which would change the numbering. Depth 2 gives (((a+0)*(a+1))-((a+2)*(a+3))).
std::string BalancedText(int Depth, int& Leaf) {
  if (Depth == 0) return "(a+" + std::to_string(Leaf++) + ")";
  const std::string Left = BalancedText(Depth - 1, Leaf);
  const std::string Right = BalancedText(Depth - 1, Leaf);
  return "(" + Left + (Depth % 2 == 0 ? "-" : "*") + Right + ")";
}

std::string BalancedText() {
  int Leaf = 0;
  return BalancedText(kSpillDepth, Leaf);
}

// Same text for all three peers where their languages agree.
TPeerFormula Common(std::string Id, std::string Text, std::vector<std::string> Parameters, int Operators,
                    bool Arithmetic) {
  TPeerFormula F;
  F.Id = std::move(Id);
  F.Label = Text;
  F.Text = Text;
  F.MuparserText = Text;
  F.MathevalText = Text;
  F.Parameters = std::move(Parameters);
  F.Operators = Operators;
  F.Arithmetic = Arithmetic;
  return F;
}

std::vector<TPeerFormula> BuildFormulas() {
  std::vector<TPeerFormula> Set;
  Set.push_back(Common("a", "a", {"a"}, 0, false));
  Set.push_back(Common("a_plus_1", "a+1", {"a"}, 1, true));
  Set.push_back(Common("2a_plus_1", "2*a+1", {"a"}, 2, true));
  Set.push_back(Common("quotient", "(a*2+1)*(b-3)/(a+4)", {"a", "b"}, 6, true));
  Set.push_back(Common("horner", "(((((((7*a+6)*a+5)*a+4)*a+3)*a+2)*a+1)*a+0.1)", {"a"}, 14, true));
  Set.push_back(Common("mixed", "a*b+a/b-a*a+b*b-(a-b)*(a+b)", {"a", "b"}, 11, true));
  Set.push_back(Common("sin", "sin(x)", {"x"}, 1, false));
  Set.push_back(Common("cos", "cos(x)", {"x"}, 1, false));
  Set.push_back(Common("sin_cos", "sin(x)*cos(x)", {"x"}, 3, false));
  Set.push_back(Common("sqrt_abs_cos", "sqrt(abs(x/2.5))*cos(x)", {"x"}, 5, false));
  Set.push_back(Common("sin_a_cos_b", "sin(a)*cos(b)", {"a", "b"}, 3, false));

  // muparser gets fact, bico and stddev as user functions; libmatheval takes
  // no user functions.
  TPeerFormula Fact = Common("fact", "fact(x)", {"x"}, 1, false);
  Fact.Label = "fact(x), x = 1..1754";
  Fact.MathevalText.clear();
  Fact.Factorial = true;
  Set.push_back(Fact);
  TPeerFormula Bico = Common("bico", "bico(49,6)", {}, 1, false);
  Bico.MathevalText.clear();
  Set.push_back(Bico);

  const std::vector<std::string> P = Names("p", 1, 15);
  TPeerFormula Fifteen = Common("params15",
                                "(p1*p2+p3*p4-p5*p6+p7*p8)/(p9+p10*p11-p12*p13+p14*p15+20)", P, 15, true);
  Set.push_back(Fifteen);

  const std::vector<std::string> A = Names("a", 0, 9);
  TPeerFormula Mean = Common("mean", Call("mean", A), A, 1, false);
  Mean.Label = "mean(a0..a9)";
  Mean.MuparserText = Call("avg", A);
  std::string Sum;
  for (const std::string& Name : A) Sum += (Sum.empty() ? "" : "+") + Name;
  Mean.MathevalText = "(" + Sum + ")/10";  // written out: no mean in libmatheval
  Set.push_back(Mean);
  TPeerFormula StdDev = Common("stddev", Call("stddev", A), A, 1, false);
  StdDev.Label = "stddev(a0..a9)";
  StdDev.MathevalText.clear();
  Set.push_back(StdDev);
  TPeerFormula Max = Common("max", Call("max", A), A, 1, false);
  Max.Label = "max(a0..a9)";
  Max.MathevalText.clear();
  Set.push_back(Max);

  Set.push_back(Common("pow7", "x^7", {"x"}, 1, false));
  Set.push_back(Common("pow2_5", "x^2.5", {"x"}, 1, false));

  TPeerFormula Chain = Common("ops200", ChainText(), {"a", "b"}, 200, true);
  // Quorix evaluates the right operand first, so a left-to-right chain of
  // terms that are not leaves holds one value per term: it spills too.
  Chain.Label = "200 operators (spills): (a*1.5-b)/(1+b)-(a*2.5-b)/(2+b)+...+1";
  Chain.Spills = true;
  Set.push_back(Chain);
  // Depth 6 has 64 leaves with one addition each and 63 inner nodes, so 2*64-1 = 127 operators.
  TPeerFormula Spill = Common("spill", BalancedText(), {"a"}, 2 * (1 << kSpillDepth) - 1, true);
  Spill.Label = "balanced depth " + std::to_string(kSpillDepth) + " (spills): ((((((a+0)*(a+1))-...";
  Spill.Spills = true;
  Set.push_back(Spill);
  return Set;
}

}  // namespace

const std::vector<TPeerFormula>& PeerFormulas() {
  // Built once on the first call and kept until the program ends, so references to its elements
  // stay valid.
  static const std::vector<TPeerFormula> Set = BuildFormulas();
  return Set;
}

TValueTable PeerValues(const TPeerFormula& Formula) {
  TValueTable Table;
  Table.Columns = static_cast<int>(Formula.Parameters.size());
  Table.Rows = Formula.Factorial ? kLastFactorial : 1024;
  // The extra element keeps the vector non-empty for bico, which has no parameters and therefore
  // zero columns.
  Table.Values.resize(static_cast<size_t>(Table.Rows) * Table.Columns + 1);
  if (Formula.Factorial) {
    for (int R = 0; R < Table.Rows; ++R) Table.Values[static_cast<size_t>(R)] = R + 1;
    return Table;
  }
  uint64_t State = 0x9E3779B97F4A7C15u;  // one fixed sequence: runs compare
  for (size_t I = 0; I + 1 < Table.Values.size(); ++I) {
    // The unsigned product and sum wrap modulo 2^64, which is the modulus of this linear
    // congruential generator.
    State = State * 6364136223846793005u + 1442695040888963407u;
    // The top bits are used because the low bits of such a generator repeat after short periods.
    // The smallest value is 0.5 and the largest 0.5 + 511/256 = 2.49609375.
    Table.Values[I] = 0.5 + static_cast<double>(State >> 55) / 256.0;  // 9 bits: 0..511
  }
  return Table;
}
