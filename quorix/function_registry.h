// The registry of every function a formula may call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "native/slim_list.h"

#pragma GCC visibility push(default)  // the public face: exported from a shared build

namespace quorix {

struct TFunction {
  std::string Name;  // upper case
  std::string Description;
  int32_t ParamCount = 0;  // -1: any number
  uint8_t StackNeed = 0;
  uint8_t ArgsOnStack = 0;
  uint8_t External = 0;
  int32_t CodeSize = 0;
  uint8_t SaveFPU = 0;
  const void* Code = nullptr;  // template bytes, or the external routine
  int32_t Reserved = 0;
  int32_t Steps = 0;
  uint8_t ArgsByEBX = 0;
  uint8_t Flags = 0;  // register-use bits, below
};

// Register-use bits of TFunction::Flags and of their union, the component's
// RegisterFlags: what a function's code changes, so that the entry sequence
// saves it (or, for EAX, reads the parameters through ESI).
constexpr uint8_t kChangesEAX = 1;
constexpr uint8_t kUsesEBX = 2;
constexpr uint8_t kUsesECX = 4;
constexpr uint8_t kUsesEDX = 8;
constexpr uint8_t kNeedsEDI = 128;  // reads the seed slots through EDI

// The records are shared until changed: every component starts from the one
// list of built-in records (ShareRecords), and its first Add copies the list,
// so a change never shows in another registry.
class TFunctionsList {
 public:
  TFunctionsList() = default;
  TFunctionsList(const TFunctionsList&) = delete;
  TFunctionsList& operator=(const TFunctionsList&) = delete;

  // This registry now holds what Source holds, shared until either changes.
  void ShareRecords(const TFunctionsList& Source) { Items_ = Source.Items_; }
  // Whether this registry still holds Source's very records (no Add since).
  bool SharesRecordsWith(const TFunctionsList& Source) const { return Items_ == Source.Items_; }

  void Add(std::string_view Name, int32_t ParamCount, uint8_t StackNeed, uint8_t ArgsOnStack,
           std::string_view Description, int32_t CodeSize, int32_t Steps, const void* Code,
           int32_t Reserved, uint8_t SaveFPU, uint8_t External, uint8_t ArgsByEBX, uint8_t Flags);
  bool Exists(std::string_view Name) const;
  int32_t IndexOf(std::string_view Name) const;
  // Index at or past the end: 0 / nullptr. Negative index: EListError.
  int32_t GetParamCount(int32_t Index) const;
  // A record may be shared with other registries: change it only through Add.
  const TFunction* GetFunction(int32_t Index) const;
  int32_t Count() const { return Items_ == nullptr ? 0 : static_cast<int32_t>(Items_->size()); }

 private:
  // Beside the records, each name's length and first letter: a compile looks
  // up each of its calls, and these are compared before the names are.
  struct TRecords : std::vector<std::unique_ptr<TFunction>> {
    std::vector<uint64_t> NameKeys;
  };
  static uint64_t NameKey(size_t Length, char UpperFirst);
  // This registry's own records: a copy when they are shared.
  TRecords& OwnRecords();
  TSlimShared<TRecords> Items_;  // 8 bytes: a live formula holds both lists
};

// Letters a to z become A to Z; every other byte stays (no locale).
constexpr char AsciiUpper(char Ch) { return Ch >= 'a' && Ch <= 'z' ? static_cast<char>(Ch - 'a' + 'A') : Ch; }
// Letters A to Z become a to z; every other byte stays (no locale).
constexpr char AsciiLower(char Ch) { return Ch >= 'A' && Ch <= 'Z' ? static_cast<char>(Ch - 'A' + 'a') : Ch; }
// The text through AsciiUpper.
std::string UpperCase(std::string_view Text);
// The text through AsciiLower.
std::string LowerCase(std::string_view Text);

}  // namespace quorix

#pragma GCC visibility pop
