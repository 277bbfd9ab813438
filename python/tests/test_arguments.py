"""Columns by position and by name, broadcasting, dtypes, out=, and every
bad argument refused before a row runs."""

import numpy as np
import pytest

import quorix


@pytest.fixture
def hypot():
    return quorix.compile("sqrt(x^2 + Y^2)")


def test_parameters_keep_the_users_spelling_and_order():
    assert quorix.compile("Alpha*b + ALPHA - c1").parameters == ("Alpha", "b", "c1")
    assert quorix.compile("x + y", parameters=["y", "x", "unused"]).parameters == ("y", "x", "unused")
    assert quorix.compile("x<y").parameters == ("x", "y")
    assert quorix.compile("2*pi").parameters == ()


def test_formula_keeps_its_text_and_says_what_runs_it():
    compiled = quorix.compile("sin( x )*2")
    assert compiled.text == "sin( x )*2"
    assert compiled.normalized == "SIN(X)*2"
    assert compiled.engine in ("avx2", "avx512")
    assert compiled.vector_fallback == ""
    deep = quorix.compile("-(" * 2002 + "n" + ")" * 2002)  # deeper than the vector engine takes
    assert deep.engine == "x87"
    assert deep.vector_fallback == "the formula is nested 2003 levels deep; the vector engine takes at most 2000"


def test_columns_by_name_ignore_case(hypot):
    assert hypot(3.0, 4.0) == 5.0
    assert hypot(y=4.0, X=3.0) == 5.0
    assert hypot(3.0, Y=4.0) == 5.0


@pytest.mark.parametrize("x_shape,y_shape,shape", [
    ((), (), ()),
    ((5,), (), (5,)),
    ((), (5,), (5,)),
    ((2, 3), (3,), (2, 3)),
    ((2, 1), (1, 3), (2, 3)),
    ((4, 1, 3), (2, 1), (4, 2, 3)),
    ((0,), (), (0,)),
])
def test_columns_broadcast_as_in_numpy(hypot, x_shape, y_shape, shape):
    rng = np.random.default_rng(1)
    x = rng.standard_normal(x_shape)
    y = rng.standard_normal(y_shape)
    result = hypot(x, y)
    assert np.shape(result) == shape
    assert np.array_equal(result, np.sqrt(x * x + y * y))


def test_a_scalar_result_is_a_numpy_scalar(hypot):
    assert isinstance(hypot(3.0, 4.0), np.float64)
    assert isinstance(hypot(np.longdouble(3), 4), np.longdouble)
    assert isinstance(quorix.compile("2*pi")(), np.float64)


def test_a_formula_without_parameters_fills_out():
    out = np.zeros(5)
    assert quorix.compile("1/4")(out=out) is out
    assert np.array_equal(out, [0.25] * 5)


@pytest.mark.parametrize("dtype", [np.float32, np.float16, np.int8, np.int32, np.uint32, np.int64, np.uint64, bool])
def test_other_real_dtypes_convert_to_float64(hypot, dtype):
    x = np.array([3, 0, 1], dtype=dtype)
    result = hypot(x, 4)
    assert result.dtype == np.float64
    assert np.array_equal(result, np.sqrt(x.astype(np.float64) ** 2 + 16))


def test_64_bit_integers_convert_exactly_or_not_at_all(hypot):
    exact = np.array([2 ** 53, -(2 ** 63), 2 ** 62 + 2 ** 10], dtype=np.int64)
    assert np.array_equal(quorix.compile("x")(exact), exact.astype(np.float64))
    with pytest.raises(ValueError) as raised:
        hypot(np.array([1, 2 ** 53 + 1], dtype=np.int64), 0)
    assert str(raised.value) == ("column x holds 9007199254740993, which float64 cannot represent exactly: "
                                 "pass np.longdouble for 64-bit integers")
    with pytest.raises(ValueError, match="column Y holds 18446744073709551615"):
        hypot(0, np.array([2 ** 64 - 1], dtype=np.uint64))
    with pytest.raises(ValueError, match="column Y holds 9007199254740993,"):
        hypot(0, np.array([1, 2 ** 53 + 1], dtype=">i8")[::-1])  # big-endian and strided
    assert np.array_equal(hypot(0, np.array([2 ** 60, 3], dtype=">i8")[::-1]), [3.0, 2.0 ** 60])
    # In extended precision every 64-bit integer is exact.
    big = np.array([2 ** 63 - 1], dtype=np.int64)
    assert quorix.compile("x+y*0")(big, np.longdouble(0))[0] == np.longdouble(2 ** 63 - 1)


def test_longdouble_in_longdouble_out_with_float64_beside_it(hypot):
    result = hypot(np.array([3], dtype=np.longdouble), np.array([4.0]))
    assert result.dtype == np.longdouble and result[0] == 5


def test_out_is_written_and_returned(hypot):
    out = np.full((2, 3), -1.0)
    assert hypot(np.arange(6.0).reshape(2, 3), 0, out=out) is out
    assert np.array_equal(out, np.arange(6.0).reshape(2, 3))
    # A strided out takes the results through a copy.
    wide = np.zeros((2, 6))
    hypot(np.arange(6.0).reshape(2, 3), 0, out=wide[:, ::2])
    assert np.array_equal(wide[:, ::2], np.arange(6.0).reshape(2, 3)) and not wide[:, 1::2].any()


@pytest.mark.parametrize("precision", ["double", "extended"])
def test_out_may_alias_an_input(precision):
    compiled = quorix.compile("x*2+y")
    x = np.arange(100_000.0)
    expected = x * 2 + 1
    compiled(x, 1.0, out=x, precision=precision)
    assert np.array_equal(x, expected)
    # Shifted by one row: each row must read its input before any row writes.
    y = np.arange(100_001.0)
    compiled(y[1:], 0, out=y[:-1], precision=precision)
    assert np.array_equal(y[:-1], np.arange(1, 100_001.0) * 2)
    z = np.array([1.0, 0.0, 4.0])
    with pytest.raises(ZeroDivisionError):
        quorix.compile("1/x")(z, out=z, checked=True)
    assert np.array_equal(z, [1.0, np.inf, 0.25])


BAD_CALLS = [
    # (args, keywords, exception, message)
    ((1, 2, 3), {}, TypeError, "the formula takes 2 columns (x, Y), 3 were given"),
    ((1,), {}, TypeError, "no column given for parameter Y"),
    ((1, 2), {"x": 3}, TypeError, "column x is given twice"),
    ((1,), {"y": 2, "Y": 3}, TypeError, "column Y is given twice"),
    ((1, 2), {"z": 3}, TypeError,
     "'z' is neither a parameter of the formula (x, Y) nor an option (threads, precision, checked, out)"),
    ((1, 2), {"threads": 0}, ValueError, "threads must be at least 1, not 0"),
    ((1, 2), {"threads": 1.5}, TypeError, "threads must be None or a whole number, not float"),
    ((1, 2), {"threads": True}, TypeError, "threads must be None or a whole number, not bool"),
    ((1, 2), {"precision": "single"}, ValueError, "precision must be 'double' or 'extended', not 'single'"),
    ((1, 2), {"precision": 64}, TypeError, "precision must be 'double' or 'extended', not int"),
    ((1, 2), {"checked": 1}, TypeError, "checked must be True or False, not int"),
    ((np.zeros(3), np.zeros(4)), {}, ValueError,
     "the columns do not broadcast together: x has shape (3,), Y has shape (4,)"),
    ((np.zeros((2, 3)), np.zeros((3, 2))), {}, ValueError,
     "the columns do not broadcast together: x has shape (2, 3), Y has shape (3, 2)"),
    (("a", 1), {}, TypeError, "column x has the non-numeric dtype <U1"),
    ((1, np.array([1j])), {}, TypeError, "column Y is complex (complex128): only real values evaluate"),
    ((1, [None]), {}, TypeError, "column Y has the non-numeric dtype object"),
    ((np.array([1], dtype=np.longdouble), 1), {"precision": "double"}, ValueError,
     "precision='double' needs float64 columns: longdouble columns evaluate in extended precision"),
    ((np.zeros(3), 1), {"out": [0, 0, 0]}, TypeError, "out must be a numpy array, not list"),
    ((np.zeros(3), 1), {"out": np.zeros(3, np.float32)}, TypeError, "out has dtype float32, the result is float64"),
    ((np.zeros(3, np.longdouble), 1), {"out": np.zeros(3)}, TypeError, "out has dtype float64, the result is float128"),
    ((np.zeros(3), 1), {"out": np.zeros(4)}, ValueError, "out has shape (4,), the columns broadcast to (3,)"),
    ((np.zeros((2, 3)), 1), {"out": np.zeros(3)}, ValueError, "out has shape (3,), the columns broadcast to (2, 3)"),
]


@pytest.mark.parametrize("args,keywords,exception,message", BAD_CALLS, ids=[row[3] for row in BAD_CALLS])
def test_bad_arguments_are_refused_before_any_row_runs(args, keywords, exception, message):
    compiled = quorix.compile("sqrt(x^2 + Y^2)")
    out = keywords.get("out")
    snapshot = None if not isinstance(out, np.ndarray) else out.copy()
    with pytest.raises(exception) as raised:
        compiled(*args, **keywords)
    assert str(raised.value) == message
    if snapshot is not None:
        assert np.array_equal(out, snapshot)


def test_read_only_out_is_refused():
    out = np.zeros(3)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="^out is read-only$"):
        quorix.compile("x")(np.ones(3), out=out)


def test_no_parameter_can_shadow_an_option():
    compiled = quorix.compile("out*2+threads")
    assert compiled.parameters == ("out", "threads")
    assert compiled(1.0, 2.0) == 4.0  # by position; the keywords stay options
    assert compiled(1.0, 2.0, threads=1) == 4.0
