"""Argument binding, borrow flags, conversions with notes and failure mapping."""

import sys
import threading
import weakref

import numpy as np
import pytest

import quibre._quibre as q
from conftest import note_of

HAS_NOTES = sys.version_info >= (3, 11)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r, x: r.search(x), "Rank.search() missing 1 required positional argument: 'k'"),
        (lambda r, x: r.search(), "Rank.search() missing 2 required positional arguments: 'queries' and 'k'"),
        (lambda r, x: q.Rank(8, 9), "Rank.__new__() takes 1 positional arguments but 2 were given"),
        (lambda r, x: r.search(x, 1, 2), "Rank.search() takes 2 positional arguments but 3 were given"),
        (lambda r, x: q.Rank(dim=8, size=3), "Rank.__new__() got an unexpected keyword argument 'size'"),
        (lambda r, x: q.Rank(8, dim=8), "Rank.__new__() got multiple values for argument 'dim'"),
        (lambda r, x: r.search(x, k=1, queries=x), "Rank.search() got multiple values for argument 'queries'"),
    ],
)
def test_binding_messages(call, message):
    r = q.Rank(4)
    x = np.zeros((1, 4), np.float32)
    with pytest.raises(TypeError) as e:
        call(r, x)
    assert str(e.value) == message
    assert note_of(e) == []


@pytest.mark.parametrize("key", ["a\0b", "dim\0", "\udcff", "k\ud800x"])
@pytest.mark.parametrize(
    "call, full_name",
    [
        (lambda kw: q.Rank(**kw), "Rank.__new__()"),
        (lambda kw: q.Rank(4).search(np.zeros((1, 4), np.float32), 1, **kw), "Rank.search()"),
        (lambda kw: q.rank_norm(**kw), "rank_norm()"),
    ],
)
def test_unexpected_keyword_is_shown_in_full_and_nothing_is_logged(key, call, full_name, capfd):
    with pytest.raises(TypeError) as e:
        call({key: 8})
    assert str(e.value) == f"{full_name} got an unexpected keyword argument '{key}'"
    assert capfd.readouterr() == ("", "")


def test_keywords_bind_like_positions():
    r = q.Rank(4)
    x = np.arange(8, dtype=np.float32).reshape(2, 4)
    r.add(vectors=x)
    a = r.search(x, 2)
    b = r.search(k=2, queries=x)
    assert np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])


@pytest.mark.parametrize(
    "arg, exc, message",
    [
        (-1, OverflowError, "can't convert negative int to unsigned"),
        (2.0, TypeError, "'float' object cannot be interpreted as an integer"),
        (2**64, OverflowError, "int too big to convert"),
    ],
)
def test_typed_conversion_keeps_error_and_adds_note(arg, exc, message):
    with pytest.raises(exc) as e:
        q.Rank(arg)
    assert str(e.value) == message
    if HAS_NOTES:
        assert note_of(e) == ["while processing 'dim'"]


def test_bool_and_index_protocol_are_integers():
    with pytest.raises(ValueError, match=r"^dim must be in \[2, 65535\]$"):
        q.Rank(True)
    assert q.Rank(np.uint16(5)).dim == 5


def test_k_converted_before_queries_examined():
    r = q.Rank(4)
    with pytest.raises(OverflowError) as e:
        r.search("not an array", -1)
    if HAS_NOTES:
        assert note_of(e) == ["while processing 'k'"]


def test_helper_errors_carry_no_note():
    with pytest.raises(TypeError) as e:
        q.Rank(4).search([[1.0, 2.0, 3.0, 4.0]], 1)
    assert note_of(e) == []


def test_instances_have_no_dict_weakref_or_settable_properties():
    r = q.Rank(4)
    with pytest.raises(AttributeError):
        r.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(r)
    with pytest.raises(AttributeError):
        r.dim = 5
    assert not q.Rank(4)
    r.add(np.ones((1, 4), np.float32))
    assert r


class SlowArray:
    """Looks like a float array; converting it blocks until released."""

    def __init__(self, started, release, rows=2, dim=4):
        self.started, self.release = started, release
        self.dtype = np.dtype(np.float64)
        self.ndim, self.shape = 2, (rows, dim)
        self.flags = np.zeros((1, 1)).flags
        self.data = np.ones((rows, dim))

    def __array__(self, dtype=None, copy=None):
        self.started.set()
        self.release.wait(10)
        return self.data.astype(dtype) if dtype is not None else self.data


def test_exclusive_borrow_blocks_others_without_waiting():
    r = q.Rank(4)
    started, release = threading.Event(), threading.Event()
    t = threading.Thread(target=r.add, args=(SlowArray(started, release),))
    t.start()
    try:
        assert started.wait(10)
        x = np.zeros((1, 4), np.float32)
        for call in (lambda: r.search(x, 1), lambda: len(r), lambda: repr(r), lambda: r.dim, lambda: r.is_empty()):
            with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
                call()
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            r.swap_remove(0)
        # Binding comes before the borrow; conversion after it.
        with pytest.raises(TypeError, match="missing"):
            r.search(x)
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            r.search(x, -1)
    finally:
        release.set()
        t.join()
    assert len(r) == 2


def test_shared_borrow_admits_readers_and_refuses_writers():
    r = q.Rank(4)
    r.add(np.ones((3, 4), np.float32))
    started, release = threading.Event(), threading.Event()
    results = []
    t = threading.Thread(target=lambda: results.append(r.search(SlowArray(started, release, rows=1), 1)))
    t.start()
    try:
        assert started.wait(10)
        assert len(r) == 3 and r.search(np.ones((1, 4), np.float32), 1)[1].shape == (1, 1)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            r.add(np.ones((1, 4), np.float32))
    finally:
        release.set()
        t.join()
    assert results[0][1].shape == (1, 1)


def test_search_releases_the_lock_and_refuses_concurrent_add():
    """While a long search runs in another thread, add on the same object fails at once."""
    rng = np.random.default_rng(0)
    r = q.Rank(256)
    r.add(rng.standard_normal((20000, 256), dtype=np.float32))
    queries = rng.standard_normal((256, 256), dtype=np.float32)
    done = threading.Event()
    results = []

    def searcher():
        while True:
            try:
                results.append(r.search(queries, 5))
                break
            except RuntimeError:  # an empty add held the object just as the search began
                continue
        done.set()

    t = threading.Thread(target=searcher)
    t.start()
    refused = []
    while not done.is_set():
        try:
            r.add(np.zeros((0, 256), np.float32))
        except RuntimeError as e:
            refused.append(str(e))
    t.join()
    assert refused and set(refused) == {"Already borrowed"}
    assert results[0][1].shape == (256, 5)


def test_panic_exception_is_a_base_exception():
    # An internal failure: NumPy's C-API table cannot be fetched.
    import subprocess

    code = (
        "import sys; sys.modules['numpy'] = None\n"
        "import quibre._quibre as q\n"
        "r = q.Rank(8); print(len(r), repr(r), q.rank_norm(2) > 0)\n"
        "for _ in range(2):\n"
        "    try:\n"
        "        r.add([[0.0] * 8])\n"
        "    except Exception:\n"
        "        print('caught as Exception')\n"
        "    except BaseException as e:\n"
        "        print(type(e).__name__, type(e).__mro__[1].__name__, str(e).startswith('Failed to access NumPy array API capsule: '))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.splitlines() == ["0 Rank(dim=8, n=0) True"] + ["PanicException BaseException True"] * 2
