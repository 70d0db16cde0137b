"""The whole publication run on odd data: a private SQLite copy of the tiny
market is changed with SQL (a missing or infinite close in the index, futures
and board tables, zero stock prices, a stock without a name, a day's row
repeated with the same or other figures), and
``python -m quorvel publish`` runs on it in a process of its own.  Each run
must complete: the day's log strict JSON, marked updated and figured, and the
member whose figures form no ratio left out of the rankings of the run date.

The cases are grouped into a few runs (a whole run takes several seconds);
the cases of one run change different tables, so each one's effect is seen on
its own."""
from __future__ import annotations

import json
import os
import shutil
import sqlite3
import subprocess
import sys
from dataclasses import dataclass, field

import pytest

from tools.market_gen import generate

SEED = 20240628
RUN_DATE = "20240628"
RUN_DAY = "2024-06-28"  # as the generator stores dates
RUN_WEEK = "20240624-20240628"
RUN_MONTH = "6"
INF = float("inf")


@pytest.fixture(scope="module")
def tiny_sqlite(tmp_path_factory):
    """The tiny market in a SQLite file with its update logs, once for the module."""
    home = tmp_path_factory.mktemp("odd-market")
    manifest = generate(f"sqlite:///{home}/market.db", "tiny", str(home), seed=SEED)
    assert manifest["latest_trade_day"] == RUN_DATE
    return home, manifest


@dataclass
class Odd:
    """One odd row: `values` set on the row of `code` dated `day` (every row of
    the code when None) in `table`.  `calendar` names the hot-cold calendar
    whose run-date rankings must leave the member out; `line` is the warning
    that names the left-out bar (None: no bar is left out)."""
    table: str
    code: str
    day: str | None
    values: dict
    calendar: str | None = None
    line: str | None = None
    checks: list = field(default_factory=list)
    # The calendar's rankings the member is left out of: every one of the run
    # date, or only those of the windows longer than the run date itself.
    windows_only: bool = False
    # The row is not changed but repeated: a second row of `code` dated `day`
    # is added, with `values` set on it.
    repeat: bool = False


def no_part(code, day, fault="finite", what="a price"):
    return f"{code}: {what} on {day.replace('-', '')} is not a {fault} number; " \
           "that bar takes no part in the rankings."


def no_compound(code):
    """The start of the line naming a member left out of one window's ranking
    (the window's first session follows)."""
    return f"{code}: the compounded change from "


def same_rows(code, table):
    return f"{code}: {table} holds 2 rows with the same figures on {RUN_DATE}; that day is counted once."


def other_rows(code, table):
    """The start of the line naming the two rows (their figures follow)."""
    return f"{code}: {table} holds two different rows on {RUN_DATE} ("


def board_code(manifest, kind, name):
    return manifest[kind][name]["code"]


def stocks(manifest, count):
    """Listed stocks of the builders' default universe."""
    gone = set().union(*(manifest[k] for k in ("st_codes", "suspended_codes", "delisting_codes",
                                                "new_codes")))
    return [c for c in manifest["listed_codes"] if c not in gone][:count]


def odd_rows(kind, manifest):
    """The odd rows of one run."""
    if kind in ("missing closes", "infinite closes"):
        bad = None if kind == "missing closes" else INF
        fault = "finite"
        industry = board_code(manifest, "industries", "化学制药")
        concept = board_code(manifest, "concepts", "人工智能")
        return [
            Odd("index_trade_day", "1.000001", RUN_DAY, {"close": bad}, "hot_cold_index_table",
                no_part("1.000001", RUN_DAY, fault)),
            Odd("future_trade_day", "RB0", RUN_DAY, {"close": bad}, "hot_cold_future_table",
                no_part("RB0", RUN_DAY, fault)),
            # A board's day is ranked by its change ratio.
            Odd("stock_industry_trade_day", industry, RUN_DAY, {"close": bad, "change_ratio": bad},
                "hot_cold_industry_table", no_part(industry, RUN_DAY, fault, "a change ratio")),
            Odd("stock_concept_trade_day", concept, RUN_DAY, {"close": bad, "change_ratio": bad},
                "hot_cold_concept_table", no_part(concept, RUN_DAY, fault, "a change ratio")),
        ]
    if kind == "zero stock prices":
        amplitude, wave = stocks(manifest, 2)
        earlier = manifest["sessions"][-5]
        earlier_day = f"{earlier[:4]}-{earlier[4:6]}-{earlier[6:]}"
        return [
            # The amplitude divides by the previous close, or the close when that is 0.
            Odd("stock_trade_day_2024", amplitude, RUN_DAY,
                {"close": 0.0, "pre_close": 0.0, "high": 12.5, "low": 11.0}, "hot_cold_stock_table",
                no_part(amplitude, RUN_DAY, "positive"), ["distribution"]),
            # A wave divides by its start close.
            Odd("stock_trade_day_2024", wave, earlier_day, {"close": 0.0}, None,
                no_part(wave, earlier_day, "positive"), ["waves"]),
        ]
    if kind == "overflowing stock ratios":
        high, low, tiny, pre, wide = stocks(manifest, 5)
        earlier = manifest["sessions"][-5]
        earlier_day = f"{earlier[:4]}-{earlier[4:6]}-{earlier[6:]}"
        return [
            # Two finite amplitudes near the largest double: their sum overflows,
            # their mean does not; no bar is left out.
            *(Odd("stock_trade_day_2024", wide, day, {"high": 1.5e308, "pre_close": 150.0},
                  checks=["amplitude"]) for day in (earlier_day, RUN_DAY)),
            # Finite figures whose amplitude is not a finite number.
            Odd("stock_trade_day_2024", high, RUN_DAY, {"high": 1e308}, None,
                no_part(high, RUN_DAY, what="an amplitude")),
            Odd("stock_trade_day_2024", low, RUN_DAY, {"low": 1e308}, None,
                no_part(low, RUN_DAY, what="an amplitude")),
            # A rise from the smallest positive close has no finite ratio.
            Odd("stock_trade_day_2024", tiny, earlier_day, {"close": 5e-324}, None,
                no_part(tiny, earlier_day, what="a wave ratio"), ["waves"]),
            # Nor has the day's change over the smallest previous close; the
            # bar is read by the character, distribution and calendar tables.
            Odd("stock_trade_day_2024", pre, RUN_DAY, {"pre_close": 5e-324}, "hot_cold_stock_table",
                no_part(pre, RUN_DAY, what="a change"), ["distribution"]),
        ]
    if kind == "overflowing board ratios":
        industry = board_code(manifest, "industries", "化学制药")
        concept = board_code(manifest, "concepts", "人工智能")
        before = manifest["sessions"][-2]
        before_day = f"{before[:4]}-{before[4:6]}-{before[6:]}"
        rows = [
            Odd("index_trade_day", "1.000001", RUN_DAY, {"pre_close": 5e-324}, "hot_cold_index_table",
                no_part("1.000001", RUN_DAY, what="a change")),
            Odd("future_trade_day", "RB0", RUN_DAY, {"close": 1e308, "pre_close": 1e-3},
                "hot_cold_future_table",
                no_part("RB0", RUN_DAY, what="a change")),
        ]
        # Each day's ratio is finite, their product over two sessions is not:
        # the board takes no part in the rankings of the windows holding both.
        for table, code, calendar in (("stock_industry_trade_day", industry, "hot_cold_industry_table"),
                                      ("stock_concept_trade_day", concept, "hot_cold_concept_table")):
            rows += [Odd(table, code, day, {"change_ratio": 1e306}, calendar, no_compound(code),
                         windows_only=True)
                     for day in (before_day, RUN_DAY)]
        return rows
    if kind == "repeated rows":
        industry = board_code(manifest, "industries", "化学制药")
        concept = board_code(manifest, "concepts", "人工智能")
        return [
            # The same figures twice (a column no ranking reads aside): the day
            # counts once.
            Odd("index_trade_day", "1.000001", RUN_DAY, {}, None,
                same_rows("1.000001", "index_trade_day"), repeat=True),
            Odd("stock_concept_trade_day", concept, RUN_DAY, {"volume": 1.0}, None,
                same_rows(concept, "stock_concept_trade_day"), repeat=True),
            # Other figures for the same day: that day takes no part.
            Odd("future_trade_day", "RB0", RUN_DAY, {"close": 1.0}, "hot_cold_future_table",
                other_rows("RB0", "future_trade_day"), repeat=True),
            Odd("stock_industry_trade_day", industry, RUN_DAY, {"change_ratio": 9.75},
                "hot_cold_industry_table", other_rows(industry, "stock_industry_trade_day"), repeat=True),
        ]
    if kind == "missing stock name":
        [code] = stocks(manifest, 1)
        # A gap in the data: the stock goes on as one with an empty name.
        return [Odd("stock_simple_info", code, None, {"name": None}, checks=["bucketed"])]
    raise AssertionError(kind)


def apply(db_path, rows):
    with sqlite3.connect(db_path) as conn:
        for row in rows:
            if row.repeat:
                columns = [c[1] for c in conn.execute(f'PRAGMA table_info("{row.table}")') if c[1] != "id"]
                listed = ", ".join(f'"{c}"' for c in columns)
                copied = conn.execute(f'INSERT INTO "{row.table}" ({listed}) SELECT {listed} '
                                      f'FROM "{row.table}" WHERE code = ? AND date = ?', [row.code, row.day])
                assert copied.rowcount == 1, row
                if row.values:
                    sets = ", ".join(f'"{n}" = ?' for n in row.values)
                    conn.execute(f'UPDATE "{row.table}" SET {sets} WHERE rowid = ?',
                                 [*row.values.values(), copied.lastrowid])
                continue
            names = list(row.values)
            sets = ", ".join(f'"{n}" = ?' for n in names)
            where = "code = ?" if row.day is None else "code = ? AND date = ?"
            params = [row.values[n] for n in names] + [row.code] + ([row.day] if row.day else [])
            changed = conn.execute(f'UPDATE "{row.table}" SET {sets} WHERE {where}', params).rowcount
            assert changed >= 1, row


def strict_json(text):
    def refuse(token):
        raise ValueError(f"the log holds the bare token {token}")

    return json.loads(text, parse_constant=refuse)


def run_date_rankings(calendar):
    """The rankings of a hot-cold calendar whose windows end on the run date
    (the run date closes a week and a month in the tiny market)."""
    out = {key: value for key, value in calendar.items() if key.startswith("near_")}
    out["week"] = calendar["week"][RUN_WEEK]
    out["month"] = calendar["month"][RUN_MONTH]
    if "day" in calendar:
        out["day"] = calendar["day"][RUN_DATE]
    return out


def member_name(row, manifest):
    if row.table == "index_trade_day":
        return manifest["indexes"][row.code]
    if row.table == "future_trade_day":
        return manifest["futures"][row.code]
    if row.table.startswith("stock_trade_day"):
        return manifest["names"][row.code]
    kind = "industries" if row.table == "stock_industry_trade_day" else "concepts"
    [name] = [n for n, board in manifest[kind].items() if board["code"] == row.code]
    return name


@pytest.mark.slow
@pytest.mark.parametrize("kind", ["missing closes", "infinite closes", "zero stock prices",
                                  "overflowing stock ratios", "overflowing board ratios",
                                  "repeated rows", "missing stock name"])
def test_the_publication_run_completes_on_odd_data(tiny_sqlite, tmp_path, python_env, kind):
    source, manifest = tiny_sqlite
    home = tmp_path / "home"
    home.mkdir()
    shutil.copy(source / "market.db", home / "market.db")
    shutil.copytree(source / "db_logs", home / "db_logs")
    rows = odd_rows(kind, manifest)
    apply(home / "market.db", rows)

    env = dict(python_env, QUORVEL_HOME=str(home), QUORVEL_DB_URL=f"sqlite:///{home}/market.db",
               QUORVEL_LATEST_TRADE_DAY=RUN_DATE, QUORVEL_START_DATE=manifest["start_date"],
               MPLBACKEND="Agg")
    with open(tmp_path / "out.txt", "wb") as out, open(tmp_path / "err.txt", "wb") as err:
        proc = subprocess.run([sys.executable, "-m", "quorvel", "publish"], env=env, cwd=tmp_path,
                              stdout=out, stderr=err, timeout=300)
    stderr = (tmp_path / "err.txt").read_text(encoding="utf-8", errors="replace")
    assert proc.returncode == 0, stderr[-3000:]

    text = (home / "strategy_logs" / f"{RUN_DATE}_strategylog.json").read_text(encoding="utf-8")
    log = strict_json(text)
    assert log["updated"] is True and log["figured"] is True

    lines = stderr.splitlines()
    for row in rows:
        if row.line:
            # The message of each line, after the logger's time, level and process.
            said = [line.split("] ", 1)[-1] for line in lines if row.line in line]
            assert said, row
            # Once in the run, however many tables read the bar (a left-out
            # member's window is named once per window).
            assert len(said) == len(set(said)), said
            if not row.windows_only:
                assert len(said) == 1, said
        if row.calendar:
            name = member_name(row, manifest)
            for key, ranking in run_date_rankings(log[row.calendar]).items():
                assert ranking, (row.calendar, key)
                if row.windows_only and key == "day":
                    continue
                assert name not in ranking, (row.calendar, key)
        buckets = {label: codes for label, codes in log["trade_distribution_code"].items()
                   if label != "updated"}
        if "distribution" in row.checks:
            # Every other stock of the day lies in some bucket; this one in none.
            assert not any(row.code in codes for codes in buckets.values())
        if "bucketed" in row.checks:
            assert any(row.code in codes for codes in buckets.values())
        if "amplitude" in row.checks:
            name = manifest["names"][row.code]
            assert name in log["top_10_amplitude"]["average_amplitude"]
        if "waves" in row.checks:
            day = row.day.replace("-", "")
            for table in ("stock_wave_up", "stock_wave_down"):
                waves = log[table]
                for name, code in waves["code"].items():
                    if code == row.code:
                        assert day not in (waves["date_start"][name], waves["date_end"][name])
