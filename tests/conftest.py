"""Test session set-up: a private MariaDB server holding the tiny synthetic market.

Everything here runs when pytest loads this file, before any test module
imports quorvel: the settings of ``quorvel.utils.utils`` and
``quorvel.dataAcquisition.models`` are read from the environment when those
modules are imported, so the environment must be complete by then.

- ``QUORVEL_HOME`` is a fresh temporary folder (logs, images, manifest).
- ``QUORVEL_DB_URL`` points at a private MariaDB server started under that
  folder (``tools/mariadb_harness.py``), unless ``QUORVEL_TEST_DB_URL`` names
  an existing database to use instead.
- The tiny market is generated into it once per test session.

Fixtures: ``market`` (the generator's manifest), ``db_url``, ``quorvel_home``,
``python_env`` (environment for a subprocess that imports quorvel),
``logger`` (records what utils.logger is given; ``record_log`` does so
for fixtures wider than one test), ``strategy_dir``, ``log_dirs`` and
``market_log_dirs`` (private strategy-log, and update-log, folders; the
last holding a copy of the market's update logs),
``excluded_codes`` and ``default_universe`` (the market's code sets that the
strategies leave out, and the listed stocks that remain).
"""
from __future__ import annotations

import os
import shutil
import sys
import tempfile

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if REPO not in sys.path:
    # For the project's tools only; quorvel itself is imported as installed
    # (or from the source tree when PYTHONPATH names it, in development).
    sys.path.append(REPO)

TINY_START = "20230901"
TINY_LATEST = "20240628"
SEED = 20240628

_home = tempfile.mkdtemp(prefix="quorvel-test-")
os.environ["QUORVEL_HOME"] = _home
os.environ["QUORVEL_START_DATE"] = TINY_START
os.environ["QUORVEL_LATEST_TRADE_DAY"] = TINY_LATEST
os.environ.setdefault("MPLBACKEND", "Agg")

_db_url = os.environ.get("QUORVEL_TEST_DB_URL")
_setup_error: str | None = None
_manifest: dict | None = None

if not _db_url:
    from tools import mariadb_harness

    try:
        _db_url = mariadb_harness.start(os.path.join(_home, "mariadb"))
    except Exception as exc:  # reported by the fixtures that need the server
        _setup_error = f"MariaDB test server could not start: {exc}"
if _db_url:
    os.environ["QUORVEL_DB_URL"] = _db_url
    try:
        from tools.market_gen import generate
    except ImportError as exc:
        _setup_error = f"market generator unavailable: {exc}"
    else:
        _manifest = generate(_db_url, "tiny", _home, seed=SEED)
        assert _manifest["start_date"] == TINY_START, _manifest["start_date"]
        assert _manifest["latest_trade_day"] == TINY_LATEST, _manifest["latest_trade_day"]


def pytest_unconfigure(config):
    if not os.environ.get("QUORVEL_TEST_DB_URL"):
        try:
            from tools import mariadb_harness

            mariadb_harness.stop()
        except Exception:
            pass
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
def market_log_dirs(tmp_path, monkeypatch, quorvel_home, market):
    """Private strategy-log folder and a private copy of the generated
    market's update logs (prefixes ending in a separator)."""
    strategy = tmp_path / "strategy_logs"
    update = tmp_path / "db_logs"
    strategy.mkdir()
    shutil.copytree(os.path.join(quorvel_home, "db_logs"), update)
    from quorvel.utils import utils

    monkeypatch.setattr(utils, "update_strategy_logs_dir", str(strategy) + os.sep)
    monkeypatch.setattr(utils, "update_db_logs_dir", str(update) + os.sep)
    return strategy, update


@pytest.fixture
def log_dirs(tmp_path, monkeypatch):
    """Private strategy-log and update-log folders for one test (prefixes
    ending in a separator); the update-log folder starts empty."""
    strategy = tmp_path / "strategy_logs"
    update = tmp_path / "db_logs"
    strategy.mkdir()
    update.mkdir()
    from quorvel.utils import utils

    monkeypatch.setattr(utils, "update_strategy_logs_dir", str(strategy) + os.sep)
    monkeypatch.setattr(utils, "update_db_logs_dir", str(update) + os.sep)
    return strategy, update


@pytest.fixture
def strategy_dir(tmp_path, monkeypatch):
    """A private strategy-log folder for one test; update logs stay the market's."""
    folder = tmp_path / "strategy_logs"
    folder.mkdir()
    from quorvel.utils import utils

    monkeypatch.setattr(utils, "update_strategy_logs_dir", str(folder) + os.sep)
    return folder


@pytest.fixture
def python_env() -> dict:
    """Environment for a fresh interpreter that must import the same quorvel
    as this test session (the installed package in CI, the source tree in
    development), not whatever happens to lie in its working folder."""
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
