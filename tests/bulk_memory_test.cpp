// Memory of CalcColumns under load: six threads calling it at once, each call
// spreading over the pool, for half a minute. The resident size may grow
// while the pool and the allocator warm up, then must stay flat: a resource
// made per call and never given back shows here as steady growth.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "quorix/quorix.h"

using namespace quorix;

namespace {

#ifdef QUORIX_SANITIZED
constexpr std::chrono::seconds kWarmUp{3};
constexpr std::chrono::seconds kMeasured{6};
#else
constexpr std::chrono::seconds kWarmUp{10};
constexpr std::chrono::seconds kMeasured{20};
#endif
constexpr int kCallers = 6;
constexpr double kMostGrowthBytes = 50.0 * 1024 * 1024;

double ResidentBytes() {
  long Pages = 0, Resident = 0;
  FILE* Statm = std::fopen("/proc/self/statm", "r");
  if (Statm == nullptr) return -1;
  const int Read = std::fscanf(Statm, "%ld %ld", &Pages, &Resident);
  std::fclose(Statm);
  return Read == 2 ? static_cast<double>(Resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) : -1;
}

TEST(BulkMemoryTest, SixCallersOnThePoolForHalfAMinuteStayFlat) {
  TQuorix Q(nullptr);
  Q.SetFormula("sin(x)*y+x/3");
  TQuorixError Error;
  Q.Compile(Error);
  ASSERT_EQ(Error.Code, 0) << Error.Message;
  // Rows enough that every call goes to the pool: some tens of microseconds
  // per thread; a pause between calls keeps the machine for the other tests.
  constexpr size_t kRows = 64 * 1024;
  std::vector<double> X(kRows), Y(kRows);
  for (size_t I = 0; I < kRows; ++I) {
    X[I] = static_cast<double>(I) * 1e-3;
    Y[I] = 1.0 - static_cast<double>(I) * 1e-5;
  }
  const std::array<const double*, 2> Columns = {X.data(), Y.data()};
  std::atomic<bool> Stop{false};
  std::atomic<long> Calls{0};
  std::vector<std::thread> Callers;
  for (int C = 0; C < kCallers; ++C) {
    Callers.emplace_back([&, C] {
      std::vector<double> Results(kRows);
      const TBulkOptions Options{.Threads = 0,
                                 .Precision = C % 2 == 0 ? TBulkPrecision::Extended : TBulkPrecision::Double};
      while (!Stop.load()) {
        Q.CalcColumns(Columns, kRows, Results.data(), Options);
        ++Calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  std::this_thread::sleep_for(kWarmUp);
  const double AfterWarmUp = ResidentBytes();
  const long CallsAtWarmUp = Calls.load();
  std::this_thread::sleep_for(kMeasured);
  const double AtEnd = ResidentBytes();
  Stop = true;
  for (std::thread& T : Callers) T.join();
  ASSERT_GT(AfterWarmUp, 0);
  EXPECT_LT(AtEnd - AfterWarmUp, kMostGrowthBytes)
      << "resident " << AfterWarmUp / 1e6 << " MB after the warm-up, " << AtEnd / 1e6 << " MB at the end, "
      << Calls.load() - CallsAtWarmUp << " calls between";
  EXPECT_GT(Calls.load(), CallsAtWarmUp);
  std::printf("resident %.1f MB after the warm-up, %.1f MB at the end; %ld calls in all\n", AfterWarmUp / 1e6,
              AtEnd / 1e6, Calls.load());
}

}  // namespace
