// A program that uses Quorix as its users do, through the installed headers
// only: it compiles a formula, evaluates it, and compares the value with the
// same formula written in C++. Exit status 0 when everything agrees.
#include <quorix/platform/dialogs.h>
#include <quorix/quorix.h>

#include <cmath>
#include <cstdio>
#include <span>
#include <string>

namespace {

int Fail(const char* What) {
  std::fprintf(stderr, "formula_consumer: %s\n", What);
  return 1;
}

}  // namespace

int main() {
  quorix::TQuorix q(nullptr);

  // An entry called before a compile shows the component's message box; the
  // handler set here must be the one the library calls.
  std::string Shown;
  quorix::SetMessageHandler([&Shown](const std::string& Text, quorix::TMsgDlgType, quorix::TMsgDlgButtons) {
    Shown = Text;
    return quorix::mrOk;
  });
  if (q.Evaluate({1.0L}) != 0.0L) return Fail("an uncompiled formula gave a value");
  if (Shown != "The formula has not been compiled yet,\r\nor an error has occured.")
    return Fail("the message handler did not receive the not-compiled message");

  q.SetFormula("sqrt(abs(x/2.5))*cos(x)");
  quorix::TQuorixError error;
  q.Compile(error);
  if (error.Code != 0) return Fail(error.Message.c_str());
  const long double x = 1.5L;
  const long double y = q.Evaluate({x});
  const long double expected = std::sqrt(std::fabs(x / 2.5L)) * std::cos(x);
  std::printf("sqrt(abs(x/2.5))*cos(x) at x=1.5: %.21Lg\n", y);
  if (!(std::fabs(y - expected) <= 1e-18L)) return Fail("the value differs from the C++ formula");
  // The entry for doubles, translated by its first call inside the library.
  const double xd = 1.5;
  if (q.CalcDouble(&xd, 0) != y) return Fail("CalcDouble differs from Calc");

  // Whole columns, on whichever engine this processor runs for doubles; every
  // member a user calls must be reachable from outside the library, whatever
  // file of it defines the member.
  const double xs[] = {0.5, 1.5, 4.0};
  const double* columns[] = {xs};
  double ys[3] = {};
  quorix::TBulkOptions options;
  options.Precision = quorix::TBulkPrecision::Double;
  q.CalcColumns(std::span(columns), 3, ys, options);
  if (!(std::fabs(ys[1] - static_cast<double>(expected)) <= 1e-15)) return Fail("CalcColumns differs from the C++ formula");
  const bool vector = q.Engine() != quorix::TBulkEngine::X87;
  if (vector != q.VectorFallback().empty()) return Fail("Engine and VectorFallback disagree");

  // A compile error is a record, never an exception.
  q.SetFormula("1+");
  q.Compile(error);
  if (error.Code == 0 || error.Message.empty()) return Fail("\"1+\" compiled");
  return 0;
}
