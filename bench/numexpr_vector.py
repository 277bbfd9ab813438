#!/usr/bin/python3
"""numexpr (Debian's python3-numexpr, hence /usr/bin/python3) on the vector benchmark's formulas:
10^7 rows of x, y, z uniform in [0.5, 2.5), rows per second at 1 and at
every thread, the best of five runs (numexpr's own blocked virtual machine
and pool; the output array given, so no allocation is timed)."""
import os
import sys
import time

import numexpr
import numpy

ROWS = 10_000_000
FORMULAS = [
    "x*y+z",
    "(x+y)*(x-y)/(x*y+1)",
    "x*x*x-2*x*y+3*y*z-z/7",
    "sin(x)*cos(y)",
    "exp(-x*x/2)*cos(y)",
    "sqrt(abs(x/2.5))*cos(x)",
    "(x*2+1)*(y-3)/(x+4)",
    "exp(-(x-y)^2/2)",
    "sqrt(x^2+y^2)",
    "x^2.5",
    "x^3-2*x^2+x-1",
    "tanh(x-y)",
]
# numpy's own functions for the same texts (a temporary array per operation).
NUMPY = {name: getattr(numpy, name) for name in ("sin", "cos", "exp", "sqrt", "abs", "tanh")}


def python_text(formula):
    """The formula as numexpr and Python write it: ** for ^."""
    return formula.replace("^", "**")


def main():
    rng = numpy.random.default_rng(42)
    x, y, z = (rng.uniform(0.5, 2.5, ROWS) for _ in range(3))
    out = numpy.empty(ROWS)
    threads = sorted({1, os.cpu_count() or 1})
    print(f"numexpr {numexpr.__version__}, numpy {numpy.__version__}, {ROWS} rows")
    for formula in FORMULAS:
        for n in threads:
            numexpr.set_num_threads(n)
            best = float("inf")
            for _ in range(5):
                start = time.perf_counter()
                numexpr.evaluate(python_text(formula), local_dict={"x": x, "y": y, "z": z}, out=out)
                best = min(best, time.perf_counter() - start)
            print(f"numexpr/{n}thread/{formula}: {ROWS / best / 1e6:.1f} M rows/s")
        best = float("inf")
        code = compile(python_text(formula), formula, "eval")
        for _ in range(5):
            start = time.perf_counter()
            eval(code, dict(NUMPY), {"x": x, "y": y, "z": z})  # pylint: disable=eval-used
            best = min(best, time.perf_counter() - start)
        print(f"numpy/1thread/{formula}: {ROWS / best / 1e6:.1f} M rows/s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
