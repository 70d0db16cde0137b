"""The generator (and the demo, which runs it) replaces only a market it made,
whole or cut short: a database holding the package's tables, or a home
holding update logs, that it did not make stay exactly as they were, and it
says why in one line."""
from __future__ import annotations

import contextlib
import fnmatch
import json
import os
import signal
import sqlite3
import stat
import subprocess
import sys
import tempfile
import uuid

import pytest
import sqlalchemy

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if REPO not in sys.path:
    sys.path.append(REPO)

from quorvel.dataAcquisition import models  # noqa: E402
from tools import market_gen  # noqa: E402
from tools.market_gen import _UNNAMED_LOG_TEXT, _UPDATE_LOG_TEXT, ForeignMarketError, generate  # noqa: E402

SEED = 20240628
# A user's update log as a loader could write it, of a session the
# generator writes too: the generator's words without its name.
USER_LOG = "20240628_updatelog.json"


def _make_user_market(url: str | None, home) -> None:
    """A market of the user's: two of the package's tables with a row each
    and a bar table of a year the generator does not make (``url``), and an
    update log beside a note of the user's (``home``)."""
    if url:
        engine = sqlalchemy.create_engine(url)
        tables = [models.stock_simple_info.__table__, models.future_trade_day.__table__]
        models.Base.metadata.create_all(engine, tables=tables)
        with engine.begin() as connection:
            connection.execute(tables[0].insert().values(code="600000", name="浦发银行", is_delist=False))
            connection.execute(tables[1].insert().values(code="V0", name="PVC连续", close=6012.0))
            connection.exec_driver_sql("CREATE TABLE stock_trade_day_2019 (code VARCHAR(10), close DOUBLE)")
            connection.exec_driver_sql("INSERT INTO stock_trade_day_2019 VALUES ('600000', 10.5)")
        engine.dispose()
    if home:
        logs = home / "db_logs"
        logs.mkdir(parents=True)
        (logs / USER_LOG).write_text(_UNNAMED_LOG_TEXT, encoding="utf-8")
        (logs / "notes.txt").write_text("mine", encoding="utf-8")


def _files(root) -> dict:
    """Every folder and file under ``root``, with the files' bytes."""
    out = {}
    for folder, dirs, names in os.walk(root):
        out[os.path.relpath(folder, root)] = None
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as fh:
                out[os.path.relpath(path, root)] = fh.read()
    return out


def _tables(url: str) -> dict:
    """Each table of the server database at ``url``: its definition and rows."""
    engine = sqlalchemy.create_engine(url)
    out = {}
    with engine.connect() as connection:
        for table in sqlalchemy.inspect(connection).get_table_names():
            shown = connection.exec_driver_sql(f"SHOW CREATE TABLE `{table}`").fetchone()[1]
            rows = connection.exec_driver_sql(f"SELECT * FROM `{table}`").fetchall()
            out[table] = (shown, sorted(map(tuple, rows)))
    engine.dispose()
    return out


@pytest.fixture
def server_database(db_url):
    """The URL of a new, empty database of its own on the test server."""
    server = sqlalchemy.engine.make_url(db_url)
    if server.get_backend_name() == "sqlite":
        pytest.skip("the test database is no server")
    name = f"user_market_{uuid.uuid4().hex[:12]}"
    engine = sqlalchemy.create_engine(server)
    with engine.connect() as connection:
        connection.exec_driver_sql(f"CREATE DATABASE `{name}`")
    try:
        yield server.set(database=name).render_as_string(hide_password=False)
    finally:
        with engine.connect() as connection:
            connection.exec_driver_sql(f"DROP DATABASE IF EXISTS `{name}`")
        engine.dispose()


def _demo_tree(tmp_path) -> str:
    """A source tree whose demo script and generator are the real ones and
    whose set-up installs nothing: its interpreter is this one."""
    repo = tmp_path / "repo"
    (repo / "tools").mkdir(parents=True)
    for name in ("demo.sh", "market_gen.py"):
        os.symlink(os.path.join(REPO, "tools", name), repo / "tools" / name)
    (repo / "tools" / "setup.sh").write_text("true\n")
    python = repo / ".venv" / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text(f'#!/bin/sh\nexec "{sys.executable}" "$@"\n')
    python.chmod(python.stat().st_mode | stat.S_IXUSR)
    return str(repo)


PLACES = ["sqlite", "mariadb", "default-home"]
# The generator meets each kind of foreign market in each place; the demo,
# which stops on the generator's refusal, one kind in each place.
CASES = ([("market_gen", place, foreign) for place in PLACES for foreign in ("database", "logs", "both")]
         + [("demo", place, "both") for place in PLACES])


@pytest.mark.parametrize("runner, place, foreign", CASES, ids=["-".join(case) for case in CASES])
def test_a_market_it_did_not_make_is_left_as_it_was(request, python_env, tmp_path, runner, place, foreign):
    user = tmp_path / "user"
    env = dict(python_env, HOME=str(user))
    if place == "default-home":
        home = user / ".quorvel"
        url = f"sqlite:///{home}/quorvel.db"
        env.pop("QUORVEL_HOME", None)
        env.pop("QUORVEL_DB_URL", None)
    else:
        home = user / "market"
        url = (request.getfixturevalue("server_database") if place == "mariadb"
               else f"sqlite:///{user}/db/market.db")
        env.update(QUORVEL_HOME=str(home), QUORVEL_DB_URL=url)
    home.mkdir(parents=True)
    if foreign in ("database", "both"):
        os.makedirs(user / "db", exist_ok=True)
        _make_user_market(url, None)
    if foreign in ("logs", "both"):
        _make_user_market(None, home)
    server = place == "mariadb"
    before = (_files(user), _tables(url) if server else None)

    if runner == "demo":
        repo = _demo_tree(tmp_path)
        command = ["bash", os.path.join(repo, "tools", "demo.sh")]
        env["QUORVEL_VENV"] = os.path.join(repo, ".venv")
    else:
        command = [sys.executable, os.path.join(REPO, "tools", "market_gen.py"), "--size", "demo"]
    proc = subprocess.run(command, env=env, cwd=tmp_path, capture_output=True, text=True, timeout=240)

    assert proc.returncode == 1 and proc.stdout == "", (proc.stdout, proc.stderr)
    [line] = proc.stderr.splitlines()
    assert line.startswith("market_gen: ") and line.endswith("run tools/market_gen.py with --replace."), line
    if foreign in ("database", "both"):
        assert f"the database at {models.shown_url(url)} holds 3 of the package's tables" in line, line
    if foreign in ("logs", "both"):
        assert f"{home}/db_logs holds 1 update log ({USER_LOG})" in line, line
    assert (_files(user), _tables(url) if server else None) == before


def _market(tmp_path, name):
    home = tmp_path / name
    url = f"sqlite:///{home}/market.db"
    generate(url, "tiny", str(home), seed=SEED)
    return url, home


def _sqlite_path(url):
    return sqlalchemy.engine.make_url(url).database


def _without_mark(url, home):
    with contextlib.closing(sqlite3.connect(_sqlite_path(url))) as db:
        db.execute("DROP TABLE market_gen")
        db.commit()


def _row_added(url, home):
    _without_mark(url, home)
    with contextlib.closing(sqlite3.connect(_sqlite_path(url))) as db:
        db.execute("INSERT INTO stock_dividend_info (code, name) VALUES ('600000', '浦发银行')")
        db.commit()


def _manifest_deleted(url, home):
    (home / "market_manifest.json").unlink()


def _logs_unnamed(url, home):
    """The logs as the generator wrote them before they named it."""
    for log in (home / "db_logs").iterdir():
        log.write_text(_UNNAMED_LOG_TEXT, encoding="utf-8")


def _logs_unnamed_manifest_deleted(url, home):
    _logs_unnamed(url, home)
    _manifest_deleted(url, home)


def _log_added(url, home):
    """The generator's words, of a day it writes no log for."""
    (home / "db_logs" / "20250110_updatelog.json").write_text(_UPDATE_LOG_TEXT, encoding="utf-8")


def _loader_log_added(url, home):
    """A loader's words, of a session the demo market has and this one has not."""
    (home / "db_logs" / "20220104_updatelog.json").write_text(_UNNAMED_LOG_TEXT, encoding="utf-8")


def _log_changed(url, home):
    (home / "db_logs" / "20240628_updatelog.json").write_text('{"updated": true}', encoding="utf-8")


# (what happens to a generated market, in its home or another, and whether
# the generator then takes it for its own)
OWNERSHIP = [
    (None, "same", True),
    (None, "other", True),                  # the mark alone: the home is new
    (_manifest_deleted, "same", True),      # the mark, and logs that name their writer
    (_without_mark, "same", True),          # made before the mark: the manifest tells
    (_without_mark, "other", False),        # ... and without it nothing does
    (_logs_unnamed, "same", True),          # made before the logs named it: the manifest tells
    (_logs_unnamed_manifest_deleted, "same", False),   # ... and without it nothing does
    (_row_added, "same", False),
    (_log_added, "same", False),
    (_loader_log_added, "same", False),
    (_log_changed, "same", False),
]


@pytest.mark.parametrize("change, into, own", OWNERSHIP,
                         ids=["as-made", "as-made-new-home", "manifest-deleted", "unmarked", "unmarked-new-home",
                              "logs-unnamed", "logs-unnamed-manifest-deleted", "row-added", "log-added",
                              "loader-log-added", "log-changed"])
def test_what_the_generator_takes_for_its_own(tmp_path, change, into, own):
    url, home = _market(tmp_path, "made")
    if change:
        change(url, home)
    if into == "other":
        home = tmp_path / "other"
    before = _files(tmp_path)
    if own:
        generate(url, "tiny", str(home), seed=SEED + 1)
        assert _files(tmp_path) != before
        return
    with pytest.raises(ForeignMarketError) as refused:
        generate(url, "tiny", str(home), seed=SEED + 1)
    assert _files(tmp_path) == before
    assert "\n" not in str(refused.value) and "--replace" in str(refused.value)
    # On purpose: replaced, a file that is no update log left where it was.
    (home / "db_logs").mkdir(parents=True, exist_ok=True)
    (home / "db_logs" / "notes.txt").write_text("mine", encoding="utf-8")
    generate(url, "tiny", str(home), seed=SEED, replace=True)
    assert sorted(os.listdir(home / "db_logs"))[-2:] == ["20240628_updatelog.json", "notes.txt"]
    assert generate(url, "tiny", str(home), seed=SEED)["seed"] == SEED   # its own from now on


def test_a_server_market_it_did_not_make_is_replaced_on_purpose_then_as_its_own(server_database, tmp_path,
                                                                                    python_env, market, db_url):
    engine = sqlalchemy.create_engine(db_url)
    with engine.connect() as connection:
        assert connection.exec_driver_sql("SELECT size, seed FROM market_gen").fetchall() == [("tiny", market["seed"])]
    engine.dispose()
    _make_user_market(server_database, None)
    command = [sys.executable, os.path.join(REPO, "tools", "market_gen.py"), "--url", server_database,
               "--home", str(tmp_path)]
    for extra in (["--replace"], []):
        proc = subprocess.run(command + extra, env=python_env, capture_output=True, text=True, timeout=240)
        assert proc.returncode == 0, proc.stderr
    tables = _tables(server_database)
    assert "stock_trade_day_2019" not in tables and len(tables["stock_simple_info"][1]) == len(market["codes"])


# --------------------------------------------------------------------------- a fill cut short

class Stopped(Exception):
    """A fill cut short by the test."""


# Where a fill is cut short: the generator's function (of the module, or
# ``_Loader.insert``) stops on the nth of its calls that the test picks by
# their arguments, before that call runs.
STOPS = {
    "before-the-mark": ("_mark", lambda *args: True, 1),
    "among-the-tables": ("_Loader.insert", lambda loader, table, *args: table == "stock_fq_factor", 1),
    "among-the-logs": ("_write_whole", lambda path, *args: path.endswith("_updatelog.json"), 50),
    "before-the-manifest": ("_write_whole", lambda path, *args: path.endswith("market_manifest.json"), 1),
}


def _stop_at(monkeypatch, point: str) -> None:
    name, picked, nth = STOPS[point]
    owner = market_gen._Loader if name.startswith("_Loader.") else market_gen
    attr = name.rpartition(".")[2]
    real, calls = getattr(owner, attr), []

    def stopping(*args):
        if picked(*args):
            calls.append(args)
            if len(calls) == nth:
                raise Stopped(point)
        return real(*args)

    monkeypatch.setattr(owner, attr, stopping)


def _dump(url: str) -> dict:
    """Each table of the SQLite database at ``url``: its rows."""
    with contextlib.closing(sqlite3.connect(_sqlite_path(url))) as db:
        names = [row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
        return {name: sorted(db.execute(f'SELECT * FROM "{name}"').fetchall()) for name in names}


def _filled(url: str, home) -> tuple:
    """What a fill leaves: each table's rows (their number only on a
    server), the home's files, the manifest without its URL."""
    files = _files(home)
    manifest = json.loads(files.pop("market_manifest.json"))
    if sqlalchemy.engine.make_url(url).get_backend_name() == "sqlite":
        tables = _dump(url)
    else:
        tables = {name: len(rows) for name, (_, rows) in _tables(url).items()}
    return tables, files, dict(manifest, url=None)


@pytest.fixture(scope="module")
def clean(tmp_path_factory):
    """A fill that ran to its end, from nothing: ``(url, home, what it left)``."""
    root = tmp_path_factory.mktemp("clean")
    url, home = f"sqlite:///{root}/market.db", root / "home"
    generate(url, "tiny", str(home), seed=SEED)
    return url, home, _filled(url, home)


@pytest.mark.parametrize("point", list(STOPS))
@pytest.mark.parametrize("over", [None, SEED + 1], ids=["new-place", "over-its-market"])
def test_a_fill_cut_short_is_replaced_as_its_own(monkeypatch, tmp_path, clean, point, over):
    url, home = f"sqlite:///{tmp_path}/market.db", tmp_path / "home"
    if over:
        generate(url, "tiny", str(home), seed=over)
    with monkeypatch.context() as patched:
        _stop_at(patched, point)
        with pytest.raises(Stopped):
            generate(url, "tiny", str(home), seed=SEED)
    generate(url, "tiny", str(home), seed=SEED)
    assert _filled(url, home) == clean[2]


def test_a_server_fill_cut_short_is_replaced_as_its_own(monkeypatch, server_database, tmp_path, clean):
    with monkeypatch.context() as patched:
        _stop_at(patched, "among-the-tables")
        with pytest.raises(Stopped):
            generate(server_database, "tiny", str(tmp_path), seed=SEED)
    generate(server_database, "tiny", str(tmp_path), seed=SEED)
    tables, files, manifest = clean[2]
    assert _filled(server_database, tmp_path) == ({name: len(rows) for name, rows in tables.items()}, files, manifest)


# The generator in a process of its own, killed (SIGKILL) as it renames the
# file named by argv[5] into place: "before" or "after" the rename.
KILLED = """
import os, signal, sys
sys.path.insert(0, sys.argv[1])
from tools import market_gen
name, when, replace = sys.argv[5], sys.argv[6], os.replace
def replace_and_die(tmp, path):
    if os.path.basename(path) == name and when == "before":
        os.kill(os.getpid(), signal.SIGKILL)
    replace(tmp, path)
    if os.path.basename(path) == name:
        os.kill(os.getpid(), signal.SIGKILL)
os.replace = replace_and_die
market_gen.generate(sys.argv[2], "tiny", sys.argv[3], seed=int(sys.argv[4]))
"""


def _named(names: list, patterns: list) -> bool:
    return len(names) == len(patterns) and all(map(fnmatch.fnmatchcase, names, patterns))


# Where the fill is killed: the nth update log it writes (None: the manifest)
# and whether that file was renamed into place.
@pytest.mark.parametrize("nth, renamed", [(49, True), (49, False), (None, False)],
                         ids=["after-a-log", "writing-a-log", "writing-the-manifest"])
def test_a_fill_killed_is_replaced_as_its_own(python_env, tmp_path, clean, nth, renamed):
    url, home = f"sqlite:///{tmp_path}/market.db", tmp_path / "home"
    logs = [f"{day}_updatelog.json" for day in clean[2][2]["sessions"]]
    name = logs[nth - 1] if nth else "market_manifest.json"
    killed = subprocess.run([sys.executable, "-c", KILLED, REPO, url, str(home), str(SEED), name,
                             "after" if renamed else "before"],
                            env=python_env, capture_output=True, text=True, timeout=240)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    # The files written whole, and the one being written as its temporary file.
    left = [] if renamed else [f".{name}.*.tmp"]
    in_home, in_logs = (left + ["db_logs"], logs) if nth is None else (["db_logs"], left + logs[:nth - 1 + renamed])
    for folder, expected in ((home, in_home), (home / "db_logs", in_logs)):
        names = sorted(os.listdir(folder))
        assert _named(names, expected), names
    # A loader's temporary files, cut short too: the README's way, and
    # another naming; the generator's way is its own.
    fd, readme_way = tempfile.mkstemp(dir=home / "db_logs", suffix=".tmp")
    os.close(fd)
    other_way = home / "db_logs" / f".{logs[-1]}.tmp"
    other_way.write_text("{", encoding="utf-8")
    again = subprocess.run([sys.executable, os.path.join(REPO, "tools", "market_gen.py"), "--url", url,
                            "--home", str(home), "--seed", str(SEED)],
                           env=python_env, capture_output=True, text=True, timeout=240)
    assert again.returncode == 0 and again.stderr == "", again.stderr
    assert os.path.isfile(readme_way) and other_way.read_text(encoding="utf-8") == "{"
    os.remove(readme_way)
    other_way.unlink()
    assert _filled(url, home) == clean[2]
