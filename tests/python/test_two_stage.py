"""A bitmap shortlist re-scored by RankQuant scores exactly as the whole-index search does."""

import numpy as np
import pytest

import quibre._quibre as q


@pytest.mark.parametrize("first", ["Bitmap", "SignBitmap"])
def test_shortlist_rerank_is_the_whole_index_score(rng, first):
    dim, n, m = 128, 2000, 50
    x = rng.standard_normal((n, dim)).astype(np.float32)
    queries = x[:5] + 0.05 * rng.standard_normal((5, dim)).astype(np.float32)
    shortlist_index = q.Bitmap(dim, 32) if first == "Bitmap" else q.SignBitmap(dim)
    shortlist_index.add(x)
    rerank = q.RankQuant(dim, 4)
    rerank.add(x)
    shortlists = shortlist_index.top_m_candidates_batched(queries, m)
    assert shortlists.dtype == np.uint32 and shortlists.shape == (5, m)
    full_scores, full_ids = rerank.search_asymmetric(queries, n)
    for j in range(5):
        assert shortlists[j].tolist() == shortlist_index.top_m_candidates(queries[j], m).tolist()
        scores, ids = rerank.search_asymmetric_subset(queries[j], shortlists[j], 10)
        by_id = dict(zip(full_ids[j].tolist(), full_scores[j].tolist()))
        assert scores.tolist() == [by_id[i] for i in ids.tolist()]
        assert ids[0] == j  # the query's own source vector wins the rerank
