// A program with names of its own that the library also uses: Exception,
// Time(), UpperCase, TList, and the enumerators pkNumber and pkComma. They
// stay apart because the library keeps all of its names in namespace quorix;
// x11_before.cpp and x11_after.cpp add <X11/Xlib.h> on either side of the
// library's header. Exit status 0 when each name means what its owner says.
#include <quorix/quorix.h>

#include <cstdio>
#include <string>
#include <string_view>

struct Exception {
  int Code = 0;
};

int Time() { return 42; }

// Not the library's rule: this one leaves the text as it is.
std::string UpperCase(std::string_view Text) { return std::string(Text); }

struct TList {
  int Count = 0;
};

enum TOwnKind { pkNumber = 7, pkComma };

long double EvaluatedAfterXlib();   // x11_before.cpp
long double EvaluatedBeforeXlib();  // x11_after.cpp

namespace {

int Fail(const char* What) {
  std::fprintf(stderr, "names_consumer: %s\n", What);
  return 1;
}

}  // namespace

int main() {
  const Exception Own{3};
  const quorix::Exception Library("library");
  if (Own.Code != 3 || Library.Message() != "library") return Fail("Exception");
  if (Time() != 42 || !(quorix::Time() >= 0.0 && quorix::Time() < 1.0)) return Fail("Time()");
  if (UpperCase("sin") != "sin" || quorix::UpperCase("sin") != "SIN") return Fail("UpperCase");
  const TList List{2};
  if (List.Count != 2) return Fail("TList");
  if (pkNumber != 7 || quorix::pkNumber != 0 || pkComma != 8 || quorix::pkComma != 1) return Fail("pkNumber");
  if (EvaluatedAfterXlib() != 6.0L) return Fail("the formula compiled after <X11/Xlib.h>");
  if (EvaluatedBeforeXlib() != 6.0L) return Fail("the formula compiled before <X11/Xlib.h>");
  return 0;
}
