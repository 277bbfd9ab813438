// Derivative, CompileDerivative and Gradient: the compiled formula's tree as
// terms, differentiated by the rules of derivative_rules.cpp, printed back
// as formula text and compiled like any other formula.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorix/derivatives/derivative_rules.h"
#include "quorix/derivatives/derivative_terms.h"
#include "quorix/functions/function_catalogue.h"
#include "quorix/quorix.h"

namespace quorix {

namespace {

// Deeper formulas are refused: the walks below recurse once per level.
constexpr int kMaxDepth = 5000;

// Whether the record is the built-in or standard function of its name, not
// a function of the user's registered under it: only those follow their
// catalogue row's rule.
bool IsOwnFunction(const TFunction& Function) { return OwnRow(Function) != nullptr; }

struct TFailure {
  uint8_t Code = 0;
  int32_t Position = 0;
  std::string Message;
};

const char* DerivativeErrorText(uint8_t Code) {
  switch (Code) {
    case kNoDerivativeError: return "No derivative for";
    case kNotAParameterError: return "Not a parameter of the formula";
    case kNotCompiledError: return "The formula has not been compiled";
    case kDerivativeTooLargeError: return "The derivative is too large";
    default: return "";
  }
}

TFailure Failure(uint8_t Code, int32_t Position = 0, std::string_view Name = {}) {
  TFailure F{Code, Position, DerivativeErrorText(Code)};
  if (!Name.empty()) F.Message += " " + std::string(Name);
  return F;
}

// One walk from the component's tree to terms, with the parameters given as
// terms (their own names for a formula, the call's arguments for a rule).
class TTreeReader {
 public:
  TTreeReader(const TQuorix& Component, TTerms& Terms, std::vector<TTermId> ParameterTerms)
      : Q(Component), T(Terms), Parameters(std::move(ParameterTerms)) {}

  // -1 when the tree is deeper than the walks may go.
  TTermId Read(const TResortedList* Node, int Depth = 0) {
    if (Depth > kMaxDepth) return -1;
    const TUPNPart& Part = *Node->UPNPart;
    switch (Part.Kind) {
      case pkParameter: return Parameters[static_cast<size_t>(Part.Index)];
      case pkNumber: return T.Number(Part.Value);
      case pkKonstante: {
        const TKonstante& K = *Q.ConstantList[static_cast<size_t>(Part.Index)];
        return T.Constant(K.Name, K.Value);
      }
      case pkConstant: {
        const TConstant& C = *Q.Constants().GetConstant(Part.Index);
        return T.Constant(C.Name, C.Value);
      }
      default: break;
    }
    const TChildList& Children = *Node->Children;
    std::vector<TTermId> Args;
    Args.reserve(Children.size());
    // A function's children run from its last argument to its first.
    const bool Reversed = Part.Kind == pkFunction;
    for (size_t I = 0; I < Children.size(); ++I) {
      const TTermId Arg = Read(Children[Reversed ? Children.size() - 1 - I : I], Depth + 1);
      if (Arg < 0) return -1;
      Args.push_back(Arg);
    }
    if (Part.Kind == pkOperator) {
      const std::string& Op = Part.Text;
      if (Op == "+") return T.Add(Args[0], Args[1]);
      if (Op == "-") return T.Subtract(Args[0], Args[1]);
      if (Op == "*") return T.Multiply(Args[0], Args[1]);
      if (Op == "/") return T.Divide(Args[0], Args[1]);
      return T.Compare(Op, Args[0], Args[1]);
    }
    const TFunction& Function = *Q.Functions.GetFunction(Part.Index);
    if (IsOwnFunction(Function)) {
      if (Function.Name == "NEGATE") return T.Negate(Args[0]);
      if (Function.Name == "POWER") return T.Power(Args[0], Args[1]);
    }
    const TTermId Call = T.Call(Function.Name, std::move(Args));
    Calls.emplace_back(Call, Part.Position);
    if (!IsOwnFunction(Function)) UserCalls.push_back(Call);
    return Call;
  }

  // Where the formula first calls the term, for error positions.
  int32_t PositionOf(TTermId Call) const {
    for (const auto& [Id, Position] : Calls) {
      if (Id == Call) return Position;
    }
    return 0;
  }
  bool IsUserCall(TTermId Call) const {
    for (TTermId Id : UserCalls) {
      if (Id == Call) return true;
    }
    return false;
  }

 private:
  const TQuorix& Q;
  TTerms& T;
  std::vector<TTermId> Parameters;
  std::vector<std::pair<TTermId, int32_t>> Calls;
  std::vector<TTermId> UserCalls;
};

// The derivative of every term by one parameter, each computed once.
class TDifferentiator {
 public:
  TDifferentiator(const TQuorix& Component, TTerms& Terms, const TTreeReader& Reader, std::string Parameter)
      : Q(Component), T(Terms), Formula(Reader), Name(std::move(Parameter)) {}

  // -1 after a failure, which Failed then says.
  TTermId Of(TTermId Id) {
    if (static_cast<size_t>(Id) < Done.size() && Done[static_cast<size_t>(Id)] != kNotYet) {
      return Done[static_cast<size_t>(Id)];
    }
    const TTermId Result = Compute(Id);
    if (Done.size() <= static_cast<size_t>(Id)) Done.resize(static_cast<size_t>(Id) + 1, kNotYet);
    Done[static_cast<size_t>(Id)] = Result;
    return Result;
  }

  TFailure Failed;

 private:
  static constexpr TTermId kNotYet = -2;

  TTermId Compute(TTermId Id) {
    // Copies: the terms may grow (and move) while the derivative is built.
    const TTerm Term = T[Id];
    switch (Term.Kind) {
      case TTermKind::Number:
      case TTermKind::Constant: return T.Number(0);
      case TTermKind::Parameter: return T.Number(Term.Name == Name ? 1 : 0);
      default: break;
    }
    std::vector<TTermId> D;
    D.reserve(Term.Args.size());
    bool AllZero = true;
    for (TTermId Arg : Term.Args) {
      const TTermId DArg = Of(Arg);
      if (DArg < 0) return -1;
      AllZero = AllZero && T.IsZero(DArg);
      D.push_back(DArg);
    }
    // Whatever the function, a term that does not depend on the parameter
    // has the derivative 0: fact(3)*x by x is fact(3).
    if (AllZero) return T.Number(0);
    const TTermId U = Term.Args[0];
    switch (Term.Kind) {
      case TTermKind::Negate: return T.Negate(D[0]);
      case TTermKind::Operator: {
        const TTermId V = Term.Args[1];
        if (Term.Name == "+") return T.Add(D[0], D[1]);
        if (Term.Name == "-") return T.Subtract(D[0], D[1]);
        if (Term.Name == "*") return T.Add(T.Multiply(D[0], V), T.Multiply(U, D[1]));
        if (Term.Name == "/") {
          if (T.IsZero(D[1])) return T.Divide(D[0], V);
          const TTermId Numerator = T.Subtract(T.Multiply(D[0], V), T.Multiply(U, D[1]));
          return T.Divide(Numerator, T.Call("SQR", {V}));
        }
        if (Term.Name == "^") return PowerDerivative(T, U, V, D[0], D[1]);
        return T.Number(0);  // a comparison is a step
      }
      default: break;
    }
    if (Formula.IsUserCall(Id)) return UserRule(Id, Term, D);
    const TDerivativeRule Rule = DerivativeRule(Term.Name);
    if (Rule == nullptr) {
      Failed = Failure(kNoDerivativeError, Formula.PositionOf(Id), Term.Name);
      return -1;
    }
    return Rule(T, Term, D);
  }

  // sum over i of f_i(args) * args_i', f_i the rule the user registered.
  TTermId UserRule(TTermId Id, const TTerm& Call, const std::vector<TTermId>& D) {
    const std::vector<std::string>* Rules = Q.FunctionDerivatives(Call.Name);
    if (Rules == nullptr || Rules->size() != Call.Args.size()) {
      Failed = Failure(kNoDerivativeError, Formula.PositionOf(Id), Call.Name);
      return -1;
    }
    TTermId Total = T.Number(0);
    for (size_t I = 0; I < D.size(); ++I) {
      if (T.IsZero(D[I])) continue;
      const TTermId Partial = ReadRule((*Rules)[I], Call, Id);
      if (Partial < 0) return -1;
      Total = T.Add(Total, T.Multiply(Partial, D[I]));
    }
    return Total;
  }

  // A rule's text read as terms, its X1, X2, ... standing for the arguments.
  TTermId ReadRule(const std::string& Text, const TTerm& Call, TTermId Id) {
    TQuorix Scratch(nullptr);
    Scratch.CopySettingsFrom(Q);
    TStringList Names;
    std::vector<TTermId> Arguments;
    for (size_t I = 0; I < Call.Args.size(); ++I) {
      Names.Add("X" + std::to_string(I + 1));
      Arguments.push_back(Call.Args[I]);
    }
    Scratch.SetParameters(Names);
    Scratch.SetFormula(Text);
    TQuorixError Error;
    Scratch.Compile(Error);
    if (Error.Code != 0 || Scratch.Parameters().Count() != static_cast<int32_t>(Names.Count())) {
      Failed = Failure(kNoDerivativeError, Formula.PositionOf(Id), Call.Name);
      Failed.Message += ": its derivative " + Text + " does not compile (" +
                        (Error.Code != 0 ? Error.Message : "a name other than X1..X" +
                                                                std::to_string(Call.Args.size())) +
                        ")";
      return -1;
    }
    TTreeReader Reader(Scratch, T, std::move(Arguments));
    const TTermId Partial = Reader.Read(Scratch.TreeRoot);
    if (Partial < 0) Failed = Failure(kDerivativeTooLargeError);
    return Partial;
  }

  const TQuorix& Q;
  TTerms& T;
  const TTreeReader& Formula;
  std::string Name;
  std::vector<TTermId> Done;
};

struct TDerivativeText {
  std::string Text;
  bool NeedsStandardSet = false;
};

// The derivative's text, or a failure.
bool DerivativeText(const TQuorix& Q, const std::string& Name, TDerivativeText& Out, TFailure& Failed) {
  if (!Q.IsCompiled() || Q.TreeRoot == nullptr) {
    Failed = Failure(kNotCompiledError);
    return false;
  }
  const std::string Wanted = UpperCase(Name);
  TTerms Terms;
  std::vector<TTermId> ParameterTerms;
  bool Known = false;
  for (int32_t I = 0; I < Q.Parameters().Count(); ++I) {
    const std::string& Parameter = Q.Parameters()[I];
    ParameterTerms.push_back(Terms.Parameter(Parameter));
    Known = Known || Parameter == Wanted;
  }
  if (!Known) {
    Failed = Failure(kNotAParameterError, 0, Wanted);
    return false;
  }
  TTreeReader Reader(Q, Terms, std::move(ParameterTerms));
  const TTermId Formula = Reader.Read(Q.TreeRoot);
  if (Formula < 0) {
    Failed = Failure(kDerivativeTooLargeError);
    return false;
  }
  TDifferentiator Differentiate(Q, Terms, Reader, Wanted);
  const TTermId Result = Differentiate.Of(Formula);
  if (Result < 0) {
    Failed = Differentiate.Failed;
    return false;
  }
  Out.Text = Terms.Print(Result);
  if (Out.Text.empty()) {
    Failed = Failure(kDerivativeTooLargeError);
    return false;
  }
  Out.NeedsStandardSet = Terms.NeedsStandardSet(Result);
  return true;
}

// The derivative, or false with Error filled as a compile error would be.
bool DerivativeOrError(const TQuorix& Q, const std::string& Name, TDerivativeText& Out, TQuorixError& Error) {
  Error = TQuorixError{};
  TFailure Failed;
  if (DerivativeText(Q, Name, Out, Failed)) return true;
  Error.Code = Failed.Code;
  Error.Position = Failed.Position;
  Error.Message = Failed.Message;
  if (Error.Position > 0) Error.SourcePosition = Q.SourcePositionOf(Error.Position);
  return false;
}

}  // namespace

std::string TQuorix::Derivative(const std::string& ParameterName, TQuorixError& Error) const {
  TDerivativeText Derivative;
  return DerivativeOrError(*this, ParameterName, Derivative, Error) ? Derivative.Text : std::string();
}

void TQuorix::CompileDerivative(const std::string& ParameterName, TQuorix& Target, TQuorixError& Error) const {
  TDerivativeText Derivative;
  if (!DerivativeOrError(*this, ParameterName, Derivative, Error)) {
    Target.Reset();
    Target.PointAtNotCompiled();
    return;
  }
  Target.CopySettingsFrom(*this);
  if (Derivative.NeedsStandardSet) Target.AddStandardFunctions();
  Target.SetParameters(Parameters());
  Target.SetFormula(Derivative.Text);
  Target.Compile(Error);
}

std::vector<std::unique_ptr<TQuorix>> TQuorix::Gradient(TQuorixError& Error) const {
  std::vector<std::unique_ptr<TQuorix>> Targets;
  Error = TQuorixError{};
  if (!IsCompiled()) {
    const TFailure Failed = Failure(kNotCompiledError);
    Error.Code = Failed.Code;
    Error.Message = Failed.Message;
    return Targets;
  }
  for (int32_t I = 0; I < Parameters().Count(); ++I) {
    auto Target = std::make_unique<TQuorix>(nullptr);
    CompileDerivative(Parameters()[I], *Target, Error);
    if (Error.Code != 0) return {};
    Targets.push_back(std::move(Target));
  }
  return Targets;
}

void TQuorix::CopySettingsFrom(const TQuorix& Source) {
  if (&Source == this) return;
  ConstantList.Share(Source.ConstantList);
  SetConstants(Source.Constants());
  // The records as Source has them, the standard set's among them when it
  // has the set: adding the set again would register its rows twice.
  Functions.ShareRecords(Source.Functions);
  StandardFunctions_ = Source.StandardFunctions_;
  if (Source.OwnSettings_ != nullptr) {
    OwnSettings().FunctionDerivatives = Source.OwnSettings_->FunctionDerivatives;
  } else if (OwnSettings_ != nullptr) {
    OwnSettings_->FunctionDerivatives.clear();
  }
  Reset();
}

void TQuorix::SetFunctionDerivatives(std::string_view FunctionName, std::vector<std::string> PerArgument) {
  const std::string Upper = UpperCase(FunctionName);
  const int32_t Index = Functions.IndexOf(Upper);
  if (Index < 0) throw EArgumentError("SetFunctionDerivatives: no function " + Upper);
  const int32_t Count = Functions.GetParamCount(Index);
  if (Count < 0 || static_cast<size_t>(Count) != PerArgument.size()) {
    throw EArgumentError("SetFunctionDerivatives: " + Upper + " takes " +
                         (Count < 0 ? std::string("any number of") : std::to_string(Count)) +
                         " arguments, " + std::to_string(PerArgument.size()) + " derivatives given");
  }
  TFunctionDerivatives& Derivatives = OwnSettings().FunctionDerivatives;
  for (auto& [Known, Rules] : Derivatives) {
    if (Known == Upper) {
      Rules = std::move(PerArgument);
      return;
    }
  }
  Derivatives.emplace_back(Upper, std::move(PerArgument));
}

const std::vector<std::string>* TQuorix::FunctionDerivatives(std::string_view FunctionName) const {
  if (OwnSettings_ == nullptr) return nullptr;
  const std::string Upper = UpperCase(FunctionName);
  for (const auto& [Known, Rules] : OwnSettings_->FunctionDerivatives) {
    if (Known == Upper) return &Rules;
  }
  return nullptr;
}

}  // namespace quorix
