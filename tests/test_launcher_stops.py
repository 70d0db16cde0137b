"""The launcher's expected stops: a setting it cannot use, a latest trade day
the run cannot use, the day's data not in the database yet, a figure worker
past its time limit, a browser driver or ECharts host that does not serve.
Each ends the job with one line naming the cause (status 1) and no
traceback; an empty setting means its default."""
from __future__ import annotations

import json
import os
import re
import shutil
import sys
import textwrap
import time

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
    "chromedriver-missing": ({"QUORVEL_CHROMEDRIVER": "/nonexistent/chromedriver"}, "market",
                             "QUORVEL_CHROMEDRIVER names '/nonexistent/chromedriver': no such file"),
    "chromedriver-not-executable": ({"QUORVEL_CHROMEDRIVER": "./NOT_A_DRIVER"}, "market",
                                    "QUORVEL_CHROMEDRIVER names './NOT_A_DRIVER': not a file this user may execute"),
    "chromedriver-not-on-path": ({"QUORVEL_CHROMEDRIVER": "no-such-chromedriver"}, "market",
                                 "QUORVEL_CHROMEDRIVER names 'no-such-chromedriver': no program of that name is on "
                                 "PATH"),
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
    # The holiday file with a bad line and a driver that is no program, named
    # relative to the run's folder.
    (tmp_path / "BAD_HOLIDAYS").write_text("# closed days\n2024x\n", encoding="utf-8")
    (tmp_path / "NOT_A_DRIVER").write_text("#!/bin/sh\n", encoding="utf-8")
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


# Stand-ins for chromedriver, each noting when it starts: one that never
# listens, one that takes connections on the port it is given and never
# answers (both end by themselves after two minutes), and one the system
# cannot run.
MUTE_DRIVER = textwrap.dedent("""\
    import os, socket, sys, threading
    port = int(next(a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--port=")))
    threading.Timer(120, os._exit, (0,)).start()
    server = socket.create_server(("127.0.0.1", port), backlog=64)
    held = []
    while True:
        held.append(server.accept()[0])
    """)
STAND_INS = {
    "never-listens": "#!/bin/sh\ntouch {started}\nexec sleep 120\n",
    "never-answers": '#!/bin/sh\ntouch {started}\nexec {python} {script} "$@"\n',
    "cannot-run": "#!/nonexistent/interpreter\n",
    "exits": "#!/bin/sh\ntouch {started}\nexit 3\n",
}
NOT_READY = ("The browser driver '{driver}' (named by QUORVEL_CHROMEDRIVER) could not be started: it was not "
             "ready to take a session within 15.0 s (QUORVEL_PAGE_LOAD_TIMEOUT and 5 s more)")

# (the stand-in named by QUORVEL_CHROMEDRIVER or None for the real driver, the
# settings, the line); the browser starts after the day's tables.
BROWSER_STOPS = {
    "driver-never-listens": ("never-listens", {"QUORVEL_PAGE_LOAD_TIMEOUT": "10"}, NOT_READY),
    "driver-never-answers": ("never-answers", {"QUORVEL_PAGE_LOAD_TIMEOUT": "10"}, NOT_READY),
    "driver-cannot-run": ("cannot-run", {},
                          "QUORVEL_CHROMEDRIVER names '{driver}', which the system cannot run: No such file or directory"),
    "driver-exits": ("exits", {}, "The browser driver '{driver}' (named by QUORVEL_CHROMEDRIVER) could not be "
                                  "started: Service "),
    "echarts-host-silent": (None, {"QUORVEL_ECHARTS_HOST": "http://127.0.0.1:{port}/",
                                   "QUORVEL_PAGE_LOAD_TIMEOUT": "3"},
                            "The chart page did not load within 3.0 s (QUORVEL_PAGE_LOAD_TIMEOUT): the ECharts host "
                            "http://127.0.0.1:{port}/ did not answer (QUORVEL_ECHARTS_HOST)"),
    "echarts-host-without-echarts": (None, {"QUORVEL_ECHARTS_HOST": "file:///nonexistent/echarts/"},
                                     "The chart page did not get ECharts from the host file:///nonexistent/echarts/ "
                                     "(QUORVEL_ECHARTS_HOST): its script is not there or could not be loaded"),
}

# What a run writes to stderr for a person besides the line it ends with: log
# records, each a line from its time stamp on, and progress bars.
LOG_RECORD = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} [A-Z]+ \[\d+\] ")
PROGRESS_BAR = re.compile(r"[^\r\n|]*\d+%\|[^|\r\n]*\| \d+/\d+ \[[^\]\r\n]*\]")


def _lines_beside_the_log(err: str) -> list:
    return [line for line in PROGRESS_BAR.sub("", err).splitlines() if line.strip() and not LOG_RECORD.match(line)]


@pytest.mark.slow
@pytest.mark.parametrize("case", list(BROWSER_STOPS))
def test_a_browser_that_does_not_serve_is_one_line(spawn, python_env, tmp_path, market, quorvel_home, silent_server,
                                                   case):
    """The day's tables are stored; then the browser's start or the chart
    page fails, within the time limit: one line naming the driver or the
    host and the settings.  A driver never ready with the limit at 10 s ends
    the job within a minute of its start."""
    stand_in, settings, line = BROWSER_STOPS[case]
    started = tmp_path / "driver-started"
    fill = {"port": silent_server}
    if stand_in:
        (tmp_path / "mute_driver.py").write_text(MUTE_DRIVER, encoding="utf-8")
        driver = tmp_path / "chromedriver"
        driver.write_text(STAND_INS[stand_in].format(started=started, python=sys.executable,
                                                     script=tmp_path / "mute_driver.py"), encoding="utf-8")
        driver.chmod(0o755)
        settings = dict(settings, QUORVEL_CHROMEDRIVER=str(driver))
        fill["driver"] = driver
    settings = {name: value.format(**fill) for name, value in settings.items()}
    child, status, home = _publish(spawn, python_env, tmp_path, quorvel_home, settings, "market")
    ended = time.time()
    err = child.err
    assert status == 1, (child.out[-2000:], err[-3000:])
    assert "Traceback" not in err, err[-3000:]
    lines = _lines_beside_the_log(err)
    assert len(lines) == 1 and lines[0].startswith("quorvel: " + line.format(**fill)), lines
    if stand_in and stand_in != "cannot-run":
        assert ended - started.stat().st_mtime < 60, f"{ended - started.stat().st_mtime:.1f} s from the driver's start"
    # The day's tables are kept.
    with open(home / "strategy_logs" / f"{LATEST}_strategylog.json", encoding="utf-8") as f:
        assert json.load(f)["updated"] is True


@pytest.mark.slow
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
