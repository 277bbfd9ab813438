// Defaults of the sanitizer runtimes, linked into every program of the
// sanitizer build, so that a program behaves the same under ctest, when a test
// starts it, and when it is run by hand. The environment variables
// (ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS) still override them.
//
// Suppressions name third-party libraries only, never the project's code.

#define QUORIX_SANITIZER_DEFAULT extern "C" __attribute__((visibility("default"), used, no_sanitize("address", "undefined")))

QUORIX_SANITIZER_DEFAULT const char* __asan_default_options() {
  return "detect_leaks=1:check_initialization_order=1:strict_init_order=1:abort_on_error=0";
}

QUORIX_SANITIZER_DEFAULT const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

// Fontconfig keeps its font cache for the life of the process (126 blocks when
// the demonstration program closes its window). LSAN_OPTIONS=print_suppressions=1
// lists what matched.
QUORIX_SANITIZER_DEFAULT const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
