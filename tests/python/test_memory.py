"""Calls too large for memory raise MemoryError and leave the index as it was,
and running out of address space never ends the process.

Each case runs in a child process whose address space is capped a little above
what it already uses.
"""

import os
import subprocess
import sys

import pytest

import quibre._quibre as q

pytestmark = pytest.mark.skipif(
    bool(os.environ.get("QUIBRE_SANITIZER")),
    reason="a sanitizer reserves far more address space than any cap leaves",
)

# Caps the child's address space at what it uses now plus `room` bytes.
CAP = r"""
import resource

def cap_address_space(room):
    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * resource.getpagesize()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (size + room, hard))
    return soft, hard
"""


def run_child(code, *args, **env):
    return subprocess.run([sys.executable, "-c", CAP + code, *args], capture_output=True, text=True,
                          timeout=300, env={**os.environ, **env})


# An index whose buffer is full to its capacity: growing it by one row needs a
# new buffer twice its size.
CHILD = r"""
import hashlib, resource, sys
import numpy as np
import quibre._quibre as q

HEADROOM = 48 << 20

def digest(index, path):
    index.write(path)
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()

kind, path = sys.argv[1], sys.argv[2]
rng = np.random.default_rng(0)
if kind == "Rank":
    dim, chunk, chunks = 8, 250_000, 8           # 2,000,000 rows: 32 MB of ranks
    index = q.Rank(dim)
    small = lambda: index.search(queries, 5) + index.search_asymmetric(queries, 5)
    too_large = {
        # 200 x 2,000,000 scores and ids: 4.8 GB of result buffers.
        "search": lambda: index.search(np.ones((200, dim), np.float32), chunk * chunks),
        # The 24 MB of result buffers fit; the query's 40 MB selection of every row does not.
        "search_asymmetric": lambda: index.search_asymmetric(np.ones((1, dim), np.float32), chunk * chunks),
    }
else:
    dim, chunk, chunks = 128, 250_000, 8         # 2,000,000 rows: 32 MB of words
    index = q.SignBitmap(dim)
    small = lambda: (index.score_all(queries[0]), index.top_m_candidates(queries[0], 5))
    too_large = {
        # 1000 x 2,000,000 agreements: 8 GB.
        "score_all_batched": lambda: index.score_all_batched(np.ones((1000, dim), np.float32)),
        "top_m_candidates_batched": lambda: index.top_m_candidates_batched(
            np.ones((200, dim), np.float32), chunk * chunks),
    }

block = rng.standard_normal((chunk, dim)).astype(np.float32)
for _ in range(chunks):
    index.add(block)
queries = rng.standard_normal((3, dim)).astype(np.float32)
expected = small()
before = digest(index, path)
huge_input = np.ones(((100 << 20) // (4 * dim), dim), np.float32)  # 100 MB: the add cannot copy it

soft, hard = cap_address_space(HEADROOM)
calls = dict(too_large)
calls["add one row"] = lambda: index.add(block[:1])        # the buffer would double
calls["add a huge batch"] = lambda: index.add(huge_input)
for name, call in calls.items():
    try:
        call()
    except MemoryError:
        pass
    else:
        sys.exit(f"{name}: no MemoryError")
    assert len(index) == chunk * chunks, name
    got = small()
    assert all(np.array_equal(a, b) for a, b in zip(got, expected)), name
    assert digest(index, path) == before, name

resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
index.add(block[:1])
assert len(index) == chunk * chunks + 1
small()
print("ok", len(calls))
"""


# glibc's malloc keeps freed memory for reuse: the top of its heap (up to
# twice a threshold that grows with each large block freed) and the unused
# reserve of one heap per thread. Memory taken from there was counted before
# the cap, so a call could get far more than the cap leaves, depending on
# what the process did before. One arena and fixed thresholds make the room
# a call has the room the cap leaves.
EXACT_MALLOC = ("glibc.malloc.arena_max=1:glibc.malloc.mmap_threshold=131072:"
                "glibc.malloc.trim_threshold=131072:glibc.malloc.top_pad=0")


@pytest.mark.parametrize("kind", [k for k in ("Rank", "SignBitmap") if hasattr(q, k)])
def test_memory_exhaustion_raises_and_keeps_the_index(kind, tmp_path):
    out = run_child(CHILD, kind, str(tmp_path / "index"), QUIBRE_NUM_THREADS="4", GLIBC_TUNABLES=EXACT_MALLOC)
    assert (out.returncode, out.stderr) == (0, ""), out.stderr[-3000:]
    assert out.stdout.split() == ["ok", "4"]


# The first parallel call, made with room for one worker's stack (8 MiB, set so
# whatever the stack limit) and `kib` KiB more: the worker that gets a stack
# has next to nothing left for anything else.
FIRST_PARALLEL_CALL = r"""
import sys
import numpy as np
import quibre._quibre as q

x = np.random.default_rng(0).standard_normal((64, 16)).astype(np.float32)
index = q.Rank(16)
cap_address_space((8 << 20) + int(sys.argv[1]) * 1024)
try:
    index.add(x)
    index.search(x, 100)
    print("worked")
except MemoryError:
    print("MemoryError")
"""


@pytest.mark.parametrize("kib", [4, 8, 16, 64])
def test_workers_started_at_the_address_space_limit_never_end_the_process(kib):
    out = run_child(FIRST_PARALLEL_CALL, str(kib), QUIBRE_NUM_THREADS="8", QUIBRE_MIN_STACK=str(8 << 20))
    assert (out.returncode, out.stderr) == (0, ""), out.stderr[-3000:]
    assert out.stdout.split() in (["worked"], ["MemoryError"])
