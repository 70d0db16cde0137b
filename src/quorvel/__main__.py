"""Command-line launchers for the main jobs of the compiled modules.

An extension module cannot be run with ``python -m``, so each module's main
job is started here: ``python -m quorvel publish`` (or the console script
``quorvel-publish``), ``dbtest``, ``fetchtest`` and ``backtest``.  Called
from Python (``publish()``, ``main(["publish"])``), a job runs as that
command, in a process of its own; an expected stop raises ``JobStop``.  The
jobs that read the market database first check that there is one (the
SQLite driver would leave an empty file behind).
"""
import argparse
import contextlib
import ctypes
import errno
import fcntl
import functools
import io
import json
import os
import re
import select
import signal
import subprocess
import sys
import sysconfig
import tempfile
import threading

import quorvel
from quorvel.utils.errors import JobStop, RunStop, SettingError

# The table every market database holds: the list of stocks.
MARKET_TABLE = "stock_simple_info"


# The settings whose bad values the models module refuses at import.
_DATABASE_SETTINGS = ("QUORVEL_DB_URL", "QUORVEL_DB_TIMEOUT")


def _unusable_url():
    """Why the configured database settings cannot be used at all (None when they can)."""
    import sqlalchemy

    try:
        from quorvel.dataAcquisition import models  # noqa: F401  (makes its engine from the URL)
    except (sqlalchemy.exc.ArgumentError, ValueError) as exc:
        # The models module went with its failed import, and its error classes
        # with it: the error tells itself by the setting it names.
        if getattr(exc, "setting", None) not in _DATABASE_SETTINGS:
            raise
        return str(exc)
    return None


# Errors of the MariaDB/MySQL client that mean the server cannot be reached
# or stopped answering: cannot connect (2002, 2003), gone away (2006), lost
# during a statement (2013, 2055), and ended by the server (4031); and that
# it refused the login: access denied to the user (1045, 1698) or to the
# database (1044).
_LOST_SERVER_CODES = frozenset({2002, 2003, 2006, 2013, 2055, 4031})
_REFUSED_LOGIN_CODES = frozenset({1044, 1045, 1698})
_MYSQL_DRIVER_MODULES = ("MySQLdb", "pymysql", "mariadb")


def _one_line(text) -> str:
    return re.sub(r"\s+", " ", str(text)).strip()


def _limits_in_force(connection, names) -> str:
    """The time limits of the driver options ``names`` in force, each with
    where it is set: "5 s for connecting and each write, QUORVEL_DB_TIMEOUT"."""
    limits = connection.time_limits()
    groups = {}
    for name, what in names.items():
        if name in limits:
            seconds, where = limits[name]
            where = f"{name} in the URL" if where == "the URL" else where
            groups.setdefault((seconds, where), []).append(what)
    if not groups:
        return f"no time limit: the driver takes none from {connection.DB_TIMEOUT_SETTING}"
    parts = []
    for (seconds, where), whats in groups.items():
        told = whats[0] if len(whats) == 1 else ", ".join(whats[:-1]) + " and " + whats[-1]
        parts.append(f"{seconds} s for {told}, {where}" if seconds else f"no limit for {told}, {where}")
    return "; ".join(parts)


_SERVER_LIMITS = {"connect_timeout": "connecting", "read_timeout": "each wait for an answer",
                  "write_timeout": "each write"}


def _lost_database(exc: BaseException):
    """One line for a driver's report of a server lost or out of reach, a
    SQLite file locked, or a login refused; None for any other error."""
    connection = sys.modules.get("quorvel.dataAcquisition.connection")
    if connection is None:
        return None
    kind = type(exc)
    import sqlite3

    if isinstance(exc, sqlite3.OperationalError) and "locked" in str(exc):
        return (f"the market database at {connection.shown_url()} is locked by another process "
                f"(waited {_limits_in_force(connection, {'timeout': 'a lock'})}): {_one_line(exc)}")
    code = (kind.__name__ == "OperationalError" and kind.__module__.split(".")[0] in _MYSQL_DRIVER_MODULES
            and exc.args and exc.args[0])
    if code in _REFUSED_LOGIN_CODES:
        import sqlalchemy

        user = sqlalchemy.engine.make_url(connection.shown_url()).username
        return (f"the market database on {connection.shown_host()} refused the login"
                f"{f' of the user {user}' if user else ''}: {_one_line(exc)}")
    if code not in _LOST_SERVER_CODES:
        return None
    return (f"the market database on {connection.shown_host()} cannot be reached or stopped answering "
            f"(time limit {_limits_in_force(connection, _SERVER_LIMITS)}): {_one_line(exc)}")


def _failure_line(exc: BaseException):
    """The one line of ``exc`` when it, or an error it was raised from
    (``__cause__``, SQLAlchemy's ``orig``), is an expected stop or a lost
    database; else None.  ``__context__`` alone is not followed: a bug met
    while a lost database was handled keeps its traceback."""
    seen = set()
    pending = [exc]
    while pending:
        error = pending.pop()
        if error is None or id(error) in seen:
            continue
        seen.add(id(error))
        if isinstance(error, (SettingError, RunStop)):
            return _one_line(error)
        found = _lost_database(error)
        if found:
            return found
        pending += [error.__cause__, getattr(error, "orig", None)]
    return None


def _market_problem():
    """Why the configured database holds no market (None when it holds one)."""
    import sqlalchemy
    from sqlalchemy.pool import NullPool
    from quorvel.dataAcquisition import connection, models

    url = sqlalchemy.engine.make_url(models.DB_URL)
    shown = models.shown_url()
    if url.get_backend_name() == "sqlite" and not url.query.get("uri"):
        # Opening a missing SQLite file creates it: look before connecting.
        path = url.database
        if not path or path == ":memory:" or not os.path.isfile(path):
            return f"no market database was found at {shown} (no such file)"
    engine = sqlalchemy.create_engine(url, poolclass=NullPool, connect_args=models.connect_args(url))
    connection.watch_server(engine, ping=False)
    try:
        with engine.connect() as connected:
            found = sqlalchemy.inspect(connected).has_table(MARKET_TABLE)
    except sqlalchemy.exc.SQLAlchemyError as exc:
        lost = _failure_line(exc)
        if lost:
            # No generator would help: the database is there, out of reach or refusing the login.
            raise JobStop(lost) from None
        cause = getattr(exc, "orig", None) or exc
        return f"the market database at {shown} cannot be opened: {cause}"
    finally:
        engine.dispose()
    if not found:
        return f"no market database was found at {shown} (it has no table {MARKET_TABLE})"
    return None


def _require_market() -> None:
    """Stops the job (JobStop) when there is no market."""
    unusable = _unusable_url()
    if unusable:
        raise JobStop(f"{unusable}.")
    problem = _market_problem()
    if problem:
        raise JobStop(
            f"{problem}.\n"
            "Make one with the generator of the source tree:\n"
            "    python tools/market_gen.py --size demo --url URL --home QUORVEL_HOME\n"
            "or set QUORVEL_DB_URL to the URL of an existing market database "
            "(default: <QUORVEL_HOME>/quorvel.db).")


def _default_signal_actions() -> None:
    """Gives SIGINT and SIGTERM their default action wherever a Python
    handler is set, so none can be lost in what is left of the exit.  A
    pending signal's exception cuts the setting short: it is done once more,
    and the exception raised at the end."""
    interrupted = None
    for signum in (signal.SIGINT, signal.SIGTERM):
        while True:
            try:
                if callable(signal.getsignal(signum)):
                    signal.signal(signum, signal.SIG_DFL)
                break
            except (KeyboardInterrupt, SystemExit) as exc:
                interrupted = interrupted or exc
    if interrupted is not None:
        raise interrupted


class _Diagnostics(io.TextIOBase):
    """``sys.stderr`` while a job runs: a write that fails (a full disk, a
    reader gone) is dropped, as the text is for a person and the job goes on
    whole; the first such error is kept in ``lost``.  Closing it only flushes
    the stream, which is its owner's."""

    def __init__(self, stream):
        super().__init__()
        self.stream = stream
        self.lost = None

    def write(self, text):
        try:
            return self.stream.write(text)
        except OSError as exc:
            self.lost = self.lost or exc
            return len(text)

    def flush(self):
        try:
            self.stream.flush()
        except OSError as exc:
            self.lost = self.lost or exc

    def close(self):
        self.flush()

    @property
    def closed(self):
        return self.stream.closed

    def writable(self):
        return self.stream.writable()

    def fileno(self):
        return self.stream.fileno()

    def isatty(self):
        return self.stream.isatty()

    @property
    def encoding(self):
        return self.stream.encoding

    @property
    def errors(self):
        return self.stream.errors


def _to_devnull(stream) -> None:
    """Opens os.devnull on the descriptor of ``stream``, so that what it
    still holds has somewhere to go."""
    try:
        fd = stream.fileno()
    except (AttributeError, ValueError, io.UnsupportedOperation):
        return
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, fd)
    os.close(devnull)


def _unwritable_output(look: bool = False):
    """Flushes stdout and stderr; gives the error of one that cannot be
    written (stdout's first), after sending it to os.devnull so that the
    interpreter's flush at exit cannot fail; None when all was written.
    With ``look``, stdout's also when nothing waited to be written: a pipe
    whose reader is gone (``| head``), ``/dev/full``."""
    with contextlib.suppress(AttributeError, OSError, ValueError):   # nowhere left to say anything
        sys.stderr.flush()
    lost = getattr(sys.stderr, "lost", None)
    if lost is not None:
        _to_devnull(sys.stderr)
    error = None
    try:
        sys.stdout.flush()
        if look:
            fd = sys.stdout.fileno()
            os.write(fd, b"")
            poller = select.poll()
            poller.register(fd, select.POLLOUT)
            if any(events & select.POLLERR for _, events in poller.poll(0)):
                error = BrokenPipeError(errno.EPIPE, os.strerror(errno.EPIPE))
    except (AttributeError, ValueError, io.UnsupportedOperation):
        return lost   # no stdout of a file, or a closed one: nothing of it can be lost
    except OSError as exc:
        error = exc
    if error is not None:
        _to_devnull(sys.stdout)
    return error or lost


def _output_lost(error: OSError, report=None) -> int:
    """Status 1, as Python's documentation of SIGPIPE advises; only a
    failure of stdout other than a broken pipe is named on stderr (or, with
    ``report``, told the caller as a stop; a lost stderr as ``lost``)."""
    if error is getattr(sys.stderr, "lost", None):
        if report:
            report({"lost": str(error)})
    elif report:
        report({"stop": f"the standard output cannot be written: {error}"})
    elif not isinstance(error, BrokenPipeError):
        print(f"quorvel: the standard output cannot be written: {error}", file=sys.stderr)
    return 1


def _keep_standard_descriptors() -> None:
    """Opens os.devnull on each of the descriptors 0, 1 and 2 that the
    program was started without (``>&-``): otherwise the next file the run
    opens takes that number, and what a library or a child writes to its
    standard output would land in it."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            os.set_inheritable(os.open(os.devnull, os.O_RDWR), True)   # the lowest free number: fd


# What a job's process started from Python runs first (``_job_process``):
# the caller's module search path (its last argument, as JSON), the package
# from the file the caller imported (the one before), then the job; its
# command line reads "... quorvel publish ..." for pgrep.  No path is
# searched before it is set (-P): a working folder holding a module of the
# standard library's name would otherwise stand in for it.
_START = ("import importlib.util, json, sys; sys.path[:] = json.loads(sys.argv.pop()); "
          "spec = importlib.util.spec_from_file_location('quorvel', sys.argv.pop()); "
          "sys.modules['quorvel'] = package = importlib.util.module_from_spec(spec); "
          "spec.loader.exec_module(package); "
          "from quorvel.__main__ import _called; sys.exit(_called(*sys.argv[2:]))")


def _program(job=None, argv=None, report=None):
    """Runs the main job ``job`` (a launcher), or for None the one the
    command line names, as the whole program of this process; gives the exit
    status for ``sys.exit``.

    Ctrl-C and SIGTERM end the program as the signal says whatever the
    moment they come: the job runs while the process records its signals,
    then both take their default action before the record is looked at, so
    one that comes during the interpreter's exit (where Python would drop
    its exception) ends the process itself.  SIGCHLD takes its default
    action: ignored (as inherited across exec), the kernel would reap the
    job's workers unseen.  An unwritable standard output or error ends the
    program with status 1 instead of a traceback.  With ``report`` (a job
    started by a caller, ``_called``), how the job ended goes to the caller
    through ``report`` instead of a printed stop."""
    # The run's arrays are columns, not matrices: OpenBLAS's thread per CPU,
    # started as numpy is imported, would only use up a process limit (and
    # where it cannot start them, it raises SIGINT).
    if not {"OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS"} & os.environ.keys():
        os.environ["OPENBLAS_NUM_THREADS"] = "1"
    from quorvel import _glue

    # A library's thread that cannot start one of its own (a process pool's
    # manager, its queue's feeder) ends; the run's stop names the limit.
    threading.excepthook = lambda failed, hook=threading.excepthook: None if _glue.thread_refused(
        failed.exc_value) else hook(failed)
    _keep_standard_descriptors()
    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    # The run's own process adopts the orphans of what it starts (Chromium's
    # processes and crash handlers), which the browser's close reaps: none
    # outlives the run, also where PID 1 reaps no orphan.
    ctypes.CDLL(None).prctl(36, 1)   # PR_SET_CHILD_SUBREAPER
    if sys.stderr is not None:
        sys.stderr = _Diagnostics(sys.stderr)
    try:
        body = _command(job).parse_args(argv).job.__wrapped__
    except SystemExit as done:   # the help given, or an argument refused
        if done.code:
            return done.code
        lost = _unwritable_output(look=True)
        return 0 if lost is None else _output_lost(lost)

    def run():
        try:
            _run_job(body)
        finally:
            _default_signal_actions()

    try:
        _glue.recording_signals(run)
    except JobStop as stop:
        if report:
            report({"stop": str(stop)})
        else:
            print(f"quorvel: {stop}", file=sys.stderr)
        _unwritable_output()
        return 1
    except OSError as exc:
        # The standard output's own failure, or another of the same kind?
        lost = _unwritable_output(look=True)
        if lost is None or exc.errno != lost.errno:
            raise
        return _output_lost(lost, report)
    except BaseException:
        _unwritable_output()
        raise
    lost = _unwritable_output()
    if lost is None and report:
        report({"done": True})
    return 0 if lost is None else _output_lost(lost, report)


def _called(name, caller, fd):
    """The job ``name`` in a process that ``_job_process`` of the process
    ``caller`` started: it ends with its caller, starts with the signals it
    relies on unblocked and at their default actions (a caller's thread may
    block them, a caller started in the background ignores SIGINT), and
    tells how it ended through the file at descriptor ``fd``."""
    signal.pthread_sigmask(signal.SIG_SETMASK, ())
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)   # PR_SET_PDEATHSIG
    if os.getppid() != int(caller):   # the caller ended before the request
        return 1
    fd = int(fd)
    os.set_inheritable(fd, False)

    def report(what):
        with contextlib.suppress(OSError):   # the caller then finds no report: a failure
            os.write(fd, json.dumps(what).encode())
    return _program(None, [name], report)


_END_SECONDS = 30   # for a job's process to end its workers and browser after Ctrl-C
_KILLED_SECONDS = 5   # for it to go once killed


def _job_process(name) -> dict:
    """Runs the job ``name`` as ``python -m quorvel NAME`` does, in a process
    of its own (not a fork: a lock a thread of the caller holds, inside
    sqlite3 say, would stay held for ever in the job's forked workers): this
    interpreter with its flags that decide what it imports and its module
    search path, running the very package the caller imported (from its
    file); the environment as ``os.environ`` holds it; the caller's standard
    streams (``os.devnull`` for one it lacks).  Gives the job's report
    (``{"lost": ...}``: its standard error could not be written).  An
    exception in the caller while it runs (Ctrl-C) ends it."""
    from quorvel import _glue

    try:
        _glue.require_waitable_children()
    except RunStop as stop:
        raise JobStop(str(stop)) from None
    for stream in (sys.stdout, sys.stderr):
        with contextlib.suppress(AttributeError, OSError, ValueError):
            stream.flush()
    flags = ["-I"] if sys.flags.isolated else (["-P"] + ["-E"] * sys.flags.ignore_environment
                                               + ["-s"] * sys.flags.no_user_site)
    # A standard stream the caller was started without is the job's
    # os.devnull: its descriptor may hold another file of the caller's now.
    streams = [None if started else subprocess.DEVNULL
               for started in (sys.__stdin__, sys.__stdout__, sys.__stderr__)]
    with tempfile.TemporaryFile() as said:
        # Above the standard descriptors, which the job's streams take.
        fd = fcntl.fcntl(said.fileno(), fcntl.F_DUPFD_CLOEXEC, 3)
        # The interpreter's standard library first (a folder the caller put
        # before it may hold an argparse.py), then the caller's other entries
        # in its order, "" and relative ones in the folder where the caller
        # found the package; then the folder it was imported from, where the
        # caller has dropped it since, for its dependencies.
        path = [os.path.join(quorvel._imported_in or "", entry) for entry in sys.path
                if isinstance(entry, str) and (quorvel._imported_in or os.path.isabs(entry))]
        lib = sysconfig.get_paths(vars={"platbase": sys.base_exec_prefix})   # the interpreter's, not a venv's
        standard = {lib["stdlib"], lib["platstdlib"], os.path.join(lib["platstdlib"], "lib-dynload"),
                    os.path.join(os.path.dirname(lib["stdlib"]), "python%d%d.zip" % sys.version_info[:2])}
        path.sort(key=lambda entry: entry not in standard)
        root = os.path.dirname(os.path.dirname(quorvel.__file__))
        path += [root] * (root not in path)
        kills = _glue.memory_limit_kills()   # out-of-memory kills so far: a SIGKILL while they rise is one
        try:
            child = subprocess.Popen([sys.executable, *flags, "-c", _START, "quorvel", name, str(os.getpid()),
                                      str(fd), quorvel.__file__, json.dumps(path)],
                                     pass_fds=(fd,), stdin=streams[0], stdout=streams[1], stderr=streams[2])
        except OSError as exc:
            raise JobStop(_glue.not_started(f"the job {name}'s process (sys.executable {sys.executable!r})",
                                            exc.errno)) from None
        finally:
            os.close(fd)
        try:
            status = child.wait()
        except BaseException:
            _end(child)
            raise
        said.seek(0)
        try:
            report = json.loads(said.read())
        except ValueError:
            report = {}
    if "stop" in report:
        raise JobStop(report["stop"])
    if "done" in report and status == 0 or "lost" in report:
        return report
    if status == 0:
        raise RuntimeError(f"the job {name} ended without saying it was done (status 0); sys.executable "
                           f"({sys.executable}) runs no quorvel job")
    how = f"was ended by {signal.Signals(-status).name}" if status < 0 else f"failed (status {status})"
    if status == -signal.SIGKILL and _glue.memory_limit_kills() > kills:
        how += f"; {_glue.MEMORY_KILL_SEEN}"
    raise RuntimeError(f"the job {name} {how}; what it said is on the standard error above")


def _end(child) -> None:
    """Ends a job's process as Ctrl-C does; kills it after _END_SECONDS or a
    second interruption; reaps it if it goes within _KILLED_SECONDS more.  Signalled
    only while it is this process's child not yet reaped (``_glue.signal_child``)."""
    from quorvel import _glue

    try:
        _glue.signal_child(child.pid, signal.SIGINT)
        child.wait(_END_SECONDS)
    except subprocess.TimeoutExpired:
        pass
    finally:
        if child.returncode is None:
            _glue.signal_child(child.pid, signal.SIGKILL)
            with contextlib.suppress(subprocess.TimeoutExpired):   # stuck on a hung file system: Popen reaps it later
                child.wait(_KILLED_SECONDS)


def _launcher(body):
    """A main job (its docstring is its ``--help``), run in a process of its
    own (``_job_process``); its ``script()`` is the console script."""
    @functools.wraps(body)
    def run():
        _job_process(body.__name__)

    run.script = functools.partial(_program, run)
    return run


@_launcher
def publish():
    """The daily publication run: the day's tables, stored and drawn under $QUORVEL_HOME.

    Computes the tables of the latest trade day from the market database,
    stores them in $QUORVEL_HOME/strategy_logs/<day>_strategylog.json and
    draws each as $QUORVEL_HOME/images/<day>_strategylog-<table>.png (a copy
    of its chart page is left in the working folder as
    trade_distribution_len.html)."""
    _require_market()
    from quorvel.tradeStrategy import selvane
    from quorvel.utils import utils
    with _home_locked(utils.home_dir):
        selvane.getStrategyDataAndImg_new()


@contextlib.contextmanager
def _home_locked(home):
    """One publication run at a time on a home: a second one (a cron job
    overlapping the day before's) stops in one line before it computes."""
    from quorvel.utils import utils

    home = os.path.normpath(home)
    with open(os.path.join(home, "publish.lock"), "a") as lock:
        try:
            utils._flock(lock.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB, f"{home} (QUORVEL_HOME)")
        except BlockingIOError:
            raise JobStop(f"another publication run is working on {home} (QUORVEL_HOME), and one runs "
                          "at a time on a home: start this one once it has ended") from None
        yield


@_launcher
def dbtest():
    """The database module's own check: prints one futures close.

    Reads it from the market database and prints it on standard output."""
    _require_market()
    from quorvel.dataManagement import tabulon
    tabulon.test()


@_launcher
def fetchtest():
    """The fetch module's own check: prints the convertible-bond table.

    Fetches the convertible-bond table from East Money (the QUORVEL_EM_*
    settings) and prints it on standard output."""
    from quorvel.dataAcquisition import gathron
    gathron.test()


@_launcher
def backtest():
    """The fixed moving-average backtest: shows or saves its chart.

    Shows its chart in a window; with no display, or a file-only matplotlib
    back end (MPLBACKEND=Agg), saves it as
    $QUORVEL_HOME/images/rewindle_000001.png and prints that path."""
    _require_market()
    from quorvel.dataBacktest import rewindle
    rewindle.rewindle()


_JOBS = {"publish": publish, "dbtest": dbtest, "fetchtest": fetchtest, "backtest": backtest}

_SETTINGS = ("Settings are environment variables (QUORVEL_HOME, QUORVEL_DB_URL, ...), each listed in "
             "the Settings table of the package's README. An expected stop prints why on standard "
             "error and gives status 1.")


def _command(job=None) -> argparse.ArgumentParser:
    """The command line of the console script of ``job``, or for None of
    ``python -m quorvel``; what it parses holds the job as ``job``."""
    if job is not None:
        parser = argparse.ArgumentParser(prog=f"quorvel-{job.__name__}", description=job.__doc__,
                                         epilog=_SETTINGS)
        parser.set_defaults(job=job)
        return parser
    parser = argparse.ArgumentParser(prog="python -m quorvel", description="Runs one of the package's "
                                     "main jobs; JOB --help says what it does.", epilog=_SETTINGS)
    jobs = parser.add_subparsers(title="jobs", metavar="JOB", required=True)
    for name, each in _JOBS.items():
        jobs.add_parser(name, help=each.__doc__.splitlines()[0], description=each.__doc__,
                        epilog=_SETTINGS).set_defaults(job=each)
    return parser


def _run_job(job) -> None:
    """Runs ``job``; an expected stop ends it with JobStop and one line."""
    try:
        job()
    except Exception as exc:
        line = _failure_line(exc)
        if line is None:
            raise
        raise JobStop(line) from None


def main(argv=None):
    """Runs the job that ``argv`` names, as ``python -m quorvel`` does, in a
    process of its own; gives the exit status (0 done, 1 an expected stop or
    an unwritable stderr, 2 an argument refused)."""
    try:
        job = _command().parse_args(argv).job
    except SystemExit as done:
        return done.code
    try:
        return 1 if "lost" in _job_process(job.__name__) else 0
    except JobStop as stop:
        with contextlib.suppress(OSError, ValueError):
            print(f"quorvel: {stop}", file=sys.stderr, flush=True)
        return 1


if __name__ == "__main__":
    # The job named runs as the whole program, as its console script does.
    sys.exit(_program())
