// Blocks of rows on oneTBB's pool: parallel_for over the block indexes in an
// arena of the asked concurrency, so that a thread that finishes early takes
// blocks from the others. The arenas live as long as the process, one per
// concurrency asked for: an arena made and destroyed per call leaves memory
// behind in oneTBB that is never given back, and costs its set-up every call.
#include "quorix/bulk/bulk_threads.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace quorix {

namespace {

// More arenas than this share the largest: a machine with more processors
// still gets them all through Threads 0, asked counts beyond it are rounded down.
constexpr unsigned kMostArenas = 256;

unsigned DefaultConcurrency() {
  static const unsigned Count = static_cast<unsigned>(std::max(1, oneapi::tbb::info::default_concurrency()));
  return Count;
}

// QUORIX_NUM_THREADS as a count from 1 up, or 0 when unset or not such a number.
unsigned ThreadLimitFromEnvironment() {
  const char* Text = std::getenv("QUORIX_NUM_THREADS");
  if (Text == nullptr) return 0;
  const char* End = Text + std::strlen(Text);
  unsigned Limit = 0;
  const auto [Stop, Error] = std::from_chars(Text, End, Limit);
  if (Error != std::errc() || Stop != End || Limit == 0) return 0;
  return Limit;
}

oneapi::tbb::task_arena& ArenaOf(unsigned Concurrency) {
  static std::array<std::atomic<oneapi::tbb::task_arena*>, kMostArenas + 1> Arenas{};
  static std::mutex Making;
  Concurrency = std::min(Concurrency, kMostArenas);
  std::atomic<oneapi::tbb::task_arena*>& Slot = Arenas[Concurrency];
  if (oneapi::tbb::task_arena* Made = Slot.load(std::memory_order_acquire)) return *Made;
  const std::lock_guard<std::mutex> Lock(Making);
  if (oneapi::tbb::task_arena* Made = Slot.load(std::memory_order_acquire)) return *Made;
  // Never freed: the arenas serve calls until the process ends, and oneTBB
  // may not be torn down from a static destructor while its workers run.
  auto* Made = new oneapi::tbb::task_arena(static_cast<int>(Concurrency));
  Slot.store(Made, std::memory_order_release);
  return *Made;
}

}  // namespace

unsigned CurrentThreadCount() {
  const unsigned Limit = ThreadLimitFromEnvironment();
  return Limit == 0 ? DefaultConcurrency() : std::min(Limit, DefaultConcurrency());
}

void ForEachBlock(size_t Begin, size_t End, size_t BlockRows, unsigned Threads,
                  const std::function<void(size_t First, size_t Rows)>& Block) {
  if (End <= Begin) return;
  const size_t Blocks = (End - Begin - 1) / BlockRows + 1;
  const auto RunBlock = [&](size_t Index) {
    const size_t First = Begin + Index * BlockRows;
    Block(First, std::min(BlockRows, End - First));
  };
  // More threads than the processors allowed would only take turns.
  const auto Concurrency =
      Threads <= 1 ? 1U : static_cast<unsigned>(std::min<size_t>({Threads, CurrentThreadCount(), Blocks}));
  if (Concurrency <= 1) {
    for (size_t Index = 0; Index < Blocks; ++Index) RunBlock(Index);
    return;
  }
  ArenaOf(Concurrency).execute([&] {
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<size_t>(0, Blocks),
                              [&](const oneapi::tbb::blocked_range<size_t>& Range) {
                                for (size_t Index = Range.begin(); Index != Range.end(); ++Index) RunBlock(Index);
                              });
  });
}

}  // namespace quorix
