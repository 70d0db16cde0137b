"""Tests of quorvel.utils.utils: trading calendar, period tests, settings,
JSON files, limit ratios and the suspended-stock query."""
from __future__ import annotations

import datetime as dt
import decimal
import json
import logging
import os
import pickle
import re
import subprocess
import sys
import threading

import numpy as np
import pandas as pd
import pytest

from quorvel.utils import utils

D = pd.Timestamp


def ymd(ts) -> str:
    return ts.strftime("%Y%m%d")


# --------------------------------------------------------------------------- calendar

@pytest.mark.parametrize("date, expected", [
    ("20240208", True),                      # last session before Spring Festival 2024
    ("20240209", False), ("20240212", False), ("20240216", False),   # festival weekdays
    ("20240217", False), ("20240218", False),   # weekend inside the closure
    ("20240219", True),                      # first session after it
    ("20240930", True), ("20241001", False), ("20241007", False), ("20241008", True),  # National Day
    ("20231229", True), ("20231230", False), ("20240101", False), ("20240102", True),  # year end
    ("20240629", False), ("20240630", False), ("20240628", True),   # plain weekend
    (dt.datetime(2024, 2, 8), True), (dt.datetime(2024, 2, 8, 15, 30), True),
    (dt.date(2024, 2, 9), False), (D("2024-10-08"), True), ("2024-10-08", True),
])
def test_is_session(date, expected):
    assert utils.sh_calendar.is_session(date) is expected


@pytest.mark.parametrize("method, date, expected", [
    ("date_to_session", "20240208", "20240208"),       # a session is its own session
    ("date_to_session", "20240210", "20240208"),
    ("date_to_session", "20240218", "20240208"),
    ("date_to_session", "20240101", "20231229"),
    ("date_to_session", "20241007", "20240930"),
    ("previous_session", "20240219", "20240208"),
    ("previous_session", "20240102", "20231229"),
    ("previous_session", "20240210", "20240208"),      # no session: the session before it
    ("previous_session", "20240701", "20240628"),
    ("next_session", "20240208", "20240219"),
    ("next_session", "20231229", "20240102"),
    ("next_session", "20240210", "20240219"),          # no session: the session after it
    ("next_session", "20240930", "20241008"),
])
def test_session_steps(method, date, expected):
    fn = getattr(utils.sh_calendar, method)
    result = fn(date, "previous") if method == "date_to_session" else fn(date)
    assert isinstance(result, pd.Timestamp)
    assert result.tzinfo is None and result == result.normalize()
    assert ymd(result) == expected
    # The date-time form of the input gives the same session.
    again = fn(dt.datetime.strptime(date, "%Y%m%d"), "previous") if method == "date_to_session" \
        else fn(dt.datetime.strptime(date, "%Y%m%d"))
    assert again == result


@pytest.mark.parametrize("date, n, expected", [
    ("20240219", -4, "20240205"),     # 5-session window across Spring Festival
    ("20240219", -1, "20240208"),
    ("20240219", 0, "20240219"),
    ("20240102", -1, "20231229"),     # across the year end
    ("20240105", -4, "20231229"),
    ("20241008", -1, "20240930"),     # across National Day
    ("20240208", 1, "20240219"),
    ("20231229", 2, "20240103"),
    # A date that is no session stands for the session before it: a window
    # of N sessions "ending" on a holiday ends on the session before it.
    ("20240210", 0, "20240208"),
    ("20240210", -4, "20240202"),
    ("20240101", -1, "20231228"),
    ("20240210", 1, "20240219"),
])
def test_session_offset(date, n, expected):
    result = utils.sh_calendar.session_offset(date, n)
    assert ymd(result) == expected
    assert result == pd.Timestamp(expected)      # compares with the date column of bars
    window = utils.sh_calendar.sessions_in_range(result, utils.sh_calendar.date_to_session(date, "previous"))
    if n <= 0:
        assert len(window) == 1 - n


@pytest.mark.parametrize("call, error", [
    (lambda c: c.is_session("2024-13-01"), ValueError),
    (lambda c: c.is_session("202402"), ValueError),
    (lambda c: c.is_session(20240208), TypeError),
    (lambda c: c.is_session(None), TypeError),
    (lambda c: c.session_offset("20240208", 1.0), TypeError),
    (lambda c: c.is_session("19000101"), ValueError),      # before the calendar starts
])
def test_calendar_rejects_bad_dates(call, error):
    with pytest.raises(error):
        call(utils.sh_calendar)


def test_calendar_range():
    cal = utils.sh_calendar
    assert cal.first_session <= D("2005-01-04")
    assert cal.last_session >= D(utils.latest_trade_day)
    assert cal.name == "XSHG"


# --------------------------------------------------------------------------- periods

@pytest.mark.parametrize("fn, date, is_last, start, end", [
    # weeks (Monday to Sunday)
    ("isWeekLastTradeDay", "20240628", True, "20240624", "20240628"),
    ("isWeekLastTradeDay", "20240626", False, "20240624", "20240628"),
    ("isWeekLastTradeDay", "20240208", True, "20240205", "20240208"),    # festival cuts the week
    ("isWeekLastTradeDay", "20240219", False, "20240219", "20240223"),
    ("isWeekLastTradeDay", "20240930", True, "20240930", "20240930"),    # National Day week
    ("isWeekLastTradeDay", "20231229", True, "20231225", "20231229"),
    ("isWeekLastTradeDay", "20241231", False, "20241230", "20250103"),   # week across a year end
    ("isWeekLastTradeDay", "20250103", True, "20241230", "20250103"),
    # months
    ("isMonthLastTradeDay", "20240229", True, "20240201", "20240229"),
    ("isMonthLastTradeDay", "20240208", False, "20240201", "20240229"),
    ("isMonthLastTradeDay", "20240930", True, "20240902", "20240930"),
    ("isMonthLastTradeDay", "20240628", True, "20240603", "20240628"),   # month ends on a weekend
    ("isMonthLastTradeDay", "20240430", True, "20240401", "20240430"),
    # years
    ("isYearLastTradeDay", "20231229", True, "20230103", "20231229"),
    ("isYearLastTradeDay", "20231228", False, "20230103", "20231229"),
    ("isYearLastTradeDay", "20241231", True, "20240102", "20241231"),
    ("isYearLastTradeDay", "20240628", False, "20240102", "20241231"),
])
def test_period_last_trade_day(fn, date, is_last, start, end):
    for arg in (date, pd.Timestamp(date), dt.datetime.strptime(date, "%Y%m%d")):
        last, first_s, last_s = getattr(utils, fn)(arg)
        assert last is is_last
        assert (ymd(first_s), ymd(last_s)) == (start, end)
        assert isinstance(first_s, pd.Timestamp) and first_s == first_s.normalize()


def test_period_of_a_non_session_is_never_last():
    assert utils.isWeekLastTradeDay("20240630")[0] is False       # Sunday after the week's last session
    assert utils.isMonthLastTradeDay("20240630")[0] is False
    assert utils.isYearLastTradeDay("20231231")[0] is False


@pytest.mark.parametrize("year, first, last", [
    ("2023", "20230103", "20231229"),
    ("2024", "20240102", "20241231"),
    ("2019", "20190102", "20191231"),
    (2024, "20240102", "20241231"),
])
def test_get_year_start_end_date(year, first, last):
    start, end = utils.getYearStartEndDate(year)
    assert (ymd(start), ymd(end)) == (first, last)
    assert utils.sh_calendar.is_session(start) and utils.sh_calendar.is_session(end)


@pytest.mark.parametrize("year, error", [("24", ValueError), ("1990", ValueError), (None, TypeError),
                                         (True, TypeError)])
def test_get_year_start_end_date_errors(year, error):
    with pytest.raises(error):
        utils.getYearStartEndDate(year)


@pytest.mark.parametrize("start, end, expected", [
    (dt.datetime(2024, 4, 6), dt.datetime(2024, 5, 14), {2024: ("20240406", "20240514")}),
    (dt.datetime(2023, 12, 20), dt.datetime(2024, 1, 5),
     {2023: ("20231220", "20231231"), 2024: ("20240101", "20240105")}),
    (dt.datetime(2022, 6, 1), dt.datetime(2024, 2, 1),
     {2022: ("20220601", "20221231"), 2023: ("20230101", "20231231"), 2024: ("20240101", "20240201")}),
    (dt.datetime(2024, 6, 28), dt.datetime(2024, 6, 28), {2024: ("20240628", "20240628")}),
    (dt.datetime(2024, 6, 28), dt.datetime(2024, 6, 27), {}),
    ("20231231", "20240101", {2023: ("20231231", "20231231"), 2024: ("20240101", "20240101")}),
])
def test_get_date_distribution(start, end, expected):
    result = utils.getDateDistribution(start, end)
    assert list(result) == sorted(expected)               # int keys, in year order
    for year, (lo, hi) in result.items():
        assert type(year) is int and result[int(str(year))] == (lo, hi)
        assert isinstance(lo, dt.datetime) and isinstance(hi, dt.datetime)
        assert (lo.strftime("%Y%m%d"), hi.strftime("%Y%m%d")) == expected[year]


# --------------------------------------------------------------------------- settings

def test_settings_shapes():
    assert type(utils.latest_trade_day) is str and len(utils.latest_trade_day) == 8
    assert type(utils.start_date) is str
    assert utils.year_list == [str(y) for y in range(int(utils.start_date[:4]),
                                                     int(utils.latest_trade_day[:4]) + 1)]
    for name in ("update_strategy_logs_dir", "update_db_logs_dir", "img_save_path_root"):
        value = getattr(utils, name)
        assert value.endswith(os.sep) and os.path.isdir(value), name
    assert utils.positive_infinity == float("inf") and utils.negative_infinity == float("-inf")
    assert utils.negative_infinity < -1e308 < 1e308 < utils.positive_infinity
    assert isinstance(utils.edge_driver_path, str)


_PROBE = ("from quorvel.utils import utils as u; import json; "
          "print(json.dumps([u.latest_trade_day, type(u.latest_trade_day).__name__, u.start_date, "
          "u.year_list, u.update_db_logs_dir, u.edge_driver_path]))")


def _import_utils(tmp_path, env_extra, logs=None):
    """Imports utils in a fresh interpreter with QUORVEL_HOME = tmp_path and
    the given update logs {YYYYMMDD: content (dict, or raw text)}."""
    home = tmp_path / "home"
    (home / "db_logs").mkdir(parents=True)
    for day, content in (logs or {}).items():
        text = content if isinstance(content, str) else json.dumps(content)
        (home / "db_logs" / f"{day}_updatelog.json").write_text(text, encoding="utf-8")
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVEL_")}
    package_root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(utils.__file__))))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    env["QUORVEL_HOME"] = str(home)
    env.update(env_extra)
    return subprocess.run([sys.executable, "-c", _PROBE], env=env, capture_output=True, text=True,
                          timeout=120), home


@pytest.mark.parametrize("env_extra, logs, expected_latest", [
    # the newest log whose top-level "updated" is true wins; later unfinished logs do not count
    ({}, {"20240626": {"updated": True}, "20240627": {"updated": True, "stock_trade_day": {"updated": True}},
          "20240628": {"updated": False}}, "20240627"),
    # an unreadable log is skipped, not fatal
    ({}, {"20240627": {"updated": True}, "20240628": "{\"updated\": tr"}, "20240627"),
    # the environment overrides the logs
    ({"QUORVEL_LATEST_TRADE_DAY": "20240603"}, {"20240627": {"updated": True}}, "20240603"),
])
def test_latest_trade_day_from_environment_and_update_logs(tmp_path, env_extra, logs, expected_latest):
    proc, home = _import_utils(tmp_path, {"QUORVEL_START_DATE": "20230901", **env_extra}, logs)
    assert proc.returncode == 0, proc.stderr
    latest, latest_type, start, years, db_logs, driver = json.loads(proc.stdout)
    assert (latest, latest_type, start) == (expected_latest, "str", "20230901")
    assert years == ["2023", "2024"]
    assert db_logs == str(home / "db_logs") + os.sep
    assert driver == "/usr/bin/chromedriver"


def test_latest_trade_day_without_update_logs_is_last_session_before_today(tmp_path):
    proc, _ = _import_utils(tmp_path, {"QUORVEL_CHROMEDRIVER": "/opt/driver"})
    assert proc.returncode == 0, proc.stderr
    latest, _, start, years, _, driver = json.loads(proc.stdout)
    assert start == "20180101" and driver == "/opt/driver"
    assert utils.sh_calendar.is_session(latest)
    today = pd.Timestamp.now(tz="Asia/Shanghai").tz_localize(None).normalize()
    assert pd.Timestamp(latest) < today
    if today <= utils.sh_calendar.last_session:
        assert utils.sh_calendar.next_session(latest) >= today
    assert years[0] == "2018" and years[-1] == latest[:4]


@pytest.mark.parametrize("name, value", [("QUORVEL_LATEST_TRADE_DAY", "2024-06-28"),
                                         ("QUORVEL_START_DATE", "20241399")])
def test_malformed_date_setting_fails_import(tmp_path, name, value):
    proc, _ = _import_utils(tmp_path, {name: value})
    assert proc.returncode != 0
    assert name in proc.stderr and "YYYYMMDD" in proc.stderr


_SATURDAY_PROBLEM = "a Saturday, which is no session of the trading calendar"
_HOLIDAY_PROBLEM = "a Monday, which is no session of the trading calendar (an exchange holiday)"
_EARLY_PROBLEM = ("too early: the run reads up to 252 sessions before its day, so the first day it can use "
                  "is 20060118 (the trading calendar begins on 20050104)")


@pytest.mark.parametrize("source", ["setting", "update log"])
@pytest.mark.parametrize("day, problem", [
    ("20990101", "which the trading calendar does not cover: its first day is 20050104 and its last day is "),
    ("20990105", "which the trading calendar does not cover: its first day is 20050104 and its last day is "),
    ("20041231", "which the trading calendar does not cover: its first day is 20050104 and its last day is "),
    ("20050103", "which the trading calendar does not cover: its first day is 20050104 and its last day is "),
    ("20240629", _SATURDAY_PROBLEM),
    ("20240212", _HOLIDAY_PROBLEM),     # the Spring Festival: only the calendar knows it
    ("20050104", _EARLY_PROBLEM),       # the calendar's first day: the run looks back from it
    ("20060117", _EARLY_PROBLEM),
])
def test_a_latest_trade_day_the_run_cannot_use_is_refused_naming_where_it_came_from(tmp_path, source, day,
                                                                                     problem):
    # The same check whether the day is set or taken from the newest update
    # log saying "updated"; refused at import, or at first use when only the
    # calendar can tell (and no DateOutOfBounds or the like on the way).
    if source == "setting":
        proc, _ = _import_utils(tmp_path, {"QUORVEL_LATEST_TRADE_DAY": day})
        said = f"QUORVEL_LATEST_TRADE_DAY is {day}, {problem}"
    else:
        proc, home = _import_utils(tmp_path, {}, {day: {"updated": True}})
        log = home / "db_logs" / f"{day}_updatelog.json"
        said = f"the update log {log} makes {day} the latest trade day, {problem}"
    assert proc.returncode != 0
    assert proc.stderr.count("Traceback") == 1, proc.stderr
    last = proc.stderr.strip().splitlines()[-1]
    assert last.startswith("quorvel.utils.errors.SettingError: " + said), last
    if source == "update log":
        assert last.endswith("; remove or rename that log, or give the day with "
                             "QUORVEL_LATEST_TRADE_DAY"), last


@pytest.mark.parametrize("source", ["setting", "update log"])
@pytest.mark.parametrize("day", ["20060118", "20240628", "20261231"])
def test_a_latest_trade_day_within_the_calendar_is_taken(tmp_path, source, day):
    if source == "setting":
        proc, _ = _import_utils(tmp_path, {"QUORVEL_LATEST_TRADE_DAY": day})
    else:
        proc, _ = _import_utils(tmp_path, {}, {"20060117": {"updated": True}, day: {"updated": True}})
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout)[0] == day


def test_the_first_usable_day_has_a_year_of_sessions_before_it():
    calendar = utils.sh_calendar
    first = pd.Timestamp("20060118")
    assert len(calendar.sessions_in_range(calendar.first_session, first)) == utils._LOOK_BACK_SESSIONS + 1
    # The longest window of the run, ending on that day, lies within the calendar.
    assert calendar.session_offset(first, -(utils._LOOK_BACK_SESSIONS - 1)) >= calendar.first_session


_FIRST_USE_PROBE = (
    "import json, sys; from quorvel.utils import utils as u; "
    "before = 'exchange_calendars' in sys.modules or 'sh_calendar' in vars(u); "
    "names = [n in dir(u) for n in ('latest_trade_day', 'year_list')]; star = {}; "
    "exec('from quorvel.utils.utils import *', star); "
    "print(json.dumps([before, names, u.latest_trade_day, u.year_list, star['latest_trade_day'], "
    "star['year_list'], u.sh_calendar.is_session(u.latest_trade_day)]))")


def test_without_setting_or_update_log_the_latest_trade_day_is_found_on_first_use(tmp_path):
    # The calendar it takes is neither imported nor built by the import itself.
    home = tmp_path / "home"
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVEL_")}
    package_root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(utils.__file__))))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    env["QUORVEL_HOME"] = str(home)
    proc = subprocess.run([sys.executable, "-c", _FIRST_USE_PROBE], env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    before, names, latest, years, star_latest, star_years, session = json.loads(proc.stdout)
    assert before is False and names == [True, True] and session is True
    assert (star_latest, star_years) == (latest, years)
    assert years == [str(y) for y in range(2018, int(latest[:4]) + 1)]
    assert (home / "db_logs").is_dir()


def _page_load_timeout():
    # Read at import as utils.page_load_timeout, through the same reader.
    return utils._seconds("QUORVEL_PAGE_LOAD_TIMEOUT", 30.0)


@pytest.mark.parametrize("setting, read, text, expected", [
    ("QUORVEL_FIGURE_WORKERS", utils.figure_workers, "0", 0),
    ("QUORVEL_FIGURE_WORKERS", utils.figure_workers, " 12 ", 12),
    ("QUORVEL_FIGURE_WORKERS", utils.figure_workers, "", "default"),
    ("QUORVEL_FIGURE_WORKERS", utils.figure_workers, "2.5", utils.SettingError),
    ("QUORVEL_FIGURE_WORKERS", utils.figure_workers, "1.5", utils.SettingError),
    ("QUORVEL_FIGURE_WORKERS", utils.figure_workers, "-1", utils.SettingError),
    ("QUORVEL_FIGURE_WORKERS", utils.figure_workers, "abc", utils.SettingError),
    ("QUORVEL_FIGURE_WORKERS", utils.figure_workers, " ", utils.SettingError),
    ("QUORVEL_FIGURE_WORKERS", utils.figure_workers, "\u0663", utils.SettingError),   # a digit, not ASCII
    ("QUORVEL_FIGURE_WORKERS", utils.figure_workers, "\uff12", utils.SettingError),   # a fullwidth 2
    ("QUORVEL_FIGURE_WORKERS", utils.figure_workers, "1" * 10, utils.SettingError),
    ("QUORVEL_FIGURE_TIMEOUT", utils.figure_timeout, None, 300.0),
    ("QUORVEL_FIGURE_TIMEOUT", utils.figure_timeout, "", 300.0),
    ("QUORVEL_FIGURE_TIMEOUT", utils.figure_timeout, "1.5", 1.5),
    ("QUORVEL_FIGURE_TIMEOUT", utils.figure_timeout, "1", 1.0),
    ("QUORVEL_PAGE_LOAD_TIMEOUT", _page_load_timeout, "", 30.0),
    ("QUORVEL_PAGE_LOAD_TIMEOUT", _page_load_timeout, "2.5", 2.5),
    ("QUORVEL_PAGE_LOAD_TIMEOUT", _page_load_timeout, "31536000", 31536000.0),
    ("QUORVEL_WORKER_TIMEOUT", utils.worker_timeout, None, 900.0),
    ("QUORVEL_WORKER_TIMEOUT", utils.worker_timeout, "", 900.0),
    ("QUORVEL_WORKER_TIMEOUT", utils.worker_timeout, "1e3", 1000.0),
])
def test_figure_settings_are_read_when_asked(monkeypatch, setting, read, text, expected):
    # Unset or empty: the default; anything else unusable: SettingError naming
    # the setting and the value, the one class of bad settings.
    if text is None:
        monkeypatch.delenv(setting, raising=False)
    else:
        monkeypatch.setenv(setting, text)
    if expected is utils.SettingError:
        with pytest.raises(utils.SettingError, match=setting + ".*" + re.escape(repr(text))) as caught:
            read()
        assert caught.value.setting == setting and isinstance(caught.value, ValueError)
        # A process-pool worker hands it back pickled.
        again = pickle.loads(pickle.dumps(caught.value))
        assert (type(again), again.setting, str(again)) == (utils.SettingError, setting, str(caught.value))
    elif expected == "default":
        monkeypatch.delenv(setting)
        unset = read()
        monkeypatch.setenv(setting, text)
        assert read() == unset
    else:
        assert read() == expected


@pytest.mark.parametrize("setting, read", [("QUORVEL_FIGURE_TIMEOUT", utils.figure_timeout),
                                           ("QUORVEL_PAGE_LOAD_TIMEOUT", _page_load_timeout),
                                           ("QUORVEL_WORKER_TIMEOUT", utils.worker_timeout)],
                         ids=["figure", "page-load", "worker"])
@pytest.mark.parametrize("text", [
    "0", "0.999", "0.001", "1e-300", "-1", "-3",     # under a second
    "31536000.5", "31536001", "1e10", "1e15",        # over a year, past what the clocks take
    "1e400", "inf", "-inf", "nan",                   # no finite number once read
    "10s", "later", " ", "\uff15",                  # no number (float() takes a fullwidth 5)
])
def test_a_time_setting_outside_a_second_to_a_year_is_refused_naming_it(monkeypatch, setting, read, text):
    # The range of QUORVEL_DB_TIMEOUT, for every setting in seconds.
    monkeypatch.setenv(setting, text)
    with pytest.raises(utils.SettingError) as caught:
        read()
    assert caught.value.setting == setting
    assert str(caught.value) == f"{setting} must be a number of seconds from 1 to 31536000 (one year), got {text!r}"


def test_one_class_for_a_bad_setting():
    from quorvel.dataAcquisition import models
    from quorvel.utils import errors

    assert models.DatabaseSettingError is utils.SettingError is errors.SettingError
    assert issubclass(utils.RunStop, RuntimeError)


def test_figure_workers_default_to_the_usable_cpus(monkeypatch):
    monkeypatch.delenv("QUORVEL_FIGURE_WORKERS", raising=False)
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(3)), raising=False)
    assert utils.figure_workers() == 3
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(64)), raising=False)
    assert utils.figure_workers() == 8


# --------------------------------------------------------------------------- JSON files

def test_json_round_trip(tmp_path):
    path = str(tmp_path / "20240628_strategylog.json")
    data = {
        "updated": False,
        "zeta": {"3": 1, "1": 2, "2": [3, {"b": 1, "a": 2}]},
        "alpha": {"涨停": ["000001", "600000"], "name": "平安银行", "ratio": 1.05},
        "numpy": {"i": np.int64(7), "f": np.float64(1.5), "b": np.bool_(True), "f32": np.float32(0.5),
                  "arr": np.array([1, 2]), "farr": np.array([1.0, np.nan])},
        "missing": {"nan": float("nan"), "np_nan": np.float64("nan"), "nat": pd.NaT, "none": None},
        "dates": {"ts": pd.Timestamp("2024-06-28"), "d": dt.date(2024, 6, 27),
                  "dt": dt.datetime(2024, 6, 27, 9, 30)},
        "frame": pd.DataFrame({"code": ["000001"], "n": [np.int64(3)]}).to_dict(),
        "int_keys": {0: "a", np.int64(1): "b"},
        "tuple": (1, "x"),
    }
    utils.dumpJsonToFile(path, data, "20240628_strategylog.json", False)
    found, loaded = utils.loadJsonData(path, "20240628_strategylog.json")
    assert found is True
    assert list(loaded) == list(data)
    assert list(loaded["zeta"]) == ["3", "1", "2"] and list(loaded["zeta"]["2"][1]) == ["b", "a"]
    assert loaded["alpha"] == data["alpha"]
    assert loaded["numpy"] == {"i": 7, "f": 1.5, "b": True, "f32": 0.5, "arr": [1, 2], "farr": [1.0, None]}
    assert type(loaded["numpy"]["i"]) is int and type(loaded["numpy"]["b"]) is bool
    assert loaded["missing"] == {"nan": None, "np_nan": None, "nat": None, "none": None}
    assert loaded["dates"] == {"ts": "2024-06-28", "d": "2024-06-27", "dt": "2024-06-27T09:30:00"}
    assert loaded["frame"] == {"code": {"0": "000001"}, "n": {"0": 3}}
    assert loaded["int_keys"] == {"0": "a", "1": "b"} and loaded["tuple"] == [1, "x"]
    # Chinese is written as itself; the file is standard JSON (no NaN token).
    raw = open(path, encoding="utf-8").read()
    assert "涨停" in raw and "平安银行" in raw and "NaN" not in raw
    json.loads(raw, parse_constant=lambda c: pytest.fail(f"non-standard token {c}"))
    # A second write with the loaded content reproduces the file exactly.
    utils.dumpJsonToFile(path, loaded, "20240628_strategylog.json", False)
    assert open(path, encoding="utf-8").read() == raw
    # The file name may be left out when loading.
    assert utils.loadJsonData(path) == (True, loaded)


@pytest.mark.parametrize("value, where", [
    (float("inf"), "['hot']['ratio']['000001']"),
    (np.float64("-inf"), "['hot']['ratio']['000001']"),
    (np.array([1.0, np.inf]), "['hot']['ratio']['000001'][1]"),
    (decimal.Decimal("Infinity"), "['hot']['ratio']['000001']"),
])
def test_json_refuses_infinite_numbers_naming_where(tmp_path, value, where):
    # An infinite number is never written (strict readers refuse the token)
    # nor hidden as null: the write fails naming the key path, the file stays.
    path = tmp_path / "20240628_strategylog.json"
    utils.dumpJsonToFile(str(path), {"updated": True, "hot": {"ratio": {"000001": 1.5}}})
    before = path.read_bytes()
    with pytest.raises(ValueError, match=re.escape(where) + ".*not a finite number"):
        utils.dumpJsonToFile(str(path), {"hot": {"ratio": {"000001": value}}})
    assert path.read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == [path.name]


# A log an earlier version wrote: bare tokens at several depths, a number too
# large for a float, and finite values around them.
OLD_TOKENS_LOG = (b'{"updated": true, "hot": {"ratio": {"000001": Infinity, "000002": 1.5}}, '
                  b'"old": {"x": [1, -Infinity, [NaN, 2]]}, "nan": NaN, "big": 1e999, '
                  b'"zeta": {"b": 1, "a": 2}}')
OLD_TOKEN_PATHS = ["['hot']['ratio']['000001']", "['old']['x'][1]", "['old']['x'][2][0]",
                   "['nan']", "['big']"]
OLD_TOKENS_MENDED = {"updated": True, "hot": {"ratio": {"000001": None, "000002": 1.5}},
                     "old": {"x": [1, None, [None, 2]]}, "nan": None, "big": None,
                     "zeta": {"b": 1, "a": 2}}


def test_json_non_finite_tokens_of_an_old_log_are_read_as_missing(tmp_path, logger):
    # Read as null, with one warning naming the file and every key path; the
    # key order stays at every level.
    path = tmp_path / "20240628_strategylog.json"
    path.write_bytes(OLD_TOKENS_LOG)
    found, content = utils.loadJsonData(str(path))
    assert found is True and content == OLD_TOKENS_MENDED
    assert list(content) == list(OLD_TOKENS_MENDED) and list(content["zeta"]) == ["b", "a"]
    [(level, text)] = logger.lines
    assert level == "warning" and str(path) in text and "null" in text
    assert all(where in text for where in OLD_TOKEN_PATHS), text
    # The same file read again (another holder, or a writer merging with it)
    # is not reported twice.
    assert utils.loadJsonData(str(path)) == (True, OLD_TOKENS_MENDED)
    assert len(logger.lines) == 1
    assert path.read_bytes() == OLD_TOKENS_LOG   # reading never writes


@pytest.mark.parametrize("holder", ["loaded", "plain dict"])
def test_json_old_log_with_non_finite_tokens_stays_writable(tmp_path, logger, holder):
    # A later store of another entry succeeds; the file is strict JSON with
    # the tokens written as null, every other entry and the order kept.
    path = tmp_path / "20240628_strategylog.json"
    path.write_bytes(OLD_TOKENS_LOG)
    if holder == "loaded":
        _, data = utils.loadJsonData(str(path))
        data["new"] = {"v": 1}
    else:
        data = {"new": {"v": 1}}
    utils.dumpJsonToFile(str(path), data, path.name, False)
    written = json.loads(path.read_text(encoding="utf-8"),
                         parse_constant=lambda c: pytest.fail(f"non-standard token {c}"))
    assert written == {**OLD_TOKENS_MENDED, "new": {"v": 1}}
    # The holder's keys come first, then those only the file holds.
    order = [*OLD_TOKENS_MENDED, "new"] if holder == "loaded" else ["new", *OLD_TOKENS_MENDED]
    assert list(written) == order
    assert sum(level == "warning" for level, _ in logger.lines) == 1
    # Mended for good: nothing more to report.
    assert utils.loadJsonData(str(path)) == (True, written) and len(logger.lines) == 1


def test_json_missing_file(tmp_path, caplog):
    assert utils.loadJsonData(str(tmp_path / "nope.json"), "nope.json") == (False, {})
    assert caplog.records == []


@pytest.mark.parametrize("content, cause", [
    (b"", "Expecting value"),
    (b"{\"updated\": tr", "Expecting value"),
    (b"[1, 2]", "JSON list, not an object"),
    (b"{\"a\": \"\xff\"}", "codec can't decode"),
    (b"[" * 100000 + b"]" * 100000, "nested deeper than the decoder goes"),
])
def test_json_corrupt_file_counts_as_not_loaded(tmp_path, caplog, content, cause):
    # The callers treat a log they cannot decode as missing (and raise their
    # own errors); the cause goes to the error log and the file stays as it was.
    bad = tmp_path / "bad.json"
    bad.write_bytes(content)
    with caplog.at_level(logging.ERROR, logger="quorvel"):
        assert utils.loadJsonData(str(bad), "bad.json") == (False, {})
    assert [r.levelname for r in caplog.records] == ["ERROR"]
    assert f"JSON file {bad} cannot be read: " in caplog.text and cause in caplog.text
    assert bad.read_bytes() == content
    # A later write of a fresh log over it loses nothing: a non-empty
    # unreadable file is kept beside it.
    backup = tmp_path / "bad.json.unreadable"
    if content:
        assert backup.read_bytes() == content and str(backup) in caplog.text
    else:
        assert not backup.exists()
    assert [p.name for p in tmp_path.iterdir() if p.name.endswith(".tmp")] == []


def test_the_image_folder_is_made_when_missing(tmp_path):
    folder = tmp_path / "home" / "images"
    utils.make_image_folder(str(folder))
    utils.make_image_folder(folder)   # already there
    assert folder.is_dir()


@pytest.mark.parametrize("a_file", ["home/images", "home"])
def test_an_image_folder_that_cannot_be_made_names_itself_and_the_home(tmp_path, a_file):
    folder = tmp_path / "home" / "images"
    (tmp_path / a_file).parent.mkdir(exist_ok=True)
    (tmp_path / a_file).write_bytes(b"x")
    with pytest.raises(utils.SettingError) as caught:
        utils.make_image_folder(str(folder))
    assert caught.value.setting == "QUORVEL_HOME"
    assert str(caught.value).startswith(f"the image folder {folder} cannot be made (")
    assert f"QUORVEL_HOME (now {utils.home_dir})" in str(caught.value)
    assert (tmp_path / a_file).read_bytes() == b"x"


def test_dump_creates_folder_and_keeps_mode(tmp_path):
    path = tmp_path / "new" / "sub" / "x.json"
    utils.dumpJsonToFile(str(path), {"a": 1}, "x.json", False)
    assert utils.loadJsonData(str(path)) == (True, {"a": 1})
    os.chmod(path, 0o640)
    utils.dumpJsonToFile(str(path), {"a": 2}, "x.json", False)
    assert os.stat(path).st_mode & 0o777 == 0o640


def _unchanged_after(path, old_text, action):
    action()
    assert open(path, encoding="utf-8").read() == old_text
    assert sorted(os.listdir(os.path.dirname(path))) == [os.path.basename(path)], "temporary file left"


def test_interrupted_write_keeps_old_file(tmp_path, monkeypatch):
    path = str(tmp_path / "log.json")
    utils.dumpJsonToFile(path, {"updated": True, "kept": [1, 2, 3]}, "log.json", False)
    old = open(path, encoding="utf-8").read()

    def unserialisable():
        with pytest.raises(TypeError, match="lock"):
            utils.dumpJsonToFile(path, {"updated": False, "x": {"y": threading.Lock()}}, "log.json", False)
    _unchanged_after(path, old, unserialisable)

    def not_a_dict():
        with pytest.raises(TypeError):
            utils.dumpJsonToFile(path, [1, 2], "log.json", False)
    _unchanged_after(path, old, not_a_dict)

    def clashing_keys():
        with pytest.raises(ValueError):
            utils.dumpJsonToFile(path, {1: "a", "1": "b"}, "log.json", False)
    _unchanged_after(path, old, clashing_keys)

    def crash_before_rename():
        def boom(src, dst):
            raise OSError("disk gone")
        monkeypatch.setattr(utils.os, "replace", boom)
        with pytest.raises(OSError, match="disk gone"):
            utils.dumpJsonToFile(path, {"updated": False}, "log.json", False)
        monkeypatch.undo()
    _unchanged_after(path, old, crash_before_rename)

    def crash_while_writing():
        real_fsync = utils.os.fsync

        def boom(fd):
            raise KeyboardInterrupt
        monkeypatch.setattr(utils.os, "fsync", boom)
        with pytest.raises(KeyboardInterrupt):
            utils.dumpJsonToFile(path, {"updated": False, "big": list(range(10000))}, "log.json", False)
        monkeypatch.setattr(utils.os, "fsync", real_fsync)
    _unchanged_after(path, old, crash_while_writing)


def _unreadable(kind, path, monkeypatch):
    """Makes the existing file at ``path`` unreadable (tests run as root, where
    permission bits do not stop a read): 'denied' fails every open of it with
    EACCES, 'folder' puts a folder in its place."""
    if kind == "folder":
        os.unlink(path)
        os.mkdir(path)
        return
    real_open = open

    def denying_open(file, *args, **kwargs):
        if os.fspath(file) == path:
            raise PermissionError(13, "Permission denied", path)
        return real_open(file, *args, **kwargs)
    monkeypatch.setattr("builtins.open", denying_open)


@pytest.mark.parametrize("kind, error", [("denied", PermissionError), ("folder", IsADirectoryError)])
def test_an_existing_log_that_cannot_be_read_is_never_replaced(tmp_path, monkeypatch, caplog, kind, error):
    path = str(tmp_path / "20240628_strategylog.json")
    utils.dumpJsonToFile(path, {"updated": True, "kept": {"a": 1}}, "20240628_strategylog.json", False)
    before = open(path, "rb").read()
    _unreadable(kind, path, monkeypatch)
    # Loading names the file instead of passing it off as missing...
    with pytest.raises(error, match=re.escape(path)):
        utils.loadJsonData(path, "20240628_strategylog.json")
    # ...and no writer puts a fresh log in its place.
    with pytest.raises(error, match=re.escape(path)):
        utils.dumpJsonToFile(path, {"updated": False}, "20240628_strategylog.json", False)
    monkeypatch.undo()
    if kind == "denied":
        assert open(path, "rb").read() == before
    else:
        assert os.path.isdir(path)
    assert sorted(os.listdir(tmp_path)) == ["20240628_strategylog.json"]


def test_a_read_only_log_is_never_replaced(tmp_path):
    path = str(tmp_path / "log.json")
    utils.dumpJsonToFile(path, {"updated": True}, "log.json", False)
    os.chmod(path, 0o444)
    with pytest.raises(PermissionError, match="read-only"):
        utils.dumpJsonToFile(path, {"updated": False}, "log.json", False)
    assert utils.loadJsonData(path) == (True, {"updated": True})
    assert sorted(os.listdir(tmp_path)) == ["log.json"]


@pytest.mark.parametrize("holder, rewritten", [
    ("loaded as it is", False),
    ("plain dict of the same content", False),
    ("loaded, one entry changed", True),
    ("file written by another program", True),   # same content, other bytes
])
def test_a_write_of_what_the_file_holds_leaves_it_untouched(tmp_path, holder, rewritten):
    path = str(tmp_path / "log.json")
    content = {"updated": True, "figured": True, "table": {"名称": [1, 2], "ratio": 1.5}}
    utils.dumpJsonToFile(path, content, "log.json", False)
    if holder == "file written by another program":
        with open(path, "w", encoding="utf-8") as f:
            json.dump(content, f)
    os.utime(path, ns=(1_000_000_000, 1_000_000_000))
    before = os.stat(path)
    found, data = utils.loadJsonData(path)
    if holder == "plain dict of the same content":
        data = json.loads(json.dumps(content))
    elif holder == "loaded, one entry changed":
        data["table"] = {"名称": [3]}
    utils.dumpJsonToFile(path, data, "log.json", False)
    after = os.stat(path)
    assert ((after.st_ino, after.st_mtime_ns) != (before.st_ino, before.st_mtime_ns)) is rewritten
    assert utils.loadJsonData(path)[1] == data
    assert os.listdir(tmp_path) == ["log.json"]
    # What the holder took in is the file's content either way.
    assert data == json.loads(open(path, encoding="utf-8").read())


def test_two_holders_of_one_log_keep_each_others_entries(tmp_path):
    path = str(tmp_path / "log.json")
    utils.dumpJsonToFile(path, {"updated": False, "old": {"v": 1}, "gone": 1, "shared": 1}, "log.json", False)
    _, first = utils.loadJsonData(path, "log.json")
    _, second = utils.loadJsonData(path, "log.json")
    first["table_a"] = {"rows": [1, 2]}
    first["shared"] = 2
    del first["gone"]
    utils.dumpJsonToFile(path, first, "log.json", False)
    second["table_b"] = {"rows": [3]}
    second["updated"] = True
    utils.dumpJsonToFile(path, second, "log.json", False)
    expected = {"updated": True, "old": {"v": 1}, "shared": 2, "table_b": {"rows": [3]},
                "table_a": {"rows": [1, 2]}}
    assert utils.loadJsonData(path) == (True, expected)
    # The second holder now holds the whole log; the first takes in the
    # second's entries with its next write, and re-stores nothing it left alone.
    assert second == expected
    first["table_c"] = 3
    utils.dumpJsonToFile(path, first, "log.json", False)
    assert utils.loadJsonData(path)[1] == {**expected, "table_c": 3}
    # A log removed meanwhile is written back whole.
    os.remove(path)
    utils.dumpJsonToFile(path, first, "log.json", False)
    assert utils.loadJsonData(path)[1] == {**expected, "table_c": 3}
    # A plain dict (no record of a load) sets all its keys and removes none.
    utils.dumpJsonToFile(path, {"updated": False}, "log.json", False)
    assert utils.loadJsonData(path)[1] == {**expected, "table_c": 3, "updated": False}


def test_a_default_filled_in_never_overwrites_the_files_value(tmp_path):
    path = str(tmp_path / "log.json")
    _, late = utils.loadJsonData(path)          # no file yet
    late.set_default("updated", False)
    utils.dumpJsonToFile(path, {"updated": True, "t": 1}, "log.json", False)
    utils.dumpJsonToFile(path, late, "log.json", False)
    assert utils.loadJsonData(path)[1] == {"updated": True, "t": 1}
    _, fresh = utils.loadJsonData(str(tmp_path / "other.json"))
    fresh.set_default("updated", False)
    utils.dumpJsonToFile(str(tmp_path / "other.json"), fresh, "other.json", False)
    assert utils.loadJsonData(str(tmp_path / "other.json"))[1] == {"updated": False}


def _add_tables(path, worker, count):
    from quorvel.utils import utils as u
    for i in range(count):
        _, log = u.loadJsonData(path)
        log[f"w{worker}_{i}"] = {"updated": True, "i": i}
        u.dumpJsonToFile(path, log, os.path.basename(path), False)


def test_writers_in_several_processes_lose_no_entry(tmp_path):
    import multiprocessing

    path = str(tmp_path / "log.json")
    utils.dumpJsonToFile(path, {"updated": False}, "log.json", False)
    ctx = multiprocessing.get_context("fork")
    workers = [ctx.Process(target=_add_tables, args=(path, w, 15)) for w in range(4)]
    for p in workers:
        p.start()
    for p in workers:
        p.join(timeout=120)
    for p in workers:  # one still writing has hung: killed, it fails the test
        if p.is_alive():
            p.kill()
            p.join()
    assert [p.exitcode for p in workers] == [0] * 4
    content = utils.loadJsonData(path)[1]
    assert set(content) == {"updated"} | {f"w{w}_{i}" for w in range(4) for i in range(15)}


def test_a_write_removes_the_temporary_files_a_killed_writer_left(tmp_path):
    path = str(tmp_path / "log.json")
    utils.dumpJsonToFile(path, {"updated": False}, "log.json", False)
    stale = [".log.json.ab3_k9zq.tmp", ".log.json.0000aaaa.tmp"]
    others = [".log.json.unreadable.ab3_k9zq.tmp", ".other.json.ab3_k9zq.tmp", "log.json.tmp", "x.tmp"]
    for name in stale + others:
        (tmp_path / name).write_text("{", encoding="utf-8")
    utils.dumpJsonToFile(path, {"updated": True}, "log.json", False)
    assert sorted(os.listdir(tmp_path)) == sorted(others + ["log.json"])
    assert utils.loadJsonData(path) == (True, {"updated": True})


def test_a_loaded_log_pickles_as_a_plain_holder():
    content = utils.LoadedJson({"a": 1}, {"a": 1})
    back = pickle.loads(pickle.dumps(content))
    assert back == {"a": 1} and isinstance(back, dict) and back._loaded is None
    import copy
    assert copy.deepcopy(content)._loaded == {"a": 1} and copy.copy(content)._loaded == {"a": 1}


@pytest.mark.parametrize("text, expected", [
    ("20240101", dt.datetime(2024, 1, 1)), ("20240229", dt.datetime(2024, 2, 29)),
    ("2024111", ValueError), ("2024011", ValueError), ("202411011", ValueError), ("20230229", ValueError),
    ("20241301", ValueError), (" 20240101", ValueError), ("2024-01-01", ValueError), ("", ValueError),
    ("２０２４０１０１", ValueError), ("+2024101", ValueError), (20240101, TypeError), (None, TypeError),
])
def test_trade_dates_are_exactly_eight_digits(text, expected):
    if isinstance(expected, type):
        with pytest.raises(expected, match="trade date|YYYYMMDD"):
            utils.parse_trade_date(text)
    else:
        assert utils.parse_trade_date(text) == expected
    if expected is ValueError and isinstance(text, str) and text and text == text.strip() and "-" not in text:
        with pytest.raises(ValueError):
            utils.sh_calendar.is_session(text)


# --------------------------------------------------------------------------- small helpers

@pytest.mark.parametrize("code, name, ratio", [
    ("000001", "平安银行", 0.1),
    ("600000", "浦发银行", 0.1),
    ("002001", "新和成", 0.1),
    ("300750", "宁德时代", 0.2),
    ("301001", "凯淳股份", 0.2),
    ("688981", "中芯国际", 0.2),
    ("430047", "诺思兰德", 0.3),
    ("830799", "艾融软件", 0.3),
    ("872925", "锦好医疗", 0.3),
    ("600001", "ST邯钢", 0.05),
    ("000004", "*ST国华", 0.05),
    ("300001", "ST特锐", 0.05),          # ST wins over the board
    ("688001", "华兴源创", 0.2),
    ("000005", None, 0.1),
    ("300002", float("nan"), 0.2),       # a missing name is no ST name
])
def test_get_stock_limit_up(code, name, ratio):
    assert utils.getStockLimitUp(code, name) == ratio


@pytest.mark.parametrize("text, expected", [("000001", True), ("9abc", True), ("平安银行", False),
                                            ("ST", False), ("", False), (" 1", False), ("BK0001", False)])
def test_start_with_digit(text, expected):
    assert bool(utils.startWithDigit(text)) is expected


def test_start_with_digit_refuses_missing_values():
    with pytest.raises(TypeError):
        utils.startWithDigit(None)


class _Holder:
    def __init__(self):
        self.a = 1
        self.lock = threading.Lock()
        self.frame = pd.DataFrame({"x": [1]})
        self.fn = lambda: 0
        self.nested = {"ok": [1, 2], "gen": (i for i in range(3))}


def test_check_serializability():
    holder = _Holder()
    assert utils.check_serializability(holder) == ["lock", "fn", "nested"]
    for name in ("lock", "fn", "nested"):
        delattr(holder, name)
    assert utils.check_serializability(holder) == []
    pickle.dumps(holder)


def test_logger(caplog):
    assert utils.logger.name == "quorvel"
    with caplog.at_level("INFO", logger="quorvel"):
        utils.logger.info("Strategy figure has generated.")
        utils.logger.warning("Need to update database table stock_trade_day firstly.")
        utils.logger.error("cant get stock name for 000001.")
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("INFO", "Strategy figure has generated."),
        ("WARNING", "Need to update database table stock_trade_day firstly."),
        ("ERROR", "cant get stock name for 000001."),
    ]


# --------------------------------------------------------------------------- suspended stocks

@pytest.fixture(params=["sqlite", "mariadb"])
def small_market(request, tmp_path, monkeypatch):
    """A small market (stock list plus the 2024 bars of 2024-06-27 and
    2024-06-28) in a SQLite file or in a scratch database of the test server."""
    import sqlalchemy as sa
    from sqlalchemy.orm import scoped_session, sessionmaker
    from quorvel.dataAcquisition import models

    if request.param == "sqlite":
        engine = sa.create_engine(f"sqlite:///{tmp_path / 'market.db'}")
    else:
        server_url = sa.engine.make_url(request.getfixturevalue("db_url"))
        scratch = f"quorvel_utils_{os.getpid()}"
        admin = sa.create_engine(server_url)
        with admin.begin() as c:
            c.execute(sa.text(f"DROP DATABASE IF EXISTS {scratch}"))
            c.execute(sa.text(f"CREATE DATABASE {scratch}"))
        admin.dispose()
        engine = sa.create_engine(server_url.set(database=scratch))
    bars = models.trade_day_table(2024)
    info = models.stock_simple_info
    models.Base.metadata.create_all(engine, tables=[info.__table__, bars.__table__])
    stocks = [("600000", "浦发银行", False), ("000002", "万科A", False), ("000003", "退市股", True),
              ("300001", "特锐德", None), ("000001", "平安银行", False)]
    traded = {"20240628": ["600000", "000001"], "20240627": ["600000", "000002", "300001", "000001"]}
    with engine.begin() as c:
        c.execute(sa.insert(info), [{"code": code, "name": name, "is_delist": delist}
                                    for code, name, delist in stocks])
        c.execute(sa.insert(bars), [{"code": code, "date": dt.datetime.strptime(day, "%Y%m%d").date(),
                                     "close": 10.0, "pre_close": 10.0}
                                    for day, codes in traded.items() for code in codes])
    session = scoped_session(sessionmaker(bind=engine))
    monkeypatch.setattr(models, "session", session)
    yield
    session.remove()
    if request.param == "mariadb":
        with engine.begin() as c:
            c.execute(sa.text(f"DROP DATABASE {scratch}"))
    engine.dispose()


@pytest.mark.parametrize("latest, expected", [
    ("20240628", ["000002", "300001"]),       # listed, no bar that day; the delisted one is left out
    ("20240627", []),
    ("20240629", ["000002", "300001"]),       # a Saturday stands for the Friday session
])
def test_get_suspended_stocks(small_market, monkeypatch, latest, expected):
    monkeypatch.setattr(utils, "latest_trade_day", latest)
    assert utils.getSuspendedStocks() == expected


def test_suspended_stocks_and_settings_of_the_test_market(market):
    assert utils.latest_trade_day == market["latest_trade_day"]
    assert utils.year_list == [str(y) for y in market["years"]]
    suspended = utils.getSuspendedStocks()
    assert len(suspended) == len(set(suspended))
    assert set(suspended) == set(market["suspended_codes"]) and suspended
    assert not set(suspended) & set(market["delisted_codes"])


def test_echarts_scripts_come_from_a_local_copy():
    host = utils.echarts_assets_host
    assert host and host.startswith("file://") and host.endswith("/")
    assert os.path.getsize(host[len("file://"):] + "echarts.min.js") > 100_000
