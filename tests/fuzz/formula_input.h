// How the formula fuzzer reads its bytes, and how the seed generator writes
// them. The input is up to five sections, separated by the byte 0x1F (so no
// section holds that byte; the table test gives it to the compiler):
//
//   formula 0x1F parameters 0x1F constants 0x1F stored constants 0x1F tail
//
// - formula: the text given to SetFormula, every byte as it is (NUL included);
// - parameters: the entries of Parameters, one per line ("\n");
// - constants: names given to AddConstant, one per line;
// - stored constants: "NAME" or "NAME=TEXT" lines given to Constants().Add;
// - tail: raw bytes. The first two are option bits (TFormulaOptions); after
//   them come the values of the constants (in the order above) and of the
//   parameters. A missing section is empty; a missing value comes from a table.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "native/extended.h"

namespace fuzz_input {

constexpr char kSeparator = '\x1F';

struct TFormulaInput {
  std::string Formula;
  std::vector<std::string> Parameters;
  std::vector<std::string> Konstanten;  // AddConstant
  std::vector<std::string> Constants;   // Constants().Add, "NAME" or "NAME=TEXT"
  std::string Tail;
};

// Bits of the first tail byte.
enum TFormulaOptions : uint8_t {
  kRejectSomeNames = 1,      // an OnValidateParameter handler refusing names that start with Z or a byte >= 0x80
  kTranslateMessages = 2,    // an OnGetErrorText handler replacing every text
  kSetParameters = 4,        // Parameters through SetParameters (upper-cased) instead of the list object
  kExternalFunctions = 8,    // registers two C++ routines, EXT (any count) and EXT2 (two)
  kLongLoops = 16,           // fact and bico get the values as they come, hostile ones included
  kRecompile = 32,           // compiles a second time and compares the code
  kStandardSet = 64,         // AddStandardFunctions: floor ... if, and the comparison operators
};
// The second tail byte: bits 0-1 the rounding control of the caller's x87
// control word, bits 2-3 its precision (0 and 3: 64 bits, 1: 24, 2: 53); the
// exceptions stay masked.

inline std::vector<std::string> Lines(std::string_view Section) {
  std::vector<std::string> Result;
  if (Section.empty()) return Result;
  size_t Start = 0;
  for (;;) {
    const size_t End = Section.find('\n', Start);
    Result.emplace_back(Section.substr(Start, End == std::string_view::npos ? std::string_view::npos : End - Start));
    if (End == std::string_view::npos) break;
    Start = End + 1;
  }
  return Result;
}

inline TFormulaInput Parse(const uint8_t* Data, size_t Size) {
  std::vector<std::string> Sections(1);
  for (size_t I = 0; I < Size; ++I) {
    const char Ch = static_cast<char>(Data[I]);
    if (Ch == kSeparator && Sections.size() < 5) {
      Sections.emplace_back();
    } else {
      Sections.back() += Ch;
    }
  }
  Sections.resize(5);
  return TFormulaInput{Sections[0], Lines(Sections[1]), Lines(Sections[2]), Lines(Sections[3]), Sections[4]};
}

inline std::string Joined(const std::vector<std::string>& Items) {
  std::string Out;
  for (size_t I = 0; I < Items.size(); ++I) Out += (I == 0 ? "" : "\n") + Items[I];
  return Out;
}

inline std::string Encode(const TFormulaInput& Input) {
  std::string Out = Input.Formula;
  const bool HasTail = !Input.Tail.empty();
  const bool HasConstants = HasTail || !Input.Constants.empty();
  const bool HasKonstanten = HasConstants || !Input.Konstanten.empty();
  const bool HasParameters = HasKonstanten || !Input.Parameters.empty();
  if (HasParameters) Out += kSeparator + Joined(Input.Parameters);
  if (HasKonstanten) Out += kSeparator + Joined(Input.Konstanten);
  if (HasConstants) Out += kSeparator + Joined(Input.Constants);
  if (HasTail) Out += kSeparator + Input.Tail;
  return Out;
}

// Values taken from the tail. Each value starts with a selector byte: below
// 0x80 it picks a row of kValues, up to 0xBF the next 8 bytes are a double,
// from 0xC0 on the next 10 bytes are an Extended as it is (unnormals and
// pseudo-denormals included). When the tail runs out, values come from the
// table in turn.
class TValueSource {
 public:
  explicit TValueSource(std::string_view Bytes) : Bytes_(Bytes) {}

  quorix::Extended Next() {
    if (Pos_ >= Bytes_.size()) return Row(Fallback_++);
    const auto Selector = static_cast<uint8_t>(Bytes_[Pos_++]);
    if (Selector < 0x80) return Row(Selector);
    if (Selector < 0xC0) {
      double D = 0;
      Take(&D, sizeof D);
      return static_cast<long double>(D);
    }
    quorix::Extended E;
    Take(E.Bytes, sizeof E.Bytes);
    return E;
  }

 private:
  static quorix::Extended Row(size_t Index) {
    constexpr long double kInfinity = std::numeric_limits<long double>::infinity();
    const long double kValues[] = {0.5L,    1.0L,     -1.0L,   0.0L,     -0.0L,     2.5L,     -3.75L,
                                   7.0L,    1e-300L,  1e300L,  1e19L,    -1e19L,    1e4000L,  1e-4940L,
                                   kInfinity, -kInfinity, std::numeric_limits<long double>::quiet_NaN(),
                                   3.0L,    10.0L,    170.0L,  1754.0L,  2147483647.0L, 0.1L, -0.5L};
    return kValues[Index % (sizeof kValues / sizeof kValues[0])];
  }
  void Take(void* Out, size_t Count) {
    const size_t Have = std::min(Count, Bytes_.size() - Pos_);
    std::memset(Out, 0, Count);
    std::memcpy(Out, Bytes_.data() + Pos_, Have);
    Pos_ += Have;
  }

  std::string_view Bytes_;
  size_t Pos_ = 0;
  size_t Fallback_ = 0;
};

}  // namespace fuzz_input
