// The threads of bulk evaluation: blocks of rows spread over a pool. The one
// file that knows the pool (oneTBB); bulk evaluation sees only this call.
#pragma once

#include <cstddef>
#include <functional>

namespace quorix {

// The hardware threads Threads 0 stands for.
unsigned HardwareThreads();

// Calls Block(First, Rows) once for every block of BlockRows rows of
// [0, Count) (the last one shorter), on at most Threads threads (and no
// more than the hardware has), the caller's among them; Threads 1 runs every block on the caller's thread, in
// order. Returns when every block has run. Block must not throw.
void ForEachBlock(size_t Count, size_t BlockRows, unsigned Threads,
                  const std::function<void(size_t First, size_t Rows)>& Block);

}  // namespace quorix
