// <X11/Xlib.h> first: its Time type and its macros (Above, Below, None,
// Status, ...) are in place when the library's header is read.
#include <X11/Xlib.h>

#include <quorix/quorix.h>

long double EvaluatedAfterXlib() {
  quorix::TQuorix q(nullptr);
  q.SetFormula("max(x, 2)*3");
  quorix::TQuorixError Error;
  q.Compile(Error);
  const Time XTime = CurrentTime;  // X11's Time, untouched
  return Error.Code == 0 && XTime == 0 ? q.Evaluate({1.0L}) : -1.0L;
}
