import sys

import numpy as np
import pytest

import quibre._quibre as q
from conftest import note_of
from reference import eval_scores, rq_codes, topk

HAS_NOTES = sys.version_info >= (3, 11)


def test_rank_transform_matches_double_argsort(rng):
    v = np.round(rng.standard_normal(500), 1).astype(np.float32)
    out = q.rank_transform(v)
    assert out.dtype == np.uint16 and out.flags.writeable
    assert np.array_equal(out, np.argsort(np.argsort(v, kind="stable"), kind="stable"))
    assert q.rank_transform(np.array([0.0, -0.0], np.float32)).tolist() == [0, 1]
    assert q.rank_transform(np.array([-0.0, 0.0], np.float32)).tolist() == [0, 1]
    assert q.rank_transform(np.zeros(0, np.float32)).shape == (0,)
    # float64 values with one float32 rounding tie and rank by index.
    assert q.rank_transform(np.array([1.0 + 1e-12, 1.0, 0.5])).tolist() == [1, 2, 0]
    assert len(q.rank_transform(np.zeros(65535, np.float32))) == 65535


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: q.rank_transform(np.zeros(65536, np.float32)), ValueError, "length 65536 exceeds u16::MAX (65535)"),
        (lambda: q.rank_transform(np.zeros(8, np.float32)[::2]), ValueError,
         "expected a C-contiguous NumPy array; got non-contiguous input. Use np.ascontiguousarray(x, dtype=np.float32) "
         "if you intend to make a copy."),
        (lambda: q.rank_transform(np.array([1e39])), ValueError,
         "input contains NaN or infinity; quibre requires all-finite f32 embeddings"),
        (lambda: q.rank_to_bucket(4, 4, 1), ValueError, "rank (4) must be < d (4)"),
        (lambda: q.rank_to_bucket(0, 0, 1), ValueError, "d must be > 0"),
        (lambda: q.rank_to_bucket(0, 4, 8), ValueError, "bits must be <= 7"),
        (lambda: q.bucket_ranks(np.array([0, 3], np.uint16), 1), ValueError, "rank (3) must be < d (2)"),
        (lambda: q.bucket_ranks(np.array([0], np.uint16), 8), ValueError, "bits must be <= 7"),
        (lambda: q.pack_buckets(np.array([1, 1, 1], np.uint8), 2), ValueError, "len 3 must be a multiple of 4 for bits = 2"),
        (lambda: q.pack_buckets(np.array([0, 4, 0, 0], np.uint8), 2), ValueError,
         "bucket value 4 out of range [0, 4) for bits = 2"),
        (lambda: q.pack_buckets(np.array([0], np.uint8), 8), ValueError, "bits must be 1, 2, or 4"),
        (lambda: q.unpack_buckets(np.zeros(0, np.uint8), 5, 4), ValueError, "packed length 0 * 2 codes/byte != d = 5"),
        (lambda: q.rankquant_bytes_per_vec(6, 1), ValueError, "d 6 must be a multiple of 8 for bits = 1"),
        (lambda: q.bucket_centre(2, 1), ValueError, "bucket 2 out of range [0, 2) for bits = 1"),
        (lambda: q.bucket_centre(0, 8), ValueError, "bits must be <= 7"),
        (lambda: q.rankquant_norm(8, 3), ValueError, "bits must be 1, 2, or 4"),
        (lambda: q.pack_buckets(np.zeros(8, np.uint8)[::2], 1), ValueError,
         "array must be C-contiguous; call np.ascontiguousarray() first"),
    ],
)
def test_own_checks(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value) == message
    assert note_of(e) == []


@pytest.mark.parametrize(
    "call, exc, message, param",
    [
        (lambda: q.rank_to_bucket(65536, 10, 1), OverflowError, "out of range integral type conversion attempted", "rank"),
        (lambda: q.rank_to_bucket(-1, 10, 1), OverflowError, "out of range integral type conversion attempted", "rank"),
        (lambda: q.bucket_ranks(np.array([0], np.uint8), 1), TypeError, "'ndarray' object is not an instance of 'ndarray'", "ranks"),
        (lambda: q.bucket_ranks([0], 1), TypeError, "'list' object is not an instance of 'ndarray'", "ranks"),
        (lambda: q.bucket_ranks(None, 1), TypeError, "'None' is not an instance of 'ndarray'", "ranks"),
        (lambda: q.pack_buckets(np.zeros((2, 4), np.uint8), 2), TypeError, "'ndarray' object is not an instance of 'ndarray'", "buckets"),
        (lambda: q.rankquant_eval_search(None, None, 9, -1), OverflowError, "can't convert negative int to unsigned", "k"),
        (lambda: q.rank_norm(-1), OverflowError, "can't convert negative int to unsigned", "d"),
    ],
)
def test_conversions_come_first_and_carry_the_note(call, exc, message, param):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value) == message
    if HAS_NOTES:
        assert note_of(e) == [f"while processing '{param}'"]


def test_bucketing_packing_and_norms():
    assert q.rank_to_bucket(4, 10, 1) == 0 and q.rank_to_bucket(5, 10, 1) == 1
    assert q.rank_to_bucket(3, 10, 0) == 0 and q.bucket_centre(0, 0) == 0.0
    assert q.bucket_ranks(np.array([0, 0, 1], np.uint16), 1).tolist() == [0, 0, 0]
    assert q.bucket_ranks(np.arange(128, dtype=np.uint16), 7).tolist() == list(range(128))
    assert q.pack_buckets(np.array([1, 2, 3, 0], np.uint8), 2).tolist() == [0x6C]
    rng = np.random.default_rng(0)
    for bits in (1, 2, 4):
        c = rng.integers(0, 1 << bits, 32).astype(np.uint8)
        assert np.array_equal(q.unpack_buckets(q.pack_buckets(c, bits), 32, bits), c)
    assert q.unpack_buckets(np.zeros(0, np.uint8), 0, 2).shape == (0,)
    assert q.rankquant_bytes_per_vec(768, 4) == 384 and q.rankquant_bytes_per_vec(4, 4) == 2
    assert q.bucket_centre(0, 1) == -0.5 and q.bucket_centre(127, 7) == 63.5
    z = q.rank_norm(0)
    assert z == 0.0 and np.signbit(z)
    assert q.rank_norm(1) == 0.0 and q.rank_norm(2) == float(np.float32(0.70710677))
    assert q.rankquant_norm(0, 1) == 0.0
    assert q.rankquant_norm(100, 1) == float(np.float32(np.sqrt(25.0)))


def test_function_objects_are_bound_to_the_module():
    assert q.rank_norm.__self__ is q and q.rank_norm.__module__ == q.__name__
    assert q.rankquant_eval_search.__text_signature__ == "(corpus, queries, bits, k)"
    assert q.rank_norm.__doc__ == "Analytical L2 norm of a mean-centred rank vector of length `d`:\n`sqrt(d * (d^2 - 1) / 12)`."


def test_eval_search_fixed_points():
    v = np.arange(10, dtype=np.float32)
    scores, ids = q.rankquant_eval_search(np.stack([v, v[::-1].copy()]), v[None, :], 3, 2)
    assert ids.tolist() == [[0, 1]]
    assert scores[0, 0] == np.float32(0.99999994) and scores[0, 1] == np.float32(-0.9449541)


@pytest.mark.parametrize("bits, dim", [(1, 64), (2, 48), (4, 96)])
def test_eval_search_equals_a_stored_rankquant(rng, bits, dim):
    corpus = rng.standard_normal((300, dim)).astype(np.float32)
    queries = rng.standard_normal((9, dim)).astype(np.float32)
    stored = q.RankQuant(dim, bits)
    stored.add(corpus)
    a = q.rankquant_eval_search(corpus, queries, bits, 11)
    b = stored.search(queries, 11)
    assert np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])


@pytest.mark.parametrize("bits, dim", [(3, 30), (5, 40), (7, 130)])
def test_eval_search_at_odd_widths_matches_reference(rng, bits, dim):
    corpus = rng.standard_normal((60, dim)).astype(np.float32)
    queries = rng.standard_normal((3, dim)).astype(np.float32)
    scores, ids = q.rankquant_eval_search(corpus, queries, bits, 5)
    codes = rq_codes(corpus, bits)
    for j in range(3):
        want = eval_scores(codes, queries[j], bits)
        assert np.array_equal(ids[j], topk(want, 5))
        assert np.array_equal(scores[j], want[ids[j]])


@pytest.mark.parametrize(
    "corpus, queries, bits, exc, message",
    [
        (np.zeros((3, 8), np.float32), np.zeros((1, 8), np.float32), 8, ValueError, "bits must be in 1..=7"),
        (np.zeros((3, 1), np.float32), np.zeros((1, 1), np.float32), 2, ValueError, "corpus width must be in [2, 65535]"),
        (np.zeros((3, 8), np.float32), np.zeros((1, 9), np.float32), 2, ValueError,
         "array width 9 does not match index dimension 8"),
    ],
)
def test_eval_search_checks(corpus, queries, bits, exc, message):
    with pytest.raises(exc) as e:
        q.rankquant_eval_search(corpus, queries, bits, 3)
    assert str(e.value) == message


def test_eval_search_shapes():
    c = np.random.default_rng(0).standard_normal((5, 8)).astype(np.float32)
    assert q.rankquant_eval_search(c, np.zeros((0, 8), np.float32), 2, 3)[0].shape == (0, 3)
    assert q.rankquant_eval_search(c, np.ones((2, 8), np.float32), 2, 0)[1].shape == (2, 0)
    assert q.rankquant_eval_search(np.zeros((0, 8), np.float32), np.ones((2, 8), np.float32), 2, 4)[1].shape == (2, 0)
    with pytest.raises(TypeError):
        q.rankquant_eval_search(c.tolist(), c, 2, 3)
