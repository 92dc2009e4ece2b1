"""Searches for thousands of neighbours: collectors this large track their
worst entry differently from small ones, and the results must still be those
of the references, ties included."""
from conftest import check_k_searches, outputs_by_thread_count

# Few dimensions, so scores tie often; repeated rows tie in every score and
# only the ids order them.
SETUP = (
    "import numpy as np\n"
    "rng = np.random.default_rng(21); x = rng.standard_normal((ROWS, 32)).astype(np.float32)\n"
    "x[ROWS // 2:ROWS // 2 + 2000] = x[:2000]; x[ROWS - 500:] = x[100:600]\n"
    "qs = rng.standard_normal((5, 32)).astype(np.float32); qs[2] = x[5]\n"
)


def corpus(rows):
    env = {}
    exec(SETUP.replace("ROWS", str(rows)), env)
    return env["x"], env["qs"]


def test_large_k_matches_the_references():
    x, qs = corpus(12000)
    # Below, at and beyond the stored rows (clamped to them).
    check_k_searches(x, qs, (3000, 11999, 12000, 15000))


def test_large_k_does_not_depend_on_thread_count():
    # Enough rows that a single query's search is split into row ranges and
    # merged even at k = 1500.
    code = SETUP.replace("ROWS", "60000") + (
        "import hashlib, quibre._quibre as q\n"
        "h = hashlib.sha256()\n"
        "r = q.Rank(32); r.add(x); rq = q.RankQuant(32, 4); rq.add(x)\n"
        "for search in (r.search, r.search_asymmetric, rq.search, rq.search_asymmetric):\n"
        "    for batch in (qs[:1], qs):\n"
        "        s, i = search(batch, 1500); h.update(s.tobytes() + i.tobytes())\n"
        "print(h.hexdigest())\n"
    )
    assert len(outputs_by_thread_count(code, ("1", "3", "8"))) == 1
