// The function registry: records in order of first registration, looked up
// by name without regard to the case of a..z.
#include "quorix/function_registry.h"

#include <algorithm>
#include <atomic>

#include "platform/sysutils.h"

namespace quorix {

std::string UpperCase(std::string_view Text) {
  std::string Result(Text);
  for (char& Ch : Result) Ch = AsciiUpper(Ch);
  return Result;
}

std::string LowerCase(std::string_view Text) {
  std::string Result(Text);
  for (char& Ch : Result) Ch = AsciiLower(Ch);
  return Result;
}

void TFunctionsList::Add(std::string_view FunctionName, int32_t ParamCount, uint8_t StackNeed,
                         uint8_t ArgsOnStack, std::string_view Description, int32_t CodeSize,
                         int32_t Steps, const void* Code, int32_t Reserved, uint8_t SaveFPU,
                         uint8_t External, uint8_t ArgsByEBX, uint8_t Flags) {
  const std::string Upper = UpperCase(FunctionName);
  TFunction* Record;
  const int32_t Existing = IndexOf(Upper);
  TRecords& Records = OwnRecords();
  if (Existing >= 0) {
    // A second registration overwrites the first in place: position and name stay.
    Record = Records[static_cast<size_t>(Existing)].get();
  } else {
    Records.push_back(std::make_unique<TFunction>());
    Records.NameKeys.push_back(NameKey(Upper.size(), Upper.empty() ? '\0' : Upper.front()));
    Record = Records.back().get();
    Record->Name = Upper;
  }
  Record->Description = std::string(Description);
  Record->ParamCount = ParamCount;
  Record->StackNeed = StackNeed;
  Record->ArgsOnStack = ArgsOnStack;
  Record->External = External;
  Record->CodeSize = CodeSize;
  Record->SaveFPU = SaveFPU;
  Record->Code = Code;
  Record->Reserved = Reserved;
  Record->Steps = Steps;
  Record->ArgsByEBX = ArgsByEBX;
  Record->Flags = Flags;
}

// Another registry (or the built-in list) that holds the records keeps its
// own reference, so a count of one means no one else can see them.
TFunctionsList::TRecords& TFunctionsList::OwnRecords() {
  if (Items_ == nullptr) {
    Items_ = TSlimShared<TRecords>::Make();
  } else if (Items_.use_count() > 1) {
    auto Copy = TSlimShared<TRecords>::Make();
    Copy->reserve(Items_->size() + 1);
    for (const auto& Record : *Items_) Copy->push_back(std::make_unique<TFunction>(*Record));
    Copy->NameKeys = Items_->NameKeys;
    Items_ = std::move(Copy);
  } else {
    // The last other holder let go, perhaps on another thread: its reads of
    // the records come before the changes made here.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *Items_;
}

bool TFunctionsList::Exists(std::string_view FunctionName) const {
  return IndexOf(FunctionName) >= 0;
}

uint64_t TFunctionsList::NameKey(size_t Length, char UpperFirst) {
  constexpr int kLetterBits = 8;
  return (static_cast<uint64_t>(Length) << kLetterBits) | static_cast<unsigned char>(UpperFirst);
}

int32_t TFunctionsList::IndexOf(std::string_view FunctionName) const {
  if (Items_ == nullptr) return -1;
  // The names are stored in upper case: compared letter by letter as upper
  // case, the length and the first letter first (a compile asks for each of
  // its calls, among the 36 built-in names and more).
  const char First = FunctionName.empty() ? '\0' : AsciiUpper(FunctionName.front());
  const uint64_t Key = NameKey(FunctionName.size(), First);
  const TRecords& Records = *Items_;
  const std::vector<uint64_t>& Keys = Records.NameKeys;
  for (size_t I = 0; I < Keys.size(); ++I) {
    if (Keys[I] != Key) continue;
    const std::string& Name = Records[I]->Name;
    if (std::equal(Name.begin(), Name.end(), FunctionName.begin(),
                   [](char Stored, char Asked) { return Stored == AsciiUpper(Asked); })) {
      return static_cast<int32_t>(I);
    }
  }
  return -1;
}

namespace {
[[noreturn]] void RaiseIndexError(int32_t Index) {
  throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
}
}  // namespace

int32_t TFunctionsList::GetParamCount(int32_t Index) const {
  const TFunction* Record = GetFunction(Index);
  return Record != nullptr ? Record->ParamCount : 0;
}

// Only the upper end is tolerated (none); a negative index is a caller's fault.
const TFunction* TFunctionsList::GetFunction(int32_t Index) const {
  if (Index < 0) RaiseIndexError(Index);
  if (Index >= Count()) return nullptr;
  return (*Items_)[static_cast<size_t>(Index)].get();
}

}  // namespace quorix
