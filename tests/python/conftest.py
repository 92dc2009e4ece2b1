import numpy as np
import pytest


@pytest.fixture
def rng():
    return np.random.default_rng(1234)


def note_of(exc_info):
    """The notes attached to a raised exception (empty before Python 3.11)."""
    return getattr(exc_info.value, "__notes__", [])


def outputs_by_thread_count(code, thread_counts=("1", "4")):
    """The distinct standard outputs of `code`, run once per worker-pool size."""
    import os
    import subprocess
    import sys

    return {
        subprocess.run([sys.executable, "-c", code], env=dict(os.environ, QUIBRE_NUM_THREADS=t),
                       capture_output=True, text=True, check=True).stdout
        for t in thread_counts
    }


def check_k_searches(x, qs, ks):
    """Every whole-index k-search of Rank and RankQuant (bits 1 and 4) over the
    rows x, for one query and for the batch qs, against the references: ids in
    score order with ties by id, and the reference scores of those ids."""
    import quibre._quibre as q
    from reference import rank_asym_scores, ranks, rq_asym_scores, rq_codes, rq_sym_scores, spearman_scores, topk

    dim = x.shape[1]
    stored = np.array([ranks(v) for v in x])
    r = q.Rank(dim)
    r.add(x)
    cases = [(r.search, lambda v: spearman_scores(stored, v)), (r.search_asymmetric, lambda v: rank_asym_scores(stored, v))]
    for bits in (1, 4):
        rq = q.RankQuant(dim, bits)
        rq.add(x)
        codes = rq_codes(x, bits)
        cases += [(rq.search, lambda v, c=codes, b=bits: rq_sym_scores(c, v, b)),
                  (rq.search_asymmetric, lambda v, c=codes, b=bits: rq_asym_scores(c, v, b))]
    for search, ref in cases:
        wants = [ref(v) for v in qs]
        for batch in (qs[:1], qs):
            for k in ks:
                scores, ids = search(batch, k)
                for j in range(len(batch)):
                    assert np.array_equal(ids[j], topk(wants[j], k))
                    assert np.array_equal(scores[j], wants[j][ids[j]])
