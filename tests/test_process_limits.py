"""A run where processes are scarce (a container's pids limit, systemd's
TasksMax, a user's RLIMIT_NPROC, which count threads too).

Each run here works in a pids cgroup of its test's own, whose limit drops to
what the run holds right before it starts one kind of process or thread: a
builder's pool worker or its pool's manager thread, a thread pool's worker,
a figure worker, the browser's watcher or its driver.  The run stops within
seconds in one line naming what could not start and the limit, no traceback;
what it started is ended (nothing is left in the cgroup, no browser folder),
the publish lock goes with it, and once the limit is lifted the next run on
that home publishes."""
from __future__ import annotations

import fcntl
import os
import shutil
import signal
import sys
import textwrap
import time
import uuid

import pytest


LATEST = "20240628"
PIDS = "/sys/fs/cgroup/pids"
LIMIT = "could not be started: the processes this user or container may run are used up (RLIMIT_NPROC, a pids limit)"

# From a sitecustomize module of the job's process (python -m quorvel
# publish): QUORVEL_TEST_SCARCE names a kind of HOOKS, whose calls are
# awaited in turn (each one arms the next); at the first call of the last
# one the cgroup QUORVEL_TEST_PIDS may hold only what it holds then and
# QUORVEL_TEST_SPARE more.
SCARCE = textwrap.dedent("""
    import importlib, os, sys

    HOOKS = {
        "pool worker": ["concurrent.futures:ProcessPoolExecutor.submit"],
        "manager thread": ["concurrent.futures:ProcessPoolExecutor.submit", "threading:Thread.start"],
        "thread pool": ["concurrent.futures:ThreadPoolExecutor.submit"],
        "figure worker": ["quorvel.tradeStrategy.selvane:visualStock.plotStrategyFigure",
                          "quorvel.utils.utils:figure_workers"],
        "browser": ["quorvel.tradeStrategy.selvane:visualStock.getWebDriver"],
    }

    def scarce():
        folder = os.environ["QUORVEL_TEST_PIDS"]
        with open(os.path.join(folder, "pids.current")) as current:
            count = int(current.read())
        with open(os.path.join(folder, "pids.max"), "w") as limit:
            limit.write(str(count + int(os.environ["QUORVEL_TEST_SPARE"])))

    def arm(paths):
        module, _, names = paths[0].partition(":")
        owner = importlib.import_module(module)
        *parents, name = names.split(".")
        for parent in parents:
            owner = getattr(owner, parent)
        real = getattr(owner, name)

        def first(*args, **kwargs):
            setattr(owner, name, real)
            arm(paths[1:]) if paths[1:] else scarce()
            return real(*args, **kwargs)

        setattr(owner, name, first)

    kind = os.environ.get("QUORVEL_TEST_SCARCE")
    if kind and sys.argv[1:] == ["publish"]:
        arm(HOOKS[kind])
""")


@pytest.fixture
def pids_cgroup():
    """A pids cgroup of this test's own (skipped where none can be made);
    whatever is left in it is killed and the cgroup removed however the test
    ends."""
    folder = os.path.join(PIDS, f"quorvel-test-{os.getpid()}-{uuid.uuid4().hex[:8]}")
    try:
        os.mkdir(folder)
    except OSError as exc:
        pytest.skip(f"no pids cgroup can be made here ({PIDS}): {exc}")
    yield folder
    deadline = time.monotonic() + 30
    while True:
        for pid in _members(folder):
            try:
                pidfd = os.pidfd_open(pid)
            except OSError:
                continue   # gone (or no descriptors here: the removal below then fails)
            try:
                # Still listed once held: the descriptor is the member's, not
                # that of a process that took its number since.
                if pid in _members(folder):
                    signal.pidfd_send_signal(pidfd, signal.SIGKILL)
            finally:
                os.close(pidfd)
        try:
            os.rmdir(folder)
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
        time.sleep(0.1)


def _members(folder) -> list:
    with open(os.path.join(folder, "cgroup.procs")) as procs:
        return [int(pid) for pid in procs.read().split()]


def _left(folder, seconds=30) -> list:
    """The processes still in the cgroup after up to `seconds` (the
    browser's watcher removes its folder after the run has ended)."""
    deadline = time.monotonic() + seconds
    while _members(folder) and time.monotonic() < deadline:
        time.sleep(0.1)
    return _members(folder)


# again: the next run is made whole where the stop leaves the most behind
# (no table yet; every table but no figure); elsewhere the home's lock is
# seen free.
@pytest.mark.slow
@pytest.mark.parametrize("kind, spare, settings, what, again", [
    # The first worker of the first builder's pool.
    ("pool worker", 0, {}, "getStockProperty: a worker process ", True),
    # Every worker started, then the pool's own thread: the workers, which
    # no one would lead out, are ended and reaped.
    ("manager thread", 0, {}, "getStockProperty: the pool's manager thread ", False),
    ("thread pool", 0, {}, "getTradeDistributionTable: a worker thread ", False),
    # The first figure worker draws; the next cannot start.
    ("figure worker", 1, {"QUORVEL_FIGURE_WORKERS": "2"}, "the worker process drawing ", False),
    ("browser", 0, {}, "The browser's watcher process ", False),
    # The watcher and its folder are there when the driver cannot start.
    ("browser", 1, {}, "The browser driver ", True),
])
def test_a_process_or_thread_that_cannot_start_stops_the_run_in_one_line(
        sqlite_market, tmp_path, short_tmp, python_env, pids_cgroup, spawn, kind, spare, settings, what, again):
    source, manifest = sqlite_market
    home = tmp_path / "home"
    home.mkdir()
    shutil.copytree(source / "db_logs", home / "db_logs")
    shutil.copy(source / "market.db", home / "market.db")
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(SCARCE, encoding="utf-8")
    env = dict(python_env, QUORVEL_HOME=str(home), QUORVEL_DB_URL=f"sqlite:///{home}/market.db",
               QUORVEL_LATEST_TRADE_DAY=LATEST, QUORVEL_START_DATE=manifest["start_date"], MPLBACKEND="Agg",
               TMPDIR=str(short_tmp), QUORVEL_TEST_PIDS=pids_cgroup, QUORVEL_TEST_SPARE=str(spare),
               # A run left waiting for its workers would wait far beyond the test's bound.
               QUORVEL_WORKER_TIMEOUT="900", **settings)
    env["PYTHONPATH"] = os.pathsep.join([str(site), env["PYTHONPATH"]])
    # The run's process joins the cgroup before it executes the command.
    publish = ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', pids_cgroup,
               sys.executable, "-m", "quorvel", "publish"]

    scarce = spawn(publish, env=dict(env, QUORVEL_TEST_SCARCE=kind), cwd=home)
    assert scarce.wait(120) == 1, scarce.err[-3000:]
    stops = [line for line in scarce.err.splitlines() if line.startswith("quorvel: ")]
    assert len(stops) == 1 and stops[0].startswith(f"quorvel: {what}") and LIMIT in stops[0], scarce.err[-3000:]
    assert "Traceback" not in scarce.err, scarce.err[-3000:]
    assert _left(pids_cgroup) == []
    assert list(short_tmp.glob("quorvel-browser-*")) == []
    with open(home / "publish.lock") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)   # free: the next run may start

    if again:
        with open(os.path.join(pids_cgroup, "pids.max"), "w") as limit:
            limit.write("max")
        next_run = spawn(publish, env=env, cwd=home)
        assert next_run.wait(300) == 0, next_run.err[-3000:]
        assert len(os.listdir(home / "images")) == 26
        assert _left(pids_cgroup) == []


# A caller in the cgroup calls publish() once the cgroup may hold no more
# processes than it does.
CALLER = textwrap.dedent("""
    import os
    from quorvel.__main__ import publish
    from quorvel.utils.errors import JobStop

    folder = os.environ["QUORVEL_TEST_PIDS"]
    with open(os.path.join(folder, "pids.current")) as current:
        count = current.read()
    with open(os.path.join(folder, "pids.max"), "w") as limit:
        limit.write(count)
    try:
        publish()
    except JobStop as stop:
        print(f"stop: {stop}", flush=True)
""")


def test_a_jobs_process_that_cannot_start_stops_the_call_in_one_line(sqlite_market, tmp_path, python_env,
                                                                     pids_cgroup, spawn):
    source, manifest = sqlite_market
    env = dict(python_env, QUORVEL_HOME=str(tmp_path), QUORVEL_DB_URL=f"sqlite:///{source}/market.db",
               QUORVEL_TEST_PIDS=pids_cgroup)
    caller = spawn(["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', pids_cgroup,
                    sys.executable, "-c", CALLER], env=env, cwd=tmp_path)
    assert caller.wait(60) == 0, caller.err[-3000:]
    assert caller.out == f"stop: the job publish's process (sys.executable {sys.executable!r}) {LIMIT}\n", \
        caller.err[-3000:]
    assert _left(pids_cgroup) == []
