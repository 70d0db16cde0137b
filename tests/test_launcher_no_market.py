"""The command-line jobs before any market exists, or with settings they
cannot use: a message, no traceback (or none before the first table), nothing
created."""
from __future__ import annotations

import contextlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import time

import pytest
import sqlalchemy


def _run(python_env, tmp_path, job, url=None):
    env = dict(python_env)
    env["QUORVEL_HOME"] = str(tmp_path / "home")
    env.pop("QUORVEL_DB_URL", None)
    if url:
        env["QUORVEL_DB_URL"] = url
    return subprocess.run([sys.executable, "-m", "quorvel", job], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=300)


def _assert_refused(proc, shown_url, why):
    assert proc.returncode == 1, (proc.stdout, proc.stderr)
    assert "Traceback" not in proc.stderr, proc.stderr
    assert shown_url in proc.stderr and why in proc.stderr, proc.stderr
    assert "tools/market_gen.py" in proc.stderr and "QUORVEL_DB_URL" in proc.stderr


@pytest.mark.parametrize("job", ["publish", "backtest", "dbtest"])
@pytest.mark.parametrize("existing", [None, b""], ids=["no-file", "empty-file"])
def test_sqlite_without_a_market_is_refused_and_no_file_is_made(python_env, tmp_path, job, existing):
    db = tmp_path / "home" / "quorvel.db"
    if existing is not None:
        db.parent.mkdir()
        db.write_bytes(existing)
    proc = _run(python_env, tmp_path, job)
    why = "no such file" if existing is None else "has no table stock_simple_info"
    _assert_refused(proc, f"sqlite:///{db}", why)
    if existing is None:
        assert not db.exists()
        # Nothing else appears either: no image or log folders, no page in the working folder.
        assert sorted(os.listdir(tmp_path)) == ["home"] and os.listdir(db.parent) == []
    else:
        assert db.read_bytes() == existing


def test_server_database_without_a_market_is_refused(python_env, tmp_path, db_url):
    url = sqlalchemy.engine.make_url(db_url)
    if url.get_backend_name() == "sqlite":
        pytest.skip("the test database is no server")
    empty = url.set(database="quorvel_no_market")
    engine = sqlalchemy.create_engine(url)
    with engine.connect() as connection:
        connection.exec_driver_sql("CREATE DATABASE IF NOT EXISTS quorvel_no_market")
    try:
        proc = _run(python_env, tmp_path, "publish", empty.render_as_string(hide_password=False))
        _assert_refused(proc, "/quorvel_no_market", "has no table stock_simple_info")
        with engine.connect() as connection:
            tables = connection.exec_driver_sql("SHOW TABLES FROM quorvel_no_market").fetchall()
        assert tables == []
        # A database that does not exist at all: the server's own reason.
        proc = _run(python_env, tmp_path, "publish",
                    url.set(database="quorvel_never_made").render_as_string(hide_password=False))
        _assert_refused(proc, "/quorvel_never_made", "Unknown database")
    finally:
        with engine.connect() as connection:
            connection.exec_driver_sql("DROP DATABASE IF EXISTS quorvel_no_market")
        engine.dispose()


BAD_URLS = [
    # (setting, the URL as shown, what is wrong)
    ("bogus://x", "'bogus://x'", "Can't load plugin: sqlalchemy.dialects:bogus"),
    ("mysql+nodriver://quorvel:secret@localhost/market", "'mysql+nodriver://quorvel:***@localhost/market'",
     "Can't load plugin"),
    ("mysql+pymysql://quorvel:secret@localhost:port/market", "'mysql+pymysql:...'", "is not a database URL"),
    ("no url at all", "'...'", "is not a database URL"),
]


@pytest.mark.parametrize("job", ["publish", "backtest", "dbtest"])
@pytest.mark.parametrize("url, shown, why", BAD_URLS, ids=["dialect", "driver", "port", "no-url"])
def test_a_url_sqlalchemy_cannot_use_is_refused_in_one_line(python_env, tmp_path, job, url, shown, why):
    proc = _run(python_env, tmp_path, job, url)
    assert proc.returncode == 1, (proc.stdout, proc.stderr)
    assert "Traceback" not in proc.stderr and "secret" not in proc.stderr, proc.stderr
    [line] = proc.stderr.splitlines()
    assert line.startswith("quorvel: QUORVEL_DB_URL is " + shown) and why in line, line
    assert os.listdir(tmp_path) == []


WORKERS_MESSAGE = ("QUORVEL_FIGURE_WORKERS must be a whole number of processes (0 or 1: every "
                   "figure drawn in the calling process), got '{}'")
TIMEOUT_MESSAGE = "QUORVEL_FIGURE_TIMEOUT must be a number of seconds from 1 to 31536000 (one year), got '{}'"
WORKER_TIMEOUT_MESSAGE = "QUORVEL_WORKER_TIMEOUT must be a number of seconds from 1 to 31536000 (one year), got '{}'"


@pytest.mark.parametrize("setting, value, message", [
    ("QUORVEL_FIGURE_WORKERS", "-1", WORKERS_MESSAGE),
    ("QUORVEL_FIGURE_WORKERS", "abc", WORKERS_MESSAGE),
    ("QUORVEL_FIGURE_TIMEOUT", "0", TIMEOUT_MESSAGE),
    ("QUORVEL_FIGURE_TIMEOUT", "-20", TIMEOUT_MESSAGE),
    ("QUORVEL_FIGURE_TIMEOUT", "soon", TIMEOUT_MESSAGE),
    ("QUORVEL_WORKER_TIMEOUT", "-1", WORKER_TIMEOUT_MESSAGE),   # the builders' pools, read with them
    ("QUORVEL_WORKER_TIMEOUT", "nan", WORKER_TIMEOUT_MESSAGE),
])
def test_a_bad_figure_worker_setting_stops_the_run_before_any_table(python_env, tmp_path, market,
                                                                     quorvel_home, setting, value,
                                                                     message):
    # The run is on the market (its update logs copied), so that only the
    # setting stops it.
    home = tmp_path / "home"
    shutil.copytree(os.path.join(quorvel_home, "db_logs"), home / "db_logs")
    env = dict(python_env, QUORVEL_HOME=str(home), MPLBACKEND="Agg")
    env[setting] = value
    proc = subprocess.run([sys.executable, "-m", "quorvel", "publish"], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode != 0
    assert message.format(value) in proc.stderr, proc.stderr
    assert "Beginning" not in proc.stderr + proc.stdout
    assert not any((home / "strategy_logs").iterdir())


# --------------------------------------------------------------------------- a database out of reach

def _assert_one_line(child, *words):
    """The child ended with status 1 and one line on stderr, holding ``words``."""
    status = child.wait(timeout=120)
    err = child.err
    assert status == 1, (child.out[-2000:], err[-3000:])
    assert "Traceback" not in err, err
    last = err.rstrip("\n").splitlines()[-1]
    assert last.startswith("quorvel: ") and all(word in last for word in words), err[-3000:]
    assert "tools/market_gen.py" not in err and "secret" not in err, err
    return last


@pytest.mark.parametrize("job", ["publish", "dbtest"])
@pytest.mark.parametrize("driver", ["mysqldb", "pymysql"])
def test_a_host_that_never_answers_ends_the_job_in_one_line(python_env, tmp_path, spawn, silent_server,
                                                            job, driver):
    env = dict(python_env, QUORVEL_HOME=str(tmp_path / "home"), QUORVEL_DB_TIMEOUT="1",
               QUORVEL_DB_URL=f"mysql+{driver}://quorvel:secret@127.0.0.1:{silent_server}/market")
    child = spawn([sys.executable, "-m", "quorvel", job], env=env, cwd=tmp_path)
    _assert_one_line(child, f"127.0.0.1:{silent_server}", "QUORVEL_DB_TIMEOUT", "1 s")
    assert child.err.count("\n") == 1


# A caller's program that runs dbtest as a function, whose expected stop is
# an Exception it catches (and pickles, as a process pool hands it on), then
# through main, which prints the line and gives the status.
_CALLER = r"""
import pickle
from quorvel import __main__ as launcher
try:
    launcher.dbtest()
except Exception as exc:
    again = pickle.loads(pickle.dumps(exc))
    print(type(exc).__module__, type(exc).__name__, type(again) is type(exc) and str(again) == str(exc), sep="|")
    print(exc)
print("status", launcher.main(["dbtest"]))
"""


def test_a_host_that_never_answers_ends_a_job_called_from_python_with_an_exception(python_env, tmp_path, spawn,
                                                                                     silent_server):
    env = dict(python_env, QUORVEL_HOME=str(tmp_path / "home"), QUORVEL_DB_TIMEOUT="1",
               QUORVEL_DB_URL=f"mysql+pymysql://quorvel:secret@127.0.0.1:{silent_server}/market")
    child = spawn([sys.executable, "-c", _CALLER], env=env, cwd=tmp_path)
    assert child.wait(timeout=120) == 0, child.err[-3000:]
    raised, line, status = child.out.splitlines()
    assert raised == "quorvel.utils.errors|JobStop|True"
    assert line.startswith(f"the market database on 127.0.0.1:{silent_server} cannot be reached"), line
    assert "QUORVEL_DB_TIMEOUT" in line and "secret" not in line
    assert status == "status 1"
    # The launcher's line, printed by main: the text of the error.
    assert child.err.splitlines() == ["quorvel: " + line], child.err


class FreezingProxy:
    """Passes the traffic of a unix socket on to the server's socket, until
    it is frozen: from then on it passes nothing either way, and the
    connections stay open, as with a server that has stopped answering.
    ``arm()`` freezes it at the next bytes a client sends that call for an
    answer (a statement, a ping), so that a client's wait starts at
    ``frozen_at`` (time.monotonic)."""

    def __init__(self, target: str, path: str):
        import socket
        import threading

        self._target = target
        self.frozen = threading.Event()
        self.frozen_at = None
        self._armed = threading.Event()
        self._freezing = threading.Lock()
        self._ended = threading.Event()
        self._sockets = []
        self._listener = socket.socket(socket.AF_UNIX)
        self._listener.bind(path)
        self._listener.listen(64)
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def arm(self):
        self._armed.set()

    def freeze(self):
        with self._freezing:
            if not self.frozen.is_set():
                self.frozen_at = time.monotonic()
                self.frozen.set()

    def _accept(self):
        import socket
        import threading

        while True:
            try:
                client = self._listener.accept()[0]
            except OSError:
                return
            server = socket.socket(socket.AF_UNIX)
            server.connect(self._target)
            self._sockets += [client, server]
            for source, sink in ((client, server), (server, client)):
                thread = threading.Thread(target=self._pass, args=(source, sink, source is client),
                                          daemon=True)
                self._threads.append(thread)
                thread.start()

    def _pass(self, source, sink, from_client):
        while True:
            try:
                data = source.recv(65536)
                # A client's goodbye (COM_QUIT) waits for no answer.
                if data and from_client and self._armed.is_set() and data != b"\x01\x00\x00\x00\x01":
                    self.freeze()
                if not data or self.frozen.is_set():
                    break
                sink.sendall(data)
            except OSError:
                return
        self._ended.wait()

    def close(self):
        import socket

        self._ended.set()
        for sock in [self._listener, *self._sockets]:
            with contextlib.suppress(OSError):
                sock.shutdown(socket.SHUT_RDWR)
            sock.close()
        for thread in self._threads:
            thread.join(timeout=10)


# One read through the proxy after it froze, by a child process: the reader
# of the compiled readers (read engine, no ping) or the shared session (its
# connection pinged when taken from the pool).  Prints how long it waited
# and the launcher's line for what it raised.
_ONE_READ = r"""
import json, os, sys, time
sys.path.insert(0, sys.argv[1])
from test_launcher_no_market import FreezingProxy
proxy = FreezingProxy(sys.argv[2], sys.argv[3])
import sqlalchemy
import quorvel.__main__ as launcher
from quorvel.dataAcquisition import models
from quorvel.dataManagement import tabulon
what, code = sys.argv[4], sys.argv[5]
reader = tabulon.tabulon()
def read():
    if what == "reader":
        return reader.getNameByTableCode("stock_simple_info", code)
    value = models.session.execute(sqlalchemy.text("SELECT 1")).scalar()
    models.session.remove()
    return value
read(); read()     # a pooled connection, taken again
if what == "after-worker":
    # A forked worker meets the stopped server first (its connection's
    # handshake waits out the limit); the parent's read then waits no more.
    import multiprocessing
    proxy.freeze()
    worker = multiprocessing.get_context("fork").Process(target=models.conn.cursor)
    worker.start()
    worker.join(30)
    what = "reader"
else:
    proxy.arm()
started = time.monotonic()
try:
    read()
except Exception as exc:
    line = launcher._failure_line(exc)
else:
    line = "read"
waited = time.monotonic() - started
# The note of the stopped server lapses after its limit: a caller that goes
# on in the same process reaches (here: waits for) the server again.
time.sleep(1.2 * int(os.environ["QUORVEL_DB_TIMEOUT"]))
started = time.monotonic()
try:
    read()
except Exception:
    pass
print(json.dumps({"waited": waited, "line": line, "again": time.monotonic() - started}))
"""


@pytest.mark.parametrize("what", ["reader", "session", "after-worker"])
@pytest.mark.parametrize("driver", ["mysqldb", "pymysql"])
def test_a_read_that_waited_out_its_limit_is_not_sent_again(python_env, tmp_path, db_url, market, driver, what):
    # A server that stops answering: the read waits its limit once, and no
    # new connection then waits as long again for the server's handshake;
    # once a process of the run has waited it out, no other waits again.
    url = sqlalchemy.engine.make_url(db_url)
    if "unix_socket" not in url.query:
        pytest.skip("the test database is reached through no socket of its own")
    proxy_path = str(tmp_path / "proxy.sock")
    through_proxy = url.set(drivername=f"mysql+{driver}").update_query_dict({"unix_socket": proxy_path})
    limit = 2   # seconds: a second wait would take twice as long, whatever the machine's load
    env = dict(python_env, QUORVEL_DB_TIMEOUT=str(limit),
               QUORVEL_DB_URL=through_proxy.render_as_string(hide_password=False))
    proc = subprocess.run([sys.executable, "-c", _ONE_READ, os.path.dirname(__file__), url.query["unix_socket"],
                           proxy_path, what, market["listed_codes"][0]],
                          env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    told = json.loads(proc.stdout.splitlines()[-1])
    assert told["line"].startswith(f"the market database on {proxy_path} cannot be reached"), told
    if what == "after-worker":
        assert told["waited"] < limit / 2, told
    else:
        # One wait of the limit; a second one (a new connection) would double it.
        assert 0.9 * limit <= told["waited"] < 1.9 * limit, told
    assert told["again"] >= 0.9 * limit, told


@pytest.mark.parametrize("driver", ["mysqldb", "pymysql"])
def test_a_server_that_stops_answering_during_the_run_ends_it_in_one_line(python_env, tmp_path, spawn, db_url,
                                                                          market, quorvel_home, driver):
    url = sqlalchemy.engine.make_url(db_url)
    if "unix_socket" not in url.query:
        pytest.skip("the test database is reached through no socket of its own")
    proxy = FreezingProxy(url.query["unix_socket"], str(tmp_path / "proxy.sock"))
    limit = 3
    try:
        home = tmp_path / "home"
        shutil.copytree(os.path.join(quorvel_home, "db_logs"), home / "db_logs")
        through_proxy = url.set(drivername=f"mysql+{driver}").update_query_dict(
            {"unix_socket": str(tmp_path / "proxy.sock")})
        env = dict(python_env, QUORVEL_HOME=str(home), QUORVEL_DB_TIMEOUT=str(limit), MPLBACKEND="Agg",
                   QUORVEL_DB_URL=through_proxy.render_as_string(hide_password=False))
        child = spawn([sys.executable, "-m", "quorvel", "publish"], env=env, cwd=tmp_path)
        deadline = time.monotonic() + 120
        while "Beginning " not in child.err:   # the first table's builder reads the market
            assert child.poll() is None and time.monotonic() < deadline, child.err[-3000:]
            time.sleep(0.05)
        proxy.arm()
        _assert_one_line(child, "the market database on ", "QUORVEL_DB_TIMEOUT", f"{limit} s")
        # One wait of the limit, then the run's end (its workers and its exit,
        # which take seconds on a loaded machine), well short of a wait for
        # each of the day's tables.  That no read waits twice is measured
        # within one process above.
        assert time.monotonic() - proxy.frozen_at < 3 * limit + 15
    finally:
        proxy.close()
    # What the run stored, it stored whole.
    for path in (home / "strategy_logs").iterdir():
        assert not path.name.startswith("."), path
        json.loads(path.read_text(encoding="utf-8"))


def test_a_locked_sqlite_market_is_told_as_locked(python_env, tmp_path, spawn):
    db = tmp_path / "home" / "quorvel.db"
    db.parent.mkdir()
    with contextlib.closing(sqlite3.connect(db, isolation_level=None)) as holder:
        holder.execute("CREATE TABLE stock_simple_info (id INTEGER PRIMARY KEY)")
        holder.execute("BEGIN EXCLUSIVE")
        env = dict(python_env, QUORVEL_HOME=str(db.parent), QUORVEL_DB_TIMEOUT="1")
        env.pop("QUORVEL_DB_URL", None)
        child = spawn([sys.executable, "-m", "quorvel", "publish"], env=env, cwd=tmp_path)
        line = _assert_one_line(child, f"sqlite:///{db}", "locked by another process", "QUORVEL_DB_TIMEOUT")
        holder.execute("ROLLBACK")
    assert "generator" not in line


@pytest.mark.parametrize("url, shown", [
    ("mysql+pymysql://quorvel:sec@ret@127.0.0.1/market", "'mysql+pymysql://quorvel:***@127.0.0.1/market'"),
    ("mysql+mysqldb://quorvel:sec@ret:x@127.0.0.1:3306/market",
     "'mysql+mysqldb://quorvel:***@127.0.0.1:3306/market'"),
    ("mysql+mysqldb://quorvel:sec@r/et@127.0.0.1/market", "'mysql+mysqldb://quorvel:***@127.0.0.1/market'"),
])
@pytest.mark.parametrize("job", ["publish", "backtest"])
def test_a_password_holding_an_at_sign_is_hidden_whole(python_env, tmp_path, job, url, shown):
    proc = _run(python_env, tmp_path, job, url)
    assert proc.returncode == 1, (proc.stdout, proc.stderr)
    [line] = proc.stderr.splitlines()
    assert line == (f"quorvel: QUORVEL_DB_URL is {shown}, which is malformed: it holds more than one '@' (an "
                    "'@' in the password, or anywhere past the host, must be written %40)."), line
    assert "sec" not in line.replace("seconds", "") and "ret@" not in line and "et@" not in line


@pytest.mark.parametrize("value", ["soon", "0", "2.5"])
def test_a_bad_time_limit_is_refused_in_one_line(python_env, tmp_path, value):
    env = dict(python_env, QUORVEL_DB_TIMEOUT=value)
    proc = subprocess.run([sys.executable, "-m", "quorvel", "publish"], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 1
    assert proc.stderr.splitlines() == [f"quorvel: QUORVEL_DB_TIMEOUT must be a whole number of seconds "
                                        f"from 1 to 31536000 (one year), got {value!r}."], proc.stderr


@pytest.mark.parametrize("day, bound", [("20990101", "its last day is 20"), ("20041231", "its first day is 20050104")])
@pytest.mark.parametrize("job", ["publish", "backtest"])
def test_a_latest_trade_day_the_calendar_does_not_cover_is_refused_in_one_line(python_env, tmp_path, market,
                                                                              quorvel_home, job, day, bound):
    home = tmp_path / "home"
    shutil.copytree(os.path.join(quorvel_home, "db_logs"), home / "db_logs")
    env = dict(python_env, QUORVEL_HOME=str(home), QUORVEL_LATEST_TRADE_DAY=day, MPLBACKEND="Agg")
    proc = subprocess.run([sys.executable, "-m", "quorvel", job], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 1, (proc.stdout, proc.stderr)
    [line] = proc.stderr.splitlines()
    assert line.startswith(f"quorvel: QUORVEL_LATEST_TRADE_DAY is {day}, which the trading calendar does "
                           "not cover") and bound in line, line
