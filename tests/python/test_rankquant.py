import sys

import numpy as np
import pytest

import quibre._quibre as q
from conftest import note_of, outputs_by_thread_count
from reference import rq_asym_scores, rq_codes, rq_sym_scores, topk


@pytest.mark.parametrize(
    "dim, bits, exc, message",
    [
        (4, 1, ValueError, "dim 4 must be a multiple of 8 for bits = 1"),
        (8, 4, ValueError, "dim 8 must be a multiple of 16 for bits = 4"),
        (65535, 1, ValueError, "dim 65535 must be a multiple of 8 for bits = 1"),
        (65536, 2, ValueError, "dim must be in [2, 65535]"),
        (1, 3, ValueError, "bits must be 1, 2, or 4"),
        (16, 8, ValueError, "bits must be 1, 2, or 4"),
        (16, 256, OverflowError, "out of range integral type conversion attempted"),
        (16, -1, OverflowError, "out of range integral type conversion attempted"),
    ],
)
def test_construction_checks(dim, bits, exc, message):
    with pytest.raises(exc) as e:
        q.RankQuant(dim, bits)
    assert str(e.value) == message
    if exc is OverflowError and sys.version_info >= (3, 11):
        assert note_of(e) == ["while processing 'bits'"]


def test_smallest_indexes_and_introspection(rng):
    for dim, bits in [(8, 1), (4, 2), (16, 4)]:
        assert q.RankQuant(dim, bits).bits == bits
    r = q.RankQuant(768, 4)
    assert repr(r) == "RankQuant(dim=768, bits=4, n=0)" and r.bytes_per_vec == 384 and r.is_empty()
    r.add(rng.standard_normal((10, 768)).astype(np.float32))
    assert (r.byte_size, len(r), r.dim) == (3840, 10, 768)
    assert q.RankQuant.search_asymmetric.__doc__ == "Asymmetric search via the AVX-512 / AVX2 / scalar dispatch path."


@pytest.mark.parametrize("dim, bits", [(64, 1), (48, 2), (96, 4), (1024, 4), (4096, 1)])
def test_scores_are_bit_exact_against_reference(rng, dim, bits):
    n, nq, k = 150, 5, 12
    x = rng.standard_normal((n, dim)).astype(np.float32)
    queries = rng.standard_normal((nq, dim)).astype(np.float32)
    r = q.RankQuant(dim, bits)
    r.add(x)
    codes = rq_codes(x, bits)
    for search, ref in [(r.search, rq_sym_scores), (r.search_asymmetric, rq_asym_scores)]:
        scores, ids = search(queries, k)
        assert scores.shape == ids.shape == (nq, k)
        for j in range(nq):
            want = ref(codes, queries[j], bits)
            assert np.array_equal(ids[j], topk(want, k))
            assert np.array_equal(scores[j], want[ids[j]])


FEW_QUERY_SHAPES = [(8, 1), (104, 1), (4, 2), (36, 2), (16, 4), (144, 4)]


@pytest.mark.parametrize("dim, bits", FEW_QUERY_SHAPES)
def test_few_query_asymmetric_scores_are_bit_exact(rng, dim, bits):
    # The smallest dims and rows ending inside a word, a row count that is not
    # a multiple of a row group, and batches of one to five queries.
    x = rng.standard_normal((203, dim)).astype(np.float32)
    queries = rng.standard_normal((5, dim)).astype(np.float32)
    r = q.RankQuant(dim, bits)
    r.add(x)
    codes = rq_codes(x, bits)
    for nq in (1, 2, 3, 5):
        scores, ids = r.search_asymmetric(queries[:nq], 203)
        for j in range(nq):
            want = rq_asym_scores(codes, queries[j], bits)
            assert np.array_equal(ids[j], topk(want, 203))
            assert np.array_equal(scores[j], want[ids[j]])


def test_few_query_asymmetric_search_does_not_depend_on_thread_count():
    # Enough row bytes that one to three queries are split over row ranges.
    code = (
        "import numpy as np, hashlib, quibre._quibre as q\n"
        "rng = np.random.default_rng(4); h = hashlib.sha256()\n"
        "for dim, bits in [(392, 1), (260, 2), (144, 4)]:\n"
        "    x = rng.standard_normal((24001, dim)).astype(np.float32)\n"
        "    qs = rng.standard_normal((3, dim)).astype(np.float32)\n"
        "    r = q.RankQuant(dim, bits); r.add(x)\n"
        "    for nq in (1, 2, 3):\n"
        "        s, i = r.search_asymmetric(qs[:nq], 50); h.update(s.tobytes() + i.tobytes())\n"
        "print(h.hexdigest())\n"
    )
    assert len(outputs_by_thread_count(code, ("1", "3", "8"))) == 1


def test_subset_scores_equal_whole_index_scores(rng):
    dim, bits = 64, 2
    x = rng.standard_normal((40, dim)).astype(np.float32)
    r = q.RankQuant(dim, bits)
    r.add(x)
    query = rng.standard_normal(dim).astype(np.float32)
    all_scores, all_ids = r.search_asymmetric(query[None, :], 40)
    by_id = dict(zip(all_ids[0].tolist(), all_scores[0].tolist()))
    for cands in [np.array([3, 17, 5, 39], np.uint32), np.arange(0, 40, 3), np.array([8, 2, 30], np.int8)]:
        scores, ids = r.search_asymmetric_subset(query, cands, 10)
        assert len(scores) == len(ids) == min(10, len(cands))
        assert scores.dtype == np.float32 and ids.dtype == np.int64
        assert [by_id[i] for i in ids.tolist()] == scores.tolist()
        assert set(ids.tolist()) <= set(np.asarray(cands).tolist())
        assert ids.tolist() == [i for i in all_ids[0].tolist() if i in set(np.asarray(cands).tolist())][: len(ids)]


def test_subset_repeats_and_limits():
    r = q.RankQuant(16, 4)
    r.add(np.random.default_rng(3).standard_normal((3, 16)).astype(np.float32))
    query = np.ones(16, np.float32)
    scores, ids = r.search_asymmetric_subset(query, np.array([2, 2]), 5)
    assert ids.tolist() == [2, 2] and scores[0] == scores[1]
    with pytest.raises(BaseException) as e:
        r.search_asymmetric_subset(query, np.array([2, 2, 2, 2]), 5)
    assert type(e.value).__name__ == "PanicException" and not isinstance(e.value, Exception)
    assert str(e.value) == (
        "search_asymmetric_subset: candidate list length 4 exceeds n_vectors 3; deduplicate repeated ids before calling"
    )
    with pytest.raises(IndexError) as e:
        r.search_asymmetric_subset(query, np.array([3]), 5)
    assert str(e.value) == "candidate id 3 out of range (index holds 3 vectors)"
    assert r.search_asymmetric_subset(query, np.array([], np.int64), 5)[1].shape == (0,)
    assert len(r) == 3


IDS_TYPE = (
    "candidate id must be a 1-D integer NumPy array with values in [0, 2**32 - 1]; got {} (quibre stores candidate ids "
    "as u32 — boolean and floating-point arrays are rejected)"
)


@pytest.mark.parametrize(
    "cands, exc, message",
    [
        (np.array([1, -1, 2], np.int64), ValueError, "candidate id -1 is out of range for a u32 index (must be in 0..=4294967295)"),
        (np.array([2**32], np.uint64), ValueError, "candidate id 4294967296 is out of range for a u32 index (must be in 0..=4294967295)"),
        (np.array([1.0, 2.0]), TypeError, IDS_TYPE.format("float64")),
        (np.array([True]), TypeError, IDS_TYPE.format("bool")),
        ([1, 2], TypeError, IDS_TYPE.format("a non-array object")),
        (np.zeros((2, 2), np.int64), TypeError, IDS_TYPE.format("int64")),
        (np.array([0, 7, 9], np.uint32), IndexError, "candidate id 9 out of range (index holds 8 vectors)"),
    ],
)
def test_candidate_id_conversion_errors(cands, exc, message):
    r = q.RankQuant(8, 1)
    r.add(np.random.default_rng(0).standard_normal((8, 8)).astype(np.float32))
    with pytest.raises(exc) as e:
        r.search_asymmetric_subset(np.ones(8, np.float32), cands, 3)
    assert str(e.value) == message
    assert note_of(e) == []


def test_strided_and_reversed_candidate_views(rng):
    r = q.RankQuant(8, 1)
    r.add(rng.standard_normal((10, 8)).astype(np.float32))
    query = rng.standard_normal(8).astype(np.float32)
    base = np.arange(10, dtype=np.uint32)
    for view in (base[::-1], base[::2], base[1::3].astype(np.int16)):
        a = r.search_asymmetric_subset(query, view, 4)
        b = r.search_asymmetric_subset(query, np.ascontiguousarray(view, dtype=np.int64), 4)
        assert np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])


@pytest.mark.parametrize("n, k, shape", [(0, 5, (2, 0)), (3, 0, (2, 0)), (3, 100, (2, 3))])
def test_result_shapes(n, k, shape):
    r = q.RankQuant(8, 1)
    if n:
        r.add(np.random.default_rng(0).standard_normal((n, 8)).astype(np.float32))
    for search in (r.search, r.search_asymmetric):
        s, i = search(np.ones((2, 8), np.float32), k)
        assert s.shape == i.shape == shape and s.dtype == np.float32 and i.dtype == np.int64


def test_swap_remove(rng):
    r = q.RankQuant(8, 1)
    x = rng.standard_normal((5, 8)).astype(np.float32)
    r.add(x)
    with pytest.raises(IndexError) as e:
        r.swap_remove(5)
    assert str(e.value) == "index 5 out of range (index holds 5 vectors)"
    assert r.swap_remove(4) == 4 and r.swap_remove(0) == 3 and len(r) == 3
    moved = r.search_asymmetric_subset(x[3], np.array([0]), 1)
    direct = q.RankQuant(8, 1)
    direct.add(x[3:4])
    assert moved[0][0] == direct.search_asymmetric(x[3:4], 1)[0][0, 0]


def test_two_stage_results_do_not_depend_on_thread_count():
    code = (
        "import numpy as np, hashlib, quibre._quibre as q\n"
        "rng = np.random.default_rng(9); x = rng.standard_normal((4000, 64)).astype(np.float32)\n"
        "r = q.RankQuant(64, 4); r.add(x); qs = rng.standard_normal((23, 64)).astype(np.float32)\n"
        "out = [a.tobytes() for a in r.search(qs, 9) + r.search_asymmetric(qs, 9)]\n"
        "print(hashlib.sha256(b''.join(out)).hexdigest())\n"
    )
    outs = outputs_by_thread_count(code)
    assert len(outs) == 1


@pytest.mark.parametrize("dim, same, negated", [(8, np.float32(1.0000001), None), (16, 1.0, -1.0)])
def test_bits1_self_and_negated_scores(dim, same, negated):
    r = q.RankQuant(dim, 1)
    v = np.arange(dim, dtype=np.float32)
    r.add(np.stack([v, -v]))
    scores, ids = r.search(v[None, :], 2)
    assert ids.tolist() == [[0, 1]] and scores[0, 0] == same
    if negated is not None:
        assert scores[0, 1] == negated
