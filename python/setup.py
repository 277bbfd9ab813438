"""Builds the module quorix._quorix with the project's CMake for the wheel.

QUORIX_SOURCE_DIR names the project (default: the folder above this one).
QUORIX_CMAKE_BUILD_DIR names a configured and built tree whose
python/quorix/_quorix*.so is taken as it is, instead of a build of its own.
"""

import glob
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("QUORIX_SOURCE_DIR", os.path.dirname(HERE))


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt"), encoding="utf-8") as cmake:
        return re.search(r"project\(Quorix VERSION ([0-9.]+)", cmake.read()).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        built = os.environ.get("QUORIX_CMAKE_BUILD_DIR")
        if not built:
            built = os.path.join(os.path.abspath(self.build_temp), "cmake")
            # Only what the module needs: the libraries, without tests, tools or demo.
            subprocess.run(["cmake", "-S", SOURCE_DIR, "-B", built, "-DCMAKE_BUILD_TYPE=Release",
                            "-DQUORIX_BUILD_TESTS=OFF", "-DQUORIX_BUILD_BENCH=OFF", "-DQUORIX_BUILD_DEMO=OFF",
                            "-DQUORIX_BUILD_TOOL=OFF", "-DQUORIX_INSTALL=OFF", "-DQUORIX_BUILD_PYTHON=ON",
                            f"-DPython3_EXECUTABLE={sys.executable}"], check=True)
            # CMAKE_BUILD_PARALLEL_LEVEL, when set, says how many jobs; otherwise every processor.
            jobs = [] if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") else ["-j", str(os.cpu_count() or 1)]
            subprocess.run(["cmake", "--build", built, "--target", "_quorix", *jobs], check=True)
        modules = glob.glob(os.path.join(built, "python", "quorix", "_quorix*.so"))
        if len(modules) != 1:
            raise RuntimeError(f"no single module _quorix in {built}/python/quorix: {modules}")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(modules[0], target)


setup(version=project_version(), ext_modules=[Extension("quorix._quorix", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
