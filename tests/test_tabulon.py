"""The database access object: construction and pickling, the daily bar
reader and the adjusted bars, against the tiny market on MariaDB."""
from __future__ import annotations

import datetime as dt
import pickle
import multiprocessing

import numpy as np
import pandas as pd
import pytest

from quorvel import _testing
from quorvel.dataAcquisition import models
from quorvel.dataManagement import tabulon as tbm
from quorvel.utils import utils

BAR_COLUMNS = ["code", "date", "open", "high", "low", "close", "pre_close", "volume", "amount",
               "outstand_share"]
PRICES = ["open", "high", "low", "close"]
UNADJUSTED = ["code", "date", "pre_close", "volume", "amount", "outstand_share"]
TEST_CODE = "990001"   # rows of this code are inserted and removed by the tests


@pytest.fixture(scope="module")
def db(market):
    return tbm.tabulon()


def sql_frame(sql: str, **params) -> pd.DataFrame:
    return pd.read_sql(models.sqlalchemy.text(sql), models.session.bind, params=params)


def ymd(text: str) -> dt.date:
    return dt.datetime.strptime(text, "%Y%m%d").date()


# ----------------------------------------------------------------------------- reference

def reference_factor_pair(factors: pd.DataFrame, date) -> tuple:
    """The factor pair in force on `date`: rows visited from the newest."""
    pair = (-1.0, -1.0)
    for r in range(len(factors)):
        row_date = pd.to_datetime(factors.loc[r, "date"])
        pair = (factors.loc[r, "qfq_factor"], factors.loc[r, "hfq_factor"])
        upper = pd.to_datetime("21000101") if r == 0 else pd.to_datetime(factors.loc[r - 1, "date"])
        if row_date <= date < upper:
            return pair
    return pair


def reference_adjusted(raw: pd.DataFrame, factors: pd.DataFrame, fq: str):
    """Row-by-row adjustment of the raw bars, one cell at a time."""
    bars = raw.copy()
    for index, row in raw.iterrows():
        q, h = reference_factor_pair(factors, row["date"])
        if q == -1 or h == -1:
            return None
        if fq == "hfq":
            for c in PRICES:
                bars.loc[index, c] = row[c] * h
        elif fq == "qfq":
            for c in PRICES:
                bars.loc[index, c] = row[c] / q
        else:
            for c in PRICES:
                bars.loc[index, "hfq_" + c] = row[c] * h
            for c in PRICES:
                bars.loc[index, "qfq_" + c] = row[c] / q
    return bars


# ----------------------------------------------------------------------------- object

def test_construction_reports_the_cursor_once(market, capsys):
    obj = tbm.tabulon()
    assert list(vars(obj)) == ["cursor", "non_serializable_attrs"]
    assert obj.non_serializable_attrs == ["cursor"]
    assert capsys.readouterr().out == "tabulon 不可序列化的属性: ['cursor']\n"


def test_construction_prints_nothing_when_all_pickles(market, capsys, monkeypatch):
    monkeypatch.setattr(utils, "check_serializability", lambda obj: [])
    obj = tbm.tabulon()
    assert obj.non_serializable_attrs == []
    assert capsys.readouterr().out == ""


def test_getstate_drops_only_the_listed_attributes(db):
    cursor = db.cursor
    state = db.__getstate__()
    assert state == {"non_serializable_attrs": ["cursor"]}
    assert db.cursor is cursor
    clone = pickle.loads(pickle.dumps(db))
    assert clone.non_serializable_attrs == ["cursor"]
    assert clone.cursor is not cursor
    clone.executeSqlCommand("SELECT 1")
    assert clone.cursor.fetchall()[0][0] == 1


def test_pickling_skips_a_listed_attribute_that_is_missing(market):
    obj = tbm.tabulon()
    obj.non_serializable_attrs = ["cursor", "not_there"]
    clone = pickle.loads(pickle.dumps(obj))
    assert set(vars(clone)) == {"cursor", "non_serializable_attrs"}


def _worker_read(obj, code, start, end):
    """A process-pool task as the result builders run it: its own engine and
    session for the read, a fresh cursor on the unpickled object."""
    engine, session = models.create_engine_session()
    try:
        ok, frame = obj.getStockTradeDayInfoFq(code, "qfq", start, end, session)
    finally:
        session.remove()
        engine.dispose()
    obj.executeSqlCommand("SELECT 7")
    return ok, frame, obj.cursor.fetchall()[0][0], sorted(vars(obj))


@pytest.mark.parametrize("start_method", ["fork", "spawn"])
def test_pickled_object_reads_in_a_process_pool(db, market, process_pool, start_method):
    codes = market["factor_codes"][:3]
    start, end = market["window_60_start"], market["latest_trade_day"]
    ctx = multiprocessing.get_context(start_method)
    with process_pool(2, ctx) as pool:
        futures = [pool.submit(_worker_read, db, code, start, end) for code in codes]
        results = [f.result(timeout=120) for f in futures]
    for code, (ok, frame, seven, names) in zip(codes, results):
        assert ok and seven == 7 and names == ["cursor", "non_serializable_attrs"]
        expected = db.getStockTradeDayInfoFq(code, "qfq", start, end)[1]
        pd.testing.assert_frame_equal(frame, expected, check_exact=True)


def _names_in_child(obj, codes):
    return [obj.getNameByTableCode("stock_simple_info", code) for code in codes * 5]


def test_forked_workers_read_on_connections_of_their_own(db, market, process_pool):
    # The parent's pool holds one read connection when the workers fork; they
    # read through the default session while the parent reads too, and the
    # parent keeps that connection, untouched by them, to the end.
    codes = market["listed_codes"][:8]
    models.read_engine.dispose()
    expected = _names_in_child(db, codes)
    with models.read_engine.connect() as c:
        kept = c.connection.dbapi_connection
    with process_pool(4, multiprocessing.get_context("fork")) as pool:
        futures = [pool.submit(_names_in_child, db, codes) for _ in range(8)]
        for _ in range(10):
            assert _names_in_child(db, codes) == expected
        assert [f.result(timeout=120) for f in futures] == [expected] * 8
    assert _names_in_child(db, codes) == expected
    with models.read_engine.connect() as c:
        assert c.connection.dbapi_connection is kept


def test_threads_share_one_object(db, market):
    from concurrent.futures import ThreadPoolExecutor
    codes = market["listed_codes"][:16]
    start, end = market["window_60_start"], market["latest_trade_day"]
    expected = {c: db.getStockTradeDayInfoFq(c, "qfq", start, end) for c in codes}
    with ThreadPoolExecutor(max_workers=8) as pool:
        got = dict(zip(codes * 3, pool.map(lambda c: db.getStockTradeDayInfoFq(c, "qfq", start, end), codes * 3)))
    for c in codes:
        assert got[c][0] == expected[c][0]
        pd.testing.assert_frame_equal(got[c][1], expected[c][1], check_exact=True)


def test_price_reader_session_default_is_fixed_at_import(db, market, monkeypatch):
    cls = tbm.tabulon
    assert cls.getStockTradeDayInfoSqlalchemy.__defaults__ == ("", "0", "0", models.session)
    assert cls.getStockTradeDayInfoFq.__defaults__ == ("", "0", "0", models.session)
    assert cls.getStockFqfactorInfo.__defaults__ == ("cumprod_factor", models.session)

    class Broken:
        def __getattr__(self, name):
            raise AssertionError("the rebound session was used")
    monkeypatch.setattr(tbm, "session", Broken())
    monkeypatch.setattr(models, "session", Broken())
    code = market["factor_codes"][0]
    ok, frame = db.getStockTradeDayInfoSqlalchemy(code)
    assert ok and len(frame) > 0
    assert db.getStockTradeDayInfoFq(code, "hfq")[0]
    assert db.getStockFqfactorInfo(code)[0] == 1


def test_module_namespace_and_class_shape():
    for name in ("utils", "datetime", "time", "pd", "session", "conn", "sqlalchemy", "update",
                 "stock_fq_factor", "stock_simple_info", "create_engine_session"):
        assert hasattr(tbm, name), name
    assert tbm.datetime is dt.datetime
    assert tbm.session is models.session
    assert tbm.tabulon.__bases__ == (object,)
    assert tbm.tabulon.__doc__ is None
    with pytest.raises(TypeError):
        tbm.tabulon(1)
    for private in ("_tabulon__getFqfactorByDate", "_tabulon__inverseCumprodFqFactor"):
        assert callable(getattr(tbm.tabulon, private))


TABLE_NAME_CALLS = [
    ("loadTable", ()), ("loadTableContentByCode", ("000001",)),
    ("loadTableContentByDate", (dt.date(2024, 1, 2), dt.date(2024, 1, 3))),
    ("getTableColumn", ("code",)), ("getItemValue", ("code", {})), ("printTable", ()),
    ("getNameByTableCode", ("000001",)), ("setTableColumnValue", ("code", "x")),
    ("clearTableContent", ()), ("clearTableContentByCode", ("000001",)),
    ("clearTableContentByDate", (dt.date(2024, 1, 2), dt.date(2024, 1, 3))),
    ("clearTableContentByCodeDate", ("000001", dt.date(2024, 1, 2), dt.date(2024, 1, 3))),
]


@pytest.mark.parametrize("method,rest", TABLE_NAME_CALLS, ids=[c[0] for c in TABLE_NAME_CALLS])
@pytest.mark.parametrize("name", ["no_such_table", "tabulon", "utils", "session", "TABLES", "pd"])
def test_only_table_classes_are_reachable_by_name(db, method, rest, name):
    with pytest.raises(KeyError) as info:
        getattr(db, method)(name, *rest)
    assert info.value.args == (name,)


@pytest.mark.parametrize("read, start, end, year, who", [
    (lambda db, c, s, e: db.getStockTradeDayInfoSqlalchemy(c, s, e), "20171228", "20180105", "2017", "stock 000001"),
    (lambda db, c, s, e: db.getStockTradeDayInfoSqlalchemy(c, s, e), "20241230", "20270105", "2027", "stock 000001"),
    (lambda db, c, s, e: db.getStockTradeDayInfoFq(c, "qfq", s, e), "20270104", "20270105", "2027", "stock 000001"),
    (lambda db, c, s, e: db.getStockTradeDayInfoSqlalchemy("", s, e), "20270104", "20270105", "2027", "every stock"),
    (lambda db, c, s, e: db.loadTableContentByDate("stock_trade_day", dt.datetime.strptime(s, "%Y%m%d"),
                                                   dt.datetime.strptime(e, "%Y%m%d")),
     "20270104", "20270105", "2027", "every stock"),
])
def test_a_year_without_a_table_is_a_value_error(db, read, start, end, year, who):
    # Before the stored history or past it: a ValueError naming the year and
    # the stock, raised before anything is read.
    with pytest.raises(ValueError) as info:
        read(db, "000001", start, end)
    assert not isinstance(info.value, KeyError)
    assert f"year {year}" in str(info.value) and who in str(info.value)


# ----------------------------------------------------------------------------- daily bars

def test_range_across_a_year_end_reads_both_tables_in_year_order(db, market):
    code = market["listed_codes"][0]
    ok, frame = db.getStockTradeDayInfoSqlalchemy(code, "20231220", "20240110")
    assert ok
    assert list(frame.columns) == BAR_COLUMNS
    assert frame["date"].dtype == "datetime64[ns]"
    assert list(frame.index) == list(range(len(frame)))
    old = sql_frame("SELECT * FROM stock_trade_day_2023 WHERE code = :c AND date >= '2023-12-20'", c=code)
    new = sql_frame("SELECT * FROM stock_trade_day_2024 WHERE code = :c AND date <= '2024-01-10'", c=code)
    expected = pd.concat([old, new], ignore_index=True)
    expected["date"] = pd.to_datetime(expected["date"])
    pd.testing.assert_frame_equal(frame, expected, check_exact=True)
    assert frame["date"].iloc[0].year == 2023 and frame["date"].iloc[-1].year == 2024


def test_range_inside_one_year_includes_both_ends(db, market):
    code = market["listed_codes"][1]
    ok, frame = db.getStockTradeDayInfoSqlalchemy(code, "20240408", "20240514")
    assert ok
    sessions = [s for s in market["sessions"] if "20240408" <= s <= "20240514"]
    got = sorted(frame["date"].dt.strftime("%Y%m%d"))
    bars = set(sql_frame("SELECT date FROM stock_trade_day_2024 WHERE code = :c", c=code)["date"]
               .map(lambda d: d.strftime("%Y%m%d")))
    assert got == [s for s in sessions if s in bars]
    assert got[0] == "20240408" and got[-1] == "20240514"


def test_all_stocks_of_one_day(db, market):
    day = market["latest_trade_day"]
    ok, frame = db.getStockTradeDayInfoSqlalchemy("", day, day)
    assert ok
    expected = sql_frame("SELECT code FROM stock_trade_day_2024 WHERE date = :d", d=ymd(day))
    assert sorted(frame["code"]) == sorted(expected["code"])
    assert set(frame["date"]) == {pd.Timestamp(ymd(day))}


@pytest.mark.parametrize("start,end", [("0", "0"), ("20240102", "0"), ("0", "20231231")])
def test_a_zero_bound_reads_the_whole_history(db, market, start, end):
    code = market["listed_codes"][2]
    ok, frame = db.getStockTradeDayInfoSqlalchemy(code, start, end)
    whole = db.getStockTradeDayInfoSqlalchemy(code, utils.start_date, utils.latest_trade_day)[1]
    assert ok
    pd.testing.assert_frame_equal(frame, whole)
    assert frame["date"].min() < pd.Timestamp("2023-12-01") < frame["date"].max()


def test_unknown_stock_is_false_with_the_empty_frame(db, errors):
    ok, frame = db.getStockTradeDayInfoSqlalchemy("999999", "20240102", "20240110")
    assert ok is False
    assert frame.empty and list(frame.columns) == BAR_COLUMNS
    assert frame["date"].dtype == object
    ok, frame = db.getStockTradeDayInfoSqlalchemy("999999")
    assert ok is False and list(frame.columns) == BAR_COLUMNS
    assert errors() == [
        "Cant find stock trade day info for code = 999999 between 20240102 to 20240110",
        "Cant find stock trade day info for code = 999999 between 0 to 0",
    ]


def test_a_range_without_years_gives_a_frame_without_columns(db, errors):
    ok, frame = db.getStockTradeDayInfoSqlalchemy("", "20240110", "20240102")
    assert ok is False and frame.shape == (0, 0)
    assert errors() == ["Cant find stock trade day info for code =  between 20240110 to 20240102"]


@pytest.mark.parametrize("args,param,got", [
    ((1, "20240102", "20240103"), "stock_code", "int"),
    (("000001", 20240102, "20240103"), "date_start", "int"),
    (("000001", "20240102", None), "date_end", "NoneType"),
    ((None, None, None), "stock_code", "NoneType"),
])
def test_bar_reader_argument_types(db, args, param, got):
    with pytest.raises(TypeError) as info:
        db.getStockTradeDayInfoSqlalchemy(*args)
    assert str(info.value) == f"Argument '{param}' has incorrect type (expected str, got {got})"


@pytest.mark.parametrize("start,end", [("2024-01-05", "20240110"), ("", "20240110"), ("20240105", "20241301"),
                                       ("20240230", "20240301"), ("00000101", "20240301"),
                                       ("2024111", "20241130"), ("20240101", "2024011")])
def test_bar_reader_unparsable_dates(db, start, end):
    with pytest.raises(ValueError):
        db.getStockTradeDayInfoSqlalchemy("000001", start, end)


def test_a_mapping_value_that_is_not_a_pair(db, monkeypatch):
    monkeypatch.setattr(utils, "getDateDistribution", lambda s, e: {2024: (s, e, e)})
    with pytest.raises(ValueError, match="too many values to unpack"):
        db.getStockTradeDayInfoSqlalchemy("000001", "20240102", "20240105")


# ----------------------------------------------------------------------------- factors

@pytest.fixture()
def own_rows(market):
    """Inserts rows for TEST_CODE: bars around the year end and factor rows
    given by the test; removes them afterwards."""
    bars23, bars24 = models.TABLES["stock_trade_day_2023"], models.TABLES["stock_trade_day_2024"]
    factor = models.stock_fq_factor
    session = models.session

    def clean():
        for t in (bars23, bars24, factor):
            session.query(t).filter(t.code == TEST_CODE).delete(synchronize_session=False)
        session.commit()

    clean()
    days = [d for d in market["sessions"] if "20231222" <= d <= "20240110"]
    for i, day in enumerate(days):
        table = bars23 if day < "20240101" else bars24
        price = 10.0 + i * 0.37
        session.add(table(code=TEST_CODE, date=ymd(day), open=price, high=price * 1.03,
                          low=price * 0.97, close=price + 0.11, pre_close=price - 0.05,
                          volume=1000.0 + i, amount=5e5 + i, outstand_share=1e8))
    session.commit()

    def factors(rows):
        for day, q, h in rows:
            session.add(factor(code=TEST_CODE, date=ymd(day) if day else None,
                               qfq_factor=q, hfq_factor=h))
        session.commit()

    factors.days = days
    yield factors
    clean()


def factor_frame(db, code):
    status, frame = db.getStockFqfactorInfo(code)
    return status, frame


@pytest.mark.parametrize("fq", ["qfq", "hfq", "all"])
def test_adjusted_bars_equal_the_row_by_row_scan(db, market, fq):
    checked = 0
    for code in market["factor_codes"] + market["bad_factor_codes"] + market["listed_codes"][:4]:
        ok, raw = db.getStockTradeDayInfoFq(code)
        status, factors = db.getStockFqfactorInfo(code)
        ok_adj, adjusted = db.getStockTradeDayInfoFq(code, fq)
        if status == 2 or not ok:
            continue
        checked += 1
        expected = reference_adjusted(raw, factors, fq)
        if expected is None:
            assert ok_adj is False
            continue
        assert ok and ok_adj
        pd.testing.assert_frame_equal(adjusted, expected, check_exact=True)
        pd.testing.assert_frame_equal(adjusted[UNADJUSTED], raw[UNADJUSTED], check_exact=True)
    assert checked >= 5


def test_all_mode_appends_eight_columns_after_the_raw_ones(db, market):
    code = market["factor_codes"][0]
    ok, frame = db.getStockTradeDayInfoFq(code, "all", market["window_60_start"], market["latest_trade_day"])
    raw = db.getStockTradeDayInfoFq(code, "", market["window_60_start"], market["latest_trade_day"])[1]
    assert ok
    assert list(frame.columns) == BAR_COLUMNS + [
        "hfq_open", "hfq_high", "hfq_low", "hfq_close", "qfq_open", "qfq_high", "qfq_low", "qfq_close"]
    pd.testing.assert_frame_equal(frame[BAR_COLUMNS], raw, check_exact=True)


@pytest.mark.parametrize("fq", ["QFQ", "x", None, 1, " qfq", "qfq\udc80", b"qfq"])
def test_a_wrong_fq_reads_nothing(db, fq, errors, monkeypatch):
    monkeypatch.setattr(models, "TABLES", {})      # any read would raise KeyError
    ok, frame = db.getStockTradeDayInfoFq("000001", fq, "20240102", "20240110")
    assert ok is False and frame.shape == (0, 0)
    assert errors() == ["Setting of fq parameter is wrong."]


def test_no_factor_rows(db, market, errors):
    code = market["no_factor_codes"][0]
    ok, raw = db.getStockTradeDayInfoFq(code)
    assert ok and len(raw) > 0 and errors() == []
    ok, frame = db.getStockTradeDayInfoFq(code, "qfq")
    assert ok is False and frame.shape == (0, 0)
    assert errors() == [f"Cant find fq factor for code = {code}"]
    status, frame = db.getStockFqfactorInfo(code)
    assert status == 0 and frame.shape == (0, 0)


def test_unit_factor_needs_no_adjustment(db, market):
    code = market["unit_factor_codes"][0]
    status, frame = db.getStockFqfactorInfo(code)
    assert status == 2 and frame.shape == (0, 0)
    raw = db.getStockTradeDayInfoFq(code)[1]
    for fq in ("qfq", "hfq"):
        ok, frame = db.getStockTradeDayInfoFq(code, fq)
        assert ok
        pd.testing.assert_frame_equal(frame, raw, check_exact=True)
    ok, frame = db.getStockTradeDayInfoFq(code, "all")
    for c in PRICES:
        assert frame["hfq_" + c].equals(raw[c]) and frame["qfq_" + c].equals(raw[c])
    assert list(frame.columns)[-8:] == ["hfq_" + c for c in PRICES] + ["qfq_" + c for c in PRICES]


def test_a_minus_one_factor_fails_with_the_bar_date(db, market, errors):
    code = market["bad_factor_codes"][0]
    ok, frame = db.getStockTradeDayInfoFq(code, "hfq")
    assert ok is False and frame.shape == (0, 0)
    raw = db.getStockTradeDayInfoFq(code)[1]
    _, factors = db.getStockFqfactorInfo(code)
    first_bad = next(d for d in raw["date"] if -1 in reference_factor_pair(factors, d))
    assert errors()[-1] == f"Cant find the right fq factor for code = {code}, date = {first_bad}"
    assert str(first_bad).endswith(" 00:00:00")


def test_factor_windows_on_own_rows(db, own_rows):
    # Newest row from 2024-01-03, an older one from 2023-12-27, and the oldest
    # from 2020-06-10: bars before 2023-12-27 take the oldest pair.
    own_rows([("20200610", 1.5, 1.0), ("20240103", 2.0, 0.5), ("20231227", 1.6, 0.8)])
    ok, frame = db.getStockTradeDayInfoFq(TEST_CODE, "all", "20231222", "20240110")
    raw = db.getStockTradeDayInfoFq(TEST_CODE, "", "20231222", "20240110")[1]
    assert ok
    for _, row in frame.iterrows():
        day = row["date"].strftime("%Y%m%d")
        q, h = (2.0, 0.5) if day >= "20240103" else (1.6, 0.8) if day >= "20231227" else (1.5, 1.0)
        raw_row = raw.loc[raw["date"] == row["date"]].iloc[0]
        for c in PRICES:
            assert row["qfq_" + c] == raw_row[c] / q
            assert row["hfq_" + c] == raw_row[c] * h
    status, factors = db.getStockFqfactorInfo(TEST_CODE)
    assert status == 1
    assert list(factors["date"]) == [dt.date(2024, 1, 3), dt.date(2023, 12, 27), dt.date(2020, 6, 10)]
    assert list(factors.index) == [0, 1, 2]


@pytest.mark.parametrize("rows,status", [
    ([("20231227", 1.0, 1.0)], 2),
    ([("20231227", 1.0, 1.0), ("20200610", 1.0, 1.0)], 2),
    ([("20231227", 1.0, 1.0), ("20200610", 1.0, 1.0), ("20190610", 1.0, 1.0)], 1),
    ([("20231227", 1.0, 1.0), ("20200610", 1.0, 1.1)], 1),
    ([("20231227", 1.0, None)], 1),                        # a NULL is no 1.0
])
def test_factor_status(db, own_rows, rows, status):
    own_rows(rows)
    got, frame = db.getStockFqfactorInfo(TEST_CODE)
    assert got == status
    raw = db.getStockTradeDayInfoFq(TEST_CODE)[1]
    ok, adjusted = db.getStockTradeDayInfoFq(TEST_CODE, "qfq")
    assert ok
    if any(h is None for _, _, h in rows):
        ok, adjusted = db.getStockTradeDayInfoFq(TEST_CODE, "hfq")
        assert ok and adjusted[PRICES].isna().all().all()       # NULL factor: prices come out empty
    elif all(q == 1.0 for _, q, _ in rows):
        pd.testing.assert_frame_equal(adjusted, raw, check_exact=True)


def test_stored_minus_one_on_own_rows(db, own_rows, errors):
    own_rows([("20240103", -1.0, 2.0), ("20231201", 1.2, 1.0)])
    ok, frame = db.getStockTradeDayInfoFq(TEST_CODE, "qfq", "20231222", "20240110")
    assert ok is False and frame.shape == (0, 0)
    assert errors() == [f"Cant find the right fq factor for code = {TEST_CODE}, date = 2024-01-03 00:00:00"]
    # Bars before the bad row adjust fine.
    assert db.getStockTradeDayInfoFq(TEST_CODE, "qfq", "20231222", "20240102")[0]


def test_origin_factor_mode(db, own_rows):
    own_rows([("20200610", 1.0, 2.0), ("20220105", 1.25, 1.6), ("20231227", 1.5, 1.25),
              ("20240104", 2.0, 1.0)])
    stored = sql_frame("SELECT * FROM stock_fq_factor WHERE code = :c", c=TEST_CODE)
    q, h = stored["qfq_factor"].to_numpy(), stored["hfq_factor"].to_numpy()
    status, frame = db.getStockFqfactorInfo(TEST_CODE, "origin_factor")
    assert status == 1 and list(frame.index) == [0, 1]
    expected = stored.iloc[:2].copy()
    expected["qfq_factor"] = [q[1] / q[0], q[2] / q[1]]
    expected["hfq_factor"] = [h[0] / h[1], h[1] / h[2]]
    expected = expected.sort_values("date", ascending=False, ignore_index=True)
    pd.testing.assert_frame_equal(frame, expected, check_exact=True)


def test_origin_factor_with_two_rows_has_no_rows(db, own_rows):
    own_rows([("20200610", 1.0, 2.0), ("20231227", 1.5, 1.0)])
    status, frame = db.getStockFqfactorInfo(TEST_CODE, "origin_factor")
    assert status == 1 and len(frame) == 0
    assert list(frame.columns) == ["id", "code", "date", "qfq_factor", "hfq_factor"]


def test_factor_frame_is_newest_first_whatever_the_stored_order(db, own_rows):
    own_rows([("20200610", 1.0, 2.0), ("20240104", 2.0, 1.0), ("20220105", 1.25, 1.6)])
    status, frame = db.getStockFqfactorInfo(TEST_CODE)
    assert status == 1
    assert list(frame["date"]) == [dt.date(2024, 1, 4), dt.date(2022, 1, 5), dt.date(2020, 6, 10)]
    assert list(frame.index) == [0, 1, 2]


FACTORS = pd.DataFrame({"date": [dt.date(2023, 7, 5), dt.date(2020, 6, 10)],
                        "qfq_factor": [2.0, 1.0], "hfq_factor": [1.0, 2.0]})


@pytest.mark.parametrize("day,pair", [
    ("2023-07-05", (2.0, 1.0)), ("2023-07-04", (1.0, 2.0)), ("2019-01-02", (1.0, 2.0)),
    ("2099-12-31", (2.0, 1.0)), ("2100-01-01", (1.0, 2.0)), ("2020-06-10", (1.0, 2.0)),
])
def test_factor_pair_by_date(db, day, pair):
    got = db._tabulon__getFqfactorByDate(FACTORS, pd.Timestamp(day))
    assert got == pair == reference_factor_pair(FACTORS, pd.Timestamp(day))


def test_factor_pair_of_an_empty_frame(db):
    assert db._tabulon__getFqfactorByDate(pd.DataFrame(), pd.Timestamp("2024-01-02")) == (-1.0, -1.0)


def test_inverse_cumprod_keeps_other_columns(db):
    frame = pd.DataFrame({"code": ["a"] * 4, "qfq_factor": [1.0, 1.1, 1.21, 1.452],
                          "hfq_factor": [3.0, 2.0, 1.5, 1.0]})
    out = db._tabulon__inverseCumprodFqFactor(frame)
    assert list(out.index) == [0, 1]
    assert list(out["qfq_factor"]) == [1.1 / 1.0, 1.21 / 1.1]
    assert list(out["hfq_factor"]) == [3.0 / 2.0, 2.0 / 1.5]
    assert list(frame["qfq_factor"]) == [1.0, 1.1, 1.21, 1.452]      # the input is not changed


def test_adjust_batch_kernel_matches_the_scan():
    rng = np.random.default_rng(7)
    stocks, bars_per = 30, 40
    days = pd.bdate_range("2023-01-02", periods=bars_per).to_numpy().astype("datetime64[ns]")
    bar_dates = np.tile(days, stocks).view("int64")
    prices = rng.uniform(5, 50, size=(4, stocks * bars_per))
    fdates, q, h, foff = [], [], [], [0]
    for s in range(stocks):
        n = s % 4
        picks = sorted(rng.choice(bars_per, size=n, replace=False), reverse=True)
        fdates += [days[p].astype("int64") for p in picks]
        q += list(rng.uniform(1, 2, n))
        h += list(rng.uniform(1, 2, n))
        foff.append(len(fdates))
    boff = np.arange(0, stocks * bars_per + 1, bars_per)
    out = _testing.adjust_batch("all", bar_dates, *prices, boff, np.array(fdates, dtype="int64"),
                            np.array(q), np.array(h), np.array(foff))
    assert out["failed"] == sum(1 for s in range(stocks) if s % 4 == 0)
    for s in range(stocks):
        if s % 4 == 0:
            continue
        factors = pd.DataFrame({"date": pd.to_datetime(np.array(fdates[foff[s]:foff[s + 1]], dtype="datetime64[ns]")),
                                "qfq_factor": q[foff[s]:foff[s + 1]], "hfq_factor": h[foff[s]:foff[s + 1]]})
        for i in range(s * bars_per, (s + 1) * bars_per):
            qq, hh = reference_factor_pair(factors, pd.Timestamp(bar_dates[i]))
            assert out["qfq"][3][i] == prices[3][i] / qq
            assert out["hfq"][0][i] == prices[0][i] * hh
