#!/usr/bin/python3
"""The Python package against numexpr and numpy (Debian's, hence /usr/bin/python3).

    PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py [--update bench/RESULTS.md] [--quick]

1. Throughput: 10^7 rows of x, y, z uniform in [0.5, 2.5), ns per row at 1
   and 8 threads: quorix double (vector engine) and extended (x87), numexpr,
   numpy (one thread always). The contenders take turns inside every
   repetition (interleaved), the output array given where the API takes one;
   min and median of the repetitions.
2. Per call: 10 and 1,000 rows on one thread, quorix's call against
   numexpr's evaluate and re_evaluate (the compiled expression reused), in
   microseconds per call, min and median over batches.
3. Dask: a LocalCluster of 4 worker processes (one thread each) on
   127.0.0.1, 10^8 rows in chunks of 10^6 held in the workers' memory, the
   sum of the result computed (so that no result travels): quorix.dask
   against numexpr inside map_blocks (one thread a block for both).
"""
import argparse
import os
import statistics
import sys
import time

import numexpr
import numpy as np

import quorix

ROWS = 10_000_000
THREADS = (1, 8)
# bench/vector_bench's formulas, then those with powers.
FORMULAS = [
    ("x*y+z", "x*y+z", lambda x, y, z: x * y + z),
    ("(x+y)*(x-y)/(x*y+1)", "(x+y)*(x-y)/(x*y+1)", lambda x, y, z: (x + y) * (x - y) / (x * y + 1)),
    ("x*x*x-2*x*y+3*y*z-z/7", "x*x*x-2*x*y+3*y*z-z/7", lambda x, y, z: x * x * x - 2 * x * y + 3 * y * z - z / 7),
    ("sin(x)*cos(y)", "sin(x)*cos(y)", lambda x, y, z: np.sin(x) * np.cos(y)),
    ("exp(-x*x/2)*cos(y)", "exp(-x*x/2)*cos(y)", lambda x, y, z: np.exp(-x * x / 2) * np.cos(y)),
    ("sqrt(abs(x/2.5))*cos(x)", "sqrt(abs(x/2.5))*cos(x)", lambda x, y, z: np.sqrt(np.abs(x / 2.5)) * np.cos(x)),
    ("exp(-(x-y)^2/2)", "exp(-(x-y)**2/2)", lambda x, y, z: np.exp(-(x - y) ** 2 / 2)),
    ("sqrt(x^2+y^2)", "sqrt(x**2+y**2)", lambda x, y, z: np.sqrt(x ** 2 + y ** 2)),
    ("x^2.5", "x**2.5", lambda x, y, z: x ** 2.5),
    ("x^3-2*x^2+x-1", "x**3-2*x**2+x-1", lambda x, y, z: x ** 3 - 2 * x ** 2 + x - 1),
    ("tanh(x-y)", "tanh(x-y)", lambda x, y, z: np.tanh(x - y)),
]


def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def interleaved(contenders, repetitions, rotate=True):
    """{name: [seconds, ...]}, the contenders taking turns in every repetition
    (each repetition starting with the next one, unless rotate is False)."""
    times = {name: [] for name in contenders}
    names = list(contenders)
    for repetition in range(repetitions):
        shift = repetition % len(names) if rotate else 0
        order = names[shift:] + names[:shift]
        for name in order:
            times[name].append(timed(contenders[name]))
    return times


def throughput(rows, repetitions):
    rng = np.random.default_rng(42)
    x, y, z = (rng.uniform(0.5, 2.5, rows) for _ in range(3))
    out = np.empty(rows)
    table = []
    for text, numexpr_text, numpy_form in FORMULAS:
        compiled = quorix.compile(text)
        names = {"x": x, "y": y, "z": z}
        used = [names[p.lower()] for p in compiled.parameters]
        for threads in THREADS:
            numexpr.set_num_threads(threads)
            contenders = {
                "quorix double": lambda: compiled(*used, threads=threads, precision="double", out=out),
                "quorix extended": lambda: compiled(*used, threads=threads, precision="extended", out=out),
                "numexpr": lambda: numexpr.evaluate(numexpr_text, local_dict=names, out=out),
                "numpy": lambda: numpy_form(x, y, z),
            }
            for run in contenders.values():
                run()  # warm: pages of out, compiled vector code, numexpr's cache
            times = interleaved(contenders, repetitions)
            table.append((text, threads, {name: (min(t) / rows * 1e9, statistics.median(t) / rows * 1e9)
                                          for name, t in times.items()}))
            print(text, threads, {k: f"{v[0]:.2f}" for k, v in table[-1][2].items()}, flush=True)
    return table


def per_call(batches, calls):
    rows_table = []
    numexpr.set_num_threads(1)
    for rows in (10, 1000):
        rng = np.random.default_rng(1)
        x, y, z = (rng.uniform(0.5, 2.5, rows) for _ in range(3))
        out = np.empty(rows)
        local = {"x": x, "y": y, "z": z}
        compiled = quorix.compile("x*y+z")

        def quorix_call():
            for _ in range(calls):
                compiled(x, y, z, threads=1, out=out)

        def numexpr_evaluate():
            for _ in range(calls):
                numexpr.evaluate("x*y+z", local_dict=local, out=out)

        def numexpr_re_evaluate():
            numexpr.evaluate("x*y+z", local_dict=local, out=out)
            for _ in range(calls):
                numexpr.re_evaluate(local_dict=local)

        contenders = {"quorix call": quorix_call, "numexpr evaluate": numexpr_evaluate,
                      "numexpr re_evaluate": numexpr_re_evaluate}
        times = interleaved(contenders, batches)
        rows_table.append((rows, {name: (min(t) / calls * 1e6, statistics.median(t) / calls * 1e6)
                                  for name, t in times.items()}))
        print(rows, {k: f"{v[0]:.2f}" for k, v in rows_table[-1][1].items()}, flush=True)
    return rows_table


def _numexpr_block(x, y, text):
    import numexpr as ne
    ne.set_num_threads(1)
    return ne.evaluate(text, local_dict={"x": x, "y": y})


def dask_run(rows, chunk, repetitions):
    import dask.array as da
    import distributed

    import quorix.dask

    results = []
    with distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, silence_logs=50) as cluster, distributed.Client(cluster):
        x = da.random.RandomState(3).uniform(0.5, 2.5, size=rows, chunks=chunk).persist()
        y = da.random.RandomState(4).uniform(0.5, 2.5, size=rows, chunks=chunk).persist()
        distributed.wait([x, y])
        for text, numexpr_text in [("sin(x)*cos(y)", "sin(x)*cos(y)"), ("(x+y)*(x-y)/(x*y+1)", "(x+y)*(x-y)/(x*y+1)")]:
            contenders = {
                "quorix.dask": lambda: quorix.dask.evaluate(text, x, y).sum().compute(),
                "numexpr in map_blocks": lambda: da.map_blocks(_numexpr_block, x, y, text=numexpr_text,
                                                               dtype=np.float64).sum().compute(),
            }
            for run in contenders.values():
                run()
            # Strict turns: a graph's keys are its contents, and a run right
            # after one of the same graph could find its result still held.
            times = interleaved(contenders, repetitions, rotate=False)
            results.append((text, {name: (min(t), statistics.median(t)) for name, t in times.items()}))
            print(text, {k: f"{v[0]:.3f}" for k, v in results[-1][1].items()}, flush=True)
    return results


def markdown(machine, rows, table, calls, dask_results, dask_rows, chunk):
    lines = [f"{machine}; {rows:,} rows; ns per row, min (median) of the interleaved repetitions.", "",
             "| formula | threads | quorix double | quorix extended | numexpr | numpy | double / numexpr |",
             "|---|--:|--:|--:|--:|--:|--:|"]
    for text, threads, result in table:
        cells = [f"{result[name][0]:.2f} ({result[name][1]:.2f})"
                 for name in ("quorix double", "quorix extended", "numexpr", "numpy")]
        ratio = result["numexpr"][0] / result["quorix double"][0]
        lines.append(f"| `{text}` | {threads} | " + " | ".join(cells) + f" | {ratio:.2f}x |")
    lines += ["", "Per call, `x*y+z` on one thread, microseconds, min (median):", "",
              "| rows | quorix call | numexpr evaluate | numexpr re_evaluate |", "|--:|--:|--:|--:|"]
    for rows_per_call, result in calls:
        cells = [f"{result[name][0]:.2f} ({result[name][1]:.2f})"
                 for name in ("quorix call", "numexpr evaluate", "numexpr re_evaluate")]
        lines.append(f"| {rows_per_call:,} | " + " | ".join(cells) + " |")
    if dask_results:
        lines += ["", f"Dask, 4 worker processes, {dask_rows:,} rows in chunks of {chunk:,}, the sum computed, "
                  "seconds, min (median):", "", "| formula | quorix.dask | numexpr in map_blocks |", "|---|--:|--:|"]
        for text, result in dask_results:
            cells = [f"{result[name][0]:.3f} ({result[name][1]:.3f})"
                     for name in ("quorix.dask", "numexpr in map_blocks")]
            lines.append(f"| `{text}` | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def update(path, table):
    begin, end = "<!-- python-table:begin -->", "<!-- python-table:end -->"
    text = open(path, encoding="utf-8").read()
    if begin not in text:
        raise SystemExit(f"{path} has no {begin} ... {end} section")
    head, rest = text.split(begin, 1)
    _, tail = rest.split(end, 1)
    with open(path, "w", encoding="utf-8") as file:
        file.write(head + begin + "\n" + table + end + tail)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--update", help="write the table into this file's python-table section")
    parser.add_argument("--quick", action="store_true", help="10^6 rows, fewer repetitions, no Dask run")
    parser.add_argument("--no-dask", action="store_true")
    arguments = parser.parse_args()
    rows = 1_000_000 if arguments.quick else ROWS
    machine = (f"quorix {quorix.__version__} ({quorix.compile('x').engine}), numexpr {numexpr.__version__}, "
               f"numpy {np.__version__}, {os.cpu_count()} CPUs")
    table = throughput(rows, 3 if arguments.quick else 7)
    calls = per_call(5 if arguments.quick else 11, 2000)
    dask_rows, chunk = 100_000_000, 1_000_000
    dask_results = [] if arguments.quick or arguments.no_dask else dask_run(dask_rows, chunk, 3)
    result = markdown(machine, rows, table, calls, dask_results, dask_rows, chunk)
    print(result)
    if arguments.update:
        update(arguments.update, result)
    return 0


if __name__ == "__main__":
    sys.exit(main())
