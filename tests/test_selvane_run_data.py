"""What the publication reads from the market: one row per member and day in
the compounded change ranks, whatever the board, futures and index tables
hold twice; and a run date without stock bars refused before any entry is
stored."""
import datetime as dt
import json
import os
import shutil

import numpy as np
import pandas as pd
import pytest
import sqlalchemy as sa

from quorvel.dataManagement import tabulon
from quorvel.tradeStrategy import selvane
from quorvel.utils import utils

NAN = float("nan")
END = dt.datetime(2024, 6, 28)
START = dt.datetime(2024, 6, 3)


@pytest.fixture
def pub(market_log_dirs):
    return selvane.publishStrategy(save_json=True)


def warnings(logger):
    return [text for level, text in logger.lines if level == "warning"]


# --------------------------------------------------------------------------- repeated rows in the market

@pytest.fixture
def repeat_rows(db_url):
    """Inserts copies of stored rows (every column but the id, some changed
    on request) and removes them after the test."""
    engine = sa.create_engine(db_url)
    added = []

    def repeat(table, code, day, **changes):
        with engine.begin() as conn:
            row = conn.execute(sa.text(f"SELECT * FROM {table} WHERE code = :code AND date = :day"),
                               {"code": code, "day": day}).mappings().first()
            assert row is not None, (table, code, day)
            values = {k: v for k, v in row.items() if k != "id"}
            values.update(changes)
            names = ", ".join(values)
            params = ", ".join(f":{k}" for k in values)
            conn.execute(sa.text(f"INSERT INTO {table} ({names}) VALUES ({params})"), values)
            new_id = conn.execute(sa.text(f"SELECT MAX(id) FROM {table}")).scalar()
        added.append((table, new_id))
        return dict(values)

    yield repeat
    with engine.begin() as conn:
        for table, row_id in added:
            conn.execute(sa.text(f"DELETE FROM {table} WHERE id = :id"), {"id": row_id})
    engine.dispose()


TABLES = [("stock_industry_trade_day", "change_ratio"), ("stock_concept_trade_day", "change_ratio"),
          ("future_trade_day", "close"), ("index_trade_day", "pre_close")]


@pytest.mark.parametrize("table_name, figure", TABLES)
def test_a_repeated_day_in_the_market_is_compounded_once(pub, logger, repeat_rows, table_name, figure):
    before = pub.getTradeDayChangeRankBetweenDate(table_name, START, END, 3)
    ranked = "code" if table_name.startswith("stock_") else "name"
    top = before.iloc[0]
    code = top["code"]
    # The strongest member's last day and first day of the window, each stored twice.
    repeat_rows(table_name, code, END.date())
    rows = tabulon.tabulon().loadTableContentByDate(table_name, START, END)
    own_days = sorted(pd.to_datetime(rows.loc[rows["code"] == code, "date"]))
    repeat_rows(table_name, code, own_days[0].date())

    logger.lines.clear()
    after = pub.getTradeDayChangeRankBetweenDate(table_name, START, END, 3)
    # The same ranking, the same compounded ratios (the row kept may be either copy).
    pd.testing.assert_frame_equal(after.drop(columns="id"), before.drop(columns="id"))
    assert after.iloc[0][ranked] == top[ranked]
    assert sorted(warnings(logger)) == sorted(
        f"{code}: {table_name} holds 2 rows with the same figures on {day:%Y%m%d}; that day is counted once."
        for day in (END, own_days[0]))

    # A repeat that gives the day other figures leaves its change unknown: the
    # day takes no part, and one warning names the rows.
    stored = repeat_rows(table_name, code, END.date(), **{figure: 1.0 + 2 * abs(float(top[figure]))})
    logger.lines.clear()
    changed = pub.getTradeDayChangeRankBetweenDate(table_name, START, END, 3)
    assert code not in set(changed["code"]) and len(changed) == len(before)
    [warned] = [text for text in warnings(logger) if "different" in text]
    assert warned.startswith(f"{code}: {table_name} holds two different rows on 20240628 (")
    assert warned.endswith("); that day takes no part in the rankings.")
    assert f"{figure} {float(stored[figure])!r}" in warned  # both rows' figures are shown


def test_the_hot_industry_day_shows_a_repeated_day_once(pub, repeat_rows):
    """The published day ranking: a board's ratio stored twice is not squared."""
    first = pub.getIndustryHotTable(num_tr=6, save_file=False)
    day = first["day"][pub.use_date]
    top_name, top_ratio = next(iter(day.items()))
    top = pub.getTradeDayChangeRankBetweenDate("stock_industry_trade_day", END, END, 6).iloc[0]
    assert top_ratio == pytest.approx(float(top["cumprod_change_ratio"]))
    repeat_rows("stock_industry_trade_day", top["code"], END.date())
    again = selvane.publishStrategy(save_json=True).getIndustryHotTable(num_tr=6, save_file=False)
    assert again["day"][pub.use_date] == day
    assert again == first


def frame_of(rows, close_rule):
    """Rows (code, date, first, second, name) of a board table (percent in
    change_ratio) or of a futures or index table (close, pre_close)."""
    out = []
    for i, (code, day, a, b) in enumerate(rows):
        row = {"id": i, "code": code, "date": dt.date.fromisoformat(day)}
        if close_rule:
            row.update(name=f"{code}-{i}", close=a, pre_close=b)
        else:
            row.update(change_ratio=a)
        out.append(row)
    return pd.DataFrame(out)


def same_figures(code, day):
    return lambda table: f"{code}: {table} holds 2 rows with the same figures on {day}; that day is counted once."


def other_figures(code, day, first, second):
    return lambda table: (f"{code}: {table} holds two different rows on {day} ({first}; {second}); "
                          "that day takes no part in the rankings.")


@pytest.mark.parametrize("table_name, rows, expected, lines", [
    # The same day of P twice: 1.0159, not 1.0159 ** 2.
    ("stock_industry_trade_day", [("P", "2024-06-28", 1.59, None), ("Q", "2024-06-28", 1.0, None),
                                  ("P", "2024-06-28", 1.59, None)],
     [("P", 1.0159), ("Q", 1.01)], [same_figures("P", "20240628")]),
    # Over two days, each of P's days twice; a missing change twice is no figure at all.
    ("stock_industry_trade_day", [("P", "2024-06-27", 2.5, None), ("P", "2024-06-28", -2.0, None),
                                  ("P", "2024-06-27", 2.5, None), ("P", "2024-06-28", -2.0, None),
                                  ("Q", "2024-06-28", NAN, None), ("Q", "2024-06-28", NAN, None)],
     [("P", 1.025 * 0.98)], [same_figures("P", "20240627"), same_figures("P", "20240628")]),
    # An excluded concept repeated with other figures plays no part.
    ("stock_concept_trade_day", [("BK0815", "2024-06-28", 5.0, None), ("BK0815", "2024-06-28", 6.0, None),
                                 ("BK0001", "2024-06-28", 1.0, None)],
     [("BK0001", 1.01)], []),
    # Futures: the same close and pre_close under another name counts once.
    ("future_trade_day", [("V0", "2024-06-28", 101.0, 100.0), ("V0", "2024-06-28", 101.0, 100.0),
                          ("A0", "2024-06-28", 99.0, 100.0)],
     [("V0", 1.01), ("A0", 0.99)], [same_figures("V0", "20240628")]),
    # A copy without a previous close is no figure of the day: the other row stands alone.
    ("index_trade_day", [("0.000001", "2024-06-28", 102.0, 100.0), ("0.000001", "2024-06-28", 102.0, 0.0)],
     [("0.000001", 1.02)], []),
    # Rows of one day with other figures: that day of the member takes no
    # part, its other days do; the line names the first row and one that differs.
    ("stock_industry_trade_day", [("P", "2024-06-28", 1.59, None), ("P", "2024-06-28", 2.0, None),
                                  ("Q", "2024-06-28", 1.0, None)],
     [("Q", 1.01)], [other_figures("P", "20240628", "change_ratio 1.59", "change_ratio 2.0")]),
    ("stock_concept_trade_day", [("BK0001", "2024-06-27", 1.0, None), ("BK0001", "2024-06-28", 1.0, None),
                                 ("BK0001", "2024-06-27", 1.0, None), ("BK0001", "2024-06-27", -1.5, None)],
     [("BK0001", 1.01)], [other_figures("BK0001", "20240627", "change_ratio 1.0", "change_ratio -1.5")]),
    ("future_trade_day", [("V0", "2024-06-28", 101.0, 100.0), ("V0", "2024-06-28", 101.0, 99.0),
                          ("A0", "2024-06-28", 99.0, 100.0)],
     [("A0", 0.99)],
     [other_figures("V0", "20240628", "close 101.0, pre_close 100.0", "close 101.0, pre_close 99.0")]),
])
def test_repeated_rows_of_a_day(pub, monkeypatch, logger, table_name, rows, expected, lines):
    close_rule = table_name in ("future_trade_day", "index_trade_day")
    frame = frame_of(rows, close_rule)
    monkeypatch.setattr(tabulon.tabulon, "loadTableContentByDate", lambda self, name, s, e: frame.copy())
    got = pub.getTradeDayChangeRankBetweenDate(table_name, dt.datetime(2024, 6, 27), END, len(expected))
    got = got.head(len(expected))
    assert list(got["code"]) == [c for c, _ in expected]
    np.testing.assert_allclose(got["cumprod_change_ratio"].to_numpy(),
                               np.array([v for _, v in expected], dtype=float), rtol=0, atol=1e-15)
    if close_rule:  # the first row read is the one kept
        assert all(name.endswith("-0") or not name.startswith("V0") for name in got["name"])
    repeats = [text for text in warnings(logger) if f": {table_name} holds " in text]
    assert sorted(repeats) == sorted(line(table_name) for line in lines)


# --------------------------------------------------------------------------- figures that form no ratio

INF = float("inf")


def no_part(code, day, what="a price", fault="finite"):
    return f"{code}: {what} on {day} is not a {fault} number; that bar takes no part in the rankings."


@pytest.mark.parametrize("table_name, rows, expected, logged", [
    # A missing, infinite or non-positive close, or a missing or negative previous close.
    ("index_trade_day", [("A", "2024-06-28", NAN, 100.0), ("B", "2024-06-28", 101.0, 100.0)],
     [("B", 1.01)], [no_part("A", "20240628")]),
    ("future_trade_day", [("A", "2024-06-28", INF, 100.0), ("B", "2024-06-28", 101.0, 100.0)],
     [("B", 1.01)], [no_part("A", "20240628")]),
    ("future_trade_day", [("A", "2024-06-28", 0.0, 100.0), ("B", "2024-06-28", 101.0, 100.0)],
     [("B", 1.01)], [no_part("A", "20240628", fault="positive")]),
    ("index_trade_day", [("A", "2024-06-28", 99.0, -100.0), ("B", "2024-06-28", 101.0, 100.0),
                         ("C", "2024-06-28", 99.0, NAN)],
     [("B", 1.01)], [no_part("A", "20240628", fault="positive"), no_part("C", "20240628")]),
    ("stock_trade_day_2024", [("600000", "2024-06-28", -1.0, 10.0), ("600001", "2024-06-28", 10.1, 10.0)],
     [("600001", 1.01)], [no_part("600000", "20240628", fault="positive")]),
    # A member whose earlier day cannot count has no ratio over the window either way:
    # only the days it has are compounded.
    ("index_trade_day", [("A", "2024-06-27", INF, 100.0), ("A", "2024-06-28", 102.0, 100.0),
                         ("B", "2024-06-28", 101.0, 100.0)],
     [("A", 1.02), ("B", 1.01)], [no_part("A", "20240627")]),
    # A board's change ratio missing or infinite; a repeated day's missing copy is no
    # second figure of the day, the other row stands alone.
    ("stock_industry_trade_day", [("P", "2024-06-28", NAN, None), ("Q", "2024-06-28", 1.0, None)],
     [("Q", 1.01)], [no_part("P", "20240628", "a change ratio")]),
    ("stock_concept_trade_day", [("BK0001", "2024-06-27", 1.0, None), ("BK0001", "2024-06-28", 1.0, None),
                                 ("BK0001", "2024-06-27", NAN, None), ("BK0002", "2024-06-28", -INF, None)],
     [("BK0001", 1.0201)], [no_part("BK0001", "20240627", "a change ratio"),
                            no_part("BK0002", "20240628", "a change ratio")]),
    # Finite figures whose day's change is not a finite number.
    ("index_trade_day", [("A", "2024-06-28", 101.0, 5e-324), ("B", "2024-06-28", 101.0, 100.0)],
     [("B", 1.01)], [no_part("A", "20240628", "a change")]),
    ("future_trade_day", [("A", "2024-06-28", 1e308, 1e-3), ("B", "2024-06-28", 101.0, 100.0)],
     [("B", 1.01)], [no_part("A", "20240628", "a change")]),
    # Finite daily ratios whose product over the window is not a finite number:
    # the member takes no part in that ranking.
    ("stock_industry_trade_day", [("P", "2024-06-27", 1e306, None), ("P", "2024-06-28", 1e306, None),
                                  ("Q", "2024-06-28", 1.0, None)],
     [("Q", 1.01)], ["P: the compounded change from 20240627 to 20240628 is not a finite number; "
                     "that member takes no part in that ranking."]),
    ("index_trade_day", [("A", "2024-06-27", 1e302, 100.0), ("A", "2024-06-28", 1e302, 100.0),
                         ("B", "2024-06-28", 101.0, 100.0)],
     [("B", 1.01)], ["A: the compounded change from 20240627 to 20240628 is not a finite number; "
                     "that member takes no part in that ranking."]),
])
def test_figures_that_form_no_ratio_take_no_place(pub, monkeypatch, logger, table_name, rows, expected,
                                                  logged):
    close_rule = table_name not in ("stock_industry_trade_day", "stock_concept_trade_day")
    frame = frame_of(rows, close_rule)
    monkeypatch.setattr(tabulon.tabulon, "loadTableContentByDate", lambda self, name, s, e: frame.copy())
    got = pub.getTradeDayChangeRankBetweenDate(table_name, dt.datetime(2024, 6, 27), END, 3)
    got = got.drop_duplicates("code")
    assert list(got["code"]) == [c for c, _ in expected]
    np.testing.assert_allclose(got["cumprod_change_ratio"].to_numpy(),
                               np.array([v for _, v in expected], dtype=float), rtol=1e-15, atol=0)
    assert warnings(logger) == logged


# The member whose figure is removed on the run date, by the calendar that ranks it.
MISSING_ON_THE_RUN_DATE = [
    ("index_trade_day", "close", "getIndexHotTable"),
    ("future_trade_day", "close", "getFutureHotTable"),
    ("future_trade_day", "pre_close", "getFutureHotTable"),
    ("stock_industry_trade_day", "change_ratio", "getIndustryHotTable"),
    ("stock_concept_trade_day", "change_ratio", "getConceptHotTable"),
]


@pytest.fixture
def blank_figure(db_url):
    """Sets one figure of a stored row to NULL; puts it back after the test."""
    engine = sa.create_engine(db_url)
    done = []

    def blank(table_name, column, code, day):
        table = sa.table(table_name, sa.column("code"), sa.column("date"), sa.column(column))
        where = sa.and_(table.c.code == code, table.c.date == day)
        with engine.begin() as conn:
            [old] = conn.execute(sa.select(table.c[column]).where(where)).scalars().all()
            conn.execute(sa.update(table).where(where).values({column: None}))
        done.append((table, column, where, old))

    yield blank
    with engine.begin() as conn:
        for table, column, where, old in done:
            conn.execute(sa.update(table).where(where).values({column: old}))
    engine.dispose()


def run_date_rankings(calendar, day):
    """The rankings of a calendar that end on the run date (the day's month
    and week close on it in the tiny market)."""
    out = {key: calendar[key] for key in calendar if key.startswith("near_")}
    out["week"] = calendar["week"]["20240624-20240628"]
    out["month"] = calendar["month"]["6"]
    if "day" in calendar:
        out["day"] = calendar["day"][day]
    return out


@pytest.mark.parametrize("table_name, column, builder", MISSING_ON_THE_RUN_DATE)
def test_a_missing_figure_on_the_run_date_leaves_its_member_out(pub, logger, market, blank_figure,
                                                                table_name, column, builder):
    day = market["latest_trade_day"]
    before = run_date_rankings(getattr(pub, builder)(num_tr=3, save_file=False), day)
    # The strongest member of the day's five-session ranking.
    name = next(iter(before["near_5"]))
    if table_name == "index_trade_day":
        code = {v: k for k, v in market["indexes"].items()}[name]
    elif table_name == "future_trade_day":
        code = {v: k for k, v in market["futures"].items()}[name]
    else:
        boards = market["industries" if "industry" in table_name else "concepts"]
        code = boards[name]["code"]
    blank_figure(table_name, column, code, END.date())

    logger.lines.clear()
    after = run_date_rankings(getattr(pub, builder)(num_tr=3, save_file=False), day)
    for key, ranking in after.items():
        assert name not in ranking, key
        assert ranking and all(isinstance(v, float) and np.isfinite(v) for v in ranking.values()), key
    what = "a change ratio" if column == "change_ratio" else "a price"
    # One line for the builder's whole span, however many rankings read the day.
    assert warnings(logger) == [no_part(code, day, what)]


# --------------------------------------------------------------------------- a run date without bars

def on_date(day):
    obj = selvane.publishStrategy(save_json=True)
    obj.reset(day)
    return obj


@pytest.mark.parametrize("run_date, session", [
    ("20240701", "20240701"),   # a session after the last stored bars
    ("20240706", "20240705"),   # a Saturday: the builders' session is the Friday before
])
def test_a_run_date_without_stock_bars_stores_nothing(market_log_dirs, logger, capsys, run_date, session):
    strategy, update = market_log_dirs
    # The update log calls every table of the day updated.
    shutil.copy(update / "20240628_updatelog.json", update / f"{run_date}_updatelog.json")
    obj = on_date(run_date)
    with pytest.raises(RuntimeError) as err:
        obj.getStrategyDataAndImg()
    text = str(err.value)
    assert f"on {session} in table stock_trade_day_2024" in text
    assert f"update log of {run_date}" in text
    assert not (strategy / f"{run_date}_strategylog.json").exists()
    assert not [t for level, t in logger.lines if t.startswith("Beginning")]
    assert [key for key in obj.strategy_json if key != "updated"] == []

    # A log stored earlier keeps its bytes.
    path = strategy / f"{run_date}_strategylog.json"
    path.write_text(json.dumps({"updated": False, "kept": {"updated": True}}), encoding="utf-8")
    before = path.read_bytes()
    with pytest.raises(RuntimeError, match=f"on {session} in table stock_trade_day_2024"):
        on_date(run_date).getStrategyDataAndImg()
    assert path.read_bytes() == before


def test_a_bar_table_not_logged_as_updated_is_left_to_the_builders(market_log_dirs, logger):
    """Without the update log's word for the bar table the check does not
    read: the first builder refuses with its own warning, as on any day."""
    strategy, update = market_log_dirs
    log = json.loads((update / "20240628_updatelog.json").read_text(encoding="utf-8"))
    log["stock_trade_day"]["updated"] = False
    (update / "20240701_updatelog.json").write_text(json.dumps(log), encoding="utf-8")
    obj = on_date("20240701")
    with pytest.raises(RuntimeError, match="database table stock_trade_day is not updated"):
        obj.getStrategyDataAndImg()
    assert ("warning", "Need to update database table stock_trade_day firstly.") in logger.lines
    assert not (strategy / "20240701_strategylog.json").exists()
