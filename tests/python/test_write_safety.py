"""write(path) against killed processes and other users' files and directories."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np
import pytest

import quibre._quibre as q

NOBODY = 65534
needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")

# Loads an index, says so, then writes it over and over until it is killed.
WRITE_FOREVER = (
    "import sys, quibre._quibre as q\n"
    "index = q.Rank.load(sys.argv[1])\n"
    "print('ready', flush=True)\n"
    "while True:\n"
    "    index.write(sys.argv[2])\n"
)


def small_rank(n):
    index = q.Rank(8)
    index.add(np.random.default_rng(n).standard_normal((n, 8)).astype(np.float32))
    return index


@pytest.fixture(scope="module")
def big_index_file(tmp_path_factory):
    """A 16 MB rank file, large enough that a kill lands inside a write."""
    path = tmp_path_factory.mktemp("source") / "big.qbr"
    index = q.Rank(1024)
    index.add(np.random.default_rng(7).standard_normal((8000, 1024)).astype(np.float32))
    index.write(str(path))
    return path


@pytest.mark.parametrize("old_file", [False, True], ids=["new", "replacing"])
def test_killed_writes_leave_only_the_old_or_the_new_file(old_file, big_index_file, tmp_path):
    dest = tmp_path / "idx.qbr"
    allowed = {big_index_file.read_bytes(): 8000}
    if old_file:
        small_rank(5).write(str(dest))
        allowed[dest.read_bytes()] = 5
    for delay in [0.0, 0.01, 0.03, 0.06, 0.1, 0.2]:
        if not old_file:
            dest.unlink(missing_ok=True)
        child = subprocess.Popen([sys.executable, "-c", WRITE_FOREVER, str(big_index_file), str(dest)],
                                 stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline() == "ready\n"
        time.sleep(delay)
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        names = sorted(p.name for p in tmp_path.iterdir())
        if names == []:
            assert not old_file  # killed before the first write was complete
            continue
        assert names == ["idx.qbr"]
        assert dest.read_bytes() in allowed
        assert len(q.Rank.load(str(dest))) == allowed[dest.read_bytes()]


@pytest.fixture
def shared_dir():
    """A directory that another user can reach (pytest's own are private to root)."""
    path = tempfile.mkdtemp(prefix="quibre-shared-")
    os.chmod(path, 0o755)
    yield path
    shutil.rmtree(path)


def write_as_nobody(index, path):
    """The outcome of index.write(path) in a forked child that runs as another user.

    (The interpreter may live where that user cannot run it, so the child does not exec.)
    """
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            os.setgroups([])
            os.setresgid(NOBODY, NOBODY, NOBODY)
            os.setresuid(NOBODY, NOBODY, NOBODY)
            try:
                index.write(path)
                outcome = "written"
            except OSError as e:
                outcome = f"{type(e).__name__} {e}"
            os.write(write_end, outcome.encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        outcome = f.read().decode()
    os.waitpid(pid, 0)
    return outcome


@needs_root
@pytest.mark.parametrize(
    "dir_owner, file_owner, outcome, same_file",
    [
        # A file of its own in a directory it may not write: written in place.
        (0, NOBODY, "written", True),
        # A directory of its own: replaced as usual.
        (NOBODY, NOBODY, "written", False),
        # Neither the file nor the directory is its own.
        (0, 0, "OSError Permission denied (os error 13)", True),
        (0, None, "OSError Permission denied (os error 13)", None),
    ],
)
def test_another_user_writing_in_a_directory_of_root(dir_owner, file_owner, outcome, same_file, shared_dir):
    os.chown(shared_dir, dir_owner, dir_owner)
    path = os.path.join(shared_dir, "idx.qbr")
    if file_owner is not None:
        small_rank(5).write(path)
        os.chown(path, file_owner, file_owner)
        before = os.stat(path)
    assert write_as_nobody(small_rank(3), path) == outcome
    if file_owner is None:
        assert os.listdir(shared_dir) == []
        return
    after = os.stat(path)
    assert os.listdir(shared_dir) == ["idx.qbr"]
    assert (after.st_ino == before.st_ino) is same_file
    assert (after.st_uid, after.st_gid, after.st_mode) == (before.st_uid, before.st_gid, before.st_mode)
    assert len(q.Rank.load(path)) == (3 if outcome == "written" else 5)


@needs_root
def test_replacing_another_users_file_keeps_its_owner_group_and_mode(tmp_path):
    path = tmp_path / "idx.qbr"
    small_rank(5).write(str(path))
    os.chown(path, NOBODY, NOBODY)
    os.chmod(path, 0o604)
    before = os.stat(path)
    small_rank(9).write(str(path))
    after = os.stat(path)
    assert after.st_ino != before.st_ino
    assert (after.st_uid, after.st_gid, after.st_mode & 0o7777) == (NOBODY, NOBODY, 0o604)
    assert len(q.Rank.load(str(path))) == 9
