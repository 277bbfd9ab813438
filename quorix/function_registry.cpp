// PLACEHOLDER until the registry lands.
#include "quorix/function_registry.h"
// Upper-cases a copy of the text byte for byte, so the result keeps the length that ConstantNameAt
// takes from the original name.
std::string UpperCase(std::string_view Text) {
  std::string R(Text);
  // No locale is consulted: 'c' is 'a' + 2 and becomes 'A' + 2, 'C', while digits and non-ASCII
  // bytes stay.
  for (char& C : R) if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
  return R;
}
void TFunctionsList::Add(std::string_view, int32_t, uint8_t, uint8_t, std::string_view, int32_t, int32_t, const void*, int32_t, uint8_t, uint8_t, uint8_t, uint8_t) {}
bool TFunctionsList::Exists(std::string_view) const { return false; }
int32_t TFunctionsList::IndexOf(std::string_view) const { return -1; }
int32_t TFunctionsList::GetParamCount(int32_t) const { return 0; }
TFunction* TFunctionsList::GetFunction(int32_t) const { return nullptr; }
