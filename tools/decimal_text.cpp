// Shortest decimal text by the free-format algorithm of Steele and White in the
// form Burger and Dybvig give it ("Printing Floating-Point Numbers Quickly and
// Accurately", 1996): the value and half the gaps to its two neighbours become
// exact integers r/s, m+/s and m-/s, and digits are produced until the digits
// so far, or the next one up, lie inside the interval that reads back to the
// value. Exact integers are needed because the 80-bit range reaches 10^±4951.
#include "tools/decimal_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/sysutils.h"

namespace quorix_tool {

namespace {

// A natural number in 32-bit words, least significant first. The largest
// number the algorithm forms is r*10 for the smallest subnormal: 2^66 * 10^4951
// * 10, below 2^16520, so 530 words hold every one with room to spare.
class TBigNatural {
 public:
  static constexpr size_t kCapacity = 530;

  void Set(uint64_t Value) {
    Words_[0] = static_cast<uint32_t>(Value);
    Words_[1] = static_cast<uint32_t>(Value >> 32);
    Size_ = 2;
    Trim();
  }

  void ShiftLeft(unsigned Bits) {
    if (Size_ == 0) return;
    const size_t WordShift = Bits / 32;
    const unsigned BitShift = Bits % 32;
    if (BitShift != 0) {
      uint32_t Carry = 0;
      for (size_t I = 0; I < Size_; ++I) {
        const uint32_t Word = Words_[I];
        Words_[I] = (Word << BitShift) | Carry;
        Carry = Word >> (32 - BitShift);
      }
      if (Carry != 0) Words_[Size_++] = Carry;
    }
    if (WordShift != 0) {
      std::memmove(Words_ + WordShift, Words_, Size_ * sizeof(uint32_t));
      std::memset(Words_, 0, WordShift * sizeof(uint32_t));
      Size_ += WordShift;
    }
  }

  void MultiplySmall(uint32_t Factor) {
    uint64_t Carry = 0;
    for (size_t I = 0; I < Size_; ++I) {
      const uint64_t Product = static_cast<uint64_t>(Words_[I]) * Factor + Carry;
      Words_[I] = static_cast<uint32_t>(Product);
      Carry = Product >> 32;
    }
    if (Carry != 0) Words_[Size_++] = static_cast<uint32_t>(Carry);
  }

  void MultiplyPow10(unsigned Exponent) {
    // 10^9 is the largest power of ten in one word.
    for (; Exponent >= 9; Exponent -= 9) MultiplySmall(1000000000u);
    static constexpr uint32_t kSmallPowers[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    if (Exponent != 0) MultiplySmall(kSmallPowers[Exponent]);
  }

  // Other must not exceed *this.
  void Subtract(const TBigNatural& Other) {
    int64_t Borrow = 0;
    for (size_t I = 0; I < Size_; ++I) {
      int64_t Difference = static_cast<int64_t>(Words_[I]) - Borrow;
      if (I < Other.Size_) Difference -= Other.Words_[I];
      Borrow = Difference < 0 ? 1 : 0;
      Words_[I] = static_cast<uint32_t>(Difference + (Borrow << 32));
    }
    Trim();
  }

  void SetSum(const TBigNatural& A, const TBigNatural& B) {
    const TBigNatural& Long = A.Size_ >= B.Size_ ? A : B;
    const TBigNatural& Short = A.Size_ >= B.Size_ ? B : A;
    uint64_t Carry = 0;
    for (size_t I = 0; I < Long.Size_; ++I) {
      const uint64_t Sum = static_cast<uint64_t>(Long.Words_[I]) + (I < Short.Size_ ? Short.Words_[I] : 0) + Carry;
      Words_[I] = static_cast<uint32_t>(Sum);
      Carry = Sum >> 32;
    }
    Size_ = Long.Size_;
    if (Carry != 0) Words_[Size_++] = static_cast<uint32_t>(Carry);
  }

  // -1, 0 or 1 as A is below, equal to or above B.
  friend int Compare(const TBigNatural& A, const TBigNatural& B) {
    if (A.Size_ != B.Size_) return A.Size_ < B.Size_ ? -1 : 1;
    for (size_t I = A.Size_; I-- > 0;)
      if (A.Words_[I] != B.Words_[I]) return A.Words_[I] < B.Words_[I] ? -1 : 1;
    return 0;
  }

 private:
  void Trim() {
    while (Size_ > 0 && Words_[Size_ - 1] == 0) --Size_;
  }

  uint32_t Words_[kCapacity];  // only the first Size_ are meaningful
  size_t Size_ = 0;
};

// The 80-bit layout: the significand with its explicit integer bit, then the
// sign and the exponent biased by 16383.
constexpr int kExponentBias = 16383;
constexpr int kSignificandBits = 64;
// The exponent of the significand's lowest bit in a subnormal (and in the
// smallest normal binade): 1 - 16383 - 63.
constexpr int kMinLowBitExponent = 1 - kExponentBias - (kSignificandBits - 1);
constexpr uint64_t kIntegerBit = uint64_t{1} << 63;

// Up to 21 digits follow from the algorithm (64 bits need at most 21).
struct TDigits {
  char Text[32];
  int Count = 0;
  int Exponent = 0;  // the value is 0.Text × 10^Exponent
};

// Most values need far fewer bits than the whole range: one 128-bit integer
// holds every number of the algorithm while S stays below 2^123 (10*S, R*10
// and R+M+ then fit), which the caller checks before choosing it.
__extension__ typedef unsigned __int128 TUint128;

class TSmallNatural {
 public:
  void Set(uint64_t Value) { Value_ = Value; }
  void ShiftLeft(unsigned Bits) { Value_ <<= Bits; }
  void MultiplySmall(uint32_t Factor) { Value_ *= Factor; }
  void MultiplyPow10(unsigned Exponent) {
    while (Exponent-- > 0) Value_ *= 10;
  }
  void Subtract(const TSmallNatural& Other) { Value_ -= Other.Value_; }
  void SetSum(const TSmallNatural& A, const TSmallNatural& B) { Value_ = A.Value_ + B.Value_; }
  friend int Compare(const TSmallNatural& A, const TSmallNatural& B) {
    return A.Value_ < B.Value_ ? -1 : A.Value_ > B.Value_ ? 1 : 0;
  }

 private:
  TUint128 Value_ = 0;
};

// The value's parts as the algorithm needs them.
struct TBinaryValue {
  uint64_t Significand = 0;
  int Exponent = 0;  // of the significand's lowest bit
  int Estimate = 0;  // the first digit's place: exact or one too low
  // A power of two above the smallest binade: the gap below is half the gap above.
  bool NarrowBelow = false;
};

// The 128-bit numbers suffice: S is at most 4 * 10^(Estimate+1) for an
// exponent of 0 and above, 2^(2-Exponent) * 10 below (R*10^-Estimate stays
// below 10*S), and R = 4f * 2^Exponent must fit before it is scaled.
bool FitsSmall(const TBinaryValue& Value) {
  if (Value.Exponent >= 0) return Value.Exponent <= 56 && Value.Estimate <= 35;
  return Value.Exponent >= -116 && Value.Estimate >= -36;
}

template <typename TNumber>
void GenerateDigits(const TBinaryValue& Value, TDigits& Out) {
  const uint64_t Significand = Value.Significand;
  const int Exponent = Value.Exponent;
  // Ties read back to the even significand, so an even one owns both ends of
  // its interval.
  const bool EndsReadBack = (Significand & 1) == 0;
  const bool NarrowBelow = Value.NarrowBelow;

  // Value = R/S, the half gaps are MPlus/S and MMinus/S; everything doubled
  // (quadrupled when the gaps differ) so the halves are whole numbers.
  static thread_local TNumber R, S, MPlus, MMinus, Sum;
  R.Set(Significand);
  if (Exponent >= 0) {
    R.ShiftLeft(static_cast<unsigned>(Exponent) + (NarrowBelow ? 2 : 1));
    S.Set(NarrowBelow ? 4 : 2);
    MPlus.Set(1);
    MPlus.ShiftLeft(static_cast<unsigned>(Exponent) + (NarrowBelow ? 1 : 0));
    MMinus.Set(1);
    MMinus.ShiftLeft(static_cast<unsigned>(Exponent));
  } else {
    R.ShiftLeft(NarrowBelow ? 2 : 1);
    S.Set(1);
    S.ShiftLeft(static_cast<unsigned>(-Exponent) + (NarrowBelow ? 2 : 1));
    MPlus.Set(NarrowBelow ? 2 : 1);
    MMinus.Set(1);
  }

  const int Estimate = Value.Estimate;
  if (Estimate >= 0) {
    S.MultiplyPow10(static_cast<unsigned>(Estimate));
  } else {
    R.MultiplyPow10(static_cast<unsigned>(-Estimate));
    MPlus.MultiplyPow10(static_cast<unsigned>(-Estimate));
    MMinus.MultiplyPow10(static_cast<unsigned>(-Estimate));
  }
  Sum.SetSum(R, MPlus);
  const int HighEnd = Compare(Sum, S);
  Out.Exponent = Estimate;
  if (EndsReadBack ? HighEnd >= 0 : HighEnd > 0) {
    ++Out.Exponent;
    S.MultiplySmall(10);
  }

  Out.Count = 0;
  for (;;) {
    R.MultiplySmall(10);
    MPlus.MultiplySmall(10);
    MMinus.MultiplySmall(10);
    int Digit = 0;
    while (Compare(R, S) >= 0) {
      R.Subtract(S);
      ++Digit;
    }
    const int Low = Compare(R, MMinus);
    Sum.SetSum(R, MPlus);
    const int High = Compare(Sum, S);
    const bool LowReadsBack = EndsReadBack ? Low <= 0 : Low < 0;
    const bool HighReadsBack = EndsReadBack ? High >= 0 : High > 0;
    if (!LowReadsBack && !HighReadsBack) {
      Out.Text[Out.Count++] = static_cast<char>('0' + Digit);
      continue;
    }
    if (LowReadsBack && HighReadsBack) {
      // Both the digit and the next one up read back: the nearer one; at a
      // tie, the even one.
      Sum.SetSum(R, R);
      const int Twice = Compare(Sum, S);
      if (Twice > 0 || (Twice == 0 && Digit % 2 == 1)) ++Digit;
    } else if (HighReadsBack) {
      ++Digit;
    }
    Out.Text[Out.Count++] = static_cast<char>('0' + Digit);
    break;
  }
}

// Binary has its significand (not 0), exponent and NarrowBelow set.
void ShortestDigits(TBinaryValue& Binary, TDigits& Out) {
  // The value lies in [2^(Exponent+Bits-1), 2^(Exponent+Bits)); the lower
  // end's logarithm gives an estimate that is exact or one too low, never too
  // high (the margin covers the rounding of the product).
  const int Bits = 64 - __builtin_clzll(Binary.Significand);
  constexpr double kLog10Of2 = 0.30102999566398119521;
  Binary.Estimate = static_cast<int>(std::ceil((Binary.Exponent + Bits - 1) * kLog10Of2 - 1e-10));
  if (FitsSmall(Binary))
    GenerateDigits<TSmallNatural>(Binary, Out);
  else
    GenerateDigits<TBigNatural>(Binary, Out);
}

// Value is finite and above 0.
void ShortestDigits(long double Value, TDigits& Out) {
  unsigned char Bytes[10];
  std::memcpy(Bytes, &Value, sizeof Bytes);
  TBinaryValue Binary;
  std::memcpy(&Binary.Significand, Bytes, sizeof Binary.Significand);
  const int BiasedExponent = (Bytes[8] | (Bytes[9] << 8)) & 0x7FFF;
  Binary.Exponent = BiasedExponent == 0 ? kMinLowBitExponent
                                        : BiasedExponent - kExponentBias - (kSignificandBits - 1);
  Binary.NarrowBelow = Binary.Significand == kIntegerBit && Binary.Exponent > kMinLowBitExponent;
  ShortestDigits(Binary, Out);
}

// The double layout: 52 stored significand bits below an implicit integer
// bit, the exponent biased by 1023; exponent 0 holds the subnormals, whose
// lowest bit has the exponent 1 - 1023 - 52, as in the smallest normal binade.
constexpr int kDoubleExponentBias = 1023;
constexpr int kDoubleFractionBits = 52;
constexpr uint64_t kDoubleFractionMask = (uint64_t{1} << kDoubleFractionBits) - 1;
constexpr int kDoubleMinLowBitExponent = 1 - kDoubleExponentBias - kDoubleFractionBits;

// Value is finite and above 0.
void ShortestDigits(double Value, TDigits& Out) {
  uint64_t Bits = 0;
  std::memcpy(&Bits, &Value, sizeof Bits);
  const int BiasedExponent = static_cast<int>(Bits >> kDoubleFractionBits);  // the sign bit is clear
  const uint64_t Fraction = Bits & kDoubleFractionMask;
  TBinaryValue Binary;
  if (BiasedExponent == 0) {
    Binary.Significand = Fraction;
    Binary.Exponent = kDoubleMinLowBitExponent;
  } else {
    Binary.Significand = Fraction | (uint64_t{1} << kDoubleFractionBits);
    Binary.Exponent = BiasedExponent - kDoubleExponentBias - kDoubleFractionBits;
    Binary.NarrowBelow = Fraction == 0 && BiasedExponent > 1;
  }
  ShortestDigits(Binary, Out);
}

// The exponent part as %g writes it: a sign and at least two digits.
void AppendExponent(std::string& Text, int Exponent) {
  char Part[16];
  std::snprintf(Part, sizeof Part, "e%c%02d", Exponent < 0 ? '-' : '+', Exponent < 0 ? -Exponent : Exponent);
  Text += Part;
}

// %g's choice of notation, with 21 as the precision: the digits of an 80-bit
// value never need more.
constexpr int kFixedExponentLimit = 21;

// The digits in %g's notation after the sign in Text.
std::string Notation(std::string Text, const TDigits& Digits) {
  const std::string_view All(Digits.Text, static_cast<size_t>(Digits.Count));
  const int PointExponent = Digits.Exponent - 1;  // of the first digit
  if (PointExponent < -4 || PointExponent >= kFixedExponentLimit) {
    Text += All[0];
    if (All.size() > 1) {
      Text += '.';
      Text += All.substr(1);
    }
    AppendExponent(Text, PointExponent);
  } else if (PointExponent < 0) {
    Text += "0.";
    Text.append(static_cast<size_t>(-PointExponent - 1), '0');
    Text += All;
  } else {
    const size_t IntegerDigits = static_cast<size_t>(PointExponent) + 1;
    if (All.size() <= IntegerDigits) {
      Text += All;
      Text.append(IntegerDigits - All.size(), '0');
    } else {
      Text += All.substr(0, IntegerDigits);
      Text += '.';
      Text += All.substr(IntegerDigits);
    }
  }
  return Text;
}

template <typename TFloat>
std::string Shortest(TFloat Value) {
  if (std::isnan(Value)) return "nan";
  if (std::isinf(Value)) return Value < 0 ? "-inf" : "inf";
  std::string Sign = std::signbit(Value) ? "-" : "";
  if (Value == 0) return Sign + "0";
  TDigits Digits;
  ShortestDigits(std::fabs(Value), Digits);
  return Notation(std::move(Sign), Digits);
}

}  // namespace

std::string ShortestDecimal(long double Value) { return Shortest(Value); }

std::string ShortestDecimal(double Value) { return Shortest(Value); }

std::string DecimalWithDigits(long double Value, int Digits) {
  if (std::isnan(Value)) return "nan";
  if (std::isinf(Value)) return Value < 0 ? "-inf" : "inf";
  char Text[160];
  std::snprintf(Text, sizeof Text, "%.*Lg", Digits, Value);
  return Text;
}

std::string FormatDecimal(long double Value, int Digits) {
  return Digits == 0 ? ShortestDecimal(Value) : DecimalWithDigits(Value, Digits);
}

std::string DecimalWithDigits(double Value, int Digits) {
  if (std::isnan(Value)) return "nan";
  if (std::isinf(Value)) return Value < 0 ? "-inf" : "inf";
  char Text[160];
  std::snprintf(Text, sizeof Text, "%.*g", Digits, Value);
  return Text;
}

std::string FormatDecimal(double Value, int Digits) {
  return Digits == 0 ? ShortestDecimal(Value) : DecimalWithDigits(Value, Digits);
}

const char* ReadDouble(std::string_view Text, double& Value) {
  // The platform's reader decides what is a number, so a text reads as a
  // double exactly when it reads as an 80-bit value; its value tells an
  // overflow from an underflow below.
  long double Extended = 0;
  int ErrorPos = 0;
  if (Text.empty() || Text.front() == ' ' || !quorix::TextToFloat(Text, Extended, ErrorPos)) return "not a number";
  if (std::isinf(Extended)) return "number out of range";
  if (Extended == 0) {  // also "." and "-.e5", which the reader takes for zero
    Value = static_cast<double>(Extended);
    return nullptr;
  }
  if (Text.front() == '+') Text.remove_prefix(1);  // from_chars takes a minus only
  const char* End = Text.data() + Text.size();
  double Read = 0;
  const auto [Stop, Error] = std::from_chars(Text.data(), End, Read);
  if (Error == std::errc::result_out_of_range) {
    if (std::fabs(Extended) >= 1) return "number out of range";
    Value = std::signbit(Extended) ? -0.0 : 0.0;
    return nullptr;
  }
  if (Error != std::errc() || Stop != End) return "not a number";
  Value = Read;
  return nullptr;
}

}  // namespace quorix_tool
