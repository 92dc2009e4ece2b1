"""Array-likes that misdescribe what they convert to, arguments changed by Python code that runs later in
the same call or by another thread, and PanicExceptions raised by Python code the argument helpers call."""

import contextlib
import ctypes
import re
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


@contextlib.contextmanager
def flickering(cell, values):
    """Another thread writes the `values` in turn into the one-element view `cell`, over a view that repeats
    it, while NumPy has released the interpreter lock."""
    flicker = np.lib.stride_tricks.as_strided(cell, shape=(1 << 20,), strides=(0,))
    pattern = np.tile(np.array(values, cell.dtype), 1 << 19)
    stop = threading.Event()

    def writer():
        while not stop.is_set():
            np.copyto(flicker, pattern)

    t = threading.Thread(target=writer)
    t.start()
    try:
        yield
    finally:
        stop.set()
        t.join()


@pytest.mark.parametrize("name, kind, ndim, call", CALLS, ids=CALL_IDS)
def test_nan_written_after_the_check_is_a_value_error(name, kind, ndim, call):
    """Another thread writes NaN into the array while the call runs: never an internal failure."""
    index = stored(kind) if kind else None
    before = len(index) if index else None
    # The last value flips between NaN and 1.0; a 1-D argument is the last row.
    buffer = np.ones((256, DIM), np.float32)
    x = buffer if ndim == 2 else buffer[-1]
    with flickering(buffer[-1, -1:], [np.nan, 1.0]):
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


# (name, kind of index, call(index, ids), label of an id in the messages)
ID_CALLS = [
    ("RankQuant.search_asymmetric_subset", "RankQuant", lambda ix, ids: ix.search_asymmetric_subset(rows(1)[0], ids, 2),
     "candidate id"),
    ("Bitmap.search_subset", "Bitmap", lambda ix, ids: ix.search_subset(rows(1)[0], ids, 2), "doc id"),
    ("Bitmap.body_overlap_scores_subset", "Bitmap",
     lambda ix, ids: ix.body_overlap_scores_subset(np.zeros(1, np.uint64), ids), "doc id"),
]


@pytest.mark.parametrize("name, kind, call, label", ID_CALLS, ids=[c[0] for c in ID_CALLS])
def test_id_written_out_of_range_after_the_check_is_an_index_error(name, kind, call, label):
    """Another thread writes an id past the index into the uint32 array (used in place) while the call runs:
    never an internal failure."""
    index = stored(kind)
    ids = np.zeros(6, np.uint32)
    with flickering(ids[-1:], [1000, 1]):
        for _ in range(1000):
            try:
                call(index, ids)
            except IndexError as e:
                # The copy may catch the write half done (byte by byte, as
                # under a sanitizer's memcpy): some id past the index.
                found = re.fullmatch(f"{label} (\\d+) out of range \\(index holds 6 vectors\\)", str(e))
                assert found and int(found[1]) >= 6, str(e)


def test_later_argument_poisons_the_corpus():
    corpus = rows(6, seed=1)

    def poison():
        corpus[5, DIM - 1] = np.nan

    with pytest.raises(ValueError) as e:
        q.rankquant_eval_search(corpus, Duck(rows(2, seed=2), on_convert=poison), 3, 3)
    assert str(e.value) == NONFINITE


class Index:
    """An integer whose conversion first calls act()."""

    def __init__(self, value, act):
        self.value, self.act = value, act

    def __index__(self):
        self.act()
        return self.value


class Lending:
    """A float32 array-like whose conversion hands over its own array `own`, not a copy."""

    def __init__(self, own):
        self.own, self.dtype, self.shape, self.ndim, self.flags = own, own.dtype, own.shape, own.ndim, own.flags

    def __array__(self, dtype=None, copy=None):
        return self.own


# How the other argument resizes the first: (make it from the resize, its plain value where the call works).
def an_int(value):
    return lambda resize: Index(value, resize), value


def floats(attr):
    return lambda resize: acting(attr, resize), None


IDS = floats("dtype")  # refused as ids, after its dtype (float64) was read

# What happens when the first argument is resized (shapes: `then` when passed, `now` after the resize):
FIRST = "converted first"      # the other argument is converted before the first is checked: the ordinary checks
AGAIN = "checked again"        # the first was checked before: its copy finds it changed
RESIZED = "resized"            # an exact-dtype array taken before: refused whatever changed


def ids_refused(label):
    return (TypeError, f"{label} must be a 1-D integer NumPy array with values in [0, 2**32 - 1]; got float64 (quibre "
                       "stores candidate ids as u32 — boolean and floating-point arrays are rejected)")


def resized(then, now):
    return (ValueError, f"array was resized while the call's arguments were converted: shape {then} when checked, "
                        f"{now} now")


def expected(rule, then, now):
    """The exception (type, message) the call raises, or None where it works on the resized array."""
    if isinstance(rule, tuple):
        return rule
    if rule == RESIZED or (rule == AGAIN and now[-1] == then[-1]):
        return resized(then, now)
    if now[-1] != then[-1]:
        return ValueError, f"array width {now[-1]} does not match index dimension {DIM}"
    return None


def one_query():
    return rows(1, seed=3)[0].copy()


def queries():
    return rows(2, seed=3)


SUBSET = np.array([4, 0, 2])
# (name, kind of index or None, the first argument, call(index, first, other), the other argument, what happens)
RESIZED_BY_ANOTHER_ARGUMENT = [
    ("Rank.search(k)", "Rank", queries, lambda ix, x, o: ix.search(x, o), an_int(3), FIRST),
    ("Rank.search_asymmetric(k)", "Rank", queries, lambda ix, x, o: ix.search_asymmetric(x, o), an_int(3), FIRST),
    ("RankQuant.search(k)", "RankQuant", queries, lambda ix, x, o: ix.search(x, o), an_int(3), FIRST),
    ("RankQuant.search_asymmetric(k)", "RankQuant", queries, lambda ix, x, o: ix.search_asymmetric(x, o), an_int(3),
     FIRST),
    ("RankQuant.search_asymmetric_subset(k)", "RankQuant", one_query,
     lambda ix, x, o: ix.search_asymmetric_subset(x, SUBSET, o), an_int(2), FIRST),
    ("RankQuant.search_asymmetric_subset(candidates)", "RankQuant", one_query,
     lambda ix, x, o: ix.search_asymmetric_subset(x, o, 2), IDS, ids_refused("candidate id")),
    ("Bitmap.search(k)", "Bitmap", queries, lambda ix, x, o: ix.search(x, o), an_int(3), FIRST),
    ("Bitmap.search_subset(k)", "Bitmap", one_query, lambda ix, x, o: ix.search_subset(x, SUBSET, o), an_int(2), FIRST),
    ("Bitmap.search_subset(doc_ids)", "Bitmap", one_query, lambda ix, x, o: ix.search_subset(x, o, 2), IDS,
     ids_refused("doc id")),
    ("Bitmap.top_m_candidates(m)", "Bitmap", one_query, lambda ix, x, o: ix.top_m_candidates(x, o), an_int(3), FIRST),
    ("Bitmap.top_m_candidates_batched(m)", "Bitmap", queries, lambda ix, x, o: ix.top_m_candidates_batched(x, o),
     an_int(3), FIRST),
    ("Bitmap.top_m_candidates_batched_chunked(m)", "Bitmap", queries,
     lambda ix, x, o: ix.top_m_candidates_batched_chunked(x, o, 2), an_int(3), FIRST),
    ("Bitmap.top_m_candidates_batched_chunked(batch_size)", "Bitmap", queries,
     lambda ix, x, o: ix.top_m_candidates_batched_chunked(x, 3, o), an_int(2), FIRST),
    ("Bitmap.body_overlap_scores_subset(doc_ids)", "Bitmap", lambda: np.zeros(1, np.uint64),
     lambda ix, x, o: ix.body_overlap_scores_subset(x, o), IDS, ids_refused("doc id")),
    ("SignBitmap.top_m_candidates(m)", "SignBitmap", one_query, lambda ix, x, o: ix.top_m_candidates(x, o), an_int(3),
     FIRST),
    ("SignBitmap.top_m_candidates_batched(m)", "SignBitmap", queries,
     lambda ix, x, o: ix.top_m_candidates_batched(x, o), an_int(3), FIRST),
    ("rankquant_eval_search(bits)", None, queries, lambda ix, x, o: q.rankquant_eval_search(rows(6, seed=1), x, o, 3),
     an_int(3), FIRST),
    ("rankquant_eval_search(k)", None, queries, lambda ix, x, o: q.rankquant_eval_search(rows(6, seed=1), x, 3, o),
     an_int(3), FIRST),
    ("rankquant_eval_search(queries.__array__)", None, lambda: rows(6, seed=1),
     lambda ix, x, o: q.rankquant_eval_search(x, o, 3, 3), floats("__array__"), AGAIN),
    ("rankquant_eval_search(queries.shape)", None, lambda: rows(6, seed=1),
     lambda ix, x, o: q.rankquant_eval_search(x, o, 3, 3), floats("shape"), AGAIN),
    ("rankquant_eval_search(lent corpus, queries.__array__)", None, lambda: Lending(rows(6, seed=1)),
     lambda ix, x, o: q.rankquant_eval_search(x, o, 3, 3), floats("__array__"), AGAIN),
    ("bucket_ranks(bits)", None, lambda: np.arange(8, dtype=np.uint16), lambda ix, x, o: q.bucket_ranks(x, o),
     an_int(2), RESIZED),
    ("pack_buckets(bits)", None, lambda: np.zeros(8, np.uint8), lambda ix, x, o: q.pack_buckets(x, o), an_int(2),
     RESIZED),
    ("unpack_buckets(d)", None, lambda: np.zeros(4, np.uint8), lambda ix, x, o: q.unpack_buckets(x, o, 2), an_int(16),
     RESIZED),
    ("unpack_buckets(bits)", None, lambda: np.zeros(4, np.uint8), lambda ix, x, o: q.unpack_buckets(x, 16, o),
     an_int(2), RESIZED),
]
# A matrix gets a narrower width or more rows; a vector more elements.
RESIZE_CASES = [(*case, change) for case in RESIZED_BY_ANOTHER_ARGUMENT
                for change in (("width", "rows") if np.ndim(case[2]()) == 2 else ("length",))]


def resized_shape(shape, change):
    if change == "width":
        return (shape[0], shape[1] * 3 // 4)
    return (shape[0] + 3, shape[1]) if change == "rows" else (shape[0] * 2,)


BORROW = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.py_object)
RELEASE = ctypes.PYFUNCTYPE(None, ctypes.c_void_p, ctypes.py_object)


class BorrowRegistry(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint64), ("table", ctypes.c_void_p), ("acquire_shared", BORROW),
                ("acquire_exclusive", BORROW), ("release_shared", RELEASE), ("release_exclusive", RELEASE)]


def borrowed_by_nobody(array):
    """Another extension module may borrow `array` for writing: no borrow of its memory is left in the registry
    that extension modules share."""
    core = np._core if hasattr(np, "_core") else np.core
    capsule = core.multiarray._QUIBRE_SHARED_BORROW_REGISTRY
    pointer = ctypes.pythonapi.PyCapsule_GetPointer
    pointer.restype, pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    api = BorrowRegistry.from_address(pointer(capsule, b"quibre.shared_borrow_registry"))
    if api.acquire_exclusive(api.table, array) != 0:
        return False
    api.release_exclusive(api.table, array)
    return True


@pytest.mark.parametrize("name, kind, first, call, other, rule, change", RESIZE_CASES,
                         ids=[f"{c[0]}-{c[-1]}" for c in RESIZE_CASES])
def test_argument_resized_by_another_arguments_conversion(name, kind, first, call, other, rule, change):
    """Python code run by one argument's conversion resizes another argument (ndarray.resize without the
    reference check): the exact exception of the checks, or the call's result on the resized array; never an
    internal failure, a read of memory the array gave up, or a borrow left behind."""
    x = first()
    array = x.own if isinstance(x, Lending) else x
    then = array.shape
    now = resized_shape(then, change)
    make, plain = other
    late = make(lambda: array.resize(now, refcheck=False))
    want = expected(rule, then, now)
    if want is None:
        got = outcome(kind, lambda ix, a: call(ix, a, late), x)
        assert array.shape == now
        assert got == outcome(kind, lambda ix, a: call(ix, a, plain), array.copy())
    else:
        index = stored(kind) if kind else None
        with pytest.raises(Exception) as e:
            call(index, x, late)
        assert (type(e.value), str(e.value)) == want
        assert array.shape == now
        if index is not None:
            assert len(index) == 6
    assert borrowed_by_nobody(array)


@pytest.fixture(scope="module")
def panic_type():
    """The PanicException class, from an internal failure (more candidates than stored vectors)."""
    index = q.RankQuant(16, 4)
    index.add(np.ones((1, 16), np.float32))
    with pytest.raises(BaseException) as e:
        index.search_asymmetric_subset(np.ones(16, np.float32), np.array([0, 0]), 1)
    assert type(e.value).__name__ == "PanicException"
    return type(e.value)


def acting(attr, act):
    """A float64 array-like of shape (1, DIM) that calls act() before it gives `attr` (one of its members, its
    dtype's kind, its flags' c_contiguous, or its conversion "__array__")."""

    def member(name, value):
        return property(lambda self: (act(), value)[1]) if name == attr else value

    dtype = type("Dtype", (), {"kind": member("kind", "f")})() if attr == "kind" else np.dtype(np.float64)
    flags = type("Flags", (), {"c_contiguous": member("c_contiguous", True)})()
    members = {name: member(name, value) for name, value in
               {"dtype": dtype, "ndim": 2, "shape": (1, DIM), "flags": flags}.items()}

    def convert(self, dtype=None, copy=None):
        if attr == "__array__":
            act()
        return np.ones((1, DIM), dtype)

    return type("Acting", (), {**members, "__array__": convert})()


def raising(panic_type, attr):
    """A float64 2-D array-like of width DIM whose `attr` raises PanicException("boom") when read."""

    def boom():
        raise panic_type("boom")

    return acting(attr, boom)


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
