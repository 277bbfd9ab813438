// Named constants: the component's ConstantList (built-in and AddConstant) and
// the user's streamed Constants list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "native/extended.h"
#include "native/slim_list.h"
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

// The component's ConstantList: a list of TKonstante that owns its items,
// shared until changed. Every component starts from the one list of built-in
// constants; the first change through a non-const access (AddConstant, a
// caller's push_back or clear, a non-const element) copies it, so a change
// never shows in another component. Items seen through a const access may be
// shared: not to be changed.
class TKonstanteList {
 public:
  using TItems = std::vector<std::unique_ptr<TKonstante>>;

  size_t size() const { return Items_ == nullptr ? 0 : Items_->size(); }
  bool empty() const { return size() == 0; }
  const std::unique_ptr<TKonstante>& operator[](size_t I) const { return (*Items_)[I]; }
  std::unique_ptr<TKonstante>& operator[](size_t I) { return Own()[I]; }
  TItems::const_iterator begin() const { return Items().begin(); }
  TItems::const_iterator end() const { return Items().end(); }
  TItems::iterator begin() { return Own().begin(); }
  TItems::iterator end() { return Own().end(); }
  void push_back(std::unique_ptr<TKonstante> Item) { Own().push_back(std::move(Item)); }
  void clear() { Own().clear(); }

  // This list now holds what Source holds, shared until either changes.
  void Share(const TKonstanteList& Source) { Items_ = Source.Items_; }
  // Lets go of the items: destroyed with the last list that holds them.
  void Release() { Items_.reset(); }
  // The items, read-only, shared or not.
  const TItems& Items() const;
  // This list's own items: a copy when they are shared.
  TItems& Own();

 private:
  TSlimShared<TItems> Items_;  // 8 bytes: a live formula holds both lists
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
