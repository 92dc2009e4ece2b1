"""rankquant_eval_search against the same scores computed in NumPy.

NumPy's way: rank-transform corpus and queries (double argsort), bucket the
ranks, centre the codes, one float32 matrix product, and a top-k selection.
dim 384, 50k corpus rows, 1000 queries, bits 3. Builds nothing.
"""

import argparse
import time

import numpy as np

import quibre


def codes(x, bits):
    d = x.shape[1]
    r = np.argsort(np.argsort(x, axis=1, kind="stable"), axis=1, kind="stable").astype(np.int64)
    return ((r << bits) // d).astype(np.float32) - np.float32(((1 << bits) - 1) / 2)


def numpy_eval(corpus, queries, bits, k):
    c = codes(corpus, bits)
    q = codes(queries, bits)
    scores = q @ c.T
    return np.argpartition(-scores, k, axis=1)[:, :k]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=50_000)
    ap.add_argument("--nq", type=int, default=1000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--bits", type=int, default=3)
    ap.add_argument("--k", type=int, default=10)
    args = ap.parse_args()
    rng = np.random.default_rng(7)
    centres = rng.standard_normal((64, args.dim)).astype(np.float32)
    corpus = centres[rng.integers(0, 64, args.n)] + 0.5 * rng.standard_normal((args.n, args.dim)).astype(np.float32)
    queries = centres[rng.integers(0, 64, args.nq)] + 0.5 * rng.standard_normal((args.nq, args.dim)).astype(np.float32)
    best = {"quibre": float("inf"), "numpy": float("inf")}
    for _ in range(3):
        t = time.perf_counter()
        quibre.rankquant_eval_search(corpus, queries, args.bits, args.k)
        best["quibre"] = min(best["quibre"], time.perf_counter() - t)
        t = time.perf_counter()
        numpy_eval(corpus, queries, args.bits, args.k)
        best["numpy"] = min(best["numpy"], time.perf_counter() - t)
    print(f"dim {args.dim}, corpus {args.n}, queries {args.nq}, bits {args.bits}, k {args.k}")
    print(f"quibre {args.nq / best['quibre']:.1f} q/s, numpy {args.nq / best['numpy']:.1f} q/s, "
          f"ratio {best['numpy'] / best['quibre']:.2f}")


if __name__ == "__main__":
    main()
