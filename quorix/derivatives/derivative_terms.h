// Terms of a formula for symbolic differentiation: a graph in which every
// distinct subexpression exists once, built through constructors that fold
// numbers and drop the 0 and 1 identities, and printed back as formula text
// that the tokenizer reads to the same tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorix {

using TTermId = int32_t;

enum class TTermKind : uint8_t {
  Number,     // Value; printed as the shortest decimal that reads back to it
  Parameter,  // Name, upper case as in Parameters
  Constant,   // Name of a named constant, Value its value
  Operator,   // Name "+", "-", "*", "/", "^" or a comparison; Args [left, right]
  Negate,     // Args [operand]: the unary minus
  Function,   // Name upper case; Args in formula order
};

struct TTerm {
  TTermKind Kind = TTermKind::Number;
  long double Value = 0;
  std::string Name;
  std::vector<TTermId> Args;
};

class TTerms {
 public:
  TTermId Number(long double Value);
  TTermId Parameter(std::string_view Name);
  TTermId Constant(std::string_view Name, long double Value);
  TTermId Add(TTermId A, TTermId B);
  TTermId Subtract(TTermId A, TTermId B);
  TTermId Multiply(TTermId A, TTermId B);
  TTermId Divide(TTermId A, TTermId B);
  TTermId Power(TTermId Base, TTermId Exponent);
  TTermId Negate(TTermId A);
  TTermId Compare(std::string_view Operator, TTermId A, TTermId B);
  TTermId Call(std::string_view Name, std::vector<TTermId> Args);
  // if(c, a, b), which is a alone when both arms are one term.
  TTermId Choose(TTermId Condition, TTermId A, TTermId B);

  const TTerm& operator[](TTermId Id) const { return Terms_[static_cast<size_t>(Id)]; }
  bool IsNumber(TTermId Id, long double Value) const;
  bool IsZero(TTermId Id) const { return IsNumber(Id, 0.0L); }
  // Whether the term (or any below it) calls IF or compares: such text needs
  // the standard set.
  bool NeedsStandardSet(TTermId Id) const;

  // The formula text, upper case and without blanks.
  std::string Print(TTermId Id) const;

 private:
  TTermId Intern(TTerm Term);
  // A number term for Value when its shortest text reads back to it exactly;
  // otherwise -1 (the operation is then kept unfolded).
  TTermId FoldedNumber(long double Value);
  void PrintInto(TTermId Id, std::string& Out) const;

  std::vector<TTerm> Terms_;
  std::unordered_map<std::string, TTermId> Index_;
};

// The shortest decimal text that the number reader reads back to Value
// exactly (Value finite and not negative); empty when there is none.
std::string NumberText(long double Value);

}  // namespace quorix
