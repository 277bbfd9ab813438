// Blocks of rows on oneTBB's pool: an arena of the asked concurrency, and
// parallel_for over the block indexes, so that a thread that finishes early
// takes blocks from the others.
#include "quorix/bulk_threads.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>

namespace quorix {

unsigned HardwareThreads() {
  static const unsigned Count = static_cast<unsigned>(std::max(1, oneapi::tbb::info::default_concurrency()));
  return Count;
}

void ForEachBlock(size_t Count, size_t BlockRows, unsigned Threads,
                  const std::function<void(size_t First, size_t Rows)>& Block) {
  const size_t Blocks = (Count + BlockRows - 1) / BlockRows;
  const auto RunBlock = [&](size_t Index) {
    const size_t First = Index * BlockRows;
    Block(First, std::min(BlockRows, Count - First));
  };
  if (Threads <= 1 || Blocks <= 1 || HardwareThreads() == 1) {
    for (size_t Index = 0; Index < Blocks; ++Index) RunBlock(Index);
    return;
  }
  // More threads than the hardware has would only take turns.
  const auto Concurrency = static_cast<int>(std::min<size_t>({Threads, HardwareThreads(), Blocks}));
  oneapi::tbb::task_arena Arena(Concurrency);
  Arena.execute([&] {
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<size_t>(0, Blocks),
                              [&](const oneapi::tbb::blocked_range<size_t>& Range) {
                                for (size_t Index = Range.begin(); Index != Range.end(); ++Index) RunBlock(Index);
                              });
  });
}

}  // namespace quorix
