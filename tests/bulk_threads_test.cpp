// The threads of CalcColumns: Threads 0 stands for CurrentThreads() (oneTBB's
// default concurrency, which follows the affinity mask, capped by
// QUORIX_NUM_THREADS), and a call takes only the threads its work pays for.
// CTest runs this file once more under `taskset -c 0,1`.
#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorix/quorix.h"

using namespace quorix;

namespace {

std::mutex SeenLock;
std::set<std::thread::id> SeenThreads;
std::atomic<int> Call{0};
thread_local int NotedCall = -1;

// Notes the thread that runs the row, once a call, after Args[0]
// microseconds of work.
long double NoteThread(const Extended* Args, int32_t /*High*/) {
  const auto Microseconds = static_cast<double>(static_cast<long double>(Args[0]));
  if (Microseconds > 0) {
    const auto Until = std::chrono::steady_clock::now() + std::chrono::duration<double, std::micro>(Microseconds);
    while (std::chrono::steady_clock::now() < Until) {
    }
  }
  if (NotedCall != Call.load()) {
    NotedCall = Call.load();
    const std::lock_guard<std::mutex> Lock(SeenLock);
    SeenThreads.insert(std::this_thread::get_id());
  }
  return 1;
}

// The threads that ran Count rows of Microseconds each, at most Threads.
std::set<std::thread::id> ThreadsOfCall(size_t Count, double Microseconds, unsigned Threads) {
  TQuorix Q(nullptr);
  Q.AddFunction("note", 1, "The thread of the row", &NoteThread);
  Q.SetFormula("note(x)");
  TQuorixError Error;
  Q.Compile(Error);
  EXPECT_EQ(Error.Code, 0) << Error.Message;
  const std::vector<double> X(Count, Microseconds);
  const std::array<const double*, 1> Columns = {X.data()};
  std::vector<double> Results(Count);
  SeenThreads.clear();
  ++Call;
  Q.CalcColumns(Columns, Count, Results.data(), {.Threads = Threads});
  return SeenThreads;
}

unsigned ProcessorsInMask() {
  cpu_set_t Mask;
  CPU_ZERO(&Mask);
  if (sched_getaffinity(0, sizeof Mask, &Mask) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&Mask));
}

// QUORIX_NUM_THREADS set for one test, removed afterwards.
class TThreadLimit {
 public:
  explicit TThreadLimit(const char* Value) { setenv("QUORIX_NUM_THREADS", Value, 1); }
  ~TThreadLimit() { unsetenv("QUORIX_NUM_THREADS"); }
  TThreadLimit(const TThreadLimit&) = delete;
  TThreadLimit& operator=(const TThreadLimit&) = delete;
};

TEST(BulkThreadsTest, ThreadsZeroIsTheAffinityMask) {
  unsetenv("QUORIX_NUM_THREADS");
  const unsigned Processors = ProcessorsInMask();
  ASSERT_GT(Processors, 0u);
  EXPECT_EQ(CurrentThreads(), Processors) << "hardware threads: " << std::thread::hardware_concurrency();
  // A call with work for many threads takes no more than the mask allows.
  const auto Threads = ThreadsOfCall(4000, 50, 0);
  EXPECT_LE(Threads.size(), Processors);
  if (Processors > 1) {
    EXPECT_GT(Threads.size(), 1u);
  }
}

TEST(BulkThreadsTest, TheEnvironmentCapsThreadsZero) {
  unsetenv("QUORIX_NUM_THREADS");
  const unsigned Default = CurrentThreads();
  const struct {
    const char* Value;
    unsigned Expected;
  } Cases[] = {
      {"1", 1},
      {"2", std::min(2u, Default)},
      {"100000", Default},  // beyond the machine: the machine's
      // Not a whole number from 1 up: ignored.
      {"0", Default},
      {"", Default},
      {"-2", Default},
      {"3x", Default},
      {" 2", Default},
      {"two", Default},
      {"99999999999999999999999", Default},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::string("QUORIX_NUM_THREADS=\"") + Case.Value + "\"");
    const TThreadLimit Limit(Case.Value);
    EXPECT_EQ(CurrentThreads(), Case.Expected);
  }
  const TThreadLimit One("1");
  const auto Threads = ThreadsOfCall(4000, 20, 0);
  ASSERT_EQ(Threads.size(), 1u);
  EXPECT_EQ(*Threads.begin(), std::this_thread::get_id());
  if (Default >= 2) {
    const TThreadLimit Two("2");
    EXPECT_EQ(ThreadsOfCall(4000, 50, 0).size(), 2u);
    // An explicit count is capped by the limit too.
    EXPECT_EQ(ThreadsOfCall(4000, 50, 8).size(), 2u);
  }
}

TEST(BulkThreadsTest, ASmallCallStaysOnTheCallersThread) {
  unsetenv("QUORIX_NUM_THREADS");
  // Rows of a cheap formula: some tens of microseconds in all.
  for (const size_t Count : {size_t{10}, size_t{256}, size_t{2000}}) {
    SCOPED_TRACE("count " + std::to_string(Count));
    for (const unsigned Threads : {0u, 4u}) {
      const auto Ran = ThreadsOfCall(Count, 0, Threads);
      ASSERT_EQ(Ran.size(), 1u);
      EXPECT_EQ(*Ran.begin(), std::this_thread::get_id());
    }
  }
  // The same rows, each of 20 microseconds, pay for the threads asked.
  if (CurrentThreads() >= 3) {
    EXPECT_GE(ThreadsOfCall(2000, 20, 3).size(), 2u);
  }
}

}  // namespace
