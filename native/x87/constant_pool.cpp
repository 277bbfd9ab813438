// Building the constant pool from the recorded constant loads.
#include "native/x87/constant_pool.h"

#include <cstring>
#include <unordered_map>

namespace quorix {

namespace {

// The loads that give a value exactly: fild dword for integers of 32 bits
// (not -0.0, which fild would make +0.0), fld qword for doubles.
constexpr TNarrowLoad kFildDword{kFildDwordOpcode, 0, 0};
constexpr TNarrowLoad kFldQword{kFldQwordOpcode, 0, 0};

enum class TExactLoad : uint8_t { Int32, Double, Extended };

// Decided on the bits alone: no x87 instruction, so no flag, trap or
// precision of the caller's environment comes into it.
struct TExactForms {
  TExactLoad Load = TExactLoad::Extended;
  uint32_t Int32 = 0;
  uint64_t Double = 0;
};

TExactForms ExactFormsOf(const Extended& Value) {
  TExactForms Forms;
  const uint64_t Significand = Value.Significand();
  const bool Negative = (Value.SignExponent() & 0x8000) != 0;
  const int Exponent = Value.SignExponent() & 0x7FFF;
  const uint64_t Sign = Negative ? 1ull << 63 : 0;
  if (Exponent == 0) {
    // Zeros; extended denormals lie far below every double.
    if (Significand != 0) return Forms;
    Forms.Double = Sign;
    Forms.Load = Negative ? TExactLoad::Double : TExactLoad::Int32;  // fild gives +0 only
    return Forms;
  }
  if ((Significand >> 63) == 0) return Forms;  // unnormals and pseudo forms stay as they are
  if (Exponent == 0x7FFF) {
    // Infinities convert exactly; NaNs keep their 10 bytes (payloads, signalling).
    if (Significand != 1ull << 63) return Forms;
    Forms.Double = Sign | 0x7FF0000000000000ull;
    Forms.Load = TExactLoad::Double;
    return Forms;
  }
  const int Power = Exponent - 16383;  // value = Significand * 2^(Power - 63)
  if (Power >= 0 && Power <= 31) {
    const int Fraction = 63 - Power;
    const bool Integer = (Significand & ((1ull << Fraction) - 1)) == 0;  // Fraction >= 32
    const uint64_t Magnitude = Significand >> Fraction;
    if (Integer && (Magnitude < (1ull << 31) || (Negative && Magnitude == (1ull << 31)))) {
      Forms.Int32 = static_cast<uint32_t>(Negative ? 0 - Magnitude : Magnitude);
      Forms.Load = TExactLoad::Int32;
      return Forms;
    }
  }
  if (Power >= -1022 && Power <= 1023) {
    if ((Significand & 0x7FF) != 0) return Forms;  // more than 53 significant bits
    Forms.Double = Sign | static_cast<uint64_t>(Power + 1023) << 52 | ((Significand << 1) >> 12);
    Forms.Load = TExactLoad::Double;
    return Forms;
  }
  if (Power >= -1074 && Power < -1022) {
    // A double denormal: Significand * 2^(Power-63) = Fraction * 2^-1074.
    const int Shift = -1011 - Power;  // 12 .. 63
    if ((Significand & ((1ull << Shift) - 1)) != 0) return Forms;
    Forms.Double = Sign | (Significand >> Shift);
    Forms.Load = TExactLoad::Double;
  }
  return Forms;
}

// The index of Value among Values, appended when new. A formula has few
// distinct constants, and a scan of them is cheaper than a hash map's nodes;
// past kScannedValues the map takes over, so that many constants stay linear.
constexpr size_t kScannedValues = 32;

template <class TValue>
int32_t IndexOfValue(std::vector<TValue>& Values, std::unordered_map<TValue, int32_t>& Index, TValue Value) {
  if (Values.size() < kScannedValues) {
    for (size_t K = 0; K < Values.size(); ++K) {
      if (Values[K] == Value) return static_cast<int32_t>(K);
    }
  } else {
    if (Index.empty()) {
      for (size_t K = 0; K < Values.size(); ++K) Index.emplace(Values[K], static_cast<int32_t>(K));
    }
    auto [At, Added] = Index.try_emplace(Value, static_cast<int32_t>(Values.size()));
    if (!Added) return At->second;
  }
  Values.push_back(Value);
  return static_cast<int32_t>(Values.size() - 1);
}

}  // namespace

TConstantPool BuildConstantPool(const TCodeFacts& Facts) {
  TConstantPool Pool;
  Pool.Loads.resize(Facts.ConstantLoads.size());
  // Doubles first (8-byte aligned), then the integers; each value once.
  std::vector<uint64_t> Doubles;
  std::vector<uint32_t> Integers;
  std::unordered_map<uint64_t, int32_t> DoubleIndex;
  std::unordered_map<uint32_t, int32_t> IntegerIndex;
  for (size_t K = 0; K < Facts.ConstantLoads.size(); ++K) {
    const TExactForms Forms = ExactFormsOf(Facts.ConstantLoads[K].Value);
    switch (Forms.Load) {
      case TExactLoad::Int32:
        Pool.Loads[K] = kFildDword;
        Pool.Loads[K].PoolOffset = IndexOfValue(Integers, IntegerIndex, Forms.Int32);  // index for now
        break;
      case TExactLoad::Double:
        Pool.Loads[K] = kFldQword;
        Pool.Loads[K].PoolOffset = IndexOfValue(Doubles, DoubleIndex, Forms.Double);
        break;
      case TExactLoad::Extended:
        break;
    }
  }
  const auto IntegersAt = static_cast<int32_t>(8 * Doubles.size());
  for (TNarrowLoad& Load : Pool.Loads) {
    if (Load.PoolOffset < 0) continue;
    Load.PoolOffset = Load.Opcode == kFldQword.Opcode ? 8 * Load.PoolOffset : IntegersAt + 4 * Load.PoolOffset;
  }
  Pool.Bytes.resize(8 * Doubles.size() + 4 * Integers.size());
  if (!Doubles.empty()) std::memcpy(Pool.Bytes.data(), Doubles.data(), 8 * Doubles.size());
  if (!Integers.empty()) std::memcpy(Pool.Bytes.data() + IntegersAt, Integers.data(), 4 * Integers.size());
  return Pool;
}

}  // namespace quorix
