#!/usr/bin/env bash
# Installs the Debian packages Quorix needs: `install-deps.sh demo` those the
# library and the demonstration program need (what `make run` builds), and
# without an argument those of the tests, benchmarks and packaging besides.
# As root it installs what is missing; otherwise it lists what to install.
set -euo pipefail

# The library and the demo.
# fluid: FLTK's CMake package names /usr/bin/fluid among its targets and
# refuses to load without it, though the demo never runs it.
# libpng-dev, zlib1g-dev: the canvas writes the headless demo's plots as PNG.
# libx11-dev: the demo's window (FLTK on X11).
# libtbb-dev: oneTBB, the thread pool of bulk evaluation (CalcColumns).
# libxbyak-dev, libsleef-dev: the vector engine's assembler and its vector functions.
demo_packages=(
  g++ cmake make
  libfltk1.3-dev fluid libpng-dev zlib1g-dev libx11-dev
  libtbb-dev
  libxbyak-dev libsleef-dev
)

# The tests, benchmarks and packages.
# xvfb, xauth, xdotool, x11-apps, imagemagick: the demo window's test on a virtual display.
# clang, libclang-rt-14-dev: the sanitizer build and its fuzz targets.
# libmuparser-dev, libmatheval-dev: peers of the benchmarks and the agreement test; valgrind: instruction counts.
# pkgconf: the consumer test that builds with pkg-config and the compiler alone.
# dpkg-dev: dpkg-shlibdeps, which `make package` asks for the package's dependencies.
# libmpfr-dev: the correctly rounded reference of the function accuracy test.
# python3-numexpr: the numexpr peer of the bulk benchmark.
# pybind11-dev, python3-dev, python3-numpy: the Python package's module; python3-pytest its tests;
# python3-pandas, python3-dask, python3-distributed: its DataFrame and Dask paths and their tests;
# python3-mesonpy, python3-venv: its wheel, built and installed offline in a test.
test_packages=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  locales
  xvfb xauth xdotool x11-apps imagemagick
  clang libclang-rt-14-dev
  libmuparser-dev libmatheval-dev valgrind
  pkgconf dpkg-dev
  libmpfr-dev
  python3-numexpr
  pybind11-dev python3-dev python3-numpy python3-pytest
  python3-pandas python3-dask python3-distributed python3-mesonpy python3-venv
)

case "${1:-all}" in
  demo) packages=("${demo_packages[@]}") ;;
  all) packages=("${demo_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: install-deps.sh [demo|all]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
