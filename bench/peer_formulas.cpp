/*
 * Builds the two formula sets of the benchmark and the input values to run them on. Common fills a
 * formula with one text for all peers, and the builders then replace the texts a peer spells
 * differently and clear those it cannot take. The chain and the balanced tree are generated from
 * the same constants as their C++ counterparts in native_formulas.cpp, so text and code must
 * change together. Each set is built once, on first use, and PeerValues derives a repeatable table
 * from a formula's parameter count.
 */
#include "bench/peer_formulas.h"

#include <cstdint>

#include "bench/native_formulas.h"

namespace {

// Both ends are included: prefix p with 1 and 15 gives p1 to p15.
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
  for (int K = 1; K <= kChainTerms; ++K) {
    // The first term has no sign; after it even terms are subtracted and odd ones added, as in
    // ChainOf. With 40 terms the operators are 40 * 4 + 39 + 1 = 200, the count given to the
    // ops200 row.
    if (K > 1) Text += K % 2 == 0 ? "-" : "+";
    Text += "(a*" + std::to_string(K) + ".5-b)/(" + std::to_string(K) + "+b)";
  }
  return Text + "+1";
}

// Leaf is shared by the whole recursion and numbers the leaves from left to right. Depth 1 gives
// ((a+0)*(a+1)).
std::string BalancedText(int Depth, int& Leaf) {
  if (Depth == 0) return "(a+" + std::to_string(Leaf++) + ")";
  // Left and Right are separate statements because the operands of + have no fixed order of
  // evaluation: inside one expression the right half could take the lower leaf numbers.
  const std::string Left = BalancedText(Depth - 1, Leaf);
  const std::string Right = BalancedText(Depth - 1, Leaf);
  return "(" + Left + (Depth % 2 == 0 ? "-" : "*") + Right + ")";
}

std::string BalancedText() {
  int Leaf = 0;
  return BalancedText(kSpillDepth, Leaf);
}

// Same text for every peer where their languages agree.
TPeerFormula Common(std::string Id, std::string Text, std::vector<std::string> Parameters, int Operators,
                    bool Arithmetic) {
  TPeerFormula F;
  F.Id = std::move(Id);
  F.Label = Text;
  F.Text = Text;
  // An empty peer text means the formula has no form for that peer, whose constructor requires a
  // non-empty one.
  F.MuparserText = Text;
  F.MathevalText = Text;
  F.ExprtkText = Text;
  F.TinyexprText = Text;
  F.Parameters = std::move(Parameters);
  F.Operators = Operators;
  F.Arithmetic = Arithmetic;
  return F;
}

// A function call counts as one operator, so sin(x)*cos(x) has 3, and so does a call with ten
// arguments count as 1. Arithmetic is set for formulas that have operators and use only + - * /; a
// power such as x^2 leaves it false, while x*x sets it.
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
  Set.push_back(Common("tan", "tan(x)", {"x"}, 1, false));
  TPeerFormula Gauss = Common("gauss", "exp(-(a-b)^2/2)", {"a", "b"}, 5, false);
  Gauss.TinyexprText = "exp(-((a-b)^2)/2)";  // its unary minus binds tighter than ^
  // push_back copies the formula, so changes to its texts must come before this call.
  Set.push_back(Gauss);
  Set.push_back(Common("norm", "sqrt(a^2+b^2)", {"a", "b"}, 4, false));
  Set.push_back(Common("square", "x^2", {"x"}, 1, false));
  Set.push_back(Common("times_self", "x*x", {"x"}, 1, true));
  Set.push_back(Common("cubic", "a^3-2*a^2+a-1", {"a"}, 6, false));
  TPeerFormula Arctan = Common("arctan", "arctan(a/b)", {"a", "b"}, 2, false);
  Arctan.MuparserText = Arctan.MathevalText = Arctan.ExprtkText = Arctan.TinyexprText = "atan(a/b)";
  Set.push_back(Arctan);
  TPeerFormula LnExp = Common("ln_exp", "ln(a)*exp(b)", {"a", "b"}, 3, false);
  LnExp.MathevalText = LnExp.ExprtkText = "log(a)*exp(b)";  // their log is the natural one
  Set.push_back(LnExp);
  Set.push_back(Common("tanh", "tanh(a-b)", {"a", "b"}, 2, false));

  // muparser gets fact, bico and stddev as user functions; libmatheval takes
  // no user functions.
  TPeerFormula Fact = Common("fact", "fact(x)", {"x"}, 1, false);
  Fact.Label = "fact(x), x = 1..1754";
  Fact.MathevalText.clear();
  Fact.ExprtkText.clear();
  Fact.TinyexprText.clear();  // its fac is the gamma function's, not this loop
  // Makes PeerValues supply the whole numbers from 1 up instead of the pseudo-random values.
  Fact.Factorial = true;
  Set.push_back(Fact);
  TPeerFormula Bico = Common("bico", "bico(49,6)", {}, 1, false);
  Bico.MathevalText.clear();
  Bico.ExprtkText.clear();
  Bico.TinyexprText.clear();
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
  // The divisor is the number of names in A and must follow it.
  Mean.MathevalText = "(" + Sum + ")/10";  // written out: no mean in libmatheval
  Mean.ExprtkText = Call("avg", A);
  Mean.TinyexprText.clear();  // user functions take at most 7 arguments
  Set.push_back(Mean);
  TPeerFormula StdDev = Common("stddev", Call("stddev", A), A, 1, false);
  StdDev.Label = "stddev(a0..a9)";
  StdDev.MathevalText.clear();
  StdDev.ExprtkText.clear();
  StdDev.TinyexprText.clear();
  Set.push_back(StdDev);
  TPeerFormula Max = Common("max", Call("max", A), A, 1, false);
  Max.Label = "max(a0..a9)";
  Max.MathevalText.clear();
  Max.TinyexprText.clear();
  Set.push_back(Max);

  Set.push_back(Common("pow7", "x^7", {"x"}, 1, false));
  Set.push_back(Common("pow2_5", "x^2.5", {"x"}, 1, false));

  TPeerFormula Chain = Common("ops200", ChainText(), {"a", "b"}, 200, true);
  // Quorix evaluates the right operand first, so a left-to-right chain of
  // terms that are not leaves holds one value per term: it spills too.
  Chain.Label = "200 operators (spills): (a*1.5-b)/(1+b)-(a*2.5-b)/(2+b)+...+1";
  Chain.Spills = true;
  Set.push_back(Chain);
  // A tree of depth 6 has 64 leaves with one addition each and 63 inner operators, 127 in all.
  TPeerFormula Spill = Common("spill", BalancedText(), {"a"}, 2 * (1 << kSpillDepth) - 1, true);
  Spill.Label = "balanced depth " + std::to_string(kSpillDepth) + " (spills): ((((((a+0)*(a+1))-...";
  Spill.Spills = true;
  Set.push_back(Spill);
  return Set;
}

// One formula of the mix; Operators counts as for the table's rows.
TPeerFormula MixFormula(int Number, std::string Text, int Operators) {
  // Each formula of the mix declares x, y and z, even when it uses fewer, so the whole mix can run
  // on rows of one layout.
  TPeerFormula F = Common("mix" + std::to_string(Number), std::move(Text), {"x", "y", "z"}, Operators, false);
  F.MathevalText.clear();  // no atan2, max, floor, choice or clamp: the mix is not for it
  return F;
}

std::vector<TPeerFormula> BuildMix() {
  std::vector<TPeerFormula> Mix;
  Mix.push_back(MixFormula(1, "sin(x)*cos(y)", 3));
  Mix.push_back(MixFormula(2, "x^2+y^2", 3));
  TPeerFormula Gauss = MixFormula(3, "exp(-(x-y)^2/2)", 5);
  Gauss.TinyexprText = "exp(-((x-y)^2)/2)";
  Mix.push_back(Gauss);
  Mix.push_back(MixFormula(4, "atan2(y,x)", 1));
  Mix.push_back(MixFormula(5, "max(x,y,z)", 1));
  TPeerFormula Mean = MixFormula(6, "mean(x,y,z)", 1);
  Mean.MuparserText = Mean.ExprtkText = "avg(x,y,z)";
  Mix.push_back(Mean);
  TPeerFormula Choice = MixFormula(7, "if(x>y,x-y,y-x)", 4);
  Choice.MuparserText = "x>y?x-y:y-x";
  Choice.TinyexprText = "if(gt(x,y),x-y,y-x)";  // no comparisons: gt and if are user functions
  Mix.push_back(Choice);
  Mix.push_back(MixFormula(8, "floor(x*4)/4", 3));
  Mix.push_back(MixFormula(9, "hypot(x,y)", 1));
  Mix.push_back(MixFormula(10, "log10(x*y)", 2));
  Mix.push_back(MixFormula(11, "x^3-2*x^2+x-1", 6));
  TPeerFormula Clamp = MixFormula(12, "clamp(x*y,1,2)", 2);
  Clamp.ExprtkText = "clamp(1,x*y,2)";  // bounds around the value
  Mix.push_back(Clamp);
  Mix.push_back(MixFormula(13, "tan(x)", 1));
  TPeerFormula LnExp = MixFormula(14, "ln(x)*exp(y)", 3);
  LnExp.ExprtkText = "log(x)*exp(y)";
  Mix.push_back(LnExp);
  Mix.push_back(MixFormula(15, "tanh(x-y)", 2));
  TPeerFormula Quotient = MixFormula(16, "(x+y)*(x-y)/z", 4);
  // MixFormula passes false; this formula has no call or power, so the flag is set afterwards.
  Quotient.Arithmetic = true;
  Mix.push_back(Quotient);
  return Mix;
}

}  // namespace

const std::vector<TPeerFormula>& MixFormulas() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const std::vector<TPeerFormula> Set = BuildMix();
  return Set;
}

const std::vector<TPeerFormula>& PeerFormulas() {
  static const std::vector<TPeerFormula> Set = BuildFormulas();
  return Set;
}

TValueTable PeerValues(const TPeerFormula& Formula) {
  TValueTable Table;
  Table.Columns = static_cast<int>(Formula.Parameters.size());
  Table.Rows = Formula.Factorial ? kLastFactorial : 1024;
  // The extra element keeps the table non-empty when there are no columns, as for bico. Two
  // parameters give 1024 * 2 + 1 = 2049 elements.
  Table.Values.resize(static_cast<size_t>(Table.Rows) * Table.Columns + 1);
  if (Formula.Factorial) {
    // A factorial formula has one column, so the row number is also the index; the rows hold 1, 2,
    // 3 and so on up to kLastFactorial.
    for (int R = 0; R < Table.Rows; ++R) Table.Values[static_cast<size_t>(R)] = R + 1;
    return Table;
  }
  uint64_t State = 0x9E3779B97F4A7C15u;  // one fixed sequence: runs compare
  // Stops before the extra element, which keeps the zero from resize.
  for (size_t I = 0; I + 1 < Table.Values.size(); ++I) {
    // A linear congruential step; unsigned arithmetic wraps modulo 2^64, so the overflow is well
    // defined and the sequence repeats on each run.
    State = State * 6364136223846793005u + 1442695040888963407u;
    // The shift keeps the top bits, which vary better than the low ones in such a generator. 0
    // maps to 0.5 and 511 to 0.5 + 511 / 256 = 2.49609375, both exact in double. Since no value is
    // zero or negative, logarithms and divisions by a single parameter stay defined.
    Table.Values[I] = 0.5 + static_cast<double>(State >> 55) / 256.0;  // 9 bits: 0..511
  }
  return Table;
}
