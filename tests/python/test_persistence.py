"""write(path) and load(path) on every class."""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import quibre._quibre as q
from conftest import note_of

HAS_NOTES = sys.version_info >= (3, 11)


def make(kind, rng, n=20):
    """An index of each kind with n vectors, and a query batch to compare searches."""
    if kind == "Rank":
        index, dim = q.Rank(32), 32
    elif kind == "RankQuant":
        index, dim = q.RankQuant(32, 2), 32
    elif kind == "Bitmap":
        index, dim = q.Bitmap(128, 16), 128
    else:
        index, dim = q.SignBitmap(128), 128
    if n:
        index.add(rng.standard_normal((n, dim)).astype(np.float32))
    return index, rng.standard_normal((3, dim)).astype(np.float32)


def results(kind, index, queries):
    if kind == "SignBitmap":
        return [index.score_all_batched(queries)] if len(index) else []
    return list(index.search(queries, 5))


MAGIC = {"Rank": "QBR1/ZNR1", "RankQuant": "QBRQ/ZNRQ", "Bitmap": "QBBM/ZNBM", "SignBitmap": "QBSB/ZNSB"}
EMPTY_SIZE = {"Rank": 13, "RankQuant": 14, "Bitmap": 17, "SignBitmap": 13}
KINDS = [k for k in MAGIC if hasattr(q, k)]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("n", [0, 20])
def test_round_trip_is_byte_exact_and_searches_alike(kind, n, tmp_path, rng):
    index, queries = make(kind, rng, n)
    p1, p2 = str(tmp_path / "a"), str(tmp_path / "b")
    assert index.write(p1) is None
    loaded = getattr(q, kind).load(p1)
    assert type(loaded) is type(index) and len(loaded) == n and loaded.dim == index.dim
    loaded.write(p2)
    assert pathlib.Path(p1).read_bytes() == pathlib.Path(p2).read_bytes()
    if n == 0:
        assert os.path.getsize(p1) == EMPTY_SIZE[kind]
    for a, b in zip(results(kind, index, queries), results(kind, loaded, queries)):
        assert np.array_equal(a, b)


@pytest.mark.parametrize("kind", KINDS)
def test_legacy_magic_loads(kind, tmp_path, rng):
    index, _ = make(kind, rng)
    p = tmp_path / "x"
    index.write(str(p))
    data = bytearray(p.read_bytes())
    data[:4] = MAGIC[kind].split("/")[1].encode()
    p.write_bytes(bytes(data))
    assert len(getattr(q, kind).load(str(p))) == len(index)


@pytest.mark.parametrize("kind", KINDS)
def test_foreign_and_missing_files_raise_plain_oserror(kind, tmp_path, rng):
    cls = getattr(q, kind)
    other = next(k for k in MAGIC if k != kind and hasattr(q, k)) if len(KINDS) > 1 else None
    if other:
        idx, _ = make(other, rng)
        idx.write(str(tmp_path / "other"))
        with pytest.raises(OSError) as e:
            cls.load(str(tmp_path / "other"))
        assert type(e.value) is OSError
        assert e.value.args == (f"not an {MAGIC[kind]} ({kind}) file: wrong magic",)
    with pytest.raises(OSError) as e:
        cls.load(str(tmp_path / "missing"))
    assert type(e.value) is OSError and e.value.errno is None
    assert str(e.value) == "No such file or directory (os error 2)"
    with pytest.raises(OSError) as e:
        cls.load(str(tmp_path))
    assert type(e.value) is OSError and str(e.value).endswith("(os error 21)")
    (tmp_path / "empty").write_bytes(b"")
    with pytest.raises(OSError) as e:
        cls.load(str(tmp_path / "empty"))
    assert str(e.value) == f"{MAGIC[kind][:4]} header truncated while reading magic"


class Outer:
    class Inner:
        pass


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "path, message",
    [
        (b"/tmp/x", "'bytes' object is not an instance of 'str'"),
        (pathlib.Path("/tmp/x"), f"'{type(pathlib.Path()).__qualname__}' object is not an instance of 'str'"),
        (None, "'None' is not an instance of 'str'"),
        (Outer.Inner(), "'Outer.Inner' object is not an instance of 'str'"),
    ],
)
def test_path_must_be_str(kind, path, message, rng):
    index, _ = make(kind, rng, 1)
    for call in (lambda: index.write(path), lambda: getattr(q, kind).load(path)):
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == message
        if HAS_NOTES:
            assert note_of(e) == ["while processing 'path'"]


def test_nul_in_path_and_load_through_an_instance(tmp_path, rng):
    index, _ = make("Rank", rng)
    with pytest.raises(OSError) as e:
        index.write(str(tmp_path / "a\0b"))
    assert str(e.value) == "file name contained an unexpected NUL byte"
    assert not list(tmp_path.iterdir())
    index.write(str(tmp_path / "r"))
    other = q.Rank(4)
    loaded = other.load(str(tmp_path / "r"))
    assert len(other) == 0 and loaded is not other and len(loaded) == 20


def test_failed_write_keeps_the_previous_file(tmp_path):
    """A write cut short by a file-size limit leaves the old file exactly as it was."""
    path = tmp_path / "idx.qbr"
    code = (
        "import resource, signal, sys, numpy as np, quibre._quibre as q\n"
        "p = sys.argv[1]\n"
        "small = q.Rank(64); small.add(np.ones((2, 64), np.float32)); small.write(p)\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))\n"
        "big = q.Rank(1024); big.add(np.random.default_rng(0).standard_normal((200, 1024)).astype(np.float32))\n"
        "try:\n"
        "    big.write(p)\n"
        "except OSError as e:\n"
        "    print(type(e).__name__, e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "OSError File too large (os error 27)", out.stderr
    loaded = q.Rank.load(str(path))
    assert (loaded.dim, len(loaded)) == (64, 2)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["idx.qbr"]


@pytest.mark.parametrize(
    "dim, message",
    [
        (65535, f"payload {2**26 * 65535 * 2} B exceeds MAX_PAYLOAD=137438953472"),
        (1000, f"QBR1 payload truncated: header declares {2**26 * 1000 * 2} B but file has 0 B remaining"),
    ],
)
def test_huge_declared_payload_is_refused_before_allocation(tmp_path, dim, message):
    header = b"QBR1" + bytes([1]) + dim.to_bytes(4, "little") + (2**26).to_bytes(4, "little")
    (tmp_path / "h").write_bytes(header)
    with pytest.raises(OSError) as e:
        q.Rank.load(str(tmp_path / "h"))
    assert str(e.value) == message
