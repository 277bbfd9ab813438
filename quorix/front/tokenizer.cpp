// The tokenizer: the stored formula text to TokenList. Names are resolved in
// the order function (before "("), ConstantList, Constants, parameter.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "quorix/front/number_reader.h"
#include "quorix/quorix.h"

namespace quorix {

namespace {

constexpr uint8_t kNamePriority = 100;  // CharPriority of characters that are no operator or bracket

// A name or a constant ends at an operator, a bracket, a comma, a blank or
// the end; with the comparison operators also at "<", ">" and "=".
bool EndsName(std::string_view Text, size_t Index, bool Comparisons) {
  if (Index >= Text.size()) return true;
  const char Ch = Text[Index];
  return CharPriority(Ch) < kNamePriority || Ch == ',' || Ch == ' ' || (Comparisons && IsComparisonChar(Ch));
}

// "<=", ">=" and "<>" are one operator; any other operator is one character.
size_t OperatorLength(std::string_view Text, size_t Index, bool Comparisons) {
  if (!Comparisons || Index + 1 >= Text.size()) return 1;
  const std::string_view Two = Text.substr(Index, 2);
  return Two == "<=" || Two == ">=" || Two == "<>" ? 2 : 1;
}

bool SameIgnoringCase(std::string_view A, std::string_view B) {
  return A.size() == B.size() &&
         std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) { return AsciiUpper(X) == AsciiUpper(Y); });
}

struct TNameAt {
  std::string Name;
  int32_t Length = 0;
};

// Where the next "(" at or after a position lies. The scan position only moves
// forward, so the whole tokenizing looks at each character once here, instead
// of searching the rest of the text at every name.
class TNextOpenBracket {
 public:
  explicit TNextOpenBracket(std::string_view Text) : Text_(Text) {}
  // Index never decreases from one call to the next.
  size_t At(size_t Index) {
    // After a search from an earlier index, Next_ is still the first "(" at or
    // after Index unless the scan has passed it; none then means none at all.
    if (!Searched_ || (Next_ != std::string_view::npos && Next_ < Index)) {
      Next_ = Text_.find('(', Index);
      Searched_ = true;
    }
    return Next_;
  }

 private:
  std::string_view Text_;
  size_t Next_ = std::string_view::npos;
  bool Searched_ = false;
};

// The longest registered name bounds the stretch up to the "(" worth looking
// up, which keeps "A+A+...+SIN(X)" linear. Found at the first stretch longer
// than the names are as a rule: a formula of short calls never walks the
// registry for it.
class TLongestFunctionName {
 public:
  explicit TLongestFunctionName(const TFunctionsList& Functions) : Functions_(Functions) {}
  // Whether a name of Length characters may be registered.
  bool MayBeAName(size_t Length) {
    constexpr size_t kShortName = 16;  // every built-in name is shorter
    if (Length <= kShortName) return true;
    if (!Found_) {
      for (int32_t I = 0; I < Functions_.Count(); ++I) {
        Longest_ = std::max(Longest_, Functions_.GetFunction(I)->Name.size());
      }
      Found_ = true;
    }
    return Length <= Longest_;
  }

 private:
  const TFunctionsList& Functions_;
  size_t Longest_ = 0;
  bool Found_ = false;
};

// A function is the text from Index up to the next "(" when the registry knows
// the name. What follows the "(" does not matter: "SIN()" and "SIN(" are calls,
// so their errors name the function instead of a parameter SIN.
bool IsFunctionAt(const TFunctionsList& Functions, std::string_view Text, size_t Index,
                  size_t OpenBracket, TLongestFunctionName& LongestName) {
  if (OpenBracket == std::string_view::npos) return false;
  if (!LongestName.MayBeAName(OpenBracket - Index)) return false;
  return Functions.Exists(Text.substr(Index, OpenBracket - Index));
}

TNameAt FunctionNameAt(std::string_view Text, size_t Index, size_t OpenBracket) {
  return TNameAt{std::string(Text.substr(Index, OpenBracket - Index)),
                 static_cast<int32_t>(OpenBracket - Index)};
}

// An item matches when the text at Index begins with its name and the name ends there.
bool MatchesNameAt(std::string_view Text, size_t Index, std::string_view Name, bool Comparisons) {
  // Every name of every list is tried at every name of the formula: the
  // first character turns most of them away.
  if (!Name.empty() && (Index >= Text.size() || Text[Index] != Name.front())) return false;
  return Text.substr(Index).starts_with(Name) && EndsName(Text, Index + Name.size(), Comparisons);
}

// The name given is the first one in list order that equals as many characters
// of the text; the list keeps a name that contains another one ahead of it.
bool PrefixIgnoringCase(std::string_view Text, size_t Index, std::string_view Name) {
  return SameIgnoringCase(Text.substr(Index, Name.size()), Name);
}

bool IsKonstanteAt(const std::vector<std::unique_ptr<TKonstante>>& Konstanten, std::string_view Text,
                   size_t Index, bool Comparisons) {
  return std::any_of(Konstanten.begin(), Konstanten.end(),
                     [&](const auto& K) { return MatchesNameAt(Text, Index, K->Name, Comparisons); });
}

TNameAt KonstanteNameAt(const std::vector<std::unique_ptr<TKonstante>>& Konstanten,
                        std::string_view Text, size_t Index) {
  for (const auto& K : Konstanten) {
    if (!K->Name.empty() && PrefixIgnoringCase(Text, Index, K->Name)) {
      return TNameAt{K->Name, static_cast<int32_t>(K->Name.size())};
    }
  }
  return {};
}

bool IsConstantAt(const TConstantsList& Constants, std::string_view Text, size_t Index, bool Comparisons) {
  for (int32_t I = 0; I < Constants.Count(); ++I) {
    if (MatchesNameAt(Text, Index, UpperCase(Constants.GetConstant(I)->Name), Comparisons)) return true;
  }
  return false;
}

TNameAt ConstantNameAt(const TConstantsList& Constants, std::string_view Text, size_t Index) {
  for (int32_t I = 0; I < Constants.Count(); ++I) {
    const std::string& Name = Constants.GetConstant(I)->Name;
    if (!Name.empty() && PrefixIgnoringCase(Text, Index, Name)) {
      return TNameAt{UpperCase(Name), static_cast<int32_t>(Name.size())};
    }
  }
  return {};
}

// Any run of characters other than operators, brackets, comma and blank.
TNameAt ReadIdentifier(std::string_view Text, size_t Index, bool Comparisons) {
  size_t End = Index;
  while (!EndsName(Text, End, Comparisons)) ++End;
  return TNameAt{std::string(Text.substr(Index, End - Index)), static_cast<int32_t>(End - Index)};
}

}  // namespace

void TQuorix::Tokenize(TQuorixError& Error) {
  const std::string& Text = Formula();  // SetFormula stored it in upper case
  Error = TQuorixError{};
  TokenList.clear();
  TokenList.reserve(Text.size());  // a token takes at least one character
  if (Text.empty()) {
    Error.Code = 10;
    Error.Message = GetErrorText(10);
    Error.Position = 0;
    return;
  }

  auto Append = [this](TPartKind Kind, std::string TokenText, size_t Index) -> TPreProcPart& {
    auto Token = std::make_unique<TPreProcPart>();
    Token->Kind = Kind;
    Token->Text = std::move(TokenText);
    Token->Value = 0.0L;
    Token->Position = static_cast<int32_t>(Index + 1);
    TokenList.push_back(std::move(Token));
    return *TokenList.back();
  };
  auto Report = [&](uint8_t Code, size_t Index) {
    Error.Code = Code;
    Error.Message = GetErrorText(Code);
    Error.Position = static_cast<int32_t>(Index + 1);
  };
  // A blank the setter left out that stood inside the number or name just
  // read ("2 3", "sin x"): the user wrote two operands, so it is reported
  // where the second begins, as an operand where an operator belongs.
  auto JoinedByBlank = [&](size_t Start, size_t Length) {
    const auto Run = std::upper_bound(BlankRuns_.begin(), BlankRuns_.end(), static_cast<int32_t>(Start),
                                      [](int32_t Index, const TBlankRun& R) { return Index < R.Before; });
    if (Run == BlankRuns_.end() || static_cast<size_t>(Run->Before) >= Start + Length) return false;
    Report(3, static_cast<size_t>(Run->Before));
    Error.SourcePosition = SourcePositionOf(Run->Before) + 1;  // the first blank of the run
    return true;
  };

  TLongestFunctionName LongestName(Functions);
  const bool Comparisons = HasStandardFunctions();
  TNextOpenBracket NextOpen(Text);
  int32_t Depth = 0;
  size_t P = 0;  // 0-based here; tokens and errors carry P + 1
  while (P < Text.size()) {
    const char Ch = Text[P];
    if (Ch == ' ') {
      ++P;
    } else if (Ch == '(') {
      Append(pkOpenBracket, {}, P);
      ++Depth;
      ++P;
    } else if (Ch == ')') {
      if (Depth <= 0) return Report(1, P);
      Append(pkCloseBracket, {}, P);
      --Depth;
      ++P;
    } else if (Ch == ',') {
      Append(pkComma, {}, P);
      ++P;
    } else if (CharPriority(Ch) < kNamePriority || (Comparisons && IsComparisonChar(Ch))) {
      const size_t Length = OperatorLength(Text, P, Comparisons);
      Append(pkOperator, Text.substr(P, Length), P);
      P += Length;
    } else if ((Ch >= '0' && Ch <= '9') || Ch == '.') {
      const TNumberRead Number = ReadNumber(Text, static_cast<int32_t>(P + 1), Comparisons);
      if (Number.Failed) return Report(11, P);
      if (JoinedByBlank(P, static_cast<size_t>(Number.Length))) return;
      Append(pkNumber, {}, P).Value = Number.Value;
      P += static_cast<size_t>(Number.Length);
    } else if (const size_t Open = NextOpen.At(P); IsFunctionAt(Functions, Text, P, Open, LongestName)) {
      TNameAt Read = FunctionNameAt(Text, P, Open);
      if (JoinedByBlank(P, static_cast<size_t>(Read.Length))) return;
      Append(pkFunction, std::move(Read.Name), P);
      P += static_cast<size_t>(Read.Length);
    } else if (IsKonstanteAt(ConstantList.Items(), Text, P, Comparisons)) {
      TNameAt Read = KonstanteNameAt(ConstantList.Items(), Text, P);
      if (JoinedByBlank(P, static_cast<size_t>(Read.Length))) return;
      Append(pkKonstante, std::move(Read.Name), P);
      P += static_cast<size_t>(std::max(Read.Length, 1));
    } else if (IsConstantAt(std::as_const(*this).Constants(), Text, P, Comparisons)) {
      TNameAt Read = ConstantNameAt(std::as_const(*this).Constants(), Text, P);
      if (JoinedByBlank(P, static_cast<size_t>(Read.Length))) return;
      Append(pkConstant, std::move(Read.Name), P);
      P += static_cast<size_t>(std::max(Read.Length, 1));
    } else {
      TNameAt Read = ReadIdentifier(Text, P, Comparisons);
      if (JoinedByBlank(P, static_cast<size_t>(Read.Length))) return;
      Append(pkParameter, std::move(Read.Name), P);
      P += static_cast<size_t>(Read.Length);
    }
  }
}

}  // namespace quorix
