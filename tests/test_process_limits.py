"""A run where processes are scarce (a container's pids limit, systemd's
TasksMax, a user's RLIMIT_NPROC, which count threads too).

Each run here works under a process limit of its test's own, through one of
two means: a pids cgroup of its own (cgroup v1 or v2), or RLIMIT_NPROC as a
user id of its own.  The limit is set before the run starts, or it drops to
what the run holds right before the run starts one kind of process or
thread: a builder's pool worker, its pool's manager or feeder thread, a
thread pool's worker, a figure worker, the browser's watcher, its driver or
Chromium's own processes, the font lookup, the database connection's thread.
The run stops within seconds in one line naming what could not start and the
limit, no traceback; what it started is ended (nothing of it is left
running, no browser folder), the publish lock goes with it, and once the
limit is lifted the next run on that home publishes."""
from __future__ import annotations

import fcntl
import os
import pathlib
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

from conftest import PROCESS_LIMITS_SKIPPED, Cgroup, bundled_fonts_only, cgroup_parents, kill_all

LATEST = "20240628"
LIMIT = "could not be started: the processes this user or container may run are used up (RLIMIT_NPROC, a pids limit)"
# Settings of the user's that would start numpy with BLAS threads of its own.
BLAS_THREADS = ("OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS")
IMAGES = 26   # of the tiny market's publication
STOP_SECONDS = 60   # for a stopped run to end, on a loaded machine
LEFT_SECONDS = 3   # for what a run started to be gone once it has ended, zombies included

# limit_to(spare), for a run's sitecustomize module and a caller script
# alike: with QUORVEL_TEST_PIDS, that cgroup may hold only the processes and
# threads alive in it now and `spare` more; without it, this process's
# RLIMIT_NPROC becomes what its real user runs now (machine-wide, as the
# kernel counts it) and `spare` more, for it and what it starts from then on.
# Both count a task that has ended till it is reaped: counted, one ending
# now would soon leave room.  A limit never goes below 0 (NOTHING_MORE: no
# task may start, whatever ends meanwhile).
NOTHING_MORE = -10**6
LIMITER = textwrap.dedent("""
    import os, resource

    def limit_to(spare):
        folder = os.environ.get("QUORVEL_TEST_PIDS")
        if folder:
            threads = "tasks" if os.path.exists(os.path.join(folder, "tasks")) else "cgroup.threads"   # v1, v2
            with open(os.path.join(folder, threads)) as alive:
                count = len(alive.read().split())
            with open(os.path.join(folder, "pids.max"), "w") as limit:
                limit.write(str(max(0, count + spare)))
            return
        count = 0
        for name in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{name}/status") as status:
                    fields = dict(line.split(":", 1) for line in status)
            except OSError:   # ended meanwhile
                continue
            if int(fields["Uid"].split()[0]) == os.getuid() and fields["State"].split()[0] not in "ZX":
                count += int(fields["Threads"])
        hard = resource.getrlimit(resource.RLIMIT_NPROC)[1]
        resource.setrlimit(resource.RLIMIT_NPROC, (max(0, count + spare), hard))
""")

# From a sitecustomize module of the job's process (python -m quorvel
# publish, or dbtest): QUORVEL_TEST_SCARCE names a kind of HOOKS, whose calls
# are awaited in turn (each one arms the next); at the first call of the
# last one (that WHEN accepts, where it names the kind) the limit drops to
# what the run holds then and QUORVEL_TEST_SPARE more.
SCARCE = LIMITER + textwrap.dedent("""
    import importlib, sys

    HOOKS = {
        "pool worker": ["concurrent.futures:ProcessPoolExecutor.submit"],
        "manager thread": ["concurrent.futures:ProcessPoolExecutor.submit", "threading:Thread.start"],
        # Started by the pool's manager thread as it hands the first call on.
        "feeder thread": ["concurrent.futures:ProcessPoolExecutor.submit",
                          "multiprocessing.queues:Queue._start_thread"],
        "thread pool": ["concurrent.futures:ThreadPoolExecutor.submit"],
        "figure worker": ["quorvel.tradeStrategy.selvane:visualStock.plotStrategyFigure",
                          "quorvel.utils.utils:figure_workers"],
        "browser": ["quorvel.tradeStrategy.selvane:visualStock.getWebDriver"],
        "font lookup": ["subprocess:run"],
        "database thread": ["quorvel.dataAcquisition.connection:_in_a_thread"],
    }
    def fc_match(args, kwargs):
        command = args[0] if args else kwargs.get("args")
        return isinstance(command, (list, tuple)) and list(command[:1]) == ["fc-match"]

    WHEN = {"font lookup": fc_match}
    # Kinds whose limit drops only once the run has forked its next process
    # (the first figure worker), not at the hook, and to NOTHING_MORE: the
    # browser is up by then, and its threads come and go, so no count would
    # leave room for exactly one more.
    AFTER_A_FORK = {"figure worker"}

    def arm(paths, when):
        module, _, names = paths[0].partition(":")
        owner = importlib.import_module(module)
        *parents, name = names.split(".")
        for parent in parents:
            owner = getattr(owner, parent)
        real = getattr(owner, name)

        def first(*args, **kwargs):
            if paths[1:]:
                setattr(owner, name, real)
                arm(paths[1:], when)
            elif when(args, kwargs):
                setattr(owner, name, real)
                spare = int(os.environ["QUORVEL_TEST_SPARE"])
                if kind in AFTER_A_FORK:
                    # With NOTHING_MORE, no fork of the run succeeds after
                    # the first one, so this runs once.
                    os.register_at_fork(after_in_parent=lambda: limit_to(spare))
                else:
                    limit_to(spare)
            return real(*args, **kwargs)

        setattr(owner, name, first)

    kind = os.environ.get("QUORVEL_TEST_SCARCE")
    if kind and sys.argv[1:] in (["publish"], ["dbtest"]):
        arm(HOOKS[kind], WHEN.get(kind, lambda args, kwargs: True))

    # QUORVEL_TEST_PAUSE names a file: once the browser has loaded its first
    # page, the run makes <file>.ready and waits for <file>.done.
    pause = os.environ.get("QUORVEL_TEST_PAUSE")
    if pause and sys.argv[1:] == ["publish"]:
        import time
        from selenium.webdriver.remote.webdriver import WebDriver

        loaded = WebDriver.get

        def get(self, url):
            WebDriver.get = loaded
            loaded(self, url)
            open(pause + ".ready", "w").close()
            deadline = time.monotonic() + 60
            while not os.path.exists(pause + ".done") and time.monotonic() < deadline:
                time.sleep(0.02)

        WebDriver.get = get

    # QUORVEL_TEST_TIMER: once the browser has started, the run waits until
    # the interval timer it inherited has a second left.
    if os.environ.get("QUORVEL_TEST_TIMER") and sys.argv[1:] == ["publish"]:
        import signal, time
        from quorvel.tradeStrategy import selvane

        started = selvane.visualStock.getWebDriver

        def start(self):
            started(self)
            time.sleep(max(signal.getitimer(signal.ITIMER_REAL)[0] - 1.0, 0.0))

        selvane.visualStock.getWebDriver = start
""")


# --------------------------------------------------------------------------- the means of a limit

class PidsCgroup(Cgroup):
    """A pids cgroup of the test's own (Cgroup): ``command(args, limit)``
    runs in it, limited to ``limit`` processes and threads (None: no limit),
    and a hook inside the run limits it (``env``)."""

    def __init__(self, tmp_path):
        super().__init__("pids")
        self.folder = tmp_path
        self.env = {"QUORVEL_TEST_PIDS": self.cgroup}

    def own(self, *paths) -> None:
        """Nothing to give: the run is the test's own user."""

    def command(self, args, limit=None) -> list:
        with open(os.path.join(self.cgroup, "pids.max"), "w") as pids_max:
            pids_max.write("max" if limit is None else str(limit))
        return super().command(args)

    def left(self, *but) -> list:
        """What is still in the cgroup LEFT_SECONDS at the most after the
        run has ended, zombies included (pids.current counts them; the
        cgroup lists none), `but` the test's own unreaped children."""
        def tasks():
            with open(os.path.join(self.cgroup, "pids.current")) as current:
                counted = int(current.read()) - len(but)
            alive = [pid for pid in self.members() if pid not in but]
            return alive or ([f"{counted} tasks ended but not reaped"] if counted > 0 else [])
        return _left(tasks)


class Unlimited:
    """No limit: ``command(args)`` runs as it is, as the test's own user."""

    def __init__(self, tmp_path):
        self.folder = tmp_path
        self.env = {}

    def own(self, *paths) -> None:
        """Nothing to give: the run is the test's own user."""

    def command(self, args, limit=None) -> list:
        assert limit is None
        return list(args)

    def close(self) -> None:
        """The spawn fixture ends what is left."""


class Nproc:
    """RLIMIT_NPROC, for a user id of the test's own: the kernel counts every
    process and thread of a real user id on the machine, and tests run side
    by side.  ``command(args, limit)`` runs as that user (no group, no
    privilege but reading and searching every folder, for the interpreter
    and the test's folders), limited to ``limit`` processes and threads of
    that user (None: no limit); a hook inside the run limits its own process
    and what it starts.  What the run writes must be given to the user
    (``own``); ``env`` gives it a home and a matplotlib folder."""

    def __init__(self, uid):
        import matplotlib

        self.uid = uid
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="qvn-"))
        # The user's own matplotlib folder, holding the font cache as it is:
        # one rebuilt at each run would take seconds.
        shutil.copytree(matplotlib.get_cachedir(), self.folder / "matplotlib",
                        ignore=shutil.ignore_patterns("*.lock"))
        self.own(self.folder)
        self.env = {"HOME": str(self.folder), "MPLCONFIGDIR": str(self.folder / "matplotlib")}

    def own(self, *paths) -> None:
        for path in paths:
            os.chown(path, self.uid, self.uid)
            for folder, names, files in os.walk(path):
                for name in names + files:
                    os.chown(os.path.join(folder, name), self.uid, self.uid, follow_symlinks=False)

    def command(self, args, limit=None) -> list:
        return ["setpriv", f"--reuid={self.uid}", f"--regid={self.uid}", "--clear-groups",
                "--inh-caps=+dac_read_search", "--ambient-caps=+dac_read_search",
                *(["prlimit", f"--nproc={limit}:"] if limit is not None else []), *args]

    def members(self) -> list:
        return _running_as(self.uid)

    def left(self, *but) -> list:
        """The user's processes, zombies included, LEFT_SECONDS at the most
        after the run has ended, `but` the test's own unreaped children."""
        return _left(lambda: [pid for pid in self.members() if pid not in but])

    def close(self) -> None:
        kill_all(self.members)
        deadline = time.monotonic() + 30
        while self.members() and time.monotonic() < deadline:
            time.sleep(0.1)
        shutil.rmtree(self.folder, ignore_errors=True)


def _running_as(uid) -> list:
    """The processes, zombies included, whose real user id is `uid`."""
    found = []
    for name in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{name}/status") as status:
                fields = dict(line.split(":", 1) for line in status)
        except OSError:
            continue
        if int(fields["Uid"].split()[0]) == uid:
            found.append(int(name))
    return found


def _left(members) -> list:
    deadline = time.monotonic() + LEFT_SECONDS
    while members() and time.monotonic() < deadline:
        time.sleep(0.1)
    return members()


def _claim_uid():
    """A user id for the test alone, and what holds it: a name in the
    abstract socket namespace, gone with this process however it ends."""
    for _ in range(200):
        uid = 61000 + random.randrange(4000)
        claim = socket.socket(socket.AF_UNIX)
        try:
            claim.bind(f"\0quorvel-test-uid-{uid}")
        except OSError:
            claim.close()
            continue
        if not _running_as(uid):
            return uid, claim
        claim.close()
    pytest.fail("no free user id in 61000-64999")


@pytest.fixture
def process_limit(request, tmp_path):
    """The means of a limit that the test's parameter names ("cgroup" or
    "nproc", or "none"); where it cannot be had, the test is skipped with a
    reason that the test run's summary lists (PROCESS_LIMITS_SKIPPED).
    Whatever of the run is left is killed however the test ends."""
    if request.param == "none":
        limit = Unlimited(tmp_path)
    elif request.param == "cgroup":
        try:
            limit = PidsCgroup(tmp_path)
        except LookupError as exc:
            pytest.skip(f"{PROCESS_LIMITS_SKIPPED}a pids cgroup: none can be made here ({exc})")
    else:
        missing = [tool for tool in ("setpriv", "prlimit") if shutil.which(tool) is None]
        if os.geteuid() != 0 or missing:
            why = f"{' and '.join(missing)} missing" if missing else "the tests do not run as root"
            pytest.skip(f"{PROCESS_LIMITS_SKIPPED}RLIMIT_NPROC as another user: {why}")
        uid, claim = _claim_uid()
        request.addfinalizer(claim.close)   # after the user's processes are gone
        limit = Nproc(uid)
    try:
        yield limit
    finally:
        limit.close()


BOTH = pytest.mark.parametrize("process_limit", ["cgroup", "nproc"], indirect=True)


@pytest.fixture
def run(process_limit, sqlite_market, python_env, short_tmp, spawn):
    """``run(args, limit=None, scarce=None, spare=0, **settings)`` starts
    ``python ARGS`` (``-m quorvel publish``) on a home of its own holding
    the tiny SQLite market, limited from its start to ``limit`` processes
    and threads, or from the hook ``scarce`` on to what it holds then and
    ``spare`` more; gives the Child.  Its settings are the user's less any
    that asks for BLAS threads, and ``settings``.  ``run.home`` is the home,
    ``run.tmp`` its TMPDIR."""
    source, manifest = sqlite_market
    home = process_limit.folder / "home"
    shutil.copytree(source / "db_logs", home / "db_logs")
    shutil.copy(source / "market.db", home / "market.db")
    site = home.parent / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(SCARCE, encoding="utf-8")
    process_limit.own(home, short_tmp)
    env = dict(python_env, QUORVEL_HOME=str(home), QUORVEL_DB_URL=f"sqlite:///{home}/market.db",
               QUORVEL_LATEST_TRADE_DAY=LATEST, QUORVEL_START_DATE=manifest["start_date"], MPLBACKEND="Agg",
               TMPDIR=str(short_tmp),
               # A run left waiting for its workers would wait far beyond the test's bound.
               QUORVEL_WORKER_TIMEOUT="900", **process_limit.env)
    for name in BLAS_THREADS:
        env.pop(name, None)
    env["PYTHONPATH"] = os.pathsep.join([str(site), env["PYTHONPATH"]])

    def start(args=("-m", "quorvel", "publish"), limit=None, scarce=None, spare=0, **settings):
        hook = {} if scarce is None else {"QUORVEL_TEST_SCARCE": scarce, "QUORVEL_TEST_SPARE": str(spare)}
        return spawn(process_limit.command([sys.executable, *args], limit), env=dict(env, **hook, **settings),
                     cwd=home)

    start.home = home
    start.tmp = short_tmp
    return start


# What Chromium or chromedriver say of a process they could not start
# without an error number: a stop quotes it rather than naming a cause.
UNNUMBERED = ("Zygote could not fork", "Failed to create Chrome process")


def _stopped_in_one_line(child, start_with="quorvel: ") -> None:
    """The run said why it stopped in one line naming the limit (or quoting
    the browser's report with no error number), and no more."""
    stops = [line for line in child.err.splitlines() if line.startswith("quorvel: ")]
    assert len(stops) == 1 and stops[0].startswith(start_with), child.err[-3000:]
    assert LIMIT in stops[0] or any(said in stops[0] for said in UNNUMBERED), child.err[-3000:]
    assert "Traceback" not in child.err, child.err[-3000:]


def _published(home) -> bool:
    return len(os.listdir(home / "images")) == IMAGES


def _lock_free(home) -> None:
    """The home's publish lock is free (none taken yet, or let go): the next run may start."""
    try:
        lock = open(home / "publish.lock")
    except FileNotFoundError:
        return
    with lock:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)


def _published_or_stopped(run, process_limit, start_with="quorvel: ", **how) -> None:
    """The run ``run(**how)``, short of processes, either publishes or stops
    within STOP_SECONDS in one line naming the limit (see
    _stopped_in_one_line); nothing of it is left."""
    started = time.monotonic()
    child = run(**how)
    status = child.wait(300)
    seconds = time.monotonic() - started
    # OpenBLAS, short of threads, names itself and raises SIGINT (130).
    assert status in (0, 1), child.err[-3000:]
    assert "OpenBLAS" not in child.err, child.err[-3000:]
    assert "Traceback" not in child.err, child.err[-3000:]
    if status == 0:
        assert _published(run.home), child.err[-3000:]
    else:
        _stopped_in_one_line(child, start_with)
        assert seconds < STOP_SECONDS, child.err[-3000:]
    _nothing_left(run, process_limit, child)


def _nothing_left(run, limit, *children) -> None:
    """Nothing of the run is left, zombies included (but the test's own
    `children`, which it reaps last), its browser folder is gone, the home's
    lock is free."""
    assert limit.left(*(child.pid for child in children)) == []
    assert list(run.tmp.glob("quorvel-browser-*")) == []
    _lock_free(run.home)


# --------------------------------------------------------------------------- where the cgroup goes

@pytest.mark.parametrize("controller, own, mounts, expected", [
    # cgroup v1: the controller's group, then its hierarchy's root.
    ("pids", "8:pids:/user.slice\n1:name=systemd:/user.slice\n0::/", ["pids/user.slice"],
     ["pids/user.slice", "pids"]),
    ("pids", "4:memory:/x\n8:pids:/\n0::/", ["pids"], ["pids"]),
    ("memory", "4:memory:/x\n8:pids:/\n0::/", ["memory/x"], ["memory/x", "memory"]),
    # cgroup v2 alone.
    ("pids", "0::/user.slice/session-1.scope", ["cgroup.controllers", "user.slice/session-1.scope"],
     ["user.slice/session-1.scope", ""]),
    ("pids", "0::/", ["cgroup.controllers"], [""]),
    # v1 hierarchies, and v2 at unified/: v1's group first.
    ("pids", "8:pids:/\n0::/a", ["pids", "unified/cgroup.controllers"], ["pids", "unified/a", "unified"]),
    # No hierarchy of the controller, no v2 mounted.
    ("pids", "4:memory:/\n0::/", ["memory"], []),
])
def test_a_cgroup_goes_in_the_test_processs_own_group(tmp_path, controller, own, mounts, expected):
    for path in mounts:   # the folders of the groups, and the file that marks a cgroup2 mount
        if path.endswith("cgroup.controllers"):
            (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
            (tmp_path / path).touch()
        else:
            (tmp_path / path).mkdir(parents=True)
    assert cgroup_parents(controller, own, str(tmp_path)) == [os.path.normpath(tmp_path / path)
                                                              for path in expected]


# --------------------------------------------------------------------------- a limit reached inside the run

# again: the next run is made whole where the stop leaves the most behind
# (no table yet; every table but no figure); elsewhere the home's lock is
# seen free.
@pytest.mark.slow
@BOTH
@pytest.mark.parametrize("kind, spare, settings, what, again", [
    # The first worker of the first builder's pool.
    ("pool worker", 0, {}, "getStockProperty: a worker process ", True),
    # Every worker started, then the pool's own thread: the workers, which
    # no one would lead out, are ended and reaped.
    ("manager thread", 0, {}, "getStockProperty: the pool's manager thread ", False),
    # Every worker and the manager thread started: the calls cannot reach
    # the workers, and the run does not wait for them (QUORVEL_WORKER_TIMEOUT).
    ("feeder thread", 0, {}, "getStockProperty: the pool's feeder thread ", False),
    ("thread pool", 0, {}, "getTradeDistributionTable: a worker thread ", False),
    # The first figure worker draws; the next cannot start.
    ("figure worker", NOTHING_MORE, {"QUORVEL_FIGURE_WORKERS": "2"}, "the worker process drawing ", False),
    ("browser", 0, {}, "The browser's watcher process ", False),
    # The watcher and its folder are there when the driver cannot start.
    ("browser", 1, {}, "The browser driver ", True),
])
def test_a_process_or_thread_that_cannot_start_stops_the_run_in_one_line(process_limit, run, kind, spare,
                                                                         settings, what, again):
    scarce = run(scarce=kind, spare=spare, **settings)
    assert scarce.wait(STOP_SECONDS) == 1, scarce.err[-3000:]
    _stopped_in_one_line(scarce, f"quorvel: {what}")
    _nothing_left(run, process_limit, scarce)

    if again:
        next_run = run()
        assert next_run.wait(300) == 0, next_run.err[-3000:]
        assert _published(run.home)
        assert process_limit.left(scarce.pid, next_run.pid) == []


@pytest.mark.slow
@BOTH
def test_a_font_lookup_that_cannot_start_stops_the_run_in_one_line(process_limit, run):
    # matplotlib's cache lacks the figures' font: fontconfig is asked for it.
    fonts = bundled_fonts_only(process_limit.folder / "bundled-fonts")
    process_limit.own(fonts)
    # Nothing more may start as it asks fontconfig: the browser is up by
    # then, and its threads come and go, so a limit of what the run holds
    # (or a few less) would leave the lookup room, and the figure workers
    # after it none.
    scarce = run(scarce="font lookup", spare=NOTHING_MORE, MPLCONFIGDIR=str(fonts))
    assert scarce.wait(STOP_SECONDS) == 1, scarce.err[-3000:]
    _stopped_in_one_line(scarce, f"quorvel: The font lookup (fc-match) {LIMIT}")
    assert "is not installed" not in scarce.err, scarce.err[-3000:]   # no font called missing
    _nothing_left(run, process_limit, scarce)


# mysqlclient connects in a thread of the run's own; the test server takes
# root alone (through its socket), so only a cgroup limits a run here.
@pytest.mark.parametrize("process_limit", ["cgroup"], indirect=True)
@pytest.mark.parametrize("job", ["dbtest", "publish"])
def test_a_database_connections_thread_that_cannot_start_stops_the_run_in_one_line(process_limit, run, db_url,
                                                                                    market, job):
    scarce = run(("-m", "quorvel", job), scarce="database thread", QUORVEL_DB_URL=db_url,
                 QUORVEL_START_DATE=market["start_date"])
    assert scarce.wait(STOP_SECONDS) == 1, scarce.err[-3000:]
    _stopped_in_one_line(scarce, f"quorvel: the database connection's thread {LIMIT}")
    _nothing_left(run, process_limit, scarce)


# A caller calls publish() once it may run no more processes than it does.
CALLER = LIMITER + textwrap.dedent("""
    from quorvel.__main__ import publish
    from quorvel.utils.errors import JobStop

    limit_to(0)
    try:
        publish()
    except JobStop as stop:
        print(f"stop: {stop}", flush=True)
""")


@BOTH
def test_a_jobs_process_that_cannot_start_stops_the_call_in_one_line(process_limit, run):
    caller = run(("-c", CALLER))
    assert caller.wait(60) == 0, caller.err[-3000:]
    assert caller.out == f"stop: the job publish's process (sys.executable {sys.executable!r}) {LIMIT}\n", \
        caller.err[-3000:]
    assert process_limit.left(caller.pid) == []


# --------------------------------------------------------------------------- a limit from the start

# Fewer processes and threads than CPUs: OpenBLAS would start a thread per
# CPU as numpy is imported.
BLAS_LIMIT = 5

# A caller that goes on whatever publish() raises.
GOES_ON = textwrap.dedent("""
    from quorvel.__main__ import publish

    try:
        publish()
    except Exception as exc:
        print(f"{type(exc).__name__}: {exc}", flush=True)
    print("gone on", flush=True)
""")


@BOTH
def test_a_caller_short_of_processes_for_the_blas_threads_gets_a_jobstop_and_goes_on(process_limit, run):
    # OpenBLAS starts a thread per CPU this process may run on.
    cpus = len(os.sched_getaffinity(0))
    if cpus <= BLAS_LIMIT:
        pytest.skip(f"{cpus} CPUs: OpenBLAS's threads would fit in the limit of {BLAS_LIMIT}")
    caller = run(("-c", GOES_ON), limit=BLAS_LIMIT)
    assert caller.wait(STOP_SECONDS) == 0, caller.err[-3000:]
    said = caller.out.splitlines()
    assert said[-2:-1] and said[-2].startswith("JobStop: ") and LIMIT in said[-2] and said[-1] == "gone on", \
        caller.out
    assert "OpenBLAS" not in caller.err and "Traceback" not in caller.err, caller.err[-3000:]
    _nothing_left(run, process_limit, caller)


# From a job that cannot start its first worker to one that publishes.  The
# limits below the CPU count are those that numpy's OpenBLAS, starting a
# thread per CPU as it is imported, would reach (SIGINT: status 130).
@pytest.mark.slow
@BOTH
@pytest.mark.parametrize("tasks", [2, 3, 4, 5, 6, 8, 12, 20, 35, 50, 70, 95, 130, 170])
def test_a_run_short_of_processes_from_its_start_publishes_or_stops_in_one_line(process_limit, run, tasks):
    _published_or_stopped(run, process_limit, limit=tasks)


# Chromium starts processes of its own (zygote, renderer, GPU, utility),
# each of which may be the one refused.
@pytest.mark.slow
@BOTH
@pytest.mark.parametrize("spare", [*range(13), 20, 30, 40])
def test_chromium_short_of_processes_publishes_or_stops_in_one_line(process_limit, run, spare):
    _published_or_stopped(run, process_limit, "quorvel: The ", scarce="browser", spare=spare)


# Chromium's messages in Chinese ("pthread_create: 资源暂时不可用 (11)"),
# as on a Chinese user's machine: the stop still names the limit.
@pytest.mark.slow
@BOTH
@pytest.mark.parametrize("tasks", [16, 24, 26, 30, 32, 40, 46, 70])
def test_a_run_in_a_chinese_locale_publishes_or_stops_naming_the_limit(process_limit, run, chinese, tasks):
    _published_or_stopped(run, process_limit, limit=tasks, **chinese)


# Another service in the run's cgroup is refused a thread while the browser
# works, and frees what it held at once: that refusal is not the run's, and
# the run publishes; or, with "crash", the page's renderer then crashes, and
# the run stops naming that, not the limit.
NEIGHBOUR = textwrap.dedent("""
    import os, signal, sys, threading, time
    folder, pause, then = sys.argv[1:]
    deadline = time.monotonic() + 120
    while not os.path.exists(pause + ".ready") and time.monotonic() < deadline:
        time.sleep(0.02)
    threads = "tasks" if os.path.exists(os.path.join(folder, "tasks")) else "cgroup.threads"   # v1, v2
    with open(os.path.join(folder, threads)) as alive, open(os.path.join(folder, "pids.max"), "w") as limit:
        limit.write(str(len(alive.read().split())))
    freed, held = threading.Event(), []
    try:
        while len(held) < 100:   # till one is refused (one task of the group may end meanwhile)
            held.append(threading.Thread(target=freed.wait))
            held[-1].start()
    except RuntimeError as exc:
        print("refused:", exc, flush=True)
    finally:
        freed.set()
        with open(os.path.join(folder, "pids.max"), "w") as limit:
            limit.write("max")
        with open(os.path.join(folder, "cgroup.procs")) as procs:
            members = procs.read().split()
        for pid in members if then == "crash" else []:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as command:
                    args = command.read()
            except OSError:
                continue
            if b"--type=renderer" in args and b"--top-chrome-webui" not in args:
                os.kill(int(pid), signal.SIGSEGV)
                print("crashed", pid, flush=True)
        open(pause + ".done", "w").close()
""")


@pytest.mark.slow
@pytest.mark.parametrize("process_limit", ["cgroup"], indirect=True)
@pytest.mark.parametrize("then", ["nothing", "crash"])
def test_a_neighbour_refused_while_the_browser_works_changes_nothing(process_limit, run, spawn, tmp_path, then):
    pause = tmp_path / "pause"
    neighbour = spawn(process_limit.command([sys.executable, "-c", NEIGHBOUR, process_limit.cgroup, str(pause),
                                             then]))
    child = run(QUORVEL_TEST_PAUSE=str(pause))
    status = child.wait(300)
    assert neighbour.wait(60) == 0 and neighbour.out.startswith("refused: "), (neighbour.out, neighbour.err)
    assert ("crashed" in neighbour.out) is (then == "crash"), neighbour.out
    if then == "nothing":
        assert status == 0 and _published(run.home), child.err[-3000:]
    else:
        assert status == 1 and child.err.rstrip("\n").splitlines()[-1] == (
            "quorvel: The renderer of the browser's page (headless Chromium) has ended: tab crashed"), \
            child.err[-3000:]


# A deadline of the run's caller, an interval timer inherited across exec
# (a wrapper's alarm): it still ends the run when it fires while the browser
# works.
TIMED = textwrap.dedent("""
    import os, signal, sys
    signal.setitimer(signal.ITIMER_REAL, 12)
    os.execv(sys.executable, [sys.executable, "-m", "quorvel", "publish"])
""")


@pytest.mark.slow
@pytest.mark.parametrize("process_limit", ["none"], indirect=True)
def test_an_inherited_interval_timer_still_ends_the_run(process_limit, run):
    child = run(("-c", TIMED), QUORVEL_TEST_TIMER="1")
    assert child.wait(300) == -signal.SIGALRM, child.err[-3000:]


# A parent that reaps none of the orphans it adopts, as PID 1 of a container
# without an init: once the run has ended, nothing of its browser is left
# to it (Chromium's processes, its crash handlers), whether the run
# published or stopped short of processes.
ADOPTER = textwrap.dedent("""
    import ctypes, os, subprocess, sys, time
    ctypes.CDLL(None, use_errno=True).prctl(36, 1)   # PR_SET_CHILD_SUBREAPER
    run = subprocess.Popen([sys.executable, "-m", "quorvel", "publish"], stdout=subprocess.DEVNULL)
    print("status", run.wait(), flush=True)
    # What the run's end orphaned comes here as it ends: till no process but
    # this one runs with the run's temporary folder (a zombie has no
    # environment any more).
    mark = b"\\0TMPDIR=" + os.environ["TMPDIR"].encode()   # the browser's processes: a folder below it

    def runs(pid):
        try:
            with open(f"/proc/{pid}/environ", "rb") as environ:
                return mark in b"\\0" + environ.read()
        except OSError:   # ended meanwhile
            return False

    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and any(runs(pid) for pid in os.listdir("/proc")
                                              if pid.isdigit() and int(pid) != os.getpid()):
        time.sleep(0.05)
    with open(f"/proc/self/task/{os.getpid()}/children") as children:
        for pid in children.read().split():
            with open(f"/proc/{pid}/stat") as stat:
                print("left", stat.read()[:60], flush=True)
""")


@pytest.mark.slow
@pytest.mark.parametrize("process_limit, how", [
    ("none", {}),
    ("cgroup", {"scarce": "browser", "spare": 4}),
    ("nproc", {"scarce": "browser", "spare": 4}),
], indirect=["process_limit"])
def test_nothing_of_the_browser_is_left_to_a_parent_that_reaps_no_orphan(process_limit, run, how):
    adopter = run(("-c", ADOPTER), **how)
    assert adopter.wait(300) == 0, adopter.err[-3000:]
    said = adopter.out.splitlines()
    assert said[:1] in (["status 0"], ["status 1"]) and said[1:] == [], (said, adopter.err[-3000:])
    if said == ["status 0"]:
        assert _published(run.home)
    else:
        _stopped_in_one_line(adopter, "quorvel: The browser")
