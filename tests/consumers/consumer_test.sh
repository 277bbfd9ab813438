#!/usr/bin/env bash
# Uses Quorix as a project of its own would, one way per step:
#
#   consumer_test.sh install          SOURCE WORK CXX   the Debian packages' build (scripts/build-packages.sh,
#                                                       for /usr), installed into WORK/prefix with
#                                                       --prefix, its packages unpacked into WORK/debroot
#   consumer_test.sh find_package     SOURCE WORK CXX   find_package(Quorix) against WORK/prefix, shared
#                                                       without TBB's CMake package, then static
#   consumer_test.sh pkg_config       SOURCE WORK CXX   pkg-config and the compiler alone
#   consumer_test.sh deb              SOURCE WORK CXX   find_package and pkg-config against WORK/debroot
#   consumer_test.sh lintian          SOURCE WORK CXX   Debian's checker on the packages: no errors
#   consumer_test.sh add_subdirectory SOURCE WORK CXX   Quorix's sources inside the project
#   consumer_test.sh default_build_type SOURCE WORK CXX the same without a build type: Release flags
#
# Most build and run tests/consumers/formula_consumer.cpp, and names_consumer
# (own_names.cpp, x11_before.cpp, x11_after.cpp): a program with its own
# Exception, Time(), UpperCase and TList, including <X11/Xlib.h> before and
# after the library's header. No step sets LD_LIBRARY_PATH: the programs find
# the libraries through run paths alone.
set -euo pipefail
unset LD_LIBRARY_PATH
step=$1
source_dir=$2
work=$3
cxx=$4
prefix=$work/prefix
debroot=$work/debroot
consumers=$source_dir/tests/consumers
jobs=${JOBS:-$(nproc)}

fail() {
  echo "consumer_test $step: $*" >&2
  exit 1
}

# The directory of the installed shared libraries under a prefix
# (lib/x86_64-linux-gnu for /usr on Debian, lib elsewhere).
library_dir() {
  local found
  found=$(find "$1" -name libquorix.so.1 -print -quit)
  [ -n "$found" ] || fail "no libquorix.so.1 under $1"
  dirname "$found"
}

# Builds names_consumer beside a program with the compiler alone, through
# the pkg-config file in the directory $1; $2 is the output directory.
build_with_pkg_config() {
  local pc_dir=$1 out=$2 flags
  flags=$(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs quorix)
  mkdir -p "$out"
  # shellcheck disable=SC2086  # the flags are words
  "$cxx" -std=c++20 -O2 "$consumers/formula_consumer.cpp" -o "$out/formula_consumer" $flags \
    -Wl,-rpath,"$(PKG_CONFIG_PATH=$pc_dir pkg-config --variable=libdir quorix)"
  # shellcheck disable=SC2086
  "$cxx" -std=c++20 -O2 "$consumers/own_names.cpp" "$consumers/x11_before.cpp" "$consumers/x11_after.cpp" \
    -o "$out/names_consumer" $flags -Wl,-rpath,"$(PKG_CONFIG_PATH=$pc_dir pkg-config --variable=libdir quorix)"
  "$out/formula_consumer"
  "$out/names_consumer"
}

case $step in
install)
  rm -rf "$work/quorix-build" "$prefix" "$debroot"
  # The build is configured for /usr; the prefix is chosen only now.
  JOBS=$jobs "$source_dir/scripts/build-packages.sh" "$source_dir" "$work/quorix-build" \
    -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
  cmake --install "$work/quorix-build" --prefix "$prefix" >/dev/null
  # The installed tool runs from the prefix, finding the libraries beside it.
  [ "$("$prefix/bin/quorix" eval "x*2" x=21)" = 42 ] || fail "the installed tool does not evaluate x*2"
  # A plain install leaves the packages' documentation files out.
  [ ! -e "$prefix/share/doc" ] || fail "cmake --install installed share/doc"
  mkdir -p "$debroot"
  for package in "$work"/quorix-build/*.deb; do dpkg -x "$package" "$debroot"; done
  ;;

find_package)
  rm -rf "$work/find_package-build" "$work/find_package-static-build"
  libdir=$(library_dir "$prefix")
  # The shared libraries look for no package: not TBB, whose CMake files come
  # with libtbb-dev only.
  cmake -S "$consumers/find_package" -B "$work/find_package-build" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_DISABLE_FIND_PACKAGE_TBB=ON >/dev/null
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
  for file in "$program" "$libdir"/libquorix*.so.1; do
    if nm -D "$file" | grep -E ' (png_|_ZN?K?[0-9]*Fl_)'; then fail "$file refers to libpng or FLTK"; fi
  done

  # Shared libraries with a versioned name, exporting the public face only:
  # the component and the stand-in library, not the stages inside.
  for library in quorix quorix_native quorix_platform; do
    soname=$(readelf -d "$libdir/lib$library.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = "lib$library.so.1" ] || fail "lib$library.so has SONAME '$soname'"
    [ -f "$libdir/lib$library.so.1.0.0" ] || fail "lib$library.so.1.0.0 is not installed"
    [ -f "$libdir/lib$library.a" ] || fail "lib$library.a is not installed beside the shared library"
  done
  exported=$(nm -DC --defined-only "$libdir"/libquorix*.so.1)
  # (a name may carry an ABI tag: "FloatToStr[abi:cxx11](long double)")
  for name in TQuorix::Compile TQuorix::CalcColumns TQuorix::Engine TQuorix::VectorFallback \
      TCalcDoubleEntry::Translate TStringList::Add FloatToStr MessageDlg InstallNative; do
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

  # The static libraries of the same install, on request: the program then
  # carries the library and needs no libquorix at run time.
  cmake -S "$consumers/find_package" -B "$work/find_package-static-build" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$prefix" -DQUORIX_USE_STATIC_LIBS=ON >/dev/null
  cmake --build "$work/find_package-static-build" -j "$jobs" >/dev/null
  "$work/find_package-static-build/formula_consumer"
  if ldd "$work/find_package-static-build/formula_consumer" | grep libquorix; then
    fail "the program of QUORIX_USE_STATIC_LIBS=ON links a shared libquorix"
  fi
  ;;

pkg_config)
  libdir=$(library_dir "$prefix")
  export PKG_CONFIG_PATH=$libdir/pkgconfig
  [ "$(pkg-config --modversion quorix)" = 1.0.0 ] || fail "pkg-config does not know quorix 1.0.0"
  # The paths lead into the prefix the files were installed to, and the shared
  # libraries need nothing else named: they carry SLEEF and TBB themselves.
  [ "$(realpath "$(pkg-config --variable=libdir quorix)")" = "$(realpath "$libdir")" ] ||
    fail "libdir is $(pkg-config --variable=libdir quorix), not $libdir"
  [ "$(realpath "$(pkg-config --variable=includedir quorix)")" = "$(realpath "$prefix/include")" ] ||
    fail "includedir is $(pkg-config --variable=includedir quorix)"
  libs=$(pkg-config --libs-only-l quorix | xargs)
  [ "$libs" = "-lquorix -lquorix_native -lquorix_platform" ] || fail "pkg-config --libs-only-l quorix gives: $libs"
  static_libs=$(pkg-config --static --libs-only-l quorix)
  for library in -lsleef -ltbb; do
    grep -qw -- "$library" <<<"$static_libs" || fail "pkg-config --static --libs quorix lacks $library: $static_libs"
  done
  rm -rf "$work/pkg_config-build"
  build_with_pkg_config "$PKG_CONFIG_PATH" "$work/pkg_config-build"
  ;;

deb)
  # The packages unpacked anywhere, used as they lie there.
  libdir=$(library_dir "$debroot/usr")
  [ "$libdir" = "$debroot/usr/lib/x86_64-linux-gnu" ] || fail "the libraries are in $libdir"
  for library in quorix quorix_native quorix_platform; do
    runpath=$(readelf -d "$libdir/lib$library.so.1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
    [ "$runpath" = '$ORIGIN' ] || fail "lib$library.so.1 has RUNPATH '$runpath'"
  done
  # libquorix.so.1 finds its siblings through its own run path.
  siblings=$(ldd "$libdir/libquorix.so.1")
  for library in quorix_native quorix_platform; do
    grep -q "lib$library.so.1 => $libdir/" <<<"$siblings" || fail "libquorix.so.1 does not find lib$library.so.1: $siblings"
  done
  [ "$("$debroot/usr/bin/quorix" eval "x*2" x=21)" = 42 ] || fail "the unpacked tool does not evaluate x*2"
  zcat "$debroot/usr/share/man/man1/quorix.1.gz" | grep -q '^\.SS map$' || fail "the manual page has no section on map"

  rm -rf "$work/deb-build" "$work/deb-pkg_config-build"
  cmake -S "$consumers/find_package" -B "$work/deb-build" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$debroot/usr" -DCMAKE_DISABLE_FIND_PACKAGE_TBB=ON >/dev/null
  cmake --build "$work/deb-build" -j "$jobs" >/dev/null
  "$work/deb-build/formula_consumer"
  grep -q "libquorix.so.1 => $libdir/" <<<"$(ldd "$work/deb-build/formula_consumer")" ||
    fail "the program does not run with the unpacked libquorix.so.1"
  build_with_pkg_config "$libdir/pkgconfig" "$work/deb-pkg_config-build"

  # The Python module, when the build had one, imports from the tree too.
  python_dir=$debroot/usr/lib/python3/dist-packages
  if [ -d "$python_dir/quorix" ]; then
    value=$(PYTHONPATH=$python_dir /usr/bin/python3 -c \
      'import quorix, numpy; print(quorix.compile("sqrt(x^2+y^2)")(numpy.array([3.0]), 4.0)[0])')
    [ "$value" = 5.0 ] || fail "the unpacked Python module gives $value for sqrt(3^2+4^2)"
  fi
  ;;

lintian)
  # No errors; the warnings are listed in the log.
  lintian --fail-on error "$work"/quorix-build/*.deb ||
    fail "lintian reports errors"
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

default_build_type)
  # Configured only: the compile commands tell the flags.
  rm -rf "$work/default_build_type-build"
  cmake -S "$consumers/add_subdirectory" -B "$work/default_build_type-build" -DCMAKE_CXX_COMPILER="$cxx" \
    -DQUORIX_SOURCE_DIR="$source_dir" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  commands=$work/default_build_type-build/compile_commands.json
  library_command=$(grep -m1 '"command".*quorix/front/tokenizer.cpp' "$commands") || fail "no command for tokenizer.cpp"
  for flag in -O3 -DNDEBUG; do
    grep -qw -- "$flag" <<<"$library_command" || fail "the library compiles without $flag: $library_command"
  done
  program_command=$(grep -m1 '"command".*formula_consumer.cpp' "$commands") || fail "no command for the program"
  if grep -qw -- -O3 <<<"$program_command"; then fail "the project's own program got -O3"; fi
  ;;

*)
  fail "unknown step"
  ;;
esac
