"""write(path) against killed processes and other users' files and directories."""

import json
import os
import resource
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
        # A kill in the instant between the new file's hidden link and its
        # rename over the old one leaves that complete file beside it.
        for hidden in names[:-1]:
            assert hidden.startswith(".idx.qbr.") and hidden.endswith(".tmp"), names
            assert (tmp_path / hidden).read_bytes() == big_index_file.read_bytes()
            (tmp_path / hidden).unlink()
        assert names[-1:] == ["idx.qbr"] and len(names) <= 2, names
        assert dest.read_bytes() in allowed
        assert len(q.Rank.load(str(dest))) == allowed[dest.read_bytes()]


@pytest.fixture
def shared_dir():
    """A directory that another user can reach (pytest's own are private to root)."""
    path = tempfile.mkdtemp(prefix="quibre-shared-")
    os.chmod(path, 0o755)
    yield path
    shutil.rmtree(path)


def as_nobody(action):
    """What action() returns in a forked child that runs as another user, or
    the OSError it raises, as "OSError {message}".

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
            os.write(write_end, outcome_of(action).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        outcome = f.read().decode()
    os.waitpid(pid, 0)
    return outcome


def outcome_of(action):
    """What action() returns, or the OSError it raises as "OSError {message}", worded as quibre words one:
    the index's own text, or the system's description."""
    try:
        return action()
    except OSError as e:
        return "OSError " + (str(e) if e.errno is None else f"{e.strerror} (os error {e.errno})")


def write_outcome(index, path):
    index.write(path)
    return "written"


def open_outcome(path):
    """What a plain open for writing, as a program would open the path, does."""
    os.close(os.open(path, os.O_WRONLY | os.O_CREAT, 0o666))
    return "written"


@needs_root
@pytest.mark.parametrize(
    "dir_owner, file_owner, file_mode, same_file",
    [
        # A file of its own in a directory it may not write: written in place.
        (0, NOBODY, 0o644, True),
        # A directory of its own: replaced as usual.
        (NOBODY, NOBODY, 0o644, False),
        # A file of its own that it made read-only, in its own directory.
        (NOBODY, NOBODY, 0o444, True),
        # Another user's file in its own directory.
        (NOBODY, 0, 0o644, True),
        # Neither the file nor the directory is its own.
        (0, 0, 0o644, True),
        (0, None, None, None),
    ],
    ids=["own file, root's folder", "own file and folder", "own read-only file", "root's file, own folder",
         "root's file and folder", "no file, root's folder"],
)
def test_another_users_write_is_allowed_as_a_plain_open_allows_it(dir_owner, file_owner, file_mode, same_file,
                                                                  shared_dir):
    os.chown(shared_dir, dir_owner, dir_owner)
    path = os.path.join(shared_dir, "idx.qbr")
    if file_owner is not None:
        small_rank(5).write(path)
        os.chown(path, file_owner, file_owner)
        os.chmod(path, file_mode)
        before = os.stat(path)
    outcome = as_nobody(lambda: write_outcome(small_rank(3), path))
    # The write is refused exactly where the open is (which creates nothing
    # where it is refused, and changes no contents where it is allowed).
    if outcome != "written" or file_owner is not None:
        assert outcome == as_nobody(lambda: open_outcome(path))
    if file_owner is None:
        assert outcome == "OSError Permission denied (os error 13)"
        assert os.listdir(shared_dir) == []
        return
    after = os.stat(path)
    assert os.listdir(shared_dir) == ["idx.qbr"]
    assert (after.st_ino == before.st_ino) is same_file
    assert (after.st_uid, after.st_gid, after.st_mode) == (before.st_uid, before.st_gid, before.st_mode)
    assert len(q.Rank.load(path)) == (3 if outcome == "written" else 5)


@needs_root
def test_in_place_write_refused_for_room_keeps_the_old_bytes(shared_dir):
    """Written in place (a directory it may not write), the new file is larger
    than the file-size limit allows: nothing of the old file is overwritten."""
    path = os.path.join(shared_dir, "idx.qbr")
    small_rank(50).write(path)
    os.chown(path, NOBODY, NOBODY)
    old = open(path, "rb").read()
    big = small_rank(5000)  # 80 kB

    def write_over_the_limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
        return write_outcome(big, path)

    assert as_nobody(write_over_the_limit) == "OSError File too large (os error 27)"
    assert open(path, "rb").read() == old
    assert os.listdir(shared_dir) == ["idx.qbr"]


# Destinations reached through symbolic links, each made in a fresh folder
# that holds a folder "other" with one file "other/real".
SYMLINKS = {
    "link to a file in another folder": [("link", "other/real")],
    "dangling link": [("link", "other/new")],
    "link loop": [("link", "loop"), ("loop", "link")],
    "link to a folder": [("link", "other")],
}


def make_symlink_case(root, case):
    os.makedirs(os.path.join(root, "other"))
    small_rank(5).write(os.path.join(root, "other", "real"))
    for name, target in SYMLINKS[case]:
        os.symlink(target, os.path.join(root, name))
    return os.path.join(root, "link")


def tree(root):
    """Every entry below root: a link's target, a file's bytes, or a folder."""
    entries = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(folder, name)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                entries[rel] = ("link", os.readlink(p))
            elif os.path.isdir(p):
                entries[rel] = ("folder",)
            else:
                entries[rel] = ("file", open(p, "rb").read())
    return entries


def symlink_outcomes(root, case):
    """The outcome of a plain open for writing and of a write through the
    case's link, each in a folder of its own: (outcome, tree before, tree
    after, folder) for each."""
    runs = []
    for action in (open_outcome, lambda p: write_outcome(small_rank(3), p)):
        folder = tempfile.mkdtemp(dir=root)
        path = make_symlink_case(folder, case)
        before = tree(folder)
        outcome = outcome_of(lambda: action(path))
        runs.append((outcome, before, tree(folder), folder))
    return runs


@pytest.mark.parametrize("case", SYMLINKS)
def test_symbolic_links_are_followed_as_a_plain_open_follows_them(case, tmp_path):
    (opened, _, opened_tree, _), (written, before, written_tree, folder) = symlink_outcomes(str(tmp_path), case)
    assert written == opened
    # The same entries: the link stays, and what the open creates the write creates.
    assert {k: v[0] for k, v in written_tree.items()} == {k: v[0] for k, v in opened_tree.items()}
    changed = {k for k in written_tree if written_tree[k] != before.get(k)}
    if written == "written":
        # Only the file the kernel opened gets the new index.
        target = SYMLINKS[case][0][1]
        assert changed == {target}
        assert len(q.Rank.load(os.path.join(folder, target))) == 3
    else:
        assert written_tree == before


NOSYMFOLLOW_RUN = """
import json, sys
sys.path.insert(0, sys.argv[2])
from test_write_safety import SYMLINKS, symlink_outcomes
print(json.dumps({case: [(o, b == a) for o, b, a, _ in symlink_outcomes(sys.argv[1], case)] for case in SYMLINKS}))
"""


def test_a_mount_that_follows_no_symbolic_links_refuses_every_linked_write(tmp_path):
    """On a file system mounted nosymfollow the kernel follows no link (though
    readlink works): every write through a link fails as the open does, and
    changes nothing."""
    mount_point = tmp_path / "mnt"
    mount_point.mkdir()
    script = ('mount -t tmpfs -o nosymfollow tmpfs "$1" || exit 77; shift; exec "$@"')
    run = subprocess.run(
        ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", str(mount_point),
         sys.executable, "-c", NOSYMFOLLOW_RUN, str(mount_point), os.path.dirname(__file__)],
        capture_output=True, text=True, timeout=120)
    if run.returncode != 0 and not run.stdout:
        pytest.skip(f"cannot mount a nosymfollow file system here: {run.stderr.strip().splitlines()[-1:]}")
    assert run.returncode == 0, run.stderr
    loop = "OSError Too many levels of symbolic links (os error 40)"
    assert json.loads(run.stdout) == {case: [[loop, True], [loop, True]] for case in SYMLINKS}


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
