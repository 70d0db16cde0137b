"""fundamentalSelvane and capitalSelvane on the tiny market: value, board,
name, product, membership, price-quantile and turnover screens."""
import os

import numpy as np
import pandas as pd
import pytest

from quorvel.dataAcquisition import models
from quorvel.tradeStrategy import selvane
from quorvel.utils import utils


@pytest.fixture(scope="module")
def fund(market):
    return selvane.fundamentalSelvane()


@pytest.fixture(scope="module")
def day_bars(market):
    """The trade day's raw bars of the whole market, read straight from the table."""
    day = market["latest_trade_day"]
    iso = f"{day[:4]}-{day[4:6]}-{day[6:]}"
    return pd.read_sql(f"SELECT * FROM stock_trade_day_{day[:4]} WHERE date = '{iso}'", models.session.bind)


# --------------------------------------------------------------------------- class

def test_constructor_needs_no_update_log(market, log_dirs, capsys):
    obj = selvane.fundamentalSelvane()
    lines = capsys.readouterr().out.splitlines()
    assert lines[-2:] == ["baseStrategy.__init__", "fundamentalSelvane.__init__"]
    assert obj.use_date == market["latest_trade_day"] and obj.strategy_json == {}
    assert selvane.fundamentalSelvane.__mro__[1] is selvane.baseStrategy


# --------------------------------------------------------------------------- value screens

@pytest.mark.parametrize("method, low, high, use_st", [
    ("selectByMarketCap", None, None, None),
    ("selectByMarketCap", 20.0, 150.0, False),
    ("selectByMarketCap", 50.0, 50.0, True),
    ("selectByStockPrice", None, None, None),
    ("selectByStockPrice", 8.0, 15.0, True),
    ("selectByStockPrice", 15.0, 8.0, False),
])
def test_value_screens(fund, market, day_bars, method, low, high, use_st, excluded_codes):
    got = getattr(fund, method)(low, high, use_st)
    bars = day_bars[~day_bars["code"].isin(excluded_codes(st=not use_st))]
    value = bars["close"] * bars["outstand_share"] / 1e8 if method == "selectByMarketCap" else bars["close"]
    lo = 0 if low is None else low
    hi = np.inf if high is None else high
    keep = value[(value > lo) & (value < hi)]
    expected = bars.loc[keep.sort_values(ascending=method != "selectByMarketCap").index, "code"].tolist()
    assert sorted(got) == sorted(expected)
    ordered = value.set_axis(bars["code"]).loc[got].tolist()
    assert ordered == sorted(ordered, reverse=method == "selectByMarketCap")
    if use_st:
        assert set(got) & set(market["st_codes"]) == set(expected) & set(market["st_codes"])
    else:
        assert not set(got) & (set(market["st_codes"]) | set(market["suspended_codes"]))


def test_value_screen_bounds_are_strict(fund, day_bars, market, excluded_codes):
    bars = day_bars[~day_bars["code"].isin(excluded_codes())]
    row = bars.iloc[0]
    assert row["code"] not in fund.selectByStockPrice(row["close"], row["close"] + 100)
    assert row["code"] in fund.selectByStockPrice(row["close"] - 0.001, row["close"] + 0.001)


def test_value_screen_without_bars(market, logger):
    obj = selvane.fundamentalSelvane()
    obj.use_date = "20240629"                      # a Saturday: no bars stored
    assert obj.selectByMarketCap() == [] and obj.selectByStockPrice() == []
    errors = [t for level, t in logger.lines if level == "error"]
    assert "Cant getStockTradeDayInfoFq for all stocks between 20240629 to 20240629" in errors
    assert len(errors) == 4                        # the reader's and the screen's, twice


# --------------------------------------------------------------------------- board screen

@pytest.mark.parametrize("market_type, prefixes", [
    (None, ("60", "00", "30")),
    (["创业板"], ("30",)),
    (["科创板"], ("68",)),
    (["北交所"], ("4", "8")),
    (["创业板", "创业板"], ("30",)),
    ([], ()),
    (["主板"], ()),
])
def test_board_screen(fund, market, market_type, prefixes):
    got = fund.selectByMarket(market_type)
    listed = market["listed_codes"]
    expected = [c for c in fund.tabu.getStockSimpleInfo()["code"] if c.startswith(prefixes)] if prefixes else []
    assert got == expected
    assert set(got) <= set(listed)


@pytest.mark.parametrize("bad", ["创业板", ("创业板",)])
def test_board_screen_refuses_other_types(fund, bad):
    with pytest.raises(TypeError, match="Argument 'market_type' has incorrect type"):
        fund.selectByMarket(bad)


# --------------------------------------------------------------------------- name, product, membership

def test_name_screen(fund, market):
    listed = fund.stock_code_name
    assert fund.selectByNameWord("") == dict(zip(listed["name"], listed["code"]))
    word = listed["name"].iloc[3][1:3]
    got = fund.selectByNameWord(word)
    assert got == {n: c for n, c in zip(listed["name"], listed["code"]) if word in n} and got
    assert fund.selectByNameWord("不存在的字") == {}
    with pytest.raises(TypeError):
        fund.selectByNameWord(5)


def test_product_screen(fund):
    table = fund.tabu.loadTable("stock_basic_info")
    row = table.iloc[5]
    word = row["key_products"][:2]
    got = fund.selectByKeyProduct(word)
    hits = table[table["main_business"].str.contains(word, regex=False)
                 | table["key_products"].str.contains(word, regex=False)]
    assert list(got) == list(dict.fromkeys(hits["name"]))
    assert got[row["name"]] == {"code": row["code"], "main_business": row["main_business"],
                                "key_products": row["key_products"]}
    assert list(got[row["name"]]) == ["code", "main_business", "key_products"]
    assert fund.selectByKeyProduct("不存在的产品") == {}


def test_membership_screens(fund, market):
    industry = next(n for n in market["industries"] if n != "-")
    concept = next(iter(market["concepts"]))
    assert fund.selectByIndustry([industry, industry]) == market["industries"][industry]["members"] * 2
    assert fund.selectByConcept([concept]) == fund.tabu.getConceptStockCodes([concept])
    assert fund.selectByArea() == fund.tabu.getAreaStockCodes(["四川"])
    assert fund.selectByArea([]) == [] and fund.selectByIndustry(["没有这个行业"]) == []


# --------------------------------------------------------------------------- price quantile

def qfq_oracle(fund, code, start, end):
    ok, bars = fund.tabu.getStockTradeDayInfoFq(code, "qfq", start, end)
    close = bars.sort_values("date")["close"].to_numpy()
    lo, hi, now = close.min(), close.max(), close[-1]
    return len(close), (now - lo) / (hi - lo), (hi - lo) / lo


def test_single_stock_price_quantile(fund, market):
    code = next(c for c in market["factor_codes"] if c in market["listed_codes"]
                and c not in market["suspended_codes"])
    ok, record = fund.getSingleStockPriceQuantile(code, 30)
    start = utils.sh_calendar.session_offset(fund.use_date, -29).strftime("%Y%m%d")
    rows, quantile, amplitude = qfq_oracle(fund, code, start, fund.use_date)
    assert ok is True and rows >= 24
    assert list(record) == ["code", "name", "price_quantile", "price_amplitude"]
    assert record["code"] == code and record["name"] == market["names"][code]
    assert record["price_quantile"] == pytest.approx(quantile)
    assert record["price_amplitude"] == pytest.approx(amplitude)
    # An explicit window and name are used as given.
    ok, record = fund.getSingleStockPriceQuantile(code, 10, "别名", start, fund.use_date)
    assert ok and record["name"] == "别名"


def test_single_stock_price_quantile_misses(fund, market, logger):
    new = market["new_codes"][0]
    zero = {"price_quantile": 0, "price_amplitude": 0}
    ok, record = fund.getSingleStockPriceQuantile(new, 60)          # too few rows: no log line
    assert ok is False and {k: record[k] for k in zero} == zero
    assert logger.lines == []
    ok, record = fund.getSingleStockPriceQuantile("399999", 30)     # no bars, no name
    assert ok is False and record["name"] == "399999"
    assert ("error", "399999:399999 failed to getStockTradeDayInfoFq.") in logger.lines
    for kwargs in ({"stock_name": 5}, {"start_date": 20240101}, {"end_date": b"20240628"}):
        with pytest.raises(TypeError, match=list(kwargs)[0]):
            fund.getSingleStockPriceQuantile("000001", 30, **kwargs)


def test_equal_closes_give_nan_quantile(fund, monkeypatch):
    flat = pd.DataFrame({"code": "000001", "date": pd.date_range("2024-06-01", periods=30),
                         "close": [5.0] * 30})
    monkeypatch.setattr(fund.tabu, "getStockTradeDayInfoFq", lambda *a, **k: (True, flat))
    ok, record = fund.getSingleStockPriceQuantile("000001", 30)
    assert ok is True and np.isnan(record["price_quantile"]) and record["price_amplitude"] == 0.0


def test_price_quantile_screen_modes(fund, market, capsys):
    codes = [c for c in market["listed_codes"] if c not in market["suspended_codes"]][:10]
    wide = {"quantile_tr_min": 0.0, "quantile_tr_max": 1.0, "amplitude_tr_min": 0.0, "amplitude_tr_max": 10.0}
    tables = {mode: fund.selectByStockPriceQuantile(20, wide, None, mode, 3, codes)
              for mode in ("single", "thread", "process")}
    single = tables["single"]
    assert single.index.name == "name" and list(single.columns) == ["code", "price_quantile", "price_amplitude"]
    assert list(single["code"]) == [c for c in codes if c in set(single["code"])]   # universe order
    for mode in ("thread", "process"):
        pd.testing.assert_frame_equal(tables[mode].sort_values("code"), single.sort_values("code"),
                                      check_dtype=False)
    assert "selectByStockPriceQuantile: process" in capsys.readouterr().err
    narrow = {"quantile_tr_min": 0.5, "quantile_tr_max": 1.0, "amplitude_tr_min": 0.0, "amplitude_tr_max": 0.2}
    got = fund.selectByStockPriceQuantile(20, narrow, multi_type="single", input_codes=codes)
    expected = single[(single.price_quantile >= 0.5) & (single.price_amplitude <= 0.2)]
    pd.testing.assert_frame_equal(got, expected)


def test_price_quantile_screen_universe_and_errors(fund, market, logger, excluded_codes):
    empty = fund.selectByStockPriceQuantile(multi_type="Single")
    assert empty.empty and empty.index.name == "name"
    assert list(empty.columns) == ["code", "price_quantile", "price_amplitude"]
    assert ("info", "Beginning selectByStockPriceQuantile") in logger.lines
    with pytest.raises(TypeError, match="quantile_amplitude_tr"):
        fund.selectByStockPriceQuantile(quantile_amplitude_tr=[0.1])
    with pytest.raises(KeyError, match="amplitude_tr_max"):
        fund.selectByStockPriceQuantile(
            10, {"quantile_tr_min": 0, "quantile_tr_max": 1, "amplitude_tr_min": 0},
            multi_type="single", input_codes=market["listed_codes"][:2])
    # The default universe: listed stocks less delisting, suspended and ST; new stocks stay.
    seen = []
    real = fund.getSingleStockPriceQuantile

    def spy(code, *args):
        seen.append(code)
        return False, {}

    fund.getSingleStockPriceQuantile = spy
    try:
        fund.selectByStockPriceQuantile(multi_type="single")
    finally:
        del fund.getSingleStockPriceQuantile
    assert fund.getSingleStockPriceQuantile == real
    gone = excluded_codes(delist=True)
    assert seen == [c for c in fund.tabu.getStockSimpleInfo()["code"] if c not in gone]
    assert set(market["new_codes"]) - gone <= set(seen)


# --------------------------------------------------------------------------- capital

@pytest.fixture(scope="module")
def capital(market):
    return selvane.capitalSelvane()


def window_bars(market, sessions=5):
    day = market["latest_trade_day"]
    start = utils.sh_calendar.session_offset(day, -(sessions - 1))
    return pd.read_sql(
        f"SELECT code, date, amount FROM stock_trade_day_{day[:4]} WHERE date >= '{start:%Y-%m-%d}'",
        models.session.bind, parse_dates=["date"])


@pytest.mark.parametrize("amount_th, use_ma, use_st", [
    (50000000, True, False), (20000000, True, None), (50000000, False, True), (1e12, True, False),
])
def test_high_amount_list(capital, market, amount_th, use_ma, use_st, excluded_codes):
    got = capital.getAllHighAmountStock(amount_th, use_ma, use_st)
    bars = window_bars(market, 5 if use_ma else 1)
    bars = bars[~bars["code"].isin(excluded_codes(st=not use_st))]
    mean = bars.groupby("code")["amount"].mean()
    on_day = bars[bars["date"] == pd.Timestamp(market["latest_trade_day"])]
    tested = on_day["code"].map(mean) if use_ma else on_day["amount"]
    assert sorted(got) == sorted(on_day.loc[tested > amount_th, "code"])
    assert len(set(got)) == len(got)


def test_constructor_keeps_the_default_list(capital, capsys):
    assert capital.high_amount_stock_list == capital.getAllHighAmountStock()
    assert capital.high_amount_stock_list


def test_low_amount_from_the_list(capital, market):
    high = capital.high_amount_stock_list
    assert capital.isLowAmountStock(high[0]) is False
    for code in (market["st_codes"][0], market["suspended_codes"][0], "399999"):
        assert capital.isLowAmountStock(code, amount_th=0) is True   # threshold plays no part


def test_low_amount_per_stock(market, monkeypatch, logger):
    obj = selvane.capitalSelvane()
    obj.high_amount_stock_list = []
    bars = window_bars(market)
    code = bars.groupby("code").size().pipe(lambda n: n[n == 5]).index[0]
    mine = bars[bars["code"] == code].sort_values("date")
    mean5 = mine["amount"].tail(5).mean()
    assert len(mine) == 5
    assert obj.isLowAmountStock(code, mean5 + 1) is True
    assert obj.isLowAmountStock(code, mean5) is False                 # strictly below
    last = mine["amount"].iloc[-1]
    assert obj.isLowAmountStock(code, last + 1, False) is True
    new = next(c for c in market["new_codes"] if len(bars[bars["code"] == c]) < 5)
    assert obj.isLowAmountStock(new, 1e15) is False                   # fewer than 5 bars: no average
    assert obj.isLowAmountStock("399999") is False
    assert any(t.startswith("Cant getStockTradeDayInfoFq for stock 399999 between ") for _, t in logger.lines)

    # The reader's order does not matter: the latest bar is the last one.
    real = obj.tabu.getStockTradeDayInfoSqlalchemy

    def reversed_reader(*args, **kwargs):
        ok, frame = real(*args, **kwargs)
        return ok, frame.iloc[::-1].reset_index(drop=True)

    monkeypatch.setattr(obj.tabu, "getStockTradeDayInfoSqlalchemy", reversed_reader)
    assert obj.isLowAmountStock(code, last + 1, False) is True
    assert obj.isLowAmountStock(code, last, False) is False
    assert obj.isLowAmountStock(code, mean5, True) is False


@pytest.mark.parametrize("day, logged", [("20240629", False), ("20240816", True)])
def test_empty_high_amount_list(market, logger, day, logged):
    """Bars in the window but none on the trade date: an empty list, nothing
    logged; no bar in the window at all: the error line.  Either way each
    stock is then read on its own."""
    obj = selvane.capitalSelvane.__new__(selvane.capitalSelvane)
    selvane.baseStrategy.__init__(obj, save_json=False, strategy_date=day)
    assert obj.getAllHighAmountStock() == []
    start = utils.sh_calendar.session_offset(day, -4).strftime("%Y%m%d")
    line = ("error", f"Cant getStockTradeDayInfoFq for all stocks between {start} to {day}")
    assert (line in logger.lines) is logged
    obj.high_amount_stock_list = []
    assert obj.isLowAmountStock(market["listed_codes"][0]) is False
