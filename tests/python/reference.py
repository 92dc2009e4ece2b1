"""Plain NumPy references of the scores, in the engine's order of float operations."""

import numpy as np


def ranks(v):
    """Rank transform: rank 0 is the smallest value, ties by ascending index."""
    v = np.asarray(v, dtype=np.float32) + np.float32(0.0)  # -0.0 and +0.0 compare equal
    return np.argsort(np.argsort(v, kind="stable"), kind="stable").astype(np.int64)


def rank_norm(d):
    return np.float32(np.sqrt((float(d) * float(d) - 1.0) * float(d) / 12.0))


def l2_normalise(v):
    v = np.asarray(v, dtype=np.float32)
    sq = (v * v).astype(np.float32)
    s = np.cumsum(sq, dtype=np.float32)[-1] if len(v) else np.float32(0)
    norm = np.sqrt(np.float32(s), dtype=np.float32)
    if norm <= np.float32(1e-12):
        return np.zeros_like(v)
    inv = np.float32(1.0) / norm
    return (v * inv).astype(np.float32)


def seq_sum(x):
    """Sequential float32 sum in index order, starting from +0.0."""
    return np.cumsum(np.asarray(x, dtype=np.float32), dtype=np.float32)[-1]


def spearman_scores(stored_ranks, q):
    d = len(q)
    qr = ranks(q)
    acc = ((2 * stored_ranks - (d - 1)) * (2 * qr - (d - 1))).sum(axis=1)
    n = rank_norm(d)
    scale = np.float32(1.0) / np.float32(n * n)
    return (acc.astype(np.float32) / np.float32(4)) * scale


def rank_asym_scores(stored_ranks, q):
    d = len(q)
    qn = l2_normalise(q)
    qsum = seq_sum(qn)
    centre = np.float32((np.float32(d) - np.float32(1.0)) * np.float32(0.5))
    inv = np.float32(1.0) / rank_norm(d)
    prods = (qn[None, :] * stored_ranks.astype(np.float32)).astype(np.float32)
    dots = np.cumsum(prods, axis=1, dtype=np.float32)[:, -1]
    t = np.float32(qsum * centre)
    return (inv * (dots - t)).astype(np.float32)


def topk(scores, k):
    """Ids by score descending, ties by ascending id."""
    order = np.lexsort((np.arange(len(scores)), -scores.astype(np.float64)))
    return order[:k]


def buckets(ranks_, d, bits):
    return (np.asarray(ranks_, dtype=np.int64) << bits) // d


def rq_codes(x, bits):
    """Bucket codes of every row of x, unpacked."""
    d = x.shape[1]
    return np.stack([buckets(ranks(row), d, bits) for row in x])


def rq_norm(d, bits):
    levels = float(1 << bits)
    return np.float32(np.sqrt((levels * levels - 1.0) / 12.0 * float(d)))


def centred_code_scores(codes, q, bits, norm):
    """Symmetric bucket-code scores: sequential float32 sums of centred code
    products, scaled by 1 / norm^2."""
    d = len(q)
    c = np.float32((np.float32(1 << bits) - np.float32(1)) * np.float32(0.5))
    qb = buckets(ranks(q), d, bits).astype(np.float32) - c
    contrib = (qb[None, :] * (codes.astype(np.float32) - c)).astype(np.float32)
    sums = np.cumsum(contrib, axis=1, dtype=np.float32)[:, -1]
    scale = np.float32(1.0) / np.float32(norm * norm)
    return (scale * sums).astype(np.float32)


def rq_sym_scores(codes, q, bits):
    return centred_code_scores(codes, q, bits, rq_norm(len(q), bits))


def rq_asym_scores(codes, q, bits):
    c = np.float32((np.float32(1 << bits) - np.float32(1)) * np.float32(0.5))
    qn = l2_normalise(q)
    contrib = (qn[None, :] * (codes.astype(np.float32) - c)).astype(np.float32)
    sums = np.cumsum(contrib, axis=1, dtype=np.float32)[:, -1]
    scale = np.float32(1.0) / rq_norm(len(q), bits)
    return (scale * sums).astype(np.float32)


def exact_code_norm(d, bits):
    c = np.float32((np.float32(1 << bits) - np.float32(1)) * np.float32(0.5))
    t = np.array([np.float32(np.float32((i << bits) // d) - c) for i in range(d)], np.float32).astype(np.float64)
    total = 0.0
    for x in t:
        total += x * x
    return np.float32(np.sqrt(total))


def eval_scores(corpus_codes, q, bits):
    return centred_code_scores(corpus_codes, q, bits, exact_code_norm(len(q), bits))
