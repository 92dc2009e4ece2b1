import sys
import types

import numpy as np
import pytest

import quibre._quibre as q
from conftest import note_of, outputs_by_thread_count
from reference import topk

HAS_NOTES = sys.version_info >= (3, 11)


def top_mask(v, n_top, keep_higher):
    """The n_top largest coordinates; ties at the cut go to the higher (stored) or lower (query) indices."""
    v = np.asarray(v, np.float32) + np.float32(0.0)
    idx = np.arange(len(v))
    order = np.lexsort((-idx if keep_higher else idx, -v.astype(np.float64)))
    mask = np.zeros(len(v), bool)
    mask[order[:n_top]] = True
    return mask


def pack(mask):
    """Coordinate j as bit j % 64 of word j / 64."""
    return np.packbits(mask, bitorder="little").view("<u8")


def ref_overlaps(x, query, n_top):
    stored = np.stack([top_mask(row, n_top, True) for row in x])
    return (stored & top_mask(query, n_top, False)).sum(axis=1)


def tie_heavy(rng, shape):
    return rng.integers(0, 4, shape).astype(np.float32)


def filled(rng, n=200, dim=128, n_top=16):
    b = q.Bitmap(dim, n_top)
    x = tie_heavy(rng, (n, dim))
    b.add(x)
    return b, x


@pytest.mark.parametrize(
    "dim, n_top, message",
    [
        (64, 1, None),
        (65472, 65471, None),
        (65536, 1, "dim 65536 exceeds the maximum bitmap dimension 65535 (u16 rank invariant)"),
        (96, 5, "dim must be a positive multiple of 64"),
        (0, 0, "dim must be a positive multiple of 64"),
        (128, 128, "n_top must satisfy 0 < n_top < dim (got n_top = 128, dim = 128)"),
        (64, 0, "n_top must satisfy 0 < n_top < dim (got n_top = 0, dim = 64)"),
    ],
)
def test_construction_checks(dim, n_top, message):
    if message is None:
        b = q.Bitmap(dim, n_top)
        assert (b.dim, b.n_top) == (dim, n_top)
    else:
        with pytest.raises(ValueError) as e:
            q.Bitmap(dim, n_top)
        assert str(e.value) == message


@pytest.mark.parametrize("dim, n_top, param", [(64, -1, "n_top"), (-64, 200, "dim")])
def test_construction_conversions_come_first(dim, n_top, param):
    with pytest.raises(OverflowError) as e:
        q.Bitmap(dim, n_top)
    if HAS_NOTES:
        assert note_of(e) == [f"while processing '{param}'"]


def test_introspection(rng):
    b = q.Bitmap(64, 1)
    assert (repr(b), len(b), b.is_empty(), b.bytes_per_vec, b.byte_size) == ("Bitmap(dim=64, n_top=1, n=0)", 0, True, 8, 0)
    b = q.Bitmap(128, 16)
    b.add(np.zeros((0, 128), np.float32))
    assert len(b) == 0
    b.add(rng.standard_normal((3, 128)))
    assert (len(b), b.byte_size, b.bytes_per_vec, b.is_empty()) == (3, 48, 16, False)
    assert repr(b) == "Bitmap(dim=128, n_top=16, n=3)"


def test_method_table_and_docstrings():
    names = [n for n in vars(q.Bitmap) if not n.startswith("__")]
    assert names == [
        "add", "search", "search_subset", "top_m_candidates", "build_query_bitmap_fp32",
        "top_m_candidates_batched", "top_m_candidates_batched_chunked", "body_overlap_scores_subset",
        "is_empty", "write", "load", "dim", "n_top", "bytes_per_vec", "byte_size",
    ]  # fmt: skip
    assert q.Bitmap.__text_signature__ == "(dim, n_top)"
    assert q.Bitmap.top_m_candidates_batched_chunked.__text_signature__ == "($self, queries, m, batch_size)"
    assert q.Bitmap.load.__text_signature__ == "($cls, path)"
    assert q.Bitmap.search_subset.__doc__.endswith(
        "produce duplicate hits. Results are ordered by bitmap-overlap descending,\n"
        "then row ID ascending, matching the quibre core tie policy."
    )
    assert "requirement: the quibre core accepts unsorted\nids" in q.Bitmap.body_overlap_scores_subset.__doc__
    assert q.Bitmap.top_m_candidates.__doc__.startswith("Return top-`m` candidate doc IDs for a single query")


def test_tie_rules_of_stored_rows_and_queries():
    v = np.zeros(64, np.float32)
    v[5], v[[10, 20, 30]] = 3.0, 1.0
    b = q.Bitmap(64, 2)
    b.add(v[None])
    assert b.build_query_bitmap_fp32(v).tolist() == [(1 << 5) | (1 << 10)]
    scores, ids = b.search(v[None], 1)
    assert scores.tolist() == [[1.0]] and ids.tolist() == [[0]]
    # Stored {5, 30}: a query bitmap of exactly those bits overlaps in 2, {10, 20} in 0.
    probe = [np.array([(1 << 5) | (1 << 30)], np.uint64), np.array([(1 << 10) | (1 << 20)], np.uint64)]
    assert [b.body_overlap_scores_subset(p, np.array([0]))[0] for p in probe] == [2, 0]


def test_constant_vector_keeps_the_last_bit_stored_and_the_first_queried():
    b = q.Bitmap(192, 1)
    v = np.full(192, 0.5, np.float32)
    assert b.build_query_bitmap_fp32(v).tolist() == [1, 0, 0]
    b.add(v[None])
    tops = [np.array(w, np.uint64) for w in ([0, 0, 1 << 63], [1, 0, 0])]
    assert [b.body_overlap_scores_subset(w, np.array([0], np.uint32)).tolist() for w in tops] == [[1], [0]]


@pytest.mark.parametrize("dim, n_top", [(64, 7), (192, 40), (1024, 100)])
def test_search_matches_the_reference_overlaps(rng, dim, n_top):
    x = tie_heavy(rng, (150, dim))
    x[::3] = rng.standard_normal((50, dim))
    queries = tie_heavy(rng, (9, dim))
    b = q.Bitmap(dim, n_top)
    b.add(x)
    scores, ids = b.search(queries, 12)
    assert scores.dtype == np.float32 and ids.dtype == np.int64 and scores.shape == (9, 12)
    for j, query in enumerate(queries):
        assert np.array_equal(b.build_query_bitmap_fp32(query), pack(top_mask(query, n_top, False)))
        want = ref_overlaps(x, query, n_top).astype(np.float32)
        assert np.array_equal(ids[j], topk(want, 12))
        assert np.array_equal(scores[j], want[ids[j]])


def test_query_conversions_and_errors(rng):
    b, _ = filled(rng)
    v = rng.standard_normal(128)
    want = b.build_query_bitmap_fp32(v.astype(np.float32))
    assert np.array_equal(b.build_query_bitmap_fp32(v), want)
    h = v.astype(np.float16)
    assert np.array_equal(b.build_query_bitmap_fp32(h), b.build_query_bitmap_fp32(h.astype(np.float32)))
    with pytest.raises(TypeError):
        b.build_query_bitmap_fp32(np.arange(128))
    with pytest.raises(ValueError) as e:
        b.build_query_bitmap_fp32(np.zeros(127, np.float32))
    assert str(e.value) == "array width 127 does not match index dimension 128"


@pytest.mark.parametrize("n, k, nq, cols", [(0, 5, 3, 0), (4, 0, 2, 0), (3, 100, 2, 3), (3, 2, 0, 2)])
def test_result_shapes(rng, n, k, nq, cols):
    b = q.Bitmap(64, 8)
    if n:
        b.add(rng.standard_normal((n, 64)))
    qs = rng.standard_normal((nq, 64)).astype(np.float32)
    scores, ids = b.search(qs, k)
    assert scores.shape == ids.shape == (nq, cols)
    for got in (b.top_m_candidates_batched(qs, k), b.top_m_candidates_batched_chunked(qs, k, 2)):
        assert got.dtype == np.uint32 and got.shape == (nq, cols)
    single = b.top_m_candidates(np.ones(64, np.float32), k)
    assert single.dtype == np.uint32 and single.shape == (cols,)


@pytest.mark.parametrize(
    "call, param",
    [
        (lambda b: b.search("bad", -1), "k"),
        (lambda b: b.search_subset("bad", "bad", -1), "k"),
        (lambda b: b.top_m_candidates("bad", -1), "m"),
        (lambda b: b.top_m_candidates_batched("bad", -1), "m"),
        (lambda b: b.top_m_candidates_batched_chunked("bad", -1, 0), "m"),
        (lambda b: b.top_m_candidates_batched_chunked("bad", 1, -1), "batch_size"),
    ],
)
def test_integer_parameters_are_converted_before_arrays(call, param):
    with pytest.raises(OverflowError) as e:
        call(q.Bitmap(64, 1))
    if HAS_NOTES:
        assert note_of(e) == [f"while processing '{param}'"]


def test_zero_batch_size_is_refused_before_queries():
    b = q.Bitmap(64, 1)
    for queries in ("bad", np.zeros((0, 64), np.float32)):
        with pytest.raises(ValueError) as e:
            b.top_m_candidates_batched_chunked(queries, 3, 0)
        assert str(e.value) == "batch_size must be > 0"


@pytest.mark.parametrize("m", [1, 7, 500])
def test_batched_rows_equal_single_queries_and_chunks_equal_batched(rng, m):
    b, _ = filled(rng, n=300)
    qs = tie_heavy(rng, (23, 128))
    batched = b.top_m_candidates_batched(qs, m)
    assert batched.shape == (23, min(m, 300))
    for r in range(23):
        assert np.array_equal(batched[r], b.top_m_candidates(qs[r], m))
    if m == 500:
        assert sorted(batched[0].tolist()) == list(range(300))
    for batch_size in (1, 5, 23, 7, 1000, 2**64 - 1):
        assert np.array_equal(b.top_m_candidates_batched_chunked(qs, m, batch_size), batched)


def test_search_subset(rng):
    b, x = filled(rng, n=40)
    query = tie_heavy(rng, 128)
    want = ref_overlaps(x, query, 16)
    doc_ids = np.array([7, 3, 7, 30, 12, 3, 0], np.int64)
    scores, ids = b.search_subset(query, doc_ids, 5)
    assert scores.dtype == np.float32 and ids.dtype == np.int64 and ids.shape == (5,)
    order = sorted(doc_ids.tolist(), key=lambda i: (-want[i], i))
    assert ids.tolist() == order[:5] and scores.tolist() == [float(want[i]) for i in order[:5]]
    all_scores, all_ids = b.search_subset(query, doc_ids.astype(np.uint32), 100)
    assert all_ids.tolist() == order
    # The staged path gives the same overlaps for the same survivors.
    survivors = np.sort(all_ids)
    staged = b.body_overlap_scores_subset(b.build_query_bitmap_fp32(query), survivors)
    assert staged.dtype == np.uint32 and staged.tolist() == want[survivors].tolist()
    empty = b.search_subset(query, doc_ids, 0)
    assert [a.dtype for a in empty] == [np.float32, np.int64] and [a.shape for a in empty] == [(0,), (0,)]
    with pytest.raises(IndexError) as e:
        b.search_subset(query, np.array([1, 40]), 0)
    assert str(e.value) == "doc id 40 out of range (index holds 40 vectors)"
    with pytest.raises(ValueError) as e:
        b.search_subset(query, np.array([-1]), 1)
    assert str(e.value) == "doc id -1 is out of range for a u32 index (must be in 0..=4294967295)"


def test_body_overlap_checks(rng):
    b, _ = filled(rng, n=5)
    qb = b.build_query_bitmap_fp32(np.ones(128, np.float32))
    assert b.body_overlap_scores_subset(qb, np.array([1, 1, 3])).shape == (3,)
    empty = b.body_overlap_scores_subset(qb, np.array([], np.uint32))
    assert empty.dtype == np.uint32 and empty.shape == (0,)
    for bad in (qb.astype(np.int64), qb[None, :], qb.tolist()):
        with pytest.raises(TypeError) as e:
            b.body_overlap_scores_subset(bad, np.array([0]))
        assert str(e.value) == f"'{type(bad).__name__}' object is not an instance of 'ndarray'"
        if HAS_NOTES:
            assert note_of(e) == ["while processing 'q_bitmap'"]
    cases = [
        (np.zeros(3, np.uint64), [0], ValueError, "q_bitmap length 3 does not match dim/64 = 2"),
        (np.zeros(4, np.uint64)[::2], [0], ValueError, "array must be C-contiguous; call np.ascontiguousarray() first"),
        (qb[::-1], [0], ValueError, "array must be C-contiguous; call np.ascontiguousarray() first"),
        (qb, [3, 1], ValueError, "doc_ids must be sorted in ascending order"),
        (qb, [9, 1], IndexError, "doc id 9 out of range (index holds 5 vectors)"),
    ]
    for words, ids, exc, message in cases:
        with pytest.raises(exc) as e:
            b.body_overlap_scores_subset(words, np.array(ids))
        assert str(e.value) == message
    with pytest.raises(TypeError) as e:
        b.body_overlap_scores_subset(qb, np.array([0.0]))
    assert str(e.value).startswith("doc id must be a 1-D integer NumPy array")


def test_add_is_exclusive_and_reads_are_shared(rng):
    """The float conversion calls back into Python while the borrow is held."""
    b, _ = filled(rng, n=10)
    seen = []

    class Probe:
        """A float64 array look-alike that runs `run` when NumPy converts it."""

        def __init__(self, run):
            self.real = rng.standard_normal((2, 128))
            self.dtype, self.ndim, self.shape = self.real.dtype, 2, self.real.shape
            self.flags = types.SimpleNamespace(c_contiguous=True)
            self.run = run

        def __array__(self, dtype=None, copy=None):
            seen.append(self.run())
            return self.real if dtype is None else self.real.astype(dtype)

    def outcome(f):
        try:
            f()
            return "ok"
        except RuntimeError as e:
            return str(e)

    one = np.ones((1, 128), np.float32)
    b.add(Probe(lambda: (outcome(lambda: b.search(one, 1)), outcome(lambda: len(b)))))
    b.search(Probe(lambda: (outcome(lambda: b.add(one)), outcome(lambda: b.top_m_candidates(one[0], 2)))), 1)
    b.top_m_candidates_batched(Probe(lambda: outcome(lambda: b.add(one))), 1)
    assert seen == [
        ("Already mutably borrowed", "Already mutably borrowed"),
        ("Already borrowed", "ok"),
        "Already borrowed",
    ]


def test_results_do_not_depend_on_thread_count():
    code = (
        "import hashlib, numpy as np, quibre._quibre as q\n"
        "rng = np.random.default_rng(9); x = rng.integers(0, 4, (3000, 256)).astype(np.float32)\n"
        "b = q.Bitmap(256, 24); b.add(x); qs = rng.integers(0, 4, (41, 256)).astype(np.float32)\n"
        "parts = list(b.search(qs, 9)) + [b.top_m_candidates_batched(qs, 11),\n"
        "    b.top_m_candidates_batched_chunked(qs, 11, 6), b.search_subset(qs[0], np.arange(0, 3000, 7), 13)[1]]\n"
        "print(hashlib.sha256(b''.join(p.tobytes() for p in parts)).hexdigest())\n"
    )
    outs = outputs_by_thread_count(code)
    assert len(outs) == 1
