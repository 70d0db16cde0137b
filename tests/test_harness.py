"""The test harness: the private MariaDB server of tools/mariadb_harness.py
ends with the process that started it, however that process ends, and takes
its folders with it (a detached one stays); the children that tests start
never make a test wait for ever."""
from __future__ import annotations

import contextlib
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


# --------------------------------------------------------------------------- signals by process number

@pytest.fixture
def signals_checked(monkeypatch):
    """Records each os.kill or os.killpg sent by number to a process that is
    not this process's unreaped child: such a number may belong to another
    process by then.  Gives the list of those (function, number, signal)."""
    strays = []

    def checked(real):
        def send(pid, sig):
            try:
                os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT | os.WNOHANG)
            except ChildProcessError:
                strays.append((real.__name__, pid, sig))
            return real(pid, sig)
        return send

    monkeypatch.setattr(os, "kill", checked(os.kill))
    monkeypatch.setattr(os, "killpg", checked(os.killpg))
    return strays


def grandchild(path) -> int:
    """A process descriptor of the process whose number the shell wrote into ``path``."""
    deadline = time.monotonic() + 30
    while not (os.path.exists(path) and open(path).read().endswith("\n")):
        assert time.monotonic() < deadline, "no grandchild"
        time.sleep(0.05)
    return os.pidfd_open(int(open(path).read()))


# The leader ends at SIGTERM; what it left in its group ignores SIGTERM.
GROUP = "(trap '' TERM; exec sleep 120) & echo $! > {}; trap 'exit 0' TERM; echo ready; {}"


@needs_pidfd
@pytest.mark.parametrize("who", ["child-ended", "child-running", "server-clean", "server-hard"])
def test_a_group_is_signalled_only_while_its_leader_is_unreaped(tmp_path, spawn, signals_checked, who):
    """The spawn fixture's children and the harness's server are ended with
    their process group, whether the leader has ended already or not, and
    every signal goes to a number that is still theirs."""
    leftover = tmp_path / "grandchild"
    if who.startswith("child"):
        ending = "exit 3" if who == "child-ended" else "sleep 120 & wait"
        child = spawn(["sh", "-c", GROUP.format(leftover, ending)])
        left = grandchild(leftover)
        if who == "child-ended":
            assert child.wait(30) == 3
        child.kill()
        child.kill()
        assert child.poll() == (3 if who == "child-ended" else -signal.SIGKILL)
    else:
        server = subprocess.Popen(["sh", "-c", GROUP.format(leftover, "sleep 120 & wait")],
                                  stdout=subprocess.DEVNULL, start_new_session=True)
        left = grandchild(leftover)
        mariadb_harness._end_group(server, hard=who == "server-hard")
        assert server.returncode in (0, -signal.SIGKILL)
    assert ended(left, 10), "the group's other process still runs"
    assert signals_checked == []


def test_stopping_a_folder_with_no_server_signals_nobody(tmp_path, spawn, signals_checked):
    """A pid file left behind names a process that is not the server (any
    process may have that number by then): stopping the folder leaves it be."""
    other = spawn(["sleep", "120"])
    (tmp_path / "mysqld.pid").write_text(f"{other.pid}\n")
    mariadb_harness.stop(str(tmp_path))
    time.sleep(0.5)
    assert other.poll() is None
    assert signals_checked == []


@needs_pidfd
def test_a_server_that_starts_leaves_the_temporary_files_of_others(tmp_path):
    """Each server has a temporary folder of its own: one that starts clears
    its temporary folder of table files, which would take those of a server
    running beside it (and those of a data folder being made)."""
    import sqlalchemy

    first, second = str(tmp_path / "first"), str(tmp_path / "second")
    try:
        engine = sqlalchemy.create_engine(mariadb_harness.start(first, detach=True, buffer_pool="32M"))
        with engine.connect() as connection:
            tmpdir = connection.execute(sqlalchemy.text("SELECT @@tmpdir")).scalar()
        engine.dispose()
        mine = os.path.join(tmpdir, f"#sql-{os.getpid()}-{tmp_path.name}.frm")
        with open(mine, "w"):
            pass
        try:
            mariadb_harness.start(second, detach=True, buffer_pool="32M")
            assert os.path.exists(mine)
        finally:
            with contextlib.suppress(FileNotFoundError):
                os.remove(mine)
    finally:
        for folder in (first, second):
            mariadb_harness.stop(folder)


def test_an_xdist_worker_gets_a_database_of_its_own_on_a_given_server(db_url):
    """With QUORVEL_TEST_DB_URL naming one database, each worker uses one of
    its own on that server: the workers' markets never mix."""
    import sqlalchemy
    from conftest import _worker_database

    url = _worker_database(db_url, f"gw{os.getpid()}")
    made = sqlalchemy.engine.make_url(url)
    assert made.database == f"{sqlalchemy.engine.make_url(db_url).database}_gw{os.getpid()}"
    engine = sqlalchemy.create_engine(url)
    try:
        with engine.connect() as connection:
            assert connection.execute(sqlalchemy.text("SELECT DATABASE()")).scalar() == made.database
            connection.execute(sqlalchemy.text(f"DROP DATABASE `{made.database}`"))
    finally:
        engine.dispose()


GROUPED_RUN = textwrap.dedent("""
    import os
    import pytest

    def started(name):
        with open(os.environ["STARTS"], "a") as f:
            f.write(f"{os.environ['PYTEST_XDIST_WORKER']} {name}\\n")

    @pytest.fixture(scope="module")
    def shared():
        with open(os.environ["SETUPS"], "a") as f:
            f.write(f"{os.getpid()}\\n")

    @pytest.mark.parametrize("case", range(12))
    def test_shares(shared, case):
        pass

    @pytest.mark.parametrize("case", range(12))
    def test_alone(case):
        started("alone")

    @pytest.mark.slow
    def test_slow():
        started("slow")
""")

# The suite's own grouping hook, without its server: its set-up is not run.
GROUPING_CONFTEST = textwrap.dedent("""
    import importlib.util
    spec = importlib.util.spec_from_file_location("suite_conftest", {conftest!r})
    suite = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(suite)
    pytest_collection_modifyitems = suite.pytest_collection_modifyitems
""")


def test_the_tests_sharing_a_module_fixture_run_in_one_worker(tmp_path, starter_env):
    """Under the test command's --dist loadgroup, a module's fixture is set up
    once for the tests that share it, not once per worker, and a slow test
    is handed out before the others, wherever it stands in its module."""
    (tmp_path / "test_grouped.py").write_text(GROUPED_RUN)
    (tmp_path / "conftest.py").write_text(GROUPING_CONFTEST.format(
        conftest=os.path.join(REPO, "tests", "conftest.py")))
    setups, starts = tmp_path / "setups.txt", tmp_path / "starts.txt"
    result = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", "-n", "3",
                             "--dist", "loadgroup", "--rootdir", str(tmp_path),
                             "-c", os.path.join(REPO, "pyproject.toml"), "test_grouped.py"],
                            env=dict(starter_env, SETUPS=str(setups), STARTS=str(starts)), cwd=tmp_path,
                            capture_output=True, text=True, timeout=240)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert "25 passed" in result.stdout
    assert len(setups.read_text().split()) == 1
    # a worker runs its tests in the order it was given them
    starts = [line.split() for line in starts.read_text().splitlines()]
    worker = next(worker for worker, name in starts if name == "slow")
    assert [name for w, name in starts if w == worker][0] == "slow", starts
