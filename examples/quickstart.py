"""Build the indexes, search them, and run two-stage retrieval."""

import os
import tempfile

import numpy as np

import quibre

rng = np.random.default_rng(0)
corpus = rng.standard_normal((5000, 128)).astype(np.float32)
queries = corpus[:3] + 0.1 * rng.standard_normal((3, 128)).astype(np.float32)

ranks = quibre.Rank(128)
ranks.add(corpus)
scores, ids = ranks.search(queries, 5)
print(ranks, "symmetric ids:", ids.tolist())

quant = quibre.RankQuant(128, 4)
quant.add(corpus)
scores, ids = quant.search_asymmetric(queries, 5)
print(quant, "asymmetric ids:", ids.tolist())

signs = quibre.SignBitmap(128)
signs.add(corpus)
shortlists = signs.top_m_candidates_batched(queries, 100)
for query, shortlist in zip(queries, shortlists):
    scores, ids = quant.search_asymmetric_subset(query, shortlist, 3)
    print("two-stage:", ids.tolist(), [round(float(s), 3) for s in scores])

with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "index.qbrq")
    quant.write(path)
    print("loaded:", quibre.RankQuant.load(path))
print("limits:", quibre.MAX_DIM, quibre.MAX_SIGN_BITMAP_DIM, quibre.MAX_VECTORS)
