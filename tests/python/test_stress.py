"""Eight threads hammering one shared index: searches, adds, removals, properties and writes.

Borrows never wait, so most calls that meet another call's borrow are refused;
each refusal must be a RuntimeError with the exact text of its side, and nothing
may crash or hang. The index must end equal to a serial replay of the
mutations that succeeded, and every read must match the replayed index at
some moment inside the window in which it ran.

Ordering the mutations exactly: each add passes an array-like whose
conversion, and each swap_remove an index-like whose __index__, takes the next
sequence number. Conversion runs after the call has taken the exclusive borrow,
so while it runs no other call holds the object at all: the numbers are the
true order of the mutations, and the conversion also knows the exact length
the mutation sees. A read that succeeded held a shared borrow throughout, so no
mutation ran during it; it saw the state after p mutations for some p between
the counter values read just before and just after the call.
"""

import collections
import hashlib
import sys
import threading
import time

import numpy as np
import pytest

import quibre._quibre as q

THREADS = 8
SECONDS = 3.0
REFUSED_SHARED = "Already mutably borrowed"  # a read met an add or a removal
REFUSED_EXCLUSIVE = "Already borrowed"  # a mutation met any other call


class Order:
    """Sequence numbers of the mutations, and the length each one sees."""

    def __init__(self, n):
        self.next = 0  # only ever changed inside an exclusive borrow
        self.n = n
        self.mutations = {}

    def take(self, op):
        seq = self.next
        self.mutations[seq] = op
        self.next = seq + 1
        return seq


class OrderedRows:
    """A float64 array-like; converting it records the add in the order."""

    def __init__(self, order, data):
        self.order, self.data, self.seq = order, data, None
        self.dtype, self.ndim, self.shape = data.dtype, 2, data.shape
        self.flags = data.flags

    def __array__(self, dtype=None, copy=None):
        if self.seq is None:
            self.seq = self.order.take(("add", self.data))
            self.order.n += len(self.data)
        return self.data.astype(dtype) if dtype is not None else self.data


class OrderedIndex:
    """An index-like; converting it picks a stored row and records the removal."""

    def __init__(self, order, pick):
        self.order, self.pick, self.seq, self.idx = order, pick, None, 0

    def __index__(self):
        if self.seq is None:
            n = self.order.n
            self.idx = self.pick % n if n else 0
            self.seq = self.order.take(("swap_remove", self.idx) if n else ("nothing", None))
            self.order.n = max(n - 1, 0)
        return self.idx


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Kind:
    """What the stress run does with one index class."""

    def __init__(self, name, dim, reads, mutations):
        self.name, self.dim, self.reads, self.mutations = name, dim, reads, mutations

    def make(self):
        return getattr(q, self.name)(self.dim)


def rank_reads(rng, dim):
    queries = rng.standard_normal((int(rng.integers(1, 6)), dim)).astype(np.float32)
    k = int(rng.integers(0, 12))
    return ("search", "search_asymmetric")[int(rng.integers(0, 2))], (queries, k)


def sign_reads(rng, dim):
    queries = rng.standard_normal((int(rng.integers(1, 6)), dim)).astype(np.float32)
    m = int(rng.integers(0, 12))
    return [
        ("top_m_candidates", (queries[0], m)),
        ("top_m_candidates_batched", (queries, m)),
        ("score_all", (queries[0],)),
        ("score_all_batched", (queries,)),
        ("build_query_bitmap", (queries[0],)),
    ][int(rng.integers(0, 5))]


PROPERTIES = {
    "len": len,
    "repr": repr,
    "dim": lambda x: x.dim,
    "byte_size": lambda x: x.byte_size,
    "bytes_per_vec": lambda x: x.bytes_per_vec,
    "is_empty": lambda x: x.is_empty(),
}

KINDS = {
    "Rank": Kind("Rank", 24, rank_reads, ("add", "swap_remove")),
    "SignBitmap": Kind("SignBitmap", 192, sign_reads, ("add",)),
}


def same(a, b):
    if isinstance(a, tuple):
        return len(a) == len(b) and all(np.array_equal(x, y) for x, y in zip(a, b))
    return np.array_equal(a, b)


def stress(kind, tmp_path):
    rng = np.random.default_rng(7)
    initial = rng.standard_normal((300, kind.dim)).astype(np.float32)
    index = kind.make()
    index.add(initial)
    order = Order(len(initial))
    deadline = time.monotonic() + SECONDS
    per_thread = []

    def worker(tid):
        rng = np.random.default_rng(100 + tid)
        out = {
            "calls": collections.Counter(),
            "refused": collections.Counter(),
            "unexpected": [],
            "checks": [],  # (lo, hi, what, expected): a read and the window of states it may have seen
            "removals": [],  # (seq, returned)
            "done": False,
        }
        per_thread.append(out)
        path = str(tmp_path / f"w{tid}")
        while time.monotonic() < deadline:
            roll = rng.random()
            if roll < 0.3:
                op, args = kind.reads(rng, kind.dim)
                call = lambda: getattr(index, op)(*args)  # noqa: E731
            elif roll < 0.6:
                op = "add"
                rows = OrderedRows(order, rng.standard_normal((int(rng.integers(0, 4)), kind.dim)))
                call = lambda: index.add(rows)  # noqa: E731
            elif roll < 0.75 and "swap_remove" in kind.mutations:
                op = "swap_remove"
                where = OrderedIndex(order, int(rng.integers(0, 1 << 30)))
                call = lambda: index.swap_remove(where)  # noqa: E731
            elif roll < 0.95:
                op = list(PROPERTIES)[int(rng.integers(0, len(PROPERTIES)))]
                call = lambda: PROPERTIES[op](index)  # noqa: E731
            else:
                op = "write"
                call = lambda: index.write(path)  # noqa: E731
            out["calls"][op] += 1
            lo = order.next
            try:
                result = call()
            except RuntimeError as e:
                side = REFUSED_EXCLUSIVE if op in ("add", "swap_remove") else REFUSED_SHARED
                if str(e) != side or type(e) is not RuntimeError:
                    out["unexpected"].append((op, repr(e)))
                out["refused"][str(e)] += 1
                if op == "add" and rows.seq is not None or op == "swap_remove" and where.seq is not None:
                    out["unexpected"].append((op, "refused after its conversion ran"))
                continue
            except IndexError as e:
                if not (op == "swap_remove" and where.seq is not None and order.mutations[where.seq][0] == "nothing"):
                    out["unexpected"].append((op, repr(e)))
                continue
            except BaseException as e:  # noqa: BLE001 - anything else is a fault
                out["unexpected"].append((op, repr(e)))
                continue
            hi = order.next
            if op == "add":
                if rows.seq is None or result is not None:
                    out["unexpected"].append((op, "succeeded without its conversion"))
            elif op == "swap_remove":
                if where.seq is None:
                    out["unexpected"].append((op, "succeeded without its conversion"))
                else:
                    out["removals"].append((where.seq, result))
            elif op == "write":
                out["checks"].append((lo, hi, "write", digest(path)))
            elif op in ("len", "repr", "dim", "byte_size", "bytes_per_vec", "is_empty"):
                out["checks"].append((lo, hi, op, result))
            elif rng.random() < 0.1:  # searches: a sample is replayed
                out["checks"].append((lo, hi, ("read", op, args), result))
        out["done"] = True

    threads = [threading.Thread(target=worker, args=(t,), daemon=True) for t in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(SECONDS + 60)
    assert not any(t.is_alive() for t in threads), "a thread hung"
    assert len(per_thread) == THREADS and all(o["done"] for o in per_thread)
    unexpected = [u for o in per_thread for u in o["unexpected"]]
    assert not unexpected, unexpected[:10]

    # The mutations that succeeded, replayed one by one in their order.
    n_mut = order.next
    assert n_mut > 0 and sorted(order.mutations) == list(range(n_mut))
    checks = sorted((c for o in per_thread for c in o["checks"]), key=lambda c: (c[0], c[1]))
    replay = kind.make()
    replay.add(initial)
    replay_path = str(tmp_path / "replay")
    mismatches = []
    pending = []
    next_check = 0
    removed_at = {}
    for p in range(n_mut + 1):
        # Checks whose window opens at p join the pending ones.
        while next_check < len(checks) and checks[next_check][0] <= p:
            pending.append(checks[next_check])
            next_check += 1
        state_digest = None
        still = []
        for lo, hi, what, expected in pending:
            if what == "write":
                if state_digest is None:
                    replay.write(replay_path)
                    state_digest = digest(replay_path)
                ok = state_digest == expected
            elif isinstance(what, str):
                ok = PROPERTIES[what](replay) == expected
            else:
                _, op, args = what
                ok = same(getattr(replay, op)(*args), expected)
            if not ok:
                if p >= hi:
                    mismatches.append((lo, hi, what if isinstance(what, str) else what[1]))
                else:
                    still.append((lo, hi, what, expected))
        pending = still
        if p == n_mut:
            break
        op, payload = order.mutations[p]
        if op == "add":
            replay.add(payload)
        elif op == "swap_remove":
            removed_at[p] = replay.swap_remove(payload)
    removals = [r for o in per_thread for r in o["removals"]]
    mismatches += [("swap_remove", seq) for seq, returned in removals if removed_at.get(seq) != returned]
    mismatches += [(lo, hi, "never matched") for lo, hi, _, _ in pending]

    # The final index, byte for byte.
    final_path = str(tmp_path / "final")
    index.write(final_path)
    replay.write(replay_path)
    assert digest(final_path) == digest(replay_path)
    assert len(index) == len(replay) == order.n

    calls = sum((o["calls"] for o in per_thread), collections.Counter())
    refused = sum((o["refused"] for o in per_thread), collections.Counter())
    print(
        f"\n{kind.name}: {sum(calls.values())} calls {dict(calls)}; {n_mut} mutations replayed; "
        f"refusals {dict(refused)}; {len(checks)} reads checked against the replay; "
        f"{len(mismatches)} mismatches"
    )
    assert not mismatches, mismatches[:10]
    # Every kind of call ran, and the borrows really did collide.
    assert all(calls[op] > 0 for op in ("add", "write", "len"))
    assert refused[REFUSED_SHARED] > 0 and refused[REFUSED_EXCLUSIVE] > 0
    return calls, refused


@pytest.fixture
def fine_switching():
    """Threads take turns far more often than by default, for more interleavings."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(before)


@pytest.mark.parametrize("name", [k for k in KINDS if hasattr(q, k)])
def test_threads_share_an_index_safely(name, tmp_path, fine_switching):
    stress(KINDS[name], tmp_path)
