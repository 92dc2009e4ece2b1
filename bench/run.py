#!/usr/bin/env python3
"""quibre against the indexes a user would pick instead.

Runs every comparison once per thread setting (all threads, then 1 thread),
each setting in its own process because the worker pool reads its thread
count once; the first process leaves the indexes it built for the next to
load. Within a process, ours and the peer's runs alternate on the same
inputs. Prints one table and writes bench/results.md and bench/results.png.

    ./bench/setup.sh                         # once: build/venv-bench
    build/venv-bench/bin/python bench/run.py # default sizes, a few minutes
    build/venv-bench/bin/python bench/run.py --full   # n up to 1M, 1 GB files

Builds nothing: it imports the installed quibre. FAISS and matplotlib are
optional here; a comparison whose peer or class is missing is skipped and
listed under the table.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import platform
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import asdict, dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
SEED = 20240611
K = 10
GROUPS = {"shortlist", "search", "subset", "twostage", "rank", "io"}
T0 = time.perf_counter()
N_CLUSTERS = 256
CHUNK_ROWS = 8192


# ---------------------------------------------------------------- options


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--full", action="store_true", help="n = 10k, 100k, 1M (as memory allows) and 1 GB index files")
    p.add_argument("--dims", default="384,768,1024", help="comma-separated dimensions")
    p.add_argument("--sizes", default=None, help="comma-separated corpus sizes (default 10000,40000; --full 10000,100000,1000000)")
    p.add_argument("--threads", default="1,all", help="thread settings, each run in its own process")
    p.add_argument("--only", default=None, help="comma-separated groups: shortlist,search,subset,rank,io,twostage")
    p.add_argument("--m", type=int, default=200, help="shortlist length m")
    p.add_argument("--batch-queries", type=int, default=500, help="queries of the batched shortlist searches")
    p.add_argument("--k-queries", type=int, default=100, help="queries of the whole-index k-searches")
    p.add_argument("--subset-queries", type=int, default=200, help="queries of the subset and two-stage searches")
    p.add_argument("--io-mb", type=int, default=None, help="index size of the write/load runs in MB (default 64, --full 1024)")
    p.add_argument("--repeat", type=int, default=3, help="timed runs of each side (fewer for long runs)")
    p.add_argument("--budget", type=float, default=2.0, help="seconds after which a comparison is not repeated")
    p.add_argument("--tmpdir", default=None, help="directory for the write/load files")
    p.add_argument("--out", default=str(HERE), help="directory for results.md and results.png")
    p.add_argument("--no-save", action="store_true", help="print the table only")
    p.add_argument("--child", type=int, default=None, help=argparse.SUPPRESS)
    p.add_argument("--results-file", default=None, help=argparse.SUPPRESS)
    p.add_argument("--cache-dir", default=None, help=argparse.SUPPRESS)
    p.add_argument("--io-here", action="store_true", help=argparse.SUPPRESS)
    a = p.parse_args(argv)
    a.dims = [int(x) for x in a.dims.split(",")]
    if a.sizes is None:
        a.sizes = "10000,100000,1000000" if a.full else "10000,40000"
    a.sizes = [int(x) for x in a.sizes.split(",")]
    if a.io_mb is None:
        a.io_mb = 1024 if a.full else 64
    a.only = set(a.only.split(",")) if a.only else None
    return a


def all_threads():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def thread_settings(settings):
    out = []
    for s in settings.split(","):
        t = all_threads() if s == "all" else int(s)
        if t not in out:
            out.append(t)
    return out


# ---------------------------------------------------------------- data


def clustered(d, rows, stream, first_chunk=0):
    """Deterministic clustered Gaussian rows: a fixed mixture of N_CLUSTERS
    centres per dimension, row i of a stream the same whatever n is asked for
    (the corpus of size n is a prefix of the corpus of size 10 n)."""
    import numpy as np

    centres = np.random.default_rng([SEED, d, 0]).standard_normal((N_CLUSTERS, d), dtype=np.float32)
    out = np.empty((rows, d), dtype=np.float32)
    for c0 in range(0, rows, CHUNK_ROWS):
        # Whole chunks are drawn from each chunk's own generator, so a row
        # does not depend on how many rows are asked for.
        rng = np.random.default_rng([SEED, d, stream, first_chunk + c0 // CHUNK_ROWS])
        label = rng.integers(0, N_CLUSTERS, CHUNK_ROWS)
        noise = rng.standard_normal((CHUNK_ROWS, d), dtype=np.float32)
        r = min(CHUNK_ROWS, rows - c0)
        out[c0 : c0 + r] = centres[label[:r]] + np.float32(0.9) * noise[:r]
    return out


def corpus(d, n):
    return clustered(d, n, 1)


def queries(d, nq):
    return clustered(d, nq, 2)


def normalised(x):
    import numpy as np

    norms = np.linalg.norm(x, axis=1, keepdims=True)
    return (x / np.maximum(norms, 1e-12)).astype(np.float32)


def ranks_of(x):
    """Ranks of each row's coordinates (0 = smallest), ties by coordinate:
    NumPy's double argsort, the way a NumPy user ranks rows."""
    import numpy as np

    return np.argsort(np.argsort(x, axis=1, kind="stable"), axis=1, kind="stable").astype(np.uint16)


def rowwise(fn, x):
    """fn over blocks of rows on every core, for untimed set-up work (NumPy's
    sorts release the interpreter lock)."""
    import numpy as np

    blocks = [x[i : i + CHUNK_ROWS] for i in range(0, len(x), CHUNK_ROWS)]
    if len(blocks) <= 1:
        return fn(x)
    with ThreadPoolExecutor(all_threads()) as ex:
        return np.concatenate(list(ex.map(fn, blocks)))


def ranks_fast(x):
    # The same ranks with one sort and a scatter, for untimed set-up work.
    import numpy as np

    def block(b):
        order = np.argsort(b, axis=1, kind="stable")
        out = np.empty(b.shape, dtype=np.uint16)
        np.put_along_axis(out, order, np.arange(b.shape[1], dtype=np.uint16)[None, :], axis=1)
        return out

    return rowwise(block, x)


def sign_codes(x):
    import numpy as np

    # Bit j of byte j / 8, least significant first: the byte image of the
    # little-endian 64-bit words SignBitmap stores.
    return np.packbits(x > 0, axis=1, bitorder="little")


def top_n_codes(x, n_top):
    import numpy as np

    top = np.argpartition(x, x.shape[1] - n_top, axis=1)[:, x.shape[1] - n_top :]
    bits = np.zeros(x.shape, dtype=bool)
    np.put_along_axis(bits, top, True, axis=1)
    return np.packbits(bits, axis=1, bitorder="little")


def median_codes(x):
    # The 1-bit rank buckets: code 1 for the upper half of the ranks.
    import numpy as np

    r = ranks_of(x)
    return np.packbits(r >= x.shape[1] // 2, axis=1, bitorder="little")


def n_top_of(d):
    return d // 8


# ---------------------------------------------------------------- measuring


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1])
    return 0


def hwm_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM"):
                return int(line.split()[1])
    return 0


def reset_hwm():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def run_measured(fn):
    """(seconds, peak extra MB, result) of one call. The peak is the high-water
    mark of the resident set during the call above the set before it."""
    import gc

    gc.collect()
    ok = reset_hwm()
    before = rss_kib()
    t0 = time.perf_counter()
    result = fn()
    dt = time.perf_counter() - t0
    peak = (hwm_kib() - before) / 1024 if ok else float("nan")
    return dt, max(peak, 0.0), result


# Pause between the two sides in a multi-threaded run: OpenMP and OpenBLAS
# workers spin for a while after a parallel region, and would take cores from
# whichever side runs next.
SETTLE = 0.0
BUDGET = 2.5


def settle():
    if SETTLE:
        time.sleep(SETTLE)


def compare(ours, peer, repeat, budget=None):
    """Interleaved runs of both sides: ours, peer, ours, peer, ...; the best
    time of each side counts. The first pair also measures peak memory and
    returns the results. Long runs are repeated less, within the budget."""
    budget = BUDGET if budget is None else budget
    t_o, m_o, r_o = run_measured(ours)
    settle()
    t_p, m_p, r_p = run_measured(peer)
    settle()
    best_o, best_p = t_o, t_p
    extra = max(0, min(repeat - 1, int(budget / max(t_o + t_p, 1e-9))))
    for _ in range(extra):
        t0 = time.perf_counter()
        ours()
        best_o = min(best_o, time.perf_counter() - t0)
        settle()
        t0 = time.perf_counter()
        peer()
        best_p = min(best_p, time.perf_counter() - t0)
        settle()
    return best_o, best_p, m_o, m_p, r_o, r_p


@dataclass
class Row:
    op: str
    peer_name: str
    size: str
    dim: int
    x: float
    x_label: str
    threads: int
    unit: str
    ours: float
    peer: float
    mem_ours: float
    mem_peer: float
    note: str = ""
    lower_is_better: bool = False
    extra: dict = field(default_factory=dict)


class Recorder:
    def __init__(self, path, threads):
        self.path = path
        self.threads = threads
        self.skipped = []

    def row(self, **kw):
        r = Row(threads=self.threads, **kw)
        line = json.dumps(asdict(r))
        if self.path:
            with open(self.path, "a") as f:
                f.write(line + "\n")
        log(f"  {time.perf_counter() - T0:6.1f}s {r.op[:44]:<44} {r.size:<13} ours {fmt(r.ours, r.unit)}"
            f"  peer {fmt(r.peer, r.unit)}")

    def skip(self, what):
        if what not in self.skipped:
            self.skipped.append(what)
            if self.path:
                with open(self.path, "a") as f:
                    f.write(json.dumps({"skip": what}) + "\n")
            log(f"  skipped: {what}")


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def fmt(v, unit):
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return "-"
    if unit == "recall":
        return f"{v:.3f}"
    for scale, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if abs(v) >= scale:
            return f"{v / scale:.3g}{suffix} {unit}"
    return f"{v:.3g} {unit}"


def per_query(fn, nq, pool, threads):
    """fn(i) for every query i: on this thread, or split into `threads`
    contiguous runs on a pool of Python threads (the calls release the
    interpreter lock, so the runs overlap)."""
    if threads == 1 or pool is None:
        return [fn(i) for i in range(nq)]
    bounds = [nq * t // threads for t in range(threads + 1)]
    parts = pool.map(lambda t: [fn(i) for i in range(bounds[t], bounds[t + 1])], range(threads))
    return [r for part in parts for r in part]


def recall_at(found, truth, k=K):
    import numpy as np

    hits = 0
    for f, t in zip(found, truth):
        hits += len(set(np.asarray(f)[:k].tolist()) & set(t[:k].tolist()))
    return hits / (len(truth) * k)


# ---------------------------------------------------------------- one process


class Env:
    def __init__(self, args, threads, rec):
        import numpy as np
        import quibre

        self.np = np
        self.q = quibre
        self.args = args
        self.threads = threads
        self.rec = rec
        try:
            import faiss

            faiss.omp_set_num_threads(threads)
            self.faiss = faiss
        except ImportError:
            self.faiss = None
        # Python threads for the per-query loops; FAISS calls made on them run
        # one OpenMP thread each, so both sides use `threads` threads in all.
        if threads > 1:
            init = (lambda: self.faiss.omp_set_num_threads(1)) if self.faiss else None
            self.pool = ThreadPoolExecutor(threads, initializer=init)
        else:
            self.pool = None

    def has(self, cls):
        if hasattr(self.q, cls):
            return True
        self.rec.skip(f"quibre.{cls} comparisons: the class is not in this build")
        return False

    def need_faiss(self, what):
        if self.faiss is not None:
            return True
        self.rec.skip(f"{what}: faiss is not installed (run bench/setup.sh)")
        return False

    @property
    def groups(self):
        return self.args.only if self.args.only is not None else GROUPS


def mem_ok(n, d):
    # corpus, normalised copy, FAISS float copy and ranks: about 14 bytes a value
    try:
        with open("/proc/meminfo") as f:
            avail = next(int(l.split()[1]) for l in f if l.startswith("MemAvailable")) * 1024
    except (OSError, StopIteration):
        return True
    return n * d * 14 < 0.6 * avail


def size_label(n, d):
    return (f"n={n // 1000}k" if n < 1_000_000 else f"n={n / 1e6:g}M") + f" d={d}"


def built(E: Env, kind, d, n, X, *params):
    """The index of a kind over X, from the run's cache when another thread
    setting has built it already: building is not what these rows measure, and
    a 1-thread build of the larger sizes would take most of the run."""
    cls = getattr(E.q, kind)
    path = Path(E.args.cache_dir) / f"{kind}-{d}-{n}-{'-'.join(map(str, params))}" if E.args.cache_dir else None
    if path is not None and path.exists():
        return cls.load(str(path))
    idx = cls(d, *params)
    idx.add(X)
    if path is not None:
        idx.write(str(path))
    return idx


def cached(E: Env, name, make):
    """An untimed NumPy set-up result (codes, ranks, ground truth), kept for
    the run's other thread settings."""
    import numpy as np

    path = Path(E.args.cache_dir) / f"{name}.npy" if E.args.cache_dir else None
    if path is not None and path.exists():
        return np.load(path)
    value = make()
    if path is not None:
        np.save(path, value)
    return value


def sq4_index(E: Env, d, n, X):
    faiss = E.faiss
    path = Path(E.args.cache_dir) / f"faiss-sq4-{d}-{n}" if E.args.cache_dir else None
    if path is not None and path.exists():
        return faiss.read_index(str(path))
    sq = faiss.IndexScalarQuantizer(d, faiss.ScalarQuantizer.QT_4bit, faiss.METRIC_INNER_PRODUCT)
    Xn = normalised(X)
    sq.train(Xn)
    sq.add(Xn)
    if path is not None:
        faiss.write_index(sq, str(path))
    return sq


def bench_config(E: Env, d, n):
    np, q, faiss, a, rec = E.np, E.q, E.faiss, E.args, E.rec
    size = size_label(n, d)
    log(f"[threads={E.threads}] {size} ({time.perf_counter() - T0:.0f} s)")
    X = corpus(d, n)
    nq_max = max(a.batch_queries, a.k_queries, a.subset_queries)
    Q_all = queries(d, nq_max)
    Qb, Qk, Qs = Q_all[: a.batch_queries], Q_all[: a.k_queries], Q_all[: a.subset_queries]
    m = min(a.m, n)
    have_faiss = E.need_faiss("FAISS comparisons")
    row = lambda **kw: rec.row(size=size, dim=d, x=n, x_label="n", **kw)  # noqa: E731

    sb = built(E, "SignBitmap", d, n, X) if {"shortlist", "subset", "twostage"} & E.groups else None
    rq4 = None
    if {"search", "subset", "twostage"} & E.groups and E.has("RankQuant"):
        rq4 = built(E, "RankQuant", d, n, X, 4)
    sq = None
    if have_faiss and {"search", "subset"} & E.groups and rq4 is not None:
        sq = sq4_index(E, d, n, X)

    # -- batched shortlists on the same bit codes --------------------------
    if "shortlist" in E.groups and have_faiss:
        ib = faiss.IndexBinaryFlat(d)
        ib.add(sign_codes(X))
        ours = lambda: sb.top_m_candidates_batched(Qb, m)  # noqa: E731
        peer = lambda: ib.search(sign_codes(Qb), m)  # noqa: E731
        to, tp, mo, mp, ro, rp = compare(ours, peer, a.repeat)
        note = check_hamming(np, ro, rp, lambda i: d - sb.score_all(Qb[i]).astype(np.int64))
        row(op=f"SignBitmap.top_m_candidates_batched m={m}", peer_name="IndexBinaryFlat k=m", unit="q/s",
            ours=len(Qb) / to, peer=len(Qb) / tp, mem_ours=mo, mem_peer=mp, note=note)
        del ib
        if E.has("Bitmap"):
            nt = n_top_of(d)
            bm = built(E, "Bitmap", d, n, X, nt)
            ib = faiss.IndexBinaryFlat(d)
            ib.add(cached(E, f"topn-{d}-{n}", lambda: rowwise(lambda b: top_n_codes(b, nt), X)))
            ours = lambda: bm.top_m_candidates_batched(Qb, m)  # noqa: E731
            peer = lambda: ib.search(top_n_codes(Qb, nt), m)  # noqa: E731
            to, tp, mo, mp, ro, rp = compare(ours, peer, a.repeat)

            def bitmap_dist(i):
                # Both bitmaps hold n_top bits: Hamming = 2 (n_top - overlap).
                s, ids = bm.search(Qb[i : i + 1], n)
                out = np.empty(n, dtype=np.int64)
                out[ids[0]] = 2 * (nt - s[0].astype(np.int64))
                return out

            note = check_hamming(np, ro, rp, bitmap_dist)
            row(op=f"Bitmap.top_m_candidates_batched m={m} n_top=d/8", peer_name="IndexBinaryFlat k=m",
                unit="q/s", ours=len(Qb) / to, peer=len(Qb) / tp, mem_ours=mo, mem_peer=mp, note=note)
            del bm, ib

    # -- whole-index k-searches --------------------------------------------
    if "search" in E.groups and have_faiss and rq4 is not None:
        rq1 = built(E, "RankQuant", d, n, X, 1)
        ib = faiss.IndexBinaryFlat(d)
        ranks = cached(E, f"ranks-{d}-{n}", lambda: ranks_fast(X))
        ib.add(np.packbits(ranks >= d // 2, axis=1, bitorder="little"))
        del ranks
        ours = lambda: rq1.search(Qk, K)  # noqa: E731
        peer = lambda: ib.search(median_codes(Qk), K)  # noqa: E731
        to, tp, mo, mp, ro, rp = compare(ours, peer, a.repeat)
        # bits 1: score = 1 - 2 h / dim, so the k best distances must agree
        h_ours = np.rint((1.0 - ro[0].astype(np.float64)) * d / 2).astype(np.int64)
        note = "" if np.array_equal(np.sort(h_ours, axis=1), np.sort(rp[0], axis=1)) else "distances differ"
        row(op=f"RankQuant.search bits=1 k={K}", peer_name="IndexBinaryFlat", unit="q/s",
            ours=len(Qk) / to, peer=len(Qk) / tp, mem_ours=mo, mem_peer=mp, note=note)
        del rq1, ib

        ours = lambda: rq4.search_asymmetric(Qk, K)  # noqa: E731
        peer = lambda: sq.search(normalised(Qk), K)  # noqa: E731
        to, tp, mo, mp, ro, rp = compare(ours, peer, a.repeat)
        row(op=f"RankQuant.search_asymmetric bits=4 k={K}", peer_name="IndexScalarQuantizer QT_4bit IP",
            unit="q/s", ours=len(Qk) / to, peer=len(Qk) / tp, mem_ours=mo, mem_peer=mp)

    # -- shortlist rerank and two-stage retrieval --------------------------
    if {"subset", "twostage"} & E.groups and rq4 is not None and have_faiss:
        cands = sb.top_m_candidates_batched(Qs, m)
        nq = len(Qs)
        if "subset" in E.groups:
            cands64 = cands.astype(np.int64)

            def ours():
                return per_query(lambda i: rq4.search_asymmetric_subset(Qs[i], cands[i], K), nq, E.pool, E.threads)

            def peer():
                Qn = normalised(Qs)

                def one(i):
                    sel = faiss.IDSelectorBatch(cands64[i])
                    return sq.search(Qn[i : i + 1], K, params=faiss.SearchParameters(sel=sel))

                return per_query(one, nq, E.pool, E.threads)

            to, tp, mo, mp, _, _ = compare(ours, peer, a.repeat)
            row(op=f"RankQuant.search_asymmetric_subset bits=4 m={m} k={K}",
                peer_name="IndexScalarQuantizer QT_4bit + IDSelectorBatch", unit="q/s",
                ours=nq / to, peer=nq / tp, mem_ours=mo, mem_peer=mp)

        if "twostage" in E.groups:
            ib = faiss.IndexBinaryFlat(d)
            ib.add(sign_codes(X))
            flat = faiss.IndexFlatIP(d)
            Xn = normalised(X)
            flat.add(Xn)
            truth = cached(E, f"truth-{d}-{n}-{len(Qs)}", lambda: np.array(exact_top(np, Xn, normalised(Qs), K)))
            del Xn

            def ours():
                c = sb.top_m_candidates_batched(Qs, m)
                return per_query(lambda i: rq4.search_asymmetric_subset(Qs[i], c[i], K)[1], nq, E.pool, E.threads)

            def peer():
                _, ids = ib.search(sign_codes(Qs), m)
                Qn = normalised(Qs)
                dist = np.empty((nq, m), dtype=np.float32)
                flat.compute_distance_subset(nq, faiss.swig_ptr(Qn), m, faiss.swig_ptr(dist), faiss.swig_ptr(ids))
                best = np.argpartition(-dist, K - 1, axis=1)[:, :K] if m > K else np.tile(np.arange(m), (nq, 1))
                order = np.argsort(-np.take_along_axis(dist, best, 1), axis=1, kind="stable")
                return np.take_along_axis(ids, np.take_along_axis(best, order, 1), 1)

            to, tp, mo, mp, ro, rp = compare(ours, peer, a.repeat)
            kw = dict(size=size, dim=d, x=n, x_label="n", mem_ours=mo, mem_peer=mp)
            rec.row(op=f"two-stage SignBitmap m={m} -> RankQuant b4 rerank",
                    peer_name="IndexBinaryFlat m -> float rescoring", unit="q/s", ours=nq / to, peer=nq / tp, **kw)
            rec.row(op=f"two-stage recall@{K} (exact float32 cosine truth)",
                    peer_name="IndexBinaryFlat m -> float rescoring", unit="recall",
                    ours=recall_at(ro, truth), peer=recall_at(rp, truth), **kw)
            del ib, flat
    del sb, rq4, sq

    # -- Rank against NumPy ------------------------------------------------
    if "rank" in E.groups:
        # The add rows: all of the corpus with --full, else at most 20k rows
        # (the NumPy side needs seconds per 10k rows at 1 thread).
        n_add = n if a.full else min(n, 20_000)
        Xa = X[:n_add]
        holder = {}

        def ours():
            r = q.Rank(d)
            r.add(Xa)
            holder["rank"] = r

        def peer():
            holder["np"] = ranks_of(Xa)

        to, tp, mo, mp, _, _ = compare(ours, peer, a.repeat)
        rec.row(op="Rank.add", peer_name="NumPy double argsort", unit="vec/s", ours=n_add / to, peer=n_add / tp,
                mem_ours=mo, mem_peer=mp, size=size_label(n_add, d), dim=d, x=n_add, x_label="n")
        if n_add == n:
            rk, ranks = holder.pop("rank"), holder.pop("np")
        else:
            holder.clear()
            rk = built(E, "Rank", d, n, X)
            ranks = cached(E, f"ranks-{d}-{n}", lambda: ranks_fast(X))
        centred = ranks.astype(np.float32) - np.float32((d - 1) / 2)
        del ranks

        def peer_search():
            qc = ranks_of(Qk).astype(np.float32) - np.float32((d - 1) / 2)
            s = qc @ centred.T
            best = np.argpartition(-s, K - 1, axis=1)[:, :K]
            order = np.argsort(-np.take_along_axis(s, best, 1), axis=1, kind="stable")
            return np.take_along_axis(best, order, 1)

        to, tp, mo, mp, ro, rp = compare(lambda: rk.search(Qk, K), peer_search, a.repeat)
        agree = recall_at(ro[1], rp)
        row(op=f"Rank.search k={K}", peer_name="NumPy argsort ranks + float32 matmul", unit="q/s",
            ours=len(Qk) / to, peer=len(Qk) / tp, mem_ours=mo, mem_peer=mp,
            note="" if agree > 0.99 else f"top-{K} overlap with NumPy {agree:.3f}")
        del rk, centred
    del X, Q_all


def exact_top(np, Xn, Qn, k):
    out = []
    for i in range(0, len(Qn), 256):
        s = Qn[i : i + 256] @ Xn.T
        best = np.argpartition(-s, k - 1, axis=1)[:, :k]
        order = np.argsort(-np.take_along_axis(s, best, 1), axis=1, kind="stable")
        out.extend(np.take_along_axis(best, order, 1))
    return out


def check_hamming(np, ours_ids, peer_result, dist_of, n_check=3):
    """Both sides must find shortlists with the same Hamming distances, which
    shows they searched the same bit codes (ties may pick other ids)."""
    d_peer = peer_result[0]
    for i in range(min(n_check, len(ours_ids))):
        dist = np.asarray(dist_of(i)).astype(np.int64)
        if not np.array_equal(np.sort(dist[ours_ids[i].astype(np.int64)]), np.sort(d_peer[i].astype(np.int64))):
            return "shortlist distances differ from the peer's"
    return ""


# ---------------------------------------------------------------- write / load


IO_KINDS = (
    ("Rank", lambda q, d: q.Rank(d)),
    ("RankQuant", lambda q, d: q.RankQuant(d, 4)),
    ("Bitmap", lambda q, d: q.Bitmap(d, n_top_of(d))),
    ("SignBitmap", lambda q, d: q.SignBitmap(d)),
)


# A write that ends in fsync is timed by the device, whose speed wanders by
# a third from one run to the next here: more interleaved runs than the
# other groups, so that both sides' best runs meet comparable moments.
IO_REPEAT = 9
IO_BUDGET = 15.0


def bench_io(E: Env, size_mb, writes, d=768):
    """write / load of an index of about size_mb MB of each kind against
    numpy.save / numpy.load of the same payload bytes. A load checks its rows
    on the worker pool, so load rows carry the thread count; a write does not
    use the pool, so write rows carry none and run (when `writes`) in the
    process with the most threads only."""
    np, q, a = E.np, E.q, E.args
    rec = Recorder(E.rec.path, 0)
    rec.skipped = E.rec.skipped
    tmp = Path(tempfile.mkdtemp(prefix="quibre-io-", dir=a.tmpdir))
    chunk = clustered(d, CHUNK_ROWS, 3)
    try:
        for kind, make in IO_KINDS:
            if not E.has(kind):
                continue
            log(f"write/load {kind} {size_mb} MB ({time.perf_counter() - T0:.0f} s)")
            idx = make(q, d)
            target = size_mb * 1_000_000
            # The same block of rows again and again: the contents do not
            # change the speed of writing or loading.
            while idx.byte_size < target:
                idx.add(chunk[: max(1, min(CHUNK_ROWS, (target - idx.byte_size) // idx.bytes_per_vec))])
            path = tmp / f"index-{kind}"
            idx.write(str(path))
            payload_bytes = idx.byte_size
            payload = np.fromfile(path, dtype=np.uint8, offset=path.stat().st_size - payload_bytes)
            npath = tmp / f"payload-{kind}.npy"
            mb = payload_bytes / 1e6
            size = f"{mb:.0f} MB d={d}"

            def np_save_sync():
                with open(npath, "wb") as f:
                    np.save(f, payload)
                    f.flush()
                    os.fsync(f.fileno())

            cls = type(idx)
            kw = dict(size=size, dim=d, x=mb, x_label="MB", unit="MB/s")
            repeat = max(a.repeat, IO_REPEAT)
            if writes:
                to, tp, mo, mp, _, _ = compare(lambda: idx.write(str(path)), np_save_sync, repeat, IO_BUDGET)
                rec.row(op=f"{kind}.write", peer_name="numpy.save + fsync", ours=mb / to, peer=mb / tp,
                        mem_ours=mo, mem_peer=mp, **kw)
                to, tp, mo, mp, _, _ = compare(lambda: idx.write(str(path)), lambda: np.save(npath, payload),
                                               repeat, IO_BUDGET)
                rec.row(op=f"{kind}.write (peer without fsync)", peer_name="numpy.save", ours=mb / to,
                        peer=mb / tp, mem_ours=mo, mem_peer=mp, **kw)
            np_save_sync()
            to, tp, mo, mp, ro, _ = compare(lambda: cls.load(str(path)), lambda: np.load(npath), repeat, IO_BUDGET)
            note = "" if len(ro) == len(idx) else "loaded length differs"
            rec.threads = E.threads
            rec.row(op=f"{kind}.load", peer_name="numpy.load", ours=mb / to, peer=mb / tp,
                    mem_ours=mo, mem_peer=mp, note=note, **kw)
            rec.threads = 0
            del idx, payload, ro
            for p in (path, npath):
                p.unlink(missing_ok=True)
    finally:
        for p in tmp.iterdir():
            p.unlink()
        tmp.rmdir()


def child_main(a):
    global SETTLE, BUDGET
    threads = a.child
    SETTLE = 0.2 if threads > 1 else 0.0
    BUDGET = a.budget
    rec = Recorder(a.results_file, threads)
    E = Env(a, threads, rec)
    if a.only is None or (a.only - {"io"}):
        for d in a.dims:
            for n in a.sizes:
                if not mem_ok(n, d):
                    rec.skip(f"n={n} d={d}: not enough free memory")
                    continue
                bench_config(E, d, n)
    if "io" in E.groups:
        bench_io(E, a.io_mb, writes=a.io_here)
    if E.pool is not None:
        E.pool.shutdown()


# ---------------------------------------------------------------- parent


def environment_lines():
    lines = []
    try:
        with open("/proc/cpuinfo") as f:
            model = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except (OSError, StopIteration):
        model = platform.processor()
    lines.append(f"CPU: {model}, {all_threads()} threads available, load average {os.getloadavg()[0]:.1f} at start")
    probe = (
        "import numpy, quibre\n"
        "print('numpy', numpy.__version__)\n"
        "try:\n"
        "    import faiss; print('faiss', faiss.__version__, '(' + faiss.get_compile_options().strip() + ')')\n"
        "except ImportError: print('faiss missing')\n"
    )
    try:
        out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True).stdout
        lines.append("Versions: " + ", ".join(out.split("\n")[:-1]) + f", Python {platform.python_version()}")
    except subprocess.CalledProcessError as e:
        lines.append("Versions: probe failed: " + e.stderr.strip().splitlines()[-1])
    return lines


def child_env(threads):
    env = dict(os.environ)
    for var in ("QUIBRE_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[var] = str(threads)
    # Settings that pin OpenBLAS to an older kernel slow NumPy's matmul; the
    # NumPy peer gets the library's own choice.
    env.pop("OPENBLAS_CORETYPE", None)
    env.pop("OPENBLAS_L2_SIZE", None)
    return env


def table(rows, skipped):
    head = ["operation", "data size", "threads", "ours", "peer", "ratio", "peak MB ours / peer"]
    body = []
    for r in rows:
        ratio = r.ours / r.peer if r.peer and not math.isnan(r.peer) else float("nan")
        mark = " !" if ratio < 1.0 and r.unit != "recall" else ""
        mem = "" if r.unit == "recall" else f"{r.mem_ours:.0f} / {r.mem_peer:.0f}"
        op = f"{r.op} vs {r.peer_name}" + (f" [{r.note}]" if r.note else "")
        body.append([op, r.size, str(r.threads) if r.threads else "-", fmt(r.ours, r.unit), fmt(r.peer, r.unit),
                     "-" if math.isnan(ratio) else f"{ratio:.2f}{mark}", mem])
    return head, body


def render_text(head, body):
    widths = [max(len(x) for x in col) for col in zip(head, *body)]
    line = lambda cells: "  ".join(c.ljust(w) for c, w in zip(cells, widths))  # noqa: E731
    return "\n".join([line(head), line(["-" * w for w in widths])] + [line(b) for b in body])


def render_md(head, body, env_lines, skipped, args):
    out = ["# Benchmark results", "", "Produced by `bench/run.py`" + (" --full" if args.full else "") + "."]
    out += ["", *[f"- {l}" for l in env_lines]]
    out += [
        f"- Throughput is the best of interleaved runs (ours, peer, ours, peer, ...); queries: "
        f"{args.batch_queries} (batched shortlists), {args.k_queries} (k-searches), "
        f"{args.subset_queries} (subset and two-stage); k = {K}.",
        "- Ratio = ours / peer (higher is better for us; `!` marks a ratio below 1.0). Peak MB: the "
        "high-water mark of the resident set during one call, above the set before it.",
        "- Data: clustered Gaussian rows (256 centres, fixed seed); the corpus of size n is a prefix of the "
        "larger ones. Both sides get the same float rows; the binary peers get the same bit codes (sign bits, "
        "top-n bits, 1-bit rank buckets), which each row checks by comparing shortlist distances.",
        "- Per-query calls (the subset rerank, the second stage of two-stage retrieval) run at T threads on T "
        "Python threads, FAISS with one OpenMP thread per call; every other call uses its library's own threads.",
        "- Stored bytes per vector in two-stage retrieval: ours d/8 (sign bits) + d/2 (4-bit rank codes); "
        "the peer d/8 + 4d (float rows for the rescoring).",
        "- write/load: best of 9 interleaved runs. A write uses no worker pool, so no thread count; a load "
        "checks every row on the pool while it reads the next part of the file. Our write goes to a new file beside the destination, "
        "syncs it and renames it over the destination; `numpy.save + fsync` is the same durability, plain "
        "`numpy.save` leaves the data in the page cache.",
        f"- Rank.add adds {'all n rows' if args.full else 'at most 20k rows'} per run.",
        "",
        "| " + " | ".join(head) + " |",
        "|" + "|".join("---" for _ in head) + "|",
    ]
    out += ["| " + " | ".join(c.replace("|", "\\|") for c in b) + " |" for b in body]
    if skipped:
        out += ["", "Skipped:", *[f"- {s}" for s in skipped]]
    return "\n".join(out) + "\n"


def plot(rows, path):
    """Throughput against n for each search and add (one panel each; colour
    = dim, marker = threads, solid = ours, dashed = peer), and one panel of
    write/load bars."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    scaling = [r for r in rows if r.unit != "recall" and r.x_label == "n"]
    io_rows = [r for r in rows if r.x_label == "MB" and "without fsync" not in r.op]
    ops = list(dict.fromkeys(r.op for r in scaling))
    panels = len(ops) + (1 if io_rows else 0)
    if panels == 0:
        return False
    cols = 3 if panels > 4 else 2 if panels > 1 else 1
    nrows = (panels + cols - 1) // cols
    fig, axes = plt.subplots(nrows, cols, figsize=(6 * cols, 3.8 * nrows), squeeze=False)
    dims = sorted({r.dim for r in scaling})
    colours = dict(zip(dims, plt.rcParams["axes.prop_cycle"].by_key()["color"]))
    threads = sorted({r.threads for r in scaling})
    markers = dict(zip(threads, "osd^v"))
    for ax, op in zip(axes.flat, ops):
        sel = [r for r in scaling if r.op == op]
        for d in dims:
            for t in threads:
                pts = sorted((r.x, r.ours, r.peer) for r in sel if r.threads == t and r.dim == d)
                if not pts:
                    continue
                xs = [p[0] for p in pts]
                ax.plot(xs, [p[1] for p in pts], "-", marker=markers[t], color=colours[d], label=f"ours d={d} t={t}")
                ax.plot(xs, [p[2] for p in pts], "--", marker=markers[t], color=colours[d], alpha=0.6,
                        label=f"peer d={d} t={t}")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(op if len(op) < 56 else op[:54] + "...", fontsize=9)
        ax.set_xlabel("n (stored vectors)")
        ax.set_ylabel(sel[0].unit)
        ax.grid(True, which="both", alpha=0.3)
        ax.text(0.01, 0.01, "peer: " + sel[0].peer_name, transform=ax.transAxes, fontsize=7, alpha=0.8)
    if io_rows:
        ax = list(axes.flat)[len(ops)]
        labels = [f"{r.op} t={r.threads}" if r.threads else r.op for r in io_rows]
        xs = range(len(io_rows))
        ax.bar([x - 0.2 for x in xs], [r.ours for r in io_rows], 0.4, label="ours")
        ax.bar([x + 0.2 for x in xs], [r.peer for r in io_rows], 0.4, label="numpy (save + fsync / load)")
        ax.set_xticks(list(xs))
        ax.set_xticklabels(labels, rotation=30, ha="right", fontsize=7)
        ax.set_ylabel("MB/s")
        ax.set_title(f"write / load, {io_rows[0].size}", fontsize=9)
        ax.legend(fontsize=7)
        ax.grid(True, axis="y", alpha=0.3)
    for ax in list(axes.flat)[panels:]:
        ax.axis("off")
    if ops:
        handles, labels = axes.flat[0].get_legend_handles_labels()
        fig.legend(handles, labels, loc="lower center", ncol=min(6, len(labels)), fontsize=8)
    fig.suptitle("quibre (solid) against peers (dashed): throughput against size")
    fig.tight_layout(rect=(0, 0.06 if ops else 0, 1, 0.97))
    fig.savefig(path, dpi=90)
    return True


def parent_main(a, argv):
    env_lines = environment_lines()
    rows, skipped = [], []
    t_start = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="quibre-bench-") as td:
        settings = thread_settings(a.threads)
        cache = Path(td) / "indexes"
        cache.mkdir()
        # Most threads first: that run builds the indexes quickly and leaves
        # them for the others to load.
        for t in sorted(settings, reverse=True):
            results = Path(td) / f"results-{t}.jsonl"
            cmd = [sys.executable, str(Path(__file__).resolve()), *argv, "--child", str(t),
                   "--results-file", str(results), "--cache-dir", str(cache)]
            if t == max(settings):
                cmd.append("--io-here")
            log(f"== {t} thread{'s' if t > 1 else ''}")
            env_lines.append(f"Load average at the start of the {t}-thread run: {os.getloadavg()[0]:.1f}")
            rc = subprocess.run(cmd, env=child_env(t)).returncode
            if results.exists():
                for line in results.read_text().splitlines():
                    rec = json.loads(line)
                    if "skip" in rec:
                        if rec["skip"] not in skipped:
                            skipped.append(rec["skip"])
                    else:
                        rows.append(Row(**rec))
            if rc != 0:
                skipped.append(f"the {t}-thread run stopped with exit status {rc}; its later rows are missing")
    order = {}
    for r in rows:
        order.setdefault(r.op, len(order))
    rows.sort(key=lambda r: (order[r.op], r.dim, r.x, r.threads))
    head, body = table(rows, skipped)
    print(render_text(head, body))
    for s in skipped:
        print("skipped:", s)
    print(f"(total {time.perf_counter() - t_start:.0f} s)")
    if not a.no_save:
        out = Path(a.out)
        out.mkdir(parents=True, exist_ok=True)
        (out / "results.md").write_text(render_md(head, body, env_lines, skipped, a))
        if plot(rows, out / "results.png"):
            print(f"wrote {out / 'results.md'} and {out / 'results.png'}")
        else:
            print(f"wrote {out / 'results.md'} (matplotlib missing: no plot)")
    return 0


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    a = parse_args(argv)
    if a.child is not None:
        child_main(a)
        return 0
    return parent_main(a, argv)


if __name__ == "__main__":
    sys.exit(main())
