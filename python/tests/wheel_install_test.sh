#!/usr/bin/env bash
# The wheel installed offline with pip into a venv that sees the system's
# packages, then imported from outside the build tree.
#   wheel_install_test.sh PYTHON SOURCE_DIR BUILD_DIR WORK_DIR
# The module is the one BUILD_DIR built (QUORIX_CMAKE_BUILD_DIR); the
# package's files are copied to WORK_DIR, so nothing is written into the sources.
set -euo pipefail
python=$1 source_dir=$2 build_dir=$3 work=$4
rm -rf "$work"
mkdir -p "$work/src"
cp -r "$source_dir/python/pyproject.toml" "$source_dir/python/setup.py" "$source_dir/python/quorix" "$work/src/"
"$python" -m venv --system-site-packages "$work/venv"
export QUORIX_SOURCE_DIR=$source_dir QUORIX_CMAKE_BUILD_DIR=$build_dir
unset PYTHONPATH
(cd "$work/src" && "$work/venv/bin/python" -m pip install --quiet --no-build-isolation --no-index .)
cd "$work"
"$work/venv/bin/python" - "$work/venv" <<'PY'
import sys
import numpy as np
import quorix
import quorix.dask
venv = sys.argv[1]
assert quorix.__file__.startswith(venv), quorix.__file__
assert quorix._quorix.__file__.startswith(venv), quorix._quorix.__file__
result = quorix.compile("sqrt(x^2+y^2)")(np.array([3.0, 5.0]), 4.0)
assert np.array_equal(result, [5.0, np.sqrt(41.0)]), result
print("wheel: quorix", quorix.__version__, "from", quorix.__file__)
PY
