"""The command-line jobs before any market exists, or with settings they
cannot use: a message, no traceback (or none before the first table), nothing
created."""
from __future__ import annotations

import os
import shutil
import subprocess
import sys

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
    ("mysql+pymysql://quorvel:secret@localhost:port/market", "'mysql+pymysql://quorvel:***@localhost:port/market'",
     "is not a database URL"),
    ("no url at all", "'no url at all'", "is not a database URL"),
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
TIMEOUT_MESSAGE = "QUORVEL_FIGURE_TIMEOUT must be a positive number of seconds, got '{}'"


@pytest.mark.parametrize("setting, value, message", [
    ("QUORVEL_FIGURE_WORKERS", "-1", WORKERS_MESSAGE),
    ("QUORVEL_FIGURE_WORKERS", "abc", WORKERS_MESSAGE),
    ("QUORVEL_FIGURE_TIMEOUT", "0", TIMEOUT_MESSAGE),
    ("QUORVEL_FIGURE_TIMEOUT", "-20", TIMEOUT_MESSAGE),
    ("QUORVEL_FIGURE_TIMEOUT", "soon", TIMEOUT_MESSAGE),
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
