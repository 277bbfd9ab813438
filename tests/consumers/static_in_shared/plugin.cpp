// A plugin, as a Python extension or an application's add-on is one: a shared
// object with the static Quorix libraries linked into it, loaded at run time.
// Only its entry is exported; the libraries inside stay its own.
#include <quorix/quorix.h>

#include <cstddef>
#include <span>

// Compiles Formula (one parameter) and evaluates it at Xs[0..Count) through
// Calc and through CalcColumns in double precision (the bulk engine, its
// thread pool and the vector engine). Returns the compile error's code, 0 if
// it compiled.
extern "C" __attribute__((visibility("default"))) int QuorixPluginEvaluate(const char* Formula, const double* Xs,
                                                                          std::size_t Count, long double* Single,
                                                                          double* Bulk) {
  quorix::TQuorix q(nullptr);
  q.SetFormula(Formula);
  quorix::TQuorixError error;
  q.Compile(error);
  if (error.Code != 0) return error.Code;
  for (std::size_t row = 0; row < Count; ++row) Single[row] = q.Evaluate({static_cast<long double>(Xs[row])});
  const double* columns[] = {Xs};
  quorix::TBulkOptions options;
  options.Precision = quorix::TBulkPrecision::Double;
  q.CalcColumns(std::span(columns), Count, Bulk, options);
  return 0;
}
