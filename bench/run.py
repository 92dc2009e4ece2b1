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
    python3 bench/run.py --builds portable=build/venv-bench/bin/python,native=build/venv-bench-native/bin/python
                                             # both builds in one table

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
GROUPS = {"shortlist", "search", "subset", "twostage", "rank", "latency", "largek", "io"}
LATENCY_BATCHES = (1, 8)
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
    p.add_argument("--only", default=None,
                   help="comma-separated groups: shortlist,search,subset,twostage,rank,latency,largek,io")
    p.add_argument("--builds", default=None,
                   help="comma-separated LABEL=PYTHON: run every setting with each interpreter's installed quibre "
                        "and show the builds side by side (a label 'native' builds the limit loop for this CPU too); "
                        "default: this interpreter, labelled 'portable'")
    p.add_argument("--no-limit", action="store_true", help="leave out the portable-limit rows")
    p.add_argument("--m", type=int, default=200, help="shortlist length m")
    p.add_argument("--batch-queries", type=int, default=500, help="queries of the batched shortlist searches")
    p.add_argument("--dense-queries", type=int, default=100, help="queries of the dense batched scores")
    p.add_argument("--k-queries", type=int, default=100, help="queries of the whole-index k-searches")
    p.add_argument("--subset-queries", type=int, default=200, help="queries of the subset and two-stage searches")
    p.add_argument("--io-mb", type=int, default=None, help="index size of the write/load runs in MB (default 64, --full 1024)")
    p.add_argument("--latency-samples", type=int, default=9,
                   help="timed calls of each side in a latency row (fewer for long calls)")
    p.add_argument("--large-k", default="100,5000", help="comma-separated k of the large-k rows")
    p.add_argument("--large-n", type=int, default=100_000,
                   help="corpus size of the latency and large-k rows (d = the first dim)")
    p.add_argument("--large-k-queries", type=int, default=32, help="queries of the large-k rows")
    p.add_argument("--repeat", type=int, default=3, help="timed runs of each side (fewer for long runs)")
    p.add_argument("--budget", type=float, default=2.0, help="seconds after which a comparison is not repeated")
    p.add_argument("--tmpdir", default=None, help="directory for the write/load files")
    p.add_argument("--out", default=str(HERE), help="directory for results.md and results.png")
    p.add_argument("--no-save", action="store_true", help="print the table only")
    p.add_argument("--child", type=int, default=None, help=argparse.SUPPRESS)
    p.add_argument("--build-label", default="portable", help=argparse.SUPPRESS)
    p.add_argument("--limit-exe", default=None, help=argparse.SUPPRESS)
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
    a.large_k = [int(x) for x in a.large_k.split(",")]
    a.builds = parse_builds(a.builds)
    return a


def parse_builds(text):
    """[(label, python)] from LABEL=PYTHON,...; this interpreter when None."""
    if text is None:
        return [("portable", sys.executable)]
    out = []
    for part in text.split(","):
        label, sep, python = part.partition("=")
        if not sep or not label or not python:
            raise SystemExit(f"--builds: expected LABEL=PYTHON, got {part!r}")
        out.append((label, python))
    return out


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


# A call at least this long (seconds) is timed without an untimed call
# before it: a wake-up stall of a few milliseconds does not count against it.
LONG_CALL = 1.0


def run_measured(fn):
    """(seconds, peak extra MB, result) of one call, after one untimed call
    unless that took LONG_CALL or more (then it is the one timed). The peak is
    the high-water mark of the resident set during the timed call above the
    set before it."""
    import gc

    for _ in range(2):
        gc.collect()
        ok = reset_hwm()
        before = rss_kib()
        t0 = time.perf_counter()
        result = fn()
        dt = time.perf_counter() - t0
        if dt >= LONG_CALL:
            break
    peak = (hwm_kib() - before) / 1024 if ok else float("nan")
    return dt, max(peak, 0.0), result


def timed(fn, last=0.0):
    """Seconds of one call of fn, after one untimed call: the worker threads
    of both libraries go to sleep after an idle gap, and the first call after
    it would time their waking up. last: the time of fn's previous call; from
    LONG_CALL on the untimed call is left out."""
    if last < LONG_CALL:
        fn()
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


# Pause between the two sides in a multi-threaded run: OpenMP and OpenBLAS
# workers spin for a while after a parallel region, and would take cores from
# whichever side runs next.
SETTLE = 0.0
BUDGET = 2.5


def settle(fraction=1.0):
    if SETTLE:
        time.sleep(SETTLE * fraction)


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
    extra = max(0, min(repeat - 1, int(budget / max(2 * (t_o + t_p), 1e-9))))
    for _ in range(extra):
        best_o = min(best_o, timed(ours, t_o))
        settle()
        best_p = min(best_p, timed(peer, t_p))
        settle()
    return best_o, best_p, m_o, m_p, r_o, r_p


def latency(ours, peer, nq, samples, budget=None):
    """Best seconds of one call of each side, interleaved, on a different
    batch of queries per sample: ours(i) and peer(i) answer batch i of nq
    batches. Also returns each side's results of the batches it timed, in
    batch order. The best, not the median: on a machine shared with other
    work an OpenMP team waits at its barrier for any one of its threads that
    lost its core, for milliseconds."""
    budget = BUDGET if budget is None else budget
    t_o, t_p, r_o, r_p = [], [], {}, {}
    for s in range(samples):
        i = s % nq
        # Shorter pauses than compare's: a latency row makes many short calls,
        # and each call's untimed predecessor also gives the other side's
        # leftover spinning workers time to stop.
        t_o.append(timed(lambda: r_o.__setitem__(i, ours(i))))
        settle(0.25)
        t_p.append(timed(lambda: r_p.__setitem__(i, peer(i))))
        settle(0.25)
        if s >= 2 and sum(t_o) + sum(t_p) > budget / 4:
            break
    return min(t_o), min(t_p), [r_o[i] for i in sorted(r_o)], [r_p[i] for i in sorted(r_p)]


def stacked(parts):
    """The results of consecutive batches as one: each array of the result
    tuples joined along the queries (None stays None)."""
    import numpy as np

    return tuple(None if p[0] is None else np.concatenate(p) for p in zip(*parts))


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
    build: str = "portable"


class Recorder:
    def __init__(self, path, threads, build="portable"):
        self.path = path
        self.threads = threads
        self.build = build
        self.skipped = []

    def row(self, **kw):
        r = Row(threads=self.threads, build=self.build, **kw)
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
            # Flat searches of fewer queries than this skip BLAS: at the
            # default, searches of 8 to 100 queries can run several times
            # slower.
            faiss.cvar.distance_compute_blas_threshold = 1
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
    # corpus, normalised copy, FAISS float copy, ranks, their centred float
    # copy and its FAISS copy: about 22 bytes a value
    try:
        with open("/proc/meminfo") as f:
            avail = next(int(l.split()[1]) for l in f if l.startswith("MemAvailable")) * 1024
    except (OSError, StopIteration):
        return True
    return n * d * 22 < 0.6 * avail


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


def top_k(np, s, k):
    """Columns of the k highest scores of each row of s, best first:
    argpartition, then a sort of those k, the way a NumPy user takes a top-k."""
    if k >= s.shape[1]:
        return np.argsort(-s, axis=1, kind="stable")
    best = np.argpartition(-s, k - 1, axis=1)[:, :k]
    order = np.argsort(-np.take_along_axis(s, best, 1), axis=1, kind="stable")
    return np.take_along_axis(best, order, 1)


def exact_top(np, Xn, Qn, k):
    return np.concatenate([top_k(np, Qn[i : i + 256] @ Xn.T, k) for i in range(0, len(Qn), 256)])


def centred_rank_floats(ranks):
    """Ranks centred on (d - 1) / 2 and normalised, as float32: the rows whose
    inner products are the rank cosines (Spearman's correlation between two
    rank rows, the asymmetric cosine against a normalised float query)."""
    import numpy as np

    return normalised(ranks.astype(np.float32) - np.float32((ranks.shape[1] - 1) / 2))


def ranks_on_threads(x, pool, threads):
    """NumPy's double argsort of x, its rows split into `threads` contiguous
    runs on a pool of Python threads (the sorts release the interpreter lock):
    the rank transform a NumPy user would run on T cores."""
    import numpy as np

    if threads == 1 or pool is None:
        return ranks_of(x)
    out = np.empty(x.shape, dtype=np.uint16)
    bounds = [len(x) * t // threads for t in range(threads + 1)]

    def part(t):
        out[bounds[t] : bounds[t + 1]] = ranks_of(x[bounds[t] : bounds[t + 1]])

    list(pool.map(part, range(threads)))
    return out


class Data:
    """The inputs of one (d, n) and the untimed arrays and peer indexes made
    from them, each made on first use and kept while the Data lives."""

    def __init__(self, E: Env, d, n):
        a = E.args
        self.E, self.d, self.n = E, d, n
        self.size = size_label(n, d)
        self.X = corpus(d, n)
        Q = queries(d, max(a.batch_queries, a.k_queries, a.subset_queries))
        # Prefixes of one query stream, so a ground truth for len(Q) queries
        # is that of the first len(Q) queries whichever group asks.
        self.Qb, self.Qk, self.Qs = Q[: a.batch_queries], Q[: a.k_queries], Q[: a.subset_queries]
        self.m = min(a.m, n)
        self._made = {}

    def get(self, name, make):
        if name not in self._made:
            self._made[name] = make()
        return self._made[name]

    def index(self, kind, *params):
        return self.get((kind, params), lambda: built(self.E, kind, self.d, self.n, self.X, *params))

    @property
    def Xn(self):
        return self.get("Xn", lambda: normalised(self.X))

    def truth(self, nq, k):
        """Exact float32 cosine top-k of the first nq queries."""
        E, d, n = self.E, self.d, self.n
        Q = queries(d, nq)
        return self.get(("truth", nq, k), lambda: cached(
            E, f"truth-{d}-{n}-{nq}-{k}", lambda: exact_top(E.np, self.Xn, normalised(Q), k)))

    @property
    def ranks(self):
        return self.get("ranks", lambda: cached(self.E, f"ranks-{self.d}-{self.n}", lambda: ranks_fast(self.X)))

    @property
    def rank_floats(self):
        return self.get("rank_floats", lambda: centred_rank_floats(self.ranks))

    @property
    def flat_ranks(self):
        def make():
            flat = self.E.faiss.IndexFlatIP(self.d)
            flat.add(self.rank_floats)
            return flat

        return self.get("flat_ranks", make)

    @property
    def sq(self):
        return self.get("sq", lambda: sq4_index(self.E, self.d, self.n, self.X))

    @property
    def sq_codes(self):
        sq = self.sq
        return self.get("sq_codes", lambda: self.E.faiss.vector_to_array(sq.codes).reshape(self.n, sq.code_size))

    @property
    def median_bits(self):
        def make():
            ib = self.E.faiss.IndexBinaryFlat(self.d)
            ib.add(self.E.np.packbits(self.ranks >= self.d // 2, axis=1, bitorder="little"))
            return ib

        return self.get("median_bits", make)

    @property
    def sign_bits(self):
        def make():
            ib = self.E.faiss.IndexBinaryFlat(self.d)
            ib.add(sign_codes(self.X))
            return ib

        return self.get("sign_bits", make)


def sq4_rescore(np, sq, codes, q, ids, k):
    """The top k of the rows ids by the inner product of their SQ4 codes,
    decoded, with the normalised query q: a rerank over only those rows."""
    s = sq.sa_decode(codes[ids]) @ q
    best = top_k(np, s[None, :], k)[0]
    return ids[best]


def recall_note(ours_ids, peer_ids, truth, k, label=None):
    nq = len(ours_ids)
    label = label or f"recall@{k}"
    return f"{label} ours {recall_at(ours_ids, truth[:nq], k):.3f}, peer {recall_at(peer_ids, truth[:nq], k):.3f}"


def notes(*parts):
    return "; ".join(p for p in parts if p)


def overlap_note(ours_ids, peer_ids, k):
    agree = recall_at(ours_ids, peer_ids, k)
    return "" if agree > 0.99 else f"top-{k} overlap with the peer {agree:.3f}"


@dataclass
class KSearch:
    """One whole-index k-search and its peer: each side maps (queries, k) to
    its results; check maps (ours' result, the peer's, k) to the row's note."""

    op: str
    peer_name: str
    ours: object
    peer: object
    check: object
    note: str = ""


def k_searches(E: Env, D: Data, which):
    """The k-searches named in which, built on D."""
    np, d = E.np, D.d
    out = {}

    def ids_of(result):
        return np.asarray(result[1])

    if "rq1" in which:
        rq1, ib = D.index("RankQuant", 1), D.median_bits

        def check_bits1(ro, rp, k):
            # bits 1: score = 1 - 2 h / dim, so the k best distances must agree
            h = np.rint((1.0 - ro[0].astype(np.float64)) * d / 2).astype(np.int64)
            return "" if np.array_equal(np.sort(h, axis=1), np.sort(rp[0], axis=1)) else "distances differ"

        out["rq1"] = KSearch("RankQuant.search bits=1", "IndexBinaryFlat (1-bit rank codes)",
                             lambda Q, k: rq1.search(Q, k), lambda Q, k: ib.search(median_codes(Q), k), check_bits1)
    for bits in (1, 2, 4):
        if f"rq{bits}a" in which:
            rq, sq = D.index("RankQuant", bits), D.sq

            def check_asym(ro, rp, k):
                # Latency batches are prefixes of the k-search queries.
                return recall_note(ids_of(ro), ids_of(rp), D.truth(len(D.Qk), k), k)

            out[f"rq{bits}a"] = KSearch(f"RankQuant.search_asymmetric bits={bits}", "IndexScalarQuantizer QT_4bit IP",
                                        lambda Q, k, rq=rq: rq.search_asymmetric(Q, k),
                                        lambda Q, k, sq=sq: sq.search(normalised(Q), k), check_asym)
    if {"rank_np", "rank_flat", "rank_asym_np", "rank_asym_flat"} & set(which):
        rk = D.index("Rank")
        check_same = lambda ro, rp, k: overlap_note(ids_of(ro), ids_of(rp), k)  # noqa: E731
        twice = "peer stores 4d B/vector, ours 2d"
        if "rank_np" in which:
            cn = D.rank_floats

            def peer(Q, k):
                # The ranked queries, centred and normalised: the scores are
                # Spearman's correlation, ranked the same as ours.
                return None, top_k(np, centred_rank_floats(ranks_of(Q)) @ cn.T, k)

            out["rank_np"] = KSearch("Rank.search", "NumPy argsort + float32 matmul (float ranks)",
                                     lambda Q, k: rk.search(Q, k), peer, check_same)
        if "rank_flat" in which:
            flat = D.flat_ranks
            out["rank_flat"] = KSearch("Rank.search", "IndexFlatIP (float ranks)",
                                       lambda Q, k: rk.search(Q, k),
                                       lambda Q, k: flat.search(centred_rank_floats(ranks_of(Q)), k),
                                       check_same, twice)
        if "rank_asym_np" in which:
            cn = D.rank_floats
            out["rank_asym_np"] = KSearch(
                "Rank.search_asymmetric", "NumPy float32 matmul (float ranks)",
                lambda Q, k: rk.search_asymmetric(Q, k), lambda Q, k: (None, top_k(np, normalised(Q) @ cn.T, k)),
                check_same)
        if "rank_asym_flat" in which:
            flat = D.flat_ranks
            out["rank_asym_flat"] = KSearch(
                "Rank.search_asymmetric", "IndexFlatIP (float ranks)",
                lambda Q, k: rk.search_asymmetric(Q, k), lambda Q, k: flat.search(normalised(Q), k),
                check_same, twice)
    return out


def ksearch_row(E: Env, ks: KSearch, Q, k, row):
    to, tp, mo, mp, ro, rp = compare(lambda: ks.ours(Q, k), lambda: ks.peer(Q, k), E.args.repeat)
    row(op=f"{ks.op} k={k}", peer_name=ks.peer_name, unit="q/s", ours=len(Q) / to, peer=len(Q) / tp,
        mem_ours=mo, mem_peer=mp, note=notes(ks.check(ro, rp, k), ks.note))


def stored_ranks(np, rk):
    """The rank rows a Rank holds, read back from its file: the payload is the
    file's last n x d little-endian 16-bit ranks."""
    with tempfile.TemporaryDirectory(prefix="quibre-ranks-") as td:
        path = Path(td) / "rank"
        rk.write(str(path))
        payload = len(rk) * rk.dim * 2
        return np.fromfile(path, dtype="<u2", offset=path.stat().st_size - payload).reshape(len(rk), rk.dim)


def bench_config(E: Env, d, n):
    np, q, faiss, a, rec = E.np, E.q, E.faiss, E.args, E.rec
    log(f"[threads={E.threads}] {size_label(n, d)} ({time.perf_counter() - T0:.0f} s)")
    D = Data(E, d, n)
    Qb, Qk, Qs, m = D.Qb, D.Qk, D.Qs, D.m
    have_faiss = E.need_faiss("FAISS comparisons")
    row = lambda **kw: rec.row(size=D.size, dim=d, x=n, x_label="n", **kw)  # noqa: E731
    has_rq = {"search", "subset", "twostage"} & E.groups and E.has("RankQuant")

    def limit_row(op, kind, nq, ours_rate):
        """The limit loop's rate beside a row of ours (q/s over nq queries)."""
        rate = limit_pairs_per_s(E, kind, n, d, nq)
        if rate is not None:
            row(op=op, peer_name=limit_name(E, kind), unit="q/s", ours=ours_rate, peer=rate / n,
                mem_ours=math.nan, mem_peer=math.nan)

    # -- dense batched scores ------------------------------------------------
    if "shortlist" in E.groups:
        sb, Qd = D.index("SignBitmap"), Qb[: a.dense_queries]
        op = "SignBitmap.score_all_batched"
        ours = lambda: sb.score_all_batched(Qd)  # noqa: E731
        if hasattr(np, "bitwise_count"):
            words = D.get("sign_words", lambda: sign_codes(D.X).view(np.uint64))
            peer = lambda: numpy_agreements(np, d, sign_codes(Qd).view(np.uint64), words, E.pool, E.threads)  # noqa: E731
            # A budget for every repeat: the NumPy peer is slow, and a call
            # right after the process's first would otherwise be the only one
            # timed, while the kernel still assembles the huge pages the
            # matrix asks for (a cost a long-running process stops paying).
            to, tp, mo, mp, ro, rp = compare(ours, peer, a.repeat, budget=max(BUDGET, 12.0))
            row(op=op, peer_name="NumPy xor + bitwise_count", unit="q/s", ours=len(Qd) / to, peer=len(Qd) / tp,
                mem_ours=mo, mem_peer=mp, note="" if np.array_equal(ro, rp) else "scores differ from the peer's")
        else:
            rec.skip("SignBitmap.score_all_batched against NumPy: numpy.bitwise_count needs NumPy 2")
            to = min(timed(ours) for _ in range(a.repeat))
        limit_row(op, "xor", len(Qd), len(Qd) / to)

    # -- batched shortlists on the same bit codes --------------------------
    if "shortlist" in E.groups and have_faiss:
        sb, ib = D.index("SignBitmap"), D.sign_bits
        ours = lambda: sb.top_m_candidates_batched(Qb, m)  # noqa: E731
        peer = lambda: ib.search(sign_codes(Qb), m)  # noqa: E731
        to, tp, mo, mp, ro, rp = compare(ours, peer, a.repeat)
        note = check_hamming(np, ro, rp, lambda i: d - sb.score_all(Qb[i]).astype(np.int64))
        op = f"SignBitmap.top_m_candidates_batched m={m}"
        row(op=op, peer_name="IndexBinaryFlat k=m", unit="q/s",
            ours=len(Qb) / to, peer=len(Qb) / tp, mem_ours=mo, mem_peer=mp, note=note)
        limit_row(op, "xor", len(Qb), len(Qb) / to)
    if {"shortlist", "search"} & E.groups and have_faiss and E.has("Bitmap"):
        nt = n_top_of(d)
        bm = built(E, "Bitmap", d, n, D.X, nt)
        ib = faiss.IndexBinaryFlat(d)
        ib.add(cached(E, f"topn-{d}-{n}", lambda: rowwise(lambda b: top_n_codes(b, nt), D.X)))

        def bitmap_dist(Q):
            def dist(i):
                # Both bitmaps hold n_top bits: Hamming = 2 (n_top - overlap).
                s, ids = bm.search(Q[i : i + 1], n)
                out = np.empty(n, dtype=np.int64)
                out[ids[0]] = 2 * (nt - s[0].astype(np.int64))
                return out

            return dist

        if "shortlist" in E.groups:
            ours = lambda: bm.top_m_candidates_batched(Qb, m)  # noqa: E731
            peer = lambda: ib.search(top_n_codes(Qb, nt), m)  # noqa: E731
            to, tp, mo, mp, ro, rp = compare(ours, peer, a.repeat)
            op = f"Bitmap.top_m_candidates_batched m={m} n_top=d/8"
            row(op=op, peer_name="IndexBinaryFlat k=m",
                unit="q/s", ours=len(Qb) / to, peer=len(Qb) / tp, mem_ours=mo, mem_peer=mp,
                note=check_hamming(np, ro, rp, bitmap_dist(Qb)))
            limit_row(op, "and", len(Qb), len(Qb) / to)
        if "search" in E.groups:
            ours = lambda: bm.search(Qk, K)  # noqa: E731
            peer = lambda: ib.search(top_n_codes(Qk, nt), K)  # noqa: E731
            to, tp, mo, mp, ro, rp = compare(ours, peer, a.repeat)
            op = f"Bitmap.search k={K} n_top=d/8"
            row(op=op, peer_name=f"IndexBinaryFlat k={K}", unit="q/s", ours=len(Qk) / to, peer=len(Qk) / tp,
                mem_ours=mo, mem_peer=mp, note=check_hamming(np, ro[1], rp, bitmap_dist(Qk)))
            limit_row(op, "and", len(Qk), len(Qk) / to)
        del bm, ib

    # -- whole-index k-searches --------------------------------------------
    if "search" in E.groups and have_faiss and has_rq:
        for ks in k_searches(E, D, ["rq1", "rq4a"]).values():
            ksearch_row(E, ks, Qk, K, row)

    # -- shortlist rerank and two-stage retrieval --------------------------
    if {"subset", "twostage"} & E.groups and has_rq and have_faiss:
        sb, rq4, sq, codes = D.index("SignBitmap"), D.index("RankQuant", 4), D.sq, D.sq_codes
        nq = len(Qs)
        per = lambda fn: per_query(fn, nq, E.pool, E.threads)  # noqa: E731
        if "subset" in E.groups:
            cands = sb.top_m_candidates_batched(Qs, m)
            cands64 = cands.astype(np.int64)
            Qn = normalised(Qs)
            # The best any rerank of these shortlists can do: their exact top-k.
            within = [c[top_k(np, (D.Xn[c] @ qn)[None, :], K)[0]] for c, qn in zip(cands64, Qn)]
            recall_label = f"recall@{K} of the shortlist's exact top-{K}"

            def ours():
                return per(lambda i: rq4.search_asymmetric_subset(Qs[i], cands[i], K)[1])

            def peer_selector():
                Qn = normalised(Qs)

                def one(i):
                    sel = faiss.IDSelectorBatch(cands64[i])
                    return sq.search(Qn[i : i + 1], K, params=faiss.SearchParameters(sel=sel))[1][0]

                return per(one)

            def peer_decode():
                Qn = normalised(Qs)
                return per(lambda i: sq4_rescore(np, sq, codes, Qn[i], cands64[i], K))

            op = f"RankQuant.search_asymmetric_subset bits=4 m={m} k={K}"
            for peer_name, peer in (("SQ4 + IDSelectorBatch (scans all n)",
                                     peer_selector),
                                    ("SQ4 sa_decode of the m + inner products", peer_decode)):
                to, tp, mo, mp, ro, rp = compare(ours, peer, a.repeat)
                row(op=op, peer_name=peer_name, unit="q/s", ours=nq / to, peer=nq / tp, mem_ours=mo, mem_peer=mp,
                    note=recall_note(ro, rp, within, K, recall_label))
            del cands, cands64, within

        if "twostage" in E.groups:
            ib = D.sign_bits
            flat = faiss.IndexFlatIP(d)
            flat.add(D.Xn)
            truth = D.truth(nq, K)

            def ours():
                c = sb.top_m_candidates_batched(Qs, m)
                return per(lambda i: rq4.search_asymmetric_subset(Qs[i], c[i], K)[1])

            def peer_float():
                _, ids = ib.search(sign_codes(Qs), m)
                Qn = normalised(Qs)
                dist = np.empty((nq, m), dtype=np.float32)
                flat.compute_distance_subset(nq, faiss.swig_ptr(Qn), m, faiss.swig_ptr(dist), faiss.swig_ptr(ids))
                return np.take_along_axis(ids, top_k(np, dist, K), 1)

            def peer_sq4():
                _, ids = ib.search(sign_codes(Qs), m)
                Qn = normalised(Qs)
                return per(lambda i: sq4_rescore(np, sq, codes, Qn[i], ids[i], K))

            op = f"two-stage SignBitmap m={m} -> RankQuant b4 rerank"
            for peer_name, peer in (("IndexBinaryFlat m -> float rescoring", peer_float),
                                    ("IndexBinaryFlat m -> SQ4 sa_decode rescoring", peer_sq4)):
                to, tp, mo, mp, ro, rp = compare(ours, peer, a.repeat)
                row(op=op, peer_name=peer_name, unit="q/s", ours=nq / to, peer=nq / tp, mem_ours=mo, mem_peer=mp,
                    note=recall_note(ro, rp, truth, K))
            del flat

    # -- Rank against NumPy and FAISS --------------------------------------
    if "rank" in E.groups and E.has("Rank"):
        # The add rows: all of the corpus with --full, else at most 20k rows
        # (the NumPy side needs seconds per 10k rows at 1 thread).
        n_add = n if a.full else min(n, 20_000)
        Xa = D.X[:n_add]
        holder = {}

        def ours():
            r = q.Rank(d)
            r.add(Xa)
            holder["rank"] = r

        def peer():
            holder["np"] = ranks_on_threads(Xa, E.pool, E.threads)

        to, tp, mo, mp, _, _ = compare(ours, peer, a.repeat)
        same = np.array_equal(stored_ranks(np, holder["rank"]), holder["np"])
        rec.row(op="Rank.add", peer_name="NumPy double argsort, rows split over T Python threads", unit="vec/s",
                ours=n_add / to, peer=n_add / tp, mem_ours=mo, mem_peer=mp, size=size_label(n_add, d), dim=d,
                x=n_add, x_label="n", note="" if same else "ranks differ from NumPy's")
        holder.clear()
        names = ["rank_np", "rank_flat", "rank_asym_np"] if have_faiss else ["rank_np", "rank_asym_np"]
        for ks in k_searches(E, D, names).values():
            ksearch_row(E, ks, Qk, K, row)

    del D


def bench_large_n(E: Env, d, n):
    """On one larger corpus: the latency of a batch of 1 and of 8 queries of
    every k-search against its FAISS peer, and Rank.search and
    RankQuant(4).search_asymmetric at a small and a large k against their
    FAISS peers at the same k."""
    a = E.args
    if not E.need_faiss("latency and large-k comparisons"):
        return
    log(f"[threads={E.threads}] latency and large k, {size_label(n, d)} ({time.perf_counter() - T0:.0f} s)")
    D = Data(E, d, n)
    Qk = D.Qk
    has_rq, has_rank = E.has("RankQuant"), E.has("Rank")
    row = lambda **kw: E.rec.row(size=D.size, dim=d, x=n, x_label="n", **kw)  # noqa: E731
    if "latency" in E.groups:
        names = (["rq1", "rq1a", "rq2a", "rq4a"] if has_rq else []) + (["rank_flat", "rank_asym_flat"]
                                                                       if has_rank else [])
        for ks in k_searches(E, D, names).values():
            for b in LATENCY_BATCHES:
                batch = lambda i, b=b: Qk[i * b : (i + 1) * b]  # noqa: E731
                to, tp, ro, rp = latency(lambda i: ks.ours(batch(i), K), lambda i: ks.peer(batch(i), K),
                                         max(1, len(Qk) // b), a.latency_samples)
                # The timed batches are consecutive from the first, as the
                # checks' ground truth expects.
                row(op=f"{ks.op} k={K} batch {b}", peer_name=ks.peer_name, unit="ms", ours=to * 1e3,
                    peer=tp * 1e3, mem_ours=math.nan, mem_peer=math.nan, lower_is_better=True,
                    note=notes(ks.check(stacked(ro), stacked(rp), K), ks.note))
        for bits in (1, 2, 4) if has_rq else ():
            # One query against the per-query time of a whole batch: what a
            # lone query loses to the batched kernel.
            rq = D.index("RankQuant", bits)
            to, tp, _, _ = latency(lambda i: rq.search_asymmetric(Qk[i : i + 1], K),
                                   lambda i: rq.search_asymmetric(Qk, K), len(Qk), a.latency_samples)
            row(op=f"RankQuant.search_asymmetric bits={bits} k={K} batch 1",
                peer_name=f"the same call on {len(Qk)} queries, time per query", unit="ms", ours=to * 1e3,
                peer=tp * 1e3 / len(Qk), mem_ours=math.nan, mem_peer=math.nan, lower_is_better=True)
    if "largek" in E.groups and has_rq and has_rank:
        for ks in k_searches(E, D, ["rank_flat", "rq4a"]).values():
            for k in a.large_k:
                ksearch_row(E, ks, Qk[: a.large_k_queries], k,
                            lambda **kw: E.rec.row(size=D.size, dim=d, x=k, x_label="k", **kw))
    del D


def check_hamming(np, ours_ids, peer_result, dist_of, n_check=3):
    """Both sides must find shortlists with the same Hamming distances, which
    shows they searched the same bit codes (ties may pick other ids)."""
    d_peer = peer_result[0]
    for i in range(min(n_check, len(ours_ids))):
        dist = np.asarray(dist_of(i)).astype(np.int64)
        if not np.array_equal(np.sort(dist[ours_ids[i].astype(np.int64)]), np.sort(d_peer[i].astype(np.int64))):
            return "shortlist distances differ from the peer's"
    return ""


def numpy_agreements(np, d, qwords, words, pool, threads):
    """Sign agreements of every query with every stored row, the NumPy way:
    XOR of the 64-bit words, np.bitwise_count, a sum per row; pieces of rows
    bound the temporaries, and the queries are split over the Python threads."""
    step = max(1, (4 << 20) // (words.shape[1] * 8))

    def one(i):
        out = np.empty(len(words), dtype=np.uint32)
        for i0 in range(0, len(words), step):
            piece = np.bitwise_count(words[i0 : i0 + step] ^ qwords[i]).sum(axis=1, dtype=np.uint32)
            out[i0 : i0 + step] = d - piece
        return out

    return np.stack(per_query(one, len(qwords), pool, threads))


def limit_name(E: Env, kind):
    where = "built for this CPU" if E.args.build_label == "native" else "portable"
    return f"{where} limit: plain {kind.upper()}-popcount loop"


def limit_pairs_per_s(E: Env, kind, n, d, nq):
    """Pairs per second of the limit loop (bench/popcount_limit.cpp) over n
    rows of d bits and nq queries, on this process's cores, one whole copy of
    the job per thread; None when it is not built or its matrices would not
    fit in memory."""
    # The parent says so where the loop did not build.
    exe = E.args.limit_exe
    if E.args.no_limit or not exe:
        return None
    need = E.threads * nq * n * 4 + n * d // 8
    try:
        with open("/proc/meminfo") as f:
            avail = next(int(l.split()[1]) for l in f if l.startswith("MemAvailable")) * 1024
    except (OSError, StopIteration):
        avail = need * 2
    if need > 0.5 * avail:
        E.rec.skip(f"portable-limit rows at n={n}, {E.threads} threads: its matrices need {need >> 20} MB")
        return None
    settle()
    out = subprocess.run([exe, kind, str(n), str(d // 64), str(nq), str(E.threads), "5"], capture_output=True,
                         text=True, check=True)
    return float(out.stdout)


def project_flags(native):
    """The engine's compile options as CMakeLists.txt sets them: QUIBRE_FLAGS,
    then the -march of a QUIBRE_NATIVE build or of the portable x86-64
    baseline (elsewhere the compiler's default)."""
    import re

    text = (HERE.parent / "CMakeLists.txt").read_text()
    flags = re.search(r"set\(QUIBRE_FLAGS ([^)]*)\)", text).group(1).split()
    if native:
        flags += re.search(r"if\(QUIBRE_NATIVE\)\s*list\(APPEND QUIBRE_FLAGS ([^)]*)\)", text).group(1).split()
    elif platform.machine().lower() in ("x86_64", "amd64"):
        portable = re.search(r'elseif\(CMAKE_SYSTEM_PROCESSOR MATCHES "[^"]*"\)\s*(?:#[^\n]*\n\s*)*'
                             r"list\(APPEND QUIBRE_FLAGS ([^)]*)\)", text)
        flags += portable.group(1).split()
    return flags


def build_limit(out_dir, native):
    """bench/popcount_limit.cpp built with the engine's flags; None (and the
    compiler's complaint on stderr) when it does not build."""
    exe = Path(out_dir) / ("popcount-limit-native" if native else "popcount-limit")
    cmd = [os.environ.get("CXX", "c++"), "-std=c++20", *project_flags(native), "-pthread",
           str(HERE / "popcount_limit.cpp"), "-o", str(exe)]
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        log(f"the limit loop did not build: {' '.join(cmd)}\n{done.stderr}")
        return None
    return exe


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
    rec = Recorder(a.results_file, threads, a.build_label)
    E = Env(a, threads, rec)
    if E.groups - {"io", "latency", "largek"}:
        for d in a.dims:
            for n in a.sizes:
                if not mem_ok(n, d):
                    rec.skip(f"n={n} d={d}: not enough free memory")
                    continue
                bench_config(E, d, n)
    if {"latency", "largek"} & E.groups:
        bench_large_n(E, a.dims[0], a.large_n)
    if "io" in E.groups:
        bench_io(E, a.io_mb, writes=a.io_here)
    if E.pool is not None:
        E.pool.shutdown()


# ---------------------------------------------------------------- parent


def physical_cores():
    """Distinct (package, core) pairs of /proc/cpuinfo, or None."""
    try:
        with open("/proc/cpuinfo") as f:
            blocks = f.read().split("\n\n")
    except OSError:
        return None
    cores = set()
    for b in blocks:
        fields = dict(l.split(":", 1) for l in b.splitlines() if ":" in l)
        fields = {k.strip(): v.strip() for k, v in fields.items()}
        if "core id" in fields:
            cores.add((fields.get("physical id"), fields["core id"]))
    return len(cores) or None


def environment_lines(settings, builds):
    lines = []
    try:
        with open("/proc/cpuinfo") as f:
            model = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except (OSError, StopIteration):
        model = platform.processor()
    cores = physical_cores()
    lines.append(f"CPU: {model}; {os.cpu_count()} logical CPUs"
                 + (f" on {cores} physical cores" if cores else "")
                 + f", {all_threads()} available to this run; load average {os.getloadavg()[0]:.1f} at start")
    lines.append("Thread settings: " + ", ".join(map(str, settings)) + " (each in its own process, with "
                 "QUIBRE_NUM_THREADS, OMP_NUM_THREADS and OPENBLAS_NUM_THREADS set to it)")
    probe = (
        "import numpy, quibre\n"
        "print('numpy', numpy.__version__)\n"
        "try:\n"
        "    import faiss; print('faiss', faiss.__version__, '(' + faiss.get_compile_options().strip() + ')')\n"
        "except ImportError: print('faiss missing')\n"
    )
    probe += "import platform; print('Python', platform.python_version())\n"
    for label, python in builds:
        head = "Versions" + (f" ({label} build, {python})" if len(builds) > 1 else "") + ": "
        try:
            out = subprocess.run([python, "-c", probe], capture_output=True, text=True, check=True).stdout
            lines.append(head + ", ".join(out.split("\n")[:-1]))
        except (OSError, subprocess.CalledProcessError) as e:
            lines.append(head + "probe failed: " + (getattr(e, "stderr", None) or str(e)).strip().splitlines()[-1])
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


def speedup(r):
    """How many times faster we are: ours / peer for a rate, peer / ours for
    a time; a recall row gives ours / peer."""
    a, b = (r.peer, r.ours) if r.lower_is_better else (r.ours, r.peer)
    return a / b if b and not math.isnan(b) else float("nan")


def table(rows, skipped):
    # A build column only when the run compares builds.
    by_build = len({r.build for r in rows}) > 1
    head = ["operation", "data size", *(["build"] if by_build else []), "threads", "ours", "peer", "ratio",
            "peak MB ours / peer"]
    body = []
    for r in rows:
        ratio = speedup(r)
        mark = " !" if ratio < 1.0 and r.unit != "recall" else ""
        mem = "" if r.unit == "recall" or math.isnan(r.mem_ours) else f"{r.mem_ours:.0f} / {r.mem_peer:.0f}"
        op = f"{r.op} vs {r.peer_name}" + (f" [{r.note}]" if r.note else "")
        body.append([op, r.size, *([r.build] if by_build else []), str(r.threads) if r.threads else "-",
                     fmt(r.ours, r.unit), fmt(r.peer, r.unit),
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
        f"{args.subset_queries} (subset and two-stage); k = {K} unless the row names another.",
        f"- Every timed call shorter than {LONG_CALL:g} s follows one untimed call of the same side: both "
        "libraries' worker threads sleep after an idle gap, and the first call after it would time their waking.",
        f"- Latency rows (ms, n = {args.large_n}, d = {args.dims[0]}): the best of up to {args.latency_samples} interleaved "
        f"calls of a batch of {' or '.join(map(str, LATENCY_BATCHES))} queries, a different batch each time, "
        "each side on its library's own threads.",
        "- Ratio = how many times faster we are: ours / peer for a rate, peer / ours for a time (`!` marks a "
        "ratio below 1.0). Peak MB: the high-water mark of the resident set during one call, above the set "
        "before it.",
        "- Data: clustered Gaussian rows (256 centres, fixed seed); the corpus of size n is a prefix of the "
        "larger ones. Both sides get the same float rows; the binary peers get the same bit codes (sign bits, "
        "top-n bits, 1-bit rank buckets), which each row checks by comparing shortlist distances.",
        "- Every row checks the two sides' results: the note in brackets gives the recall against exact "
        "float32 cosine (or the shortlist's exact top-k) where the sides compute different approximations, "
        "the top-k overlap where they compute the same scores (shown only below 0.99), or what differs.",
        "- Float ranks: each stored row's ranks centred on (d - 1) / 2 and normalised, as float32, made once "
        "before timing as a user would store them. Against them Rank.search's peers score the query's ranks "
        "(NumPy double argsort inside the timed call, centred and normalised the same way) and "
        "Rank.search_asymmetric's peers the normalised float query; the NumPy peers take the top k by "
        "argpartition and a sort of those k. The FAISS peer (IndexFlatIP) stores 4d bytes a vector, ours 2d; "
        "FAISS's `distance_compute_blas_threshold` is 1, so batches of any size use BLAS.",
        "- Per-query calls (the subset rerank, the second stage of two-stage retrieval) run at T threads on T "
        "Python threads, FAISS with one OpenMP thread per call; every other call uses its library's own "
        "threads. Rank.add's NumPy peer splits its rows over T Python threads.",
        "- Stored bytes per vector in two-stage retrieval: ours d/8 (sign bits) + d/2 (4-bit rank codes); "
        "the float peer d/8 + 4d (float rows for the rescoring), the SQ4 peer d/8 + d/2 (4-bit codes).",
        "- Large k: Rank.search and RankQuant.search_asymmetric bits=4 at each k of the row against the FAISS "
        f"peer at the same k, n = {args.large_n}, d = {args.dims[0]}, {args.large_k_queries} queries.",
        "- write/load: best of 9 interleaved runs. A write uses no worker pool, so no thread count; a load "
        "checks every row on the pool while it reads the next part of the file. Our write goes to a new file "
        "beside the destination, syncs it and renames it over the destination; `numpy.save + fsync` is the "
        "same durability, plain `numpy.save` leaves the data in the page cache.",
        f"- Rank.add adds {'all n rows' if args.full else 'at most 20k rows'} per run.",
        "- Limit rows (peer `portable limit: plain XOR/AND-popcount loop`): `bench/popcount_limit.cpp`, the plain "
        "loop over the same shape (n rows of d / 64 words, the row's queries), one POPCNT per word pair, each "
        "block of 8 queries streaming the stored rows once into a query-major matrix touched before the timing; "
        "built by this script with the engine's flags as CMakeLists.txt sets them and run on the same cores, one "
        "whole copy of the job per thread (so T threads do T times the pairs). Ratio = ours / limit: the share "
        "of the tightest plain loop that the call reaches, selection and fresh result memory included. "
        f"Dense scores: {args.dense_queries} queries.",
        "",
        "| " + " | ".join(head) + " |",
        "|" + "|".join("---" for _ in head) + "|",
    ]
    out += ["| " + " | ".join(c.replace("|", "\\|") for c in b) + " |" for b in body]
    if len(args.builds) > 1:
        out.insert(out.index("") + 1 + len(env_lines), "- Builds: " + ", ".join(
            f"`{label}` ({python})" for label, python in args.builds) + "; the `build` column says which made a "
            "row, and a `native` build's limit loop is built for this CPU too (-march=native).")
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
    # Latency rows (ms) come at one n per dim: the table shows them.
    scaling = [r for r in rows if r.unit not in ("recall", "ms") and r.x_label == "n"]
    io_rows = [r for r in rows if r.x_label == "MB" and "without fsync" not in r.op]
    ops = list(dict.fromkeys((r.op, r.peer_name) for r in scaling))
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
    for ax, (op, peer_name) in zip(axes.flat, ops):
        sel = [r for r in scaling if (r.op, r.peer_name) == (op, peer_name)]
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
    settings = thread_settings(a.threads)
    env_lines = environment_lines(sorted(settings), a.builds)
    rows, skipped = [], []
    t_start = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="quibre-bench-") as td:
        cache = Path(td) / "indexes"
        cache.mkdir()
        for label, python in a.builds:
            limit = None if a.no_limit else build_limit(td, label == "native")
            if limit is None and not a.no_limit:
                skipped.append(f"portable-limit rows ({label}): the limit loop did not build")
            # Most threads first: that run builds the indexes quickly and leaves
            # them for the others to load.
            for t in sorted(settings, reverse=True):
                results = Path(td) / f"results-{label}-{t}.jsonl"
                cmd = [python, str(Path(__file__).resolve()), *argv, "--child", str(t),
                       "--results-file", str(results), "--cache-dir", str(cache), "--build-label", label]
                if limit is not None:
                    cmd += ["--limit-exe", str(limit)]
                if t == max(settings) and label == a.builds[0][0]:
                    cmd.append("--io-here")
                log(f"== {label}, {t} thread{'s' if t > 1 else ''}")
                env_lines.append(f"Load average at the start of the {label} {t}-thread run: {os.getloadavg()[0]:.1f}")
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
                    skipped.append(f"the {label} {t}-thread run stopped with exit status {rc}; its later rows are missing")
    order = {}
    for r in rows:
        order.setdefault((r.op, r.peer_name), len(order))
    builds = [label for label, _ in a.builds]
    rows.sort(key=lambda r: (order[(r.op, r.peer_name)], r.dim, r.x, r.threads, builds.index(r.build)))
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
