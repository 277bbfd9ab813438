#!/usr/bin/env bash
# Uses Quorix as a project of its own would, one way per step:
#
#   consumer_test.sh install          SOURCE WORK CXX   shared build installed into WORK/prefix
#   consumer_test.sh find_package     SOURCE WORK CXX   find_package(Quorix) against WORK/prefix
#   consumer_test.sh pkg_config       SOURCE WORK CXX   pkg-config and the compiler alone
#   consumer_test.sh add_subdirectory SOURCE WORK CXX   Quorix's sources inside the project
#
# The last three build and run tests/consumers/formula_consumer.cpp, and
# names_consumer (own_names.cpp, x11_before.cpp, x11_after.cpp): a program
# with its own Exception, Time(), UpperCase and TList, including <X11/Xlib.h>
# before and after the library's header.
set -euo pipefail
step=$1
source_dir=$2
work=$3
cxx=$4
prefix=$work/prefix
consumers=$source_dir/tests/consumers
jobs=$(nproc)

fail() {
  echo "consumer_test $step: $*" >&2
  exit 1
}

case $step in
install)
  rm -rf "$work/quorix-build" "$prefix"
  cmake -S "$source_dir" -B "$work/quorix-build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBUILD_SHARED_LIBS=ON -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
  cmake --build "$work/quorix-build" -j "$jobs" >/dev/null
  cmake --install "$work/quorix-build" >/dev/null
  # The installed tool runs from the prefix, finding the libraries beside it.
  [ "$("$prefix/bin/quorix" eval "x*2" x=21)" = 42 ] || fail "the installed tool does not evaluate x*2"
  ;;

find_package)
  rm -rf "$work/find_package-build"
  cmake -S "$consumers/find_package" -B "$work/find_package-build" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/find_package-build" -j "$jobs" >/dev/null
  program=$work/find_package-build/formula_consumer
  "$program"
  "$work/find_package-build/names_consumer"

  # Linked as the component needs it: its three libraries and the C++ runtime,
  # no libpng, no FLTK, no X11 (ldd follows the libraries' own needs too).
  libraries=$(ldd "$program")
  echo "$libraries"
  grep -q "libquorix.so.1 => $prefix" <<<"$libraries" || fail "not linked with the installed libquorix.so.1"
  if grep -Ei 'libpng|fltk|libX11|libxcb' <<<"$libraries"; then fail "links libraries of the demonstration program"; fi
  for file in "$program" "$prefix"/lib/libquorix*.so.1; do
    if nm -D "$file" | grep -E ' (png_|_ZN?K?[0-9]*Fl_)'; then fail "$file refers to libpng or FLTK"; fi
  done

  # Shared libraries with a versioned name, exporting the public face only:
  # the component and the stand-in library, not the stages inside.
  for library in quorix quorix_native quorix_platform; do
    soname=$(readelf -d "$prefix/lib/lib$library.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = "lib$library.so.1" ] || fail "lib$library.so has SONAME '$soname'"
    [ -f "$prefix/lib/lib$library.so.1.0.0" ] || fail "lib$library.so.1.0.0 is not installed"
  done
  exported=$(nm -DC --defined-only "$prefix"/lib/libquorix*.so.1)
  # (a name may carry an ABI tag: "FloatToStr[abi:cxx11](long double)")
  for name in TQuorix::Compile TQuorix::CalcColumns TQuorix::Engine TQuorix::VectorFallback \
      TStringList::Add FloatToStr MessageDlg InstallNative; do
    grep -qE " quorix::$name[[(]" <<<"$exported" || fail "$name is not exported"
  done
  for name in ReadNumber CharPriority PrintTokens DecodeInstruction; do
    if grep -E " quorix::$name[[(]" <<<"$exported"; then fail "the internal $name is exported"; fi
  done
  # Every name the libraries define themselves is in namespace quorix; the
  # weak rest (W, V, u) are the standard library's templates, instantiated here.
  outside=$(awk '$2 ~ /^[TDBR]$/ { $1 = ""; $2 = ""; print }' <<<"$exported" |
    grep -Ev '^  ((typeinfo|typeinfo name|vtable|VTT) for )?quorix::' || true)
  [ -z "$outside" ] || fail "exported outside namespace quorix: $outside"
  ;;

pkg_config)
  export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
  [ "$(pkg-config --modversion quorix)" = 1.0.0 ] || fail "pkg-config does not know quorix 1.0.0"
  rm -rf "$work/pkg_config-build"
  mkdir -p "$work/pkg_config-build"
  program=$work/pkg_config-build/formula_consumer
  # shellcheck disable=SC2046  # the flags are words
  "$cxx" -std=c++20 -O2 "$consumers/formula_consumer.cpp" -o "$program" $(pkg-config --cflags --libs quorix) \
    -Wl,-rpath,"$(pkg-config --variable=libdir quorix)"
  "$program"
  # shellcheck disable=SC2046
  "$cxx" -std=c++20 -O2 "$consumers/own_names.cpp" "$consumers/x11_before.cpp" "$consumers/x11_after.cpp" \
    -o "$work/pkg_config-build/names_consumer" $(pkg-config --cflags --libs quorix) \
    -Wl,-rpath,"$(pkg-config --variable=libdir quorix)"
  "$work/pkg_config-build/names_consumer"
  ;;

add_subdirectory)
  rm -rf "$work/add_subdirectory-build"
  cmake -S "$consumers/add_subdirectory" -B "$work/add_subdirectory-build" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORIX_SOURCE_DIR="$source_dir" >/dev/null
  cmake --build "$work/add_subdirectory-build" -j "$jobs" >/dev/null
  # The project's own test, and none of Quorix's.
  tests=$(cd "$work/add_subdirectory-build" && ctest -N)
  grep -qx "Total Tests: 2" <<<"$tests" || fail "the project has tests of Quorix's: $tests"
  (cd "$work/add_subdirectory-build" && ctest --output-on-failure)
  ;;

*)
  fail "unknown step"
  ;;
esac
