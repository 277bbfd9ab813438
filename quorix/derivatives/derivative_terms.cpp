// The term graph of the derivative: interned terms, simplifying
// constructors, and the printer back to formula text.
#include "quorix/derivatives/derivative_terms.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "quorix/front/number_reader.h"

namespace quorix {

namespace {

// Operator priorities as the postfix conversion sees them: a comparison
// binds more loosely than "+" and "-", a unary minus like "*" and "/", "^"
// most tightly; a name, a number or a call is an atom. Every binary
// operator groups to the left.
constexpr int kComparisonLevel = 2;
constexpr int kSumLevel = 3;
constexpr int kProductLevel = 4;
constexpr int kPowerLevel = 5;
constexpr int kAtomLevel = 6;

bool IsComparison(std::string_view Operator) {
  return Operator == "<" || Operator == "<=" || Operator == ">" || Operator == ">=" || Operator == "=" ||
         Operator == "<>";
}

int OperatorLevel(std::string_view Operator) {
  if (Operator == "+" || Operator == "-") return kSumLevel;
  if (Operator == "*" || Operator == "/") return kProductLevel;
  if (Operator == "^") return kPowerLevel;
  return kComparisonLevel;
}

// The key that makes equal terms one: kind, value bits, name, arguments.
std::string KeyOf(const TTerm& Term) {
  std::string Key;
  Key.push_back(static_cast<char>(Term.Kind));
  char Bits[sizeof(long double)] = {};
  if (Term.Kind == TTermKind::Number) {
    // 10 bytes carry the value; the padding stays zero.
    std::memcpy(Bits, &Term.Value, 10);
  }
  Key.append(Bits, sizeof Bits);
  Key += Term.Name;
  Key.push_back('\0');
  for (TTermId Arg : Term.Args) Key.append(reinterpret_cast<const char*>(&Arg), sizeof Arg);
  return Key;
}

// Numbers the printer writes with a unary minus.
bool IsNegativeNumber(const TTerm& Term) { return Term.Kind == TTermKind::Number && std::signbit(Term.Value); }

// The level a term prints at, as an operand sees it.
int LevelOf(const TTerm& Term) {
  switch (Term.Kind) {
    case TTermKind::Operator: return OperatorLevel(Term.Name);
    case TTermKind::Negate: return kProductLevel;
    case TTermKind::Number: return IsNegativeNumber(Term) ? kProductLevel : kAtomLevel;
    default: return kAtomLevel;
  }
}

bool IsUnaryMinus(const TTerm& Term) { return Term.Kind == TTermKind::Negate || IsNegativeNumber(Term); }

// The derivative's text is bounded: a graph whose text would run past this is
// refused rather than printed.
constexpr size_t kMaxTextLength = size_t{1} << 24;

}  // namespace

std::string NumberText(long double Value) {
  if (!std::isfinite(Value) || std::signbit(Value)) return {};
  const auto ReadsBack = [Value](const char* Text) {
    const TNumberRead Read = ReadNumber(Text, 1);
    return !Read.Failed && Read.Length == static_cast<int32_t>(std::strlen(Text)) &&
           static_cast<long double>(Read.Value) == Value;
  };
  // The shortest text that reads back exactly; plain digits before an
  // exponent where both are as short (10, not 1E+01). 21 significant digits
  // tell every 64-bit significand apart.
  std::string Best;
  char Text[64];
  if (Value < 1e21L) {
    for (int Decimals = 0; Decimals <= 40; ++Decimals) {
      std::snprintf(Text, sizeof Text, "%.*Lf", Decimals, Value);
      if (ReadsBack(Text)) {
        Best = Text;
        break;
      }
    }
  }
  for (int Digits = 1; Digits <= 21; ++Digits) {
    std::snprintf(Text, sizeof Text, "%.*LG", Digits - 1, Value);
    if (ReadsBack(Text)) {
      if (Best.empty() || std::strlen(Text) < Best.size()) Best = Text;
      break;
    }
  }
  return Best;
}

TTermId TTerms::Intern(TTerm Term) {
  std::string Key = KeyOf(Term);
  const auto Found = Index_.find(Key);
  if (Found != Index_.end()) return Found->second;
  const auto Id = static_cast<TTermId>(Terms_.size());
  Terms_.push_back(std::move(Term));
  Index_.emplace(std::move(Key), Id);
  return Id;
}

bool TTerms::IsNumber(TTermId Id, long double Value) const {
  const TTerm& Term = (*this)[Id];
  return Term.Kind == TTermKind::Number && Term.Value == Value;
}

TTermId TTerms::FoldedNumber(long double Value) {
  if (!std::isfinite(Value) || NumberText(std::fabs(Value)).empty()) return -1;
  return Number(Value);
}

TTermId TTerms::Number(long double Value) {
  TTerm Term;
  Term.Kind = TTermKind::Number;
  Term.Value = Value == 0 ? 0.0L : Value;  // -0 folds into 0: no rule tells them apart
  return Intern(std::move(Term));
}

TTermId TTerms::Parameter(std::string_view Name) {
  TTerm Term;
  Term.Kind = TTermKind::Parameter;
  Term.Name = Name;
  return Intern(std::move(Term));
}

TTermId TTerms::Constant(std::string_view Name, long double Value) {
  TTerm Term;
  Term.Kind = TTermKind::Constant;
  Term.Name = Name;
  Term.Value = Value;
  return Intern(std::move(Term));
}

namespace {

TTerm Binary(std::string_view Operator, TTermId A, TTermId B) {
  TTerm Term;
  Term.Kind = TTermKind::Operator;
  Term.Name = Operator;
  Term.Args = {A, B};
  return Term;
}

}  // namespace

TTermId TTerms::Add(TTermId A, TTermId B) {
  if (IsZero(A)) return B;
  if (IsZero(B)) return A;
  if ((*this)[A].Kind == TTermKind::Number && (*this)[B].Kind == TTermKind::Number) {
    const TTermId Folded = FoldedNumber((*this)[A].Value + (*this)[B].Value);
    if (Folded >= 0) return Folded;
  }
  // a+(-b) is a-b, bit for bit, and (-a)+b is b-a.
  if ((*this)[B].Kind == TTermKind::Negate) return Subtract(A, (*this)[B].Args[0]);
  if ((*this)[A].Kind == TTermKind::Negate) return Subtract(B, (*this)[A].Args[0]);
  if (IsNegativeNumber((*this)[B])) return Subtract(A, Number(-(*this)[B].Value));
  return Intern(Binary("+", A, B));
}

TTermId TTerms::Subtract(TTermId A, TTermId B) {
  if (IsZero(B)) return A;
  if (IsZero(A)) return Negate(B);
  if ((*this)[A].Kind == TTermKind::Number && (*this)[B].Kind == TTermKind::Number) {
    const TTermId Folded = FoldedNumber((*this)[A].Value - (*this)[B].Value);
    if (Folded >= 0) return Folded;
  }
  if ((*this)[B].Kind == TTermKind::Negate) return Add(A, (*this)[B].Args[0]);
  if (IsNegativeNumber((*this)[B])) return Add(A, Number(-(*this)[B].Value));
  return Intern(Binary("-", A, B));
}

TTermId TTerms::Multiply(TTermId A, TTermId B) {
  if (IsZero(A) || IsZero(B)) return Number(0);
  if (IsNumber(A, 1)) return B;
  if (IsNumber(B, 1)) return A;
  if (IsNumber(A, -1)) return Negate(B);
  if (IsNumber(B, -1)) return Negate(A);
  const TTerm& Left = (*this)[A];
  const TTerm& Right = (*this)[B];
  if (Left.Kind == TTermKind::Number && Right.Kind == TTermKind::Number) {
    const TTermId Folded = FoldedNumber(Left.Value * Right.Value);
    if (Folded >= 0) return Folded;
  }
  // Signs move out, so that -(a)*-(b) is a*b and a number's sign shows once.
  if (Left.Kind == TTermKind::Negate) return Negate(Multiply(Left.Args[0], B));
  if (Right.Kind == TTermKind::Negate) return Negate(Multiply(A, Right.Args[0]));
  // a*(1/b) is a/b, one rounding fewer.
  if (Right.Kind == TTermKind::Operator && Right.Name == "/" && IsNumber(Right.Args[0], 1)) {
    return Divide(A, Right.Args[1]);
  }
  if (Left.Kind == TTermKind::Operator && Left.Name == "/" && IsNumber(Left.Args[0], 1)) {
    return Divide(B, Left.Args[1]);
  }
  // A number stands first: 2*x, not x*2.
  if (Right.Kind == TTermKind::Number && Left.Kind != TTermKind::Number) return Multiply(B, A);
  // Numbers combine across one product: 2*(3*x) is 6*x.
  if (Left.Kind == TTermKind::Number && Right.Kind == TTermKind::Operator && Right.Name == "*" &&
      (*this)[Right.Args[0]].Kind == TTermKind::Number) {
    const TTermId Rest = Right.Args[1];
    const TTermId Folded = FoldedNumber(Left.Value * (*this)[Right.Args[0]].Value);
    if (Folded >= 0) return Multiply(Folded, Rest);
  }
  return Intern(Binary("*", A, B));
}

TTermId TTerms::Divide(TTermId A, TTermId B) {
  if (IsZero(A)) return Number(0);
  if (IsNumber(B, 1)) return A;
  if (IsNumber(B, -1)) return Negate(A);
  const TTerm& Left = (*this)[A];
  const TTerm& Right = (*this)[B];
  if (Left.Kind == TTermKind::Number && Right.Kind == TTermKind::Number && Right.Value != 0) {
    const long double Quotient = Left.Value / Right.Value;
    // Only an exact quotient folds: 1/3 stays as written.
    if (fmal(Quotient, Right.Value, -Left.Value) == 0) {
      const TTermId Folded = FoldedNumber(Quotient);
      if (Folded >= 0) return Folded;
    }
  }
  if (Left.Kind == TTermKind::Negate) return Negate(Divide(Left.Args[0], B));
  if (Right.Kind == TTermKind::Negate) return Negate(Divide(A, Right.Args[0]));
  // (c*u)/d is (c/d)*u where c/d is exact: 2*(a-b)/2 is a-b.
  if (Right.Kind == TTermKind::Number && Left.Kind == TTermKind::Operator && Left.Name == "*" &&
      (*this)[Left.Args[0]].Kind == TTermKind::Number && Right.Value != 0) {
    const long double Factor = (*this)[Left.Args[0]].Value;
    const long double Quotient = Factor / Right.Value;
    const TTermId Rest = Left.Args[1];
    if (fmal(Quotient, Right.Value, -Factor) == 0) {
      const TTermId Folded = FoldedNumber(Quotient);
      if (Folded >= 0) return Multiply(Folded, Rest);
    }
  }
  return Intern(Binary("/", A, B));
}

TTermId TTerms::Power(TTermId Base, TTermId Exponent) {
  if (IsNumber(Exponent, 1)) return Base;
  if (IsNumber(Exponent, 0)) return Number(1);
  return Intern(Binary("^", Base, Exponent));
}

TTermId TTerms::Negate(TTermId A) {
  const TTerm& Term = (*this)[A];
  if (Term.Kind == TTermKind::Number) return Number(-Term.Value);
  if (Term.Kind == TTermKind::Negate) return Term.Args[0];
  // -(a-b) is b-a, one operation fewer.
  if (Term.Kind == TTermKind::Operator && Term.Name == "-") return Subtract(Term.Args[1], Term.Args[0]);
  TTerm Negated;
  Negated.Kind = TTermKind::Negate;
  Negated.Args = {A};
  return Intern(std::move(Negated));
}

TTermId TTerms::Compare(std::string_view Operator, TTermId A, TTermId B) { return Intern(Binary(Operator, A, B)); }

TTermId TTerms::Call(std::string_view Name, std::vector<TTermId> Args) {
  TTerm Term;
  Term.Kind = TTermKind::Function;
  Term.Name = Name;
  Term.Args = std::move(Args);
  return Intern(std::move(Term));
}

TTermId TTerms::Choose(TTermId Condition, TTermId A, TTermId B) {
  if (A == B) return A;
  return Call("IF", {Condition, A, B});
}

bool TTerms::NeedsStandardSet(TTermId Id) const {
  std::vector<char> Seen(Terms_.size(), 0);
  std::vector<TTermId> Pending{Id};
  while (!Pending.empty()) {
    const TTermId Next = Pending.back();
    Pending.pop_back();
    if (Seen[static_cast<size_t>(Next)] != 0) continue;
    Seen[static_cast<size_t>(Next)] = 1;
    const TTerm& Term = (*this)[Next];
    if (Term.Kind == TTermKind::Function && Term.Name == "IF") return true;
    if (Term.Kind == TTermKind::Operator && IsComparison(Term.Name)) return true;
    Pending.insert(Pending.end(), Term.Args.begin(), Term.Args.end());
  }
  return false;
}

std::string TTerms::Print(TTermId Id) const {
  std::string Out;
  PrintInto(Id, Out);
  if (Out.size() > kMaxTextLength) return {};
  return Out;
}

void TTerms::PrintInto(TTermId Id, std::string& Out) const {
  if (Out.size() > kMaxTextLength) return;
  const TTerm& Term = (*this)[Id];
  // Wraps an operand in brackets when the tokenizer would otherwise group it
  // differently. A unary minus is always bracketed as an operand, and an
  // operand of the same level on the right keeps its brackets: a+(b+c) is
  // not (a+b)+c in floating point.
  const auto Operand = [&](TTermId Child, int Level, bool Right) {
    const TTerm& C = (*this)[Child];
    const int ChildLevel = LevelOf(C);
    const bool Bracket = IsUnaryMinus(C) || ChildLevel < Level || (Right && ChildLevel == Level);
    if (Bracket) Out.push_back('(');
    PrintInto(Child, Out);
    if (Bracket) Out.push_back(')');
  };
  switch (Term.Kind) {
    case TTermKind::Number:
      if (std::signbit(Term.Value)) Out.push_back('-');
      Out += NumberText(std::fabs(Term.Value));
      return;
    case TTermKind::Parameter:
    case TTermKind::Constant: Out += Term.Name; return;
    case TTermKind::Operator: {
      const int Level = OperatorLevel(Term.Name);
      Operand(Term.Args[0], Level, false);
      Out += Term.Name;
      Operand(Term.Args[1], Level, true);
      return;
    }
    case TTermKind::Negate: {
      Out.push_back('-');
      // -x^2 is -(x^2); anything looser than "^" is bracketed.
      const TTerm& C = (*this)[Term.Args[0]];
      const bool Bracket = IsUnaryMinus(C) || LevelOf(C) < kPowerLevel;
      if (Bracket) Out.push_back('(');
      PrintInto(Term.Args[0], Out);
      if (Bracket) Out.push_back(')');
      return;
    }
    case TTermKind::Function:
      Out += Term.Name;
      Out.push_back('(');
      for (size_t I = 0; I < Term.Args.size(); ++I) {
        if (I > 0) Out.push_back(',');
        PrintInto(Term.Args[I], Out);
      }
      Out.push_back(')');
      return;
  }
}

}  // namespace quorix
