#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# As root it installs what is missing; otherwise it lists what to install.
set -euo pipefail

# fluid: FLTK's CMake package names /usr/bin/fluid among its targets and
# refuses to load without it, though the demo never runs it.
# pkgconf: the consumer test that builds with pkg-config and the compiler alone.
# libx11-dev: the consumer test that includes <X11/Xlib.h> beside the library's header.
# dpkg-dev: dpkg-shlibdeps, which `make package` asks for the package's dependencies.
# lintian: the consumer test that checks the built Debian packages.
# libmpfr-dev: the correctly rounded reference of the function accuracy test.
# libtbb-dev: oneTBB, the thread pool of bulk evaluation (CalcColumns).
# python3-numexpr: the numexpr peer of the bulk benchmark.
# libxbyak-dev, libsleef-dev: the vector engine's assembler and its vector functions.
# python3-sympy: the symbolic oracle of the derivative test (with python3-pytest).
# pybind11-dev, python3-dev, python3-numpy: the Python package's module; python3-pytest its tests;
# python3-pandas, python3-dask, python3-distributed: its DataFrame and Dask paths and their tests;
# python3-mesonpy, python3-venv: its wheel, built and installed offline in a test.
packages=(
  g++ cmake make
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libfltk1.3-dev fluid libpng-dev zlib1g-dev locales
  xvfb xauth xdotool x11-apps imagemagick
  clang libclang-rt-14-dev
  libmuparser-dev libmatheval-dev valgrind
  pkgconf dpkg-dev lintian libx11-dev
  libmpfr-dev
  libtbb-dev python3-numexpr
  libxbyak-dev libsleef-dev
  python3-sympy
  pybind11-dev python3-dev python3-numpy python3-pytest
  python3-pandas python3-dask python3-distributed python3-mesonpy python3-venv
)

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
