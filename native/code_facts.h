// What code generation records about the image while it emits, so that the
// translation to x86-64 works from facts instead of guessing at bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "extended.h"

#pragma GCC visibility push(default)  // the public face: exported from a shared build

namespace quorix {

// One kind of fact, in order: what std::vector offers the emission and the
// translation, in 8 bytes. Every live formula holds nine such lists and most
// of them stay empty, so the count and the room stand in front of the items,
// in their block, instead of in the list. Like std::vector's, clear keeps the
// block for the next compile.
template <class TFact>
class TFactList {
  static_assert(std::is_trivially_copyable_v<TFact> && alignof(TFact) <= alignof(std::max_align_t));

 public:
  using value_type = TFact;
  using iterator = TFact*;
  using const_iterator = const TFact*;

  TFactList() = default;
  TFactList(std::initializer_list<TFact> Facts) { Append(Facts.begin(), Facts.size()); }
  TFactList(const TFactList& Other) { Append(Other.data(), Other.size()); }
  TFactList(TFactList&& Other) noexcept : Head_(std::exchange(Other.Head_, nullptr)) {}
  TFactList& operator=(const TFactList& Other) {
    if (this != &Other) {
      clear();
      Append(Other.data(), Other.size());
    }
    return *this;
  }
  TFactList& operator=(TFactList&& Other) noexcept {
    std::swap(Head_, Other.Head_);
    return *this;
  }
  TFactList& operator=(std::initializer_list<TFact> Facts) {
    clear();
    Append(Facts.begin(), Facts.size());
    return *this;
  }
  ~TFactList() { ::operator delete(Head_); }

  size_t size() const { return Head_ != nullptr ? Head_->Size : 0; }
  size_t capacity() const { return Head_ != nullptr ? Head_->Capacity : 0; }
  bool empty() const { return size() == 0; }
  TFact* data() { return Head_ != nullptr ? FactsOf(Head_) : nullptr; }
  const TFact* data() const { return Head_ != nullptr ? FactsOf(Head_) : nullptr; }
  TFact* begin() { return data(); }
  TFact* end() { return data() + size(); }
  const TFact* begin() const { return data(); }
  const TFact* end() const { return data() + size(); }
  TFact& operator[](size_t Index) { return data()[Index]; }
  const TFact& operator[](size_t Index) const { return data()[Index]; }
  TFact& back() { return data()[size() - 1]; }
  const TFact& back() const { return data()[size() - 1]; }

  void push_back(const TFact& Fact) {
    if (size() == capacity()) reserve(std::max<size_t>(1, 2 * capacity()));
    FactsOf(Head_)[Head_->Size++] = Fact;
  }
  void reserve(size_t Count) {
    if (Count <= capacity()) return;
    auto* Grown = static_cast<THead*>(::operator new(kFactsAt + Count * sizeof(TFact)));
    Grown->Size = static_cast<uint32_t>(size());
    Grown->Capacity = static_cast<uint32_t>(Count);
    if (Head_ != nullptr) std::memcpy(FactsOf(Grown), FactsOf(Head_), Head_->Size * sizeof(TFact));
    ::operator delete(Head_);
    Head_ = Grown;
  }
  void clear() {
    if (Head_ != nullptr) Head_->Size = 0;
  }
  // The block fitted to the facts, none when there are none.
  void shrink_to_fit() {
    if (size() == capacity()) return;
    TFactList Fitted;
    Fitted.Append(data(), size());
    *this = std::move(Fitted);
  }

  friend bool operator==(const TFactList& A, const TFactList& B) {
    return std::equal(A.begin(), A.end(), B.begin(), B.end());
  }
  bool operator==(const std::vector<TFact>& Other) const {
    return std::equal(begin(), end(), Other.begin(), Other.end());
  }

 private:
  struct THead {
    uint32_t Size;
    uint32_t Capacity;
  };
  // The facts follow the head, aligned as they need.
  static constexpr size_t kFactsAt = (sizeof(THead) + alignof(TFact) - 1) / alignof(TFact) * alignof(TFact);
  static TFact* FactsOf(THead* Head) {
    return std::launder(reinterpret_cast<TFact*>(reinterpret_cast<std::byte*>(Head) + kFactsAt));
  }
  static const TFact* FactsOf(const THead* Head) { return FactsOf(const_cast<THead*>(Head)); }
  void Append(const TFact* Facts, size_t Count) {
    if (Count == 0) return;
    reserve(size() + Count);
    std::memcpy(FactsOf(Head_) + Head_->Size, Facts, Count * sizeof(TFact));
    Head_->Size += static_cast<uint32_t>(Count);
  }

  THead* Head_ = nullptr;
};

struct TCodeFacts {
  // Offsets, ascending, of the FF 15 a32 instructions that call an external routine; the
  // slot at a32 holds the routine's full address (8 bytes).
  TFactList<int32_t> ExternalCalls;
  // [Start, End) of every copied template: built-in, user ArgsOnStack and
  // ArgsByEBX templates, and the bodies of power and the statistics functions. Inside them only the known instruction forms occur.
  struct TSpan {
    int32_t Start;
    int32_t End;
  };
  TFactList<TSpan> Templates;
  // Offsets, ascending, of the fld tbyte [eax+d] / [esi+d] loads of parameters:
  // the only places the code reads the caller's values.
  TFactList<int32_t> ParameterLoads;
  // The fld tbyte [a32] loads, ascending, of slots that hold a number or
  // constant written at compile time and never stored to afterwards.
  struct TConstantLoad {
    int32_t Offset;
    Extended Value;
  };
  TFactList<TConstantLoad> ConstantLoads;
  // Offsets, ascending, of the 4-byte data addresses patched into the bodies
  // of power and the statistics functions (also listed among Templates): the
  // same body with other addresses translates alike. Also the immediates that
  // carry an argument block's address (mov ebx, A before a user template,
  // push A before an external call): where an immediate is an address.
  TFactList<int32_t> AddressFields;
  // Templates whose loop runs as many times as an argument says, by the start
  // of their span, ascending: the factorial (|x| times) and the binomial
  // coefficient (K times). The native code bounds that argument in front of
  // them, so a hostile argument cannot keep an evaluation running for seconds.
  enum class TLoopCount : uint8_t { Factorial, Binomial };
  struct TCountedLoop {
    int32_t Start;
    TLoopCount Count;
  };
  TFactList<TCountedLoop> CountedLoops;

  // The counted loop whose template starts at Start, if any.
  const TCountedLoop* CountedLoopAt(int32_t Start) const {
    auto It = std::lower_bound(CountedLoops.begin(), CountedLoops.end(), Start,
                               [](const TCountedLoop& Loop, int32_t At) { return Loop.Start < At; });
    return It != CountedLoops.end() && It->Start == Start ? &*It : nullptr;
  }

  // The slots the code writes while it runs (spilled and parked values,
  // argument blocks, power's scratch, the values saved around an external
  // routine), as ascending, disjoint [Start, End) ranges of image addresses.
  // The native code keeps them in each call's own frame, so that one compiled
  // formula runs on any number of threads at once.
  struct TAddressRange {
    uint32_t Start;
    uint32_t End;
  };
  TFactList<TAddressRange> Temporaries;

  // Slots are handed out in ascending order: a slot right behind the last
  // range joins it.
  void AddTemporary(uint32_t Start, uint32_t Size) {
    if (!Temporaries.empty() && Temporaries.back().End == Start) {
      Temporaries.back().End = Start + Size;
    } else {
      Temporaries.push_back({Start, Start + Size});
    }
  }
  // The range holding Address, or null.
  const TAddressRange* TemporaryAt(int64_t Address) const {
    auto It = std::upper_bound(Temporaries.begin(), Temporaries.end(), Address,
                               [](int64_t A, const TAddressRange& R) { return A < static_cast<int64_t>(R.Start); });
    if (It == Temporaries.begin()) return nullptr;
    --It;
    return Address < static_cast<int64_t>(It->End) ? &*It : nullptr;
  }

  // Power bodies, which the translation replaces: BaseAt and ExponentAt
  // are the image offsets of 4-byte fields of the body that hold the base's
  // and the exponent's addresses; Known says that the exponent is a number
  // written at compile time (stored into the block right before the body),
  // Exponent its value. By Start, ascending.
  struct TPowerBody {
    int32_t Start;
    int32_t BaseAt;
    int32_t ExponentAt;
    bool Known;
    Extended Exponent;
  };
  TFactList<TPowerBody> PowerBodies;

  const TPowerBody* PowerBodyAt(int32_t Start) const {
    auto It = std::lower_bound(PowerBodies.begin(), PowerBodies.end(), Start,
                               [](const TPowerBody& Power, int32_t At) { return Power.Start < At; });
    return It != PowerBodies.end() && It->Start == Start ? &*It : nullptr;
  }

  // Bodies of sum, mean and the variance family: from Start (where EBX holds
  // the block and EDX its length) to End (the body's end), the statistic
  // (statistics_kernel.h's TStatistic) and the x87 values below them, which
  // the native code moves aside while the kernel runs. By Start, ascending.
  struct TStatisticsBody {
    int32_t Start;
    int32_t End;
    int32_t Statistic;
    int32_t LiveDepth;
  };
  TFactList<TStatisticsBody> StatisticsBodies;

  const TStatisticsBody* StatisticsBodyWithin(int32_t Start, int32_t End) const {
    auto It = std::lower_bound(StatisticsBodies.begin(), StatisticsBodies.end(), Start,
                               [](const TStatisticsBody& Body, int32_t At) { return Body.Start < At; });
    return It != StatisticsBodies.end() && It->Start < End ? &*It : nullptr;
  }

  void Clear() {
    ExternalCalls.clear();
    Templates.clear();
    ParameterLoads.clear();
    ConstantLoads.clear();
    AddressFields.clear();
    CountedLoops.clear();
    PowerBodies.clear();
    StatisticsBodies.clear();
    Temporaries.clear();
  }
};

}  // namespace quorix

#pragma GCC visibility pop
