"""Bitmap.top_m_candidates_batched against FAISS IndexBinaryFlat k-NN (k = m)
over the same dim / 64-word top-n codes. n = 200k, dim = 1024, 1000 queries,
m = 100. Builds nothing."""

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
    ap.add_argument("--n-top", type=int, default=128)
    a = ap.parse_args()
    faiss = faiss_or_none()
    if faiss is None:
        return
    x, qs = clustered(a.n, a.dim, 1), clustered(a.nq, a.dim, 2)
    index = quibre.Bitmap(a.dim, a.n_top)
    index.add(x)
    top = np.argpartition(-x, a.n_top, axis=1)[:, : a.n_top]
    mask = np.zeros_like(x, dtype=bool)
    np.put_along_axis(mask, top, True, axis=1)
    codes = np.packbits(mask, axis=1, bitorder="little")
    qcodes = np.stack([index.build_query_bitmap_fp32(q).view(np.uint8) for q in qs])
    peer = faiss.IndexBinaryFlat(a.dim)
    peer.add(codes)
    t = interleaved_best(lambda: index.top_m_candidates_batched(qs, a.m), lambda: peer.search(qcodes, a.m))
    report(f"Bitmap.top_m_candidates_batched n={a.n} d={a.dim} m={a.m}", a.nq, *t, "faiss IndexBinaryFlat")


if __name__ == "__main__":
    main()
