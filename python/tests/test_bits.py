"""The binding gives CalcColumns' very bits: float64 in double and extended
precision, longdouble, one thread and all, over edge columns."""

import os

import numpy as np
import pytest

import quorix
from conftest import assert_same_bits

# More rows than the first chunk of a call, so that later chunks start at an offset.
ROWS = 150_001

EDGES = [0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1e-310, np.inf, -np.inf, np.nan,
         1.7976931348623157e308, -1.7976931348623157e308, 1.0, -1.0, 0.5, 2.5, -2.5, 1e16, 710.0, -745.0]

FORMULAS = [
    ("x*2+y/3-1", 2),
    ("sin(x)*cos(y)", 2),
    ("exp(-(x-y)^2/2)", 2),
    ("sqrt(x^2+y^2)", 2),
    ("if(x>0,ln(x),y)+round(y)", 2),
    ("x^2.5", 1),
    ("max(x,y,1)-mod(x,3)", 2),
]


def edge_columns(count, dtype, rng):
    columns = []
    for _ in range(count):
        column = rng.standard_normal(ROWS) * 10.0 ** rng.integers(-5, 5, ROWS)
        columns.append(column.astype(dtype))
    # Every pair of edge values meets in the first rows.
    grid = np.array(np.meshgrid(*[EDGES] * count)).reshape(count, -1)
    for column, values in zip(columns, grid):
        column[: values.size] = values
    return columns


@pytest.mark.parametrize("mode", ["double", "extended", "long"])
@pytest.mark.parametrize("threads", [1, None])
@pytest.mark.parametrize("formula,parameters", FORMULAS, ids=[f for f, _ in FORMULAS])
def test_results_are_calccolumns_bits(oracle, formula, parameters, mode, threads):
    rng = np.random.default_rng(29)
    dtype = np.longdouble if mode == "long" else np.float64
    columns = edge_columns(parameters, dtype, rng)
    compiled = quorix.compile(formula)
    with np.errstate(all="ignore"):
        actual = compiled(*columns, threads=threads, precision=None if mode == "long" else mode)
    assert actual.dtype == dtype
    expected = oracle(formula, columns, mode, 1 if threads == 1 else 0)
    assert_same_bits(actual, expected)


def test_longdouble_values_pass_unrounded(oracle):
    one_plus = np.longdouble(1) + np.longdouble(2) ** -63
    values = np.array([one_plus, np.finfo(np.longdouble).max, np.finfo(np.longdouble).tiny / 2 ** 40,
                       -np.finfo(np.longdouble).smallest_subnormal, -0.0, np.inf], dtype=np.longdouble)
    result = quorix.compile("x")(values)
    assert_same_bits(result, values)
    assert result[0] != 1  # the low bit survived
    assert_same_bits(quorix.compile("x*1")(values), oracle("x*1", [values], "long", 1))


@pytest.mark.parametrize("mode", ["double", "extended", "long"])
def test_strided_and_broadcast_columns_give_the_contiguous_bits(mode):
    rng = np.random.default_rng(7)
    dtype = np.longdouble if mode == "long" else np.float64
    precision = None if mode == "long" else mode
    base = rng.standard_normal((400, 600)).astype(dtype)
    compiled = quorix.compile("x*y+sin(x)")
    views = [base[::2, ::3], base.T[:200, :300], base[::-1, ::-2][:200, :300]]
    for view in views:
        for other in [dtype(0.25), rng.standard_normal(view.shape[1]).astype(dtype),
                      rng.standard_normal((view.shape[0], 1)).astype(dtype)]:
            expected = compiled(np.ascontiguousarray(view), np.ascontiguousarray(np.broadcast_to(other, view.shape)),
                                precision=precision)
            assert_same_bits(compiled(view, other, precision=precision), expected)


def test_the_engine_is_the_one_the_environment_asks_for():
    engine = quorix.compile("x*2+1").engine
    if os.environ.get("QUORIX_VECTOR_ISA") == "avx2":
        assert engine == "avx2"
    else:
        assert engine in ("avx2", "avx512")
