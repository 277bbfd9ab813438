"""Compiled derivatives against an independent symbolic oracle.

Random formulas in x and y, written twice from one tree: as Quorix text for
`quorix diff --eval`, and as a SymPy expression that SymPy differentiates
and mpmath evaluates at 50 digits. The compiled derivative (80-bit
arithmetic) must agree within 1e-15 relative (of the value, or of 1 where
the value is below 1).

Run: QUORIX_TOOL=build/tools/quorix /usr/bin/python3 -m pytest tests/derivative_sympy_test.py
"""
import os
import random
import subprocess

import pytest

sympy = pytest.importorskip("sympy")
mpmath = pytest.importorskip("mpmath")
mpmath.mp.dps = 50

X, Y = sympy.symbols("x y", real=True)
TOOL = os.environ.get("QUORIX_TOOL", "build/tools/quorix")
# Beyond the largest 80-bit value the compiled derivative is an infinity.
LARGEST = mpmath.mpf("1.18973149535723176502e4932")
FORMULAS = int(os.environ.get("QUORIX_SYMPY_FORMULAS", "1000"))


class Generator:
    """Well-conditioned formulas: every function gets an argument inside its
    domain (logarithms of u^2+1, square roots of u^2+1, divisions by u^2+1),
    so the derivative is finite at every point of [-2, 2]^2."""

    def __init__(self, seed):
        self.rng = random.Random(seed)

    def leaf(self):
        kind = self.rng.randrange(4)
        if kind == 0:
            return "X", X
        if kind == 1:
            return "Y", Y
        if kind == 2:
            value = self.rng.choice(["0.5", "2", "3", "1.25", "0.1"])
            return value, sympy.Rational(value)
        return "PI", sympy.pi

    def positive(self, depth):
        """u^2+1 for a random u: a safe argument of ln, sqrt and a divisor."""
        text, expr = self.expr(depth)
        return f"(SQR({text})+1)", expr**2 + 1

    def expr(self, depth):
        if depth <= 0 or self.rng.random() < 0.2:
            return self.leaf()
        pick = self.rng.randrange(15)
        if pick < 4:
            a, ea = self.expr(depth - 1)
            b, eb = self.expr(depth - 1)
            op = "+-*"[pick % 3]
            return f"({a}{op}{b})", {"+": ea + eb, "-": ea - eb, "*": ea * eb}[op]
        if pick == 4:
            a, ea = self.expr(depth - 1)
            b, eb = self.positive(depth - 1)
            return f"({a}/{b})", ea / eb
        if pick == 5:
            a, ea = self.expr(depth - 1)
            n = self.rng.choice([2, 3, 4])
            return f"({a})^{n}", ea**n
        if pick == 6:
            b, eb = self.positive(depth - 1)
            e, ee = self.expr(depth - 1)
            return f"{b}^({e}/4)", eb ** (ee / 4)
        if pick == 7:
            b, eb = self.positive(depth - 1)
            fn = self.rng.choice(["LN", "SQRT", "LOG10", "LOG2", "CBRT"])
            sym = {"LN": sympy.log(eb), "SQRT": sympy.sqrt(eb), "LOG10": sympy.log(eb, 10),
                   "LOG2": sympy.log(eb, 2), "CBRT": sympy.cbrt(eb)}[fn]
            return f"{fn}({b})", sym
        if pick == 8:
            a, ea = self.expr(depth - 1)
            b, eb = self.expr(depth - 1)
            fn = self.rng.choice(["HYPOT", "ATAN2"])
            if fn == "HYPOT":
                return f"HYPOT({a},{b})", sympy.sqrt(ea**2 + eb**2)
            c, ec = self.positive(depth - 1)
            return f"ATAN2({a},{c})", sympy.atan2(ea, ec)
        if pick == 9:
            args = [self.expr(depth - 1) for _ in range(self.rng.randrange(2, 4))]
            fn = self.rng.choice(["MEAN", "SUM", "POPNVARIANCE", "TVAR"])
            texts = ",".join(t for t, _ in args)
            exprs = [e for _, e in args]
            n = len(exprs)
            mean = sum(exprs) / n
            sym = {"MEAN": mean, "SUM": sum(exprs),
                   "TVAR": sum((e - mean) ** 2 for e in exprs),
                   "POPNVARIANCE": sum((e - mean) ** 2 for e in exprs) / n}[fn]
            return f"{fn}({texts})", sym
        a, ea = self.expr(depth - 1)
        fn = self.rng.choice(["SIN", "COS", "ARCTAN", "TANH", "SINH", "COSH", "EXP", "ARCSINH", "SQR",
                              "ARCSIN", "ARCTANH"])
        if fn in ("SINH", "COSH", "EXP"):
            # a quarter of the argument, squashed: no overflow at depth.
            return f"{fn}(TANH({a})*2)", {"SINH": sympy.sinh, "COSH": sympy.cosh, "EXP": sympy.exp}[fn](
                sympy.tanh(ea) * 2)
        if fn in ("ARCSIN", "ARCTANH"):
            return f"{fn}(TANH({a})*0.5)", {"ARCSIN": sympy.asin, "ARCTANH": sympy.atanh}[fn](
                sympy.tanh(ea) / 2)
        sym = {"SIN": sympy.sin, "COS": sympy.cos, "ARCTAN": sympy.atan, "TANH": sympy.tanh,
               "ARCSINH": sympy.asinh, "SQR": lambda e: e**2}[fn](ea)
        return f"{fn}({a})", sym


def cases():
    gen = Generator(20270102)
    points = random.Random(7)
    out = []
    while len(out) < FORMULAS:
        text, expr = gen.expr(gen.rng.choice([2, 3, 3, 4]))
        if not expr.has(X):
            continue
        x = points.choice([-1.75, -1.25, -0.5, 0.375, 0.75, 1.5, 1.875])
        y = points.choice([-1.5, -0.625, 0.25, 1.125, 1.75])
        out.append((text, expr, x, y))
    return out


def test_compiled_derivatives_agree_with_sympy():
    if not os.path.exists(TOOL):
        pytest.skip(f"no tool at {TOOL}")
    wrong = []
    for text, expr, x, y in cases():
        run = subprocess.run([TOOL, "diff", text, "x", "--eval", f"x={x}", f"y={y}"],
                             capture_output=True, text=True, check=False)
        assert run.returncode == 0, (text, run.stderr)
        got = mpmath.mpf(run.stdout.splitlines()[1])
        exact = sympy.lambdify((X, Y), sympy.diff(expr, X), "mpmath")(mpmath.mpf(x), mpmath.mpf(y))
        if abs(exact) > LARGEST:
            if not (mpmath.isinf(got) and mpmath.sign(got) == mpmath.sign(exact)):
                wrong.append((text, x, y, run.stdout.splitlines()[0], got, exact))
        elif abs(got - exact) > mpmath.mpf("1e-15") * max(abs(exact), 1):
            wrong.append((text, x, y, run.stdout.splitlines()[0], got, exact))
    assert not wrong, "\n".join(map(str, wrong[:10])) + f"\n{len(wrong)} of {FORMULAS} differ"
