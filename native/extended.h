// The 80-bit x87 double-extended value as it lies in memory: 64-bit
// significand with explicit integer bit, then sign and 15-bit exponent.
#pragma once

#include <cstdint>
#include <cstring>

#pragma GCC visibility push(default)  // the public face: exported from a shared build

namespace quorix {

struct Extended {
  uint8_t Bytes[10]{};

  Extended() = default;
  Extended(long double Value) { std::memcpy(Bytes, &Value, sizeof Bytes); }  // NOLINT: implicit by design
  operator long double() const {  // NOLINT: implicit by design
    long double Value = 0;
    std::memcpy(&Value, Bytes, sizeof Bytes);
    return Value;
  }

  uint64_t Significand() const {
    uint64_t S;
    std::memcpy(&S, Bytes, 8);
    return S;
  }
  uint16_t SignExponent() const { return static_cast<uint16_t>(Bytes[8] | (Bytes[9] << 8)); }
  static Extended FromBits(uint64_t Significand, uint16_t SignExponent) {
    Extended E;
    std::memcpy(E.Bytes, &Significand, 8);
    E.Bytes[8] = static_cast<uint8_t>(SignExponent & 0xFF);
    E.Bytes[9] = static_cast<uint8_t>(SignExponent >> 8);
    return E;
  }
  friend bool operator==(const Extended& A, const Extended& B) {
    return std::memcmp(A.Bytes, B.Bytes, sizeof A.Bytes) == 0;
  }
};
static_assert(sizeof(Extended) == 10, "Extended must be the 10-byte x87 format");
static_assert(sizeof(long double) >= 10 && __LDBL_MANT_DIG__ == 64, "long double must be x87 extended");

}  // namespace quorix

#pragma GCC visibility pop
