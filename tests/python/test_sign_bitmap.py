import sys
import threading

import numpy as np
import pytest

import quibre._quibre as q
from conftest import note_of, outputs_by_thread_count
from test_frame import SlowArray

HAS_NOTES = sys.version_info >= (3, 11)
MULTIPLE = "dim must be a positive multiple of 64"


def signs(x):
    return np.asarray(x, dtype=np.float32) > 0


def agreements(stored, queries):
    """dim minus the Hamming distance of the sign patterns, (nq, n)."""
    s, qs = signs(stored), signs(queries)
    dist = (qs[:, None, :] != s[None, :, :]).sum(axis=2)
    return (s.shape[1] - dist).astype(np.uint32)


def candidates(agree_row, m):
    """Largest agreement (smallest distance) first, equal ones by ascending id."""
    return np.lexsort((np.arange(len(agree_row)), -agree_row.astype(np.int64)))[:m].astype(np.uint32)


def sign_data(rng, n, dim):
    """Random values with exact zeros, negative zeros and many repeated sign patterns (ties)."""
    x = rng.standard_normal((n, dim)).astype(np.float32)
    x[rng.random((n, dim)) < 0.1] = 0.0
    x[rng.random((n, dim)) < 0.1] = -0.0
    x[n // 2 :] = x[: n - n // 2] * rng.uniform(0.5, 2.0, (n - n // 2, 1)).astype(np.float32)
    return x


@pytest.mark.parametrize(
    "dim, exc, message",
    [
        (64, None, None),
        (16777216, None, None),
        (16777280, ValueError, "dim 16777280 exceeds the maximum sign-bitmap dimension 16777216"),
        (0, ValueError, MULTIPLE),
        (100, ValueError, MULTIPLE),
        (16777217, ValueError, MULTIPLE),
        (-64, OverflowError, None),
    ],
)
def test_construction(dim, exc, message):
    if exc is None:
        s = q.SignBitmap(dim=dim)
        assert (s.dim, s.bytes_per_vec) == (dim, dim // 8)
        return
    with pytest.raises(exc) as e:
        q.SignBitmap(dim)
    if message is not None:
        assert str(e.value) == message
    if exc is OverflowError and HAS_NOTES:
        assert note_of(e) == ["while processing 'dim'"]


def test_introspection_and_empty_add():
    s = q.SignBitmap(64)
    assert (repr(s), len(s), s.is_empty(), s.bytes_per_vec, s.byte_size) == ("SignBitmap(dim=64, n=0)", 0, True, 8, 0)
    s = q.SignBitmap(256)
    assert s.add(np.ones((5, 256), np.float32)) is None
    assert s.add(np.ones((0, 256), np.float32)) is None
    assert (len(s), s.byte_size, s.bytes_per_vec, s.is_empty(), repr(s)) == (5, 160, 32, False, "SignBitmap(dim=256, n=5)")


def test_method_table_docstrings_and_signatures():
    names = [n for n in vars(q.SignBitmap) if not n.startswith("_")]
    assert names == [
        "add", "top_m_candidates", "top_m_candidates_batched", "score_all", "score_all_batched",
        "build_query_bitmap", "is_empty", "write", "load", "dim", "bytes_per_vec", "byte_size",
    ]
    sigs = {
        "add": "($self, vectors)", "top_m_candidates": "($self, query, m)",
        "top_m_candidates_batched": "($self, queries, m)", "score_all": "($self, query)",
        "score_all_batched": "($self, queries)", "build_query_bitmap": "($self, query)",
        "is_empty": "($self)", "write": "($self, path)", "load": "($cls, path)",
    }
    for name, sig in sigs.items():
        assert getattr(q.SignBitmap, name).__text_signature__ == sig
    assert q.SignBitmap.__text_signature__ == "(dim)"
    assert q.SignBitmap.top_m_candidates_batched.__doc__ == (
        "Batched: streams the sign-bitmap corpus once per CHUNK=8 queries via the\n"
        "AVX-512 VPOPCNTDQ XOR-popcount kernel. `queries` is a flat `(batch, dim)`\n"
        "array. Returns a 2-D `uint32` array of shape `(batch, m_eff)` where\n"
        "`m_eff = min(m, len(index))`. The second dimension is `m_eff` regardless of\n"
        "`batch` — an empty queries array (`batch=0`) returns shape `(0, m_eff)`,\n"
        "not `(0, 0)`, so callers get a consistent column count across batched calls."
    )
    assert q.SignBitmap.top_m_candidates.__doc__ == (
        "Top-`m` candidate doc IDs for a single query, ranked by ascending Hamming\n"
        "distance (= descending sign agreement). Returns a 1-D `uint32` array of\n"
        "length `min(m, len(index))`."
    )
    assert q.SignBitmap.score_all.__doc__ == (
        "Dense full-corpus sign-agreement scores for a single query. Returns a\n"
        "1-D `uint32` array of length `len(index)`, aligned by document id."
    )
    assert q.SignBitmap.score_all_batched.__doc__ == (
        "Batched dense full-corpus sign-agreement scores. Returns a 2-D `uint32`\n"
        "array of shape `(batch, len(index))`, aligned by query row and document id."
    )
    assert q.SignBitmap.build_query_bitmap.__doc__ == (
        "Build the query-side sign bitmap from an FP32 query, returned as a 1-D\n"
        "`uint64` array of `dim / 64` words (`bit j` set iff `q[j] > 0`)."
    )
    assert q.SignBitmap.write.__doc__.startswith("Persist the sign-bitmap payload to a `.qbsb` file. Format: 13-byte")
    assert q.SignBitmap.load.__doc__.startswith("Load a `SignBitmap` from a `.qbsb` file previously written by\n")
    assert q.SignBitmap.add.__doc__ is None and q.SignBitmap.dim.__doc__ is None


@pytest.mark.parametrize("dim, n", [(64, 300), (192, 257), (1024, 90)])
def test_scores_and_candidates_match_reference(rng, dim, n):
    x = sign_data(rng, n, dim)
    queries = sign_data(rng, 9, dim)
    queries[0] = x[3]
    s = q.SignBitmap(dim)
    s.add(x[:100])
    s.add(x[100:])
    want = agreements(x, queries)
    assert want[0, 3] == dim
    batched = s.score_all_batched(queries)
    assert batched.dtype == np.uint32 and batched.shape == (9, n) and batched.flags.c_contiguous
    assert np.array_equal(batched, want)
    for m in (1, 17, n + 5):
        lists = s.top_m_candidates_batched(queries, m)
        assert lists.dtype == np.uint32 and lists.shape == (9, min(m, n))
        for r in range(len(queries)):
            single = s.top_m_candidates(queries[r], m)
            assert single.dtype == np.uint32
            assert np.array_equal(single, candidates(want[r], m))
            assert np.array_equal(lists[r], single)
    for r in range(len(queries)):
        assert np.array_equal(s.score_all(queries[r]), want[r])
        bits = np.packbits(signs(queries[r]), bitorder="little").view("<u8")
        assert np.array_equal(s.build_query_bitmap(queries[r]), bits)


def test_equal_distances_by_ascending_id():
    s = q.SignBitmap(64)
    base = -np.ones(64, np.float32)
    rows = np.stack([base] * 6)
    rows[[1, 3, 4], 0] = 1.0  # distance 1 from the all-negative query
    rows[[0, 5], :2] = 1.0  # distance 2
    s.add(rows)
    assert s.top_m_candidates(base, 6).tolist() == [2, 1, 3, 4, 0, 5]
    assert s.top_m_candidates_batched(base[None], 4).tolist() == [[2, 1, 3, 4]]


def test_query_bitmap_bits_and_non_positive_values():
    s = q.SignBitmap(128)
    v = np.zeros(128)
    v[65] = 3.0
    v[0], v[1], v[2] = 1e-50, -0.0, -1.0  # float64 too small for float32 becomes 0.0: not positive
    bits = s.build_query_bitmap(v)
    assert bits.dtype == np.uint64 and bits.tolist() == [0, 2]
    s.add(-np.ones((1, 128), np.float32))
    assert s.score_all(v).tolist() == [127]  # 0.0 and -0.0 agree with a negative value


@pytest.mark.parametrize("n, m, rows", [(0, 5, 3), (4, 0, 2), (3, 10, 0), (0, 0, 0)])
def test_result_shapes(n, m, rows):
    s = q.SignBitmap(64)
    if n:
        s.add(np.ones((n, 64), np.float32))
    queries = np.ones((rows, 64), np.float32)
    m_eff = min(m, n)
    for result, shape in [
        (s.top_m_candidates(np.ones(64, np.float32), m), (m_eff,)),
        (s.top_m_candidates_batched(queries, m), (rows, m_eff)),
        (s.score_all_batched(queries), (rows, n)),
        (s.score_all(np.ones(64, np.float32)), (n,)),
    ]:
        assert result.shape == shape and result.dtype == np.uint32


@pytest.mark.parametrize(
    "call, exc, message, note",
    [
        (lambda s: s.top_m_candidates(np.ones(3), -1), OverflowError, None, "m"),
        (lambda s: s.top_m_candidates_batched("bad", -1), OverflowError, None, "m"),
        (lambda s: s.top_m_candidates(np.ones(63), 1), ValueError, "array width 63 does not match index dimension 64", None),
        (lambda s: s.score_all(np.ones(65)), ValueError, "array width 65 does not match index dimension 64", None),
        (lambda s: s.score_all_batched(np.ones((2, 32))), ValueError, "array width 32 does not match index dimension 64", None),
        (lambda s: s.build_query_bitmap(np.ones(128)), ValueError, "array width 128 does not match index dimension 64", None),
        (lambda s: s.add(np.ones((1, 65))), ValueError, "array width 65 does not match index dimension 64", None),
        (lambda s: s.top_m_candidates_batched(np.full((2, 64), np.nan), 1), ValueError,
         "input contains NaN or infinity; quibre requires all-finite f32 embeddings", None),
        (lambda s: s.score_all(np.full(64, 1e39)), ValueError,
         "input contains NaN or infinity; quibre requires all-finite f32 embeddings", None),
        (lambda s: s.top_m_candidates_batched(np.ones((2, 64), np.float32)[:, ::-1], 1), ValueError,
         "expected a C-contiguous NumPy array; got non-contiguous input. Use np.ascontiguousarray(x, dtype=np.float32) "
         "if you intend to make a copy.", None),
        (lambda s: s.score_all(np.ones(64, np.int32)), TypeError, None, None),
    ],
)
@pytest.mark.parametrize("n", [0, 3])
@pytest.mark.filterwarnings("ignore:overflow encountered in cast")
def test_errors(call, exc, message, note, n):
    s = q.SignBitmap(64)
    if n:
        s.add(np.ones((n, 64), np.float32))
    with pytest.raises(exc) as e:
        call(s)
    if message is not None:
        assert str(e.value) == message
    if HAS_NOTES:
        assert note_of(e) == ([f"while processing '{note}'"] if note else [])
    assert len(s) == n


def test_add_is_exclusive_and_readers_are_refused():
    s = q.SignBitmap(64)
    started, release = threading.Event(), threading.Event()
    t = threading.Thread(target=s.add, args=(SlowArray(started, release, dim=64),))
    t.start()
    try:
        assert started.wait(10)
        x = np.ones(64, np.float32)
        readers = [
            lambda: s.top_m_candidates(x, -1), lambda: s.top_m_candidates_batched(x[None], 1),
            lambda: s.score_all(x), lambda: s.score_all_batched(x[None]), lambda: s.build_query_bitmap(x),
            lambda: s.is_empty(), lambda: s.dim, lambda: s.bytes_per_vec, lambda: s.byte_size,
            lambda: len(s), lambda: repr(s),
        ]
        for call in readers:
            with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
                call()
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            s.add(x[None])
    finally:
        release.set()
        t.join()
    assert len(s) == 2


def test_results_do_not_depend_on_thread_count():
    code = (
        "import hashlib, numpy as np, quibre._quibre as q\n"
        "rng = np.random.default_rng(7); x = rng.standard_normal((5000, 320)).astype(np.float32)\n"
        "x[2500:] = x[:2500]\n"
        "s = q.SignBitmap(320); s.add(x); qs = rng.standard_normal((41, 320)).astype(np.float32)\n"
        "parts = [s.score_all_batched(qs), s.top_m_candidates_batched(qs, 50), s.score_all(qs[0]),\n"
        "         s.top_m_candidates(qs[1], 50), s.build_query_bitmap(qs[2])]\n"
        "print(hashlib.sha256(b''.join(p.tobytes() for p in parts)).hexdigest())\n"
    )
    outs = outputs_by_thread_count(code)
    assert len(outs) == 1


def test_largest_dimension(rng):
    dim = 16777216
    s = q.SignBitmap(dim)
    x = np.where(rng.random((2, dim)) < 0.5, np.float32(-1), np.float32(1))
    s.add(x[:1])
    assert s.score_all(x[0]).tolist() == [dim]
    s.add(x[1:])
    assert (len(s), s.byte_size) == (2, 2 * dim // 8)
    want = agreements(x, x[1:])
    assert np.array_equal(s.score_all_batched(x[1:]), want)
    assert s.top_m_candidates(x[1], 2).tolist() == candidates(want[0], 2).tolist() == [1, 0]
    assert s.top_m_candidates_batched(x[:1], 5).tolist() == [[0, 1]]
    bits = s.build_query_bitmap(x[0])
    assert bits.shape == (dim // 64,) and np.array_equal(bits, np.packbits(x[0] > 0, bitorder="little").view("<u8"))
