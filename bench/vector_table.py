#!/usr/bin/python3
"""The vector engine's table against numexpr, numpy, ExprTk and g++ in one run.

Rounds alternate between build/bench/vector_bench (the engine through CalcColumns
with Precision = Double on one thread and on all, the AVX2 engine forced, the
g++ -O3 -march=native -ffast-math loop and ExprTk's loop, in Google Benchmark's
random order) and numexpr and numpy in this process, over 10^7 rows of x, y
uniform in [0.5, 2.5). Each cell is the minimum and the median over the rounds,
in nanoseconds per row, so that the load of a shared machine moves every column
alike. Usage: vector_table.py [BUILD_DIR] [ROUNDS]"""
import json
import os
import statistics
import subprocess
import sys
import time

import numexpr
import numpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from numexpr_vector import NUMPY, ROWS, python_text  # noqa: E402  pylint: disable=wrong-import-position

FORMULAS = [
    "(x*2+1)*(y-3)/(x+4)",
    "sin(x)*cos(y)",
    "exp(-(x-y)^2/2)",
    "sqrt(x^2+y^2)",
    "x^2.5",
    "x^3-2*x^2+x-1",
    "tanh(x-y)",
]
BENCH_CELLS = ["double_1thread", "avx2_1thread", "gcc_O3_native", "exprtk_loop", "double_all"]
COLUMNS = [
    ("double_1thread", "Double, 1 thread"),
    ("avx2_1thread", "AVX2 engine"),
    ("gcc_O3_native", "g++ -O3 -march=native -ffast-math"),
    ("numexpr_1", "numexpr 1 thread"),
    ("numpy", "numpy"),
    ("exprtk_loop", "ExprTk loop"),
    ("double_all", "Double, all cores"),
    ("numexpr_all", "numexpr, all threads"),
]


def bench_filter():
    """A Google Benchmark filter for the cells: regex metacharacters of the formulas escaped."""
    escaped = ["".join("\\" + c if c in "^()*+.[]$?|\\" else c for c in f) for f in FORMULAS]
    return "^(" + "|".join(BENCH_CELLS) + ")/(" + "|".join(escaped) + ")$"


def bench_round(build_dir):
    """One run of vector_bench over the cells: {(cell, formula): ns per row}."""
    output = subprocess.run(
        [os.path.join(build_dir, "bench", "vector_bench"), "--benchmark_filter=" + bench_filter(),
         "--benchmark_format=json", "--benchmark_min_time=0.3", "--benchmark_enable_random_interleaving=true"],
        check=True, capture_output=True, text=True).stdout
    cells = {}
    for run in json.loads(output)["benchmarks"]:
        cell, formula = run["name"].split("/", 1)
        cells[(cell, formula)] = 1e9 / run["items_per_second"]
    return cells


def python_round(x, y, out):
    """numexpr on one thread and on all, and numpy: {(cell, formula): ns per row}, best of three calls."""
    cells = {}
    names = {"x": x, "y": y}
    for formula in FORMULAS:
        text = python_text(formula)
        for cell, threads in (("numexpr_1", 1), ("numexpr_all", os.cpu_count() or 1)):
            numexpr.set_num_threads(threads)
            best = float("inf")
            for _ in range(3):
                start = time.perf_counter()
                numexpr.evaluate(text, local_dict=names, out=out)
                best = min(best, time.perf_counter() - start)
            cells[(cell, formula)] = best / ROWS * 1e9
        code = compile(text, formula, "eval")
        best = float("inf")
        for _ in range(3):
            start = time.perf_counter()
            eval(code, dict(NUMPY), names)  # pylint: disable=eval-used
            best = min(best, time.perf_counter() - start)
        cells[("numpy", formula)] = best / ROWS * 1e9
    return cells


def main():
    build_dir = sys.argv[1] if len(sys.argv) > 1 else "build"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    rng = numpy.random.default_rng(42)
    x, y = (rng.uniform(0.5, 2.5, ROWS) for _ in range(2))
    out = numpy.empty(ROWS)
    samples = {}
    for _ in range(rounds):
        for key, value in list(bench_round(build_dir).items()) + list(python_round(x, y, out).items()):
            samples.setdefault(key, []).append(value)
    print(f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, load average "
          f"{os.getloadavg()[0]:.0f}, {rounds} rounds, numexpr {numexpr.__version__}, numpy {numpy.__version__}; "
          "nanoseconds per row, minimum / median over the rounds")
    print()
    print("| formula | " + " | ".join(label for _, label in COLUMNS) + " |")
    print("|---|" + "--:|" * len(COLUMNS))
    for formula in FORMULAS:
        row = []
        for cell, _ in COLUMNS:
            values = samples.get((cell, formula))
            row.append(f"{min(values):.2f} / {statistics.median(values):.2f}" if values else "n/a")
        print(f"| `{formula}` | " + " | ".join(row) + " |")
    print()
    print("| formula | numexpr / Double (1 thread) | Double / g++ | numexpr / Double (all cores) |")
    print("|---|--:|--:|--:|")
    for formula in FORMULAS:
        def median(cell):
            values = samples.get((cell, formula))
            return statistics.median(values) if values else float("nan")
        print(f"| `{formula}` | {median('numexpr_1') / median('double_1thread'):.2f} | "
              f"{median('double_1thread') / median('gcc_O3_native'):.2f} | "
              f"{median('numexpr_all') / median('double_all'):.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
