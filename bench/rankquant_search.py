"""RankQuant against FAISS on the same data: search (bits 1) against binary
Hamming search, search_asymmetric (bits 4) against 4-bit scalar-quantised
inner-product search. n = 100k, dim = 384, k = 10. Builds nothing."""

import argparse

import numpy as np

import quibre
from peers import clustered, faiss_or_none, interleaved_best, report


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--nq", type=int, default=200)
    ap.add_argument("--k", type=int, default=10)
    a = ap.parse_args()
    faiss = faiss_or_none()
    if faiss is None:
        return
    x, qs = clustered(a.n, a.dim, 1), clustered(a.nq, a.dim, 2)
    one = quibre.RankQuant(a.dim, 1)
    one.add(x)
    above = lambda v: np.packbits(v > np.median(v, axis=1, keepdims=True), axis=1)  # noqa: E731
    binary = faiss.IndexBinaryFlat(a.dim)
    binary.add(above(x))
    qbits = above(qs)
    t = interleaved_best(lambda: one.search(qs, a.k), lambda: binary.search(qbits, a.k))
    report(f"RankQuant.search bits=1 n={a.n} d={a.dim}", a.nq, *t, "faiss IndexBinaryFlat")

    four = quibre.RankQuant(a.dim, 4)
    four.add(x)
    sq = faiss.IndexScalarQuantizer(a.dim, faiss.ScalarQuantizer.QT_4bit, faiss.METRIC_INNER_PRODUCT)
    xn = x / np.linalg.norm(x, axis=1, keepdims=True)
    sq.train(xn)
    sq.add(xn)
    qn = qs / np.linalg.norm(qs, axis=1, keepdims=True)
    t = interleaved_best(lambda: four.search_asymmetric(qs, a.k), lambda: sq.search(qn, a.k))
    report(f"RankQuant.search_asymmetric bits=4 n={a.n} d={a.dim}", a.nq, *t, "faiss SQ4 inner product")


if __name__ == "__main__":
    main()
