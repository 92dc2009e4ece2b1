"""A batch of fewer queries than threads is also split over ranges of stored
rows; the results must be those of one pass over all rows, ties included."""
from conftest import check_k_searches, outputs_by_thread_count

# Rows far apart repeat earlier rows, so equal scores fall into different
# ranges and only the ids may order them.
SETUP = (
    "import numpy as np\n"
    "rng = np.random.default_rng(8); x = rng.standard_normal((24000, 64)).astype(np.float32)\n"
    "x[20000:20200] = x[:200]; x[12000:12200] = x[:200]\n"
    "qs = rng.standard_normal((3, 64)).astype(np.float32); qs[1] = x[7]\n"
)


def corpus():
    env = {}
    exec(SETUP, env)
    return env["x"], env["qs"]


def test_small_batches_match_the_references():
    x, qs = corpus()
    check_k_searches(x, qs, (1, 30, 400))


def test_small_batches_do_not_depend_on_thread_count():
    code = SETUP + (
        "import hashlib, quibre._quibre as q\n"
        "h = hashlib.sha256()\n"
        "r = q.Rank(64); r.add(x); b = q.Bitmap(64, 8); b.add(x); rq = q.RankQuant(64, 2); rq.add(x)\n"
        "for search in (r.search, r.search_asymmetric, b.search, rq.search, rq.search_asymmetric):\n"
        "    for batch in (qs[:1], qs):\n"
        "        for k in (1, 30, 400):\n"
        "            s, i = search(batch, k); h.update(s.tobytes() + i.tobytes())\n"
        "print(h.hexdigest())\n"
    )
    assert len(outputs_by_thread_count(code, ("1", "2", "5", "16"))) == 1
