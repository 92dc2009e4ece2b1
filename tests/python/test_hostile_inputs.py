"""Array-likes that misdescribe what they convert to, arguments changed by Python code that runs later in
the same call or by another thread, and PanicExceptions raised by Python code the argument helpers call."""

import threading
import types

import numpy as np
import pytest

import quibre._quibre as q

NONFINITE = "input contains NaN or infinity; quibre requires all-finite f32 embeddings"
DIM = 64


class Duck:
    """A float64 array-like whose attributes describe `shape`; converting it runs `on_convert`, then returns data."""

    def __init__(self, data, shape=None, on_convert=None):
        self.data = np.asarray(data, np.float64)
        self.dtype = self.data.dtype
        self.shape = self.data.shape if shape is None else shape
        self.ndim = len(self.shape)
        self.flags = types.SimpleNamespace(c_contiguous=True)
        self.on_convert = on_convert

    def __array__(self, dtype=None, copy=None):
        if self.on_convert is not None:
            self.on_convert()
        return self.data if dtype is None else self.data.astype(dtype)


def rows(n, seed=0):
    return np.random.default_rng(seed).standard_normal((n, DIM)).astype(np.float32)


def stored(kind):
    index = {"Rank": lambda: q.Rank(DIM), "RankQuant": lambda: q.RankQuant(DIM, 2),
             "Bitmap": lambda: q.Bitmap(DIM, 8), "SignBitmap": lambda: q.SignBitmap(DIM)}[kind]()
    index.add(rows(6, seed=1))
    return index


# (name, kind of index or None for the module function, number of dimensions of the float argument, call)
CALLS = [
    ("Rank.add", "Rank", 2, lambda ix, x: ix.add(x)),
    ("Rank.search", "Rank", 2, lambda ix, x: ix.search(x, 3)),
    ("Rank.search_asymmetric", "Rank", 2, lambda ix, x: ix.search_asymmetric(x, 3)),
    ("RankQuant.add", "RankQuant", 2, lambda ix, x: ix.add(x)),
    ("RankQuant.search", "RankQuant", 2, lambda ix, x: ix.search(x, 3)),
    ("RankQuant.search_asymmetric", "RankQuant", 2, lambda ix, x: ix.search_asymmetric(x, 3)),
    ("RankQuant.search_asymmetric_subset", "RankQuant", 1,
     lambda ix, x: ix.search_asymmetric_subset(x, np.array([4, 0, 2]), 2)),
    ("Bitmap.add", "Bitmap", 2, lambda ix, x: ix.add(x)),
    ("Bitmap.search", "Bitmap", 2, lambda ix, x: ix.search(x, 3)),
    ("Bitmap.search_subset", "Bitmap", 1, lambda ix, x: ix.search_subset(x, np.array([4, 0, 2]), 2)),
    ("Bitmap.top_m_candidates", "Bitmap", 1, lambda ix, x: ix.top_m_candidates(x, 3)),
    ("Bitmap.top_m_candidates_batched", "Bitmap", 2, lambda ix, x: ix.top_m_candidates_batched(x, 3)),
    ("Bitmap.top_m_candidates_batched_chunked", "Bitmap", 2,
     lambda ix, x: ix.top_m_candidates_batched_chunked(x, 3, 2)),
    ("Bitmap.build_query_bitmap_fp32", "Bitmap", 1, lambda ix, x: ix.build_query_bitmap_fp32(x)),
    ("SignBitmap.add", "SignBitmap", 2, lambda ix, x: ix.add(x)),
    ("SignBitmap.top_m_candidates", "SignBitmap", 1, lambda ix, x: ix.top_m_candidates(x, 3)),
    ("SignBitmap.top_m_candidates_batched", "SignBitmap", 2, lambda ix, x: ix.top_m_candidates_batched(x, 3)),
    ("SignBitmap.score_all", "SignBitmap", 1, lambda ix, x: ix.score_all(x)),
    ("SignBitmap.score_all_batched", "SignBitmap", 2, lambda ix, x: ix.score_all_batched(x)),
    ("SignBitmap.build_query_bitmap", "SignBitmap", 1, lambda ix, x: ix.build_query_bitmap(x)),
    ("rankquant_eval_search(queries)", None, 2, lambda ix, x: q.rankquant_eval_search(rows(6, seed=1), x, 3, 3)),
    ("rankquant_eval_search(corpus)", None, 2, lambda ix, x: q.rankquant_eval_search(x, rows(2, seed=2), 3, 3)),
]
CALL_IDS = [c[0] for c in CALLS]


def outcome(kind, call, x):
    """What a call returns, with the index's length afterwards."""
    index = stored(kind) if kind else None
    out = call(index, x)
    parts = out if isinstance(out, tuple) else (out,)
    return [None if p is None else np.asarray(p).tolist() for p in parts], len(index) if index else None


def lying(ndim, real_rows, real_width, shape_rows=2):
    data = rows(real_rows, seed=3)[:, :real_width]
    return Duck(data[0] if ndim == 1 else data, shape=(DIM,) if ndim == 1 else (shape_rows, DIM))


@pytest.mark.parametrize("name, kind, ndim, call", CALLS, ids=CALL_IDS)
def test_converted_width_is_checked_again(name, kind, ndim, call):
    index = stored(kind) if kind else None
    with pytest.raises(ValueError) as e:
        call(index, lying(ndim, 4, DIM // 2))
    assert str(e.value) == f"array width {DIM // 2} does not match index dimension {DIM}"
    if index is not None:
        assert len(index) == 6


@pytest.mark.parametrize("name, kind, ndim, call", [c for c in CALLS if c[2] == 2], ids=[c[0] for c in CALLS if c[2] == 2])
def test_converted_rows_are_the_rows_used(name, kind, ndim, call):
    # The array-like claims 2 rows and converts to 5: the call works on the 5 it was given.
    duck = lying(2, 5, DIM)
    assert outcome(kind, call, duck) == outcome(kind, call, duck.data.astype(np.float32))


@pytest.mark.parametrize("name, kind, ndim, call", CALLS, ids=CALL_IDS)
def test_nan_written_after_the_check_is_a_value_error(name, kind, ndim, call):
    """Another thread writes NaN into the array while the call runs: never an internal failure."""
    index = stored(kind) if kind else None
    before = len(index) if index else None
    # The last value flips between NaN and 1.0 while NumPy writes it, without the interpreter lock, over a
    # view that repeats it; a 1-D argument is the last row.
    buffer = np.ones((256, DIM), np.float32)
    x = buffer if ndim == 2 else buffer[-1]
    flicker = np.lib.stride_tricks.as_strided(buffer[-1, -1:], shape=(1 << 20,), strides=(0,))
    pattern = np.tile(np.array([np.nan, 1.0], np.float32), 1 << 19)
    stop = threading.Event()

    def writer():
        while not stop.is_set():
            np.copyto(flicker, pattern)

    t = threading.Thread(target=writer)
    t.start()
    try:
        for _ in range(40):
            try:
                call(index, x)
            except ValueError as e:
                assert str(e) == NONFINITE
            else:
                if index is not None and name.endswith(".add"):
                    before += len(x)
            if index is not None:
                assert len(index) == before
    finally:
        stop.set()
        t.join()


def test_later_argument_poisons_the_corpus():
    corpus = rows(6, seed=1)

    def poison():
        corpus[5, DIM - 1] = np.nan

    with pytest.raises(ValueError) as e:
        q.rankquant_eval_search(corpus, Duck(rows(2, seed=2), on_convert=poison), 3, 3)
    assert str(e.value) == NONFINITE


@pytest.fixture(scope="module")
def panic_type():
    """The PanicException class, from an internal failure (more candidates than stored vectors)."""
    index = q.RankQuant(16, 4)
    index.add(np.ones((1, 16), np.float32))
    with pytest.raises(BaseException) as e:
        index.search_asymmetric_subset(np.ones(16, np.float32), np.array([0, 0]), 1)
    assert type(e.value).__name__ == "PanicException"
    return type(e.value)


def raising(panic_type, attr):
    """A float64 2-D array-like of width DIM whose `attr` raises PanicException("boom") when read."""

    def boom(*_):
        raise panic_type("boom")

    dtype = type("Dtype", (), {"kind": property(boom) if attr == "kind" else "f"})()
    flags = type("Flags", (), {"c_contiguous": property(boom) if attr == "c_contiguous" else True})()
    members = {"dtype": dtype, "ndim": 2, "shape": (1, DIM), "flags": flags,
               "__array__": lambda self, dtype=None, copy=None: np.ones((1, DIM), dtype)}
    if attr == "__array__":
        members["__array__"] = boom
    elif attr in members:
        members[attr] = property(boom)
    return type("Raising", (), members)()


@pytest.mark.parametrize("attr", ["dtype", "kind", "ndim", "flags", "c_contiguous", "shape", "__array__"])
@pytest.mark.parametrize("call", [
    lambda x: q.Rank(DIM).add(x),
    lambda x: q.SignBitmap(DIM).top_m_candidates_batched(x, 1),
    lambda x: q.rankquant_eval_search(x, rows(1), 2, 1),
], ids=["add", "top_m_candidates_batched", "rankquant_eval_search"])
def test_panic_from_python_code_goes_on_unchanged(panic_type, attr, call, capfd):
    with pytest.raises(BaseException) as e:
        call(raising(panic_type, attr))
    assert type(e.value) is panic_type and str(e.value) == "boom"
    assert "PanicException: boom" in capfd.readouterr().err


def test_panic_while_reading_an_id_arrays_dtype(panic_type):
    class Ids:
        @property
        def dtype(self):
            raise panic_type("boom")

    index = stored("RankQuant")
    with pytest.raises(BaseException) as e:
        index.search_asymmetric_subset(rows(1)[0], Ids(), 1)
    assert type(e.value) is panic_type and str(e.value) == "boom"
