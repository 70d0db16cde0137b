"""technicalSelvane and financialSelvane on the tiny market: per-stock
indicator test, market-wide technical screen, report screen and the
multi-date financial screen."""
import datetime as dt
import json
import os

import numpy as np
import pandas as pd
import pytest

from quorvel.dataAcquisition import models
from quorvel.tradeStrategy import selvane
from quorvel.utils import utils

INF, NINF = float("inf"), float("-inf")


@pytest.fixture(scope="module")
def tech(market):
    return selvane.technicalSelvane()


@pytest.fixture(scope="module")
def fin(market):
    return selvane.financialSelvane()


def sessions_back(market, n):
    """The session n sessions before the trade date, 'YYYYMMDD'."""
    days = market["sessions"]
    return days[days.index(market["latest_trade_day"]) - n]


def active_code(market):
    return next(c for c in market["listed_codes"] if c not in market["suspended_codes"]
                and c not in market["new_codes"] and c in market["factor_codes"])


@pytest.fixture
def signals(monkeypatch):
    """Makes CDLENGULFING answer chosen values on chosen dates of any bars (the
    frame the method returns is in date order)."""
    marks = {}
    real_columns = selvane.stockTechInd.CDLENGULFING

    def pattern(self):
        df = real_columns(self)
        df["CDLENGULFING"] = [marks.get(d.strftime("%Y%m%d"), 0) for d in df["date"]]
        return df

    monkeypatch.setattr(selvane.stockTechInd, "CDLENGULFING", pattern)
    return marks


# --------------------------------------------------------------------------- class

def test_technical_class(market, tmp_path, monkeypatch, capsys):
    doc = selvane.technicalSelvane.__doc__
    assert doc.startswith("\n    技术面选股：\n    1. K线组合形态选股\n")
    assert "    4. 技术指标选股MACD\\KDJ\\RSI\\BOLL\\BBI等\n    " in doc
    capsys.readouterr()
    selvane.technicalSelvane()
    assert capsys.readouterr().out.splitlines()[-2:] == ["baseStrategy.__init__", "technicalSelvane.__init__"]
    monkeypatch.setattr(utils, "update_db_logs_dir", str(tmp_path) + os.sep)
    with pytest.raises(RuntimeError, match="需要先更新" + market["latest_trade_day"]):
        selvane.technicalSelvane()
    assert "technicalSelvane.__init__" not in capsys.readouterr().out


# --------------------------------------------------------------------------- per-stock test

def test_signal_window(tech, market, signals):
    code = active_code(market)
    end = market["latest_trade_day"]
    start = sessions_back(market, 59)
    judge = lambda: tech.judgeSingleStockByTechIndicator("CDLENGULFING", code, "某股", start, end)
    assert judge() == (False, {})
    signals[sessions_back(market, 5)] = 100          # just outside the five sessions
    signals[sessions_back(market, 2)] = -100         # bearish never signals
    assert judge() == (False, {})
    signals[end] = 100
    signals[sessions_back(market, 4)] = 100
    hit, record = judge()
    assert hit is True
    assert record == {"code": code, "name": "某股",
                      "trigger_date": f"{sessions_back(market, 4)},{end}"}
    assert list(record) == ["code", "name", "trigger_date"]


def test_signal_dates_in_date_order_whatever_the_reader_gives(tech, market, signals, monkeypatch):
    code = active_code(market)
    end = market["latest_trade_day"]
    signals[end] = signals[sessions_back(market, 3)] = 100
    real = tech.tabu.getStockTradeDayInfoFq
    monkeypatch.setattr(tech.tabu, "getStockTradeDayInfoFq",
                        lambda *a, **k: (lambda ok, f: (ok, f.iloc[::-1]))(*real(*a, **k)))
    _, record = tech.judgeSingleStockByTechIndicator("CDLENGULFING", code, "x", sessions_back(market, 59), end)
    assert record["trigger_date"] == f"{sessions_back(market, 3)},{end}"


@pytest.mark.parametrize("name, error", [
    ("MACD", KeyError),                 # its frame has no column of that name
    ("NO_SUCH_INDICATOR", AttributeError),
    ("setStockDataDf", TypeError),      # not an indicator method
    ("__init__", TypeError),
    ("__class__", TypeError),
    (5, TypeError),
])
def test_indicator_names(tech, market, name, error):
    with pytest.raises(error):
        tech.judgeSingleStockByTechIndicator(name, active_code(market), "x",
                                             sessions_back(market, 59), market["latest_trade_day"])


@pytest.mark.parametrize("name, error, text", [
    ("MA", KeyError, "tech_name 'MA': the indicator MA gives no column named MA"),
    ("MACD", KeyError, "tech_name 'MACD'"),
    (123, TypeError, "tech_name must be the name of an indicator method of stockTechInd, got int"),
    ("NO_SUCH_INDICATOR", AttributeError, "no indicator method 'NO_SUCH_INDICATOR'"),
])
def test_market_screen_refuses_a_name_it_cannot_screen_before_any_work(tech, market, name, error,
                                                                        text, logger):
    with pytest.raises(error, match=text):
        tech.getStockByTechIndicator(name, multi_type="single", input_codes=[active_code(market)])
    assert logger.lines == []  # nothing begun


def test_obv_and_missing_bars(tech, market, monkeypatch):
    code = active_code(market)
    args = (code, "x", sessions_back(market, 59), market["latest_trade_day"])
    assert tech.judgeSingleStockByTechIndicator("OBV", *args) == (False, {})
    calls = []
    real = models.create_engine_session

    def counting():
        calls.append(1)
        return real()

    monkeypatch.setattr(models, "create_engine_session", counting)
    for mode in ("single", "thread", "process"):
        assert tech.judgeSingleStockByTechIndicator("CDLHAMMER", "399999", "x", args[2], args[3], mode) \
            == (False, {})
    assert calls == [1]


def test_demonstration_draws_the_candle_chart(tech, market, monkeypatch):
    drawn = []
    monkeypatch.setattr(selvane.mpf, "plot", lambda frame, **kw: drawn.append((len(frame), kw["title"])))
    code = active_code(market)
    assert tech.selectByTechIndicator(code) is None
    assert drawn == [(60, f"{code} Candle Chart")]
    assert tech.selectByTechIndicator("399999") is None and len(drawn) == 1


# --------------------------------------------------------------------------- market-wide screen

def test_market_screen_modes(tech, market, signals, capsys):
    unreadable = set(market["suspended_codes"]) | set(market["bad_factor_codes"]) | set(market["no_factor_codes"])
    codes = [c for c in market["listed_codes"] if c not in unreadable][:8]
    signals[market["latest_trade_day"]] = 100
    tables = {m: tech.getStockByTechIndicator("CDLENGULFING", 30, False, False, m, 3, codes)
              for m in ("single", "thread", "process")}
    single = tables["single"]
    assert single.index.name == "name" and list(single.columns) == ["code", "trigger_date"]
    assert list(single["code"]) == codes and set(single["trigger_date"]) == {market["latest_trade_day"]}
    for m in ("thread", "process"):
        pd.testing.assert_frame_equal(tables[m].sort_values("code"), single.sort_values("code"))
    err = capsys.readouterr().err
    assert "getStockByTechIndicator-CDLENGULFING: process" in err
    bad = tech.getStockByTechIndicator("CDLENGULFING", multi_type="Thread", input_codes=codes)
    assert bad.empty and list(bad.columns) == ["code", "trigger_date"] and bad.index.name == "name"


def test_market_screen_default_universe(tech, market, excluded_codes):
    seen = []
    # An instance attribute, removed afterwards, so the shared object keeps
    # its class's method (monkeypatch would put a bound method back instead).
    tech.judgeSingleStockByTechIndicator = lambda *args: (seen.append(args), (False, {}))[1]
    try:
        tech.getStockByTechIndicator("CDLHAMMER", 1, True, False, "single")
    finally:
        del tech.judgeSingleStockByTechIndicator
    gone = excluded_codes(st=False, delist=True, new=True)
    assert [a[1] for a in seen] == [c for c in tech.tabu.getStockSimpleInfo()["code"] if c not in gone]
    assert {(a[3], a[4], a[5]) for a in seen} == {(market["latest_trade_day"],) * 2 + ("single",)}
    with pytest.raises(TypeError, match="input_codes"):
        tech.getStockByTechIndicator("CDLHAMMER", input_codes="000001")


def test_market_screen_log_entry(market, strategy_dir, signals, logger):
    obj = selvane.technicalSelvane(save_json=True)
    codes = [c for c in market["listed_codes"] if c not in market["suspended_codes"]][:3]
    signals[market["latest_trade_day"]] = 100
    table = obj.getStockByTechIndicator("CDLENGULFING", 20, False, True, "single", 2, codes)
    stored = json.loads((strategy_dir / obj.json_file_name).read_text(encoding="utf-8"))
    entry = stored["CDLENGULFING"]
    assert list(entry) == ["code", "trigger_date", "day_len", "updated"]
    assert entry["code"] == table["code"].to_dict() and entry["day_len"] == 20 and entry["updated"] is True

    again = selvane.technicalSelvane(save_json=True)            # the log file exists now
    assert again.getStockByTechIndicator("CDLENGULFING", save_file=True) == entry
    assert ("info", "The CDLENGULFING  table has been updated.") in logger.lines
    again.update_json["stock_trade_day"]["updated"] = False
    assert again.getStockByTechIndicator("CDLENGULFING", save_file=True) is False
    assert logger.lines[-1] == ("warning", "Need to update database table stock_trade_day firstly.")
    with pytest.raises(ValueError, match="save_json"):
        selvane.technicalSelvane().getStockByTechIndicator("CDLHAMMER", save_file=True, input_codes=codes)


# --------------------------------------------------------------------------- report screen

def quarter_rows(market, report_date, table="stock_financial_quarter"):
    return pd.read_sql(f"SELECT * FROM {table} WHERE report_date = '{report_date}'", models.session.bind)


def default_excluded(market, st=True):
    out = set(market["delisting_codes"]) | set(market["suspended_codes"])
    return out | set(market["st_codes"]) if st else out


def test_financial_class(market, capsys):
    doc = selvane.financialSelvane.__doc__
    assert doc.startswith("\n    财务面选股：\n") and doc.endswith("全部股票\n    ")
    selvane.financialSelvane()
    assert capsys.readouterr().out.splitlines()[-1] == "financialSelvane.__init__"


def test_default_report_screen(fin, market, logger):
    got = fin.getStockByFinancialData()
    rows = quarter_rows(market, "2024-06-30")
    keep = rows[(rows.total_operate_revenue_tb > 50) & (rows.kf_net_profit_tb > 25)
                & (rows.gross_profit_ratio > 10) & ~rows.code.isin(default_excluded(market))]
    assert got.index.name == "name"
    assert list(got.columns) == ["code", "report_date", "total_operate_revenue_tb", "kf_net_profit_tb",
                                 "gross_profit_ratio"]
    assert list(got["code"]) == list(keep["code"]) and len(got) > 0
    assert market["financial_boundary_code"] not in set(got["code"])   # exactly 50.0 is out
    assert ("info", "Beginning getStockByFinancialData: quarter") in logger.lines


@pytest.mark.parametrize("condition, test", [
    ([NINF, INF], lambda v: v == v),
    ([NINF, 0.0], lambda v: v < 0.0),
    ([5.0, 5.0], lambda v: v != v),
    ([20.0, 40.0], lambda v: (v > 20.0) & (v < 40.0)),
])
def test_report_screen_ranges(fin, market, condition, test):
    date = dt.date(2024, 3, 31)
    got = fin.getStockByFinancialData("report", {"report_date": date, "roe_jzc": condition},
                                      True, False, [])
    rows = quarter_rows(market, "2024-03-31", "stock_financial_report")
    rows = rows[~rows.code.isin(default_excluded(market, st=False))]
    assert list(got.columns) == ["code", "report_date", "roe_jzc"]
    assert sorted(got["code"]) == sorted(rows.loc[test(rows.roe_jzc), "code"])


def test_report_screen_equality_exclusions_and_codes(fin, market):
    code = market["financial_growth_codes"][0]
    by_name = fin.getStockByFinancialData("quarter", {"report_date": dt.date(2024, 6, 30), "code": code})
    assert list(by_name["code"]) == [code]
    some = market["listed_codes"][:12] + market["st_codes"][:1]
    got = fin.getStockByFinancialData(filter_dict={"report_date": dt.date(2024, 6, 30)}, input_codes=some)
    assert set(got["code"]) <= set(some) - set(market["st_codes"])


@pytest.mark.parametrize("filter_dict, error, match", [
    ({"report_date": [dt.date(2024, 6, 30)]}, ValueError, r"should not be a list"),
    ({"total_operate_revenue_tb": [1, 2]}, KeyError, "report_date"),
    ({"report_date": dt.date(2024, 6, 30), "metadata": 1}, AttributeError, "no column"),
    ({"report_date": dt.date(2024, 6, 30), "__table__": 1}, AttributeError, "no column"),
    ({"report_date": dt.date(2024, 6, 30), "gross_profit_ratio": [1.0]}, IndexError, "index"),
])
def test_report_screen_refusals(fin, filter_dict, error, match):
    with pytest.raises(error, match=match):
        fin.getStockByFinancialData(filter_dict=filter_dict)


def test_report_screen_log_entry_and_stale_table(market, strategy_dir, logger):
    obj = selvane.financialSelvane(save_json=True)
    table = obj.getStockByFinancialData(save_file=True)
    stored = json.loads((strategy_dir / obj.json_file_name).read_text(encoding="utf-8"))
    entry = stored["financial_quarter_selection"]
    assert list(entry) == ["code", "report_date", "total_operate_revenue_tb", "kf_net_profit_tb",
                           "gross_profit_ratio", "updated"]
    assert entry["code"] == table["code"].to_dict()
    again = selvane.financialSelvane(save_json=True)
    assert again.getStockByFinancialData(save_file=True)["code"] == entry["code"]
    assert ("info", "The financial_quarter_selection  table has been updated.") in logger.lines
    again.update_json["stock_financial_report"]["updated"] = False
    assert again.getStockByFinancialData("report") is False
    assert logger.lines[-1] == ("warning", "Need to update database table stock_financial_report firstly.")
    with pytest.raises(TypeError, match="input_codes"):
        again.getStockByFinancialData(input_codes=("000001",))


# --------------------------------------------------------------------------- multi-date screen

def test_default_multi_date_screen(fin, market):
    got = fin.getStockMultiFinancialData()
    names = None
    for d in ("2024-06-30", "2024-03-31", "2023-12-31"):
        rows = quarter_rows(market, d)
        ok = rows[(rows.total_operate_revenue_tb > 100) & (rows.kf_net_profit_tb > 100)
                  & (rows.gross_profit_ratio > 10) & ~rows.code.isin(default_excluded(market))]
        names = set(ok["name"]) if names is None else names & set(ok["name"])
    assert set(got.index) == names and names
    figures = ["report_date", "total_operate_revenue_tb", "kf_net_profit_tb", "gross_profit_ratio"]
    assert list(got.columns) == (["code"] + [f + "_20240630" for f in figures]
                                 + [f + "_20240331" for f in figures] + figures)


def test_two_dates_layout_and_one_date(fin, market):
    two = {"report_date": [dt.date(2024, 6, 30), dt.date(2024, 3, 31)],
           "total_operate_revenue_tb": [30.0, INF], "kf_net_profit_tb": [30.0, INF]}
    got = fin.getStockMultiFinancialData("quarter", two, False, False, None)
    assert list(got.columns) == ["code", "report_date_20240630", "total_operate_revenue_tb_20240630",
                                 "kf_net_profit_tb_20240630", "report_date_20240331",
                                 "total_operate_revenue_tb_20240331", "kf_net_profit_tb_20240331"]
    first = fin.getStockByFinancialData("quarter", dict(two, report_date=dt.date(2024, 6, 30)))
    assert list(got["code"]) == [c for c in first["code"] if c in set(got["code"])]
    assert two["report_date"] == [dt.date(2024, 6, 30), dt.date(2024, 3, 31)]   # caller's dict untouched
    dup = fin.getStockMultiFinancialData("quarter", dict(two, report_date=two["report_date"] * 2))
    pd.testing.assert_frame_equal(dup, got)
    one = fin.getStockMultiFinancialData("quarter", dict(two, report_date=[dt.date(2024, 6, 30)]))
    pd.testing.assert_frame_equal(one, first)


@pytest.mark.parametrize("filter_dict, error, match", [
    ({"report_date": dt.date(2024, 6, 30)}, ValueError, r"should be a list"),
    ({"report_date": []}, ValueError, r"should not be an empty list"),
    ({"gross_profit_ratio": [1, 2]}, KeyError, "report_date"),
])
def test_multi_date_refusals(fin, filter_dict, error, match):
    with pytest.raises(error, match=match):
        fin.getStockMultiFinancialData(filter_dict=filter_dict)


def test_multi_date_stale_table_and_log(market, strategy_dir, logger):
    obj = selvane.financialSelvane(save_json=True)
    dates = {"report_date": [dt.date(2024, 6, 30), dt.date(2024, 3, 31)],
             "total_operate_revenue_tb": [30.0, INF]}
    single = obj.getStockByFinancialData(save_file=True)        # stored under the mode's key
    got = obj.getStockMultiFinancialData("quarter", dates, False, True)
    assert isinstance(got, pd.DataFrame)
    stored = json.loads((strategy_dir / obj.json_file_name).read_text(encoding="utf-8"))
    assert stored["financial_quarter_selection"]["code"] == single["code"].to_dict()   # not overwritten
    assert stored["financial_quarter_selection_multi"]["code"] == got["code"].to_dict()
    obj.update_json["stock_financial_quarter"]["updated"] = False
    assert obj.getStockMultiFinancialData("quarter", dates) is False
