// Loads the plugin named on the command line as an interpreter loads an
// extension (RTLD_LOCAL: nothing of it joins the program's names) and checks
// what its static copy of Quorix computes. Exit status 0 when all agrees.
#include <dlfcn.h>

#include <cmath>
#include <cstddef>
#include <cstdio>

namespace {

using EvaluateEntry = int (*)(const char*, const double*, std::size_t, long double*, double*);

int Fail(const char* What) {
  std::fprintf(stderr, "static_in_shared: %s\n", What);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: static_in_shared_host PLUGIN");
  void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) return Fail(dlerror());
  auto evaluate = reinterpret_cast<EvaluateEntry>(dlsym(plugin, "QuorixPluginEvaluate"));
  if (evaluate == nullptr) return Fail("the plugin does not export QuorixPluginEvaluate");

  // Enough rows for the bulk engine to split them into blocks.
  constexpr std::size_t kRows = 4096;
  static double xs[kRows];
  static long double single[kRows];
  static double bulk[kRows];
  for (std::size_t row = 0; row < kRows; ++row) xs[row] = 0.25 * static_cast<double>(row);
  if (evaluate("sqrt(x)*3+x", xs, kRows, single, bulk) != 0) return Fail("sqrt(x)*3+x did not compile");
  for (std::size_t row = 0; row < kRows; ++row) {
    const long double x = xs[row];
    const long double expected = std::sqrt(x) * 3 + x;
    if (!(std::fabs(single[row] - expected) <= 1e-18L * (1 + expected))) return Fail("Evaluate differs from C++");
    const double expected_double = std::sqrt(xs[row]) * 3 + xs[row];
    if (!(std::fabs(bulk[row] - expected_double) <= 1e-15 * (1 + expected_double)))
      return Fail("CalcColumns differs from C++");
  }
  if (evaluate("1+", xs, 1, single, bulk) == 0) return Fail("\"1+\" compiled");
  dlclose(plugin);
  return 0;
}
