"""scripts/setup says each step as it starts; scripts/build shows the compile's [n/N] lines on a
terminal only, so a log (CI) stays one line a step, and a failed build shows its whole output. Setup
needs root or a sudo without a password only for GoogleTest, and stops saying so when it has neither:
the optional ccache is installed where that needs no password, and setup goes on without it otherwise.

The scripts run from a copy in a temporary folder, with stand-ins for python3, apt-get, sudo and
ccache first on PATH: nothing is installed or compiled."""
import os
import pathlib
import pty
import shutil
import subprocess
import tempfile

import pytest

SCRIPTS = pathlib.Path(__file__).resolve().parents[2] / "scripts"

# Stands in for `python3 -m pip ...`: a verbose install prints a build's lines, as pip -v passes on
# the compile's; FAKE_BUILD_FAILS makes that build fail.
FAKE_PYTHON = """#!/bin/sh
case " $* " in
  *" -v "*)
    echo "Processing ."
    echo "  [1/3] Building CXX object src/a.cpp.o"
    echo "  [2/3] Building CXX object src/b.cpp.o"
    if [ -n "$FAKE_BUILD_FAILS" ]; then echo "src/c.cpp:1: error: boom"; exit 1; fi
    echo "  [3/3] Linking CXX shared module _torvo.so" ;;
esac
exit 0
"""


@pytest.fixture
def checkout(tmp_path):
    if not (SCRIPTS / "setup").exists():
        pytest.skip("scripts not beside the tests")
    repo = tmp_path / "repo"
    (repo / "scripts").mkdir(parents=True)
    for name in ("setup", "build"):
        shutil.copy(SCRIPTS / name, repo / "scripts" / name)
    tools = tmp_path / "bin"
    tools.mkdir()
    for name, text in [("python3", FAKE_PYTHON), ("apt-get", "#!/bin/sh\nexit 0\n"),
                       ("ccache", "#!/bin/sh\nexit 0\n"), ("sudo", '#!/bin/sh\nexec "$@"\n')]:
        (tools / name).write_text(text)
        (tools / name).chmod(0o755)
    env = {k: v for k, v in os.environ.items() if k != "FAKE_BUILD_FAILS"}
    env["PATH"] = f"{tools}{os.pathsep}{env.get('PATH', '')}"
    return repo, env


def run_on_terminal(argv, cwd, env):
    """Runs `argv` with its stdout and stderr on a pseudo-terminal; returns (exit code, output)."""
    leader, follower = pty.openpty()
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=follower,
                            stderr=follower)
    os.close(follower)
    chunks = []
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:  # the terminal closes once the script and its children are done
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(leader)
    return proc.wait(), b"".join(chunks).decode()


def test_setup_in_a_log_says_each_step_on_one_line(checkout):
    repo, env = checkout
    done = subprocess.run(["bash", "scripts/setup"], cwd=repo, env=env, capture_output=True,
                          text=True, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    packages = ("GoogleTest and ccache are present" if os.path.exists("/usr/include/gtest/gtest.h")
                else "installing libgtest-dev with apt-get")
    assert done.stdout.splitlines() == [
        f"scripts/setup: system packages: {packages}",
        "scripts/setup: tools: installing pip, CMake, Ninja, scikit-build-core, pybind11, oneTBB, "
        "NumPy and pytest from PyPI",
        "scripts/build: compiling and installing torvo",
        "scripts/setup: done: bash scripts/test runs the tests",
    ]
    assert "[1/3]" not in done.stdout + done.stderr


def test_build_on_a_terminal_shows_the_compile_progress_in_place(checkout):
    repo, env = checkout
    code, out = run_on_terminal(["bash", "scripts/build"], repo, env)
    assert code == 0, out
    assert out.startswith("scripts/build: compiling and installing torvo")
    # Each [n/N] line overwrites the one before; the build's other lines are not shown.
    for n in (1, 2, 3):
        assert f"\r\x1b[K[{n}/3] " in out
    assert "Processing ." not in out
    assert out.endswith("\r\x1b[K")


def test_a_failed_build_on_a_terminal_shows_its_whole_output(checkout):
    repo, env = checkout
    env["FAKE_BUILD_FAILS"] = "1"
    code, out = run_on_terminal(["bash", "scripts/build"], repo, env)
    assert code == 1
    assert "Processing ." in out and "src/c.cpp:1: error: boom" in out
    assert out.rstrip().endswith("scripts/build: failed; the build's output is above")


# The system-package step alone: setup runs with nothing on PATH but bash, dirname, true and stand-ins
# for id, sudo, apt-get and python3 (so no ccache). FAKE_UID is the user; FAKE_SUDO "none" stands for a
# sudo that asks for a password (which no test can type); FAKE_APT_FAILS makes every apt-get call fail.
# TORVO_GTEST_HEADER is the header setup looks for: present unless a test says otherwise.
FAKE_ID = """#!/bin/sh
[ "$1" = -u ] && echo "$FAKE_UID"
"""
FAKE_SUDO = """#!/bin/sh
echo "sudo $*" >> "$CALLS"
if [ "$FAKE_SUDO" = none ]; then echo "sudo: a password is required" >&2; exit 1; fi
[ "$1" = -n ] && shift
FAKE_VIA_SUDO=1 exec "$@"
"""
FAKE_APT = """#!/bin/sh
[ -n "$FAKE_VIA_SUDO" ] || echo "apt-get $*" >> "$CALLS"
[ -z "$FAKE_APT_FAILS" ]
"""
INSTALL_CCACHE = "apt-get install -y -qq ccache"
WITHOUT_CCACHE = "going on without it: rebuilds will not be cached"


@pytest.fixture
def bare_checkout(checkout, tmp_path):
    repo, _ = checkout
    tools = tmp_path / "bare"
    tools.mkdir()
    for name in ("bash", "dirname", "true"):
        (tools / name).symlink_to(shutil.which(name))
    for name, text in [("python3", FAKE_PYTHON), ("id", FAKE_ID), ("sudo", FAKE_SUDO), ("apt-get", FAKE_APT)]:
        (tools / name).write_text(text)
        (tools / name).chmod(0o755)
    header = tmp_path / "gtest.h"
    header.write_text("")
    env = {"PATH": str(tools), "CALLS": str(tmp_path / "calls"), "HOME": str(tmp_path),
           "TORVO_GTEST_HEADER": str(header)}
    return repo, env, tmp_path / "calls"


def calls_made(calls_file):
    return calls_file.read_text().splitlines() if calls_file.exists() else []


@pytest.mark.parametrize(
    "uid, sudo, apt_fails, calls, says",
    [
        ("1000", "none", "", ["sudo -n true"],
         [f"installing ccache needs root or a sudo without a password; {WITHOUT_CCACHE}"]),
        ("1000", "nopasswd", "", ["sudo -n true", "sudo apt-get update -qq", f"sudo {INSTALL_CCACHE}"],
         ["installing ccache with apt-get"]),
        ("0", "none", "", ["apt-get update -qq", INSTALL_CCACHE], ["installing ccache with apt-get"]),
        ("0", "none", "1", ["apt-get update -qq"],
         ["installing ccache with apt-get", f"ccache could not be installed; {WITHOUT_CCACHE}"]),
    ],
    ids=["user without sudo", "user with sudo", "root", "root, apt-get fails"],
)
def test_setup_installs_the_optional_ccache_only_where_it_can(bare_checkout, uid, sudo, apt_fails, calls, says):
    repo, env, calls_file = bare_checkout
    env.update(FAKE_UID=uid, FAKE_SUDO=sudo, FAKE_APT_FAILS=apt_fails)
    done = subprocess.run(["bash", "scripts/setup"], cwd=repo, env=env, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert lines[:len(says)] == [f"scripts/setup: system packages: {s}" for s in says]
    assert lines[len(says)].startswith("scripts/setup: tools: ")
    assert lines[-1] == "scripts/setup: done: bash scripts/test runs the tests"
    assert calls_file.read_text().splitlines() == calls


GTEST_STOP = ("scripts/setup: system packages: GoogleTest is missing, and installing libgtest-dev needs root or a "
              "sudo without a password; install libgtest-dev (apt-get install libgtest-dev, as root) and run "
              "scripts/setup again\n")
INSTALL_GTEST = "apt-get install -y -qq libgtest-dev"


@pytest.mark.parametrize(
    "uid, sudo, calls",
    [
        ("1000", None, None),
        ("1000", "none", None),
        ("1000", "nopasswd", ["sudo -n true", "sudo apt-get update -qq", f"sudo {INSTALL_GTEST}", "sudo -n true",
                              f"sudo {INSTALL_CCACHE}"]),
        ("0", "none", ["apt-get update -qq", INSTALL_GTEST, INSTALL_CCACHE]),
    ],
    ids=["user without sudo", "user whose sudo asks a password", "user with sudo", "root"],
)
def test_setup_without_googletest_installs_it_or_stops_naming_what_that_needs(bare_checkout, tmp_path, uid, sudo,
                                                                            calls):
    # calls None: setup must stop before it installs anything.
    repo, env, calls_file = bare_checkout
    env.update(FAKE_UID=uid, FAKE_SUDO=sudo or "", TORVO_GTEST_HEADER=str(tmp_path / "missing" / "gtest.h"))
    if sudo is None:
        (pathlib.Path(env["PATH"]) / "sudo").unlink()
    done = subprocess.run(["bash", "scripts/setup"], cwd=repo, env=env, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    if calls is None:
        assert (done.returncode, done.stdout, done.stderr) == (1, "", GTEST_STOP)
        assert calls_made(calls_file) == ([] if sudo is None else ["sudo -n true"])
    else:
        assert done.returncode == 0, done.stdout + done.stderr
        assert done.stdout.splitlines()[0] == "scripts/setup: system packages: installing libgtest-dev with apt-get"
        assert calls_made(calls_file) == calls


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="needs root to become another user")
def test_setup_as_an_unprivileged_user_without_sudo_or_googletest_stops_naming_what_that_needs():
    # A real user without root (nobody), with no sudo on PATH: nothing else is needed to reach the stop,
    # and a setup that went past it would fail on the missing python3 and apt-get instead.
    if not (SCRIPTS / "setup").exists():
        pytest.skip("scripts not beside the tests")
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        root.chmod(0o755)  # readable by nobody
        (root / "scripts").mkdir()
        shutil.copy(SCRIPTS / "setup", root / "scripts" / "setup")
        tools = root / "bin"
        tools.mkdir()
        for name in ("bash", "dirname", "true", "id"):
            (tools / name).symlink_to(shutil.which(name))

        def become_nobody():
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)

        env = {"PATH": str(tools), "HOME": str(root), "TORVO_GTEST_HEADER": str(root / "missing" / "gtest.h")}
        done = subprocess.run(["bash", "scripts/setup"], cwd=root, env=env, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, preexec_fn=become_nobody, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (1, "", GTEST_STOP)
