"""Settings, trading calendar, logger and file helpers shared by the quorvel modules.

Settings are read from the environment once, when this module is imported:

- ``QUORVEL_HOME``: data root (default ``~/.quorvel``).  Strategy logs live in
  ``<home>/strategy_logs/``, database update logs in ``<home>/db_logs/``,
  result images in ``<home>/images/`` and the log file in ``<home>/logs/``.
  The folders are created at import when missing.
- ``QUORVEL_LATEST_TRADE_DAY`` ('YYYYMMDD'): the latest trade day.  Default:
  the newest day whose update log ``<YYYYMMDD>_updatelog.json`` says
  "updated"; with no such log, the last Shanghai session before today.  A
  day given must be a session of the trading calendar with a year of
  sessions (252) before it: ``SettingError`` otherwise, naming the setting
  or the log.  What only the calendar can tell is found on first use, since
  building it costs most of a second.
- ``QUORVEL_START_DATE`` ('YYYYMMDD', default 20180101): first day of the
  stored daily bars; ``year_list`` runs from its year to the latest trade
  day's year.
- ``QUORVEL_CHROMEDRIVER`` (default ``/usr/bin/chromedriver``): the WebDriver
  executable used for HTML snapshots (``edge_driver_path``), checked by
  ``driver_path()`` when the publication run or a browser starts.
- ``QUORVEL_ECHARTS_HOST``: where chart pages load the ECharts scripts from
  (``echarts_assets_host``, a URL ending with "/").  Default: the local copy
  installed with the package's dependencies, so pages render offline.
- ``QUORVEL_PAGE_LOAD_TIMEOUT`` (seconds, default 30): how long the browser
  waits for a chart page to load, the ECharts scripts included
  (``page_load_timeout``); with 5 s more, how long any answer of the
  browser's driver is waited for.

A setting in seconds (these and the ones below) is a number from 1 to
31536000 (one year), fractions allowed.

An empty setting means its default.  A value the package cannot use raises
``SettingError`` (a ValueError; ``setting`` names it).

Read when the publication run starts, through a function each:

- ``QUORVEL_FIGURE_WORKERS`` (``figure_workers()``): processes that draw the
  run's table images at once.
- ``QUORVEL_FIGURE_TIMEOUT`` (seconds, default 300; ``figure_timeout()``): how
  long one figure worker may draw before the run ends it and fails.

The database itself (``QUORVEL_DB_URL``) is the business of
``quorvel.dataAcquisition.models``; only ``getSuspendedStocks`` reads it.
"""
from __future__ import annotations

import contextlib
import datetime as _dt
import decimal
import errno
import fcntl
import json
import logging
import logging.handlers
import math
import os
import pathlib
import pickle
import re
import secrets
import shutil
import stat
import sys
import threading
from collections.abc import Mapping

import numpy as np
import pandas as pd

from quorvel.utils.errors import LONGEST_TIME_SETTING, SHORTEST_TIME_SETTING, RunStop, SettingError

# --------------------------------------------------------------------------- markers

positive_infinity = float("inf")
negative_infinity = float("-inf")

# --------------------------------------------------------------------------- folders


def _env(name: str, default: str | None = None) -> str | None:
    return os.environ.get(name) or default


def _dir_setting(path: str) -> str:
    """Absolute folder path ending with the separator, so that prefix + name is a path."""
    return os.path.join(os.path.abspath(path), "")


home_dir = _dir_setting(_env("QUORVEL_HOME", os.path.join(os.path.expanduser("~"), ".quorvel")))
update_strategy_logs_dir = _dir_setting(os.path.join(home_dir, "strategy_logs"))
update_db_logs_dir = _dir_setting(os.path.join(home_dir, "db_logs"))
img_save_path_root = _dir_setting(os.path.join(home_dir, "images"))
logs_dir = _dir_setting(os.path.join(home_dir, "logs"))
edge_driver_path = _env("QUORVEL_CHROMEDRIVER", "/usr/bin/chromedriver")
_DRIVER_SETTING = "QUORVEL_CHROMEDRIVER"


def driver_path() -> str:
    """``edge_driver_path``, once it names a file this process may execute
    (a name without a folder is looked for on PATH); else SettingError
    naming QUORVEL_CHROMEDRIVER."""
    path = edge_driver_path
    if path and shutil.which(path) is not None:
        return path
    if not path or not os.path.dirname(path):
        why = "no program of that name is on PATH"
    elif not os.path.exists(path):
        why = "no such file"
    else:
        why = "not a file this user may execute"
    raise SettingError(_DRIVER_SETTING, f"{_DRIVER_SETTING} names {path!r}: {why} (it must name the chromedriver "
                                        "program, which runs the browser that photographs the chart pages)")


def _seconds(name: str, default: float) -> float:
    """A setting in seconds: a number from 1 to 31536000 (one year; the range
    of every time setting), fractions allowed, written as Python writes a
    float, ASCII only; empty or unset means ``default``.  Any other value
    raises SettingError naming the setting."""
    text = _env(name)
    if text is None:
        return default
    try:
        value = float(text) if text.isascii() else math.nan
    except ValueError:
        value = math.nan
    if not SHORTEST_TIME_SETTING <= value <= LONGEST_TIME_SETTING:   # NaN too
        raise SettingError(name, f"{name} must be a number of seconds from {SHORTEST_TIME_SETTING} to "
                                 f"{LONGEST_TIME_SETTING} (one year), got {text!r}")
    return value


page_load_timeout = _seconds("QUORVEL_PAGE_LOAD_TIMEOUT", 30.0)

# The settings of the publication run's figure workers are read when the run
# starts (it asks before its first table, so a bad value never costs the
# day's computation), not at import.
_FIGURE_WORKERS_SETTING = "QUORVEL_FIGURE_WORKERS"
_MAX_DEFAULT_FIGURE_WORKERS = 8


def figure_workers() -> int:
    """How many processes draw the run's table images at once:
    ``QUORVEL_FIGURE_WORKERS`` (0 or 1: every figure drawn in the calling
    process), else (unset or empty) the usable CPUs, at most 8.  A value
    that is no whole number raises SettingError naming the setting."""
    text = _env(_FIGURE_WORKERS_SETTING)
    if text is not None:
        value = text.strip()
        if value and len(value) < 10 and all("0" <= c <= "9" for c in value):
            return int(value)
        raise SettingError(_FIGURE_WORKERS_SETTING,
                           f"{_FIGURE_WORKERS_SETTING} must be a whole number of processes (0 or 1: "
                           f"every figure drawn in the calling process), got {text!r}")
    return min(max(len(os.sched_getaffinity(0)), 1), _MAX_DEFAULT_FIGURE_WORKERS)


def figure_timeout() -> float:
    """Seconds one figure worker may draw (from when it starts drawing)
    before the run ends it and fails: ``QUORVEL_FIGURE_TIMEOUT`` (a setting
    in seconds), default 300."""
    return _seconds("QUORVEL_FIGURE_TIMEOUT", 300.0)


def worker_timeout() -> float:
    """Seconds one task of a builder's process pool may run (from when a
    worker process starts it) before the run ends the pool's workers and
    fails: ``QUORVEL_WORKER_TIMEOUT`` (a setting in seconds), default 900."""
    return _seconds("QUORVEL_WORKER_TIMEOUT", 900.0)


def _local_echarts_host() -> str | None:
    """file:// URL of a locally installed copy of echarts.min.js, if any."""
    import importlib.util

    spec = importlib.util.find_spec("vizly")
    if spec is None or not spec.submodule_search_locations:
        return None
    for root in spec.submodule_search_locations:
        assets = os.path.join(root, "assets")
        if os.path.isfile(os.path.join(assets, "echarts.min.js")):
            return "file://" + os.path.join(assets, "")
    return None


echarts_assets_host = _env("QUORVEL_ECHARTS_HOST") or _local_echarts_host()

for _folder in (update_strategy_logs_dir, update_db_logs_dir, img_save_path_root, logs_dir):
    try:
        os.makedirs(_folder, exist_ok=True)
    except OSError:
        # A read-only home still lets the readers work; a writer reports the
        # folder itself when it needs it.
        pass

# --------------------------------------------------------------------------- a full disk

_FULL_DISK = (errno.ENOSPC, errno.EDQUOT)   # a quota used up is as full, for its user


@contextlib.contextmanager
def writing(path):
    """Around a write of ``path``: an error saying that its disk is full
    becomes RunStop naming the path, so that the run stops in one line; a
    later run, with room made, goes on from what is stored.  Any other error
    goes on as it is."""
    try:
        yield
    except OSError as exc:
        if exc.errno not in _FULL_DISK:
            raise
        raise RunStop(f"{os.path.abspath(os.fsdecode(path))} cannot be written: its disk is full "
                      f"({exc.strerror}); make room there and run again") from None

# --------------------------------------------------------------------------- logger


class _CurrentStderrHandler(logging.StreamHandler):
    """Writes to whatever ``sys.stderr`` is at the time of the record, so that
    replacing stderr later (test capture, progress bars) keeps working."""

    def __init__(self) -> None:
        super().__init__(sys.stderr)

    @property
    def stream(self):
        return sys.stderr

    @stream.setter
    def stream(self, _value) -> None:
        pass


class _LogFile(logging.handlers.WatchedFileHandler):
    """The log file.  A record that cannot be written there for a full disk
    stops the run (``writing``) from the logging call, instead of logging's
    report of a failed record; the file is closed then, and the records after
    it (the stop's own report too) are dropped rather than tried again."""

    full = False

    def emit(self, record):
        if self.full:
            return
        try:
            with writing(self.baseFilename):
                super().emit(record)
        except RunStop:
            self.full = True
            with contextlib.suppress(OSError):
                self.close()
            raise

    def handleError(self, record):
        if getattr(sys.exc_info()[1], "errno", None) in _FULL_DISK:
            raise   # to emit's ``writing``
        super().handleError(record)


def _make_logger() -> logging.Logger:
    log = logging.getLogger("quorvel")
    log.setLevel(logging.INFO)
    formatter = logging.Formatter("%(asctime)s %(levelname)s [%(process)d] %(message)s")
    handlers: list[logging.Handler] = [_CurrentStderrHandler()]
    if os.path.isdir(logs_dir) and os.access(logs_dir, os.W_OK):
        # delay: the file appears with the first message, not at import.
        # Watched: a log rotated away (logrotate) is reopened by the name.
        handlers.append(_LogFile(os.path.join(logs_dir, "quorvel.log"), encoding="utf-8", delay=True))
    for handler in handlers:
        handler.setFormatter(formatter)
        log.addHandler(handler)
    return log


logger = _make_logger()

# --------------------------------------------------------------------------- dates


def parse_trade_date(text, what: str = "trade date") -> _dt.datetime:
    """A trade date written 'YYYYMMDD' (exactly eight ASCII digits, a real
    calendar day) as a date-time at midnight: strptime alone would also take
    seven digits ('2024111' as 1 November).  TypeError for a value that is no
    str, ValueError naming ``what`` for any other text."""
    if not isinstance(text, str):
        raise TypeError(f"{what} must be a 'YYYYMMDD' text, got {type(text).__name__}")
    if len(text) == 8 and text.isascii() and text.isdigit():
        try:
            return _dt.datetime(int(text[:4]), int(text[4:6]), int(text[6:]))
        except ValueError:
            pass
    raise ValueError(f"{what} {text!r} is not a date written YYYYMMDD")


def _to_timestamp(value, what: str = "date") -> pd.Timestamp:
    """A 'YYYYMMDD' text (or an ISO date text) or a date-time value, as a tz-naive
    timestamp at midnight of that calendar day."""
    if isinstance(value, str):
        text = value.strip()
        try:
            if re.fullmatch(r"\d{4}-\d{2}-\d{2}", text, re.ASCII):
                ts = pd.Timestamp(_dt.datetime.strptime(text, "%Y-%m-%d"))
            else:
                ts = pd.Timestamp(parse_trade_date(text, what))
        except ValueError:
            raise ValueError(f"{what} {value!r} is not a date written YYYYMMDD") from None
    elif isinstance(value, (_dt.date, np.datetime64)):   # datetime and pd.Timestamp included
        ts = pd.Timestamp(value)
    else:
        raise TypeError(f"{what} must be a 'YYYYMMDD' text or a date-time value, "
                        f"got {type(value).__name__}")
    if ts is pd.NaT:
        raise ValueError(f"{what} is missing (NaT)")
    if ts.tzinfo is not None:
        ts = ts.tz_localize(None)
    return ts.normalize()


def _ymd(text: str, name: str) -> str:
    """Checks a 'YYYYMMDD' setting and returns it as an exact str."""
    text = str(text).strip()
    try:
        parse_trade_date(text, name)
    except ValueError:
        raise SettingError(name, f"{name} must be a date written YYYYMMDD, got {text!r}") from None
    return text


# --------------------------------------------------------------------------- calendar

# The exchange publishes each year's holidays late in the year before, and the
# calendar library knows them only up to its last recorded year.  Past that
# year the calendar goes on with what is certain (weekends and the closures
# fixed by the calendar date) plus the closed days listed in the file named by
# QUORVEL_EXTRA_HOLIDAYS, so that windows and builders keep working across the
# turn of a year before the library catches up.
#
# Building the calendar costs a good part of a second, so it happens on first
# use: the ``_CALENDAR_NAMES`` are module attributes made by the module
# ``__getattr__`` below, under a lock.
_EXTRA_HOLIDAYS_SETTING = "QUORVEL_EXTRA_HOLIDAYS"
_extra_holidays_path = _env(_EXTRA_HOLIDAYS_SETTING)
_CALENDAR_NAMES = ("sh_calendar", "shTradingCalendar", "_KNOWN_HOLIDAYS", "_KNOWN_LAST_YEAR")
_calendar_lock = threading.RLock()
_CALENDAR_START = pd.Timestamp(2005, 1, 1)


def _reset_calendar_lock() -> None:
    # A child forked while another thread was building holds a copy of the
    # taken lock: it gets a free one (and builds its own calendar if need be).
    global _calendar_lock
    _calendar_lock = threading.RLock()


os.register_at_fork(after_in_child=_reset_calendar_lock)


def _read_extra_holidays(path: str | None) -> tuple:
    """The closed days listed in ``path``: one 'YYYYMMDD' a line; blank lines and
    text after '#' are ignored.  A file that cannot be read, or a bad line,
    raises SettingError naming the setting, the file and the line."""
    if not path:
        return ()
    try:
        with open(path, encoding="utf-8") as fh:
            lines = fh.read().splitlines()
    except (OSError, UnicodeDecodeError) as exc:
        raise SettingError(_EXTRA_HOLIDAYS_SETTING,
                           f"{_EXTRA_HOLIDAYS_SETTING} file {path!r} cannot be read: {exc}") from None
    days = []
    for number, line in enumerate(lines, 1):
        text = line.split("#", 1)[0].strip()
        if not text:
            continue
        try:
            if not re.fullmatch(r"\d{8}", text):
                raise ValueError
            days.append(pd.Timestamp(_dt.datetime.strptime(text, "%Y%m%d")))
        except ValueError:
            raise SettingError(_EXTRA_HOLIDAYS_SETTING,
                               f"{_EXTRA_HOLIDAYS_SETTING} file {path!r}, line {number}: "
                               f"{line.strip()!r} is not a date written YYYYMMDD") from None
    return tuple(sorted(set(days)))


def _fixed_closures(year: int) -> list:
    """Weekdays of ``year`` on which the exchange is always closed: New Year's Day,
    Labour Day and the first week of October."""
    days = [pd.Timestamp(year, 1, 1), pd.Timestamp(year, 5, 1)]
    days += [pd.Timestamp(year, 10, d) for d in range(1, 8)]
    return [d for d in days if d.weekday() < 5]


def _define_calendar_class(base, known_holidays):
    """The calendar class, derived from the library's XSHG calendar ``base``."""

    class shTradingCalendar(base):
        """The Shanghai Stock Exchange calendar (XSHG) with lenient date input.

        Every method takes 'YYYYMMDD' texts as well as date-time values (a time of
        day or a time zone is dropped: the calendar day counts) and answers
        tz-naive timestamps at midnight.  A date that is no session stands for the
        session before it in ``session_offset`` (so a window of N sessions "ending"
        on a holiday ends on the session before it) and in ``previous_session``;
        ``next_session`` of such a date is the first session after it.

        Past the library's last recorded year the holidays are the fixed-date
        closures plus the days of the ``QUORVEL_EXTRA_HOLIDAYS`` file; a year known
        from neither is announced once per calendar built, with a warning.
        """

        # Set by _make_calendar, before the calendar is built.
        _holidays = known_holidays
        _guessed_years: frozenset = frozenset()
        _warned_years: set = set()

        @classmethod
        def precomputed_holidays(cls):
            return cls._holidays

        def _day(self, date) -> pd.Timestamp:
            ts = _to_timestamp(date)
            self._note_year(ts)
            return ts

        def _note_year(self, ts: pd.Timestamp) -> None:
            year = ts.year
            if year in self._guessed_years and year not in self._warned_years:
                self._warned_years.add(year)
                logger.warning(f"The exchange holidays of {year} are not known: weekdays count as "
                               f"sessions except 1 January, 1 May and 1 to 7 October. List the "
                               f"closed days of {year} in the file named by {_EXTRA_HOLIDAYS_SETTING}.")

        def is_session(self, date, _parse: bool = True) -> bool:
            return bool(super().is_session(self._day(date)))

        def date_to_session(self, date, direction: str = "none", _parse: bool = True) -> pd.Timestamp:
            return super().date_to_session(self._day(date), direction)

        def session_offset(self, session, count: int, _parse: bool = True) -> pd.Timestamp:
            if isinstance(count, bool) or not isinstance(count, (int, np.integer)):
                raise TypeError(f"count must be an int, got {type(count).__name__}")
            result = super().session_offset(super().date_to_session(self._day(session), "previous"), int(count))
            self._note_year(result)
            return result

        def previous_session(self, session, _parse: bool = True) -> pd.Timestamp:
            ts = self._day(session)
            if super().is_session(ts):
                return super().previous_session(ts)
            return super().date_to_session(ts, "previous")

        def next_session(self, session, _parse: bool = True) -> pd.Timestamp:
            ts = self._day(session)
            if super().is_session(ts):
                result = super().next_session(ts)
            else:
                result = super().date_to_session(ts, "next")
            self._note_year(result)
            return result

        def sessions_in_range(self, start, end, _parse: bool = True) -> pd.DatetimeIndex:
            return super().sessions_in_range(self._day(start), self._day(end))

    # Pickled by reference as utils.shTradingCalendar.
    shTradingCalendar.__module__ = __name__
    shTradingCalendar.__qualname__ = "shTradingCalendar"
    return shTradingCalendar


def _today() -> _dt.date:
    """Today's date in Shanghai, where the exchange is (the machine's own
    date where no time zone data is installed)."""
    try:
        from zoneinfo import ZoneInfo
        return _dt.datetime.now(ZoneInfo("Asia/Shanghai")).date()
    except Exception:  # pragma: no cover - no time zone data
        return _dt.date.today()


def _make_calendar(cls, known_holidays: pd.DatetimeIndex, this_year: int, extra: tuple):
    known_last_year = int(known_holidays.max().year)
    # Cover the end of next year at least, and every year the file speaks of.
    last_year = max(this_year + 1, known_last_year + 1, extra[-1].year if extra else 0)
    later_years = range(known_last_year + 1, last_year + 1)
    fixed = [d for year in later_years for d in _fixed_closures(year)]
    listed_years = {d.year for d in extra}
    cls._holidays = known_holidays.union(pd.DatetimeIndex([*fixed, *extra]))
    cls._guessed_years = frozenset(y for y in later_years if y not in listed_years)
    return cls(start=_CALENDAR_START, end=pd.Timestamp(last_year, 12, 31))


def _calendar():
    """The trading calendar ``sh_calendar``, built on the first call (from any
    thread: one build, the others wait for it)."""
    built = globals().get("sh_calendar")
    if built is not None:
        return built
    with _calendar_lock:
        built = globals().get("sh_calendar")
        if built is None:
            from exchange_calendars.exchange_calendar_xshg import XSHGExchangeCalendar

            known = pd.DatetimeIndex(XSHGExchangeCalendar.precomputed_holidays())
            cls = _define_calendar_class(XSHGExchangeCalendar, known)
            built = _make_calendar(cls, known, _today().year, _read_extra_holidays(_extra_holidays_path))
            globals().update(shTradingCalendar=cls, _KNOWN_HOLIDAYS=known, _KNOWN_LAST_YEAR=int(known.max().year))
            globals()["sh_calendar"] = built   # last: its presence means the build is complete
    return built


def __getattr__(name: str):
    if name in _CALENDAR_NAMES:
        _calendar()
        return globals()[name]
    if name in _LATEST_NAMES:
        return _settle_latest_trade_day()[name]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(_CALENDAR_NAMES) | set(_LATEST_NAMES))


def _sessions_between(first_day: pd.Timestamp, last_day: pd.Timestamp) -> pd.DatetimeIndex:
    calendar = _calendar()
    lo = max(first_day, calendar.first_session)
    hi = min(last_day, calendar.last_session)
    if lo > hi:
        return pd.DatetimeIndex([])
    return calendar.sessions_in_range(lo, hi)


def _period_end_test(ts: pd.Timestamp, first_day: pd.Timestamp, last_day: pd.Timestamp):
    sessions = _sessions_between(first_day, last_day)
    if len(sessions) == 0:
        return False, first_day, last_day
    return bool(ts == sessions[-1]), sessions[0], sessions[-1]


def isWeekLastTradeDay(date):
    """(is_last, first session, last session) of the Monday-to-Sunday week of ``date``;
    is_last is true when ``date`` is the week's last session."""
    ts = _to_timestamp(date)
    monday = ts - pd.Timedelta(days=ts.weekday())
    return _period_end_test(ts, monday, monday + pd.Timedelta(days=6))


def isMonthLastTradeDay(date):
    """(is_last, first session, last session) of the calendar month of ``date``."""
    ts = _to_timestamp(date)
    first = pd.Timestamp(ts.year, ts.month, 1)
    return _period_end_test(ts, first, first + pd.offsets.MonthEnd(0))


def isYearLastTradeDay(date):
    """(is_last, first session, last session) of the calendar year of ``date``."""
    ts = _to_timestamp(date)
    return _period_end_test(ts, pd.Timestamp(ts.year, 1, 1), pd.Timestamp(ts.year, 12, 31))


def getYearStartEndDate(year):
    """(first session, last session) of a year given as a 4-digit text (or an int)."""
    if isinstance(year, bool) or not isinstance(year, (str, int, np.integer)):
        raise TypeError(f"year must be a 4-digit text, got {type(year).__name__}")
    text = str(year).strip()
    if not re.fullmatch(r"\d{4}", text):
        raise ValueError(f"year must be a 4-digit text, got {year!r}")
    y = int(text)
    sessions = _sessions_between(pd.Timestamp(y, 1, 1), pd.Timestamp(y, 12, 31))
    if len(sessions) == 0:
        raise ValueError(f"the trading calendar holds no session in {text} "
                         f"(it covers {_calendar().first_session:%Y%m%d} to "
                         f"{_calendar().last_session:%Y%m%d})")
    return sessions[0], sessions[-1]


def getDateDistribution(start, end) -> dict:
    """Splits the days from ``start`` to ``end`` (both included) by calendar year:
    {int year: (first day, last day)} in year order, days as date-times at
    midnight.  A start after the end gives an empty mapping."""
    first = _to_timestamp(start, "start").to_pydatetime()
    last = _to_timestamp(end, "end").to_pydatetime()
    if first > last:
        return {}
    return {year: (first if year == first.year else _dt.datetime(year, 1, 1),
                   last if year == last.year else _dt.datetime(year, 12, 31))
            for year in range(first.year, last.year + 1)}


# --------------------------------------------------------------------------- JSON files

def _date_text(value) -> str:
    ts = pd.Timestamp(value)
    if ts.tzinfo is None and ts == ts.normalize():
        return ts.strftime("%Y-%m-%d")
    return ts.isoformat()


def _json_key(key, where: str) -> str:
    if isinstance(key, str):
        return key
    if isinstance(key, (bool, np.bool_)):
        return "true" if key else "false"
    if isinstance(key, (int, np.integer)):
        return str(int(key))
    if isinstance(key, (float, np.floating)):
        return json.dumps(float(key))
    if key is None:
        return "null"
    if isinstance(key, (_dt.date, np.datetime64)):
        return _date_text(key)
    raise TypeError(f"JSON keys must be texts, numbers, booleans, None or dates, "
                    f"not {type(key).__name__} (at {where or 'top level'})")


def _finite(number: float, where: str) -> float:
    """``number`` itself when finite; ValueError naming the key path otherwise.

    Strict JSON has no infinity, and an infinite value in a log is a fault of
    the code that computed it (a price or a ratio is never infinite): it is
    refused here, naming where it sits, rather than written as a token strict
    readers refuse or hidden as a missing value."""
    if math.isinf(number):
        raise ValueError(f"{number!r} at {where or 'top level'} is not a finite number: "
                         "a JSON log holds finite numbers only (missing values as null)")
    return number


def _mend_non_finite(content: dict) -> list:
    """Makes None, in place, every infinite or NaN float of the decoded JSON
    object ``content`` (key order kept); returns their key paths, in the
    file's order.  Walked without recursion, so any depth the decoder took
    is mended."""
    found = []
    stack = [("", content, iter(content.items()))]
    while stack:
        where, container, items = stack[-1]
        for key, item in items:
            path = f"{where}[{key!r}]"
            if isinstance(item, float) and not math.isfinite(item):
                container[key] = None   # a value replaced, so the iteration goes on
                found.append(path)
            elif isinstance(item, dict):
                stack.append((path, item, iter(item.items())))
                break
            elif isinstance(item, list):
                stack.append((path, item, iter(enumerate(item))))
                break
        else:
            stack.pop()
    return found


# Files whose numbers that are not finite were reported, by the state of the
# file then read: a log is reported once, not again by every writer that
# rereads it before it is written back.
_reported_non_finite: dict = {}
_SHOWN_PATHS = 10   # key paths a report names before it counts the rest


def _report_non_finite(path, st, found) -> None:
    key = os.path.abspath(path)
    state = (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)
    if _reported_non_finite.get(key) == state:
        return
    _reported_non_finite[key] = state
    shown = ", ".join(found[:_SHOWN_PATHS])
    if len(found) > _SHOWN_PATHS:
        shown += f" and {len(found) - _SHOWN_PATHS} more"
    logger.warning(f"JSON file {path} holds numbers that are not finite (Infinity, -Infinity "
                   f"or NaN, which strict JSON lacks) at {shown}; they are read as missing "
                   "and written back as null")


def _jsonable(value, where: str = ""):
    """A copy of ``value`` made of JSON types only.  NaN and other missing values
    become null; an infinite number raises ValueError naming its key path; numpy
    and pandas scalars become Python numbers; dates become ISO texts.  Mapping
    order is kept."""
    if value is None or isinstance(value, (str, bool)):
        return value
    if isinstance(value, (int, np.integer)):
        return int(value)
    if isinstance(value, (float, np.floating)):
        return None if math.isnan(value) else _finite(float(value), where)
    if isinstance(value, Mapping):
        out = {}
        for key, item in value.items():
            text = _json_key(key, where)
            if text in out:
                raise ValueError(f"two keys are both written as {text!r} (at {where or 'top level'})")
            out[text] = _jsonable(item, f"{where}[{text!r}]")
        return out
    if isinstance(value, (list, tuple)):
        return [_jsonable(item, f"{where}[{i}]") for i, item in enumerate(value)]
    if isinstance(value, np.ndarray):
        return _jsonable(value.tolist(), where)
    if isinstance(value, np.bool_):
        return bool(value)
    if value is pd.NaT or value is pd.NA:
        return None
    if isinstance(value, np.datetime64):
        return None if np.isnat(value) else _date_text(value)
    if isinstance(value, _dt.date):
        return _date_text(value)
    if isinstance(value, decimal.Decimal):
        return None if value.is_nan() else _finite(float(value), where)
    if isinstance(value, (set, frozenset)):
        items = list(value)
        with contextlib.suppress(TypeError):
            items.sort()
        return _jsonable(items, where)
    raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable "
                    f"(at {where or 'top level'})")


class LoadedJson(dict):
    """The content of a JSON object file as loaded: a dict that also remembers
    its top-level entries as they stood on disk, so that ``dumpJsonToFile``
    keeps the entries another writer stored meanwhile.  The record travels
    with ``copy``/``deepcopy`` but not with pickling: a pickled copy (a pool
    worker's) counts every key it holds as set."""

    def __init__(self, content=(), loaded=None, defaults=()):
        super().__init__(content)
        self._loaded = loaded
        self._defaults = set(defaults)

    def set_default(self, key, value):
        """Adds ``key`` with ``value`` when it is missing, as if the file had
        held it: a later write stores it only where the file still lacks it,
        never over a value another writer stored."""
        if key not in self:
            self[key] = value
            if self._loaded is not None:
                self._loaded[key] = _jsonable(value)
                self._defaults.add(key)
        return self[key]

    def __reduce__(self):
        return self.__class__, (dict(self),)

    def __copy__(self):
        return self.__class__(self, self._loaded, self._defaults)

    def __deepcopy__(self, memo):
        import copy
        return self.__class__(copy.deepcopy(dict(self), memo), copy.deepcopy(self._loaded, memo),
                              self._defaults)


def _decode_json_object(raw):
    content = json.loads(raw.decode("utf-8-sig"))
    if not isinstance(content, dict):
        raise ValueError(f"it holds a JSON {type(content).__name__}, not an object")
    return content


def loadJsonData(path, file_name=None):
    """Reads a JSON object file: (True, content) with member order kept at every
    level, or (False, {}) when the file does not exist or is corrupt.

    ``content`` is a ``LoadedJson``; ``file_name`` is only used in messages.

    A file that exists but cannot be read at all raises an OSError naming it:
    nothing may then write a fresh log over it.  A corrupt file (not UTF-8,
    not JSON, nested too deep, not an object) gives (False, {}) after an
    error line on the logger; since a caller may then write a fresh log over
    it, it is first copied to ``<path>.unreadable``.  Numbers that are not
    finite (``Infinity``, ``NaN``, too large for a float) are read as None,
    with one warning naming their key paths."""
    path = os.fspath(path)
    try:
        with open(path, "rb") as f:
            raw = f.read()
            st = os.fstat(f.fileno())
    except FileNotFoundError:
        return False, LoadedJson(loaded={})
    except OSError as exc:
        # The OSError subclass of its cause (OSError(errno, ...) picks it), naming the file.
        message = f"JSON file {path} exists but cannot be read ({exc.strerror or exc}); it is left as it is"
        raise (OSError(message) if exc.errno is None else OSError(exc.errno, message)) from exc
    try:
        content = _decode_json_object(raw)
        loaded = _decode_json_object(raw)   # a copy of its own, never handed out
    except (ValueError, RecursionError) as exc:
        if isinstance(exc, RecursionError):
            exc = ValueError("it is nested deeper than the decoder goes")
        kept = _keep_unreadable(path, raw)
        logger.error(f"JSON file {path} cannot be read: {exc}"
                     + (f"; its content is kept in {kept}" if kept else ""))
        return False, LoadedJson(loaded={})
    # Bare Infinity, -Infinity and NaN tokens (an earlier version wrote
    # them) and numbers too large for a float stand for values that were
    # never known: missing, as the writer stores NaN.
    found = _mend_non_finite(content)
    if found:
        _mend_non_finite(loaded)
        _report_non_finite(path, st, found)
    return True, LoadedJson(content, loaded)


def _keep_unreadable(path, raw):
    """Copies the bytes of an unreadable JSON file to ``<path>.unreadable``
    (whole, atomically); returns that path, or None when it cannot be written
    (a full disk stops the run: ``writing``)."""
    if not raw.strip():
        return None
    backup = path + ".unreadable"
    try:
        write_whole(backup, lambda tmp_path: pathlib.Path(tmp_path).write_bytes(raw))
    except OSError:
        return None
    return backup


_told_no_locks = False


def _flock(fd, operation, folder) -> bool:
    """``fcntl.flock(fd, operation)`` on a file of ``folder``; False where its
    file system keeps no locks (ENOLCK: some network file systems), told once
    per process: its files are then written as where there are no other
    writers, only not kept apart from another process's."""
    global _told_no_locks
    try:
        fcntl.flock(fd, operation)
    except OSError as exc:
        if exc.errno != errno.ENOLCK:
            raise
        if not _told_no_locks:
            _told_no_locks = True
            logger.warning(f"the file system of {folder} keeps no locks ({exc.strerror}): two runs "
                           "writing there at once are not kept apart")
        return False
    return True


@contextlib.contextmanager
def _folder_lock(directory):
    """An advisory lock on the folder, held by the writers of the JSON files in
    it (across processes and between objects of one process)."""
    fd = os.open(directory, os.O_RDONLY)
    try:
        _flock(fd, fcntl.LOCK_EX, directory)
        yield
    finally:
        os.close(fd)   # closing releases the lock


def _remove_mkstemp_temporaries(path, directory) -> None:
    # Names of the form ``.<name>.XXXXXXXX.tmp`` (as ``tempfile`` makes them)
    # beside the JSON file ``path``.  Called under the folder lock, and no live
    # writer uses such names: any file of them is left over from a killed writer.
    pattern = re.compile(re.escape("." + os.path.basename(path) + ".") + r"[a-z0-9_]{8}\.tmp")
    with contextlib.suppress(OSError):
        for name in os.listdir(directory):
            if pattern.fullmatch(name):
                with contextlib.suppress(OSError):
                    os.unlink(os.path.join(directory, name))


def _replaceable_mode(path):
    """The permission bits of the file at ``path`` (None when there is none);
    raises for what must not be replaced: a read-only file or no regular file."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    if not stat.S_ISREG(st.st_mode):
        raise OSError(errno.EISDIR if stat.S_ISDIR(st.st_mode) else errno.EINVAL,
                      f"{path} is not a regular file; it is not replaced")
    if not st.st_mode & 0o222:
        raise PermissionError(errno.EACCES, f"JSON file {path} is read-only; it is not replaced")
    return st.st_mode & 0o7777


def _merged(on_disk, mine, data):
    """What to write: this holder's entries over the file's current ones.

    Keys this holder set (every key when it holds no record of the load)
    take its value; keys it removed are dropped; keys it left alone keep what
    the file holds now, another writer's value or removal included.  The
    holder's key order comes first, then the keys only the file holds."""
    if on_disk is None:
        return dict(mine)
    loaded = getattr(data, "_loaded", None)
    if loaded is None:
        changed, removed = set(mine), set()
    else:
        changed = {k for k, v in mine.items() if k not in loaded or loaded[k] != v}
        removed = set(loaded) - set(mine)
    defaults = getattr(data, "_defaults", ())
    merged = {}
    for key, value in mine.items():
        if key in changed or (key in defaults and key not in on_disk):
            merged[key] = value
        elif key in on_disk:
            merged[key] = on_disk[key]
    for key, value in on_disk.items():
        if key not in merged and key not in removed:
            merged[key] = value
    return merged


def _holds(path, content: bytes) -> bool:
    """True when the file at ``path`` holds exactly ``content``."""
    with contextlib.suppress(OSError), open(path, "rb") as f:
        return f.read() == content
    return False


def dumpJsonToFile(path, data, file_name=None, ensure_ascii=False):
    """Writes the mapping ``data`` as a JSON object to ``path``.

    Writers of one file take turns under an advisory lock on its folder, and
    each keeps what the others stored: only the top-level keys ``data`` set
    are written (``_merged``); a ``LoadedJson`` then holds the file's whole
    content.  The file is replaced whole (``write_whole``), and left
    untouched when it holds that very text already.  An existing file that
    cannot be read, is read-only or is no regular file is never replaced:
    OSError naming it.  Values that JSON lacks are converted (numpy and
    pandas values, dates as ISO texts, missing values as null); an infinite
    number is refused (ValueError naming its key path), so the file never
    holds a token that strict JSON readers refuse."""
    if not isinstance(data, Mapping):
        raise TypeError(f"data must be a dict, got {type(data).__name__}")
    path = os.fspath(path)
    mine = _jsonable(data)
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    with _folder_lock(directory):
        _remove_mkstemp_temporaries(path, directory)
        mode = _replaceable_mode(path)
        found, on_disk = loadJsonData(path) if mode is not None else (False, None)
        merged = _merged(on_disk if found else None, mine, data)
        # Neither side holds a number that is not finite: this holder's were
        # refused by _jsonable, the file's were read as missing.
        text = json.dumps(merged, ensure_ascii=bool(ensure_ascii), indent=4, allow_nan=False)
        if not (found and _holds(path, text.encode("utf-8"))):
            write_whole(path, lambda tmp_path: pathlib.Path(tmp_path).write_text(text, encoding="utf-8"))
    if isinstance(data, LoadedJson):
        # Take in what the other writers stored; entries of this holder's own
        # stay the very objects it holds.
        fresh = json.loads(text)
        for key in [k for k in data if k not in fresh]:
            del data[key]
        for key, value in fresh.items():
            if key not in data or (found and key in on_disk and merged[key] is on_disk[key]
                                   and value != mine[key]):
                data[key] = value
        data._loaded = json.loads(text)
        data._defaults.clear()


# --------------------------------------------------------------------------- whole files

_TOKEN_LENGTH = 10   # hex digits of the random part of a temporary name
_NAME_MAX = 255      # longest file name (one path component, in bytes) the common file systems take


def _temporary_parts(path):
    """(folder, prefix, extension) of the temporary names of ``path``:
    ``.<stem>.tmp-<token><ext>``; without an extension ``.<stem>-tmp-<token>``
    (".tmp-<token>" would read as an extension).  A long stem gives way, by
    whole characters, so that the name stays within 255 bytes; the extension
    stays, since writers pick their format from it."""
    folder, name = os.path.split(path)
    stem, ext = os.path.splitext(name)
    prefix_end = ".tmp-" if ext else "-tmp-"
    fixed = len(os.fsencode("." + prefix_end + "x" * _TOKEN_LENGTH + ext))
    while stem and fixed + len(os.fsencode(stem)) > _NAME_MAX:
        stem = stem[:-1]
    return folder, "." + stem + prefix_end, ext


def _remove_stale_temporaries(folder, prefix, ext) -> None:
    """Removes the temporary files of one target that no live writer holds.

    A writer holds an exclusive lock on its temporary file for as long as it
    works on it, and the lock ends with the writer's process: a temporary
    file whose lock can be taken was left by a killed writer."""
    pattern = re.compile(re.escape(prefix) + "[0-9a-f]{%d}" % _TOKEN_LENGTH + re.escape(ext))
    try:
        names = [n for n in os.listdir(folder or os.curdir) if pattern.fullmatch(n)]
    except OSError:
        return
    for name in names:
        candidate = os.path.join(folder, name)
        try:
            fd = os.open(candidate, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK)
        except OSError:
            continue
        try:
            # Without locks, a live writer's file cannot be told from a left one.
            locked = _flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, folder)
            if locked and os.path.samestat(os.fstat(fd), os.lstat(candidate)):
                os.unlink(candidate)
        except OSError:
            pass   # held by a live writer, or already gone
        finally:
            os.close(fd)


def _locked_temporary(folder, prefix, ext):
    """Creates a new temporary file (never an existing file or link, with the
    permissions a plain write gives) and locks it; (path, fd holding the lock)."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
    for attempt in range(100):
        tmp_path = os.path.join(folder, prefix + secrets.token_hex(_TOKEN_LENGTH // 2) + ext)
        try:
            fd = os.open(tmp_path, flags, 0o666)
        except FileExistsError:
            continue
        try:
            _flock(fd, fcntl.LOCK_EX, folder)
            # A cleaner may have taken the file between its creation and the
            # lock: then it is gone (or another file holds the name).
            if os.path.samestat(os.fstat(fd), os.lstat(tmp_path)):
                return tmp_path, fd
        except FileNotFoundError:
            pass
        except BaseException:
            os.close(fd)
            raise
        os.close(fd)
    raise FileExistsError(errno.EEXIST, f"no free temporary name for {prefix}...{ext} in {folder}")


def write_whole(path, write) -> None:
    """Writes the file at ``path`` (str, bytes or path-like) whole.

    ``write`` gets the path (str) of a new, empty temporary file in the same
    folder, ``.<stem>.tmp-<random><ext>``, keeping the extension for a writer
    that picks its format from the name.  That file is then flushed to disk,
    takes the permission bits of the file it replaces and is renamed onto
    ``path``.  On any error the temporary file is removed and the file
    at ``path`` left as it was.  Temporary files a killed writer left behind
    are removed first; those of writers still at work are left alone.  A
    full disk stops the run (``writing``), naming ``path``."""
    path = os.fsdecode(path)
    folder, prefix, ext = _temporary_parts(path)
    _remove_stale_temporaries(folder, prefix, ext)
    with writing(path):
        tmp_path, lock_fd = _locked_temporary(folder, prefix, ext)
        try:
            write(tmp_path)
            fd = os.open(tmp_path, os.O_RDONLY | os.O_CLOEXEC)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
            with contextlib.suppress(FileNotFoundError):
                st = os.stat(path)
                if stat.S_ISREG(st.st_mode):
                    os.chmod(tmp_path, stat.S_IMODE(st.st_mode))
            os.replace(tmp_path, path)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(tmp_path)
            raise
        finally:
            os.close(lock_fd)
    # Make the rename itself durable.
    with contextlib.suppress(OSError):
        dir_fd = os.open(folder or os.curdir, os.O_RDONLY | os.O_CLOEXEC)
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)


def make_image_folder(folder) -> None:
    """Makes the image folder ``folder`` (and the folders above it) when it
    is missing.  One that cannot be made, a file in its place say, or that
    this process cannot write (its permissions, an immutable folder, a
    read-only mount), raises SettingError naming it and QUORVEL_HOME, whose
    ``images`` it is; a full disk stops the run (``writing``)."""
    try:
        with writing(folder):
            os.makedirs(folder, exist_ok=True)
    except OSError as exc:
        raise SettingError("QUORVEL_HOME", f"the image folder {os.fsdecode(folder)} cannot be made "
                                           f"({exc.strerror or exc}): remove or rename what is in its "
                                           f"place, or set QUORVEL_HOME (now {home_dir}) to another "
                                           f"folder") from None
    if not os.access(folder, os.W_OK | os.X_OK):
        raise SettingError("QUORVEL_HOME", f"the image folder {os.fsdecode(folder)} cannot be written: "
                                           f"make it writable, or set QUORVEL_HOME (now {home_dir}) to "
                                           f"another folder")


# --------------------------------------------------------------------------- small helpers


def check_serializability(obj) -> list:
    """Names of the attributes of ``obj`` (its ``__dict__``, in order) whose
    values cannot be pickled; empty when all can."""
    bad = []
    for name, value in list((getattr(obj, "__dict__", None) or {}).items()):
        try:
            pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL)
        except Exception:
            bad.append(name)
    return bad


def startWithDigit(text) -> bool:
    """True when the text begins with a digit 0-9."""
    if not isinstance(text, str):
        raise TypeError(f"startWithDigit expects a str, got {type(text).__name__}")
    return text != "" and "0" <= text[0] <= "9"


def getStockLimitUp(code, name=None) -> float:
    """Daily price limit as a fraction of the previous close: 0.05 for ST names,
    0.2 for the growth (30) and science (68) boards, 0.3 for the Beijing
    exchange (4, 8), 0.1 otherwise."""
    if not isinstance(code, str):
        raise TypeError(f"stock code must be a str, got {type(code).__name__}")
    if isinstance(name, str) and "ST" in name:
        return 0.05
    if code.startswith(("30", "68")):
        return 0.2
    if code.startswith(("4", "8")):
        return 0.3
    return 0.1


def getSuspendedStocks() -> list:
    """Codes of the listed (not delisted) stocks that have no daily bar on the
    latest trade day (``latest_trade_day``, read at call time; a day that is no
    session stands for the session before it), in stock-list order."""
    from quorvel.dataAcquisition import models  # models is imported lazily: it may import us
    import sqlalchemy as sa

    day = _to_timestamp(_settle_latest_trade_day()["latest_trade_day"], "latest_trade_day")
    with contextlib.suppress(ValueError):
        day = _calendar().date_to_session(day, "previous")
    day = day.date()
    bars = models.trade_day_table(day.year)
    info = models.stock_simple_info
    traded = sa.select(bars.code).where(bars.date == day)
    statement = (sa.select(info.code)
                 .where(sa.or_(info.is_delist == sa.false(), info.is_delist.is_(None)))
                 .where(info.code.not_in(traded))
                 .order_by(info.id))
    with models.session.bind.connect() as connection:
        try:
            codes = connection.execute(statement).scalars().all()
        except sa.exc.DBAPIError as exc:
            # A year the market has no bar table for is a day it holds no bars of.
            if exc.connection_invalidated or sa.inspect(connection).has_table(bars.__tablename__):
                raise
            raise RunStop(f"No stock has a daily bar on {day:%Y%m%d}: the market database has no table "
                          f"{bars.__tablename__}.") from None
    return list(dict.fromkeys(codes))


# --------------------------------------------------------------------------- trade days

_UPDATE_LOG_NAME = re.compile(r"^(\d{8})_updatelog\.json$")


def _latest_updated_day(folder: str) -> str | None:
    """Newest day whose update log says "updated"; None without such a log."""
    try:
        names = os.listdir(folder)
    except OSError:
        return None
    days = sorted((m.group(1) for m in map(_UPDATE_LOG_NAME.match, names) if m), reverse=True)
    for day in days:
        try:
            parse_trade_date(day)
            found, content = loadJsonData(os.path.join(folder, day + "_updatelog.json"))
        except (ValueError, OSError) as exc:
            logger.warning(f"Skipping unreadable update log of {day}: {exc}")
            continue
        if found and content.get("updated"):
            return day
    return None


def _last_session_before_today() -> str:
    today_ts = pd.Timestamp(_today())
    calendar = _calendar()
    if today_ts > calendar.last_session:
        return calendar.last_session.strftime("%Y%m%d")
    return calendar.date_to_session(today_ts - pd.Timedelta(days=1), "previous").strftime("%Y%m%d")


_LATEST_SETTING = "QUORVEL_LATEST_TRADE_DAY"
# The publication run reads windows of sessions that end on its day; the
# longest is the shareholders' table's 252 sessions (a year of sessions).  A
# day counts as usable when at least that many sessions of the calendar lie
# before it, one more than the window takes.
_LOOK_BACK_SESSIONS = 252
_WEEKDAY_NAMES = ("Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday")


def _refused_day(day: str, log: str | None, problem: str) -> SettingError:
    """The error naming where the latest trade day ``day`` came from: the
    setting (``log`` None) or the update log at ``log``."""
    if log is None:
        return SettingError(_LATEST_SETTING, f"{_LATEST_SETTING} is {day}, {problem}")
    return SettingError(_LATEST_SETTING,
                        f"the update log {log} makes {day} the latest trade day, {problem}; remove or "
                        f"rename that log, or give the day with {_LATEST_SETTING}")


def _check_trade_day(day: str, log: str | None, now: bool) -> bool:
    """Checks ``day`` ('YYYYMMDD', from the setting or from the update log at
    ``log``) as the latest trade day: a session of the trading calendar with
    ``_LOOK_BACK_SESSIONS`` sessions before it.  A day that is none raises
    SettingError naming where it came from.

    Building the calendar costs most of a second, so without ``now`` a day
    of a year the calendar surely covers (and long enough after its start)
    is only checked for a weekend; False then says that whether it is an
    exchange holiday is still to be checked (with ``now``)."""
    ts = pd.Timestamp(parse_trade_date(day))
    name = _WEEKDAY_NAMES[ts.weekday()]
    sure = _CALENDAR_START.year + 1 < ts.year <= _today().year
    if sure and ts.weekday() >= 5:
        raise _refused_day(day, log, f"a {name}, which is no session of the trading calendar")
    if sure and not now:
        return False
    calendar = _calendar()
    if not calendar.first_session <= ts <= calendar.last_session:
        hint = ""
        if ts.year > calendar.last_session.year:
            hint = f" (closed days of later years listed in {_EXTRA_HOLIDAYS_SETTING} extend it)"
        raise _refused_day(day, log, f"which the trading calendar does not cover: its first day is "
                                     f"{calendar.first_session:%Y%m%d} and its last day is "
                                     f"{calendar.last_session:%Y%m%d}{hint}")
    if not calendar.is_session(ts):
        holiday = " (an exchange holiday)" if ts.weekday() < 5 else ""
        raise _refused_day(day, log, f"a {name}, which is no session of the trading calendar{holiday}")
    first_usable = calendar.session_offset(calendar.first_session, _LOOK_BACK_SESSIONS)
    if ts < first_usable:
        raise _refused_day(day, log, f"too early: the run reads up to {_LOOK_BACK_SESSIONS} sessions before "
                                     f"its day, so the first day it can use is {first_usable:%Y%m%d} (the "
                                     f"trading calendar begins on {calendar.first_session:%Y%m%d})")
    return True


# ``latest_trade_day`` and ``year_list`` may take the trading calendar, the
# costliest thing the module makes: where the import cannot settle them at
# once they are made on first use (module ``__getattr__``), so that an import
# stays cheap.
_LATEST_NAMES = ("latest_trade_day", "year_list")


def _years_until(latest: str) -> list:
    return [str(y) for y in range(int(start_date[:4]), int(latest[:4]) + 1)]


def _settle_latest_trade_day() -> dict:
    """The module's globals, ``latest_trade_day`` and ``year_list`` made when
    they were still to be found (once, under the calendar's lock); a given
    day that is no usable session raises SettingError, at each use."""
    found = globals()
    if "year_list" in found and "latest_trade_day" in found:
        return found
    with _calendar_lock:
        if "latest_trade_day" not in found:
            if _latest_given is None:
                found["latest_trade_day"] = _last_session_before_today()
            else:
                _check_trade_day(*_latest_given, now=True)
                found["latest_trade_day"] = _latest_given[0]
        if "year_list" not in found:
            found["year_list"] = _years_until(found["latest_trade_day"])
    return found


start_date: str = _ymd(_env("QUORVEL_START_DATE", "20180101"), "QUORVEL_START_DATE")
# The day given, with the update log it came from (None: the setting), or
# None; a bad setting, or a day that is surely no usable session, raises
# SettingError here.
if _env(_LATEST_SETTING):
    _latest_given = (_ymd(_env(_LATEST_SETTING), _LATEST_SETTING), None)
else:
    _day = _latest_updated_day(update_db_logs_dir)
    _latest_given = (_day, os.path.join(update_db_logs_dir, _day + "_updatelog.json")) if _day else None
if _latest_given is not None and _check_trade_day(*_latest_given, now=False):
    latest_trade_day, year_list = _latest_given[0], _years_until(_latest_given[0])

# A star import takes the same names as it would if the calendar were built at
# import (it builds the calendar).
__all__ = ([name for name in globals() if not name.startswith("_")]
           + [name for name in _LATEST_NAMES if name not in globals()] + ["sh_calendar", "shTradingCalendar"])
