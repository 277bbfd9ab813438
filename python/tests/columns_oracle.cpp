// The Python tests' oracle for bits: CalcColumns called from C++ on the
// columns the test wrote, its results written back as they lie in memory.
//
//   columns_oracle FORMULA PRECISION THREADS RESULTS COLUMN...
//
// PRECISION: double or extended (columns of float64), long (columns of
// 16-byte long doubles). Every COLUMN file holds the same number of values;
// the formula has the standard set, as quorix.compile gives it by default.
#include <quorix/quorix.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

template <class TValue>
std::vector<TValue> ReadValues(const std::string& Path) {
  std::ifstream File(Path, std::ios::binary);
  const std::string Bytes((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
  std::vector<TValue> Values(Bytes.size() / sizeof(TValue));
  std::copy(Bytes.begin(), Bytes.begin() + static_cast<std::ptrdiff_t>(Values.size() * sizeof(TValue)),
            reinterpret_cast<char*>(Values.data()));
  return Values;
}

template <class TValue>
int Run(const quorix::TQuorix& Component, char** ColumnPaths, int ColumnCount, const std::string& ResultPath,
        const quorix::TBulkOptions& Options) {
  std::vector<std::vector<TValue>> Columns;
  std::vector<const TValue*> Pointers;
  for (int I = 0; I < ColumnCount; ++I) Columns.push_back(ReadValues<TValue>(ColumnPaths[I]));
  for (const auto& Column : Columns) Pointers.push_back(Column.data());
  const size_t Count = Columns.empty() ? 1 : Columns[0].size();
  std::vector<TValue> Results(Count);
  Component.CalcColumns(Pointers, Count, Results.data(), Options);
  std::ofstream File(ResultPath, std::ios::binary);
  File.write(reinterpret_cast<const char*>(Results.data()), static_cast<std::streamsize>(Count * sizeof(TValue)));
  return File ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: columns_oracle FORMULA double|extended|long THREADS RESULTS COLUMN...\n";
    return 2;
  }
  quorix::TQuorix Component(nullptr);
  Component.AddStandardFunctions();
  Component.SetFormula(argv[1]);
  quorix::TQuorixError Error;
  Component.Compile(Error);
  if (Error.Code != 0) {
    std::cerr << "error " << int{Error.Code} << ": " << Error.Message << "\n";
    return 1;
  }
  const std::string Precision = argv[2];
  quorix::TBulkOptions Options;
  Options.Threads = static_cast<unsigned>(std::stoul(argv[3]));
  Options.Precision = Precision == "double" ? quorix::TBulkPrecision::Double : quorix::TBulkPrecision::Extended;
  if (Component.Parameters().Count() != argc - 5) {
    std::cerr << "the formula has " << Component.Parameters().Count() << " parameters\n";
    return 2;
  }
  if (Precision == "long") return Run<long double>(Component, argv + 5, argc - 5, argv[4], Options);
  return Run<double>(Component, argv + 5, argc - 5, argv[4], Options);
}
