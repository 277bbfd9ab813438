// The formula set of the peer comparison: each formula as Quorix, muparser
// and libmatheval read it, its parameters, and the parameter values every
// peer walks through in the same order.
#pragma once

#include <string>
#include <vector>

struct TPeerFormula {
  std::string Id;     // benchmark name part, and the key of NativeFormula
  std::string Label;  // what the table shows
  std::string Text;   // Quorix
  // Empty where the peer has nothing honest to offer (the cell reads "n/a").
  std::string MuparserText;
  std::string MathevalText;
  std::string ExprtkText;
  std::string TinyexprText;
  std::vector<std::string> Parameters;
  int Operators = 0;        // operator and function nodes
  bool Arithmetic = false;  // numbers, parameters and + - * / only
  bool Factorial = false;   // values 1 to 1754 in order instead of random ones
  bool Spills = false;      // Quorix needs its spill rule (the label says so)
};

const std::vector<TPeerFormula>& PeerFormulas();

// Sixteen formulas a user would keep side by side (trigonometry, a sum of
// squares, a Gaussian, atan2, max, mean, a choice, floor, hypot, log10, a
// cubic, clamp, ...), all over the parameters x, y and z: the mix row of the
// table evaluates all sixteen per row of values. They use Quorix's standard
// set; each peer gets the same functions, as user functions where it lacks
// them (the table's notes say which).
const std::vector<TPeerFormula>& MixFormulas();

// Parameter values, one row per evaluation, Columns values per row.
struct TValueTable {
  int Rows = 0;
  int Columns = 0;
  std::vector<double> Values;  // never empty, so Row() is a valid address
  const double* Row(int R) const { return Values.data() + static_cast<size_t>(R) * Columns; }
};

// Random multiples of 1/256 in [0.5, 2.5): exact in every format, away from
// the poles of the set (b-3, a+4, a/b) and positive for x^2.5. fact walks
// 1 to 1754 as the demonstration program does.
TValueTable PeerValues(const TPeerFormula& Formula);

constexpr int kLastFactorial = 1754;
