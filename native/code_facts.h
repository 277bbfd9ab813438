// What code generation records about the image while it emits, so that the
// translation to x86-64 works from facts instead of guessing at bytes.
#pragma once

#include <algorithm>
#include <cstdint>

#include "extended.h"
#include "slim_list.h"

#pragma GCC visibility push(default)  // the public face: exported from a shared build

namespace quorix {

// Every live formula holds these nine lists, and most of them stay empty:
// hence 8-byte lists.
struct TCodeFacts {
  // Offsets, ascending, of the FF 15 a32 instructions that call an external routine; the
  // slot at a32 holds the routine's full address (8 bytes).
  TSlimList<int32_t> ExternalCalls;
  // [Start, End) of every copied template: built-in, user ArgsOnStack and
  // ArgsByEBX templates, and the bodies of power and the statistics functions. Inside them only the known instruction forms occur.
  struct TSpan {
    int32_t Start;
    int32_t End;
  };
  TSlimList<TSpan> Templates;
  // Offsets, ascending, of the fld tbyte [eax+d] / [esi+d] loads of parameters:
  // the only places the code reads the caller's values.
  TSlimList<int32_t> ParameterLoads;
  // The fld tbyte [a32] loads, ascending, of slots that hold a number or
  // constant written at compile time and never stored to afterwards.
  struct TConstantLoad {
    int32_t Offset;
    Extended Value;
  };
  TSlimList<TConstantLoad> ConstantLoads;
  // Offsets, ascending, of the 4-byte data addresses patched into the bodies
  // of power and the statistics functions (also listed among Templates): the
  // same body with other addresses translates alike. Also the immediates that
  // carry an argument block's address (mov ebx, A before a user template,
  // push A before an external call): where an immediate is an address.
  TSlimList<int32_t> AddressFields;
  // Templates whose loop runs as many times as an argument says, by the start
  // of their span, ascending: the factorial (|x| times) and the binomial
  // coefficient (K times). The native code bounds that argument in front of
  // them, so a hostile argument cannot keep an evaluation running for seconds.
  enum class TLoopCount : uint8_t { Factorial, Binomial };
  struct TCountedLoop {
    int32_t Start;
    TLoopCount Count;
  };
  TSlimList<TCountedLoop> CountedLoops;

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
  TSlimList<TAddressRange> Temporaries;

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
  TSlimList<TPowerBody> PowerBodies;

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
  TSlimList<TStatisticsBody> StatisticsBodies;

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
