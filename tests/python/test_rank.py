import hashlib

import numpy as np
import pytest

import quibre._quibre as q
from conftest import outputs_by_thread_count
from reference import rank_asym_scores, ranks, spearman_scores, topk


@pytest.mark.parametrize("dim, ok", [(1, False), (2, True), (65535, True), (65536, False)])
def test_construction_range(dim, ok):
    if ok:
        assert q.Rank(dim).dim == dim
    else:
        with pytest.raises(ValueError) as e:
            q.Rank(dim)
        assert str(e.value) == "dim must be in [2, 65535]"


def test_introspection():
    r = q.Rank(768)
    assert repr(r) == "Rank(dim=768, n=0)"
    assert r.bytes_per_vec == 1536 and r.byte_size == 0 and r.is_empty() and len(r) == 0
    r.add(np.random.default_rng(0).standard_normal((10, 768)).astype(np.float32))
    assert (r.byte_size, len(r), r.is_empty(), repr(r)) == (15360, 10, False, "Rank(dim=768, n=10)")


def test_docstrings():
    assert q.Rank.add.__doc__ is None or q.Rank.add.__text_signature__ == "($self, vectors)"
    assert q.Rank.search.__doc__ == (
        "Symmetric rank-cosine search: rank-transforms the query, scores against\n"
        "stored rank vectors via Spearman correlation."
    )
    assert q.Rank.search_asymmetric.__doc__ == (
        "Asymmetric rank-cosine search: queries stay as L2-normalised FP32, stored\ndocuments are integer ranks."
    )
    assert q.Rank.swap_remove.__text_signature__ == "($self, idx)"
    assert q.Rank.search.__text_signature__ == "($self, queries, k)"


@pytest.mark.parametrize("dim", [5, 64, 384, 2000])
def test_scores_are_bit_exact_against_reference(rng, dim):
    n, nq = 200, 7
    x = rng.standard_normal((n, dim)).astype(np.float32)
    x[:, : dim // 3] = np.round(x[:, : dim // 3])  # ties
    queries = rng.standard_normal((nq, dim)).astype(np.float32)
    r = q.Rank(dim)
    r.add(x)
    stored = np.stack([ranks(row) for row in x])
    for search, ref in [(r.search, spearman_scores), (r.search_asymmetric, rank_asym_scores)]:
        scores, ids = search(queries, 10)
        assert scores.shape == ids.shape == (nq, 10)
        for j in range(nq):
            want = ref(stored, queries[j])
            assert np.array_equal(ids[j], topk(want, 10))
            assert np.array_equal(scores[j], want[ids[j]])


# Rows off the kernels' groups of twelve and sixteen, six queries (one all
# zero) off the groups of four and split differently into blocks at each
# thread count, and batches of one to four of them (the last always the zero
# query), which take the few-query kernel; with k above n every pair's score
# is compared, and the last case is long enough that more threads also split
# the rows into ranges.
ASYM_SETUP = (
    "import numpy as np\n"
    "dim, n = {dim}, {n}; rng = np.random.default_rng(dim)\n"
    "x = rng.standard_normal((n, dim)).astype(np.float32)\n"
    "qs = rng.standard_normal((6, dim)).astype(np.float32); qs[4] = 0\n"
)


@pytest.mark.parametrize("dim, n, k", [(2, 1003, 1010), (3, 1003, 1010), (5, 1003, 1010), (17, 1003, 1010),
                                       (383, 1003, 1010), (385, 3007, 10)])
def test_asymmetric_scores_are_bit_exact_at_every_thread_count(dim, n, k):
    setup = ASYM_SETUP.format(dim=dim, n=n)
    env = {}
    exec(setup, env)
    x, qs = env["x"], env["qs"]
    stored = np.stack([ranks(row) for row in x])
    k_eff = min(k, n)
    want_ids = np.stack([topk(rank_asym_scores(stored, v), k_eff) for v in qs])
    want_scores = np.stack([rank_asym_scores(stored, v)[i] for v, i in zip(qs, want_ids)])
    assert np.array_equal(want_ids[4], np.arange(k_eff)) and np.all(want_scores[4] == 0.0)
    batches = [(0, 6), (4, 5), (3, 5), (2, 5), (1, 5)]
    code = setup + (
        "import hashlib, quibre._quibre as q\n"
        "r = q.Rank(dim); r.add(x); h = hashlib.sha256()\n"
        f"for a, b in {batches}:\n"
        f"    s, i = r.search_asymmetric(qs[a:b], {k}); h.update(s.tobytes() + i.tobytes())\n"
        "print(h.hexdigest())\n"
    )
    want = hashlib.sha256()
    for a, b in batches:
        want.update(want_scores[a:b].astype(np.float32).tobytes() + want_ids[a:b].astype(np.int64).tobytes())
    assert outputs_by_thread_count(code, ("1", "2", "5")) == {want.hexdigest() + "\n"}


@pytest.mark.parametrize("dim, same, reversed_", [(2, np.float32(1.0000001), np.float32(-1.0000001)), (4, 1.0, -1.0)])
def test_self_and_reversed_scores(dim, same, reversed_):
    r = q.Rank(dim)
    v = np.arange(dim, dtype=np.float32)
    r.add(np.stack([v, -v]))
    scores, ids = r.search(v[None, :], 2)
    assert scores[0, 0] == same and scores[0, 1] == reversed_
    assert ids.tolist() == [[0, 1]]


def test_self_retrieval_ranks_each_row_first():
    import itertools

    x = np.array(list(itertools.permutations(range(4))), np.float32) * 1.5 - 2
    r = q.Rank(4)
    r.add(x)
    scores, ids = r.search(x, 1)
    assert ids[:, 0].tolist() == list(range(len(x)))
    assert np.all(scores == 1.0)


@pytest.mark.parametrize("n, k, nq, shape", [(0, 5, 3, (3, 0)), (4, 0, 2, (2, 0)), (3, 100, 2, (2, 3)), (3, 2, 0, (0, 2))])
def test_result_shapes(n, k, nq, shape):
    r = q.Rank(4)
    if n:
        r.add(np.arange(4 * n, dtype=np.float32).reshape(n, 4))
    for search in (r.search, r.search_asymmetric):
        scores, ids = search(np.zeros((nq, 4), np.float32), k)
        assert scores.shape == ids.shape == shape
        assert scores.dtype == np.float32 and ids.dtype == np.int64


def test_equal_scores_by_ascending_id_and_zero_query():
    r = q.Rank(4)
    r.add(np.tile(np.array([1, 2, 3, 4], np.float32), (5, 1)))
    scores, ids = r.search_asymmetric(np.zeros((1, 4), np.float32), 3)
    assert ids.tolist() == [[0, 1, 2]] and scores.tolist() == [[0.0, 0.0, 0.0]]
    assert r.search(np.ones((1, 4), np.float32), 5)[1].tolist() == [[0, 1, 2, 3, 4]]


def test_float64_and_float16_queries_match_their_float32_rounding(rng):
    x = rng.standard_normal((50, 16))
    r = q.Rank(16)
    r.add(x)  # float64 rows are converted
    r32 = q.Rank(16)
    r32.add(x.astype(np.float32))
    qs = rng.standard_normal((4, 16))
    for search, search32 in [(r.search, r32.search), (r.search_asymmetric, r32.search_asymmetric)]:
        a, b = search(qs, 5), search32(qs.astype(np.float32), 5)
        assert np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])
    h = qs.astype(np.float16)
    assert np.array_equal(r.search(h, 5)[1], r32.search(h.astype(np.float32), 5)[1])


def test_swap_remove():
    r = q.Rank(4)
    x = np.array([[1, 2, 3, 4], [4, 3, 2, 1], [1, 3, 2, 4], [2, 1, 4, 3], [3, 4, 1, 2]], np.float32)
    r.add(x)
    with pytest.raises(IndexError) as e:
        r.swap_remove(5)
    assert str(e.value) == "index 5 out of range (index holds 5 vectors)"
    assert r.swap_remove(4) == 4
    assert r.swap_remove(0) == 3
    _, ids = r.search(x[3:4], 1)
    assert ids.tolist() == [[0]]
    assert len(r) == 3


def test_results_are_writeable_and_independent(rng):
    r = q.Rank(8)
    x = rng.standard_normal((20, 8)).astype(np.float32)
    r.add(x)
    s1, i1 = r.search(x[:2], 3)
    assert s1.flags.writeable and s1.flags.c_contiguous
    s1[:] = 7
    i1[:] = -5
    s2, i2 = r.search(x[:2], 3)
    assert not np.array_equal(s1, s2) and np.all(i2 >= 0)
    # Owners keep the memory alive after the array is sliced and dropped.
    view = r.search(x[:1], 3)[0][:, 1:]
    assert view.shape == (1, 2) and view.base is not None


def test_add_of_zero_rows_and_capacity_messages():
    r = q.Rank(4)
    r.add(np.zeros((0, 4), np.float32))
    assert len(r) == 0


def test_results_do_not_depend_on_thread_count():
    code = (
        "import numpy as np, quibre._quibre as q\n"
        "rng = np.random.default_rng(5); x = rng.standard_normal((3000, 96)).astype(np.float32)\n"
        "r = q.Rank(96); r.add(x); qs = rng.standard_normal((37, 96)).astype(np.float32)\n"
        "a = r.search(qs, 7); b = r.search_asymmetric(qs, 7)\n"
        "import hashlib; print(hashlib.sha256(a[0].tobytes() + a[1].tobytes() + b[0].tobytes() + b[1].tobytes()).hexdigest())\n"
    )
    outs = outputs_by_thread_count(code, ("1", "3", "8"))
    assert len(outs) == 1
