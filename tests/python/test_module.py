import subprocess
import sys

import pytest

import quibre._quibre as q

NAMES = [
    "Rank", "RankQuant", "Bitmap", "SignBitmap",
    "rank_transform", "rank_to_bucket", "bucket_ranks", "pack_buckets", "unpack_buckets",
    "rankquant_bytes_per_vec", "bucket_centre", "rank_norm", "rankquant_norm", "rankquant_eval_search",
    "MAX_DIM", "MAX_SIGN_BITMAP_DIM", "MAX_VECTORS",
]


def test_all_lists_registered_names_in_order():
    present = [n for n in NAMES if hasattr(q, n)]
    assert q.__all__ == present
    for name, value in [("MAX_DIM", 65535), ("MAX_SIGN_BITMAP_DIM", 16777216), ("MAX_VECTORS", 67108864)]:
        assert type(getattr(q, name)) is int and getattr(q, name) == value


def test_import_touches_no_numpy():
    code = "import sys, quibre._quibre as q; r = q.Rank(8); len(r); repr(r); print('numpy' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_second_import_registers_the_same_classes():
    import importlib.util

    spec = importlib.util.find_spec("quibre._quibre")
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is not q
    assert again.Rank is q.Rank


@pytest.mark.parametrize("cls, sig", [("Rank", "(dim)"), ("RankQuant", "(dim, bits)"), ("Bitmap", "(dim, n_top)"), ("SignBitmap", "(dim)")])
def test_class_objects(cls, sig):
    if not hasattr(q, cls):
        pytest.skip(f"{cls} not registered")
    c = getattr(q, cls)
    assert c.__module__ == "builtins"
    assert c.__name__ == c.__qualname__ == cls
    assert c.__text_signature__ == sig
    with pytest.raises(TypeError):
        type("Sub", (c,), {})
