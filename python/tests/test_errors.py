"""Formula errors with the component's code, position and message; faults
of checked evaluations as the standard exception families, with the row."""

import pickle

import numpy as np
import pytest

import quorix

FORMULA_ERRORS = [
    # (text, keywords, code, position, source position, message, shown)
    ("x+", {}, 6, 2, 2, "Operator expected !", "error 6 at 2: Operator expected !\nx+\n ^"),
    ("1,5", {}, 3, 2, 2, "Operator or function expected !", None),
    ("sin(1,2)", {}, 4, 8, 8, "Too many parameters for SIN", None),
    ("max()", {}, 5, 5, 5, "Not enough parameters for MAX", None),
    ("x+z", {"parameters": ["x"]}, 7, 3, 3, "Unknown parameter Z", "error 7 at 3: Unknown parameter Z\nx+z\n  ^"),
    # The caret stands under what was typed, blanks and case as they are.
    ("x +  Zed", {"parameters": ["x"]}, 7, 3, 6, "Unknown parameter ZED",
     "error 7 at 6: Unknown parameter ZED\nx +  Zed\n     ^"),
    ("sin x", {}, 3, 4, 4, "Operator or function expected !", None),
    ("", {}, 10, 0, 0, "Formula not defined", "error 10 at 0: Formula not defined\n"),
    ("1e99999", {}, 11, 1, 1, "Error in number constant", None),
    ("floor(x)", {"standard": False}, 3, 7, 7, "Operator or function expected !", None),
]


@pytest.mark.parametrize("text,keywords,code,position,source_position,message,shown", FORMULA_ERRORS,
                         ids=[row[0] or "empty" for row in FORMULA_ERRORS])
def test_formula_errors_carry_the_components_record(text, keywords, code, position, source_position, message,
                                                    shown):
    with pytest.raises(quorix.FormulaError) as raised:
        quorix.compile(text, **keywords)
    error = raised.value
    assert isinstance(error, ValueError)
    assert (error.code, error.position, error.source_position, error.message, error.text) == (
        code, position, source_position, message, text)
    if shown is not None:
        assert str(error) == shown


def test_bad_names_are_value_errors():
    with pytest.raises(ValueError, match=r"^Invalid character in Parameter 1 !$"):
        quorix.compile("a+b", parameters=["a", "1b"])
    with pytest.raises(TypeError, match="^parameters must be a sequence of names, not one string$"):
        quorix.compile("a", parameters="a")
    with pytest.raises(TypeError, match="^constant k must be a real number, not str$"):
        quorix.compile("k", constants={"k": "2"})
    with pytest.raises(TypeError, match="^the formula must be a string, not int$"):
        quorix.compile(5)


def test_constants_keep_their_80_bit_values():
    third = np.longdouble(1) / 3
    compiled = quorix.compile("x*k", constants={"k": third})
    assert compiled(np.longdouble(3))  == third * 3
    assert compiled.constants == {"k": third}


FAULTS = [
    # (formula, value, class, family, message)
    ("1/x", 0.0, quorix.DivisionByZero, ZeroDivisionError, "Floating point division by zero in row {row}"),
    ("sqrt(x)", -1.0, quorix.InvalidOperation, FloatingPointError, "Invalid floating point operation in row {row}"),
    # 1e200 squared overflows a double (a double result counts), 1e3000 squared the 80 bits.
    ("x*x", {"double": 1e200, "extended": 1e200, "long": "1e3000"}, quorix.Overflow, OverflowError,
     "Floating point overflow in row {row}"),
]


@pytest.mark.parametrize("mode", ["double", "extended", "long"])
@pytest.mark.parametrize("formula,value,cls,family,message", FAULTS, ids=[row[0] for row in FAULTS])
# Row 200_000 lies in a later chunk than the first: its number counts from the call's first row.
@pytest.mark.parametrize("row", [0, 3, 200_000])
def test_checked_faults_name_the_first_row_and_keep_every_result(formula, value, cls, family, message, mode, row):
    dtype = np.longdouble if mode == "long" else np.float64
    x = np.ones(300_000, dtype=dtype)
    if isinstance(value, dict):
        value = dtype(value[mode])
    x[row] = value
    x[row + 7] = value
    compiled = quorix.compile(formula)
    with pytest.raises(cls) as raised:
        compiled(x, checked=True, precision=None if mode == "long" else mode)
    fault = raised.value
    assert isinstance(fault, family) and isinstance(fault, quorix.EvaluationFault)
    assert fault.row == row
    assert str(fault) == message.format(row=row)
    with np.errstate(all="ignore"):
        unchecked = compiled(x, precision=None if mode == "long" else mode)
    assert fault.results.dtype == dtype
    np.testing.assert_array_equal(fault.results, unchecked)


def test_a_fault_in_an_n_d_call_names_the_row_in_c_order():
    x = np.ones((3, 4))
    x[2, 1] = 0
    with pytest.raises(quorix.DivisionByZero) as raised:
        quorix.compile("1/x")(x, checked=True)
    assert raised.value.row == 9 and raised.value.results.shape == (3, 4)


def test_unchecked_faults_give_ieee_values():
    with np.errstate(all="ignore"):
        assert np.array_equal(quorix.compile("1/x")(np.array([0.0, -0.0])), [np.inf, -np.inf])


def test_errors_survive_pickling():
    with pytest.raises(quorix.FormulaError) as raised:
        quorix.compile("x+")
    again = pickle.loads(pickle.dumps(raised.value))
    assert (again.code, again.position, again.source_position, str(again)) == (6, 2, 2, str(raised.value))
    fault = quorix.DivisionByZero("Floating point division by zero in row 4", 4, np.zeros(5))
    again = pickle.loads(pickle.dumps(fault))
    assert again.row == 4 and str(again) == str(fault) and isinstance(again, ZeroDivisionError)
