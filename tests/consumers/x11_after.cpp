// <X11/Xlib.h> after the library's header: X11's typedef Time meets the
// library's quorix::Time().
#include <quorix/quorix.h>

#include <X11/Xlib.h>

long double EvaluatedBeforeXlib() {
  quorix::TQuorix q(nullptr);
  q.SetFormula("x*3");
  quorix::TQuorixError Error;
  q.Compile(Error);
  const Time XTime = CurrentTime;
  return Error.Code == 0 && XTime == 0 ? q.Evaluate({2.0L}) : -1.0L;
}
