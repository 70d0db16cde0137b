import json
import multiprocessing
import pickle
import signal
import subprocess
import sys
import os
import threading
import time
import types

import pytest
import sqlalchemy

import quorvel.__main__ as launcher
from quorvel.dataAcquisition import connection, models
from quorvel.utils.errors import RunStop

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _count_in_child(_):
    # Reads through the shared session, as readers in pool workers do.
    value = models.session.execute(sqlalchemy.text("SELECT COUNT(*) FROM stock_simple_info")).scalar()
    models.session.remove()
    return value


def test_forked_workers_do_not_share_the_parents_connections(market, process_pool):
    # The parent holds a pooled connection with an open transaction when the
    # pool forks; children and parent then read at the same time.
    expected = models.session.execute(sqlalchemy.text("SELECT COUNT(*) FROM stock_simple_info")).scalar()
    ctx = multiprocessing.get_context("fork")
    with process_pool(4, ctx) as pool:
        futures = [pool.submit(_count_in_child, i) for i in range(16)]
        for _ in range(50):
            assert models.session.execute(
                sqlalchemy.text("SELECT COUNT(*) FROM stock_simple_info")).scalar() == expected
        assert [f.result(timeout=120) for f in futures] == [expected] * 16
    models.session.remove()


# --------------------------------------------------------------------------- time limit

MYSQL_LIMITS = ("connect_timeout", "read_timeout", "write_timeout")


@pytest.mark.parametrize("url, setting, expected", [
    ("sqlite:////tmp/market.db", None, {"timeout": 60}),
    ("sqlite:////tmp/market.db", 7, {"timeout": 7}),
    ("sqlite:////tmp/market.db?timeout=3", 7, {"timeout": 3}),     # the URL's own value stands
    ("mysql+mysqldb://u@h/db", None, dict.fromkeys(MYSQL_LIMITS, 600)),
    ("mysql+pymysql://u@h/db", 5, dict.fromkeys(MYSQL_LIMITS, 5)),
    ("mariadb+mysqldb://u@h/db?read_timeout=90", 5, {"connect_timeout": 5, "read_timeout": 90, "write_timeout": 5}),
    ("mysql+mysqldb://u@h/db?read_timeout=0&write_timeout=31536000", None,
     {"connect_timeout": 600, "read_timeout": 0, "write_timeout": 31536000}),
    ("sqlite:////tmp/market.db?timeout=2.5", None, {"timeout": 2.5}),
    # SQLite takes its wait in milliseconds in a C int: it waits as long as it can.
    ("sqlite:////tmp/market.db", 31536000, {"timeout": 2147483}),
    ("sqlite:////tmp/market.db?timeout=2147484", None, {"timeout": 2147483}),
    ("postgresql+psycopg2://u@h/db", 5, {}),                         # no driver option of that name
])
def test_the_time_limit_goes_to_the_driver(monkeypatch, url, setting, expected):
    monkeypatch.setattr(connection, "DB_TIMEOUT", setting)
    assert models.connect_args(url) == expected
    # What is in force, and where it is set.
    in_force = models.time_limits(url)
    assert {name: seconds for name, (seconds, _) in in_force.items()} == expected
    assert {name for name, (_, where) in in_force.items() if where == "the URL"} == \
        set(sqlalchemy.engine.make_url(url).query) & set(in_force)


# A process holding a SQLite database locked (arguments: the file, the seconds).
_HOLD_LOCK = r"""
import sqlite3, sys, time
held = sqlite3.connect(sys.argv[1], isolation_level=None)
held.execute("BEGIN EXCLUSIVE")
print("locked", flush=True)
time.sleep(float(sys.argv[2]))
held.execute("COMMIT")
"""


@pytest.mark.parametrize("query, setting", [("", 31536000), ("?timeout=31536000", None)])
def test_sqlite_with_the_longest_limit_waits_for_a_lock(monkeypatch, tmp_path, spawn, query, setting):
    # Python's sqlite3 hands SQLite the wait in milliseconds in a C int:
    # past 24 days it would overflow and not wait at all.
    import sqlite3

    path = str(tmp_path / "market.db")
    with sqlite3.connect(path) as made:
        made.execute("CREATE TABLE t (x)")
    monkeypatch.setattr(connection, "DB_TIMEOUT", setting)
    url = f"sqlite:///{path}{query}"
    engine = connection.make_engine(url)
    raw = connection.RawConnection(url)
    read_engine = connection.make_read_engine(engine)

    def through(an_engine):
        with an_engine.connect() as connected:
            return connected.exec_driver_sql("SELECT COUNT(*) FROM t").scalar()

    def raw_read():
        cursor = raw.cursor()
        cursor.execute("SELECT COUNT(*) FROM t")
        return cursor.fetchall()[0][0]

    reads = [lambda: through(engine), lambda: through(read_engine), raw_read]
    outcome = [None] * len(reads)

    def read(i):
        try:
            outcome[i] = reads[i]()
        except Exception as exc:
            outcome[i] = exc

    holder = spawn([sys.executable, "-c", _HOLD_LOCK, path, "6"])
    holder.line("locked", timeout=60)
    locked = time.monotonic()
    threads = [threading.Thread(target=read, args=(i,), daemon=True) for i in range(len(reads))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    waited = time.monotonic() - locked
    try:
        assert outcome == [0, 0, 0], outcome
        assert waited >= 3, waited     # the lock was waited for, not met at once
    finally:
        raw.close()
        for made in (read_engine, engine):
            made.dispose()


# (the URL, the line's end naming the option it cannot use)
WHOLE = "must be a whole number of seconds from {} to 31536000 (one year)"
BAD_URL_LIMITS = [
    ("mysql+mysqldb://u@h/db?read_timeout=2.5", "whose read_timeout " + WHOLE.format("0 (no limit)")),
    ("mysql+pymysql://u@h/db?connect_timeout=abc", "whose connect_timeout " + WHOLE.format(1)),
    ("mysql+pymysql://u@h/db?read_timeout=0", "whose read_timeout " + WHOLE.format(1)),   # PyMySQL takes no 0
    ("mysql+mysqldb://u@h/db?write_timeout=31536001", "whose write_timeout " + WHOLE.format("0 (no limit)")),
    ("mysql+mysqldb://u@h/db?connect_timeout=-1", "whose connect_timeout " + WHOLE.format("0 (no limit)")),
    ("mysql+mysqldb://u@h/db?connect_timeout=%D9%A3", "whose connect_timeout " + WHOLE.format("0 (no limit)")),
    ("mysql+mysqldb://u@h/db?read_timeout=5&read_timeout=6", "whose read_timeout " + WHOLE.format("0 (no limit)")),
    ("sqlite:////tmp/market.db?timeout=nan",
     "whose timeout must be a number of seconds from 0 to 31536000 (one year)"),
    # After a password, whose '&' it may be: no piece of it named.
    ("mysql+mysqldb://u@h/db?passwd=Kq7&read_timeout=Xy5",
     "whose time limits must each be a whole number of seconds from 0 (no limit) to 31536000 (one year); an '&' "
     "in a password must be written %26"),
]


@pytest.mark.parametrize("url, told", BAD_URL_LIMITS, ids=[f"limit{i}" for i in range(len(BAD_URL_LIMITS))])
def test_a_time_limit_the_url_gives_is_one_its_driver_takes(url, told):
    for refuse in (models.time_limits, models.connect_args, models.check_url, connection.make_engine):
        with pytest.raises(models.DatabaseSettingError) as caught:
            refuse(url)
        assert caught.value.setting == "QUORVEL_DB_URL"
        assert str(caught.value) == f"QUORVEL_DB_URL is '{models.shown_url(url)}', {told}"
    with pytest.raises(models.DatabaseSettingError) as caught:
        models.check_url(url, "--url")
    assert str(caught.value).startswith("--url is '")


def _query(**options):
    return lambda url: url.update_query_dict(options)


# (driver, the change to the test server's URL, the line's end naming the
# option, the pieces of a password)
REFUSED_OPTIONS = [
    ("mysqldb", _query(read_timeout="2.5"), "whose read_timeout " + WHOLE.format("0 (no limit)"), []),
    ("pymysql", _query(read_timeout="2.5"), "whose read_timeout " + WHOLE.format(1), []),
    ("mysqldb", _query(connect_timeout="abc"), "whose connect_timeout " + WHOLE.format("0 (no limit)"), []),
    ("pymysql", _query(connect_timeout="abc"), "whose connect_timeout " + WHOLE.format(1), []),
    ("pymysql", _query(write_timeout="0"), "whose write_timeout " + WHOLE.format(1), []),
    ("mysqldb", _query(charset="bogus"),
     "which the driver MySQLdb refuses: a character set it does not know (charset)", []),
    ("pymysql", _query(charset="bogus"),
     "which the driver pymysql refuses: a character set it does not know (charset)", []),
    ("mysqldb", lambda url: url.set(password="Zq8\0Wx7"),
     "which the driver MySQLdb refuses: a character it cannot send (in the password)", ["Zq8", "Wx7"]),
    ("pymysql", lambda url: url.set(password="Zq8€Wx7"),
     "which the driver pymysql refuses: a character it cannot send (in the password)", ["Zq8", "Wx7"]),
    ("pymysql", lambda url: url.render_as_string(hide_password=False) + "&password=Kq7&Zw9=Xy5",
     "which the driver pymysql refuses: an option it does not take (an '&' in a password must be written %26)",
     ["Kq7", "Zw9", "Xy5"]),
    ("mysqldb", lambda url: url.render_as_string(hide_password=False) + "&passwd=Kq7&read_timeout=Xy5",
     BAD_URL_LIMITS[-1][1], ["Kq7", "read_timeout", "Xy5"]),
    ("mysqldb", lambda url: url.render_as_string(hide_password=False) + "&passwd=Kq7&named_pipe=Xy5",
     "which the driver MySQLdb refuses: a value it cannot take (an '&' in a password must be written %26)",
     ["Kq7", "named_pipe", "Xy5"]),
    ("pymysql", lambda url: url.render_as_string(hide_password=False) + "&password=Kq7&compress=Xy5",
     "one of whose options (an '&' in a password must be written %26) is none SQLAlchemy can read (a true/false "
     "or a whole number, given once)", ["Kq7", "compress", "Xy5"]),
]


@pytest.mark.parametrize("driver, change, told, pieces", REFUSED_OPTIONS,
                         ids=[f"option{i}" for i in range(len(REFUSED_OPTIONS))])
def test_an_option_the_url_cannot_use_ends_the_job_in_one_line(python_env, tmp_path, db_url, driver, change, told,
                                                               pieces):
    server = sqlalchemy.engine.make_url(db_url)
    if server.get_backend_name() == "sqlite":
        pytest.skip("the test database is no server")
    url = change(server.set(drivername=f"mysql+{driver}"))
    url = url if isinstance(url, str) else url.render_as_string(hide_password=False)
    env = dict(python_env, QUORVEL_HOME=str(tmp_path / "home"), QUORVEL_DB_URL=url)
    proc = subprocess.run([sys.executable, "-m", "quorvel", "dbtest"], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1, (proc.stdout, proc.stderr[-3000:])
    [line] = proc.stderr.splitlines()
    # (Refused as the module is imported the line ends in a '.', as the driver connects not.)
    assert line.startswith("quorvel: QUORVEL_DB_URL is '") and line.rstrip(".").endswith(f"', {told}"), line
    _assert_no_password(proc.stdout + proc.stderr, pieces)


UNREADABLE = "is none SQLAlchemy can read (a true/false or a whole number, given once)"


@pytest.mark.parametrize("url, told", [
    ("mysql+mysqldb://u@h/db?compress=Vq7xk", "whose compress " + UNREADABLE),
    ("mysql+pymysql://u@h/db?charset=utf8mb4&client_flag=Vq7xk", "whose client_flag " + UNREADABLE),
    ("mysql+mysqldb://u@h/db?local_infile=Vq7xk", "whose local_infile " + UNREADABLE),
    ("mysql+pymysql://u@h/db?use_unicode=Vq7xk", "whose use_unicode " + UNREADABLE),
    ("mysql+mysqldb://u@h/db?ssl_check_hostname=Vq7xk", "whose ssl_check_hostname " + UNREADABLE),
    ("sqlite:////tmp/market.db?cached_statements=Vq7xk", "whose cached_statements " + UNREADABLE),
    ("sqlite:////tmp/market.db?uri=Vq7xk", "whose uri " + UNREADABLE),
    # After a password, whose '&' it may be: no piece of it named.
    ("mysql+mysqldb://u@h/db?password=Kq7&compress=Vq7xk",
     "one of whose options (an '&' in a password must be written %26) " + UNREADABLE),
])
def test_an_option_sqlalchemy_cannot_read_is_named_without_its_value(url, told):
    # SQLAlchemy's own error repeats the value, maybe a piece of a password.
    for refuse in (models.check_url, connection.make_engine):
        with pytest.raises(models.DatabaseSettingError) as caught:
            refuse(url)
        assert str(caught.value) == f"QUORVEL_DB_URL is '{models.shown_url(url)}', {told}"
        assert "Vq7xk" not in told and "Kq7" not in str(caught.value)
    models.check_url(url.replace("Vq7xk", "1"))


# Options of the drivers that take a true/false or a whole number; each
# given a text neither SQLAlchemy nor the driver can read.
NUMBER_OPTIONS = ["compress", "client_flag", "local_infile", "use_unicode", "ssl_check_hostname", "named_pipe",
                  "port", "multi_statements", "max_allowed_packet", "autocommit"]


@pytest.mark.parametrize("option", NUMBER_OPTIONS)
@pytest.mark.parametrize("driver", ["mysqldb", "pymysql"])
def test_an_option_no_driver_can_read_ends_the_run_in_one_line(python_env, tmp_path, db_url, driver, option):
    server = sqlalchemy.engine.make_url(db_url)
    if server.get_backend_name() == "sqlite":
        pytest.skip("the test database is no server")
    # A database without a market: one that takes the option tells so.
    url = server.set(drivername=f"mysql+{driver}", database="mysql").update_query_dict({option: "Vq7xk"})
    url = url.render_as_string(hide_password=False)
    env = dict(python_env, QUORVEL_HOME=str(tmp_path / "home"), QUORVEL_DB_URL=url)
    proc = subprocess.run([sys.executable, "-m", "quorvel", "publish"], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1, (proc.stdout, proc.stderr[-3000:])
    lines = proc.stderr.splitlines()
    assert "Traceback" not in proc.stderr, proc.stderr[-3000:]
    # Refused, in one line naming the option; or taken (a text is a true
    # value to some drivers), and the database has no market.
    if not lines[0].startswith("quorvel: no market database was found at "):
        [line] = lines
        prefix = f"quorvel: QUORVEL_DB_URL is '{models.shown_url(url)}', "
        assert line.startswith(prefix) and option in line[len(prefix):], line
        assert "Vq7xk" not in line[len(prefix):], line


def test_a_refused_login_is_named_as_such(python_env, tmp_path, db_url):
    server = sqlalchemy.engine.make_url(db_url)
    if server.get_backend_name() == "sqlite":
        pytest.skip("the test database is no server")
    made = sqlalchemy.create_engine(server)
    with made.begin() as connected:
        connected.exec_driver_sql("CREATE USER IF NOT EXISTS 'qv_login'@'localhost' IDENTIFIED BY 'Rt7Kp2'")
        connected.exec_driver_sql(f"GRANT SELECT ON `{server.database}`.* TO 'qv_login'@'localhost'")
    made.dispose()
    cases = [("Wq8Zx3", server.database, 1045), ("Rt7Kp2", "mysql", 1044)]   # a wrong password, a database not granted
    for driver in ("mysqldb", "pymysql"):
        for password, database, code in cases:
            url = server.set(drivername=f"mysql+{driver}", username="qv_login", password=password, database=database)
            env = dict(python_env, QUORVEL_HOME=str(tmp_path / "home"),
                       QUORVEL_DB_URL=url.render_as_string(hide_password=False))
            proc = subprocess.run([sys.executable, "-m", "quorvel", "publish"], env=env, cwd=tmp_path,
                                  capture_output=True, text=True, timeout=120)
            assert proc.returncode == 1, (proc.stdout, proc.stderr[-3000:])
            [line] = proc.stderr.splitlines()
            assert line.startswith(f"quorvel: the market database on {models.shown_host(url)} refused the login "
                                   f"of the user qv_login: ({code}, "), line
            _assert_no_password(proc.stdout + proc.stderr, [password])


@pytest.mark.parametrize("driver, query, setting", [
    ("mysqldb", {}, 31536000),
    ("pymysql", {}, 31536000),
    ("mysqldb", {"connect_timeout": "0", "read_timeout": "0", "write_timeout": "0"}, None),
    ("mysqldb", {"read_timeout": "31536000"}, 5),
])
def test_no_limit_and_the_longest_limit_wait_for_the_answer(monkeypatch, db_url, driver, query, setting):
    # 0 is the driver's "no limit"; a year is more milliseconds than one
    # poll takes.  Either way the answer is waited for, however long.
    url = sqlalchemy.engine.make_url(db_url).set(drivername=f"mysql+{driver}").update_query_dict(query)
    monkeypatch.setattr(connection, "DB_TIMEOUT", setting)
    made = connection.make_engine(url.render_as_string(hide_password=False))
    try:
        with made.connect() as connected:
            assert connected.exec_driver_sql("SELECT SLEEP(1)").scalar() == 0
    finally:
        made.dispose()
    raw = connection.RawConnection(url.render_as_string(hide_password=False))
    try:
        cursor = raw.cursor()
        cursor.execute("SELECT SLEEP(1)")
        assert cursor.fetchall()[0][0] == 0
    finally:
        raw.close()
    # Failing after an hour, a statement did not run into a limit of none or of a year.
    assert not models.timed_out(url, 3600.0)


def _lost_server_error(connect):
    """The error ``connect()`` raises, waited for in a thread with a deadline
    (the silent server's end of file frees a client the time limit missed)."""
    outcome = []

    def attempt():
        try:
            connect()
        except Exception as exc:
            outcome.append(exc)
        else:
            outcome.append(None)

    thread = threading.Thread(target=attempt, daemon=True)
    thread.start()
    thread.join(timeout=60)
    assert not thread.is_alive(), "the connection waited past its time limit"
    [error] = outcome
    assert error is not None, "a server that never answers was taken for a database"
    return error


def _engine_connect(make):
    def connect():
        with make().connect() as connected:
            connected.exec_driver_sql("SELECT 1")
    return connect


def _raw_connect(url):
    return lambda: connection.RawConnection(url).cursor()


@pytest.mark.parametrize("driver", ["mysqldb", "pymysql"])
@pytest.mark.parametrize("connect", [
    lambda url: _engine_connect(lambda: connection.make_engine(url)),
    lambda url: _engine_connect(lambda: models.create_engine_session()[0]),
    lambda url: _engine_connect(lambda: connection.make_read_engine(connection.make_engine(url))),
    _raw_connect,
], ids=["shared", "worker", "reader", "raw"])
def test_every_engine_gives_up_on_a_host_that_never_answers(monkeypatch, silent_server, driver, connect):
    url = f"mysql+{driver}://quorvel:secret@127.0.0.1:{silent_server}/market"
    for module in (connection, models):
        monkeypatch.setattr(module, "DB_URL", url)
    monkeypatch.setattr(connection, "DB_TIMEOUT", 1)
    error = _lost_server_error(connect(url))
    # The launcher tells it in one line naming the host and the setting, the
    # error as raised here or as a process-pool worker hands it back.
    for raised in (error, pickle.loads(pickle.dumps(error))):
        line = launcher._failure_line(raised)
        assert line is not None, repr(raised)
        assert f"127.0.0.1:{silent_server}" in line and "QUORVEL_DB_TIMEOUT" in line, line
        assert "\n" not in line and "secret" not in line
    try:
        raise RuntimeError("a builder failed") from error
    except RuntimeError as wrapped:
        assert launcher._failure_line(wrapped) == launcher._failure_line(error)


@pytest.mark.parametrize("url, setting, told", [
    ("mysql+pymysql://u:secret@db.example:3307/m", 5,
     "on db.example:3307 cannot be reached or stopped answering (time limit 5 s for connecting, each wait for "
     "an answer and each write, QUORVEL_DB_TIMEOUT): "),
    ("mysql+mysqldb://u:secret@db.example/m?read_timeout=30&charset=utf8mb4", None,
     "on db.example cannot be reached or stopped answering (time limit 600 s for connecting and each write, "
     "QUORVEL_DB_TIMEOUT; 30 s for each wait for an answer, read_timeout in the URL): "),
    ("mysql+pymysql://u@localhost/m?unix_socket=/run/my.sock&connect_timeout=2&write_timeout=2", 9,
     "on /run/my.sock cannot be reached or stopped answering (time limit 2 s for connecting, connect_timeout "
     "in the URL; 9 s for each wait for an answer, QUORVEL_DB_TIMEOUT; 2 s for each write, write_timeout in "
     "the URL): "),
])
def test_the_database_line_names_the_limit_in_force(monkeypatch, url, setting, told):
    import pymysql

    monkeypatch.setattr(connection, "DB_URL", url)
    monkeypatch.setattr(connection, "DB_TIMEOUT", setting)
    error = pymysql.err.OperationalError(2013, "Lost connection to MySQL server during query (timed out)")
    assert launcher._failure_line(error) == (f"the market database {told}(2013, 'Lost connection to MySQL server "
                                             "during query (timed out)')")


@pytest.mark.parametrize("query, setting, told", [
    ("?timeout=3", None, "3 s for a lock, timeout in the URL"),
    ("?timeout=31536000", None, "2147483 s for a lock, timeout in the URL"),
    ("", 31536000, "2147483 s for a lock, QUORVEL_DB_TIMEOUT"),
])
def test_the_database_line_names_the_lock_wait_in_force(monkeypatch, tmp_path, query, setting, told):
    import sqlite3

    monkeypatch.setattr(connection, "DB_URL", f"sqlite:///{tmp_path}/m.db{query}")
    monkeypatch.setattr(connection, "DB_TIMEOUT", setting)
    error = sqlite3.OperationalError("database is locked")
    assert launcher._failure_line(error) == (f"the market database at sqlite:///{tmp_path}/m.db{query} is locked "
                                             f"by another process (waited {told}): database is locked")


def test_a_bug_met_while_a_lost_database_is_handled_is_no_database_failure(monkeypatch):
    import pymysql

    monkeypatch.setattr(connection, "DB_URL", "mysql+pymysql://u@db.example/m")
    lost = pymysql.err.OperationalError(2013, "Lost connection to MySQL server during query")
    try:
        try:
            raise lost
        except pymysql.err.OperationalError:
            {}["missing"]          # the bug: its traceback must be seen
    except KeyError as bug:
        assert bug.__context__ is lost
        assert launcher._failure_line(bug) is None
    # What the database raised, as SQLAlchemy wraps it or as raised from it, is.
    wrapped = sqlalchemy.exc.OperationalError("SELECT 1", {}, lost)
    for error in (lost, wrapped):
        assert launcher._failure_line(error).startswith("the market database on db.example cannot be reached")
    try:
        raise RuntimeError("a worker failed") from wrapped
    except RuntimeError as chained:
        assert launcher._failure_line(chained) == launcher._failure_line(lost)


@pytest.mark.parametrize("value", ["abc", "0", "-5", "1.5", " ", "31536001", "１２"])
def test_a_bad_time_limit_fails_import_naming_the_setting(python_env, tmp_path, value):
    env = dict(python_env, QUORVEL_HOME=str(tmp_path), QUORVEL_DB_TIMEOUT=value)
    proc = subprocess.run([sys.executable, "-c", "import quorvel.dataAcquisition.models"], env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode != 0
    last = proc.stderr.strip().splitlines()[-1]
    assert last == ("quorvel.utils.errors.SettingError: QUORVEL_DB_TIMEOUT must be a "
                    f"whole number of seconds from 1 to 31536000 (one year), got {value!r}"), proc.stderr


# --------------------------------------------------------------------------- a server that stops

@pytest.fixture(scope="module")
def stoppable_server(tmp_path_factory):
    """A private MariaDB server of this module's tests, which they may stop
    (SIGSTOP) and let go on (SIGCONT): (its URL without the driver's name,
    a process descriptor of the server, its process id).  The server is let go on and
    ended, its folder removed, when the module's tests are done."""
    from tools import mariadb_harness

    folder = str(tmp_path_factory.mktemp("stoppable"))
    url = mariadb_harness.start(os.path.join(folder, "server"), buffer_pool="32M", remove=[folder])
    watcher = mariadb_harness._watchers[-1]
    with open(os.path.join(folder, "server", "mysqld.pid")) as fh:
        pid = int(fh.read())
    pidfd = os.pidfd_open(pid)
    yield url.replace(f"mysql+{mariadb_harness.driver()}://", "mysql+{}://"), pidfd, pid
    signal.pidfd_send_signal(pidfd, signal.SIGCONT)
    os.close(pidfd)
    mariadb_harness._watchers.remove(watcher)
    watcher.stop()


# Stops the server of the child's arguments 1 and 2 (the test's process
# descriptor, inherited, and the process id): once every thread of it is.
_STOP_SERVER = r"""
import os, signal, sys, time
pidfd, pid = int(sys.argv[1]), int(sys.argv[2])
def stop_server():
    signal.pidfd_send_signal(pidfd, signal.SIGSTOP)
    tasks = f"/proc/{pid}/task"
    deadline = time.monotonic() + 30
    def state(task):
        with open(f"{tasks}/{task}/stat") as fh:
            return fh.read().rpartition(")")[2].split()[0]
    while time.monotonic() < deadline and any(state(task) != "T" for task in os.listdir(tasks)):
        time.sleep(0.01)
"""

# Two jobs one after the other in one process: the first meets the server
# stopped, the second starts half a second after the server goes on.  Each
# gives its status and the lines it printed that the launcher begins.
_TWO_JOBS = _STOP_SERVER + r"""
import contextlib, io, json
from quorvel.__main__ import main
told = []
for stopped in (True, False):
    if stopped:
        stop_server()
    said = io.StringIO()
    try:
        with contextlib.redirect_stderr(said):
            status = main(["dbtest"])
    finally:
        if stopped:
            signal.pidfd_send_signal(pidfd, signal.SIGCONT)
            time.sleep(0.5)
    told.append([status, [line for line in said.getvalue().splitlines() if line.startswith("quorvel: ")]])
print(json.dumps(told))
"""


def _run_stopping(python_env, tmp_path, stoppable_server, script, driver, limit):
    """Runs ``script`` (built on ``_STOP_SERVER``, it stops the server) in a
    child reaching the server through ``driver`` with the time limit
    ``limit``; the server goes on afterwards.  Gives the child, which ended
    well."""
    url, pidfd, pid = stoppable_server
    env = dict(python_env, QUORVEL_HOME=str(tmp_path), QUORVEL_DB_URL=url.format(driver), QUORVEL_DB_TIMEOUT=limit)
    try:
        proc = subprocess.run([sys.executable, "-c", script, str(pidfd), str(pid)], env=env, cwd=tmp_path,
                              pass_fds=[pidfd], capture_output=True, text=True, timeout=120)
    finally:
        signal.pidfd_send_signal(pidfd, signal.SIGCONT)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc


@pytest.mark.parametrize("driver", ["mysqldb", "pymysql"])
def test_a_new_job_asks_a_server_that_was_silent_in_an_earlier_one(python_env, tmp_path, stoppable_server,
                                                                   driver):
    proc = _run_stopping(python_env, tmp_path, stoppable_server, _TWO_JOBS, driver, "2")
    (status, [first]), (again, [second]) = json.loads(proc.stdout.splitlines()[-1])
    assert status == 1 and first.startswith("quorvel: the market database on "), first
    assert "cannot be reached or stopped answering (time limit 2 s" in first, first
    assert "in this run" not in first, first
    # The server was reached: it holds no market.
    assert again == 1 and second.startswith("quorvel: no market database was found at "), second


# A read through one of the module's connections (or a new one's
# handshake), once with the server answering, once after this child has
# stopped it (SIGSTOP).
_READ_STOPPED = _STOP_SERVER + r"""
from quorvel.dataAcquisition import connection, models
what = sys.argv[3]
def read():
    if what in ("raw", "connect"):
        cursor = (models.conn if what == "raw" else connection.RawConnection(models.DB_URL)).cursor()
        cursor.execute("SELECT 1")
        return cursor.fetchall()
    engine = models.engine if what == "pinged" else models.read_engine
    with engine.connect() as connected:
        return connected.exec_driver_sql("SELECT 1").scalar()
read()
stop_server()
print("waiting", flush=True)
read()
print("read", flush=True)
"""


@pytest.mark.parametrize("what", ["raw", "pinged", "reader", "connect"])
@pytest.mark.parametrize("driver", ["mysqldb", "pymysql"])
def test_ctrl_c_ends_a_wait_for_a_stopped_server_at_once(python_env, tmp_path, spawn, stoppable_server, driver,
                                                         what):
    # Whatever the driver waits in: mysqlclient waits in C, where no signal
    # handler runs, PyMySQL in Python.  The time limit is a minute.
    url, pidfd, pid = stoppable_server
    env = dict(python_env, QUORVEL_HOME=str(tmp_path), QUORVEL_DB_URL=url.format(driver), QUORVEL_DB_TIMEOUT="60")
    try:
        child = spawn([sys.executable, "-c", _READ_STOPPED, str(pidfd), str(pid), what], env=env, cwd=tmp_path,
                      pass_fds=[pidfd])
        child.line("waiting", timeout=60)
        time.sleep(1)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        try:
            child.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pytest.fail("Ctrl-C did not end the wait for a stopped server within 5 s")
    finally:
        signal.pidfd_send_signal(pidfd, signal.SIGCONT)
    assert time.monotonic() - sent < 5
    # Ended by KeyboardInterrupt, as Python ends on one: by SIGINT.
    assert child.returncode == -signal.SIGINT, (child.returncode, child.out, child.err[-3000:])
    assert "read" not in child.out


@pytest.mark.parametrize("error, stop", [
    (RuntimeError("can't start new thread"), "the database connection's thread could not be started: the "
     "processes this user or container may run are used up (RLIMIT_NPROC, a pids limit)"),
    (RuntimeError("threads can only be started once"), None),
], ids=["thread-refused", "other-runtime-error"])
def test_only_a_thread_refused_stops_a_connect_for_the_process_limit(monkeypatch, error, stop):
    """The connection's thread that the interpreter cannot start stops the run
    in one line; any other error of its start is the caller's as it is."""
    class Thread(threading.Thread):
        def start(self):
            raise error

    monkeypatch.setattr(connection, "_threading", types.SimpleNamespace(Thread=Thread, Event=threading.Event))
    with pytest.raises(RunStop if stop else RuntimeError) as raised:
        connection._in_a_thread(print, (), {})
    assert (str(raised.value) == stop) if stop else (raised.value is error)


# Five connects to the stopped server, each Ctrl-C'd while its handshake
# waits (mysqlclient's, in a thread of its own); then how long until their
# threads have ended, from the start of the last, and how many are left.
_CONNECTS_STOPPED = _STOP_SERVER + r"""
import threading
from quorvel.dataAcquisition import connection, models
def connecting():
    return [thread for thread in threading.enumerate() if thread.name == "quorvel-connect"]
def interrupt():
    time.sleep(0.5)
    os.kill(os.getpid(), signal.SIGINT)
stop_server()
for _ in range(5):
    threading.Thread(target=interrupt, daemon=True).start()
    started = time.monotonic()
    try:
        connection.RawConnection(models.DB_URL).cursor()
    except KeyboardInterrupt:
        interrupted = time.monotonic() - started
    assert interrupted < 5, interrupted       # the wait ends at once
deadline = time.monotonic() + 60
while connecting() and time.monotonic() < deadline:
    time.sleep(0.05)
print(len(connecting()), time.monotonic() - started)
"""


def test_a_connect_left_by_ctrl_c_ends_within_its_connect_limit(python_env, tmp_path, stoppable_server):
    # The driver bounds its handshake by connect_timeout (3 s here): the
    # interrupted connect's thread ends by itself within it.
    proc = _run_stopping(python_env, tmp_path, stoppable_server, _CONNECTS_STOPPED, "mysqldb", "3")
    left, took = proc.stdout.split()
    assert left == "0", (proc.stdout, proc.stderr[-3000:])
    assert float(took) < 3 + 15, took


# --------------------------------------------------------------------------- passwords shown

# (URL, its password's distinctive pieces, why it is refused, the URL as
# shown): None for a URL that is used, "malformed", "no URL", or "driver"
# (refused by the driver as it connects).  The servers named are out of
# reach at once (port 1, no such socket).
PASSWORD_URLS = [
    # SQLAlchemy ends the password at its first '@' and sends what follows a
    # '?' to the query, where the host it then takes is part of the password.
    ("mysql+mysqldb://bob:sekk@crtt?ettx@localhost/quorvel", ["sekk", "crtt", "ettx"], "malformed",
     "mysql+mysqldb://bob:***@localhost/quorvel"),
    ("mysql+mysqldb://bob:sekk@crtt?ettx@localhost/quorvel&unix_socket=/nonexistent/s.sock",
     ["sekk", "crtt", "ettx"], "malformed",
     "mysql+mysqldb://bob:***@localhost/quorvel&unix_socket=/nonexistent/s.sock"),
    ("mysql+pymysql://bob:pqq@zzk/x@127.0.0.1:1/db", ["pqq", "zzk"], "malformed",
     "mysql+pymysql://bob:***@127.0.0.1:1/db"),
    ("mysql+pymysql://bob:hhq:1@jjw@127.0.0.1:1/db", ["hhq", "jjw"], "malformed",
     "mysql+pymysql://bob:***@127.0.0.1:1/db"),
    ("mysql+mysqldb://bob:ttq?uuk@vvr@127.0.0.1:1/db?password=wwz", ["ttq", "uuk", "vvr", "wwz"], "malformed",
     "mysql+mysqldb://bob:***@127.0.0.1:1/db?password=***"),
    # A '/' before the password: SQLAlchemy reads no user name, and sends
    # the password to the database name, which a server's error repeats.
    ("mysql+mysqldb://us/er:s3cret@127.0.0.1/db", ["s3cret"], "slash", "mysql+mysqldb://us/er:***@127.0.0.1/db"),
    ("mysql+pymysql://localhost/x:Hq4Jw5@127.0.0.1:1/db", ["Hq4Jw5"], "slash",
     "mysql+pymysql://localhost/x:***@127.0.0.1:1/db"),
    # No password, but more than one '@': no reading of it is safe.
    ("mysql+mysqldb://root@localhost/db?unix_socket=/run/a@b/s.sock", [], "malformed",
     "mysql+mysqldb://root@localhost/db?unix_socket=/run/a@b/s.sock"),
    # No URL at all (one slash; no '@', the password read as a port): only its scheme is shown.
    ("mysql+pymysql:/u:Pa1Qb2@127.0.0.1:1/db", ["Pa1", "Qb2"], "no URL", "mysql+pymysql:..."),
    ("mysql+pymysql://bob:Qw8Zx/quorvel", ["Qw8Zx"], "no URL", "mysql+pymysql:..."),
    # Well formed: every character between the user's ':' and the '@'.
    ("mysql+pymysql://bob:qw#e[r:1/z?y@127.0.0.1:1/db", ["qw#e", "e[r", "1/z?y"], None,
     "mysql+pymysql://bob:***@127.0.0.1:1/db"),
    ("mysql+pymysql://bob:kk%40vv%2Fww@127.0.0.1:1/db?charset=utf8mb4", ["kk%40", "kk@", "vv%2F", "ww@"], None,
     "mysql+pymysql://bob:***@127.0.0.1:1/db?charset=utf8mb4"),
    # A password in the query, with the rest of the query after it (it may
    # hold '&'): under any key whose name holds pass, pwd or secret.
    ("mysql+pymysql://bob@127.0.0.1:1/db?charset=utf8mb4&password=zqx%26gg&hh", ["zqx", "%26gg", "gg&hh"], None,
     "mysql+pymysql://bob@127.0.0.1:1/db?charset=utf8mb4&password=***"),
    ("mysql+mysqldb://bob@127.0.0.1:1/db?passwd=hunter7&read_timeout=30", ["hunter7"], None,
     "mysql+mysqldb://bob@127.0.0.1:1/db?passwd=***"),
    ("mysql+pymysql://bob@127.0.0.1:1/db?pass%77ord=qmz", ["qmz"], None,
     "mysql+pymysql://bob@127.0.0.1:1/db?pass%77ord=***"),
    ("mysql+pymysql://bob@127.0.0.1:1/db?ssl_key_password=Kp4Lm5", ["Kp4Lm5"], None,
     "mysql+pymysql://bob@127.0.0.1:1/db?ssl_key_password=***"),
    # Refused by the driver: an '&' in the password (the rest taken for an
    # option), keys it does not take, a password it cannot send.
    ("mysql+pymysql://bob@127.0.0.1:1/db?password=Pa1&Qb2=x", ["Pa1", "Qb2"], "driver",
     "mysql+pymysql://bob@127.0.0.1:1/db?password=***"),
    ("mysql+mysqldb://bob@127.0.0.1:1/db?charset=utf8mb4&password=Pa1&Qb2=x", ["Pa1", "Qb2"], "driver",
     "mysql+mysqldb://bob@127.0.0.1:1/db?charset=utf8mb4&password=***"),
    ("mysql+pymysql://bob@127.0.0.1:1/db?pwd=Rt6Yu7", ["Rt6Yu7"], "driver",
     "mysql+pymysql://bob@127.0.0.1:1/db?pwd=***"),
    ("mysql+mysqldb://bob@127.0.0.1:1/db?PASSWORD=Zx9Cv0", ["Zx9Cv0"], "driver",
     "mysql+mysqldb://bob@127.0.0.1:1/db?PASSWORD=***"),
    ("mysql+pymysql://bob:Pä1Qb2€@127.0.0.1:1/db", ["Pä1", "Qb2"], "driver",
     "mysql+pymysql://bob:***@127.0.0.1:1/db"),
    ("mysql+mysqldb://bob:Nu1%00Lx2@127.0.0.1:1/db", ["Nu1", "Lx2"], "driver",
     "mysql+mysqldb://bob:***@127.0.0.1:1/db"),
    ("mysql+pymysql://bob@127.0.0.1:1/db?Api_Secret=Wq2Er3&charset=utf8mb4", ["Wq2Er3"], "driver",
     "mysql+pymysql://bob@127.0.0.1:1/db?Api_Secret=***"),
    # Paths may hold '@': a file, a socket written %40.
    ("sqlite:////tmp/x@y/a@b/market.db", [], None, "sqlite:////tmp/x@y/a@b/market.db"),
    ("mysql+mysqldb://root@localhost/db?unix_socket=/run/a%40b/s.sock", [], None,
     "mysql+mysqldb://root@localhost/db?unix_socket=/run/a%40b/s.sock"),
]
URL_IDS = [f"url{i}" for i in range(len(PASSWORD_URLS))]

# What a URL refused before any driver sees it is told.
REFUSED = {
    "malformed": "which is malformed: it holds more than one '@' (an '@' in the password, or anywhere past the "
                 "host, must be written %40)",
    "no URL": "(the rest not shown), which is not a database URL (dialect+driver://user:password@host/database)",
    "slash": "which is malformed: a '/' comes before its password (a '/' in the user name must be written %2F, an "
             "'@' anywhere past the host %40)",
}


def _refusal(setting, shown, refusal):
    return f"{setting} is '{shown}'{' ' if refusal == 'no URL' else ', '}{REFUSED[refusal]}"


def _assert_no_password(text, pieces):
    for piece in pieces:
        assert piece not in text, (piece, text)


@pytest.mark.parametrize("url, pieces, refusal, shown", PASSWORD_URLS, ids=URL_IDS)
def test_no_character_of_a_password_is_shown(url, pieces, refusal, shown):
    assert models.shown_url(url) == shown
    if refusal not in REFUSED:
        # SQLAlchemy's URL object renders its parts anew (percent escapes, keys in order).
        _assert_no_password(models.shown_url(sqlalchemy.engine.make_url(url)), pieces)
    raw = connection.RawConnection(url)
    assert repr(raw) == f"<quorvel raw connection (not connected) to {shown}>"
    if refusal in REFUSED:
        with pytest.raises(models.DatabaseURLError) as caught:
            connection.make_engine(url)
        assert str(caught.value) == _refusal("QUORVEL_DB_URL", shown, refusal)
        return
    models.check_url(url)
    _assert_no_password(models.shown_host(url), pieces)
    if refusal == "driver":
        made = connection.make_engine(url)
        for connect in (lambda: made.connect(), raw.cursor):
            with pytest.raises(models.DatabaseSettingError) as caught:
                connect()
            assert caught.value.setting == "QUORVEL_DB_URL" and "which the driver" in str(caught.value)
            assert caught.value.__cause__ is None
            _assert_no_password(str(caught.value), pieces)
        made.dispose()
    else:
        connection.make_engine(url).dispose()


@pytest.mark.parametrize("url, pieces, refusal, shown", PASSWORD_URLS, ids=URL_IDS)
def test_no_character_of_a_password_reaches_what_the_launcher_prints(python_env, tmp_path, url, pieces, refusal,
                                                                    shown):
    env = dict(python_env, QUORVEL_HOME=str(tmp_path / "home"), QUORVEL_DB_URL=url, QUORVEL_DB_TIMEOUT="5")
    proc = subprocess.run([sys.executable, "-m", "quorvel", "dbtest"], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1, (proc.stdout, proc.stderr)
    assert "Traceback" not in proc.stderr, proc.stderr
    _assert_no_password(proc.stdout + proc.stderr, pieces)
    first = proc.stderr.splitlines()[0]
    if refusal in REFUSED:
        assert first == f"quorvel: {_refusal('QUORVEL_DB_URL', shown, refusal)}.", first
    elif refusal == "driver":
        assert first.startswith("quorvel: QUORVEL_DB_URL is '") and "which the driver" in first, first
    elif url.startswith("sqlite"):
        assert first == f"quorvel: no market database was found at {shown} (no such file).", first
    else:
        # Refused by the host (port 1) or no such socket: out of reach, the host named.
        assert first.startswith(f"quorvel: the market database on {models.shown_host(url)} cannot be reached"), first
    if refusal in REFUSED:
        # The generator refuses it alike, before any driver sees it.
        gen = subprocess.run([sys.executable, "tools/market_gen.py", "--url", url, "--home", str(tmp_path / "gen")],
                             env=python_env, cwd=REPO, capture_output=True, text=True, timeout=120)
        assert gen.returncode == 1 and gen.stdout == "", (gen.stdout, gen.stderr)
        assert gen.stderr.splitlines() == [f"market_gen: {_refusal('--url', shown, refusal)}."], gen.stderr


@pytest.mark.parametrize("url, pieces, refusal, shown", [case for case in PASSWORD_URLS if not case[2]])
def test_the_generator_prints_the_url_without_its_password(monkeypatch, capsys, tmp_path, url, pieces, refusal,
                                                           shown):
    import tools.market_gen as market_gen

    made = {"row_counts": {}, "codes": [], "sessions": [], "latest_trade_day": "20240628"}
    monkeypatch.setattr(market_gen, "generate", lambda *args, **kwargs: made)
    assert market_gen.main(["--url", url, "--home", str(tmp_path)]) == 0
    printed = capsys.readouterr()
    _assert_no_password(printed.out + printed.err, pieces)
    assert "QUORVEL_DB_URL='" + models.shown_url(market_gen.run_url_for(url)) + "'" in printed.out
