// Named constants: the user's streamed Constants list (TConstantsList) and the
// component's ConstantList with its substring order (AddConstant, SortConstants).
#include "quorix/constants.h"

#include <atomic>
#include <cmath>
#include <set>
#include <utility>

#include "platform/float_environment.h"
#include "quorix/function_registry.h"
#include "quorix/quorix.h"

namespace quorix {

namespace {

constexpr const char* kIllegalNameMessage =
    "Illegal character in constants name or first character invalid !";

// The tokenizer could never read such a name back: it would split at the
// separator or take the leading digit for a number. An empty name has no first
// character and is refused as well.
bool IsValidConstantName(std::string_view Name) {
  if (Name.empty()) return false;
  if (Name.front() >= '0' && Name.front() <= '9') return false;
  return Name.find_first_of(",.()") == std::string_view::npos;
}

// The text kept for a value given without one: general format, 18 digits.
std::string FormattedValue(const Extended& Value) {
  return FloatToStrF(Value, TFloatFormat::ffGeneral, 18, 0);
}

// The x87's own log10(2) and ln(2); the library computes LG2 and LN2 from them.
long double X87Log10Of2() {
  long double Result;
  __asm__("fldlg2" : "=t"(Result));
  return Result;
}

long double X87LnOf2() {
  long double Result;
  __asm__("fldln2" : "=t"(Result));
  return Result;
}

}  // namespace

// ---- TConstantsList -----------------------------------------------------------

// The owner only mirrors the library's constructor; nothing needs it.
TConstantsList::TConstantsList(TComponent* /*Owner*/) {}

TConstantsList::~TConstantsList() { ConstantItems.clear(); }

TConstant* TConstantsList::GetConstant(int32_t Index) const {
  if (Index < 0 || Index >= Count_) {
    throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
  }
  return ConstantItems[static_cast<size_t>(Index)].get();
}

void TConstantsList::Add(std::string_view Name, std::string_view Text, const Extended& Value) {
  if (!IsValidConstantName(Name)) throw EConstantsError(kIllegalNameMessage);
  const std::string Upper = UpperCase(Name);
  std::string StoredText = Text.empty() ? FormattedValue(Value) : std::string(Text);

  TConstant* Existing = nullptr;
  for (const auto& Item : ConstantItems) {
    if (UpperCase(Item->Name) == Upper) {
      Existing = Item.get();
      break;
    }
  }
  if (Existing != nullptr) {
    Existing->Value = Value;
    Existing->Text = std::move(StoredText);
  } else {
    auto Item = std::make_unique<TConstant>();
    Item->Name = Upper;
    Item->Value = Value;
    Item->Text = std::move(StoredText);
    ConstantItems.push_back(std::move(Item));
  }
  Count_ = static_cast<int32_t>(ConstantItems.size());
}

// Copies, never shares: each list owns its own items, so no item can be
// destroyed twice. Names are checked before anything changes.
void TConstantsList::Assign(const TConstantsList& Source) {
  if (&Source == this) return;
  std::vector<std::unique_ptr<TConstant>> Copies;
  Copies.reserve(Source.ConstantItems.size());
  for (const auto& Item : Source.ConstantItems) {
    if (!IsValidConstantName(Item->Name)) throw EConstantsError(kIllegalNameMessage);
    Copies.push_back(std::make_unique<TConstant>(*Item));
  }
  ConstantItems = std::move(Copies);
  Count_ = static_cast<int32_t>(ConstantItems.size());
}

// "Items" is always written, so an empty list is stored too (as list begin and
// list end) and reading the form finds the property it expects.
void TConstantsList::DefineProperties(TFiler& Filer) {
  TPersistent::DefineProperties(Filer);
  Filer.DefineProperty(
      "Items", [this](TReader& Reader) { ReadItems(Reader); },
      [this](TWriter& Writer) { WriteItems(Writer); }, /*HasData=*/true);
}

// Not emptied first: stored constants update those of the same name.
void TConstantsList::ReadItems(TReader& Reader) {
  Reader.ReadListBegin();
  while (!Reader.EndOfList()) {
    const std::string ItemName = Reader.ReadString();
    const Extended ItemValue = Reader.ReadFloat();
    const std::string ItemText = Reader.ReadString();
    Add(ItemName, ItemText, ItemValue);
  }
  Reader.ReadListEnd();
}

void TConstantsList::WriteItems(TWriter& Writer) const {
  Writer.WriteListBegin();
  for (const auto& Item : ConstantItems) {
    Writer.WriteString(Item->Name);
    Writer.WriteFloat(Item->Value);
    Writer.WriteString(Item->Text);
  }
  Writer.WriteListEnd();
}

// ---- ConstantList ---------------------------------------------------------------

namespace {
const TKonstanteList::TItems& NoItems() {
  static const TKonstanteList::TItems* const Empty = new TKonstanteList::TItems;
  return *Empty;
}
}  // namespace

const TKonstanteList::TItems& TKonstanteList::Items() const { return Items_ == nullptr ? NoItems() : *Items_; }

// Another list (or the built-in one) that holds the items keeps its own
// reference, so a count of one means no one else can see them.
TKonstanteList::TItems& TKonstanteList::Own() {
  if (Items_ == nullptr) {
    Items_ = TSlimShared<TItems>::Make();
  } else if (Items_.use_count() > 1) {
    auto Copy = TSlimShared<TItems>::Make();
    Copy->reserve(Items_->size() + 1);
    for (const auto& Item : *Items_) Copy->push_back(std::make_unique<TKonstante>(*Item));
    Items_ = std::move(Copy);
  } else {
    // The last other holder let go, perhaps on another thread: its reads of
    // the items come before the changes made here.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *Items_;
}

namespace {

// The seven, made once, through AddConstant on a component of their own;
// every component shares them until it adds a constant.
const TKonstanteList& BuiltinConstants() {
  static const TKonstanteList* const List = [] {
    // The values must not depend on the control word of whoever creates the
    // first component, and an inexact result must not trap where that caller
    // unmasked the precision exception.
    TDefaultFloatingPoint Guard;
    auto* Built = new TKonstanteList;  // never destroyed: static components outlive it
    TKonstanteList::TItems& Items = Built->Own();
    auto Add = [&](const char* Name, const char* Description, const Extended& Value) {
      auto Item = std::make_unique<TKonstante>();
      Item->Name = Name;
      Item->Description = Description;
      Item->Value = Value;
      Items.push_back(std::move(Item));
    };
    // The x87's fldpi value, bit for bit. None of the names lies in another,
    // so this order is the sorted one.
    Add("PI", "PI=3.14159265359...", Extended::FromBits(0xC90FDAA22168C235ULL, 0x4000));
    Add("ONE", "Constant 1.0", 1.0L);
    Add("L2E", "Constant log2(e)", log2l(expl(1.0L)));
    Add("L2T", "Constant log2(10)", log2l(10.0L));
    Add("LG2", "Constant log10(2)", X87Log10Of2() * log2l(2.0L));
    Add("LN2", "Constant ln(2)", X87LnOf2() * log2l(2.0L));
    Add("ZERO", "Constant 0.0", 0.0L);
    return Built;
  }();
  return *List;
}

}  // namespace

void AddBuiltinConstants(TQuorix& Component) { Component.ConstantList.Share(BuiltinConstants()); }

namespace {

using TKonstanten = std::vector<std::unique_ptr<TKonstante>>;

// The earlier name lies in the later one: the pair is out of order.
bool OutOfOrder(const TKonstante& Earlier, const TKonstante& Later) {
  return Earlier.Name != Later.Name && Later.Name.find(Earlier.Name) != std::string::npos;
}

// The sweeps of SortConstants, with the same exchanges in the same order, on a
// list that was in order before the names at Changed were written. Two
// contents that both still stand where they stood then keep their order, so
// an unmoved name can only be out of order with a moved one: for it only the
// moved places are searched, and only a moved name is compared with every
// later one. Each sweep costs the list's length times the number of moved
// names, not the list's length squared.
void SortAfterChange(TKonstanten& List, std::initializer_list<size_t> Changed) {
  std::set<size_t> Moved(Changed);
  auto FirstLaterOutOfOrder = [&](size_t I) -> size_t {
    if (Moved.count(I) != 0) {
      for (size_t J = I + 1; J < List.size(); ++J) {
        if (OutOfOrder(*List[I], *List[J])) return J;
      }
      return List.size();
    }
    for (auto J = Moved.upper_bound(I); J != Moved.end(); ++J) {
      if (OutOfOrder(*List[I], *List[*J])) return *J;
    }
    return List.size();
  };
  bool Exchanged = true;
  while (Exchanged) {
    Exchanged = false;
    for (size_t I = 0; I + 1 < List.size(); ++I) {
      const size_t J = FirstLaterOutOfOrder(I);
      if (J == List.size()) continue;
      std::swap(*List[I], *List[J]);
      Moved.insert(I);
      Moved.insert(J);
      Exchanged = true;
    }
  }
}

}  // namespace

// A name that contains an existing shorter name takes that item's place, and the
// shorter one moves to the end, so the tokenizer still meets the longer first.
// The list keeps its order between calls, so the sort only has to look at the
// names that moved (SortAfterChange); a thousand names that contain each other
// are added in milliseconds instead of seconds.
void TQuorix::AddConstant(std::string_view ConstantName, std::string_view Description,
                          const Extended& Value) {
  TKonstanten& Items = ConstantList.Own();
  const std::string Upper = UpperCase(ConstantName);
  for (const auto& Item : Items) {
    if (Item->Name == Upper) {
      Item->Value = Value;
      Item->Description = Description;
      return;  // no name changed
    }
  }
  for (size_t I = 0; I < Items.size(); ++I) {
    TKonstante& Item = *Items[I];
    if (Upper.find(Item.Name) != std::string::npos) {
      auto Moved = std::make_unique<TKonstante>(Item);
      Item.Name = Upper;
      Item.Description = Description;
      Item.Value = Value;
      Items.push_back(std::move(Moved));
      SortAfterChange(Items, {I, Items.size() - 1});
      return;
    }
  }
  auto Item = std::make_unique<TKonstante>();
  Item->Name = Upper;
  Item->Description = Description;
  Item->Value = Value;
  Items.push_back(std::move(Item));
  SortAfterChange(Items, {Items.size() - 1});
}

// Sweeps end because every exchange moves a strictly longer name forward. Equal
// names would swap for ever, so they are left alone (AddConstant never makes
// two, but ConstantList is open to callers).
void TQuorix::SortConstants() {
  TKonstanten& Items = ConstantList.Own();
  if (Items.size() <= 1) return;
  bool Changed = true;
  while (Changed) {
    Changed = false;
    for (size_t I = 0; I + 1 < Items.size(); ++I) {
      for (size_t J = I + 1; J < Items.size(); ++J) {
        TKonstante& Earlier = *Items[I];
        TKonstante& Later = *Items[J];
        if (Earlier.Name != Later.Name && Later.Name.find(Earlier.Name) != std::string::npos) {
          std::swap(Earlier, Later);
          Changed = true;
          break;
        }
      }
    }
  }
}

}  // namespace quorix
