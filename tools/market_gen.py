"""Deterministic synthetic A-share market for tests, benchmarks and the demo.

    from tools.market_gen import generate
    manifest = generate("sqlite:////tmp/q/quorvel.db", "tiny", "/tmp/q", seed=20240628)

    python tools/market_gen.py --size tiny|demo --url URL --home DIR [--seed N] [--replace]

``generate`` drops and recreates every table of ``quorvel.dataAcquisition.models``
in the database at ``url`` (its own engine, whatever ``QUORVEL_DB_URL`` says),
fills them, writes one update log ``<home>/db_logs/<YYYYMMDD>_updatelog.json``
per trading session of the data (older update logs in that folder are removed
first, so the newest log is the market's latest trade day) and the manifest
``<home>/market_manifest.json``.  The same seed always gives the same rows and
the same manifest.  Sessions are those of the XSHG (Shanghai) calendar.

It replaces only what it made, whole or cut short: a database holding its
table ``market_gen`` (size, seed; written before any table is dropped), and
an update log reading as it writes the log of its date (naming
``tools/market_gen.py``; each log is written whole).  A market made before
the mark, or a log made before logs named the generator, is recognised by
the home's manifest (written last): it names the URL and the row count of
each table, and lists the sessions of its logs.  Anything else of the
package's (its tables, an update log) stops it in one line, touching
nothing, unless ``--replace`` (``replace=True``) is given.

Sizes:

- ``tiny``: 40 stocks, sessions 2023-09-01 .. 2024-06-28 (crosses a year end).
- ``demo``: about 5,000 stocks, sessions 2021-07-01 .. 2024-06-28; a few stocks
  (``long_history_codes``, '000001' among them), the futures and the indexes
  start on 2018-01-02.

Prices follow the rules the analysis relies on: a limit-up close is exactly
``round(pre_close * (1 + limit), 2)`` and a limit-down close
``round(pre_close * (1 - limit), 2)`` (Python rounding), where the limit is
0.05 for names containing 'ST', 0.2 for codes starting 30 or 68, 0.3 for codes
starting 4 or 8 and 0.1 otherwise; no other close lies within two cents of
either limit price.  ``pre_close`` is the previous stored close, except on an
ex-rights date, where it is the adjusted previous close.  Adjustment factors
(``stock_fq_factor``) are cumulative: forward price = raw / qfq_factor,
backward price = raw * hfq_factor, each row in force from its date on.

Manifest keys (all JSON types; dates are 'YYYYMMDD' strings):

- ``url`` (password hidden), ``size``, ``seed``, ``start_date`` (the value for
  ``QUORVEL_START_DATE``), ``latest_trade_day``, ``main_start`` (first session
  of the full universe), ``sessions`` (every session that has data, ascending),
  ``years`` (years that hold bars), ``window_60_start`` (first session of the
  60 sessions ending on the latest trade day).
- ``codes`` (every stock), ``listed_codes`` (``is_delist`` false),
  ``delisted_codes`` (``is_delist`` true), ``st_codes`` (name contains 'ST',
  all rows), ``delisting_codes`` (name contains '退', all rows),
  ``new_codes`` (listed within the last 60 sessions), ``just_not_new_codes``
  (listed on the session before that window), ``suspended_codes`` (listed, no
  bar on the latest trade day), ``mid_suspended_codes`` (a gap of sessions in
  the middle), ``long_history_codes``, ``names`` {code: name},
  ``first_dates`` {code: listing date}, ``last_dates`` {code: last bar date},
  ``limit_ratio`` {code: limit}, ``board_codes`` {"main", "growth", "star", "bj"}.
- ``limit_up_examples`` and ``limit_down_examples``: lists of {code, date};
  ``limit_up_runs``: consecutive limit-up runs {code, start, end, length}
  (lengths 2..5; runs of any length ending on the latest day are listed there
  too); ``latest_limit_up_codes`` and ``latest_limit_down_codes``: codes closing
  at the limit on the latest trade day; ``year_boundary_runs``: runs that span a
  year end; ``one_price_limit_examples``: limit-up days with open = high = low
  = close.
- ``factor_events``: list of {code, dates, ratios}; ``factor_codes`` (stocks
  with factor rows other than 1.0), ``unit_factor_codes`` (one row, both
  factors 1.0), ``no_factor_codes`` (no factor row), ``bad_factor_codes`` (a row
  whose factors are -1.0, with ``bad_factor_dates``).
- ``industries`` and ``concepts``: {name: {"code", "members"}};
  ``unnamed_industry_codes`` / ``unnamed_concept_codes`` (stored name '-');
  ``provinces`` {province: [codes]}.
- ``futures`` and ``indexes``: {code: name}; ``zero_pre_close`` list of
  {table, code, date} rows whose pre_close is 0.
- ``hold_number_codes``; ``hold_number_decreasing_codes`` (counts fall over
  their last three records, latest record lowest).
- ``financial_report_dates``; ``financial_growth_codes`` (revenue and profit
  growth above 100 and gross margin above 10 in the last three quarters, both
  tables); ``financial_boundary_code`` (revenue growth exactly 50.0 on
  2024-06-30); ``dividend_codes``; ``null_ex_date_codes`` (latest dividend row
  without ex date).
- ``row_counts`` {table: rows}; ``update_log_keys`` (keys of every update log).
"""
from __future__ import annotations

import argparse
import contextlib
import datetime as dt
import json
import os
import re
import sys
import tempfile
import time

import numpy as np

_REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if _REPO not in sys.path:
    sys.path.insert(0, _REPO)

import sqlalchemy  # noqa: E402

try:
    from quorvel.dataAcquisition import models  # noqa: E402
except (sqlalchemy.exc.ArgumentError, ValueError) as _refused:
    # The models module refuses the URL of QUORVEL_DB_URL (a malformed one,
    # or an option it cannot use) or the time limit: as a command, the
    # generator says so in one line.
    if __name__ != "__main__" or getattr(_refused, "setting", None) not in ("QUORVEL_DB_URL", "QUORVEL_DB_TIMEOUT"):
        raise
    sys.exit(f"market_gen: {_refused}.")

SIZES = {
    "tiny": {"start": "20230901", "main_start": "20230901", "end": "20240628", "stocks": 40},
    "demo": {"start": "20180101", "main_start": "20210701", "end": "20240628", "stocks": 5000},
}

UPDATE_LOG_TABLES = (
    "stock_trade_day", "stock_hold_number", "stock_industry_trade_day", "stock_concept_trade_day",
    "future_trade_day", "index_trade_day", "stock_financial_quarter", "stock_financial_report",
)
# Every update log the generator writes, one a session, says the same and
# names its writer, a member no loader writes: such a log, of a session the
# generator writes, is its own wherever it is (a fill cut short has written
# no manifest yet).
_UPDATE_LOG_BODY = {"updated": True, **{table: {"updated": True} for table in UPDATE_LOG_TABLES},
                    "written_by": "tools/market_gen.py"}
_UPDATE_LOG_TEXT = json.dumps(_UPDATE_LOG_BODY, ensure_ascii=False, indent=4)
# The logs as the generator wrote them before they named it, as a loader
# could write its own: the generator's only where its manifest lists them.
_UNNAMED_LOG_TEXT = json.dumps({key: value for key, value in _UPDATE_LOG_BODY.items() if key != "written_by"},
                               ensure_ascii=False, indent=4)
_UPDATE_LOG_NAME = re.compile(r"\d{8}_updatelog\.json")
# The temporary files _write_whole names after the log or manifest it writes:
# a fill killed while writing one leaves it, and the next fill removes it.
# A loader's, named otherwise, stay.
_LOG_LEFTOVER = re.compile(r"\.\d{8}_updatelog\.json\.[a-z0-9_]+\.tmp")
_MANIFEST_LEFTOVER = re.compile(r"\.market_manifest\.json\.[a-z0-9_]+\.tmp")

# The generator's mark in a database it fills: a market holding it is one
# the generator made, and may be replaced.
_MARK = sqlalchemy.Table("market_gen", sqlalchemy.MetaData(),
                         sqlalchemy.Column("size", sqlalchemy.String(8)),
                         sqlalchemy.Column("seed", sqlalchemy.BigInteger))

_SURNAMES = list("华中国东南西北金银海天新宏永恒泰安广盛远通达兴隆鑫长江山川河湖光明星辰")
_MIDDLES = list("科信电能源药材机航化建汽农食医网数智云芯钢铁港物贸酒")
_SUFFIXES = ["股份", "科技", "集团", "控股", "实业", "电子", "医药", "能源", "银行", "材料", "智能", "传媒"]
_PROVINCES = ["四川", "广东", "浙江", "江苏", "北京", "上海", "山东", "湖北", "福建", "安徽"]
_INDUSTRIES = ["化学制药", "银行", "半导体", "电力行业", "汽车整车", "酿酒行业", "软件开发", "光伏设备",
               "证券", "医疗器械", "钢铁行业", "房地产开发", "通信设备", "游戏", "航天航空", "农牧饲渔"]
_CONCEPTS_FIXED = [("BK0804", "深股通"), ("BK0707", "沪股通"), ("BK0596", "融资融券"),
                   ("BK1050", "昨日涨停_含一字"), ("BK0815", "昨日涨停"), ("BK1051", "昨日连板_含一字"),
                   ("BK0816", "昨日连板"), ("BK0817", "昨日触板")]
_CONCEPT_WORDS = ["人工智能", "新能源车", "锂电池", "储能", "芯片", "光刻机", "数据中心", "机器人", "低空经济",
                  "算力", "创新药", "军工", "国企改革", "消费电子", "跨境支付", "氢能源", "卫星导航", "元宇宙"]
_FUTURES = [("V0", "PVC连续"), ("RB0", "螺纹钢连续"), ("CU0", "沪铜连续"), ("AU0", "沪金连续"),
            ("SC0", "原油连续"), ("M0", "豆粕连续"), ("TA0", "PTA连续"), ("I0", "铁矿石连续")]
_INDEXES = [("1.000001", "上证指数"), ("0.399001", "深证成指"), ("0.399006", "创业板指"),
            ("1.000300", "沪深300"), ("1.000688", "科创50"), ("1.000016", "上证50"),
            ("1.000003", "Ｂ股指数"), ("1.000012", "国债指数"), ("1.000013", "企债指数"),
            ("0.399003", "成份Ｂ指")]


# --------------------------------------------------------------------------- helpers

def limit_ratio(code: str, name: str) -> float:
    """Daily price limit as a fraction of the previous close."""
    if "ST" in name:
        return 0.05
    if code.startswith(("30", "68")):
        return 0.2
    if code.startswith(("4", "8")):
        return 0.3
    return 0.1


def _sessions(start: str, end: str) -> list[dt.date]:
    import exchange_calendars as xcals
    cal = xcals.get_calendar("XSHG")
    first = max(dt.datetime.strptime(start, "%Y%m%d"), cal.first_session.to_pydatetime())
    return [ts.date() for ts in cal.sessions_in_range(first.strftime("%Y-%m-%d"),
                                                      dt.datetime.strptime(end, "%Y%m%d").strftime("%Y-%m-%d"))]


def _ymd(d: dt.date) -> str:
    return d.strftime("%Y%m%d")


def _iso(d: dt.date) -> str:
    return d.strftime("%Y-%m-%d")


def _rng(seed: int, *keys: int) -> np.random.Generator:
    return np.random.default_rng(np.random.SeedSequence([seed, *keys]))


def _names(count: int, rng: np.random.Generator) -> list[str]:
    seen: set[str] = set()
    out: list[str] = []
    while len(out) < count:
        name = (_SURNAMES[rng.integers(len(_SURNAMES))] + _MIDDLES[rng.integers(len(_MIDDLES))]
                + _SUFFIXES[rng.integers(len(_SUFFIXES))])
        if name in seen:
            name = name[:2] + _MIDDLES[rng.integers(len(_MIDDLES))] + name[2:]
        if name not in seen:
            seen.add(name)
            out.append(name)
    return out


# --------------------------------------------------------------------------- universe

class _Stock:
    __slots__ = ("i", "code", "name", "board", "lim", "first", "last", "is_delist", "gaps",
                 "events", "factor_mode", "province", "industry", "roles", "pos")

    def __init__(self, i, code, board):
        self.i, self.code, self.board = i, code, board
        self.name = ""
        self.lim = 0.1
        self.first = 0          # session index of the listing day
        self.last = -1          # session index of the last bar (inclusive)
        self.is_delist = False
        self.gaps: list[tuple[int, int]] = []   # suspended session ranges [a, b)
        self.events: dict[int, tuple] = {}      # session index -> ("up"|"down"|"one"|"ex", value)
        self.factor_mode = "normal"             # normal | none | bad
        self.province = ""
        self.industry = ""
        self.roles: set[str] = set()
        self.pos = None


def _codes(n: int) -> list[tuple[str, str]]:
    mix = [("main_sh", 0.35), ("main_sz", 0.30), ("growth", 0.18), ("star", 0.11), ("bj", 0.06)]
    counts = [max(2, int(round(n * share))) for _, share in mix]
    counts[0] += n - sum(counts)
    out = []
    for (board, _), count in zip(mix, counts):
        for k in range(count):
            if board == "main_sh":
                code = f"{600000 + k:06d}" if k < 1000 else (
                    f"{603000 + k - 1000:06d}" if k < 2000 else f"{605000 + k - 2000:06d}")
            elif board == "main_sz":
                code = f"{1 + k:06d}" if k < 999 else f"{2001 + k - 999:06d}"
            elif board == "growth":
                code = f"{300001 + k:06d}"
            elif board == "star":
                code = f"{688001 + k:06d}"
            else:
                code = f"{830001 + k:06d}" if k % 3 else f"{430001 + k:06d}"
            out.append((code, "main" if board.startswith("main") else board))
    return out


def _universe(size: str, seed: int, sessions: list[dt.date], main_start: int):
    rng = _rng(seed, 1)
    n = SIZES[size]["stocks"]
    T = len(sessions)
    latest = T - 1
    stocks = [_Stock(i, code, board) for i, (code, board) in enumerate(_codes(n))]
    by_code = {s.code: s for s in stocks}
    names = _names(n, rng)
    for s, name in zip(stocks, names):
        s.name = name
        s.first = main_start
        s.last = latest
        s.province = _PROVINCES[rng.integers(len(_PROVINCES))]

    main = [s for s in stocks if s.board == "main"]
    fixed = {"000001", "000009", "600000", "000002"}
    pool = [s for s in main if s.code not in fixed]
    order = rng.permutation(len(pool))
    pool = [pool[k] for k in order]
    scale = 1 if size == "tiny" else 40

    def take(count):
        out = pool[:count]
        del pool[:count]
        return out

    # Special treatment, on main boards only, where no board rule competes with the 5 % ST limit.
    for k, s in enumerate(take(3 * scale)):
        s.name = ("ST" if k % 2 else "*ST") + s.name
        s.roles.add("st")
    # Delisting period, still trading.
    for k, s in enumerate(take(1 * scale)):
        s.name = s.name + "退" if k % 2 == 0 else "退市" + s.name
        s.roles.add("delisting")
    # Delisted: left the market before the latest day.
    for k, s in enumerate(take(3 * scale)):
        kind = k % 3
        if kind == 0:
            s.name = "退市" + s.name
        elif kind == 2:
            s.name = "*ST" + s.name
        s.is_delist = True
        s.last = main_start + int((latest - main_start) * (0.55 + 0.3 * rng.random()))
        s.roles.add("delisted")
    # New listings around the 60-session window that ends on the latest day.
    window_start = latest - 59
    new_days = [window_start, latest, window_start + 25]
    for k in range(3 * scale):
        new_days.append(int(window_start + rng.integers(0, 60)))
    non_main_pool = [s for s in stocks if s.board != "main" and not s.roles]
    ordered = [non_main_pool[k] for k in rng.permutation(len(non_main_pool))]
    new_stocks = take(2) + ordered[:len(new_days) - 2]
    for s, day in zip(new_stocks, new_days):
        s.first = day
        s.roles.add("new")
    for s in (take(1) + ordered[len(new_days) - 2:len(new_days) - 1]):
        s.first = window_start - 1
        s.roles.add("just_not_new")
    # Suspended on the latest day (and a few days before).
    for k, s in enumerate(take(2 * scale)):
        s.gaps.append((latest - (k % 5), latest + 1))
        s.roles.add("suspended")
    # Suspended for a while in the middle of the range.
    for s in take(1 * scale + 1):
        a = main_start + int((latest - main_start) * (0.3 + 0.4 * rng.random()))
        s.gaps.append((a, a + 5 + int(rng.integers(0, 10))))
        s.roles.add("mid_suspended")
    # Factor table oddities.
    for s in take(1 * max(1, scale // 8)):
        s.factor_mode = "none"
    for s in take(1 * max(1, scale // 8)):
        s.factor_mode = "bad"
    # Long history for the backtest and the whole-history readers.
    if size == "demo":
        long_codes = ["000001", "000002", "600000", "600004", "000004", "300001", "688001", "000009"]
        long_codes += [s.code for s in take(12)]
        for code in long_codes:
            if code in by_code and not by_code[code].roles & {"new", "just_not_new"}:
                by_code[code].first = 0
                by_code[code].roles.add("long_history")
    for s in stocks:
        s.lim = limit_ratio(s.code, s.name)
    return stocks, by_code


def _bar_positions(s: _Stock) -> np.ndarray:
    pos = np.arange(s.first, s.last + 1)
    for a, b in s.gaps:
        pos = pos[(pos < a) | (pos >= b)]
    return pos


def _plan_events(stocks, seed, sessions, main_start, size):
    """Chooses limit-up runs, limit-down days and ex-rights dates per stock."""
    rng = _rng(seed, 2)
    T = len(sessions)
    latest = T - 1
    years = [d.year for d in sessions]
    year_ends = [k for k in range(T - 1) if years[k] != years[k + 1]]
    for s in stocks:
        s.pos = _bar_positions(s)

    def free(s, idx, span):
        return all(k not in s.events and (k - 1) not in s.events and (k + 1) not in s.events
                   for k in range(idx, idx + span))

    def place_run(s, end_pos_index, length, one_price=False):
        """Places a run of limit-ups ending at bar s.pos[end_pos_index]."""
        if end_pos_index - length + 1 < 1:
            return None
        idxs = [int(s.pos[j]) for j in range(end_pos_index - length + 1, end_pos_index + 1)]
        if any(k in s.events or (k - 1) in s.events or (k + 1) in s.events for k in idxs):
            return None
        for j, k in enumerate(idxs):
            s.events[k] = ("one" if one_price and j > 0 else "up", None)
        return idxs

    tradable = [s for s in stocks if len(s.pos) > 20]
    # Ex-rights dates.
    for s in tradable:
        if s.factor_mode != "normal":
            continue
        forced = s.code == "000001"
        if not forced and rng.random() > 0.4:
            continue
        count = 1 + int(rng.integers(0, 3)) + (1 if len(s.pos) > 900 else 0) * int(rng.integers(0, 4))
        chosen = []
        if forced:   # the first session of the last year: a factor change across the year end
            first_of_year = [int(k) for k in s.pos[1:-12] if sessions[k].year == sessions[latest].year]
            if first_of_year:
                chosen.append(int(first_of_year[0]))
        for _ in range(count * 3):
            if len(chosen) >= count + (1 if forced else 0):
                break
            j = int(rng.integers(2, max(3, len(s.pos) - 12)))
            chosen.append(int(s.pos[j]))
        for k in chosen:
            if free(s, k, 1):
                if rng.random() < 0.25:
                    ratio = float([1.3, 1.5, 2.0][rng.integers(3)])
                else:
                    ratio = float(np.round(1.004 + 0.04 * rng.random(), 4))
                s.events[k] = ("ex", ratio)
    runs = []
    # Runs ending on the latest day: the ladder of that day.
    enders = [s for s in tradable if s.pos[-1] == latest and "new" not in s.roles]
    enders = [enders[k] for k in rng.permutation(len(enders))]
    n_end = 8 if size == "tiny" else 60
    for k, s in enumerate(enders[:n_end]):
        length = [2, 3, 4, 5, 1, 1, 2, 6][k % 8]
        idxs = place_run(s, len(s.pos) - 1, length, one_price=(k % 5 == 3))
        if idxs:
            runs.append((s, idxs))
    # Runs across a year end.
    for ye in year_ends:
        cands = [s for s in tradable if s.first < ye - 5 and s.pos[-1] > ye + 5]
        for s in [cands[k] for k in rng.permutation(len(cands))[:2 if size == "tiny" else 10]]:
            j = int(np.searchsorted(s.pos, ye + 1))
            if j < len(s.pos) and s.pos[j] == ye + 1 and s.pos[j - 1] == ye:
                idxs = place_run(s, j, 2 + int(rng.integers(0, 3)))
                if idxs:
                    runs.append((s, idxs))
    # Runs of 2..5 and single limit days spread over the range.
    for s in tradable:
        m = len(s.pos)
        lam = m / (90.0 if size == "tiny" else 150.0)
        for _ in range(int(rng.poisson(lam * 0.4))):
            length = int(rng.integers(2, 6))
            end = int(rng.integers(length, m - 1))
            idxs = place_run(s, end, length, one_price=bool(rng.random() < 0.2))
            if idxs:
                runs.append((s, idxs))
        for _ in range(int(rng.poisson(lam))):
            j = int(rng.integers(1, m))
            k = int(s.pos[j])
            if free(s, k, 1):
                s.events[k] = ("up", None)
        for _ in range(int(rng.poisson(lam * 0.7))):
            j = int(rng.integers(1, m))
            k = int(s.pos[j])
            if free(s, k, 1):
                s.events[k] = ("down", None)
    # Limit-downs on the latest day.
    downs = [s for s in tradable if s.pos[-1] == latest and latest not in s.events and (latest - 1) not in s.events]
    for s in [downs[k] for k in rng.permutation(len(downs))[:2 if size == "tiny" else 25]]:
        s.events[latest] = ("down", None)
    return runs


# --------------------------------------------------------------------------- bars

def _stock_bars(s: _Stock, seed: int, n_sessions: int):
    """Daily bars of one stock over its bar positions (vectorised but for the event loop)."""
    rng = _rng(seed, 3, s.i)
    pos = s.pos
    m = len(pos)
    if m == 0:
        return None
    lim = s.lim
    cap = lim - 0.018
    t = pos.astype(float)
    period = rng.uniform(30, 160)
    amp = rng.uniform(0.08, 0.3)
    wave = amp * np.sin(2 * np.pi * t / period + rng.uniform(0, 2 * np.pi))
    drift = np.diff(wave, prepend=wave[0])
    sigma = rng.uniform(0.008, 0.022) * (1.5 if lim >= 0.2 else 1.0) * (0.6 if lim < 0.1 else 1.0)
    noise = rng.normal(0, sigma, m)
    r = np.clip(np.expm1(drift + noise), -cap, cap)

    ev_idx = np.array(sorted(k for k in s.events if s.first <= k <= s.last), dtype=np.int64)
    ev_j = np.searchsorted(pos, ev_idx)
    valid = (ev_j < m) & (pos[np.minimum(ev_j, m - 1)] == ev_idx) & (ev_j > 0)
    ev_idx, ev_j = ev_idx[valid], ev_j[valid]
    approx = r.copy()
    for k, j in zip(ev_idx, ev_j):
        kind, value = s.events[int(k)]
        if kind in ("up", "one"):
            approx[j] = lim
        elif kind == "down":
            approx[j] = -lim
        else:
            approx[j] = (1 + r[j]) / value - 1
    shape = np.cumprod(1 + approx)
    p0 = float(rng.uniform(4, 40))
    p0 = max(p0, 3.0 / float(shape.min()))
    if shape.max() * p0 > 900:
        p0 = max(3.0 / float(shape.min()), 900 / float(shape.max()))
    p0 = round(p0, 2)
    P = p0 * np.cumprod(1 + r)
    pre_override = {}
    for k, j in zip(ev_idx, ev_j):
        kind, value = s.events[int(k)]
        prev = float(np.round(P[j - 1], 2))
        if kind in ("up", "one"):
            target = round(prev * (1 + lim), 2)
        elif kind == "down":
            target = round(prev * (1 - lim), 2)
        else:
            pre = round(prev / value, 2)
            pre_override[int(j)] = pre
            target = pre * (1 + r[j])
        P[j:] *= target / P[j]
        P[j] = target
    close = np.round(P, 2)
    pre_close = np.empty(m)
    pre_close[0] = p0
    pre_close[1:] = close[:-1]
    for j, pre in pre_override.items():
        pre_close[j] = pre
    kinds = np.zeros(m, dtype=np.int8)       # 1 up, 2 one-price up, -1 down, 3 ex
    for k, j in zip(ev_idx, ev_j):
        kinds[j] = {"up": 1, "one": 2, "down": -1, "ex": 3}[s.events[int(k)][0]]

    upper = pre_close * (1 + cap + 0.008)
    lower = pre_close * (1 - cap - 0.008)
    gap = np.clip(rng.normal(0, sigma * 0.6, m), -cap, cap)
    open_ = np.round(pre_close * (1 + gap), 2)
    u = np.abs(rng.normal(0, sigma * 0.5, m))
    d = np.abs(rng.normal(0, sigma * 0.5, m))
    high = np.round(np.minimum(np.maximum(open_, close) * (1 + u), upper), 2)
    low = np.round(np.maximum(np.minimum(open_, close) * (1 - d), lower), 2)
    up = (kinds == 1) | (kinds == 2)
    high = np.where(up, close, high)
    low = np.where(kinds == -1, close, low)
    one = kinds == 2
    open_ = np.where(one, close, np.minimum(np.maximum(open_, np.minimum(low, close)), np.maximum(high, close)))
    low = np.where(one, close, np.minimum(low, np.minimum(open_, close)))
    high = np.where(one, close, np.maximum(high, np.maximum(open_, close)))

    base_share = float(rng.choice([0.6e8, 1.5e8, 4e8, 9e8, 2.5e9])) * rng.uniform(0.7, 1.3)
    share_mult = np.ones(m)
    for k, j in zip(ev_idx, ev_j):
        kind, value = s.events[int(k)]
        if kind == "ex" and value >= 1.2:
            share_mult[j] = value
    outstand = np.round(base_share * np.cumprod(share_mult), -2)
    turnover = rng.uniform(0.004, 0.03) * np.exp(rng.normal(0, 0.4, m))
    turnover *= 1 + 2 * np.abs(close / pre_close - 1) / lim
    turnover = np.where(one, turnover * 0.15, turnover)
    volume = np.round(turnover * outstand, -2)
    amount = np.round(volume * (open_ + high + low + close) / 4, 2)
    return {"pos": pos, "open": open_, "high": high, "low": low, "close": close, "pre_close": pre_close,
            "volume": volume, "amount": amount, "outstand_share": outstand, "kinds": kinds,
            "pre_override": pre_override}


# --------------------------------------------------------------------------- loading

class _Loader:
    def __init__(self, engine: sqlalchemy.engine.Engine):
        self.engine = engine
        self.raw = engine.raw_connection()
        self.dialect = engine.dialect
        self.quote = engine.dialect.identifier_preparer.quote
        self.counts: dict[str, int] = {}
        self.bulk_file = engine.dialect.name in ("mysql", "mariadb")
        style = engine.dialect.paramstyle
        self.mark = {"qmark": "?", "format": "%s", "pyformat": "%s", "numeric": ":1"}.get(style, "%s")
        cur = self.raw.cursor()
        if engine.dialect.name == "sqlite":
            cur.execute("PRAGMA synchronous=OFF")
            cur.execute("PRAGMA cache_size=-400000")
        elif engine.dialect.name in ("mysql", "mariadb"):
            cur.execute("SET unique_checks=0")
            cur.execute("SET foreign_key_checks=0")
        cur.close()

    def insert(self, table: str, columns: tuple, rows, batch: int = 50000) -> None:
        if self.bulk_file and len(rows) >= 1000 and table in self.plain_tables(table):
            loaded = None
            try:
                loaded = self._load_file(table, columns, rows)
            except Exception as exc:   # LOCAL INFILE refused: plain inserts still work
                self.raw.rollback()
                self.bulk_file = False
                print(f"market_gen: bulk file load unavailable ({exc}); using INSERT", file=sys.stderr)
            if loaded is not None:
                if loaded != len(rows):
                    raise RuntimeError(f"{table}: the server loaded {loaded} of {len(rows)} rows")
                self.counts[table] = self.counts.get(table, 0) + loaded
                return
        self._insert_rows(table, columns, rows, batch)

    @staticmethod
    def plain_tables(table: str) -> set:
        """Tables whose generated values are only codes, names, dates and finite numbers."""
        plain = {"stock_industry_trade_day", "stock_concept_trade_day", "future_trade_day", "index_trade_day",
                 "stock_hold_number", "stock_financial_quarter", "stock_financial_report"}
        if table.startswith("stock_trade_day_"):
            plain.add(table)
        return plain

    def _load_file(self, table: str, columns: tuple, rows) -> int:
        # MySQL's text parser reads the shortest round-trip form of a double back to the same double.
        fd, path = tempfile.mkstemp(prefix="quorvel-load-", suffix=".tsv")
        try:
            with os.fdopen(fd, "w", encoding="utf-8", newline="\n") as fh:
                for k in range(0, len(rows), 100000):
                    fh.write("\n".join(map("\t".join, (map(str, r) for r in rows[k:k + 100000]))))
                    fh.write("\n")
            literal = path.replace("\\", "\\\\").replace("'", "\\'")
            sql = (f"LOAD DATA LOCAL INFILE '{literal}' INTO TABLE {self.quote(table)} CHARACTER SET utf8mb4 "
                   f"FIELDS TERMINATED BY '\\t' ESCAPED BY '' LINES TERMINATED BY '\\n' "
                   f"({', '.join(self.quote(c) for c in columns)})")
            cur = self.raw.cursor()
            cur.execute(sql)
            loaded = cur.rowcount
            cur.close()
            self.raw.commit()
            return loaded
        finally:
            os.remove(path)

    def _insert_rows(self, table: str, columns: tuple, rows, batch: int) -> None:
        if self.mark == ":1":
            marks = ", ".join(f":{k + 1}" for k in range(len(columns)))
        else:
            marks = ", ".join([self.mark] * len(columns))
        sql = (f"INSERT INTO {self.quote(table)} ({', '.join(self.quote(c) for c in columns)}) "
               f"VALUES ({marks})")
        cur = self.raw.cursor()
        total = 0
        for k in range(0, len(rows), batch):
            chunk = rows[k:k + batch]
            cur.executemany(sql, chunk)
            total += len(chunk)
        cur.close()
        self.raw.commit()
        self.counts[table] = self.counts.get(table, 0) + total

    def close(self) -> None:
        self.raw.close()


def _nan_to_none(values: list) -> list:
    return [None if isinstance(v, float) and v != v else v for v in values]


# --------------------------------------------------------------------------- what is there

class ForeignMarketError(Exception):
    """The database or the home holds a market the generator did not make;
    nothing was touched."""


def _package_table(name: str) -> bool:
    return name in models.Base.metadata.tables or (name.startswith("stock_trade_day_") and name[16:].isdigit())


def _old_manifest(home: str) -> dict:
    """The manifest the generator left in ``home`` ({} when none can be read)."""
    try:
        with open(os.path.join(home, "market_manifest.json"), encoding="utf-8") as fh:
            manifest = json.load(fh)
    except (OSError, ValueError):
        return {}
    return manifest if isinstance(manifest, dict) else {}


def _foreign_logs(folder: str, logs: list, manifest: dict) -> list:
    """The update logs among ``logs`` (names in ``folder``) that the generator
    did not write.  Its own read as it writes the log of their date (a
    session of one of its sizes), or, written before the logs named it, as
    it wrote them then, of a session its manifest lists."""
    written = {_ymd(d) for spec in SIZES.values() for d in _sessions(spec["start"], spec["end"])}
    listed = set(manifest.get("sessions") or ())
    foreign = []
    for name in logs:
        try:
            with open(os.path.join(folder, name), encoding="utf-8") as fh:
                text = fh.read()
        except (OSError, ValueError):
            text = None
        day = name[:8]
        if not (text == _UPDATE_LOG_TEXT and day in written or text == _UNNAMED_LOG_TEXT and day in listed):
            foreign.append(name)
    return foreign


def _foreign_tables(engine: sqlalchemy.engine.Engine, url: str, manifest: dict) -> list:
    """The package's tables in the database of ``engine`` when the generator
    did not make them ([] when it did, or when there are none)."""
    url_obj = engine.url
    if (url_obj.get_backend_name() == "sqlite" and not url_obj.query.get("uri")
            and url_obj.database not in (None, "", ":memory:") and not os.path.isfile(url_obj.database)):
        return []   # no file: opening it would make one
    with engine.connect() as connection:
        names = set(sqlalchemy.inspect(connection).get_table_names())
        if _MARK.name in names:
            return []
        tables = sorted(filter(_package_table, names))
        # A market made before the generator marked its markets: the home's
        # manifest names this database and the rows of each of its tables.
        counts = manifest.get("row_counts")
        if tables and manifest.get("url") == models.shown_url(url) and isinstance(counts, dict) and all(
                connection.execute(sqlalchemy.select(sqlalchemy.func.count()).select_from(sqlalchemy.table(name)))
                .scalar() == counts.get(name, 0) for name in tables):
            return []
    return tables


def _mark(connection: sqlalchemy.engine.Connection, size: str, seed: int) -> None:
    """Marks the database as the generator's, before anything in it is
    touched: a fill cut short leaves a market it may replace."""
    _MARK.create(connection, checkfirst=True)
    connection.execute(_MARK.delete())
    connection.execute(_MARK.insert().values(size=size, seed=seed))


def _write_whole(path: str, text: str, mode: int) -> None:
    """Writes ``text`` to ``path`` through a temporary file beside it, then
    renamed (``mode`` its permissions): a fill cut short leaves the file as
    it was or as written, never a piece of it."""
    tmp = tempfile.NamedTemporaryFile("w", dir=os.path.dirname(path), prefix=f".{os.path.basename(path)}.",
                                      suffix=".tmp", delete=False, encoding="utf-8")
    try:
        with tmp as fh:
            fh.write(text)
        os.chmod(tmp.name, mode)
        os.replace(tmp.name, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(tmp.name)
        raise


def _matching(folder: str, pattern: re.Pattern) -> list:
    """The names in ``folder`` that ``pattern`` matches, sorted ([] when
    there is no folder)."""
    try:
        return sorted(filter(pattern.fullmatch, os.listdir(folder)))
    except FileNotFoundError:
        return []


def _refusal(url: str, tables: list, folder: str, logs: list) -> str:
    found = []
    if tables:
        found.append(f"the database at {models.shown_url(url)} holds {len(tables)} of the package's tables "
                     f"({tables[0]}{', …' if len(tables) > 1 else ''}) that the generator did not make")
    if logs:
        found.append(f"{folder} holds {len(logs)} update log{'s' if len(logs) > 1 else ''} "
                     f"({logs[0]}{', …' if len(logs) > 1 else ''}) that the generator did not write")
    others = [place for place, there in (("database (--url, QUORVEL_DB_URL)", tables),
                                          ("home (--home, QUORVEL_HOME)", logs)) if there]
    return (f"{' and '.join(found)}; nothing was touched: to keep them, name another {' and '.join(others)}; "
            "to replace them, run tools/market_gen.py with --replace")


# --------------------------------------------------------------------------- main

def generate(url: str, size: str = "tiny", home: str | None = None, seed: int = 20240628,
             setting: str = "the generator's URL", replace: bool = False) -> dict:
    """Builds the synthetic market in the database at ``url``; returns the
    manifest.  A URL that cannot be used raises the error of the models
    module, in one line naming ``setting``: ``DatabaseURLError`` (a
    malformed one), ``DatabaseSettingError`` (an option it or the driver
    refuses).  It replaces only a market it made, whole or cut short,
    unless ``replace``: a database holding the package's tables without the
    generator's mark (the table ``market_gen``), or update logs in ``home``
    that do not read as the generator writes them, raise
    ``ForeignMarketError`` (one line) before anything is touched."""
    if size not in SIZES:
        raise ValueError(f"unknown market size {size!r}; expected one of {sorted(SIZES)}")
    if home is None:
        home = os.environ.get("QUORVEL_HOME") or os.path.join(os.path.expanduser("~"), ".quorvel")
    home = os.path.abspath(home)
    logs_folder = os.path.join(home, "db_logs")
    old_logs = _matching(logs_folder, _UPDATE_LOG_NAME)
    leftovers = ([os.path.join(logs_folder, name) for name in _matching(logs_folder, _LOG_LEFTOVER)]
                 + [os.path.join(home, name) for name in _matching(home, _MANIFEST_LEFTOVER)])
    old_manifest = {} if replace else _old_manifest(home)
    foreign_logs = [] if replace else _foreign_logs(logs_folder, old_logs, old_manifest)
    spec = SIZES[size]
    seed = int(seed)

    sessions = _sessions(spec["start"], spec["end"])
    main_start = sessions.index(_sessions(spec["main_start"], spec["end"])[0])
    T = len(sessions)
    latest = T - 1
    years = sorted({d.year for d in sessions})
    iso_days = [_iso(d) for d in sessions]
    ymd_days = [_ymd(d) for d in sessions]
    iso_plus5 = [_iso(d + dt.timedelta(days=5)) for d in sessions]

    # ---------------------------------------------------------- schema
    # A malformed URL never reaches a driver, whose error would repeat
    # what it made of the URL (a host that is part of the password, say).
    models.check_url(url, setting)
    url_obj = sqlalchemy.engine.make_url(url)
    if url_obj.get_backend_name() in ("mysql", "mariadb"):
        engine = sqlalchemy.create_engine(url, connect_args={"local_infile": 1})
    else:
        engine = sqlalchemy.create_engine(url)
    # Connections made as the runs make theirs: a URL the driver refuses is
    # told in one line, without a piece of the password.
    models.watch_server(engine, ping=False, setting=setting)
    for year in years:
        models.trade_day_table(year)
    # Both places are looked at before anything is touched in either.
    foreign_tables = [] if replace else _foreign_tables(engine, url, old_manifest)
    if foreign_tables or foreign_logs:
        engine.dispose()
        raise ForeignMarketError(_refusal(url, foreign_tables, logs_folder, foreign_logs))
    os.makedirs(home, exist_ok=True)
    if url_obj.get_backend_name() == "sqlite" and url_obj.database not in (None, "", ":memory:"):
        os.makedirs(os.path.dirname(os.path.abspath(url_obj.database)), exist_ok=True)
    stocks, by_code = _universe(size, seed, sessions, main_start)
    runs = _plan_events(stocks, seed, sessions, main_start, size)
    with engine.begin() as connection:
        _mark(connection, size, seed)
        inspector = sqlalchemy.inspect(connection)
        existing = set(inspector.get_table_names())
        stale = [t for t in existing if t.startswith("stock_trade_day_") and t[16:].isdigit()
                 and t not in models.Base.metadata.tables]
        for name in stale:
            sqlalchemy.Table(name, sqlalchemy.MetaData()).drop(connection)
    models.Base.metadata.drop_all(engine)
    models.Base.metadata.create_all(engine)
    # Secondary indexes are built once after the load: far faster than row by row.
    indexes = [ix for table in models.Base.metadata.sorted_tables for ix in table.indexes]
    for ix in indexes:
        ix.drop(engine)
    loader = _Loader(engine)

    # ---------------------------------------------------------- stock bars
    n_st = len(stocks)
    closes = np.full((n_st, T), np.nan)
    pct = np.full((n_st, T), np.nan)
    amounts = np.full((n_st, T), np.nan)
    manifest_ups, manifest_downs, one_price = [], [], []
    factor_rows, dividend_rows, factor_events = [], [], []
    year_rows: dict[int, list] = {y: [] for y in years}
    session_year = np.array([d.year for d in sessions])
    for s in sorted(stocks, key=lambda st: st.code):   # key order: appends to the clustered key
        bars = _stock_bars(s, seed, T)
        if bars is None:
            continue
        pos = bars["pos"]
        closes[s.i, pos] = bars["close"]
        pct[s.i, pos] = bars["close"] / bars["pre_close"] - 1
        amounts[s.i, pos] = bars["amount"]
        kinds = bars["kinds"]
        for j in np.nonzero(kinds != 0)[0]:
            day = ymd_days[pos[j]]
            if kinds[j] in (1, 2):
                manifest_ups.append({"code": s.code, "date": day})
                if kinds[j] == 2:
                    one_price.append({"code": s.code, "date": day})
            elif kinds[j] == -1:
                manifest_downs.append({"code": s.code, "date": day})
        cols = [bars[c].tolist() for c in ("open", "high", "low", "close", "pre_close",
                                           "volume", "amount", "outstand_share")]
        days = [iso_days[k] for k in pos.tolist()]
        yrs = session_year[pos]
        rows = list(zip([s.code] * len(pos), days, *cols))
        start = 0
        for year in np.unique(yrs).tolist():
            stop = start + int(np.count_nonzero(yrs == year))
            year_rows[year].extend(rows[start:stop])
            start = stop
        # factors
        first_day = iso_days[pos[0]]
        ex = [(j, bars["pre_override"][j]) for j in sorted(bars["pre_override"])]
        if s.factor_mode == "none":
            pass
        elif s.factor_mode == "bad":
            bad = pos[len(pos) // 2]
            factor_rows.append((s.code, first_day, 1.0, 1.0))
            factor_rows.append((s.code, iso_days[bad], -1.0, -1.0))
            s.roles.add("bad_factor:" + _ymd(sessions[bad]))
        elif not ex:
            factor_rows.append((s.code, first_day, 1.0, 1.0))
        else:
            ratios = [float(bars["close"][j - 1]) / pre for j, pre in ex]
            hfq = np.cumprod([1.0] + ratios)
            qfq = np.cumprod(([1.0] + ratios[::-1]))[::-1]
            dates = [first_day] + [iso_days[pos[j]] for j, _ in ex]
            for d, q, h in zip(dates, qfq.tolist(), hfq.tolist()):
                factor_rows.append((s.code, d, q, h))
            factor_events.append({"code": s.code, "dates": [_ymd(sessions[pos[j]]) for j, _ in ex],
                                  "ratios": ratios})
            for (j, pre), ratio in zip(ex, ratios):
                ex_day = sessions[pos[j]]
                rep = dt.date(ex_day.year - 1, 12, 31) if ex_day.month > 4 else dt.date(ex_day.year - 1, 6, 30)
                bonus = s.events[int(pos[j])][1]
                stock_div = bonus >= 1.2
                cash = 0.0 if stock_div else round((float(bars["close"][j - 1]) - pre) * 10, 4)
                dividend_rows.append((
                    s.code, s.name, _iso(rep),
                    round((bonus - 1) * 5, 4) if stock_div else 0.0,
                    round((bonus - 1) * 5, 4) if stock_div else 0.0,
                    cash, f"10派{cash:g}元" if cash else "不分配不转增" if not stock_div else "10送转",
                    round(cash / 10 / pre * 100, 4) if pre else None,
                    round(float(np.random.default_rng(s.i).uniform(0.1, 3)), 4), round(pre / 3, 4),
                    float(bars["outstand_share"][j]), _iso(ex_day - dt.timedelta(days=40)),
                    iso_days[pos[j - 1]], _iso(ex_day), _iso(ex_day - dt.timedelta(days=7)), "实施分配"))
    bar_cols = ("code", "date", "open", "high", "low", "close", "pre_close", "volume", "amount", "outstand_share")
    for year in years:
        loader.insert(f"stock_trade_day_{year}", bar_cols, year_rows[year])
    del year_rows

    # pending dividend plan without ex date (the newest row of its stock)
    null_ex = []
    for code in ("000009",):
        s = by_code.get(code)
        if s is not None:
            last_year = sessions[latest].year
            dividend_rows.append((code, s.name, _iso(dt.date(last_year - 2, 12, 31)), 0.0, 0.0, 1.5, "10派1.5元",
                                  1.2, 0.5, 5.0, 1e9, _iso(dt.date(last_year - 1, 4, 20)),
                                  _iso(dt.date(last_year - 1, 6, 12)), _iso(dt.date(last_year - 1, 6, 13)),
                                  _iso(dt.date(last_year - 1, 6, 8)), "实施分配"))
            dividend_rows.append((code, s.name, _iso(dt.date(last_year, 3, 31)), 0.0, 0.0, 2.0, "10派2元",
                                  None, 0.6, 5.2, 1e9, _iso(dt.date(last_year, 4, 25)), None, None, None,
                                  "股东大会预案"))
            null_ex.append(code)
    loader.insert("stock_fq_factor", ("code", "date", "qfq_factor", "hfq_factor"), factor_rows)
    loader.insert("stock_dividend_info", (
        "code", "name", "report_date", "bonus_ratio", "transfer_ratio", "cash_dividend_ratio",
        "cash_dividend_desc", "dividend_yield", "eps", "bps", "total_shares", "plan_notice_date",
        "record_date", "ex_date", "notice_date", "progress"), dividend_rows)

    # ---------------------------------------------------------- stock lists
    rng = _rng(seed, 4)
    industry_names = _INDUSTRIES[:6] if size == "tiny" else _INDUSTRIES + [f"{w}行业" for w in _CONCEPT_WORDS[:40]]
    industries = {}
    for k, name in enumerate(industry_names):
        industries[name] = {"code": f"BK{465 + k * 3:04d}", "members": []}
    industries["-"] = {"code": f"BK{465 + len(industry_names) * 3:04d}", "members": []}
    ind_keys = list(industries)
    for s in stocks:
        if s.code == "000001":
            name = "银行"
        elif s.code in ("000009", "600000"):
            name = "化学制药"
        else:
            name = ind_keys[int(rng.integers(len(ind_keys)))]
        s.industry = name
        industries[name]["members"].append(s.code)
    for s in stocks:   # Sichuan companies exist in every market
        if s.code in ("000001", "600000"):
            s.province = "四川"
    simple_rows = [(s.code, s.name, 1 if s.is_delist else 0) for s in stocks]
    loader.insert("stock_simple_info", ("code", "name", "is_delist"), simple_rows)
    basic_rows = []
    for s in stocks:
        shares = float(np.round(1e8 * (1 + s.i % 17), -2))
        words = _CONCEPT_WORDS[s.i % len(_CONCEPT_WORDS)]
        basic_rows.append((s.code, s.name, s.industry, s.province, iso_days[s.first], shares * 1.25, shares,
                           f"{s.industry}相关产品的研发、生产和销售", f"{words}产品、{s.name[:2]}系列"))
    loader.insert("stock_basic_info", ("code", "name", "industry", "province", "first_date", "total_share",
                                       "outstand_share", "main_business", "key_products"), basic_rows)

    concepts = {}
    for code, name in _CONCEPTS_FIXED:
        concepts[name] = {"code": code, "members": []}
    n_free = 8 if size == "tiny" else 300
    for k in range(n_free):
        word = (_CONCEPT_WORDS[k % len(_CONCEPT_WORDS)]
                + ("" if k < len(_CONCEPT_WORDS) else str(k // len(_CONCEPT_WORDS))))
        concepts[word] = {"code": f"BK{1100 + k:04d}", "members": []}
    concepts["-"] = {"code": f"BK{1100 + n_free:04d}", "members": []}
    concept_keys = list(concepts)
    for s in stocks:
        if s.code.startswith("00") or s.code.startswith("30"):
            if rng.random() < 0.6:
                concepts["深股通"]["members"].append(s.code)
        elif s.code.startswith("6") and rng.random() < 0.6:
            concepts["沪股通"]["members"].append(s.code)
        if rng.random() < 0.4:
            concepts["融资融券"]["members"].append(s.code)
        for k in rng.choice(np.arange(3, len(concept_keys)), size=2, replace=False).tolist():
            concepts[concept_keys[k]]["members"].append(s.code)
    for name in ("深股通", "融资融券"):
        if "000001" not in concepts[name]["members"]:
            concepts[name]["members"].append("000001")
    loader.insert("stock_industry_basic_info", ("code", "name", "cons_stocks"),
                  [(v["code"], n, ",".join(v["members"])) for n, v in industries.items()])
    loader.insert("stock_concept_basic_info", ("code", "name", "cons_stocks"),
                  [(v["code"], n, ",".join(v["members"])) for n, v in concepts.items()])

    # ---------------------------------------------------------- board bars
    index_of = {s.code: s.i for s in stocks}
    valid = ~np.isnan(pct)
    pct0 = np.where(valid, pct, 0.0)
    board_cols = ("code", "date", "open", "high", "low", "close", "pre_close", "change_ratio", "volume", "amount")

    def board_rows(boards: dict, salt: int, first_day: int):
        brng = _rng(seed, 5, salt)
        out = []
        for k, (name, v) in enumerate(boards.items()):
            idx = [index_of[c] for c in v["members"]]
            cnt = valid[idx].sum(axis=0) if idx else np.zeros(T)
            mean = np.divide(pct0[idx].sum(axis=0), cnt, out=np.zeros(T), where=cnt > 0) if idx else np.zeros(T)
            mean = mean + brng.normal(0, 0.003, T)
            span = np.arange(first_day, T)
            ratio = np.round(mean[span] * 100, 2)
            close = np.round(1000 * np.cumprod(1 + ratio / 100), 2)
            pre = np.concatenate([[1000.0], close[:-1]])
            wig = np.abs(brng.normal(0, 0.006, len(span)))
            opn = np.round(pre * (1 + brng.normal(0, 0.003, len(span))), 2)
            high = np.round(np.maximum(opn, close) * (1 + wig), 2)
            low = np.round(np.minimum(opn, close) * (1 - wig), 2)
            amt = np.nansum(amounts[idx][:, span], axis=0) if idx else np.zeros(len(span))
            amt = np.round(amt + 1e6, 2)
            vol = np.round(amt / np.maximum(close, 1) * 10, -2)
            out.extend(zip([v["code"]] * len(span), [iso_days[j] for j in span.tolist()], opn.tolist(),
                           high.tolist(), low.tolist(), close.tolist(), pre.tolist(), ratio.tolist(),
                           vol.tolist(), amt.tolist()))
        return out

    loader.insert("stock_industry_trade_day", board_cols, board_rows(industries, 1, main_start))
    loader.insert("stock_concept_trade_day", board_cols, board_rows(concepts, 2, main_start))

    # ---------------------------------------------------------- futures and indexes
    frng = _rng(seed, 6)
    future_rows, index_rows, zero_pre = [], [], []
    for code, name in _FUTURES:
        r = np.clip(frng.normal(0.0002, 0.015, T), -0.07, 0.07)
        close = np.round(frng.uniform(300, 6000) * np.cumprod(1 + r), 1)
        pre = np.concatenate([[close[0]], close[:-1]])
        if code == "V0":
            pre[0] = 0.0
            zero_pre.append({"table": "future_trade_day", "code": code, "date": _ymd(sessions[0])})
        opn = np.round(np.where(pre > 0, pre, close) * (1 + frng.normal(0, 0.004, T)), 1)
        wig = np.abs(frng.normal(0, 0.006, T))
        high = np.round(np.maximum(opn, close) * (1 + wig), 1)
        low = np.round(np.minimum(opn, close) * (1 - wig), 1)
        vol = np.round(frng.uniform(1e5, 1e6, T))
        amt = np.round(vol * close * 10, 2)
        hold = np.round(frng.uniform(2e5, 9e5, T))
        future_rows.extend(zip([code] * T, [name] * T, iso_days, opn.tolist(), high.tolist(), low.tolist(),
                               close.tolist(), pre.tolist(), vol.tolist(), amt.tolist(), hold.tolist()))
    market_mean = np.divide(pct0.sum(axis=0), np.maximum(valid.sum(axis=0), 1))
    for code, name in _INDEXES:
        r = market_mean * frng.uniform(0.6, 1.3) + frng.normal(0, 0.004, T)
        if code in ("1.000012", "1.000013"):   # bond indexes barely move
            r = frng.normal(0.0001, 0.001, T)
        close = np.round(frng.uniform(1000, 12000) * np.cumprod(1 + r), 2)
        pre = np.concatenate([[close[0]], close[:-1]])
        opn = np.round(pre * (1 + frng.normal(0, 0.002, T)), 2)
        wig = np.abs(frng.normal(0, 0.004, T))
        high = np.round(np.maximum(opn, close) * (1 + wig), 2)
        low = np.round(np.minimum(opn, close) * (1 - wig), 2)
        vol = np.round(frng.uniform(1e8, 5e9, T), -2)
        amt = np.round(vol * 11.3, 2)
        index_rows.extend(zip([code] * T, [name] * T, iso_days, opn.tolist(), high.tolist(), low.tolist(),
                              close.tolist(), pre.tolist(), vol.tolist(), amt.tolist()))
    loader.insert("future_trade_day", ("code", "name", "date", "open", "high", "low", "close", "pre_close",
                                       "volume", "amount", "hold"), future_rows)
    loader.insert("index_trade_day", ("code", "name", "date", "open", "high", "low", "close", "pre_close",
                                      "volume", "amount"), index_rows)

    # ---------------------------------------------------------- shareholder counts
    hrng = _rng(seed, 7)
    hold_rows, hold_codes, hold_decreasing = [], [], []
    for s in stocks:
        if len(s.pos) < 3 or hrng.random() > 0.8:
            continue
        step = int(hrng.integers(10, 20))
        offset = int(hrng.integers(0, step))
        rec = [int(k) for k in s.pos[offset::step]]
        if rec and rec[-1] != int(s.pos[-1]) and hrng.random() < 0.5:
            rec.append(int(s.pos[-1]))
        if len(rec) < 1:
            continue
        base = float(hrng.uniform(8e3, 3e5))
        walk = base * np.cumprod(1 + hrng.normal(0, 0.05, len(rec)))
        if hrng.random() < 0.35 and len(rec) >= 3:
            walk[-3:] = walk[-3] * np.array([1.0, 0.93, 0.85])
            walk[-1] = min(walk[-1], float(walk.min()) * 0.98)
            hold_decreasing.append(s.code)
        holders = np.round(walk)
        prev = np.concatenate([[holders[0]], holders[:-1]])
        share = 1e8 * (1 + s.i % 17)
        price = np.array([closes[s.i, k] for k in rec])
        avg_vol = np.round(share / holders, 2)
        avg_amt = np.round(avg_vol * price, 2)
        chg = np.round((holders / prev - 1) * 100, 4)
        focus = ["非常集中", "较集中", "均匀", "较分散", "非常分散"][s.i % 5]
        for j, k in enumerate(rec):
            hold_rows.append((s.code, s.name, focus, iso_days[k], iso_plus5[k],
                              float(holders[j]), float(chg[j]), float(avg_vol[j]), float(-chg[j]),
                              float(price[j]), float(avg_amt[j]), round(40 + s.i % 30 * 1.1, 4),
                              round(30 + s.i % 25 * 1.3, 4)))
        hold_codes.append(s.code)
    loader.insert("stock_hold_number", ("code", "name", "hold_focus", "date", "notice_date", "holder_num",
                                        "holder_num_ratio", "avg_volume_pa", "avg_volume_pa_ratio", "price",
                                        "avg_amount_pa", "top_ten_ratio_total", "top_ten_ratio_free"), hold_rows)

    # ---------------------------------------------------------- financial tables
    qrng = _rng(seed, 8)
    first_q = dt.date(sessions[main_start].year - 1, 12, 31)
    quarters = []
    y, qm = first_q.year, 12
    last_day = sessions[latest]
    end_q = (last_day.year, (last_day.month + 2) // 3 * 3)
    while (y, qm) <= end_q:
        quarters.append(dt.date(y, qm, {3: 31, 6: 30, 9: 30, 12: 31}[qm]))
        qm += 3
        if qm > 12:
            y, qm = y + 1, 3
    nq = len(quarters)
    fin_candidates = [s for s in stocks if not s.is_delist]
    growth_codes = [s.code for s in fin_candidates[::max(1, len(fin_candidates) // (5 if size == "tiny" else 120))]]
    boundary_code = next(s.code for s in fin_candidates if s.code not in growth_codes and s.code != "000001")
    quarter_rows, report_rows = [], []
    q_cols = models.QUARTER_FIGURES
    r_cols = models.REPORT_FIGURES
    nf = len(fin_candidates)
    shape = (nf, nq)

    def draw(kind, lo, hi):
        return getattr(qrng, kind)(lo, hi, shape)

    rev = qrng.uniform(1e8, 5e10, (nf, 1)) * np.cumprod(1 + qrng.normal(0.02, 0.1, shape), axis=1)
    margin = draw("uniform", 5, 60)
    tb = draw("normal", 10, 40)
    kf_tb = draw("normal", 5, 60)
    growth_rows = np.array([s.code in growth_codes for s in fin_candidates])
    tb[growth_rows, -3:] = qrng.uniform(120, 300, (int(growth_rows.sum()), 3))
    kf_tb[growth_rows, -3:] = qrng.uniform(120, 300, (int(growth_rows.sum()), 3))
    margin[growth_rows, -3:] = qrng.uniform(15, 60, (int(growth_rows.sum()), 3))
    b_row = [k for k, s in enumerate(fin_candidates) if s.code == boundary_code][0]
    tb[b_row, -1], kf_tb[b_row, -1], margin[b_row, -1] = 50.0, 60.0, 30.0
    profit = rev * margin / 100 * draw("uniform", 0.2, 0.6)
    figures = {
        "eps_jb": profit / 1e9, "eps_kf": profit / 1.1e9, "eps_xs": profit / 1.05e9,
        "bps": draw("uniform", 1, 20), "capital_reserve_ps": draw("uniform", 0, 5),
        "unassign_profit_ps": draw("uniform", 0, 8), "net_cash_ps": draw("normal", 0.5, 1),
        "total_operate_revenue": rev, "gross_profit": rev * margin / 100,
        "parent_net_profit": profit, "kf_net_profit": profit * 0.95,
        "total_operate_revenue_tb": tb, "parent_net_profit_tb": kf_tb + 3, "kf_net_profit_tb": kf_tb,
        "total_operate_revenue_hb": draw("normal", 3, 15), "parent_net_profit_hb": draw("normal", 3, 25),
        "kf_net_profit_hb": draw("normal", 3, 25), "roe_jzc": draw("uniform", -5, 25),
        "roe_zzc": draw("uniform", -2, 12), "gross_profit_ratio": margin, "net_profit_ratio": margin * 0.4,
        "yszk_to_tor_ratio": draw("uniform", 0, 1), "xsjxjl_to_tor_ratio": draw("uniform", 0.5, 1.3),
        "jyjxjl_to_tor_ratio": draw("uniform", -0.2, 0.4), "tax_rate": draw("uniform", 5, 25),
        "current_ratio": draw("uniform", 0.5, 4), "quick_ratio": draw("uniform", 0.3, 3),
        "cash_flow_ratio": draw("uniform", -0.5, 1), "debt_to_asset_ratio": draw("uniform", 10, 90),
        "equity_multiplier": draw("uniform", 1, 8), "equity_ratio": draw("uniform", 0.1, 6),
        "zzc_zzts": draw("uniform", 200, 2000), "ch_zzts": draw("uniform", 10, 400),
        "yszk_zzts": draw("uniform", 5, 200), "zzc_zzl": draw("uniform", 0.1, 2),
        "ch_zzl": draw("uniform", 1, 20), "yszk_zzl": draw("uniform", 1, 40),
    }
    for key in figures:
        digits = 2 if key in ("total_operate_revenue_tb", "kf_net_profit_tb", "gross_profit_ratio") else 4
        figures[key] = np.round(figures[key], digits).ravel().tolist()
    codes_col = [s.code for s in fin_candidates for _ in range(nq)]
    names_col = [s.name for s in fin_candidates for _ in range(nq)]
    q_iso = [_iso(q) for q in quarters]
    report_col = q_iso * nf
    notice_col = [_iso(q + dt.timedelta(days=30 + (s.i % 60))) for s in fin_candidates for q in quarters]
    quarter_rows = list(zip(codes_col, names_col, report_col, *[figures[c] for c in q_cols]))
    report_rows = list(zip(codes_col, names_col, report_col, notice_col, *[figures[c] for c in r_cols]))
    loader.insert("stock_financial_quarter", ("code", "name", "report_date", *q_cols), quarter_rows)
    loader.insert("stock_financial_report", ("code", "name", "report_date", "notice_date", *r_cols), report_rows)
    loader.close()
    for ix in indexes:
        ix.create(engine)
    engine.dispose()

    # ---------------------------------------------------------- update logs
    # Only the logs and leftovers looked at before: one written since is left alone.
    os.makedirs(logs_folder, exist_ok=True)
    for path in leftovers + [os.path.join(logs_folder, entry) for entry in old_logs]:
        with contextlib.suppress(FileNotFoundError):
            os.remove(path)
    umask = os.umask(0)
    os.umask(umask)
    for day in ymd_days:
        _write_whole(os.path.join(logs_folder, f"{day}_updatelog.json"), _UPDATE_LOG_TEXT, 0o666 & ~umask)

    # ---------------------------------------------------------- manifest
    run_list = []
    for s, idxs in runs:
        run_list.append({"code": s.code, "start": _ymd(sessions[idxs[0]]), "end": _ymd(sessions[idxs[-1]]),
                         "length": len(idxs)})
    run_list.sort(key=lambda r: (r["end"], r["code"]))
    latest_day = _ymd(sessions[latest])
    listed = [s for s in stocks if not s.is_delist]
    window_start = latest - 59
    manifest = {
        "url": models.shown_url(url),
        "size": size,
        "seed": seed,
        "start_date": spec["start"],
        "latest_trade_day": latest_day,
        "main_start": _ymd(sessions[main_start]),
        "sessions": [_ymd(d) for d in sessions],
        "years": years,
        "window_60_start": _ymd(sessions[window_start]),
        "codes": [s.code for s in stocks],
        "listed_codes": [s.code for s in listed],
        "delisted_codes": [s.code for s in stocks if s.is_delist],
        "st_codes": [s.code for s in stocks if "ST" in s.name],
        "delisting_codes": [s.code for s in stocks if "退" in s.name],
        "new_codes": [s.code for s in listed if s.first >= window_start],
        "just_not_new_codes": [s.code for s in stocks if "just_not_new" in s.roles],
        "suspended_codes": [s.code for s in listed if len(s.pos) == 0 or s.pos[-1] != latest],
        "mid_suspended_codes": [s.code for s in stocks if "mid_suspended" in s.roles],
        "long_history_codes": [s.code for s in stocks if "long_history" in s.roles],
        "names": {s.code: s.name for s in stocks},
        "first_dates": {s.code: _ymd(sessions[s.first]) for s in stocks},
        "last_dates": {s.code: _ymd(sessions[int(s.pos[-1])]) for s in stocks if len(s.pos)},
        "limit_ratio": {s.code: s.lim for s in stocks},
        "board_codes": {b: [s.code for s in stocks if s.board == b] for b in ("main", "growth", "star", "bj")},
        "limit_up_examples": manifest_ups,
        "limit_down_examples": manifest_downs,
        "limit_up_runs": run_list,
        "latest_limit_up_codes": sorted(u["code"] for u in manifest_ups if u["date"] == latest_day),
        "latest_limit_down_codes": sorted(u["code"] for u in manifest_downs if u["date"] == latest_day),
        "year_boundary_runs": [r for r in run_list if r["start"][:4] != r["end"][:4]],
        "one_price_limit_examples": one_price,
        "factor_events": factor_events,
        "factor_codes": [e["code"] for e in factor_events],
        "unit_factor_codes": sorted({r[0] for r in factor_rows} - {e["code"] for e in factor_events}
                                    - {s.code for s in stocks if s.factor_mode == "bad"}),
        "no_factor_codes": [s.code for s in stocks if s.factor_mode == "none"],
        "bad_factor_codes": [s.code for s in stocks if s.factor_mode == "bad"],
        "bad_factor_dates": {s.code: r.split(":")[1] for s in stocks for r in s.roles if r.startswith("bad_factor:")},
        "industries": industries,
        "concepts": concepts,
        "unnamed_industry_codes": [industries["-"]["code"]],
        "unnamed_concept_codes": [concepts["-"]["code"]],
        "provinces": {p: [s.code for s in stocks if s.province == p] for p in _PROVINCES},
        "futures": dict(_FUTURES),
        "indexes": dict(_INDEXES),
        "zero_pre_close": zero_pre,
        "hold_number_codes": hold_codes,
        "hold_number_decreasing_codes": hold_decreasing,
        "financial_report_dates": [_ymd(q) for q in quarters],
        "financial_growth_codes": growth_codes,
        "financial_boundary_code": boundary_code,
        "dividend_codes": sorted({r[0] for r in dividend_rows}),
        "null_ex_date_codes": null_ex,
        "row_counts": dict(sorted(loader.counts.items())),
        "update_log_keys": list(_UPDATE_LOG_BODY),
    }
    _write_whole(os.path.join(home, "market_manifest.json"),
                 json.dumps(manifest, ensure_ascii=False, separators=(",", ":")), 0o666 & ~umask)
    return manifest


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Generate the synthetic quorvel market.")
    parser.add_argument("--size", choices=sorted(SIZES), default="tiny")
    parser.add_argument("--url", default=None,
                        help="SQLAlchemy URL (default: QUORVEL_DB_URL or the SQLite default); for MariaDB "
                             "or MySQL name the driver mysqlclient: mysql+mysqldb://USER@HOST/DB?charset=utf8mb4")
    parser.add_argument("--home", default=None, help="data folder for logs and manifest (default: QUORVEL_HOME)")
    parser.add_argument("--seed", type=int, default=20240628)
    parser.add_argument("--replace", action="store_true",
                        help="replace the package's tables and the update logs there even when the generator "
                             "did not make them (by default it then stops, touching nothing)")
    args = parser.parse_args(argv)
    home = args.home or os.environ.get("QUORVEL_HOME") or os.path.join(os.path.expanduser("~"), ".quorvel")
    url = (args.url or os.environ.get("QUORVEL_DB_URL")
           or "sqlite:///" + os.path.join(os.path.abspath(home), "quorvel.db"))
    setting = "--url" if args.url else "QUORVEL_DB_URL"
    began = time.perf_counter()
    try:
        models.check_url(url, setting)
        manifest = generate(url, args.size, home, seed=args.seed, setting=setting, replace=args.replace)
    except (models.DatabaseURLError, models.DatabaseSettingError, ForeignMarketError) as exc:
        parser.exit(1, f"market_gen: {exc}.\n")
    except sqlalchemy.exc.OperationalError as exc:
        reason = " ".join(str(exc.orig).split())
        parser.exit(1, f"market_gen: the database on {models.shown_host(url)} cannot be used: {reason}.\n")
    took = time.perf_counter() - began
    rows = sum(manifest["row_counts"].values())
    print(f"{args.size} market: {len(manifest['codes'])} stocks, {len(manifest['sessions'])} sessions, "
          f"{rows} rows, latest trade day {manifest['latest_trade_day']}, {took:.1f} s")
    run_url = run_url_for(url)
    if sqlalchemy.engine.make_url(run_url).get_driver_name() != sqlalchemy.engine.make_url(url).get_driver_name():
        print("The runs read this database faster through mysqlclient (rows decoded in C; PyMySQL "
              "decodes them in pure Python, about a third of a publication run).")
    shown = models.shown_url(run_url)
    print(f"Run with: QUORVEL_HOME={os.path.abspath(home)} QUORVEL_DB_URL='{shown}' python -m quorvel publish")
    return 0


def run_url_for(url: str) -> str:
    """The URL the runs should use for the market at ``url``: for MariaDB and
    MySQL the driver mysqlclient (``mysql+mysqldb``) when it can be imported,
    PyMySQL otherwise; any other URL as it is."""
    url_obj = sqlalchemy.engine.make_url(url)
    if url_obj.get_backend_name() not in ("mysql", "mariadb"):
        return url
    from tools.mariadb_harness import driver

    wanted = f"{url_obj.get_backend_name()}+{driver()}"
    if url_obj.drivername == wanted:
        return url
    return url_obj.set(drivername=wanted).render_as_string(hide_password=False)


if __name__ == "__main__":
    sys.exit(main())
