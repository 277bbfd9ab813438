// Stand-in for the desktop class library's system unit: the exception base,
// number and time formatting, and the locale-independent text-to-float.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#pragma GCC visibility push(default)  // the public face: exported from a shared build

namespace quorix {

// Base of every exception the library and the component raise; carries a message.
class Exception : public std::exception {
 public:
  explicit Exception(std::string Message) : Message_(std::move(Message)) {}
  const std::string& Message() const noexcept { return Message_; }
  const char* what() const noexcept override { return Message_.c_str(); }

 private:
  std::string Message_;
};

// An index outside a list's range.
class EListError : public Exception {
 public:
  using Exception::Exception;
};

// Malformed or truncated form-stream data.
class EReadError : public Exception {
 public:
  using Exception::Exception;
};

// A value the form stream cannot hold (a name longer than 255 characters).
class EWriteError : public Exception {
 public:
  using Exception::Exception;
};

// Floating-point faults, raised by the checked evaluation. Row: the row of
// a bulk evaluation that faulted first, kNoRow for the evaluation of one row.
class EMathError : public Exception {
 public:
  static constexpr size_t kNoRow = static_cast<size_t>(-1);
  explicit EMathError(std::string Message, size_t FaultRow = kNoRow)
      : Exception(std::move(Message)), Row(FaultRow) {}
  size_t Row;
};
class EInvalidOp : public EMathError {
 public:
  using EMathError::EMathError;
};
class EZeroDivide : public EMathError {
 public:
  using EMathError::EMathError;
};
class EOverflow : public EMathError {
 public:
  using EMathError::EMathError;
};

enum class TFloatFormat { ffGeneral, ffExponent, ffFixed, ffNumber };

// The library's float formatting on the full 80-bit value; decimal separator ".".
// ffGeneral: at most Precision (<= 18 .. 20) significant digits, rounded to
//   nearest, no trailing zeros; fixed notation for 0 and for magnitudes in
//   [0.0001, 10^Precision), otherwise scientific "5E-5", "1E20", "-1.5E-7".
// ffFixed: fixed notation with Digits decimals; scientific when the value has
//   more than Precision integer digits.
// ffExponent / ffNumber: as the library defines them (ffNumber adds "," thousands).
// NaN and infinities give "NAN", "INF", "-INF".
std::string FloatToStrF(long double Value, TFloatFormat Format, int Precision, int Digits);

// General format with precision 18 (the library's FloatToStr for Extended).
std::string FloatToStr(long double Value);

std::string IntToStr(int64_t Value);

// Decimal text to float, locale-independent, correctly rounded to the 64-bit
// significand. Accepts exactly: leading blanks; optional sign; digits; optional
// "." with digits; optional exponent "E"/"e", optional sign, at least one digit.
// Digits on either side of "." are optional; a lone "." is 0. Returns true on
// success; on failure ErrorPos is the 1-based position of the first character
// that does not fit (length + 1 when the text ends while more is required; 1 for
// an empty text). Values beyond the extended range give an infinity.
bool TextToFloat(std::string_view Text, long double& Value, int& ErrorPos);

// Time of day and date-times as the library keeps them: days as a double.
using TDateTime = double;
TDateTime Now();   // local date and time
TDateTime Time();  // local time of day only (fraction of a day)
void DecodeTime(TDateTime Value, uint16_t& Hour, uint16_t& Min, uint16_t& Sec, uint16_t& MSec);
// The long time format "hh:nn:ss" (two digits each).
std::string FormatLongTime(TDateTime Value);

}  // namespace quorix

#pragma GCC visibility pop
