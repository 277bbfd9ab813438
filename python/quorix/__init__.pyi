# Type stubs of the package quorix.
from typing import Any, Literal, Mapping, NamedTuple, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

__version__: str

_Column = Union[npt.ArrayLike, float]
_Precision = Optional[Literal["double", "extended"]]
_Number = Union[float, int, np.floating[Any], np.integer[Any]]

class FormulaError(ValueError):
    code: int
    position: int
    message: str
    formula: str
    text: str
    source_position: int
    def __init__(
        self, code: int, position: int, message: str, formula: str, text: str, source_position: int = ...
    ) -> None: ...

class EvaluationFault(ArithmeticError):
    message: str
    row: int
    results: np.ndarray[Any, Any]
    def __init__(self, message: str, row: int, results: np.ndarray[Any, Any]) -> None: ...

class InvalidOperation(EvaluationFault, FloatingPointError): ...
class DivisionByZero(EvaluationFault, ZeroDivisionError): ...
class Overflow(EvaluationFault, OverflowError): ...

class Formula:
    def __init__(
        self,
        text: str,
        *,
        standard: bool = ...,
        constants: Optional[Mapping[str, _Number]] = ...,
        parameters: Optional[Sequence[str]] = ...,
    ) -> None: ...
    @property
    def text(self) -> str: ...
    @property
    def standard(self) -> bool: ...
    @property
    def parameters(self) -> tuple[str, ...]: ...
    @property
    def normalized(self) -> str: ...
    @property
    def engine(self) -> Literal["avx512", "avx2", "x87"]: ...
    @property
    def vector_fallback(self) -> str: ...
    @property
    def constants(self) -> dict[str, np.longdouble]: ...
    def derivative(self, name: str) -> Formula: ...
    def gradient(self) -> tuple[Formula, ...]: ...
    def __call__(
        self,
        *columns: _Column,
        threads: Optional[int] = ...,
        precision: _Precision = ...,
        checked: bool = ...,
        out: Optional[np.ndarray[Any, Any]] = ...,
        **columns_by_name: _Column,
    ) -> Any: ...
    def evaluate(
        self,
        mapping: Any,
        *,
        threads: Optional[int] = ...,
        precision: _Precision = ...,
        checked: bool = ...,
        out: Optional[np.ndarray[Any, Any]] = ...,
    ) -> Any: ...

def compile(
    text: str,
    *,
    standard: bool = ...,
    constants: Optional[Mapping[str, _Number]] = ...,
    parameters: Optional[Sequence[str]] = ...,
) -> Formula: ...
def evaluate(
    text: str,
    mapping: Any = ...,
    /,
    *,
    standard: bool = ...,
    constants: Optional[Mapping[str, _Number]] = ...,
    threads: Optional[int] = ...,
    precision: _Precision = ...,
    checked: bool = ...,
    out: Optional[np.ndarray[Any, Any]] = ...,
    **columns: _Column,
) -> Any: ...

class FunctionInfo(NamedTuple):
    name: str
    parameters: Optional[int]
    description: str

def functions(*, standard: bool = ...) -> list[FunctionInfo]: ...
def current_threads() -> int: ...
