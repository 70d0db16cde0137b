"""Settings, trading calendar, logger and file helpers shared by the quorvel modules.

Settings are read from the environment once, when this module is imported:

- ``QUORVEL_HOME``: data root (default ``~/.quorvel``).  Strategy logs live in
  ``<home>/strategy_logs/``, database update logs in ``<home>/db_logs/``,
  result images in ``<home>/images/`` and the log file in ``<home>/logs/``.
  The folders are created at import when missing.
- ``QUORVEL_LATEST_TRADE_DAY`` ('YYYYMMDD'): the latest trade day.  Default:
  the newest day whose update log ``<YYYYMMDD>_updatelog.json`` says
  "updated"; with no such log, the last Shanghai session before today.
- ``QUORVEL_START_DATE`` ('YYYYMMDD', default 20180101): first day of the
  stored daily bars; ``year_list`` runs from its year to the latest trade
  day's year.
- ``QUORVEL_CHROMEDRIVER`` (default ``/usr/bin/chromedriver``): the WebDriver
  executable used for HTML snapshots (``edge_driver_path``).
- ``QUORVEL_ECHARTS_HOST``: where chart pages load the ECharts scripts from
  (``echarts_assets_host``, a URL ending with "/").  Default: the local copy
  installed with the package's dependencies, so pages render offline.

The database itself (``QUORVEL_DB_URL``) is the business of
``quorvel.dataAcquisition.models``; only ``getSuspendedStocks`` reads it.
"""
from __future__ import annotations

import contextlib
import datetime as _dt
import decimal
import json
import logging
import math
import os
import pickle
import re
import sys
import tempfile
from collections.abc import Mapping

import numpy as np
import pandas as pd
from exchange_calendars.exchange_calendar_xshg import XSHGExchangeCalendar

# --------------------------------------------------------------------------- markers

positive_infinity = float("inf")
negative_infinity = float("-inf")

# --------------------------------------------------------------------------- folders


def _env(name: str, default: str | None = None) -> str | None:
    value = os.environ.get(name)
    return value if value else default


def _dir_setting(path: str) -> str:
    """Absolute folder path ending with the separator, so that prefix + name is a path."""
    return os.path.join(os.path.abspath(path), "")


home_dir = _dir_setting(_env("QUORVEL_HOME", os.path.join(os.path.expanduser("~"), ".quorvel")))
update_strategy_logs_dir = _dir_setting(os.path.join(home_dir, "strategy_logs"))
update_db_logs_dir = _dir_setting(os.path.join(home_dir, "db_logs"))
img_save_path_root = _dir_setting(os.path.join(home_dir, "images"))
logs_dir = _dir_setting(os.path.join(home_dir, "logs"))
edge_driver_path = _env("QUORVEL_CHROMEDRIVER", "/usr/bin/chromedriver")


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


def _make_logger() -> logging.Logger:
    log = logging.getLogger("quorvel")
    # On a reload drop the handlers an earlier import added, keep any others.
    for handler in list(log.handlers):
        if getattr(handler, "_quorvel_handler", False):
            log.removeHandler(handler)
            handler.close()
    log.setLevel(logging.INFO)
    formatter = logging.Formatter("%(asctime)s %(levelname)s [%(process)d] %(message)s")
    handlers: list[logging.Handler] = [_CurrentStderrHandler()]
    if os.path.isdir(logs_dir) and os.access(logs_dir, os.W_OK):
        # delay: the file appears with the first message, not at import.
        handlers.append(logging.FileHandler(os.path.join(logs_dir, "quorvel.log"),
                                            encoding="utf-8", delay=True))
    for handler in handlers:
        handler.setFormatter(formatter)
        handler._quorvel_handler = True
        log.addHandler(handler)
    return log


logger = _make_logger()

# --------------------------------------------------------------------------- dates


def _to_timestamp(value, what: str = "date") -> pd.Timestamp:
    """A 'YYYYMMDD' text (or an ISO date text) or a date-time value, as a tz-naive
    timestamp at midnight of that calendar day."""
    if isinstance(value, str):
        text = value.strip()
        try:
            if re.fullmatch(r"\d{8}", text):
                ts = pd.Timestamp(_dt.datetime.strptime(text, "%Y%m%d"))
            elif re.fullmatch(r"\d{4}-\d{2}-\d{2}", text):
                ts = pd.Timestamp(_dt.datetime.strptime(text, "%Y-%m-%d"))
            else:
                raise ValueError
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


def _to_datetime(value, what: str = "date") -> _dt.datetime:
    return _to_timestamp(value, what).to_pydatetime()


def _ymd(text: str, name: str) -> str:
    """Checks a 'YYYYMMDD' setting and returns it as an exact str."""
    text = str(text).strip()
    try:
        if not re.fullmatch(r"\d{8}", text):
            raise ValueError
        _dt.datetime.strptime(text, "%Y%m%d")
    except ValueError:
        raise ValueError(f"{name} must be a date written YYYYMMDD, got {text!r}") from None
    return text


# --------------------------------------------------------------------------- calendar

# The exchange publishes each year's holidays late in the year before, and the
# calendar library knows them only up to its last recorded year.  Past that
# year the calendar goes on with what is certain (weekends and the closures
# fixed by the calendar date) plus the closed days listed in the file named by
# QUORVEL_EXTRA_HOLIDAYS, so that windows and builders keep working across the
# turn of a year before the library catches up.
_KNOWN_HOLIDAYS = pd.DatetimeIndex(XSHGExchangeCalendar.precomputed_holidays())
_KNOWN_LAST_YEAR = int(_KNOWN_HOLIDAYS.max().year)
_EXTRA_HOLIDAYS_SETTING = "QUORVEL_EXTRA_HOLIDAYS"


def _read_extra_holidays(path: str | None) -> pd.DatetimeIndex:
    """The closed days listed in ``path``: one 'YYYYMMDD' a line; blank lines and
    text after '#' are ignored.  A bad line raises ValueError naming the file and
    the line."""
    if not path:
        return pd.DatetimeIndex([])
    try:
        with open(path, encoding="utf-8") as fh:
            lines = fh.read().splitlines()
    except (OSError, UnicodeDecodeError) as exc:
        raise ValueError(f"{_EXTRA_HOLIDAYS_SETTING} file {path!r} cannot be read: {exc}") from None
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
            raise ValueError(f"{_EXTRA_HOLIDAYS_SETTING} file {path!r}, line {number}: "
                             f"{line.strip()!r} is not a date written YYYYMMDD") from None
    return pd.DatetimeIndex(sorted(set(days)))


def _fixed_closures(year: int) -> list:
    """Weekdays of ``year`` on which the exchange is always closed: New Year's Day,
    Labour Day and the first week of October."""
    days = [pd.Timestamp(year, 1, 1), pd.Timestamp(year, 5, 1)]
    days += [pd.Timestamp(year, 10, d) for d in range(1, 8)]
    return [d for d in days if d.weekday() < 5]


class shTradingCalendar(XSHGExchangeCalendar):
    """The Shanghai Stock Exchange calendar (XSHG) with lenient date input.

    Every method takes 'YYYYMMDD' texts as well as date-time values (a time of
    day or a time zone is dropped: the calendar day counts) and answers
    tz-naive timestamps at midnight.  A date that is no session stands for the
    session before it in ``session_offset`` (so a window of N sessions "ending"
    on a holiday ends on the session before it) and in ``previous_session``;
    ``next_session`` of such a date is the first session after it.

    Past the library's last recorded year the holidays are the fixed-date
    closures plus the days of the ``QUORVEL_EXTRA_HOLIDAYS`` file; a year known
    from neither is announced once per process with a warning.
    """

    # Set once by _make_calendar, before the calendar is built.
    _holidays = _KNOWN_HOLIDAYS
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

    def _anchor(self, date) -> pd.Timestamp:
        ts = self._day(date)
        if super().is_session(ts):
            return ts
        return super().date_to_session(ts, "previous")

    def session_offset(self, session, count: int, _parse: bool = True) -> pd.Timestamp:
        if isinstance(count, bool) or not isinstance(count, (int, np.integer)):
            raise TypeError(f"count must be an int, got {type(count).__name__}")
        result = super().session_offset(self._anchor(session), int(count))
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


def _make_calendar() -> shTradingCalendar:
    extra = _read_extra_holidays(_env(_EXTRA_HOLIDAYS_SETTING))
    # Cover the end of next year at least, and every year the file speaks of.
    last_year = max(_dt.date.today().year + 1, _KNOWN_LAST_YEAR + 1,
                    int(extra.max().year) if len(extra) else 0)
    later_years = range(_KNOWN_LAST_YEAR + 1, last_year + 1)
    fixed = [d for year in later_years for d in _fixed_closures(year)]
    listed_years = {d.year for d in extra}
    shTradingCalendar._holidays = _KNOWN_HOLIDAYS.union(pd.DatetimeIndex(fixed)).union(extra)
    shTradingCalendar._guessed_years = frozenset(y for y in later_years if y not in listed_years)
    return shTradingCalendar(start=pd.Timestamp(2005, 1, 1), end=pd.Timestamp(last_year, 12, 31))


sh_calendar = _make_calendar()


def _sessions_between(first_day: pd.Timestamp, last_day: pd.Timestamp) -> pd.DatetimeIndex:
    lo = max(first_day, sh_calendar.first_session)
    hi = min(last_day, sh_calendar.last_session)
    if lo > hi:
        return pd.DatetimeIndex([])
    return sh_calendar.sessions_in_range(lo, hi)


def _period_end_test(date, first_day: pd.Timestamp, last_day: pd.Timestamp):
    ts = _to_timestamp(date)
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
                         f"(it covers {sh_calendar.first_session:%Y%m%d} to "
                         f"{sh_calendar.last_session:%Y%m%d})")
    return sessions[0], sessions[-1]


def getDateDistribution(start, end) -> dict:
    """Splits the days from ``start`` to ``end`` (both included) by calendar year:
    {int year: (first day, last day)} in year order, days as date-times at
    midnight.  A start after the end gives an empty mapping."""
    first = _to_datetime(start, "start")
    last = _to_datetime(end, "end")
    result = {}
    if first > last:
        return result
    for year in range(first.year, last.year + 1):
        lo = first if year == first.year else _dt.datetime(year, 1, 1)
        hi = last if year == last.year else _dt.datetime(year, 12, 31)
        result[year] = (lo, hi)
    return result


# --------------------------------------------------------------------------- JSON files

try:
    _UMASK = os.umask(0)
    os.umask(_UMASK)
except OSError:  # pragma: no cover
    _UMASK = 0o022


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


def _jsonable(value, where: str = ""):
    """A copy of ``value`` made of JSON types only.  NaN and other missing values
    become null; numpy and pandas scalars become Python numbers; dates become
    ISO texts.  Mapping order is kept."""
    if value is None or isinstance(value, (str, bool)):
        return value
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return None if math.isnan(value) else float(value)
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
    if isinstance(value, np.integer):
        return int(value)
    if isinstance(value, np.floating):
        return None if np.isnan(value) else float(value)
    if value is pd.NaT or value is pd.NA:
        return None
    if isinstance(value, np.datetime64):
        return None if np.isnat(value) else _date_text(value)
    if isinstance(value, _dt.date):
        return _date_text(value)
    if isinstance(value, decimal.Decimal):
        return None if value.is_nan() else float(value)
    if isinstance(value, (set, frozenset)):
        items = list(value)
        with contextlib.suppress(TypeError):
            items.sort()
        return [_jsonable(item, f"{where}[{i}]") for i, item in enumerate(items)]
    raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable "
                    f"(at {where or 'top level'})")


def loadJsonData(path, file_name=None):
    """Reads a JSON object file: (True, content) with member order kept at every
    level, or (False, {}) when the file does not exist or cannot be read.

    ``file_name`` (the base name of ``path``) is accepted for the callers' sake
    and only used in messages.  A file that exists but cannot be read (no
    permission, not UTF-8, not JSON, or JSON that is not an object) also gives
    (False, {}), after an error line on the logger naming the file and the
    cause: the callers treat a log they cannot load as missing (the update-log
    gate and the figure side then raise their own errors).  Since a caller may
    then write a fresh log over it, the unreadable file is first copied to
    ``<path>.unreadable`` so that nothing it held is lost."""
    path = os.fspath(path)
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        return False, {}
    except OSError as exc:
        logger.error(f"JSON file {path} cannot be read: {exc}")
        return False, {}
    try:
        content = json.loads(raw.decode("utf-8-sig"))
        if not isinstance(content, dict):
            raise ValueError(f"it holds a JSON {type(content).__name__}, not an object")
    except ValueError as exc:
        kept = _keep_unreadable(path, raw)
        logger.error(f"JSON file {path} cannot be read: {exc}" + (f"; its content is kept in {kept}" if kept else ""))
        return False, {}
    return True, content


def _keep_unreadable(path, raw):
    """Copies the bytes of an unreadable JSON file to ``<path>.unreadable``
    (whole, atomically); returns that path, or None when it cannot be written."""
    if not raw.strip():
        return None
    backup = path + ".unreadable"
    try:
        fd, tmp_path = tempfile.mkstemp(prefix="." + os.path.basename(backup) + ".", suffix=".tmp",
                                        dir=os.path.dirname(os.path.abspath(path)))
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(raw)
            os.replace(tmp_path, backup)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(tmp_path)
            raise
    except OSError:
        return None
    return backup


def dumpJsonToFile(path, data, file_name=None, ensure_ascii=False):
    """Writes the mapping ``data`` as a JSON object to ``path``, replacing the file.

    The file is replaced whole: the text goes to a temporary file in the same
    folder, is flushed to disk and then renamed over ``path``, so a crash
    leaves either the old file or the new one, never a part.  Values that JSON
    lacks are converted (numpy and pandas scalars and arrays, dates as ISO
    texts, NaN and other missing values as null).  ``file_name`` is accepted
    for the callers' sake; ``ensure_ascii`` true escapes non-ASCII text
    (the callers pass False and get readable Chinese)."""
    if not isinstance(data, Mapping):
        raise TypeError(f"data must be a dict, got {type(data).__name__}")
    path = os.fspath(path)
    text = json.dumps(_jsonable(data), ensure_ascii=bool(ensure_ascii), indent=4)
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    try:
        mode = os.stat(path).st_mode & 0o7777
    except FileNotFoundError:
        mode = 0o666 & ~_UMASK
    fd, tmp_path = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".tmp",
                                    dir=directory)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp_path, mode)
        os.replace(tmp_path, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp_path)
        raise
    # Make the rename itself durable.
    with contextlib.suppress(OSError):
        dir_fd = os.open(directory, os.O_RDONLY)
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)


# --------------------------------------------------------------------------- small helpers


def check_serializability(obj) -> list:
    """Names of the attributes of ``obj`` (its ``__dict__``, in order) whose
    values cannot be pickled; empty when all can."""
    attributes = getattr(obj, "__dict__", None)
    if not attributes:
        return []
    bad = []
    for name, value in list(attributes.items()):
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

    day = _to_timestamp(latest_trade_day, "latest_trade_day")
    with contextlib.suppress(ValueError):
        day = sh_calendar.date_to_session(day, "previous")
    day = day.date()
    bars = models.TABLES.get(f"stock_trade_day_{day.year}")
    if bars is None:
        bars = models.trade_day_table(day.year)
    info = models.stock_simple_info
    traded = sa.select(bars.code).where(bars.date == day)
    statement = (sa.select(info.code)
                 .where(sa.or_(info.is_delist == sa.false(), info.is_delist.is_(None)))
                 .where(info.code.not_in(traded))
                 .order_by(info.id))
    with models.session.bind.connect() as connection:
        codes = connection.execute(statement).scalars().all()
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
            _dt.datetime.strptime(day, "%Y%m%d")
            found, content = loadJsonData(os.path.join(folder, day + "_updatelog.json"))
        except (ValueError, OSError) as exc:
            logger.warning(f"Skipping unreadable update log of {day}: {exc}")
            continue
        if found and content.get("updated"):
            return day
    return None


def _last_session_before_today() -> str:
    try:
        from zoneinfo import ZoneInfo
        today = _dt.datetime.now(ZoneInfo("Asia/Shanghai")).date()
    except Exception:  # pragma: no cover - no time zone data
        today = _dt.date.today()
    today_ts = pd.Timestamp(today)
    if today_ts > sh_calendar.last_session:
        return sh_calendar.last_session.strftime("%Y%m%d")
    return sh_calendar.date_to_session(today_ts - pd.Timedelta(days=1), "previous").strftime("%Y%m%d")


def _default_latest_trade_day() -> str:
    return _latest_updated_day(update_db_logs_dir) or _last_session_before_today()


_latest_setting = _env("QUORVEL_LATEST_TRADE_DAY")
latest_trade_day: str = (_ymd(_latest_setting, "QUORVEL_LATEST_TRADE_DAY") if _latest_setting
                         else _default_latest_trade_day())
start_date: str = _ymd(_env("QUORVEL_START_DATE", "20180101"), "QUORVEL_START_DATE")
year_list: list = [str(y) for y in range(int(start_date[:4]), int(latest_trade_day[:4]) + 1)]
