// The threads of bulk evaluation: blocks of rows spread over a pool. The one
// file that knows the pool (oneTBB); bulk evaluation sees only these calls.
#pragma once

#include <cstddef>
#include <functional>

namespace quorix {

// The threads Threads 0 stands for: oneTBB's default concurrency (the
// processors the process's affinity mask allows), capped by the environment
// variable QUORIX_NUM_THREADS when it holds a whole number from 1 up (any
// other value is ignored). Read at every call.
unsigned CurrentThreadCount();

// Calls Block(First, Rows) once for every block of BlockRows rows of
// [Begin, End) (the last one shorter), on at most Threads threads (never
// more than CurrentThreadCount()), the caller's among them; Threads 1 runs
// every block on the caller's thread, in order. Returns when every block
// has run. Block must not throw.
void ForEachBlock(size_t Begin, size_t End, size_t BlockRows, unsigned Threads,
                  const std::function<void(size_t First, size_t Rows)>& Block);

}  // namespace quorix
