"""Quorix over Dask: lazy arrays and DataFrames, evaluated block by block.

    >>> import dask.array as da, quorix.dask
    >>> x = da.arange(10.0, chunks=4)
    >>> quorix.dask.evaluate("x*2+y", x, 1.0).compute()
    array([ 1.,  3.,  5.,  7.,  9., 11., 13., 15., 17., 19.])

Nothing of Quorix schedules work here: Dask sends the formula (pickled by its
text, options and constants) with each block to wherever the block runs.
Inside a block the thread count is the one asked for, else
QUORIX_NUM_THREADS, else OMP_NUM_THREADS (Dask's workers set it to 1), else
1: Dask already runs the blocks side by side.
"""

import os

import numpy as np

import quorix

__all__ = ["evaluate", "evaluate_frame"]


def _formula(formula):
    if isinstance(formula, quorix.Formula):
        return formula
    if isinstance(formula, str):
        return quorix.compile(formula)
    raise TypeError(f"the formula must be a string or a quorix.Formula, not {type(formula).__name__}")


def _block_threads(threads):
    if threads is not None or os.environ.get("QUORIX_NUM_THREADS"):
        return threads
    try:
        return max(1, int(os.environ.get("OMP_NUM_THREADS", "1")))
    except ValueError:
        return 1


def _evaluate_block(*blocks, formula, options, block_info=None):
    try:
        return formula(*blocks, **dict(options, threads=_block_threads(options.get("threads"))))
    except quorix.EvaluationFault as fault:
        if not block_info or None not in block_info:
            raise
        # The row in the whole array's C order, not the block's.
        where = block_info[None]
        local = np.unravel_index(fault.row, fault.results.shape)
        start = [first for first, _ in where["array-location"]]
        row = int(np.ravel_multi_index(tuple(s + i for s, i in zip(start, local)), where["shape"]))
        message = fault.message.rsplit(" in row ", 1)[0] + f" in row {row}"
        raise type(fault)(message, row, fault.results) from None


def evaluate(formula, *columns, threads=None, precision=None, checked=False, **columns_by_name):
    """The formula over Dask arrays (and numpy arrays or scalars), lazily.

    The columns broadcast as in numpy and their chunks are aligned
    (dask.array.map_blocks); the result is a Dask array of float64, or of
    np.longdouble when a column is. A checked fault raises from the block
    that has it when the result is computed: its row counts in the whole
    result (C order), its results are the block's.
    """
    import dask.array as da

    formula = _formula(formula)
    if len(columns) > len(formula.parameters):
        formula(*columns)  # the call's own message for too many columns
    ordered = list(columns) + [None] * (len(formula.parameters) - len(columns))
    by_key = {name.upper(): index for index, name in enumerate(formula.parameters)}
    for name, column in columns_by_name.items():
        index = by_key.get(name.upper())
        if index is None or ordered[index] is not None:
            formula(*columns, **columns_by_name)  # the call's own message
        ordered[index] = column
    for index, column in enumerate(ordered):
        if column is None:
            raise TypeError(f"no column given for parameter {formula.parameters[index]}")
    arrays = [column if isinstance(column, da.Array) else da.asarray(np.asarray(column)) for column in ordered]
    long_double = any(array.dtype == np.longdouble for array in arrays)
    dtype = np.longdouble if long_double else np.float64
    options = {"threads": threads, "precision": precision, "checked": checked}
    if not arrays:
        raise TypeError("a formula without parameters has no blocks to evaluate over")
    # Checked before any block runs: the options and the dtypes, on one row of
    # each column (unchecked: a fault of that row is no error of the call).
    formula(*[np.zeros((1,) * array.ndim, dtype=array.dtype) for array in arrays], **dict(options, checked=False))
    if not isinstance(checked, (bool, np.bool_)):
        raise TypeError(f"checked must be True or False, not {type(checked).__name__}")
    # One shape and one chunking for all: a broadcast block is a numpy view
    # of stride 0, which the call reads without a copy.
    arrays = da.broadcast_arrays(*arrays)
    ndim = arrays[0].ndim
    _, arrays = da.core.unify_chunks(*[part for array in arrays for part in (array, tuple(range(ndim)))])
    return da.map_blocks(_evaluate_block, *arrays, dtype=dtype, formula=formula, options=options,
                         meta=np.empty((0,) * ndim, dtype=dtype))


def _evaluate_partition(partition, formula, options):
    import pandas

    result = formula.evaluate(partition, **dict(options, threads=_block_threads(options.get("threads"))))
    if not isinstance(result, pandas.Series):
        result = pandas.Series(result, index=partition.index)
    return result


def evaluate_frame(formula, frame, *, threads=None, precision=None, checked=False, name=None):
    """The formula over a Dask DataFrame, partition by partition: a Dask Series
    with the frame's index (named ``name``), each parameter taken from the
    column of its name (case-insensitive)."""
    import pandas

    formula = _formula(formula)
    options = {"threads": threads, "precision": precision, "checked": checked}
    # The columns and options checked before any partition runs, on the frame's empty meta.
    formula.evaluate(frame._meta, **options)
    meta = pandas.Series([], dtype=np.float64, name=name)
    result = frame.map_partitions(_evaluate_partition, formula, options, meta=meta)
    return result.rename(name) if name is not None else result
