// Named constants: the component's ConstantList (built-in and AddConstant) and
// the user's streamed Constants list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "native/extended.h"
#include "platform/classes.h"
#include "platform/sysutils.h"

#pragma GCC visibility push(default)  // the public face: exported from a shared build

namespace quorix {

class EConstantsError : public Exception {
 public:
  using Exception::Exception;
};

struct TKonstante {
  std::string Name;  // upper case
  std::string Description;
  Extended Value;
};

struct TConstant {
  std::string Name;  // upper case
  Extended Value;
  std::string Text;
};

class TConstantsList : public TPersistent {
 public:
  explicit TConstantsList(TComponent* Owner);
  ~TConstantsList() override;
  TConstantsList(const TConstantsList&) = delete;
  TConstantsList& operator=(const TConstantsList&) = delete;

  TConstant* GetConstant(int32_t Index) const;  // EListError outside 0..Count()-1
  void Add(std::string_view Name, std::string_view Text, const Extended& Value);
  int32_t Count() const { return Count_; }
  // Copies Source's items into this list (through Add, so names are checked).
  void Assign(const TConstantsList& Source);

  void DefineProperties(TFiler& Filer) override;  // the pseudo-property "Items"
  void ReadItems(TReader& Reader);
  void WriteItems(TWriter& Writer) const;

  std::vector<std::unique_ptr<TConstant>> ConstantItems;

 private:
  int32_t Count_ = 0;
};

class TQuorix;
// Adds PI, ONE, L2E, L2T, LG2, LN2, ZERO in this order (constructor step).
void AddBuiltinConstants(TQuorix& Component);

}  // namespace quorix

#pragma GCC visibility pop
