// The eleven compile error messages and their hook, OnGetErrorText.
#include <array>
#include <string_view>

#include "quorix/front/number_reader.h"
#include "quorix/quorix.h"

namespace quorix {

namespace {
// Indexed by code - 1. The blank before each "!" belongs to the text.
constexpr std::array<const char*, 11> kErrorMessages = {
    "No matching open bracket !",       // 1
    "Closing bracket expected !",       // 2 (never reported)
    "Operator or function expected !",  // 3
    "Too many parameters for",          // 4
    "Not enough parameters for",        // 5
    "Operator expected !",              // 6
    "Unknown parameter",                // 7
    "No value defined for parameter",   // 8 (never reported)
    "Value conversion error",           // 9 (never reported)
    "Formula not defined",              // 10
    "Error in number constant",         // 11
};
// Spellings of other languages, each with the one of this language. Searched
// in the stored (upper-case) formula, in this order; the Unicode signs as
// their UTF-8 bytes.
struct TMistake {
  std::string_view Written;
  const char* Hint;
};
constexpr TMistake kMistakes[] = {
    {"**", "'^' is the power operator"},
    {"\xE2\x88\x92", "'\xE2\x88\x92' (U+2212) is no operator here: use '-'"},
    {"\xC3\x97", "'\xC3\x97' (U+00D7) is no operator here: use '*'"},
    {"\xE2\x88\x97", "'\xE2\x88\x97' (U+2217) is no operator here: use '*'"},
    {"%", "the remainder is MOD(x, y)"},
    {"?", "a choice is IF(c, a, b)"},
    {"&&", "'and' is AND(a, b)"},
    {"||", "'or' is OR(a, b)"},
    {"!=", "'not equal' is a<>b"},
    {"==", "'equal' is a=b"},
};

bool IsNameChar(char Ch, bool Comparisons) {
  return CharPriority(Ch) >= 100 && Ch != ',' && Ch != ' ' && !(Comparisons && IsComparisonChar(Ch));
}

}  // namespace

std::string TQuorix::Hint(const TQuorixError& Error, std::string_view Listing) const {
  if (Error.Code == 0) return {};
  const std::string& Text = Formula();
  for (const TMistake& Mistake : kMistakes) {
    if (Text.find(Mistake.Written) != std::string::npos) return Mistake.Hint;
  }
  // A name right before "(" that no function has: a call of a function
  // that does not exist.
  for (size_t Open = Text.find('('); Open != std::string::npos; Open = Text.find('(', Open + 1)) {
    size_t Start = Open;
    while (Start > 0 && IsNameChar(Text[Start - 1], HasStandardFunctions())) --Start;
    const std::string_view Called = std::string_view(Text).substr(Start, Open - Start);
    const bool Number = !Called.empty() && ((Called[0] >= '0' && Called[0] <= '9') || Called[0] == '.');
    if (Called.empty() || Number || Functions.Exists(Called)) continue;
    if (Called == "POW") return "the power function is POWER(x, y), or x^y";
    return std::string(Called) + " is not a function (" + std::string(Listing) + " lists them)";
  }
  return {};
}

std::string TQuorix::GetErrorText(int32_t Code) {
  if (Code < 1 || Code > static_cast<int32_t>(kErrorMessages.size())) return {};
  std::string Text = kErrorMessages[static_cast<size_t>(Code - 1)];
  if (OnGetErrorText) OnGetErrorText(this, Code, Text);
  return Text;
}

}  // namespace quorix
