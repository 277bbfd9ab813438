"""Formula.derivative and Formula.gradient: compiled derivatives from Python."""

import pickle

import numpy as np
import pytest

import quorix


def test_the_derivative_of_sin_times_square_is_the_textbook_one():
    d = quorix.compile("sin(x)*x^2").derivative("x")
    assert d.text == "COS(X)*X^2+SIN(X)*(2*X)"
    x = np.linspace(-10, 10, 1001)
    np.testing.assert_allclose(d(x), np.cos(x) * x**2 + 2 * x * np.sin(x), rtol=1e-13, atol=1e-13)


def test_the_gradient_keeps_the_parameters_and_their_order():
    f = quorix.compile("x*y^2+z", parameters=["X", "Y", "Z"])
    gradient = f.gradient()
    assert [g.parameters for g in gradient] == [("X", "Y", "Z")] * 3
    columns = (np.array([2.0]), np.array([3.0]), np.array([5.0]))
    assert [float(g(*columns)[0]) for g in gradient] == [9.0, 12.0, 1.0]


@pytest.mark.parametrize("text, name, code", [("fact(x)", "x", 12), ("x+1", "y", 13)])
def test_a_formula_without_that_derivative_raises_formula_error(text, name, code):
    with pytest.raises(quorix.FormulaError) as raised:
        quorix.compile(text).derivative(name)
    assert raised.value.code == code


def test_a_derivative_keeps_the_constants_chooses_and_pickles():
    f = quorix.compile("g*max(x,2*x)", constants={"g": 9.5}, standard=False)
    d = pickle.loads(pickle.dumps(f.derivative("x")))
    assert float(d(np.array([1.0]))[0]) == 19.0
    assert float(d(np.array([-1.0]))[0]) == 9.5


def test_a_derivative_error_shows_the_caret_under_the_typed_formula():
    with pytest.raises(quorix.FormulaError) as raised:
        quorix.compile("2 * fact( x )").derivative("x")
    assert (raised.value.position, raised.value.source_position) == (3, 5)
    assert str(raised.value) == "error 12 at 5: No derivative for FACT\n2 * fact( x )\n    ^"
