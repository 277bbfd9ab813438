#!/usr/bin/python3
"""numexpr on the data of the bulk benchmark (bench/bulk_bench.cpp runs it).

Prints one line per formula and row count: ID ROWS SECONDS, the median of the
repetitions of one ne.evaluate over the whole columns, on --threads threads.
The columns are the bulk benchmark's: row i of column j is
0.5 + ((i * 2654435761 + j * 40503) mod 512) / 256.
"""
import argparse
import statistics
import time

import numexpr as ne
import numpy as np

FORMULAS = {
    "a_plus_1": "a+1",
    "2a_plus_1": "2*a+1",
    "quotient": "(a*2+1)*(b-3)/(a+4)",
    "horner": "(((((((7*a+6)*a+5)*a+4)*a+3)*a+2)*a+1)*a+0.1)",
    "mixed": "a*b+a/b-a*a+b*b-(a-b)*(a+b)",
    "sqrt_abs_cos": "sqrt(abs(a/2.5))*cos(a)",
    "sin_cos": "sin(a)*cos(a)",
}


def column(rows, j):
    i = np.arange(rows, dtype=np.uint64)
    return 0.5 + ((i * np.uint64(2654435761) + np.uint64(j * 40503)) % np.uint64(512)).astype(np.float64) / 256


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", default="1000000,10000000")
    parser.add_argument("--threads", type=int, required=True)
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--filter", default="")
    args = parser.parse_args()
    ne.set_num_threads(args.threads)
    for rows in (int(r) for r in args.rows.split(",")):
        a, b = column(rows, 0), column(rows, 1)
        out = np.empty(rows)
        for ident, text in FORMULAS.items():
            if args.filter and args.filter not in ident:
                continue
            ne.evaluate(text, local_dict={"a": a, "b": b}, out=out)  # compiles and caches the program
            times = []
            for _ in range(args.repetitions):
                start = time.perf_counter()
                ne.evaluate(text, local_dict={"a": a, "b": b}, out=out)
                times.append(time.perf_counter() - start)
            print(ident, rows, statistics.median(times), flush=True)


if __name__ == "__main__":
    main()
