"""What the small per-operation benchmarks share: data, timing, the table line."""

import time

import numpy as np


def clustered(n, dim, seed, clusters=64):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim)).astype(np.float32)
    labels = rng.integers(0, clusters, n)
    return (centres[labels] + 0.5 * rng.standard_normal((n, dim)).astype(np.float32)).astype(np.float32)


def interleaved_best(ours, theirs, repeats=3):
    """Best time of each side, runs alternating so both see the same machine.
    Each timed run follows one untimed run of the same side: worker threads
    sleep after an idle gap, and the first call after it times their waking."""
    best = [float("inf"), float("inf")]
    for _ in range(repeats):
        for i, fn in enumerate((ours, theirs)):
            fn()
            t = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - t)
    return best


def report(label, nq, ours_s, theirs_s, peer):
    print(f"{label}: quibre {nq / ours_s:,.1f} q/s, {peer} {nq / theirs_s:,.1f} q/s, ratio {theirs_s / ours_s:.2f}")


def faiss_or_none():
    try:
        import faiss
    except ImportError:
        print("faiss is not installed (./bench/setup.sh makes a venv with it); its comparisons are skipped")
        return None
    return faiss
