"""Test session set-up: a private MariaDB server holding the tiny synthetic market.

The set-up (``pytest_configure``) runs in each process that runs tests (the
only one, or each pytest-xdist worker), before any test module imports
quorvel: the settings of ``quorvel.utils.utils`` and
``quorvel.dataAcquisition.models`` are read from the environment when those
modules are imported, so the environment must be complete by then.

- ``QUORVEL_HOME`` is a fresh temporary folder (logs, images, manifest); the
  process works in a folder of its own inside it.
- ``QUORVEL_DB_URL`` points at a private MariaDB server started under that
  folder (``tools/mariadb_harness.py``), unless ``QUORVEL_TEST_DB_URL`` names
  an existing database to use instead (each xdist worker then uses a database
  of its own beside it).
- The tiny market is generated into it once per process.
- The server and the folder go with the process, however it ends.

Fixtures: ``market`` (the generator's manifest), ``db_url``, ``quorvel_home``,
``python_env`` (environment for a subprocess that imports quorvel),
``logger`` (records what utils.logger is given; ``record_log`` does so
for fixtures wider than one test), ``make_log_dirs`` (a private strategy-log
folder, with the market's update logs, an empty private folder or a private
copy of them) and its three common uses ``strategy_dir``, ``log_dirs`` and
``market_log_dirs``,
``excluded_codes`` and ``default_universe`` (the market's code sets that the
strategies leave out, and the listed stocks that remain), ``spawn`` and
``process_pool`` (child processes with files for their output, deadlines on
every wait, and killed and reaped whatever the test does); ``Cgroup``, a
memory or pids cgroup of a test's own.
"""
from __future__ import annotations

import contextlib
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if REPO not in sys.path:
    # For the project's tools only; quorvel itself is imported as installed
    # (or from the source tree when PYTHONPATH names it, in development).
    sys.path.append(REPO)

TINY_START = "20230901"
TINY_LATEST = "20240628"
SEED = 20240628

_home: str = ""
_db_url: str | None = None
_setup_error: str | None = None
_manifest: dict | None = None

from quorvel import _glue  # noqa: E402  (reads no setting)
from tools import mariadb_harness  # noqa: E402


def pytest_configure(config):
    """Each process that runs tests (the only one, or each pytest-xdist
    worker) gets its own home folder, working folder, server and market: they
    share nothing.  An xdist controller runs no test and gets none."""
    global _home, _db_url, _setup_error, _manifest
    # Started in the background of a shell (`&`, nohup), the test run and
    # every process it starts would ignore Ctrl-C, which the tests send.
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    if config.getoption("dist", "no") != "no" and not hasattr(config, "workerinput"):
        return
    _home = tempfile.mkdtemp(prefix="quorvel-test-")
    os.environ["QUORVEL_HOME"] = _home
    os.environ["QUORVEL_START_DATE"] = TINY_START
    os.environ["QUORVEL_LATEST_TRADE_DAY"] = TINY_LATEST
    os.environ.setdefault("MPLBACKEND", "Agg")
    # What code under test writes into its working folder lands here.
    os.mkdir(os.path.join(_home, "cwd"))
    os.chdir(os.path.join(_home, "cwd"))

    _db_url = os.environ.get("QUORVEL_TEST_DB_URL")
    # The server and the home folder go with this process, however it ends (a
    # time limit's SIGTERM or SIGKILL too), not only through pytest_unconfigure.
    if not _db_url:
        try:
            _db_url = mariadb_harness.start(os.path.join(_home, "mariadb"), remove=[_home])
        except Exception as exc:  # reported by the fixtures that need the server
            _setup_error = f"MariaDB test server could not start: {exc}"
            return
    else:
        mariadb_harness.remove_on_exit(_home)
        if hasattr(config, "workerinput"):
            _db_url = _worker_database(_db_url, config.workerinput["workerid"])
    os.environ["QUORVEL_DB_URL"] = _db_url
    try:
        from tools.market_gen import generate
    except ImportError as exc:
        _setup_error = f"market generator unavailable: {exc}"
    else:
        _manifest = generate(_db_url, "tiny", _home, seed=SEED)
        assert _manifest["start_date"] == TINY_START, _manifest["start_date"]
        assert _manifest["latest_trade_day"] == TINY_LATEST, _manifest["latest_trade_day"]


# The most tests of one group: a larger group is cut into parts of
# consecutive tests, each setting the fixtures up once, so that no worker is
# left with a long group while the others are done.
GROUP_TESTS = 30


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    """Under ``--dist loadgroup`` the tests of a module that share its fixtures
    of module or class scope go to one worker, which sets those up once; the
    others spread over the workers one by one, the slow ones first, so that
    no worker is left with a queue of long tests while the others are done.
    The workers collect the tests, and to them ``--dist`` is "no": the
    choice of loadgroup is their option ``loadgroup``."""
    if not config.getoption("loadgroup", False):
        return
    items.sort(key=lambda item: item.get_closest_marker("slow") is None)
    groups: dict[str, list] = {}
    for item in items:
        info = getattr(item, "_fixtureinfo", None)
        shared = sorted(name for name, defs in (info.name2fixturedefs.items() if info else ())
                        if defs[-1].scope in ("module", "class"))
        if shared:
            groups.setdefault(f"{item.nodeid.split('::')[0]}:{','.join(shared)}", []).append(item)
    for name, members in groups.items():
        parts = -(-len(members) // GROUP_TESTS)
        for i, item in enumerate(members):
            item.add_marker(pytest.mark.xdist_group(f"{name}:{i * parts // len(members)}"))


def _worker_database(url: str, worker: str) -> str:
    """A database of its own for an xdist worker on the server of ``url``
    (its name with the worker's id appended), made if missing."""
    import sqlalchemy

    url = sqlalchemy.engine.make_url(url)
    name = f"{url.database}_{worker}"
    engine = sqlalchemy.create_engine(url)
    try:
        with engine.connect() as connection:
            quoted = engine.dialect.identifier_preparer.quote_identifier(name)
            connection.execute(sqlalchemy.text(f"CREATE DATABASE IF NOT EXISTS {quoted}"))
    finally:
        engine.dispose()
    return url.set(database=name).render_as_string(hide_password=False)


# The reasons of the process-limit tests skipped where no means of a limit
# (a pids cgroup, another user under RLIMIT_NPROC) can be had start so
# (tests/test_process_limits.py): the summary lists them, counted, however
# many other tests were skipped.  A skip reaches the xdist controller, which
# writes the summary, with its reason.
PROCESS_LIMITS_SKIPPED = "process-limit tests ran without "


def pytest_terminal_summary(terminalreporter):
    reasons: dict[str, int] = {}
    for report in terminalreporter.stats.get("skipped", []):
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else ""
        if PROCESS_LIMITS_SKIPPED in reason:
            reason = reason[reason.index(PROCESS_LIMITS_SKIPPED):]
            reasons[reason] = reasons.get(reason, 0) + 1
    if reasons:
        terminalreporter.section("process limits")
        for reason, count in reasons.items():
            terminalreporter.line(f"{reason} ({count} skipped)")


def pytest_unconfigure(config):
    try:
        mariadb_harness.stop()
    except Exception:
        pass
    if _home:
        shutil.rmtree(_home, ignore_errors=True)


class _LogRecorder:
    """Stands in for utils.logger: keeps (level, text) pairs in order."""

    def __init__(self):
        self.lines = []

    def __getattr__(self, level):
        return lambda text: self.lines.append((level, text))


@pytest.fixture
def logger(monkeypatch):
    """Replaces utils.logger for one test; ``logger.lines`` holds what was logged."""
    from quorvel.utils import utils

    rec = _LogRecorder()
    monkeypatch.setattr(utils, "logger", rec)
    return rec


@pytest.fixture(scope="session")
def record_log():
    """Returns a context manager that replaces utils.logger while it is open
    and gives the recorder (for fixtures that outlive one test)."""
    import contextlib

    from quorvel.utils import utils

    @contextlib.contextmanager
    def recording():
        rec = _LogRecorder()
        with pytest.MonkeyPatch.context() as mp:
            mp.setattr(utils, "logger", rec)
            yield rec

    return recording


@pytest.fixture
def errors(caplog):
    """Returns a function giving the error lines logged on the quorvel logger so far."""
    import logging

    caplog.set_level(logging.INFO, logger="quorvel")
    return lambda: [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]


@pytest.fixture
def make_log_dirs(tmp_path, monkeypatch, request, quorvel_home):
    """Gives ``make_log_dirs(update)``, called once per test: a private, empty
    strategy-log folder, with the update logs that ``update`` names:

    - ``"market"``: the generated market's own folder, left as it is;
    - ``"empty"``: a private folder that starts empty;
    - ``"copy"``: a private copy of the market's update logs.

    The private folders are set in utils (prefixes ending in a separator);
    the call returns ``(strategy, update)`` as paths."""
    from quorvel.utils import utils

    def make(update: str):
        if update not in ("market", "empty", "copy"):
            raise ValueError(f"update is 'market', 'empty' or 'copy', not {update!r}")
        strategy = tmp_path / "strategy_logs"
        strategy.mkdir()
        monkeypatch.setattr(utils, "update_strategy_logs_dir", str(strategy) + os.sep)
        if update == "market":
            return strategy, pathlib.Path(utils.update_db_logs_dir)
        folder = tmp_path / "db_logs"
        if update == "copy":
            request.getfixturevalue("market")  # fails the test, naming why, without a market
            shutil.copytree(os.path.join(quorvel_home, "db_logs"), folder)
        else:
            folder.mkdir()
        monkeypatch.setattr(utils, "update_db_logs_dir", str(folder) + os.sep)
        return strategy, folder

    return make


@pytest.fixture
def market_log_dirs(make_log_dirs):
    """Private strategy-log folder and a private copy of the generated
    market's update logs: ``(strategy, update)``."""
    return make_log_dirs("copy")


@pytest.fixture
def log_dirs(make_log_dirs):
    """Private strategy-log and update-log folders, the update-log one empty:
    ``(strategy, update)``."""
    return make_log_dirs("empty")


@pytest.fixture
def strategy_dir(make_log_dirs):
    """A private strategy-log folder; update logs stay the market's."""
    return make_log_dirs("market")[0]


FONT = "AR PL UKai CN"   # the figures' font (package fonts-arphic-ukai)


def installed_font_file():
    """The file of the figures' font as fontconfig finds it, or None."""
    try:
        found = subprocess.run(["fc-match", "-f", "%{family}\n%{file}", FONT], capture_output=True,
                               text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return None
    family, _, path = found.stdout.partition("\n")
    return path if FONT in family.split(",") else None


def bundled_fonts_only(folder):
    """A matplotlib folder whose font cache lists only matplotlib's own fonts,
    as a cache written before any system font was installed does: the
    figures' font is then found through fontconfig."""
    import json

    from matplotlib import font_manager

    folder.mkdir()
    cache = folder / f"fontlist-v{font_manager.FontManager.__version__}.json"
    font_manager.json_dump(font_manager.fontManager, str(cache))
    data = json.loads(cache.read_text())
    for key in ("ttflist", "afmlist"):
        data[key] = [font for font in data[key] if not os.path.isabs(font["fname"])]
    cache.write_text(json.dumps(data))
    return folder


@pytest.fixture
def python_env() -> dict:
    """Environment for a fresh interpreter that must import the same quorvel
    as this test session (the installed package in CI, the source tree in
    development), not whatever happens to lie in its working folder."""
    return fresh_python_env()


def fresh_python_env() -> dict:
    """python_env's environment, for fixtures of a wider scope."""
    import quorvel

    package_root = os.path.dirname(os.path.dirname(os.path.abspath(quorvel.__file__)))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    return env


@pytest.fixture(scope="session")
def quorvel_home() -> str:
    return _home


@pytest.fixture(scope="session")
def db_url() -> str:
    if _setup_error or not _db_url:
        pytest.fail(_setup_error or "no test database")
    return _db_url


@pytest.fixture(scope="session")
def market(db_url) -> dict:
    if _manifest is None:
        pytest.fail(_setup_error or "the tiny market was not generated")
    return _manifest


@pytest.fixture(scope="session")
def excluded_codes(market):
    """Returns a function giving the set of the market's ST, suspended,
    delisting and new codes, each kind included as its flag asks."""

    def excluded(st=True, suspended=True, delist=False, new=False) -> set:
        out = set()
        for wanted, kind in ((st, "st_codes"), (suspended, "suspended_codes"),
                             (delist, "delisting_codes"), (new, "new_codes")):
            if wanted:
                out |= set(market[kind])
        return out

    return excluded


@pytest.fixture(scope="session")
def default_universe(market, excluded_codes):
    """Returns a function giving the builders' default universe in listing
    order: the listed stocks less the delisting and new ones, the suspended
    ones (unless ``suspended`` is false) and the ST ones (unless
    ``use_st_stock``)."""

    def universe(use_st_stock=False, suspended=True) -> list:
        gone = excluded_codes(st=not use_st_stock, suspended=suspended, delist=True, new=True)
        return [c for c in market["listed_codes"] if c not in gone]

    return universe


# --------------------------------------------------------------------------- child processes

class Child:
    """A process a test started.  Its stdout and stderr go to files, never to
    a pipe: a pipe that nobody reads fills up, and child and test then wait
    on each other for ever.  Every wait has a deadline.  It leads a process
    group of its own (unless asked otherwise), which the ``spawn`` fixture
    kills when the test ends: what the child left running goes too.  Only
    ``kill`` reaps the child, after its last signal: till then its number and
    its group's are its own, even once it has ended."""

    def __init__(self, args, folder: str, **popen):
        self.out_path = os.path.join(folder, "stdout")
        self.err_path = os.path.join(folder, "stderr")
        popen.setdefault("start_new_session", True)
        self.group = popen["start_new_session"]
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=err, **popen)
        self.pid = self.proc.pid

    @staticmethod
    def _read(path) -> str:
        with open(path, encoding="utf-8", errors="replace") as fh:
            return fh.read()

    @property
    def out(self) -> str:
        """What the child wrote to stdout so far."""
        return self._read(self.out_path)

    @property
    def err(self) -> str:
        """What the child wrote to stderr so far."""
        return self._read(self.err_path)

    @property
    def returncode(self):
        return self.poll()

    def poll(self):
        """The exit status once the child has ended, else None."""
        return mariadb_harness.exit_status(self.proc)

    def send_signal(self, sig) -> None:
        _glue.signal_child(self.pid, sig)

    def pause(self, seconds: float) -> None:
        """Stops the child's whole process group (SIGSTOP) for ``seconds``,
        then lets it go on (SIGCONT)."""
        assert self.group and self.poll() is None
        _glue.signal_child(self.pid, signal.SIGSTOP, group=True)
        try:
            time.sleep(seconds)
        finally:
            _glue.signal_child(self.pid, signal.SIGCONT, group=True)

    def line(self, prefix: str = "", timeout: float = 60.0) -> str:
        """The first whole line of stdout that starts with ``prefix``; fails
        once the child has ended without it, or after ``timeout`` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            ended = self.poll() is not None
            for line in self.out.splitlines(keepends=True):
                if line.startswith(prefix) and line.endswith("\n"):
                    return line
            if ended or time.monotonic() > deadline:
                why = f"ended with status {self.poll()}" if ended else f"ran {timeout} s"
                pytest.fail(f"the child {why} without a line starting {prefix!r}\n"
                            f"stdout:\n{self.out[-3000:]}\nstderr:\n{self.err[-3000:]}")
            time.sleep(0.05)

    def wait(self, timeout: float = 60.0) -> int:
        """The exit status; the child is killed and the test fails if it has
        not ended within ``timeout`` seconds."""
        deadline = time.monotonic() + timeout
        while self.poll() is None:
            if time.monotonic() > deadline:
                self.kill()
                pytest.fail(f"the child did not end within {timeout} s\n"
                            f"stdout:\n{self.out[-3000:]}\nstderr:\n{self.err[-3000:]}")
            time.sleep(0.02)
        return self.poll()

    def kill(self) -> None:
        """Kills the child and what is left of its process group, then reaps
        it (once: later calls do nothing)."""
        if self.proc.returncode is None:
            _glue.signal_child(self.pid, signal.SIGKILL, group=self.group)
            self.proc.wait()


# Installs the filter, then becomes the command (a filter outlives execve).
_REFUSING = ("import errno, os, sys\n"
             "from quorvel import _testing\n"
             "_testing.refuse_process_descriptors(getattr(errno, sys.argv[1]))\n"
             "os.execvp(sys.argv[2], sys.argv[2:])\n")


def without_descriptors(refused, args) -> list:
    """The command ``args`` run where pidfd_open fails with the errno named by
    ``refused`` ("ENOSYS": a kernel before 5.3; "EPERM": a container's seccomp
    profile), it and every process it starts; ``args`` as it is for None."""
    return list(args) if refused is None else [sys.executable, "-c", _REFUSING, refused, *args]


@pytest.fixture
def spawn(tmp_path_factory):
    """Starts a child process for the test: ``spawn(args, **popen)`` gives a
    ``Child`` (outputs in files outside ``tmp_path``).  Each child, with its
    process group, is killed and reaped when the test ends."""
    children = []

    def start(args, **popen) -> Child:
        child = Child(args, str(tmp_path_factory.mktemp("child")), **popen)
        children.append(child)
        return child

    yield start
    for child in children:
        child.kill()


@pytest.fixture
def process_pool():
    """Gives ``process_pool(max_workers, mp_context)``, a context manager
    around a ProcessPoolExecutor whose workers are killed if the block fails
    (a result's deadline passed, say): shutting down would otherwise wait on
    a hung worker for ever."""
    from concurrent.futures import ProcessPoolExecutor

    @contextlib.contextmanager
    def pool(max_workers: int, mp_context=None):
        executor = ProcessPoolExecutor(max_workers=max_workers, mp_context=mp_context)
        try:
            yield executor
        except BaseException:
            # The pool's own thread may reap a worker meanwhile: signal_child
            # signals only a worker not reaped yet.
            for worker in list((executor._processes or {}).values()):
                _glue.signal_child(worker.pid, signal.SIGKILL)
            executor.shutdown(wait=True, cancel_futures=True)
            raise
        executor.shutdown(wait=True)

    return pool


# --------------------------------------------------------------------------- a server that never answers

@pytest.fixture
def silent_server():
    """A TCP server on 127.0.0.1 that accepts every connection and never
    sends a byte: a database host that has stopped answering.  Gives its
    port.  When the test ends it closes every connection, so that a client
    still waiting gets its end of file."""
    import socket
    import threading

    listener = socket.create_server(("127.0.0.1", 0))
    held = []
    stopping = threading.Event()

    def accept():
        while not stopping.is_set():
            try:
                held.append(listener.accept()[0])
            except OSError:
                return

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield listener.getsockname()[1]
    stopping.set()
    with contextlib.suppress(OSError):
        listener.shutdown(socket.SHUT_RDWR)   # wakes the accepting thread
    listener.close()
    thread.join(timeout=10)
    for connection in held:
        with contextlib.suppress(OSError):
            connection.close()


def _running_processes(folder, group=None) -> list:
    """Running processes (zombies aside) of process group `group`, or naming
    `folder` in their command line or environment."""
    found = []
    for name in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{name}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
            state, _ppid, pgrp = stat[stat.rindex(")") + 2:].split()[:3]
            if state in "ZX":
                continue
            if group is not None and int(pgrp) == group:
                found.append(int(name))
                continue
            with open(f"/proc/{name}/cmdline", "rb") as f:
                words = f.read()
            with open(f"/proc/{name}/environ", "rb") as f:
                words += f.read()
        except (OSError, ValueError):
            continue
        if os.fsencode(str(folder)) in words:
            found.append(int(name))
    return found


@pytest.fixture(scope="session")
def sqlite_market(tmp_path_factory):
    """The tiny market in a SQLite file of its own, with its home's update
    logs: (folder holding market.db and db_logs/, manifest), for runs that
    copy it into a home of their own.  Once per test process: a fixture of a
    module's own would send all its tests to one test process."""
    from tools.market_gen import generate

    source = tmp_path_factory.mktemp("sqlite-market")
    manifest = generate(f"sqlite:///{source}/market.db", "tiny", str(source), seed=SEED)
    assert manifest["latest_trade_day"] == TINY_LATEST
    return source, manifest


@pytest.fixture(scope="session")
def process_alive():
    """process_alive(pid): whether the process pid (a grandchild of the test,
    say) runs, zombies aside."""
    def alive(pid) -> bool:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
        except OSError:
            return False
    return alive


@pytest.fixture(scope="session")
def running_processes():
    """running_processes(folder, group=None): the running processes (zombies
    aside) of process group `group`, or naming `folder` in their command line
    or environment, such as a run's processes given a TMPDIR of their own."""
    return _running_processes


@pytest.fixture
def short_tmp():
    """A temporary folder of its own with a short path, for a run's TMPDIR:
    a browser's folder goes below it (Chromium's instance socket path must be
    short), and every process of the run names it in its environment."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="qvt-"))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="session")
def chinese(tmp_path_factory) -> dict:
    """The settings of the zh_CN.UTF-8 locale, made with localedef in a
    folder of its own where the system has none; skips (PROCESS_LIMITS_SKIPPED)
    where it cannot be had."""
    settings = {"LANG": "zh_CN.UTF-8", "LC_ALL": "zh_CN.UTF-8"}
    said = "import locale, errno, os; locale.setlocale(locale.LC_ALL, ''); print(os.strerror(errno.EAGAIN))"
    english = os.strerror(11)

    def speaks(env) -> bool:
        done = subprocess.run([sys.executable, "-c", said], env=dict(os.environ, **env), capture_output=True,
                              text=True, timeout=60)
        return done.returncode == 0 and done.stdout.strip() not in ("", english)

    if speaks(settings):
        return settings
    folder = tmp_path_factory.mktemp("locales")
    try:
        made = subprocess.run(["localedef", "-i", "zh_CN", "-f", "UTF-8", str(folder / "zh_CN.UTF-8")],
                              capture_output=True, text=True, timeout=120)
        why = made.stderr.strip().splitlines()[-1:] or [f"status {made.returncode}"]
    except OSError as exc:
        why = [str(exc)]
    settings["LOCPATH"] = str(folder)
    if not speaks(settings):
        pytest.skip(f"{PROCESS_LIMITS_SKIPPED}a Chinese locale: zh_CN.UTF-8 cannot be made here ({why[0]})")
    return settings


# --------------------------------------------------------------------------- a cgroup of the test's own

CGROUPS = "/sys/fs/cgroup"
# The files of a group's limit, which it has only with the controller (cgroup v1, v2).
_CGROUP_LIMITS = {"memory": ("memory.limit_in_bytes", "memory.max"), "pids": ("pids.max",)}


def cgroup_parents(controller: str, own: str, mounts: str = CGROUPS) -> list:
    """The folders in which a cgroup of `controller` could be made, from the
    text of /proc/self/cgroup `own`, best first: this process's group of the
    controller (cgroup v1: "N:pids:/path", under <mounts>/pids), then that
    hierarchy's root (a container's own group, where the path is the host's);
    its group (cgroup v2: "0::/path", under <mounts>, or <mounts>/unified
    where v1 hierarchies hold <mounts>), then that root."""
    found = []
    for line in own.splitlines():
        number, controllers, path = line.split(":", 2)
        if controller in controllers.split(","):
            root = os.path.join(mounts, controller)
        elif number == "0" and controllers == "":
            root = next((folder for folder in (mounts, os.path.join(mounts, "unified"))
                         if os.path.exists(os.path.join(folder, "cgroup.controllers"))), None)
            if root is None:
                continue
        else:
            continue
        found += [os.path.normpath(os.path.join(root, path.lstrip("/"))), root]
    return list(dict.fromkeys(found))


def _new_cgroup(controller: str) -> str:
    """A new cgroup of `controller`; raises LookupError naming why none can
    be made here."""
    with open("/proc/self/cgroup") as own:
        parents = cgroup_parents(controller, own.read())
    name = f"quorvel-test-{os.getpid()}-{uuid.uuid4().hex[:8]}"
    why = []
    for parent in parents:
        # cgroup v2 gives a group the controllers its parent enables for
        # its children; v1 has no such file, every group there has them.
        control = os.path.join(parent, "cgroup.subtree_control")
        try:
            if os.path.exists(control):
                with open(control) as enabled:
                    if controller not in enabled.read().split():
                        with open(control, "w") as enable:
                            enable.write(f"+{controller}")
        except OSError as exc:
            why.append(f"{parent}: the {controller} controller cannot be enabled for its groups ({exc.strerror})")
            continue
        folder = os.path.join(parent, name)
        try:
            os.mkdir(folder)
        except OSError as exc:
            why.append(f"{parent}: {exc.strerror}")
            continue
        if any(os.path.exists(os.path.join(folder, limit)) for limit in _CGROUP_LIMITS[controller]):
            return folder
        os.rmdir(folder)
        why.append(f"{parent}: no {controller} controller")
    raise LookupError("; ".join(why) or f"no {controller} hierarchy in /proc/self/cgroup")


def kill_all(members) -> None:
    """Kills each process of ``members()``."""
    for pid in members():
        try:
            pidfd = os.pidfd_open(pid)
        except OSError:
            continue   # gone, or a kernel without process descriptors
        try:
            # Still a member once held: the descriptor is the member's, not
            # that of a process that took its number since.
            if pid in members():
                signal.pidfd_send_signal(pidfd, signal.SIGKILL)
        finally:
            os.close(pidfd)


class Cgroup:
    """A new cgroup of `controller` ("memory" or "pids") of the test's own,
    without a limit, in the test process's own group (cgroup v1 or v2);
    raises LookupError naming why none can be made here.  ``cgroup`` is its
    folder, ``command(args)`` runs in it, ``members()`` are the processes in
    it, ``close()`` kills them and removes it."""

    def __init__(self, controller: str):
        self.cgroup = _new_cgroup(controller)

    def command(self, args) -> list:
        # The run's process joins the cgroup before it executes the command.
        return ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', self.cgroup, *args]

    def members(self) -> list:
        with open(os.path.join(self.cgroup, "cgroup.procs")) as procs:
            return [int(pid) for pid in procs.read().split()]

    def close(self) -> None:
        kill_all(self.members)
        deadline = time.monotonic() + 30
        while True:
            try:
                os.rmdir(self.cgroup)
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise
            time.sleep(0.1)
