"""A process that has used the worker pool forks; the child's pool works again."""

import multiprocessing
import os
import threading

import numpy as np
import pytest

import quibre._quibre as q

TIMEOUT = 60
pytestmark = pytest.mark.filterwarnings("ignore:.*fork.*:DeprecationWarning")


def rank_calls(index, queries, more):
    first = index.search(queries, 7), index.search_asymmetric(queries, 7)
    index.add(more)
    return first, (index.search(queries, 7), index.search_asymmetric(queries, 7)), len(index)


def sign_calls(index, queries, more):
    first = index.score_all_batched(queries), index.top_m_candidates_batched(queries, 7)
    index.add(more)
    return first, (index.score_all_batched(queries), index.top_m_candidates_batched(queries, 7)), len(index)


CASES = {"Rank": (64, rank_calls), "SignBitmap": (128, sign_calls)}


def child_main(conn, fn, index, queries, more):
    conn.send(fn(index, queries, more))
    conn.close()


def in_forked_child(target, *args):
    """Runs target(conn, *args) in a forked child and returns what it sent."""
    ctx = multiprocessing.get_context("fork")
    parent_end, child_end = ctx.Pipe(duplex=False)
    child = ctx.Process(target=target, args=(child_end, *args))
    child.start()
    child_end.close()
    try:
        assert parent_end.poll(TIMEOUT), "the child hung"
        got = parent_end.recv()
    finally:
        child.join(TIMEOUT)
        if child.is_alive():
            child.kill()
            child.join()
    assert child.exitcode == 0
    return got


def assert_same(a, b):
    if isinstance(a, (tuple, list)):
        assert type(a) is type(b) and len(a) == len(b)
        for x, y in zip(a, b):
            assert_same(x, y)
    elif isinstance(a, np.ndarray):
        assert a.dtype == b.dtype and np.array_equal(a, b)
    else:
        assert a == b


@pytest.mark.parametrize("name", [k for k in CASES if hasattr(q, k)])
def test_child_searches_and_adds_like_the_parent(name, rng):
    dim, calls = CASES[name]
    index = getattr(q, name)(dim)
    index.add(rng.standard_normal((3000, dim)).astype(np.float32))
    queries = rng.standard_normal((64, dim)).astype(np.float32)
    more = rng.standard_normal((500, dim)).astype(np.float32)
    calls(index, queries, more[:0])  # the parent has used the pool before it forks
    from_child = in_forked_child(child_main, calls, index, queries, more)
    assert_same(from_child, calls(index, queries, more))


def searching_child(conn, index, queries):
    conn.send(index.search(queries, 5))
    conn.close()


@pytest.mark.skipif(
    bool(os.environ.get("QUIBRE_SANITIZER")),
    reason="the sanitizer's allocator does not survive a fork taken while other threads allocate",
)
def test_fork_while_another_thread_keeps_the_pool_busy(rng):
    """The child of a fork taken in the middle of parallel work gets a fresh pool."""
    index = q.Rank(128)
    index.add(rng.standard_normal((20000, 128)).astype(np.float32))
    queries = rng.standard_normal((256, 128)).astype(np.float32)
    expected = index.search(queries, 5)
    stop = threading.Event()

    def busy():
        while not stop.is_set():
            index.search(queries, 5)

    t = threading.Thread(target=busy)
    t.start()
    try:
        for _ in range(3):
            assert_same(in_forked_child(searching_child, index, queries), expected)
    finally:
        stop.set()
        t.join(TIMEOUT)
