#!/usr/bin/env bash
# Builds the Debian packages: a shared build for /usr with Debian's own
# compiler and linker flags (dpkg-buildflags: hardening, fortify, bindnow),
# then CPack. `make package` runs it; so does the consumer test, in its own
# directory.
#
#   build-packages.sh SOURCE BUILD [CMAKE ARGUMENTS...]
set -euo pipefail
source_dir=$1
build_dir=$2
shift 2
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_SHARED_LIBS=ON \
    -DCMAKE_INSTALL_PREFIX=/usr -DQUORIX_BUILD_DEMO=ON "$@" >/dev/null
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}"
(cd "$build_dir" && cpack -G DEB)
