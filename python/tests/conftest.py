"""Fixtures of the package's tests: the C++ oracle for bits."""

import os
import subprocess

import numpy as np
import pytest


class ColumnsOracle:
    """CalcColumns run from C++ (columns_oracle) on the same columns."""

    def __init__(self, path, directory):
        self.path = path
        self.directory = directory

    def __call__(self, formula, columns, mode, threads):
        dtype = np.longdouble if mode == "long" else np.float64
        paths = []
        for index, column in enumerate(columns):
            path = os.path.join(self.directory, f"column{index}.bin")
            np.ascontiguousarray(column, dtype=dtype).tofile(path)
            paths.append(path)
        result = os.path.join(self.directory, "result.bin")
        subprocess.run([self.path, formula, mode, str(threads), result, *paths], check=True)
        return np.fromfile(result, dtype=dtype)


@pytest.fixture
def oracle(tmp_path):
    path = os.environ.get("QUORIX_COLUMNS_ORACLE")
    if not path:
        pytest.fail("QUORIX_COLUMNS_ORACLE names no oracle: run the tests through ctest")
    return ColumnsOracle(path, str(tmp_path))


def bits(values):
    """The values' bytes as integers, so that NaN payloads and signed zeros compare too."""
    values = np.ascontiguousarray(values).reshape(-1)
    if values.dtype == np.longdouble:
        # The 10 bytes of the 80-bit value in each 16-byte slot; the padding is not part of it.
        raw = values.view(np.uint8).reshape(-1, 16)[:, :10]
        return [bytes(row) for row in raw]
    return values.view(np.uint64)


def assert_same_bits(actual, expected):
    actual_bits, expected_bits = bits(actual), bits(expected)
    assert len(actual_bits) == len(expected_bits)
    differ = [i for i, (a, b) in enumerate(zip(actual_bits, expected_bits)) if a != b]
    assert not differ, f"{len(differ)} rows differ, first row {differ[0]}: {np.asarray(actual).flat[differ[0]]!r} != {np.asarray(expected).flat[differ[0]]!r}"
