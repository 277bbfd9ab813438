"""quorix.dask: lazy arrays and DataFrames on Dask's schedulers, and on a
LocalCluster of two worker processes."""

import numpy as np
import pandas as pd
import pytest

import quorix
import quorix.dask

da = pytest.importorskip("dask.array")
dd = pytest.importorskip("dask.dataframe")

# Correctly rounded operations only: the result equals numpy's bit for bit.
EXACT = "(x*2+1)/(x+4)-sqrt(x)"


def exact_in_numpy(x):
    return (x * 2 + 1) / (x + 4) - np.sqrt(x)


def test_blocks_broadcast_and_align_their_chunks():
    matrix = da.from_array(np.arange(24.0).reshape(6, 4), chunks=(2, 3))
    row = da.from_array(np.arange(4.0), chunks=2)
    column = np.arange(6.0)[:, None]
    result = quorix.dask.evaluate("x*y+z", matrix, row, column)
    assert isinstance(result, da.Array) and result.dtype == np.float64
    expected = np.arange(24.0).reshape(6, 4) * np.arange(4.0) + column
    assert np.array_equal(result.compute(scheduler="threads"), expected)


def test_longdouble_blocks_stay_longdouble():
    x = da.from_array(np.array([1, 2, 3], dtype=np.longdouble) / 3, chunks=2)
    result = quorix.dask.evaluate("x*3", x)
    assert result.dtype == np.longdouble
    assert np.array_equal(result.compute(), (np.array([1, 2, 3], dtype=np.longdouble) / 3) * 3)


def test_bad_arguments_raise_before_anything_is_computed():
    x = da.ones(4, chunks=2)
    with pytest.raises(TypeError, match="^no column given for parameter y$"):
        quorix.dask.evaluate("x+y", x)
    with pytest.raises(ValueError, match="^precision must be 'double' or 'extended', not 'half'$"):
        quorix.dask.evaluate("x", x, precision="half")
    with pytest.raises(TypeError, match="^'q' is neither a parameter"):
        quorix.dask.evaluate("x", x, q=x)


def test_a_checked_fault_names_its_row_in_the_whole_array():
    x = da.from_array(np.array([1.0, 2.0, 0.0, 4.0]), chunks=2)
    result = quorix.dask.evaluate("1/x", x, checked=True)
    with pytest.raises(quorix.DivisionByZero) as raised:
        result.compute(scheduler="sync")
    assert raised.value.row == 2
    assert str(raised.value) == "Floating point division by zero in row 2"
    assert np.array_equal(raised.value.results, [np.inf, 0.25])  # the block's results
    matrix = np.ones((4, 6))
    matrix[3, 4] = -1
    with pytest.raises(quorix.InvalidOperation) as raised:
        quorix.dask.evaluate("sqrt(x)", da.from_array(matrix, chunks=(2, 3)), checked=True).compute(scheduler="sync")
    assert raised.value.row == 3 * 6 + 4


def test_a_dataframe_evaluates_partition_by_partition():
    frame = pd.DataFrame({"A": np.arange(10.0), "b": np.arange(10.0) * 3}, index=np.arange(100, 110))
    lazy = dd.from_pandas(frame, npartitions=3)
    result = quorix.dask.evaluate_frame("a*2+b", lazy, name="value")
    assert result.name == "value"
    pd.testing.assert_series_equal(result.compute(), (frame.A * 2 + frame.b).rename("value"))


@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")  # tornado inside distributed
def test_a_local_cluster_of_two_processes_computes_ten_million_rows():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, scheduler_port=0, silence_logs=50) as cluster, \
            distributed.Client(cluster, timeout=30) as client:
        x = da.arange(10_000_000, chunks=1_000_000) / 1024.0
        result = quorix.dask.evaluate(EXACT, x).compute()
        # Inside the workers the thread count follows Dask's OMP_NUM_THREADS=1.
        threads = client.run(lambda: quorix.dask._block_threads(None))
    assert set(threads.values()) == {1}
    expected = exact_in_numpy(np.arange(10_000_000) / 1024.0)
    assert np.array_equal(result, expected)
