"""Rank.search against the same Spearman ranking computed in NumPy.

NumPy's way: rank-transform corpus and queries with a double argsort, centre
the ranks, and score with one float32 matrix product. Prints queries per second
for both and their ratio. Builds nothing; run after `pip install .`.
"""

import argparse
import os

import numpy as np

import quibre
from peers import clustered, interleaved_best


def numpy_ranks(x):
    return np.argsort(np.argsort(x, axis=1, kind="stable"), axis=1, kind="stable").astype(np.float32)


def numpy_search(centred_corpus, queries, k):
    d = queries.shape[1]
    q = numpy_ranks(queries) - (d - 1) / 2
    scores = q @ centred_corpus.T
    top = np.argpartition(-scores, k, axis=1)[:, :k]
    return top


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--nq", type=int, default=256)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    print(f"threads: QUIBRE_NUM_THREADS={os.environ.get('QUIBRE_NUM_THREADS', 'all')}")
    print(f"{'dim':>5} {'n':>8} {'quibre q/s':>12} {'numpy q/s':>12} {'ratio':>7}")
    for dim in (384, 768):
        corpus = clustered(args.n, dim, 1)
        queries = clustered(args.nq, dim, 2)
        index = quibre.Rank(dim)
        index.add(corpus)
        centred = numpy_ranks(corpus) - (dim - 1) / 2
        ours, theirs = interleaved_best(
            lambda: index.search(queries, args.k), lambda: numpy_search(centred, queries, args.k), args.repeats
        )
        print(f"{dim:>5} {args.n:>8} {args.nq / ours:>12.1f} {args.nq / theirs:>12.1f} {theirs / ours:>7.2f}")


if __name__ == "__main__":
    main()
