// The decimal conversion. The grammar is checked here, so the accepted text and
// the failure position never depend on the C library or on the user's locale;
// the value of the checked text then comes from strtold_l in the "C" locale,
// which glibc rounds correctly to the 64-bit significand.
//
//   number   = {" "} [sign] mantissa [exponent]
//   mantissa = digits ["." digits] | "." digits      (digits may be empty on
//                                                     either side of ".")
//   exponent = ("E" | "e") [sign] digit {digit}
#include <locale.h>
#include <stdlib.h>

#include <new>
#include <string>

#include "platform/float_environment.h"
#include "platform/sysutils.h"

namespace quorix {

namespace {

locale_t ClassicLocale() {
  static const locale_t Locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (Locale == static_cast<locale_t>(nullptr)) throw std::bad_alloc();
  return Locale;
}

bool IsDigit(char Ch) { return Ch >= '0' && Ch <= '9'; }

size_t SkipDigits(std::string_view Text, size_t I) {
  while (I < Text.size() && IsDigit(Text[I])) ++I;
  return I;
}

bool Fail(int& ErrorPos, size_t Index) {
  ErrorPos = static_cast<int>(Index + 1);  // 1-based; Index == size: "length + 1"
  return false;
}

}  // namespace

bool TextToFloat(std::string_view Text, long double& Value, int& ErrorPos) {
  Value = 0.0L;
  ErrorPos = 0;
  const size_t Size = Text.size();
  size_t I = 0;
  while (I < Size && Text[I] == ' ') ++I;
  const size_t Start = I;
  bool Negative = false;
  if (I < Size && (Text[I] == '+' || Text[I] == '-')) {
    Negative = Text[I] == '-';
    ++I;
  }
  const size_t IntegerStart = I;
  I = SkipDigits(Text, I);
  bool HasDigits = I > IntegerStart;
  bool HasPoint = false;
  if (I < Size && Text[I] == '.') {
    HasPoint = true;
    const size_t FractionStart = ++I;
    I = SkipDigits(Text, I);
    HasDigits = HasDigits || I > FractionStart;
  }
  // A mantissa needs a digit or the "."; anything else (the end included) is
  // the first character that does not fit.
  if (!HasDigits && !HasPoint) return Fail(ErrorPos, I);
  if (I < Size && (Text[I] == 'E' || Text[I] == 'e')) {
    ++I;
    if (I < Size && (Text[I] == '+' || Text[I] == '-')) ++I;
    const size_t ExponentStart = I;
    I = SkipDigits(Text, I);
    if (I == ExponentStart) return Fail(ErrorPos, I);
  }
  if (I != Size) return Fail(ErrorPos, I);

  if (!HasDigits) {  // a lone "." (with sign or exponent) is zero
    Value = Negative ? -0.0L : 0.0L;
    return true;
  }
  const std::string Checked(Text.substr(Start));
  TDefaultFloatingPoint Guard;
  Value = strtold_l(Checked.c_str(), nullptr, ClassicLocale());
  return true;
}

}  // namespace quorix
