"""Saving over an existing model file: a save that cannot grow the file leaves the old bytes as they
were, whichever way the file is replaced, and a save by the file's owner keeps its set-user-ID and
set-group-ID bits."""
import array
import ctypes
import errno
import fcntl
import os
import shutil
import stat
import subprocess
import sys
import tempfile

import numpy as np
import pytest

import torvo

NOBODY = 65534  # the unprivileged account a root run saves as, where a case needs an owner who is not root
FS_IOC_GETFLAGS = 0x80086601
FS_IOC_SETFLAGS = 0x40086602
FS_IMMUTABLE_FL = 0x10

# The child fits a deep tree (a file far larger than the old one) on the same data as `model_text`,
# then applies the file size limit and the user it is given, and saves.
CHILD = r"""
import os
import resource
import sys
import numpy as np
import torvo
target, limit, user = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(0)
x = rng.normal(size=(2000, 6))
y = (x[:, 0] + np.sin(3 * x[:, 1]) > 0).astype(int)
model = torvo.DecisionTree(max_depth=12)
model.fit(x, y)
if limit >= 0:
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
if user >= 0:
    os.setgroups([])
    os.setgid(user)
    os.setuid(user)
try:
    model.save(target)
    print("saved")
except Exception as error:
    print(f"{type(error).__name__}: {error}")
"""


def model_text(depth, scratch):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(2000, 6))
    y = (x[:, 0] + np.sin(3 * x[:, 1]) > 0).astype(int)
    model = torvo.DecisionTree(max_depth=depth)
    model.fit(x, y)
    path = os.path.join(scratch, f"depth-{depth}.json")
    model.save(path)
    with open(path, "rb") as f:
        text = f.read()
    os.unlink(path)
    return text


@pytest.fixture(scope="module")
def texts():
    scratch = tempfile.mkdtemp(prefix="torvo-texts-")
    try:
        old, new = model_text(2, scratch), model_text(12, scratch)
    finally:
        shutil.rmtree(scratch)
    # The new file needs many more blocks than the old one holds.
    assert len(new) > len(old) + 8 * 4096
    return old, new


def save_in_child(target, limit=-1, user=-1):
    done = subprocess.run([sys.executable, "-c", CHILD, target, str(limit), str(user)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def set_immutable(path, on):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        flags = array.array("i", [0])
        fcntl.ioctl(fd, FS_IOC_GETFLAGS, flags, True)
        flags[0] = flags[0] | FS_IMMUTABLE_FL if on else flags[0] & ~FS_IMMUTABLE_FL
        fcntl.ioctl(fd, FS_IOC_SETFLAGS, flags, True)
    finally:
        os.close(fd)


@pytest.fixture
def workdir():
    # Its own directory, open to other users for passage: a case may save as an unprivileged user.
    root = tempfile.mkdtemp(prefix="torvo-save-")
    os.chmod(root, 0o711)
    cleanups = []
    yield root, cleanups
    for cleanup in reversed(cleanups):
        cleanup()
    for here, dirs, _ in os.walk(root):
        for d in dirs:
            os.chmod(os.path.join(here, d), 0o755)
    shutil.rmtree(root)


def small_filesystem(root, cleanups):
    """A 1 MiB tmpfs under `root`, removed after the test; skips where this run may not mount one."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    point = os.path.join(root, "small")
    os.mkdir(point)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.mount(b"tmpfs", point.encode(), b"tmpfs", 0, b"size=1m,mode=0711") != 0:
        pytest.skip(f"cannot mount a tmpfs here: {os.strerror(ctypes.get_errno())}")
    cleanups.append(lambda: libc.umount2(point.encode(), 2))  # MNT_DETACH
    return point


def fill(directory):
    """Fills the file system holding `directory` to the last block."""
    chunk = b"\0" * 4096
    fd = os.open(os.path.join(directory, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            try:
                os.write(fd, chunk)
            except OSError as error:
                if error.errno != errno.ENOSPC:
                    raise
                break
        while True:  # the last partial block
            try:
                os.write(fd, b"\0")
            except OSError as error:
                if error.errno != errno.ENOSPC:
                    raise
                break
    finally:
        os.close(fd)


def prepare(case, base, old, cleanups):
    """Puts `old` at the path a save of `case` replaces; returns the path and the user to save as (-1: this one)."""
    if case == "plain":
        target = os.path.join(base, "m.json")
        write(target, old)
        return target, -1
    if case == "hard link":
        target = os.path.join(base, "m.json")
        write(target, old)
        os.link(target, os.path.join(base, "m2.json"))
        return target, -1
    if case == "another owner's file":
        if os.geteuid() != 0:
            pytest.skip("a file of another owner that this user may write needs root to make")
        target = os.path.join(base, "m.json")
        write(target, old)
        os.chown(target, NOBODY, NOBODY)
        return target, -1
    if case == "read-only directory":
        shut = os.path.join(base, "shut")
        os.mkdir(shut)
        target = os.path.join(shut, "m.json")
        write(target, old)
        user = -1
        if os.geteuid() == 0:  # root passes over a directory's permission bits
            os.chown(shut, NOBODY, NOBODY)
            os.chown(target, NOBODY, NOBODY)
            user = NOBODY
        os.chmod(shut, 0o555)
        return target, user
    assert case == "immutable directory"
    frozen = os.path.join(base, "frozen")
    os.mkdir(frozen)
    target = os.path.join(frozen, "m.json")
    write(target, old)
    try:
        set_immutable(frozen, True)
    except OSError as error:
        pytest.skip(f"cannot make a directory immutable here: {error}")
    cleanups.append(lambda: set_immutable(frozen, False))
    return target, -1


CASES = ["plain", "hard link", "another owner's file", "read-only directory", "immutable directory"]


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("room", ["file size limit", "full file system"])
def test_a_save_that_cannot_grow_the_file_keeps_the_old_bytes(case, room, texts, workdir):
    old, new = texts
    root, cleanups = workdir
    base = small_filesystem(root, cleanups) if room == "full file system" else root
    target, user = prepare(case, base, old, cleanups)
    if room == "file size limit":
        limit, error = (len(old) + len(new)) // 2, "File too large (os error 27)"
    else:
        fill(base)
        limit, error = -1, "No space left on device (os error 28)"
    names = sorted(os.listdir(os.path.dirname(target)))
    assert save_in_child(target, limit=limit, user=user) == f"RuntimeError: I/O error: {error}"
    assert read(target) == old
    assert sorted(os.listdir(os.path.dirname(target))) == names
    # With room again the same save goes through.
    if room == "full file system":
        os.unlink(os.path.join(base, "filler"))
    assert save_in_child(target, user=user) == "saved"
    assert read(target) == new


@pytest.mark.parametrize("case", ["plain", "hard link", "read-only directory"])
@pytest.mark.parametrize("mode", [0o2750, 0o4755, 0o6755], ids=oct)
@pytest.mark.parametrize("room", ["room", "full file system"])
def test_the_owner_saving_over_a_file_keeps_its_set_id_bits(case, mode, room, texts, workdir):
    old, new = texts
    root, cleanups = workdir
    point = small_filesystem(root, cleanups) if room == "full file system" else root
    base = os.path.join(point, "own")
    os.mkdir(base)
    target, user = prepare(case, base, old, cleanups)
    if os.geteuid() == 0:  # root keeps the bits whatever it writes: the owner saves as an unprivileged user
        for here, dirs, files in os.walk(base):
            for name in [here] + [os.path.join(here, f) for f in files]:
                os.chown(name, NOBODY, NOBODY)
        user = NOBODY
    os.chmod(target, mode)
    if room == "room":
        assert save_in_child(target, user=user) == "saved"
        assert read(target) == new
    else:
        fill(point)
        assert save_in_child(target, user=user) == "RuntimeError: I/O error: No space left on device (os error 28)"
        assert read(target) == old
    assert oct(stat.S_IMODE(os.stat(target).st_mode)) == oct(mode)
