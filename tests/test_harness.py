"""The test harness: the private MariaDB server of tools/mariadb_harness.py
ends with the process that started it, however that process ends, and takes
its folders with it (a detached one stays); the children that tests start
never make a test wait for ever."""
from __future__ import annotations

import os
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from tools import mariadb_harness

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

STARTER = textwrap.dedent("""
    import os, sys, time
    from tools import mariadb_harness

    folder, what, end = sys.argv[1:]
    if what == "server":
        mariadb_harness.start(os.path.join(folder, "server"), buffer_pool="32M", remove=[folder])
    else:
        mariadb_harness.remove_on_exit(folder)
    print("started", flush=True)
    go = os.path.join(os.path.dirname(folder), "go")
    for _ in range(1200):      # till the test has looked (or a signal)
        if os.path.exists(go):
            break
        time.sleep(0.1)
    if end == "raise":
        raise RuntimeError("the starter fails")
""")


def server_of(basedir: str) -> int:
    """A process descriptor of the server running in ``basedir``: it turns
    readable once that very process has ended (a later one of the same
    number aside)."""
    with open(os.path.join(basedir, "mysqld.pid")) as fh:
        return os.pidfd_open(int(fh.read()))


def ended(pidfd: int, seconds: float = 30.0) -> bool:
    try:
        return bool(select.select([pidfd], [], [], seconds)[0])
    finally:
        os.close(pidfd)


def removed(folder: str, seconds: float = 30.0) -> bool:
    deadline = time.monotonic() + seconds
    while os.path.exists(folder):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


needs_pidfd = pytest.mark.skipif(not hasattr(os, "pidfd_open"), reason="process descriptors (Linux)")


@pytest.fixture
def starter_env(python_env):
    """The repository (for its tools) after the package that is tested, so that
    a clean checkout's quorvel/ never shadows the installed one."""
    return dict(python_env, PYTHONPATH=os.pathsep.join([python_env["PYTHONPATH"], REPO]))


@needs_pidfd
@pytest.mark.parametrize("what", ["server", "folder"])
@pytest.mark.parametrize("end, status", [
    ("SIGKILL", -signal.SIGKILL),
    ("SIGTERM", -signal.SIGTERM),
    ("SIGINT", -signal.SIGINT),
    ("exit", 0),
    ("raise", 1),
])
def test_the_server_and_its_folders_end_with_the_starter(tmp_path, spawn, starter_env, what, end, status):
    """However the starting process ends, the server it started (a small one
    here) has ended and the folders named for removal are gone; so is a
    folder given alone."""
    folder = str(tmp_path / "harness")
    os.mkdir(folder)
    child = spawn([sys.executable, "-c", STARTER, folder, what, end], env=starter_env, cwd=tmp_path)
    child.line("started")
    if what == "server":
        server = server_of(os.path.join(folder, "server"))
        mariadb_harness._client(os.path.join(folder, "server"), "SELECT 1")  # it answers
    if end.startswith("SIG"):
        # Ctrl-C goes to the starter's whole process group, as a terminal sends it.
        os.killpg(child.pid, getattr(signal, end))
    else:
        (tmp_path / "go").touch()
    assert child.wait(60) == status, child.err
    if what == "server":
        assert ended(server)
    assert removed(folder), os.listdir(folder)


@needs_pidfd
def test_a_detached_server_outlives_its_starter(tmp_path):
    """The command line's start leaves the server running, and its stop ends
    it; the data stays for the next start."""
    folder = str(tmp_path / "detached")
    script = os.path.join(REPO, "tools", "mariadb_harness.py")
    try:
        done = subprocess.run([sys.executable, script, "start", folder], capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == mariadb_harness.url_for(folder)
        server = server_of(folder)
        time.sleep(1)
        mariadb_harness._client(folder, "SELECT 1")
    finally:
        subprocess.run([sys.executable, script, "stop", folder], capture_output=True, timeout=120)
    assert ended(server)
    assert os.path.isdir(os.path.join(folder, "data", "quorvel"))
    with pytest.raises(ValueError, match="detached"):
        mariadb_harness.start(folder, detach=True, remove=[folder])


TEST_RUN = textwrap.dedent("""
    import time

    def test_waits(quorvel_home, market):
        print("home", quorvel_home, flush=True)
        time.sleep(120)
""")


@needs_pidfd
@pytest.mark.parametrize("how", ["SIGTERM", "SIGKILL"])
def test_a_stopped_test_run_leaves_no_server(tmp_path, spawn, starter_env, how):
    """A test run of this suite's set-up (its own server and tiny market),
    stopped in a test as a time limit stops it: its server and its home
    folder go."""
    (tmp_path / "test_run.py").write_text(TEST_RUN)
    env = dict(starter_env,
               PYTHONPATH=os.pathsep.join([starter_env["PYTHONPATH"], os.path.join(REPO, "tests")]))
    env.pop("QUORVEL_TEST_DB_URL", None)
    child = spawn([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", "-s", "-p", "conftest",
                   "--rootdir", str(tmp_path), "-c", os.path.join(REPO, "pyproject.toml"), "test_run.py"],
                  env=env, cwd=tmp_path)
    home = child.line("home ", timeout=240)[len("home "):].strip()
    server = server_of(os.path.join(home, "mariadb"))
    child.send_signal(getattr(signal, how))
    assert child.wait(60) == -getattr(signal, how)
    assert ended(server)
    assert removed(home), os.listdir(home)


# --------------------------------------------------------------------------- children of tests

def test_a_child_writing_much_to_stderr_is_read_and_bounded(spawn):
    """A pipe read only for stdout blocks a child that fills stderr, and the
    test that waits for its line with it: files take any amount."""
    script = ("import sys, time\n"
              "sys.stderr.write('x' * 1_000_000)\n"
              "print('ready', flush=True)\n"
              "time.sleep(120)\n")
    child = spawn([sys.executable, "-c", script])
    assert child.line("ready", timeout=60) == "ready\n"
    assert len(child.err) == 1_000_000
    started = time.monotonic()
    with pytest.raises(pytest.fail.Exception, match="did not end within 0.5 s"):
        child.wait(0.5)
    assert child.poll() == -signal.SIGKILL and time.monotonic() - started < 30


def _sleep(seconds):
    time.sleep(seconds)
    return seconds


def test_a_failing_pool_block_does_not_wait_for_a_hung_worker(process_pool):
    import concurrent.futures
    import multiprocessing

    started = time.monotonic()
    with pytest.raises(concurrent.futures.TimeoutError):
        with process_pool(1, multiprocessing.get_context("fork")) as pool:
            hung = pool.submit(_sleep, 120)
            workers = list(pool._processes.values())
            hung.result(timeout=0.5)
    assert time.monotonic() - started < 30
    assert workers and not any(worker.is_alive() for worker in workers)
