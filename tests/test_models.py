import multiprocessing
import pickle
import subprocess
import sys
import threading

import pytest
import sqlalchemy

import quorvel.__main__ as launcher
from quorvel.dataAcquisition import models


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

@pytest.mark.parametrize("url, setting, expected", [
    ("sqlite:////tmp/market.db", None, {"timeout": 60}),
    ("sqlite:////tmp/market.db", 7, {"timeout": 7}),
    ("sqlite:////tmp/market.db?timeout=3", 7, {}),                 # the URL's own value stands
    ("mysql+mysqldb://u@h/db", None, dict.fromkeys(("connect_timeout", "read_timeout", "write_timeout"), 600)),
    ("mysql+pymysql://u@h/db", 5, dict.fromkeys(("connect_timeout", "read_timeout", "write_timeout"), 5)),
    ("mariadb+mysqldb://u@h/db?read_timeout=90", 5, {"connect_timeout": 5, "write_timeout": 5}),
    ("postgresql+psycopg2://u@h/db", 5, {}),                         # no driver option of that name
])
def test_the_time_limit_goes_to_the_driver(monkeypatch, url, setting, expected):
    monkeypatch.setattr(models, "DB_TIMEOUT", setting)
    assert models._timeout_args(url) == expected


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
        with make().connect() as connection:
            connection.exec_driver_sql("SELECT 1")
    return connect


def _raw_connect(url):
    return lambda: models._RawConnection(url).cursor()


@pytest.mark.parametrize("driver", ["mysqldb", "pymysql"])
@pytest.mark.parametrize("connect", [
    lambda url: _engine_connect(lambda: models._make_engine(url)),
    lambda url: _engine_connect(lambda: models.create_engine_session()[0]),
    lambda url: _engine_connect(lambda: models._make_read_engine(models._make_engine(url))),
    _raw_connect,
], ids=["shared", "worker", "reader", "raw"])
def test_every_engine_gives_up_on_a_host_that_never_answers(monkeypatch, silent_server, driver, connect):
    url = f"mysql+{driver}://quorvel:secret@127.0.0.1:{silent_server}/market"
    monkeypatch.setattr(models, "DB_URL", url)
    monkeypatch.setattr(models, "DB_TIMEOUT", 1)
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


@pytest.mark.parametrize("value", ["abc", "0", "-5", "1.5", " ", "31536001", "１２"])
def test_a_bad_time_limit_fails_import_naming_the_setting(python_env, tmp_path, value):
    env = dict(python_env, QUORVEL_HOME=str(tmp_path), QUORVEL_DB_TIMEOUT=value)
    proc = subprocess.run([sys.executable, "-c", "import quorvel.dataAcquisition.models"], env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode != 0
    last = proc.stderr.strip().splitlines()[-1]
    assert last == ("quorvel.utils.errors.SettingError: QUORVEL_DB_TIMEOUT must be a "
                    f"whole number of seconds from 1 to 31536000 (one year), got {value!r}"), proc.stderr


# --------------------------------------------------------------------------- passwords shown

@pytest.mark.parametrize("url, shown", [
    ("mysql+pymysql://bob:secret@127.0.0.1/db", "mysql+pymysql://bob:***@127.0.0.1/db"),
    ("mysql+pymysql://bob:p@ss@127.0.0.1/db", "mysql+pymysql://bob:***@127.0.0.1/db"),
    ("mysql+pymysql://bob:p@ss/x@127.0.0.1/db", "mysql+pymysql://bob:***@127.0.0.1/db"),
    ("mysql+pymysql://bob:p@ss:1@127.0.0.1:3306/db", "mysql+pymysql://bob:***@127.0.0.1:3306/db"),
    ("mysql+pymysql://bob:p@@@127.0.0.1/db?charset=utf8mb4", "mysql+pymysql://bob:***@127.0.0.1/db?charset=utf8mb4"),
    ("mysql+pymysql://bob:p%40ss@127.0.0.1/db", "mysql+pymysql://bob:***@127.0.0.1/db"),
    ("mysql+mysqldb://root@localhost/db?unix_socket=/run/a@b/s.sock",
     "mysql+mysqldb://root@localhost/db?unix_socket=%2Frun%2Fa%40b%2Fs.sock"),
    ("sqlite:////tmp/x@y/market.db", "sqlite:////tmp/x@y/market.db"),
])
def test_a_password_is_hidden_whatever_it_holds(url, shown):
    assert models._hidden_password(url) == shown
    try:
        parsed = sqlalchemy.engine.make_url(url)
    except ValueError:   # a port that is no number: there is no URL object to show
        return
    assert models._hidden_password(parsed) == shown


@pytest.mark.parametrize("url, malformed", [
    ("mysql+pymysql://bob:p@ss@127.0.0.1/db", True),
    ("mysql+pymysql://bob:p@ss/x@127.0.0.1/db", True),
    ("mysql+pymysql://bob:p@ss:1@127.0.0.1:3306/db", True),
    ("mysql+pymysql://bob:p%40ss@127.0.0.1/db", False),
    ("mysql+pymysql://bob@127.0.0.1/db", False),
    ("mysql+mysqldb://root@localhost/db?unix_socket=/run/a@b/s.sock", False),
])
def test_a_password_holding_an_at_sign_is_refused(url, malformed):
    if not malformed:
        models._make_engine(url).dispose()
        return
    with pytest.raises(models.DatabaseURLError) as caught:
        models._make_engine(url)
    message = str(caught.value)
    assert message == ("QUORVEL_DB_URL is 'mysql+pymysql://bob:***@127.0.0.1" + (":3306" if ":1@" in url else "")
                       + "/db', which is malformed: its password holds an '@', which a URL must write as %40")
