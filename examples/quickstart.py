"""Build a rank index, search it, and print what came back."""

import numpy as np

import quibre

rng = np.random.default_rng(0)
corpus = rng.standard_normal((1000, 64)).astype(np.float32)
queries = corpus[:3] + 0.1 * rng.standard_normal((3, 64)).astype(np.float32)

index = quibre.Rank(64)
index.add(corpus)
scores, ids = index.search(queries, 5)
print(index)
print("symmetric (Spearman) ids:", ids.tolist())
scores, ids = index.search_asymmetric(queries, 5)
print("asymmetric ids:          ", ids.tolist())
print("limits:", quibre.MAX_DIM, quibre.MAX_SIGN_BITMAP_DIM, quibre.MAX_VECTORS)
