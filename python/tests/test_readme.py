"""The README's section "From Python": its examples run as written."""

import doctest
import pathlib
import re

import pytest

README = pathlib.Path(__file__).parents[2] / "README.md"


def test_the_readmes_python_examples_run():
    text = README.read_text()
    section = re.search(r"^## From Python\n(.*?)^## ", text, re.S | re.M)
    assert section, "README.md has no section From Python"
    examples = "\n".join(re.findall(r"```python\n(.*?)```", section.group(1), re.S))
    test = doctest.DocTestParser().get_doctest(examples, {}, "README From Python", str(README), 0)
    assert len(test.examples) >= 10
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    runner.run(test)
    assert runner.failures == 0
