"""The launcher's expected stops: a setting it cannot use, a latest trade day
the run cannot use, the day's data not in the database yet, a figure worker
past its time limit.  Each ends the job with one line naming the cause
(status 1) and no traceback; an empty setting means its default."""
from __future__ import annotations

import os
import shutil
import sys

import pytest

from quorvel import __main__ as launcher
from quorvel.utils import errors

LATEST = "20240628"   # the tiny market's latest trade day, a Friday

WORKERS = ("QUORVEL_FIGURE_WORKERS must be a whole number of processes (0 or 1: every figure drawn in the "
           "calling process), got {!r}")
SECONDS = "{} must be a number of seconds from 1 to 31536000 (one year), got {!r}"
UPDATE_LOG = "the update log {log} makes {day} the latest trade day, "
FROM_LOG = "; remove or rename that log, or give the day with QUORVEL_LATEST_TRADE_DAY"

# (settings, the update logs of the home, the line): "market" is the
# market's update logs, "none" no update log, a day the market's logs and one
# more for that day saying "updated".
STOPS = {
    "figure-timeout-word": ({"QUORVEL_FIGURE_TIMEOUT": "soon"}, "market",
                            SECONDS.format("QUORVEL_FIGURE_TIMEOUT", "soon")),
    "figure-timeout-huge": ({"QUORVEL_FIGURE_TIMEOUT": "1e400"}, "market",
                            SECONDS.format("QUORVEL_FIGURE_TIMEOUT", "1e400")),
    "figure-workers-word": ({"QUORVEL_FIGURE_WORKERS": "x"}, "market", WORKERS.format("x")),
    "figure-workers-fullwidth": ({"QUORVEL_FIGURE_WORKERS": "\uff12"}, "market", WORKERS.format("\uff12")),
    "page-load-nan": ({"QUORVEL_PAGE_LOAD_TIMEOUT": "nan"}, "market",
                      SECONDS.format("QUORVEL_PAGE_LOAD_TIMEOUT", "nan")),
    "page-load-millisecond": ({"QUORVEL_PAGE_LOAD_TIMEOUT": "0.001"}, "market",
                              SECONDS.format("QUORVEL_PAGE_LOAD_TIMEOUT", "0.001")),
    "worker-timeout-past-the-clocks": ({"QUORVEL_WORKER_TIMEOUT": "1e10"}, "market",
                                       SECONDS.format("QUORVEL_WORKER_TIMEOUT", "1e10")),
    "db-timeout-word": ({"QUORVEL_DB_TIMEOUT": "abc"}, "market",
                        "QUORVEL_DB_TIMEOUT must be a whole number of seconds from 1 to 31536000 (one year), "
                        "got 'abc'."),
    "latest-first-calendar-day": ({"QUORVEL_LATEST_TRADE_DAY": "20050104"}, "market",
                                  "QUORVEL_LATEST_TRADE_DAY is 20050104, too early: the run reads up to 252 "
                                  "sessions before its day, so the first day it can use is 20060118 (the "
                                  "trading calendar begins on 20050104)"),
    "latest-holiday": ({"QUORVEL_LATEST_TRADE_DAY": "20240212"}, "market",
                       "QUORVEL_LATEST_TRADE_DAY is 20240212, a Monday, which is no session of the trading "
                       "calendar (an exchange holiday)"),
    "log-beyond-calendar": ({"QUORVEL_LATEST_TRADE_DAY": ""}, "20990105",
                            UPDATE_LOG + "which the trading calendar does not cover: its first day is 20050104 "
                            "and its last day is "),
    "log-on-saturday": ({"QUORVEL_LATEST_TRADE_DAY": ""}, "20240629",
                        UPDATE_LOG + "a Saturday, which is no session of the trading calendar" + FROM_LOG),
    "extra-holidays-missing": ({"QUORVEL_EXTRA_HOLIDAYS": "/nonexistent/holidays.txt"}, "market",
                               "QUORVEL_EXTRA_HOLIDAYS file '/nonexistent/holidays.txt' cannot be read: "),
    "extra-holidays-bad-line": ({"QUORVEL_EXTRA_HOLIDAYS": "BAD_HOLIDAYS"}, "market",
                                "QUORVEL_EXTRA_HOLIDAYS file 'BAD_HOLIDAYS', line 2: '2024x' is not a date "
                                "written YYYYMMDD"),
    "no-update-log": ({"QUORVEL_LATEST_TRADE_DAY": LATEST}, "none", f"需要先更新{LATEST}数据到Mysql数据库."),
    # Days the market holds no bars for: after its last day, though an update
    # log says updated, and in a year it has no table for.
    "log-after-the-bars": ({"QUORVEL_LATEST_TRADE_DAY": ""}, "20240701",
                           "No stock has a daily bar on 20240701 in table stock_trade_day_2024, though the "
                           "update log of 20240701 marks stock_trade_day as updated"),
    "day-without-its-year": ({"QUORVEL_LATEST_TRADE_DAY": "20060118"}, "market",
                             "No stock has a daily bar on 20060118: the market database has no table "
                             "stock_trade_day_2006"),
    # Run by SLOW_FIGURES.
    "figure-worker-overdue": ({"QUORVEL_FIGURE_TIMEOUT": "1", "QUORVEL_FIGURE_WORKERS": "2"}, "market",
                              "the worker process drawing "),
}

# The launcher's program with every figure drawn in a worker taking far
# longer than its limit.
SLOW_FIGURES = """
import os, runpy, sys, time
from quorvel.tradeStrategy import selvane

caller = os.getpid()

def drawing(self, *args):
    if os.getpid() != caller:
        time.sleep(120)
    return True

for row in selvane._publication:
    for figure in row["figures"]:
        setattr(selvane.visualStock, figure["method"], drawing)
sys.argv = ["quorvel", "publish"]
runpy.run_module("quorvel", run_name="__main__", alter_sys=True)
"""


def _home(tmp_path, quorvel_home, logs):
    home = tmp_path / "home"
    (home / "db_logs").mkdir(parents=True)
    if logs != "none":
        for name in os.listdir(os.path.join(quorvel_home, "db_logs")):
            shutil.copy(os.path.join(quorvel_home, "db_logs", name), home / "db_logs" / name)
    if logs not in ("none", "market"):
        shutil.copy(home / "db_logs" / f"{LATEST}_updatelog.json", home / "db_logs" / f"{logs}_updatelog.json")
    return home


def _publish(spawn, python_env, tmp_path, quorvel_home, settings, logs, program=("-m", "quorvel", "publish")):
    home = _home(tmp_path, quorvel_home, logs)
    env = dict(python_env, QUORVEL_HOME=str(home), MPLBACKEND="Agg", **settings)
    child = spawn([sys.executable, *program], env=env, cwd=tmp_path)
    return child, child.wait(timeout=240), home


@pytest.mark.parametrize("case", list(STOPS))
def test_an_expected_stop_is_one_line(spawn, python_env, tmp_path, market, quorvel_home, case):
    settings, logs, line = STOPS[case]
    # The holiday file with a bad line, named relative to the run's folder.
    (tmp_path / "BAD_HOLIDAYS").write_text("# closed days\n2024x\n", encoding="utf-8")
    program = ("-c", SLOW_FIGURES) if case == "figure-worker-overdue" else ("-m", "quorvel", "publish")
    child, status, home = _publish(spawn, python_env, tmp_path, quorvel_home, settings, logs, program)
    err = child.err
    assert status == 1, (child.out[-2000:], err[-3000:])
    assert "Traceback" not in err and "Error" not in err, err[-3000:]
    last = err.rstrip("\n").splitlines()[-1]
    if "{log}" in line:
        line = line.format(log=home / "db_logs" / f"{logs}_updatelog.json", day=logs)
    assert last.startswith("quorvel: " + line), last
    if case == "figure-worker-overdue":
        assert last.endswith(" within QUORVEL_FIGURE_TIMEOUT (1 s) and was ended"), last
        return
    # Stopped before the day's computation: nothing stored, nothing drawn.
    assert "Beginning" not in err + child.out
    for folder in ("strategy_logs", "images"):
        assert not (home / folder).is_dir() or os.listdir(home / folder) == [], folder


def test_empty_settings_mean_their_defaults(spawn, python_env, tmp_path, market, quorvel_home):
    # The latest trade day from the newest update log, the figure settings,
    # the browser's and the database's time limits as when not set.
    empty = ("QUORVEL_FIGURE_TIMEOUT", "QUORVEL_FIGURE_WORKERS", "QUORVEL_PAGE_LOAD_TIMEOUT", "QUORVEL_DB_TIMEOUT",
             "QUORVEL_LATEST_TRADE_DAY", "QUORVEL_EXTRA_HOLIDAYS")
    child, status, home = _publish(spawn, python_env, tmp_path, quorvel_home, dict.fromkeys(empty, ""), "market")
    assert status == 0, (child.out[-2000:], child.err[-3000:])
    assert "Traceback" not in child.err
    assert os.listdir(home / "strategy_logs") == [f"{LATEST}_strategylog.json"]
    assert len([name for name in os.listdir(home / "images") if name.startswith(LATEST)]) == 26


@pytest.mark.parametrize("raised, shown", [
    (errors.SettingError("QUORVEL_FIGURE_WORKERS", "QUORVEL_FIGURE_WORKERS must be\n a number"),
     "QUORVEL_FIGURE_WORKERS must be a number"),
    (errors.RunStop("需要先更新20240628数据到Mysql数据库."), "需要先更新20240628数据到Mysql数据库."),
    # A compiled module's import that failed on the setting.
    (ImportError("initialization failed"), "QUORVEL_LATEST_TRADE_DAY is 20240212, a holiday"),
    # Real faults keep their traceback, whatever they carry.
    (RuntimeError("the worker process drawing x() exited with status 3"), None),
    (ValueError("QUORVEL_FIGURE_WORKERS is odd"), None),
])
def test_only_the_expected_stops_are_one_line(raised, shown):
    if isinstance(raised, ImportError):
        raised.__cause__ = errors.SettingError("QUORVEL_LATEST_TRADE_DAY", shown)
    if type(raised) is ValueError:
        raised.setting = "QUORVEL_FIGURE_WORKERS"
    assert launcher._failure_line(raised) == shown
