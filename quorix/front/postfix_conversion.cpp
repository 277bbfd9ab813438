// The postfix conversion: TokenList to UPNList through an operator stack, with
// the syntax checks. "^" becomes the function POWER, a unary "-" the function
// NEGATE; calls of functions whose argument count comes from the formula get a
// count item right before the function item.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quorix/front/number_reader.h"
#include "quorix/quorix.h"

namespace quorix {

namespace {

using TOperatorStack = decltype(TQuorix::OperatorStack);

void PushOperator(TOperatorStack& Stack, TPartKind Kind, std::string Text, int32_t Position) {
  auto Entry = std::make_unique<TPreProcPart>();
  Entry->Kind = Kind;
  Entry->Text = std::move(Text);
  Entry->Position = Position;
  Stack.push_back(std::move(Entry));
}

std::unique_ptr<TPreProcPart> PopOperator(TOperatorStack& Stack) {
  std::unique_ptr<TPreProcPart> Entry = std::move(Stack.back());
  Stack.pop_back();
  return Entry;
}

const TPreProcPart& TopOperator(const TOperatorStack& Stack) { return *Stack.back(); }

bool HasOperators(const TOperatorStack& Stack) { return !Stack.empty(); }

uint8_t PartPriority(const TPreProcPart& Entry) {
  switch (Entry.Kind) {
    case pkNumber: return 0;
    case pkComma:
    case pkOpenBracket: return 1;
    case pkCloseBracket: return 2;
    case pkOperator: return OperatorPriority(Entry.Text);
    case pkFunction: return 4;  // NEGATE binds like "*" and "/", looser than "^"
    default: return 100;
  }
}

int32_t IndexOfParameter(const TStringList& Parameters, const std::string& Name) {
  return Parameters.IndexOf(Name);
}

bool IsParameter(const TStringList& Parameters, const std::string& Name) {
  return IndexOfParameter(Parameters, Name) >= 0;
}

int32_t IndexOfKonstante(const std::vector<std::unique_ptr<TKonstante>>& Konstanten, const std::string& Name) {
  for (size_t I = 0; I < Konstanten.size(); ++I) {
    if (Konstanten[I]->Name == Name) return static_cast<int32_t>(I);
  }
  return -1;
}

int32_t IndexOfConstant(const TConstantsList& Constants, const std::string& Name) {
  for (int32_t I = 0; I < Constants.Count(); ++I) {
    if (Constants.GetConstant(I)->Name == Name) return I;
  }
  return -1;
}

// Where a function entry leaves the stack decides how its argument count is
// treated; see kPathRules.
enum TPath { kCall, kInner, kComma, kOperator, kFlush };

struct TPathRule {
  bool ExternalSkipsCheck;  // an External function is not checked here
};

// Only the ")" of a call checks External functions. A unary minus (NEGATE)
// leaves the stack by priority only, never as a call: "-(X)^2" is -(X^2), as
// "-X^2" is. A parameter count of 0 is none on every path (-1 is any number):
// "F0()" calls a function of no parameters, "F0(1)" gives it one too many.
constexpr TPathRule kPathRules[] = {
    {false},  // kCall: the ")" that closes the function's own call
    {true},   // kInner: inside brackets, popped by a ")"
    {true},   // kComma: popped by a ","
    {true},   // kOperator: popped by an operator of lower priority
    {true},   // kFlush: left at the end of the formula
};

// A parameter name must be one the tokenizer can read back as one name, so
// that a name it appended ("X.Y") passes the next compile: not empty, no
// digit or "." first (those begin a number), and nothing that ends a name
// (with the standard set, the comparisons' characters end one too).
bool IsParameterNameBad(const std::string& Entry, bool Comparisons) {
  if (Entry.empty()) return true;
  if (Entry.find_first_of(",()+-*/^ ") != std::string::npos) return true;
  if (Comparisons && Entry.find_first_of("<>=") != std::string::npos) return true;
  return (Entry[0] >= '0' && Entry[0] <= '9') || Entry[0] == '.';
}

// An open "(" of the formula: a call's own bracket, or a plain one.
struct TOpenBracket {
  bool Call;
};

class TConverter {
 public:
  TConverter(TQuorix& Component, TQuorixError& Error) : Q_(Component), Error_(Error) {}

  void Run() {
    // The handler of OnValidateParameter may touch the component, so the
    // tokens are read by index and what is needed is copied first.
    const int32_t LastPosition = Q_.TokenList.empty() ? 0 : Q_.TokenList.back()->Position;
    const auto PastTheEnd = static_cast<int32_t>(Q_.Formula().size() + 1);
    for (size_t I = 0; I < Q_.TokenList.size(); ++I) {
      if (!Convert(*Q_.TokenList[I])) return;
      PreviousKind_ = Q_.TokenList[I]->Kind;
    }
    // Just past the end, where the missing ")" belongs.
    if (!OpenBrackets_.empty()) {
      Report(2, PastTheEnd);
      return;
    }
    // With every "(" closed and commas only inside calls, the stack holds
    // operators and unary minuses alone.
    while (HasOperators(Stack())) {
      if (!Emit(*PopOperator(Stack()), kFlush, LastPosition)) return;
    }
  }

 private:
  TOperatorStack& Stack() { return Q_.OperatorStack; }

  bool Convert(const TPreProcPart& Token) {
    switch (Token.Kind) {
      case pkNumber:
        if (!ExpectOperand_) return Report(3, Token.Position);
        AppendItem(pkNumber, {}, Token.Value, 0, Token.Position);
        ExpectOperand_ = false;
        return true;
      case pkKonstante:
      case pkConstant: {
        if (!ExpectOperand_) return Report(3, Token.Position);
        const int32_t Index = Token.Kind == pkKonstante ? IndexOfKonstante(Q_.ConstantList.Items(), Token.Text)
                                                        : IndexOfConstant(std::as_const(Q_).Constants(), Token.Text);
        AppendItem(Token.Kind, Token.Text, 0.0L, Index, Token.Position);
        ExpectOperand_ = false;
        return true;
      }
      case pkParameter: return ConvertParameter(Token.Text, Token.Position);
      case pkOpenBracket:
        // The tokenizer makes a function token only directly before its "(".
        OpenBrackets_.push_back(TOpenBracket{PreviousKind_ == pkFunction});
        PushOperator(Stack(), pkOpenBracket, {}, Token.Position);
        return true;
      case pkFunction:
        // "2SIN(1)": a call cannot follow an operand any more than a number can.
        if (!ExpectOperand_) return Report(3, Token.Position);
        PushOperator(Stack(), pkFunction, Token.Text, Token.Position);
        ExpectOperand_ = true;
        return true;
      case pkComma:
        // "1,5" or "(7,8)": a comma separates arguments only; anywhere else it
        // would silently drop a value.
        if (OpenBrackets_.empty() || !OpenBrackets_.back().Call) return Report(3, Token.Position);
        while (HasOperators(Stack()) && TopOperator(Stack()).Kind != pkComma &&
               TopOperator(Stack()).Kind != pkOpenBracket) {
          if (!Emit(*PopOperator(Stack()), kComma, Token.Position)) return false;
        }
        PushOperator(Stack(), pkComma, {}, Token.Position);
        ExpectOperand_ = true;
        return true;
      case pkOperator: return ConvertOperator(Token);
      case pkCloseBracket: return ConvertCloseBracket(Token);
    }
    return true;
  }

  // A misplaced name is still added to Parameters before code 3 is reported.
  bool ConvertParameter(std::string Name, int32_t Position) {
    TStringList& Parameters = Q_.Parameters();
    if (!IsParameter(Parameters, Name)) {
      bool Valid = true;  // no handler: every new name is a parameter
      if (Q_.OnValidateParameter) {
        Valid = false;
        Q_.OnValidateParameter(&Q_, Name, Valid);
      }
      if (!Valid) return Report(7, Position, Name);
      Parameters.Add(UpperCase(Name));
    }
    AppendItem(pkParameter, Name, 0.0L, IndexOfParameter(Q_.Parameters(), Name), Position);
    if (!ExpectOperand_) return Report(3, Position);
    ExpectOperand_ = false;
    return true;
  }

  bool ConvertOperator(const TPreProcPart& Token) {
    const char Operator = Token.Text.empty() ? '\0' : Token.Text[0];
    if (ExpectOperand_) {
      if (Operator != '-') return Report(6, Token.Position);  // there is no unary plus
      PushOperator(Stack(), pkFunction, "NEGATE", Token.Position);
      return true;
    }
    const uint8_t Priority = OperatorPriority(Token.Text);
    // ">=": equal priorities go left to right, "^" included.
    while (HasOperators(Stack()) && PartPriority(TopOperator(Stack())) >= Priority) {
      if (!Emit(*PopOperator(Stack()), kOperator, Token.Position)) return false;
    }
    PushOperator(Stack(), pkOperator, Token.Text, Token.Position);
    ExpectOperand_ = true;
    return true;
  }

  bool ConvertCloseBracket(const TPreProcPart& Token) {
    while (HasOperators(Stack()) && TopOperator(Stack()).Kind != pkOpenBracket) {
      std::unique_ptr<TPreProcPart> Entry = PopOperator(Stack());
      if (Entry->Kind == pkComma) {
        ++CommaCount_;
      } else if (!Emit(*Entry, kInner, Token.Position)) {
        return false;
      }
    }
    // The tokenizer let this ")" through only with its "(" open.
    if (HasOperators(Stack())) PopOperator(Stack());
    const bool Call = !OpenBrackets_.empty() && OpenBrackets_.back().Call;
    if (!OpenBrackets_.empty()) OpenBrackets_.pop_back();
    // Only a call's own bracket ends the call; a NEGATE below a plain bracket
    // stays for the operators that follow ("-(X)^2").
    if (!Call || !HasOperators(Stack()) || TopOperator(Stack()).Kind != pkFunction) return true;
    // "SIN()": the call has no argument at all, which only a function of no
    // parameters takes.
    const bool NoArguments = PreviousKind_ == pkOpenBracket;
    if (NoArguments) {
      const int32_t Index = Q_.Functions.IndexOf(TopOperator(Stack()).Text);
      if (Index < 0 || Q_.Functions.GetParamCount(Index) != 0) {
        return Report(5, Token.Position, TopOperator(Stack()).Text);
      }
      ExpectOperand_ = false;  // the call is the operand
    }
    return Emit(*PopOperator(Stack()), kCall, Token.Position, NoArguments);
  }

  bool Emit(const TPreProcPart& Entry, TPath Path, int32_t ErrorPosition, bool NoArguments = false) {
    if (Entry.Kind == pkOperator) {
      if (Entry.Text == "^") return EmitPower(Entry, ErrorPosition);
      AppendItem(pkOperator, Entry.Text, 0.0L, 0, Entry.Position);
      return true;
    }
    const TFunctionsList& Functions = Q_.Functions;
    const int32_t Index = Functions.IndexOf(Entry.Text);
    const int32_t ParamCount = Index >= 0 ? Functions.GetParamCount(Index) : 0;
    const TFunction* Function = Index >= 0 ? Functions.GetFunction(Index) : nullptr;
    const bool External = Function != nullptr && Function->External != 0;
    const int32_t Arguments = NoArguments ? 0 : CommaCount_ + 1;
    const TPathRule& Rule = kPathRules[Path];
    const bool Variadic = ParamCount < 0;
    if (Variadic || External) {
      AppendItem(pkNumber, {}, static_cast<long double>(Arguments), 0, Entry.Position);
    }
    // A routine with a fixed count is told that count, however many arguments
    // were stored, so it is checked wherever it leaves the stack: otherwise
    // the routine would read beyond its argument block.
    const bool Checked = !Variadic && !(External && Rule.ExternalSkipsCheck && ParamCount <= 0);
    if (Checked && ParamCount != Arguments) {
      return Report(Arguments > ParamCount ? 4 : 5, ErrorPosition, Entry.Text);
    }
    AppendItem(pkFunction, Entry.Text, 0.0L, Index, Entry.Position);
    if (Path != kComma) CommaCount_ = 0;
    return true;
  }

  // "^" is a call of POWER with two arguments. Registered as built in, it
  // needs no count item and no check. Registered again as a routine or with
  // any number of arguments, the tree takes the count from an item, which
  // must then be there (else it would take the exponent for the count); with
  // another fixed count, the two operands cannot be its arguments.
  bool EmitPower(const TPreProcPart& Entry, int32_t ErrorPosition) {
    constexpr int32_t kOperands = 2;
    const TFunctionsList& Functions = Q_.Functions;
    const int32_t Index = Functions.IndexOf("POWER");
    const int32_t ParamCount = Index >= 0 ? Functions.GetParamCount(Index) : 0;
    const TFunction* Function = Index >= 0 ? Functions.GetFunction(Index) : nullptr;
    const bool External = Function != nullptr && Function->External != 0;
    if (ParamCount <= 0 || External) {
      AppendItem(pkNumber, {}, static_cast<long double>(kOperands), 0, Entry.Position);
    }
    if (ParamCount > 0 && ParamCount != kOperands) {
      return Report(kOperands > ParamCount ? 4 : 5, ErrorPosition, "POWER");
    }
    AppendItem(pkFunction, "POWER", 0.0L, Index, Entry.Position);
    return true;
  }

  void AppendItem(TPartKind Kind, std::string Text, long double Value, int32_t Index, int32_t Position) {
    TUPNPart* Item = Q_.UPNList.Add();
    Item->Kind = Kind;
    Item->Text = std::move(Text);
    Item->Value = Value;
    Item->Index = Index;
    Item->Position = Position;
  }

  // Always false, so a check can end the conversion with "return Report(...)".
  bool Report(uint8_t Code, int32_t Position, const std::string& Name = {}) {
    Error_.Code = Code;
    Error_.Position = Position;
    Error_.Message = Q_.GetErrorText(Code);
    if (Code == 4 || Code == 5 || Code == 7) Error_.Message += " " + Name;
    return false;
  }

  TQuorix& Q_;
  TQuorixError& Error_;
  bool ExpectOperand_ = true;
  int32_t CommaCount_ = 0;  // commas of the bracket level being closed
  std::vector<TOpenBracket> OpenBrackets_;  // innermost last
  TPartKind PreviousKind_ = pkOperator;     // of the token before; neither "(" nor a name at the start
};

}  // namespace

void TQuorix::ConvertToUPN(TQuorixError& Error) {
  TStringList& Names = Parameters();
  for (int32_t I = 0; I < Names.Count(); ++I) {
    Names[I] = UpperCase(Names[I]);
    if (IsParameterNameBad(Names[I], HasStandardFunctions())) {
      throw EParametersError("Invalid character in Parameter " + std::to_string(I) + " !");
    }
  }
  OperatorStack.clear();
  Reset();
  Tokenize(Error);
  if (Error.Code == 0) {
    // Sized once: brackets and commas make no item, a call may add its
    // argument count, and the stack never holds more than the tokens.
    size_t Items = 0;
    for (const std::unique_ptr<TPreProcPart>& Token : TokenList) {
      const TPartKind Kind = Token->Kind;
      Items += Kind == pkFunction ? 2 : Kind == pkOpenBracket || Kind == pkCloseBracket || Kind == pkComma ? 0 : 1;
    }
    UPNList.reserve(Items);
    OperatorStack.reserve(TokenList.size());
    TConverter(*this, Error).Run();
    // A call of a function of fixed count has no count item: the items fit
    // their block before the tree points into it.
    if (Error.Code == 0) UPNList.shrink_to_fit();
  }
  FillSourcePosition(Error);
}

}  // namespace quorix
