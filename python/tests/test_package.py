"""The package's face: its stubs cover what it exports, and its docstrings are there."""

import ast
import doctest
import importlib
import pathlib

import pytest

import quorix


def stub_names():
    tree = ast.parse((pathlib.Path(quorix.__file__).with_name("__init__.pyi")).read_text())
    names, members = set(), {}
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        if isinstance(node, ast.ClassDef):
            members[node.name] = {item.name for item in node.body if isinstance(item, ast.FunctionDef)} | {
                item.target.id for item in node.body if isinstance(item, ast.AnnAssign)}
        if isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
    return names, members


def test_the_stubs_cover_every_export_and_every_public_member():
    names, members = stub_names()
    assert set(quorix.__all__) <= names | {"FunctionInfo"}
    public = {name for name in dir(quorix.Formula) if not name.startswith("_")}
    assert public <= members["Formula"]
    fault = quorix.DivisionByZero("m", 1, None)
    assert {"message", "row", "results"} <= members["EvaluationFault"] and all(hasattr(fault, a) for a in ("message", "row", "results"))


def test_everything_exported_has_a_docstring():
    for name in quorix.__all__:
        if name == "__version__":
            continue
        assert getattr(quorix, name).__doc__, name
    for name in ("text", "parameters", "normalized", "engine", "vector_fallback", "evaluate", "constants"):
        assert getattr(quorix.Formula, name).__doc__, name


@pytest.mark.parametrize("module", ["quorix", "quorix.dask"])
def test_the_packages_own_examples_run(module):
    failures, tried = doctest.testmod(importlib.import_module(module))
    assert tried > 0 and failures == 0
