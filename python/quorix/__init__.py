"""Quorix from Python: formulas compiled to machine code, evaluated over numpy columns.

    >>> import numpy as np, quorix
    >>> f = quorix.compile("sqrt(x^2 + y^2)")
    >>> f(np.array([3.0, 5.0]), 4.0)
    array([5.        , 6.40312424])
    >>> f(y=4, x=3)
    5.0

A formula's parameters are the names it uses, in the order they first appear
(``f.parameters``); columns come by position or by name (case-insensitive, as
the formula language compares names). float64 columns evaluate in IEEE double
on the vector engine by default (``precision="double"``) or in 80-bit
extended with one rounding per result (``precision="extended"``);
``np.longdouble`` columns evaluate in extended precision and give
``np.longdouble`` results.
"""

from ._quorix import __version__, _Formula, _functions, current_threads

import collections as _collections
import functools as _functools
import numbers as _numbers

import numpy as _np

__all__ = [
    "compile", "evaluate", "Formula", "FormulaError", "EvaluationFault", "InvalidOperation", "DivisionByZero",
    "Overflow", "functions", "current_threads", "__version__",
]


class FormulaError(ValueError):
    """A formula that does not compile.

    ``code`` (1 to 11), ``position`` (1-based, in ``formula``; 0 for none) and
    ``message`` are the component's; ``formula`` is the text as the component
    stores it (blanks removed, upper case), ``text`` the text as given and
    ``source_position`` the position in it. The error's own text shows the
    typed formula with a caret under the position.
    """

    def __init__(self, code, position, message, formula, text, source_position=0):
        super().__init__(code, position, message, formula, text, source_position)
        self.code = code
        self.position = position
        self.message = message
        self.formula = formula
        self.text = text
        self.source_position = source_position

    def __str__(self):
        lines = [f"error {self.code} at {self.source_position}: {self.message}", self.text]
        if self.source_position > 0:
            lines.append(" " * (self.source_position - 1) + "^")
        return "\n".join(lines)


class EvaluationFault(ArithmeticError):
    """A fault of a checked evaluation (``checked=True``).

    ``row`` is the first row (in C order of the result) that faulted,
    ``results`` the result array with every row written, the faulting ones
    as the unchecked evaluation gives them (NaN or infinity).
    """

    def __init__(self, message, row, results):
        super().__init__(message, row, results)
        self.message = message
        self.row = row
        self.results = results

    def __str__(self):
        return self.message


class InvalidOperation(EvaluationFault, FloatingPointError):
    """An invalid operation (sqrt(-1), 0/0, inf-inf, ...) in a checked evaluation."""


class DivisionByZero(EvaluationFault, ZeroDivisionError):
    """A division by zero (of a finite nonzero value) in a checked evaluation."""


class Overflow(EvaluationFault, OverflowError):
    """A result too large for the format in a checked evaluation."""


def _constant_pairs(constants):
    if constants is None:
        return []
    pairs = []
    for name, value in dict(constants).items():
        if not isinstance(name, str):
            raise TypeError(f"constant names must be strings, not {type(name).__name__}")
        if not isinstance(value, (_numbers.Real, _np.floating, _np.integer)) or isinstance(value, bool):
            raise TypeError(f"constant {name} must be a real number, not {type(value).__name__}")
        pairs.append((name, _np.asarray(value, dtype=_np.longdouble).reshape(())))
    return pairs


class Formula(_Formula):
    """A compiled formula; call it with one column per parameter.

    ``formula(*columns, threads=None, precision=None, checked=False, out=None, **columns_by_name)``

    Columns broadcast as in numpy (scalars and n-d arrays); the result has
    the broadcast shape, float64 or, when a column is ``np.longdouble``,
    ``np.longdouble``. Other real dtypes convert to float64 (a 64-bit integer
    that float64 cannot hold exactly is a ValueError). ``threads`` None uses
    at most ``current_threads()``, as many as the rows pay for, ``checked=True``
    raises InvalidOperation, DivisionByZero or Overflow for the first
    faulting row. The GIL is released while the rows run.
    """

    def __init__(self, text, *, standard=True, constants=None, parameters=None):
        if not isinstance(text, str):
            raise TypeError(f"the formula must be a string, not {type(text).__name__}")
        pairs = _constant_pairs(constants)
        if parameters is not None:
            if isinstance(parameters, str):
                raise TypeError("parameters must be a sequence of names, not one string")
            parameters = [str(name) for name in parameters]
        super().__init__(text, bool(standard), pairs, parameters)
        self._constants = {name: value[()] for name, value in pairs}
        self._fixed_parameters = parameters

    @property
    def constants(self):
        """The user's constants, name to value (np.longdouble)."""
        return dict(self._constants)

    def evaluate(self, mapping, **options):
        """Evaluate over the columns of a mapping: a dict, a pandas DataFrame or a
        numpy structured array, each parameter taken from the column of its name
        (case-insensitive). A DataFrame, or a dict of Series, gives a Series with
        their index. ``options`` are those of a call (threads, precision, checked,
        out)."""
        columns, index = _columns_of(mapping, self.parameters)
        result = self(*columns, **options)
        if index is None:
            return result
        import pandas
        return pandas.Series(result, index=index, copy=False)

    def derivative(self, name):
        """The derivative by the parameter ``name`` (any case), compiled: a Formula
        with the same parameters in the same order and the same constants, so the
        same columns feed both. Its ``text`` is the derivative as a formula
        (``quorix.compile("sin(x)*x^2").derivative("x").text`` is
        ``'COS(X)*X^2+SIN(X)*(2*X)'``). A function without a derivative (fact,
        bico) or a name that is not a parameter raises FormulaError."""
        text, standard = self._derivative(name)
        return Formula(text, standard=standard, constants=self._constants, parameters=list(self.parameters))

    def gradient(self):
        """The derivatives by every parameter, in the order of ``parameters``."""
        return tuple(self.derivative(name) for name in self.parameters)

    def __repr__(self):
        return f"quorix.compile({self.text!r})"

    def __reduce__(self):
        # By text, options and constants: the receiving process compiles again.
        return (_rebuild, (self.text, self.standard, self._constants, self._fixed_parameters))


def _rebuild(text, standard, constants, parameters):
    return Formula(text, standard=standard, constants=constants, parameters=parameters)


def compile(text, *, standard=True, constants=None, parameters=None):  # noqa: A001 - the package's verb
    """Compile a formula into machine code.

    ``standard`` switches on the standard set (floor, round, mod, atan2,
    hypot, if, the comparisons, ...), as the command-line tool does;
    ``constants`` maps names to values; ``parameters`` fixes the parameters
    and their order (a name outside it is error 7), otherwise they come in
    the order of their first appearance. A bad formula raises FormulaError.
    """
    return Formula(text, standard=standard, constants=constants, parameters=parameters)


def _upper(name):
    # The formula language's own case rule: a to z only.
    return name.translate(_UPPER)


_UPPER = str.maketrans("abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ")


def _columns_of(mapping, parameters):
    """The mapping's column for each parameter, and the index of a pandas mapping (or None)."""
    index = None
    if isinstance(mapping, _np.ndarray):
        if mapping.dtype.names is None:
            raise TypeError("an array to evaluate over must be a structured array (its fields are the columns)")
        names = list(mapping.dtype.names)
        get = mapping.__getitem__
    elif hasattr(mapping, "columns") and hasattr(mapping, "index") and hasattr(mapping, "iloc"):  # a DataFrame
        names = [name for name in mapping.columns if isinstance(name, str)]
        index = mapping.index

        def get(name):
            return mapping[name].to_numpy()
    elif hasattr(mapping, "keys") and hasattr(mapping, "__getitem__"):
        names = [name for name in mapping.keys() if isinstance(name, str)]
        get = mapping.__getitem__
    else:
        raise TypeError(f"evaluate takes a dict, a DataFrame or a structured array, not {type(mapping).__name__}")
    by_key = {}
    for name in names:
        key = _upper(name)
        if key in by_key:
            raise ValueError(f"columns {by_key[key]} and {name} are the same name to a formula")
        by_key[key] = name
    columns = []
    for parameter in parameters:
        name = by_key.get(_upper(parameter))
        if name is None:
            raise ValueError(f"no column for parameter {parameter} (the columns are {', '.join(names)})")
        column = get(name)
        if index is None and hasattr(column, "index") and hasattr(column, "to_numpy"):  # a Series in a dict
            index = column.index
        if hasattr(column, "to_numpy"):
            column = column.to_numpy()
        columns.append(column)
    return columns, index


_CACHE_SIZE = 256


@_functools.lru_cache(maxsize=_CACHE_SIZE)
def _cached(text, standard, constants, parameters):
    return Formula(text, standard=standard, constants=dict(constants) if constants else None,
                   parameters=parameters)


def evaluate(text, mapping=None, /, *, standard=True, constants=None, threads=None, precision=None, checked=False,
             out=None, **columns):
    """Compile (once: the last 256 formulas are kept, by text and options) and evaluate.

    ``quorix.evaluate("x*y+1", x=xs, y=ys)``, or over a mapping as
    ``Formula.evaluate`` takes it: ``quorix.evaluate("x*y+1", frame)``.
    """
    frozen = None if not constants else tuple(sorted(dict(constants).items()))
    try:
        formula = _cached(text, bool(standard), frozen, None)
    except TypeError:
        if not isinstance(text, str):
            raise
        formula = Formula(text, standard=standard, constants=constants)  # constants that do not hash
    options = {"threads": threads, "precision": precision, "checked": checked, "out": out}
    if mapping is not None:
        if columns:
            raise TypeError("give the columns either in a mapping or by name, not both")
        return formula.evaluate(mapping, **options)
    return formula(**columns, **options)


FunctionInfo = _collections.namedtuple("FunctionInfo", ["name", "parameters", "description"])
FunctionInfo.__doc__ = "A registered function: its name, its parameter count (None: any number), its description."


def functions(*, standard=True):
    """The functions a formula can call, as FunctionInfo records."""
    return [FunctionInfo(*record) for record in _functions(bool(standard))]
