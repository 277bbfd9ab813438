"""Evaluation over dicts, DataFrames and structured arrays; quorix.evaluate
and its cache; the function listing."""

import numpy as np
import pandas as pd
import pytest

import quorix


def test_a_dataframe_gives_a_series_with_its_index():
    frame = pd.DataFrame({"X": [1.0, 2.0, 3.0], "rate": [4, 5, 6], "other": ["a", "b", "c"]}, index=[10, 20, 30])
    result = quorix.compile("x*Rate").evaluate(frame)
    assert isinstance(result, pd.Series)
    pd.testing.assert_series_equal(result, pd.Series([4.0, 10.0, 18.0], index=[10, 20, 30]))


def test_a_structured_array_gives_its_fields():
    records = np.zeros((2, 3), dtype=[("x", "f8"), ("flag", "i1"), ("y", "f4")])
    records["x"] = np.arange(6.0).reshape(2, 3)
    records["y"] = 0.5
    result = quorix.compile("x+y").evaluate(records)
    assert result.shape == (2, 3)
    assert np.array_equal(result, np.arange(6.0).reshape(2, 3) + 0.5)


@pytest.mark.parametrize("mode", ["double", "extended"])
def test_packed_records_with_misaligned_fields(mode):
    records = np.zeros(1001, dtype=np.dtype([("flag", "i1"), ("x", "f8"), ("y", "f8")], align=False))
    records["x"] = np.arange(1001.0)
    records["y"] = 2.0
    assert records.dtype.itemsize == 17  # x and y lie off their alignment
    result = quorix.compile("x*y").evaluate(records, precision=mode)
    assert np.array_equal(result, np.arange(1001.0) * 2)
    single = np.zeros(1, dtype=[("flag", "i1"), ("x", "f8")])[0:1]["x"]
    assert quorix.compile("x+1")(single, precision=mode)[0] == 1.0


def test_a_dict_of_arrays_and_of_series():
    compiled = quorix.compile("a-b")
    assert np.array_equal(compiled.evaluate({"a": np.arange(3.0), "B": 1}), [-1.0, 0.0, 1.0])
    series = compiled.evaluate({"a": pd.Series([5.0, 6.0], index=["p", "q"]), "b": 1.0})
    pd.testing.assert_series_equal(series, pd.Series([4.0, 5.0], index=["p", "q"]))


def test_options_pass_through_a_mapping():
    with pytest.raises(quorix.DivisionByZero) as raised:
        quorix.compile("1/x").evaluate({"x": np.array([1.0, 0.0])}, checked=True, threads=1)
    assert raised.value.row == 1


@pytest.mark.parametrize("mapping,exception,message", [
    ({"a": 1.0}, ValueError, "no column for parameter b (the columns are a)"),
    ({"a": 1.0, "b": 2.0, "B": 3.0}, ValueError, "columns b and B are the same name to a formula"),
    (np.zeros(3), TypeError, "an array to evaluate over must be a structured array (its fields are the columns)"),
    ([1.0, 2.0], TypeError, "evaluate takes a dict, a DataFrame or a structured array, not list"),
])
def test_bad_mappings(mapping, exception, message):
    with pytest.raises(exception) as raised:
        quorix.compile("a-b").evaluate(mapping)
    assert str(raised.value) == message


def test_evaluate_compiles_once_per_text_and_options():
    quorix._cached.cache_clear()
    x = np.arange(4.0)
    assert np.array_equal(quorix.evaluate("x*k", x=x, constants={"k": 2}), x * 2)
    assert np.array_equal(quorix.evaluate("x*k", x=x, constants={"k": 2}), x * 2)
    assert np.array_equal(quorix.evaluate("x*k", x=x, constants={"k": 3}), x * 3)
    frame = pd.DataFrame({"x": x})
    assert np.array_equal(quorix.evaluate("x*k", frame, constants={"k": 3}).to_numpy(), x * 3)
    info = quorix._cached.cache_info()
    assert (info.hits, info.misses) == (2, 2)
    with pytest.raises(TypeError, match="^give the columns either in a mapping or by name, not both$"):
        quorix.evaluate("x", {"x": 1.0}, x=2.0)
    with pytest.raises(quorix.FormulaError):
        quorix.evaluate("x+", x=1.0)


def test_functions_lists_the_registry():
    listing = {f.name: f for f in quorix.functions()}
    assert listing["SIN"].parameters == 1
    assert listing["SIN"].description == "Returns the sine of the angle x (x in radians)."
    assert listing["MAX"].parameters is None
    assert "ATAN2" in listing
    assert "ATAN2" not in {f.name for f in quorix.functions(standard=False)}


def test_version_is_the_projects():
    import pathlib
    import re
    cmake = (pathlib.Path(__file__).parents[2] / "CMakeLists.txt").read_text()
    assert quorix.__version__ == re.search(r"project\(Quorix VERSION ([0-9.]+)", cmake).group(1)
