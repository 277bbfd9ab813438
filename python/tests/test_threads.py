"""The GIL is released while rows run, Ctrl-C stops a long call between
chunks, Python threads share one Formula, and a Formula pickles by its text."""

import _thread
import multiprocessing
import pickle
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import quorix
from conftest import assert_same_bits

# About 0.3 µs a row in extended precision on one thread.
SLOW = "sin(x)+cos(x)+tan(x)+exp(x)+ln(x+2)+sin(x*2)+cos(x*3)+arctan(x)"


def test_a_python_thread_runs_during_a_long_call():
    compiled = quorix.compile(SLOW)
    x = np.broadcast_to(0.5, (2_000_000,))
    started = threading.Event()

    def call():
        started.set()
        compiled(x, threads=1, precision="extended")

    worker = threading.Thread(target=call)
    worker.start()
    started.wait()
    steps = 0
    while worker.is_alive():
        steps += 1
        time.sleep(0.001)
    worker.join()
    # Held for the whole call, the GIL would have let the loop run only before and after it.
    assert steps >= 20


def test_ctrl_c_stops_a_long_call_within_a_fraction_of_a_second():
    compiled = quorix.compile(SLOW)
    x = np.broadcast_to(0.5, (10_000_000,))  # about 3 s on one thread
    timer = threading.Timer(0.2, _thread.interrupt_main)
    start = time.perf_counter()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        compiled(x, threads=1, precision="extended")
    elapsed = time.perf_counter() - start
    timer.join()
    assert elapsed < 0.2 + 0.5


def test_python_threads_share_a_formula():
    compiled = quorix.compile("sin(x)*y+sqrt(abs(x))")
    rng = np.random.default_rng(3)
    inputs = [(rng.standard_normal(50_000), rng.standard_normal(50_000)) for _ in range(16)]
    alone = [compiled(x, y, precision="extended", threads=1) for x, y in inputs]
    with ThreadPoolExecutor(max_workers=8) as pool:
        together = list(pool.map(lambda xy: compiled(*xy, precision="extended"), inputs))
    for expected, actual in zip(alone, together):
        assert_same_bits(actual, expected)


def test_threads_do_not_change_the_bits():
    compiled = quorix.compile("exp(-(x-y)^2/2)")
    rng = np.random.default_rng(4)
    x, y = rng.standard_normal(300_000), rng.standard_normal(300_000)
    for precision in ["double", "extended"]:
        assert_same_bits(compiled(x, y, threads=3, precision=precision),
                         compiled(x, y, threads=1, precision=precision))


def test_a_formula_pickles_by_text_options_and_constants():
    third = np.longdouble(1) / 3
    compiled = quorix.compile("a*k+b", constants={"k": third}, parameters=["b", "a"], standard=False)
    again = pickle.loads(pickle.dumps(compiled))
    assert (again.text, again.parameters, again.standard, again.constants) == (
        compiled.text, ("b", "a"), False, {"k": third})
    assert again(np.longdouble(1), np.longdouble(3)) == compiled(np.longdouble(1), np.longdouble(3))


def _evaluate_in_child(formula, values):
    return formula(values)


def test_a_formula_goes_to_a_spawned_process():
    compiled = quorix.compile("x^2+k", constants={"k": 0.5})
    values = np.arange(10.0)
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        result = pool.apply(_evaluate_in_child, (compiled, values))
    assert np.array_equal(result, values ** 2 + 0.5)


def test_threads_none_follows_quorix_num_threads(monkeypatch):
    monkeypatch.delenv("QUORIX_NUM_THREADS", raising=False)
    machine = quorix.current_threads()
    assert machine >= 1
    monkeypatch.setenv("QUORIX_NUM_THREADS", "1")
    assert quorix.current_threads() == 1
    monkeypatch.setenv("QUORIX_NUM_THREADS", "many")  # ignored
    assert quorix.current_threads() == machine
