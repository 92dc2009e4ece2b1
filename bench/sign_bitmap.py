"""SignBitmap: batched shortlists against FAISS IndexBinaryFlat k-NN on the same
codes, and dense batched scores against a NumPy XOR-popcount baseline.
n = 200k, dim = 1024, 1000 queries, m = 100. Builds nothing."""

import argparse

import numpy as np

import quibre
from peers import clustered, faiss_or_none, interleaved_best, report


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=200_000)
    ap.add_argument("--dim", type=int, default=1024)
    ap.add_argument("--nq", type=int, default=1000)
    ap.add_argument("--m", type=int, default=100)
    a = ap.parse_args()
    x, qs = clustered(a.n, a.dim, 1), clustered(a.nq, a.dim, 2)
    index = quibre.SignBitmap(a.dim)
    index.add(x)
    codes = np.packbits(x > 0, axis=1, bitorder="little")
    qcodes = np.packbits(qs > 0, axis=1, bitorder="little")
    faiss = faiss_or_none()
    if faiss is not None:
        peer = faiss.IndexBinaryFlat(a.dim)
        peer.add(codes)
        t = interleaved_best(lambda: index.top_m_candidates_batched(qs, a.m), lambda: peer.search(qcodes, a.m))
        report(f"top_m_candidates_batched n={a.n} d={a.dim} m={a.m}", a.nq, *t, "faiss IndexBinaryFlat")
    words = codes.view(np.uint64)
    qwords = qcodes.view(np.uint64)
    few = qs[:50]

    def numpy_scores():
        return a.dim - np.bitwise_count(qwords[:50, None, :] ^ words[None, :, :]).sum(axis=2)

    if hasattr(np, "bitwise_count"):
        t = interleaved_best(lambda: index.score_all_batched(few), numpy_scores, repeats=2)
        report(f"score_all_batched n={a.n} d={a.dim}", 50, *t, "numpy xor+popcount")


if __name__ == "__main__":
    main()
