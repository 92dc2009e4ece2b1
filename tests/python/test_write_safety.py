"""write(path) against killed processes and other users' files and directories."""

import contextlib
import ctypes
import dataclasses
import errno
import functools
import hashlib
import json
import os
import resource
import shutil
import signal
import stat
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


# ---- a write leaves the file as a plain open and write would ----------------
#
# Each destination is made twice in fresh folders: one copy gets a plain
# write of the index's bytes through open(O_WRONLY | O_CREAT, 0666), the other
# index.write, by the same user. Everything the two leave must agree but the
# inode numbers and times: owner, group, mode, access lists, extended
# attributes, the mount the path reaches, every entry of the folder.

ROOT = 0
OLD_ROWS, NEW_ROWS = 5, 3


class CannotSetUp(Exception):
    """The machine does not offer what a destination needs."""


def run(*command):
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise CannotSetUp(f"{' '.join(command)}: {done.stderr.strip()}")


def index_bytes(index, folder):
    scratch = os.path.join(tempfile.mkdtemp(dir=folder), "scratch.qbr")
    index.write(scratch)
    with open(scratch, "rb") as f:
        return f.read()


@functools.cache
def old_bytes():
    """The bytes of the index that every destination holds before the write."""
    folder = tempfile.mkdtemp()
    try:
        return index_bytes(small_rank(OLD_ROWS), folder)
    finally:
        shutil.rmtree(folder)


def plain_write(data):
    """A program's write of data: open for writing (creating), write, cut to length."""
    def action(path):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o666)
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.ftruncate(fd, len(data))
        finally:
            os.close(fd)
        return "written"
    return action


def run_as(user, action):
    return outcome_of(action) if user == ROOT else as_nobody(action)


def digest(data):
    return hashlib.sha256(data).hexdigest()


def entry_state(p):
    st = os.lstat(p)
    state = {"uid": st.st_uid, "gid": st.st_gid, "mode": oct(st.st_mode), "nlink": st.st_nlink,
             "xattrs": {n: os.getxattr(p, n, follow_symlinks=False).hex()
                        for n in sorted(os.listxattr(p, follow_symlinks=False))}}
    if stat.S_ISLNK(st.st_mode):
        state["link"] = os.readlink(p)
    elif stat.S_ISREG(st.st_mode):
        with open(p, "rb") as f:
            state["bytes"] = digest(f.read())
    return state


def mount_points():
    with open("/proc/self/mountinfo") as f:
        return {int(fields[0]): fields[4] for fields in (line.split() for line in f)}


def path_state(path, folder):
    """The file the path reaches: its bytes and the mount it is on, or why it reaches none."""
    def reached():
        fd = os.open(path, os.O_PATH)
        try:
            with open(f"/proc/self/fdinfo/{fd}") as f:
                mount_id = int(next(line for line in f if line.startswith("mnt_id:")).split()[1])
        finally:
            os.close(fd)
        with open(path, "rb") as f:
            data = f.read()
        points = mount_points()
        return {"mount": points[mount_id].replace(folder, "."),
                "is a mount point": os.path.realpath(path) in points.values(), "bytes": digest(data)}
    return outcome_of(reached)


def snapshot(folder, path):
    """Every entry below folder, their access lists as getfacl prints them, and the file path reaches."""
    tree = {".": entry_state(folder)}
    for parent, dirs, files in os.walk(folder):
        for name in dirs + files:
            p = os.path.join(parent, name)
            tree[os.path.relpath(p, folder)] = entry_state(p)
    acl = subprocess.run(["getfacl", "-R", "-P", "-n", "--absolute-names", folder],
                         capture_output=True, text=True, check=True).stdout
    return {"tree": tree, "acl": sorted(acl.replace(folder, ".").strip().split("\n\n")),
            "path": path_state(path, folder)}


def file_id(path):
    try:
        st = os.stat(path)
        return [st.st_dev, st.st_ino]
    except OSError:
        return None


# ---- destinations: each setup makes one in a fresh folder and returns the path

def existing_file(uid=ROOT, mode=0o644, folder_owner=ROOT, folder_mode=0o755, then=None):
    """The old index as a file with that owner and mode in a folder with that owner and mode;
    then(folder, path, stack) adds to it."""
    def setup(folder, stack):
        os.chown(folder, folder_owner, folder_owner)
        os.chmod(folder, folder_mode)
        path = os.path.join(folder, "idx.qbr")
        with open(path, "wb") as f:
            f.write(old_bytes())
        os.chown(path, uid, uid)
        os.chmod(path, mode)
        if then is not None:
            then(folder, path, stack)
        return path
    return setup


def new_file(folder, stack):
    return os.path.join(folder, "idx.qbr")


def new_file_in_a_folder_with_a_default_acl(folder, stack):
    default_acl_on_folder(folder, None, stack)
    return new_file(folder, stack)


def access_acl(folder, path, stack):
    run("setfacl", "-m", "u:12345:rw-,g::r--,m::rw-", path)


def default_acl_on_folder(folder, path, stack):
    run("setfacl", "-d", "-m", "u:12345:r--", folder)


def user_xattrs(folder, path, stack):
    os.setxattr(path, "user.quibre-first", b"first value")
    os.setxattr(path, "user.quibre-binary", bytes([0, 255, 1, 0, 128]))


def xattrs_of_every_namespace(folder, path, stack):
    user_xattrs(folder, path, stack)
    os.setxattr(path, "trusted.quibre-test", b"trusted value")
    try:
        os.setxattr(path, "security.quibre-test", b"security value")
    except OSError:
        pass  # a file system may refuse security names it does not know; the others still count


def file_flag(flag):
    def then(folder, path, stack):
        run("chattr", "+" + flag, folder)
        # Cleared again so that the folder can be removed.
        stack.callback(subprocess.run, ["chattr", "-" + flag, folder])
    return then


def bind_mounted_file(folder, stack):
    src, dst = os.path.join(folder, "src.qbr"), os.path.join(folder, "dst.qbr")
    with open(src, "wb") as f:
        f.write(old_bytes())
    with open(dst, "wb") as f:
        f.write(b"covered by the mount")
    run("mount", "--bind", src, dst)
    stack.callback(subprocess.run, ["umount", dst])
    return dst


def new_file_through_anothers_link_in_sticky_folder(folder, stack):
    knob = "/proc/sys/fs/protected_symlinks"
    try:
        with open(knob) as f:
            old = f.read()
        with open(knob, "w") as f:
            f.write("1")
    except OSError as e:
        raise CannotSetUp(f"cannot turn on fs.protected_symlinks: {e}")

    def restore():
        with open(knob, "w") as f:
            f.write(old)
    stack.callback(restore)
    sticky, target = os.path.join(folder, "sticky"), os.path.join(folder, "target")
    os.mkdir(sticky)
    os.chmod(sticky, 0o1777)
    os.mkdir(target)
    link = os.path.join(sticky, "link")
    os.symlink("../target", link)
    os.lchown(link, NOBODY, NOBODY)
    return os.path.join(link, "new.qbr")


def regular_file_with_a_slash(folder, stack):
    with open(os.path.join(folder, "f"), "wb") as f:
        f.write(old_bytes())
    return os.path.join(folder, "f") + "/"


@dataclasses.dataclass
class Destination:
    setup: object  # setup(folder, stack) makes the destination in folder and returns its path
    user: int = ROOT  # who writes
    expected: str = "written"  # the plain write's outcome
    in_mount_namespace: bool = False
    # The path must reach the very file it reached before (nothing can be renamed over a mount point).
    same_file: bool = False


DESTINATIONS = {
    "root's file": Destination(existing_file()),
    "a new file": Destination(new_file),
    "a new file in a folder with a default ACL": Destination(new_file_in_a_folder_with_a_default_acl),
    "nobody's file in nobody's folder": Destination(existing_file(NOBODY, folder_owner=NOBODY), NOBODY),
    "a file with an access ACL": Destination(existing_file(then=access_acl)),
    "nobody's file with an access ACL in nobody's folder":
        Destination(existing_file(NOBODY, folder_owner=NOBODY, then=access_acl), NOBODY),
    "a file without ACL in a folder with a default ACL": Destination(existing_file(then=default_acl_on_folder)),
    "a file with user, trusted and security xattrs": Destination(existing_file(then=xattrs_of_every_namespace)),
    "nobody's file with user xattrs in nobody's folder":
        Destination(existing_file(NOBODY, folder_owner=NOBODY, then=user_xattrs), NOBODY),
    "nobody's write-only file with a user xattr in nobody's folder":
        Destination(existing_file(NOBODY, 0o200, folder_owner=NOBODY, then=user_xattrs), NOBODY),
    "root's 0666 file in nobody's folder, by nobody":
        Destination(existing_file(mode=0o666, folder_owner=NOBODY), NOBODY),
    "root's 0666 file in root's sticky world-writable folder, by nobody":
        Destination(existing_file(mode=0o666, folder_mode=0o1777), NOBODY),
    "a file bind-mounted over another": Destination(bind_mounted_file, in_mount_namespace=True, same_file=True),
    "a file in an append-only folder": Destination(existing_file(then=file_flag("a"))),
    "a writable file in an immutable folder": Destination(existing_file(then=file_flag("i"))),
    "a new file through another user's link in a sticky folder, protected_symlinks on":
        Destination(new_file_through_anothers_link_in_sticky_folder),
    "a regular file's name with a trailing slash":
        Destination(regular_file_with_a_slash, expected="OSError Is a directory (os error 21)"),
}


def compare_destination(case, base):
    """For the plain write and for index.write, each on a fresh copy of the
    destination: the outcome, the snapshots before and after, and whether the
    path still reaches the same file."""
    destination = DESTINATIONS[case]
    index = small_rank(NEW_ROWS)
    new = index_bytes(index, base)
    runs = {}
    with contextlib.ExitStack() as stack:
        for half, action in (("plain", plain_write(new)), ("index", lambda p: write_outcome(index, p))):
            folder = tempfile.mkdtemp(dir=base)
            os.chmod(folder, 0o755)
            path = destination.setup(folder, stack)
            before, before_id = snapshot(folder, path), file_id(path)
            outcome = run_as(destination.user, lambda: action(path))
            runs[half] = {"outcome": outcome, "before": before, "after": snapshot(folder, path),
                          "same file": file_id(path) == before_id}
    runs["new bytes"] = digest(new)
    return runs


# Runs one function of this module with the arguments given and prints its JSON result.
NAMESPACE_RUN = """
import json, sys
sys.path.insert(0, sys.argv[1])
import test_write_safety as t
try:
    print(json.dumps(getattr(t, sys.argv[2])(*sys.argv[3:])))
except t.CannotSetUp as e:
    print(json.dumps({"cannot set up": str(e)}))
"""


def in_mount_namespace(function, *args):
    """What function(*args) of this module returns, run in a child in a
    private mount namespace (its mounts vanish with it); skips where the child
    has no namespace or cannot set up."""
    done = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-c", NAMESPACE_RUN,
                           os.path.dirname(__file__), function, *args], capture_output=True, text=True, timeout=300)
    if done.returncode != 0 and not done.stdout:
        pytest.skip(f"no private mount namespace here: {done.stderr.strip().splitlines()[-1:]}")
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    if "cannot set up" in result:
        pytest.skip(result["cannot set up"])
    return result


@needs_root
@pytest.mark.parametrize("case", DESTINATIONS)
def test_a_write_leaves_the_file_as_a_plain_write_leaves_it(case, shared_dir):
    destination = DESTINATIONS[case]
    if destination.in_mount_namespace:
        runs = in_mount_namespace("compare_destination", case, shared_dir)
    else:
        try:
            runs = compare_destination(case, shared_dir)
        except CannotSetUp as e:
            pytest.skip(str(e))
    plain, written = runs["plain"], runs["index"]
    # The two copies start alike, and the plain write does what it should.
    assert written["before"] == plain["before"]
    assert plain["outcome"] == destination.expected
    if plain["outcome"] == "written":
        assert plain["after"]["path"]["bytes"] == runs["new bytes"]
    # The write does what the plain write does, and leaves what it leaves.
    assert written["outcome"] == plain["outcome"]
    assert sorted(written["after"]["tree"]) == sorted(plain["after"]["tree"])
    assert written["after"]["path"] == plain["after"]["path"]
    assert written["after"]["acl"] == plain["after"]["acl"]
    assert written["after"]["tree"] == plain["after"]["tree"]
    if destination.same_file:
        assert plain["same file"] and written["same file"]


@needs_root
def test_a_replaced_file_leaves_its_other_hard_link_with_the_old_contents(tmp_path):
    """The one departure from a plain write: the new file is a file of its
    own, so another name of the old file keeps the old bytes."""
    path, other = tmp_path / "idx.qbr", tmp_path / "other.qbr"
    small_rank(OLD_ROWS).write(str(path))
    old = path.read_bytes()
    os.link(path, other)
    small_rank(NEW_ROWS).write(str(path))
    assert other.read_bytes() == old
    assert len(q.Rank.load(str(path))) == NEW_ROWS
    assert (os.stat(path).st_nlink, os.stat(other).st_nlink) == (1, 1)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["idx.qbr", "other.qbr"]


# ---- in place without a way to reserve room ----------------------------------

ROOMLESS = {
    "over the file-size limit": "OSError File too large (os error 27)",
    "on a full file system": "OSError No space left on device (os error 28)",
}
FILE_SIZE_LIMIT = 64 << 10


def fallocate_error(folder):
    """The error number fallocate(2) gives in folder's file system, 0 where it works."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_int64]
    path = os.path.join(folder, "probe")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        return 0 if libc.fallocate(fd, 0, 0, 4096) == 0 else ctypes.get_errno()
    finally:
        os.close(fd)
        os.unlink(path)


def fill(folder, room):
    """Fills folder's file system up to about room bytes."""
    filler = os.path.join(folder, "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        # Ever smaller blocks take up what a larger block could not.
        for size in (64 << 10, 4 << 10, 1 << 10, 1):
            with contextlib.suppress(OSError):
                while True:
                    os.write(fd, bytes(size))
        os.ftruncate(fd, max(0, os.fstat(fd).st_size - room))
    finally:
        os.close(fd)
    fs = os.statvfs(folder)
    return fs.f_bavail * fs.f_frsize


def in_place_without_room(case, base):
    """On a small ext2 file system (no fallocate), two copies of nobody's file
    in root's folder, which nobody can only write in place: the outcome and the
    snapshots before and after of a plain write and of index.write, both as
    nobody, the one case's room short of what the new file needs."""
    image, mnt = os.path.join(base, "ext2.img"), os.path.join(base, "mnt")
    with open(image, "wb") as f:
        f.truncate(8 << 20)
    run("mkfs.ext2", "-q", "-F", "-m", "0", image)
    os.mkdir(mnt)
    run("mount", "-o", "loop", image, mnt)
    try:
        index = small_rank(5000)
        new = index_bytes(index, base)
        copies = {}
        for half in ("index", "plain"):
            folder = tempfile.mkdtemp(dir=mnt)
            os.chmod(folder, 0o755)
            copies[half] = (folder, existing_file(NOBODY)(folder, None))
        result = {"fallocate": fallocate_error(mnt), "new size": len(new), "old size": len(old_bytes())}
        if case == "on a full file system":
            result["room"] = fill(mnt, (len(new) - len(old_bytes())) // 2)

        def limited(action, path):
            if case == "over the file-size limit":
                resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, FILE_SIZE_LIMIT))
            return action(path)
        # The write goes first, so that it meets the room the fill left.
        for half, action in (("index", lambda p: write_outcome(index, p)), ("plain", plain_write(new))):
            folder, path = copies[half]
            before = snapshot(folder, path)
            outcome = as_nobody(lambda: limited(action, path))
            result[half] = {"outcome": outcome, "before": before, "after": snapshot(folder, path)}
        return result
    finally:
        subprocess.run(["umount", mnt])


@needs_root
@pytest.mark.parametrize("case", ROOMLESS)
def test_an_in_place_write_without_room_keeps_the_old_file(case, shared_dir):
    """Where the file system cannot reserve the new length, an in-place write
    that runs out of room leaves the old bytes and length, where a plain write
    leaves a damaged file."""
    result = in_mount_namespace("in_place_without_room", case, shared_dir)
    assert result["fallocate"] == errno.EOPNOTSUPP
    assert result["new size"] > FILE_SIZE_LIMIT
    if "room" in result:
        assert 0 < result["room"] < result["new size"] - result["old size"]
    plain, written = result["plain"], result["index"]
    assert plain["outcome"] == ROOMLESS[case]
    assert plain["after"]["path"] != plain["before"]["path"]
    assert written["outcome"] == ROOMLESS[case]
    assert written["after"] == written["before"]


# ---- two writers and a loader ------------------------------------------------

# Writes the index at argv[1] to argv[2] over and over until argv[3] exists.
WRITE_UNTIL_STOPPED = (
    "import os, sys, quibre._quibre as q\n"
    "index = q.Rank.load(sys.argv[1])\n"
    "while not os.path.exists(sys.argv[3]):\n"
    "    index.write(sys.argv[2])\n"
)

# Loads argv[1] over and over for argv[2] seconds; each load must give one
# of the indexes at argv[4:] exactly (compared by its written bytes, through
# the scratch path argv[3]). Prints the counts and the first few failures.
LOAD_FOR_A_WHILE = """
import json, sys, time, quibre._quibre as q
path, seconds, scratch, sources = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4:]
allowed = {}
for source in sources:
    allowed[open(source, "rb").read()] = len(q.Rank.load(source))
loads, seen, failures = 0, set(), []
end = time.monotonic() + seconds
while time.monotonic() < end:
    loads += 1
    try:
        index = q.Rank.load(path)
    except OSError as e:
        failures.append(str(e))
        continue
    index.write(scratch)
    data = open(scratch, "rb").read()
    if allowed.get(data) != len(index):
        failures.append(f"a load of {len(index)} rows that is neither index")
    else:
        seen.add(len(index))
print(json.dumps({"loads": loads, "seen": sorted(seen), "failures": len(failures), "first": failures[:5]}))
"""


def test_two_writers_and_a_loader_see_only_whole_files(tmp_path):
    sources, dest = tmp_path / "sources", tmp_path / "dest"
    sources.mkdir()
    dest.mkdir()
    names = []
    for rows in (3000, 2000):
        index = q.Rank(128)
        index.add(np.random.default_rng(rows).standard_normal((rows, 128)).astype(np.float32))
        names.append(str(sources / f"{rows}.qbr"))
        index.write(names[-1])
    path, stop = str(dest / "idx.qbr"), str(sources / "stop")
    shutil.copyfile(names[0], path)
    writers = [subprocess.Popen([sys.executable, "-c", WRITE_UNTIL_STOPPED, source, path, stop])
               for source in names]
    try:
        loader = subprocess.run([sys.executable, "-c", LOAD_FOR_A_WHILE, path, "3", str(sources / "scratch.qbr"),
                                 *names], capture_output=True, text=True, timeout=120)
    finally:
        open(stop, "w").close()
        codes = [w.wait(timeout=60) for w in writers]
    assert loader.returncode == 0, loader.stderr
    result = json.loads(loader.stdout)
    assert result["loads"] > 0
    assert (result["failures"], result["first"]) == (0, [])
    assert codes == [0, 0]
    assert os.listdir(dest) == ["idx.qbr"]
