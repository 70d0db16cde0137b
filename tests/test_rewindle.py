"""The moving-average backtest: strategy hooks and texts, bar loader, driver.

The strategy runs on bar series built here, so every fill, trade and final
value is computed by hand; the loader runs on the test market; the driver runs
with its loader replaced (the test market does not reach back to 2018), once
on the test market's own bars, and once as the launcher's job on the test
market, where it stops in one line.  No test opens a window: the plot is
written to the image directory.
"""
from __future__ import annotations

import datetime as dt
import importlib
import inspect
import os
import re
import sys
import types

import backtrader as bt
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
import sqlalchemy as sa

from quorvel.dataBacktest import rewindle
from quorvel.utils import utils
from quorvel.utils.errors import RunStop

BT_COLUMNS = ["date", "open", "high", "low", "close", "volume"]
REFUSED = "订单取消/保证金不足/拒绝"
SEP = ",\\\n" + " " * 16  # comma, backslash, line feed, 16 spaces


# --------------------------------------------------------------------------- helpers

def make_bars(closes, opens=None, start="2024-01-02"):
    """A loader-shaped frame (date column kept, indexed by day) over business days."""
    opens = list(closes) if opens is None else list(opens)
    days = pd.bdate_range(start, periods=len(closes))
    frame = pd.DataFrame({
        "date": days,
        "open": [float(x) for x in opens],
        "high": [max(o, c) + 0.5 for o, c in zip(opens, closes)],
        "low": [min(o, c) - 0.5 for o, c in zip(opens, closes)],
        "close": [float(x) for x in closes],
        "volume": 10000.0,
    })
    frame.index = pd.to_datetime(frame["date"])
    return frame


def run_strategy(frame, cash, commission, **params):
    cerebro = bt.Cerebro()
    cerebro.adddata(bt.feeds.PandasData(dataname=frame))
    cerebro.addstrategy(rewindle.myStrategy, **params)
    cerebro.broker.setcash(cash)
    cerebro.broker.setcommission(commission=commission)
    strategy = cerebro.run()[0]
    return strategy, cerebro


def fill_value(text):
    """A fill value printed in its default text form: all digits, reads back the same."""
    value = float(text)
    assert repr(value) == text
    return value


# --------------------------------------------------------------------------- module

def test_module_names_and_class():
    assert rewindle.datetime is dt.datetime
    assert rewindle.bt is bt and rewindle.pd is pd and rewindle.plt is plt
    assert rewindle.tabu.__name__ == "quorvel.dataManagement.tabulon"
    assert isinstance(rewindle.my_tabu, rewindle.tabu.tabulon)
    assert plt.rcParams["axes.unicode_minus"] is False

    cls = rewindle.myStrategy
    assert type(cls) is type(bt.Strategy) and issubclass(cls, bt.Strategy)
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == (
        "quorvel.dataBacktest.rewindle", "myStrategy", "主策略程序")
    assert list(cls.params._getpairs().items()) == [("ma_period", 20), ("print_log", False)]
    docs = {name: getattr(cls, name).__doc__ for name in
            ("__init__", "log", "notify_order", "notify_trade", "next", "stop")}
    assert docs == {"__init__": "初始化函数", "log": "Logging function fot this strategy",
                    "notify_order": "记录交易执行情况", "notify_trade": "记录交易收益情况",
                    "next": None, "stop": "回测结束后输出结果"}
    assert cls.log.__defaults__ == (None, False)

    assert str(inspect.signature(rewindle.getStockTradeData)) == \
        "(stock_code, start_date, end_date) -> 'pd.DataFrame'"
    assert str(inspect.signature(rewindle.rewindle)) == "()"


def test_second_import_builds_no_database_object(monkeypatch):
    built = []
    monkeypatch.setattr(rewindle.tabu, "tabulon", lambda: built.append(1))
    before = rewindle.my_tabu
    assert importlib.import_module("quorvel.dataBacktest.rewindle") is rewindle
    assert rewindle.my_tabu is before and built == []


# --------------------------------------------------------------------------- strategy runs

# Period 3.  Day 3: close 10 equals the average (no buy).  Day 4: 11 > 10.33,
# buy placed; filled on day 5 at its open 12.5.  Day 6: 11.5 equals the
# average (11 + 12 + 11.5) / 3 (no sell).  Day 7: 9 < 10.83, sell placed;
# filled on day 8 at its open 8.5.  Then 8 stays below the average: no buy.
CLOSES = [10, 10, 10, 11, 12, 11.5, 9, 8, 8]
OPENS = [10, 10, 10, 10.5, 12.5, 11.5, 9.5, 8.5, 8]


def test_strategy_buys_then_sells_with_log(capsys):
    strategy, cerebro = run_strategy(make_bars(CLOSES, OPENS), 100000, 0.001,
                                     ma_period=3, print_log=True)
    out = capsys.readouterr().out

    # By hand: buy 100 at 12.5 (value 1250, commission 1.25), sell 100 at 8.5
    # (the engine reports the closed cost 1250 as its value; commission 0.85).
    buy = re.search(r"买入:\n价格:(\S+)" + re.escape(SEP) + r"成本:(\S+)" + re.escape(SEP)
                    + r"手续费:(\S+)\n", out)
    sell = re.search(r"卖出:\n价格：(\S+)" + re.escape(SEP) + r"成本: (\S+)" + re.escape(SEP)
                     + r"手续费(\S+)\n", out)
    assert buy and sell, out
    assert [fill_value(x) for x in buy.groups()] == pytest.approx([12.5, 1250.0, 1.25])
    assert [fill_value(x) for x in sell.groups()] == pytest.approx([8.5, 1250.0, 0.85])

    final = 100000 - 1250 - 1.25 + 850 - 0.85
    assert final == pytest.approx(99597.90)
    expected = (
        "2024-01-04, Close, 10.00\n"
        "2024-01-05, Close, 11.00\n"
        "2024-01-05, 买入单, 11.00\n"
        f"2024-01-08, 买入:\n价格:{buy[1]}{SEP}成本:{buy[2]}{SEP}手续费:{buy[3]}\n"
        "2024-01-08, Close, 12.00\n"
        "2024-01-09, Close, 11.50\n"
        "2024-01-10, Close, 9.00\n"
        "2024-01-10, 卖出单, 9.00\n"
        f"2024-01-11, 卖出:\n价格：{sell[1]}{SEP}成本: {sell[2]}{SEP}手续费{sell[3]}\n"
        "2024-01-11, 策略收益：\n毛收益 -400.00, 净收益 -402.10\n"
        "2024-01-11, Close, 8.00\n"
        "2024-01-12, Close, 8.00\n"
        "2024-01-12, (MA均线：  3日) 期末总资金 99597.90\n"
    )
    assert out == expected

    assert cerebro.broker.getvalue() == pytest.approx(final)
    assert strategy.buyprice == 12.5 and strategy.buycomm == pytest.approx(1.25)
    assert strategy.bar_executed == 8 and strategy.order is None
    assert not strategy.position
    assert strategy.sma._owner is strategy


def test_default_parameters_print_only_the_end_line(capsys):
    # 20 flat bars, a rise (buy) and a fall (sell): the run trades but, with
    # print_log off, prints nothing but its final line.
    closes = [10] * 20 + [11] * 4 + [9] * 6
    _, cerebro = run_strategy(make_bars(closes), 100000, 0.0003)
    out = capsys.readouterr().out
    # Buy at 11 (next open), sell at 9: 100000 - 1100 - 0.33 + 900 - 0.27.
    assert cerebro.broker.getvalue() == pytest.approx(99799.40)
    assert out == "2024-02-12, (MA均线： 20日) 期末总资金 99799.40\n"


def test_refused_order_frees_the_slot_and_retries(capsys):
    # 100 shares at about 11 cost more than the 500 of cash: each buy is
    # refused for margin, logged, and placed again on the next bar.
    strategy, cerebro = run_strategy(make_bars([10, 10, 11, 12, 13]), 500, 0.0,
                                     ma_period=2, print_log=True)
    lines = capsys.readouterr().out.splitlines()
    assert lines == [
        "2024-01-03, Close, 10.00",
        "2024-01-04, Close, 11.00",
        "2024-01-04, 买入单, 11.00",
        f"2024-01-05, {REFUSED}",
        "2024-01-05, Close, 12.00",
        "2024-01-05, 买入单, 12.00",
        f"2024-01-08, {REFUSED}",
        "2024-01-08, Close, 13.00",
        "2024-01-08, 买入单, 13.00",
        "2024-01-08, (MA均线：  2日) 期末总资金 500.00",
    ]
    assert cerebro.broker.getvalue() == 500
    assert strategy.buyprice is None and not hasattr(strategy, "bar_executed")


# --------------------------------------------------------------------------- hooks on stand-ins

class FakeStrategy:
    """Just what the hooks read, with the real methods bound to it."""
    log = rewindle.myStrategy.log
    notify_order = rewindle.myStrategy.notify_order
    notify_trade = rewindle.myStrategy.notify_trade
    next = rewindle.myStrategy.next
    stop = rewindle.myStrategy.stop

    def __init__(self, print_log=True, close=10.0, sma=9.0, position=0, order=None):
        self.params = types.SimpleNamespace(ma_period=20, print_log=print_log)
        feed = types.SimpleNamespace(datetime=types.SimpleNamespace(date=lambda ago: dt.date(2024, 3, 1)),
                                     close=[close])
        self.datas = [feed]
        self.data = feed
        self.sma = [sma]
        self.position = position
        self.order = order
        self.placed = []
        self.broker = types.SimpleNamespace(getvalue=lambda: 1234.5)

    def buy(self, size):
        self.placed.append(("buy", size))
        return "buy-order"

    def sell(self, size):
        self.placed.append(("sell", size))
        return "sell-order"

    def __len__(self):
        return 42


def fake_order(status, side="buy"):
    order = types.SimpleNamespace(status=status, isbuy=lambda: side == "buy",
                                  issell=lambda: side == "sell",
                                  executed=types.SimpleNamespace(price=9.87, value=987.0, comm=0.2961))
    for name in ("Submitted", "Accepted", "Completed", "Canceled", "Margin", "Rejected"):
        setattr(order, name, getattr(bt.Order, name))
    return order


@pytest.mark.parametrize("status, printed, freed", [
    (bt.Order.Submitted, "", False),
    (bt.Order.Accepted, "", False),
    (bt.Order.Canceled, f"2024-03-01, {REFUSED}\n", True),
    (bt.Order.Margin, f"2024-03-01, {REFUSED}\n", True),
    (bt.Order.Rejected, f"2024-03-01, {REFUSED}\n", True),
    (bt.Order.Partial, "", True),       # a status not named: silent, slot freed
    (bt.Order.Expired, "", True),
])
def test_notify_order_statuses(capsys, status, printed, freed):
    s = FakeStrategy(order="pending")
    s.notify_order(fake_order(status))
    assert capsys.readouterr().out == printed
    assert s.order == (None if freed else "pending")
    assert not hasattr(s, "bar_executed")


@pytest.mark.parametrize("side, text, bought", [
    ("buy", f"买入:\n价格:9.87{SEP}成本:987.0{SEP}手续费:0.2961", True),
    ("sell", f"卖出:\n价格：9.87{SEP}成本: 987.0{SEP}手续费0.2961", False),
    ("neither", None, False),
])
def test_notify_order_completed(capsys, side, text, bought):
    s = FakeStrategy(order="pending")
    s.buyprice = s.buycomm = None
    s.notify_order(fake_order(bt.Order.Completed, side))
    assert capsys.readouterr().out == ("" if text is None else f"2024-03-01, {text}\n")
    assert (s.buyprice, s.buycomm) == ((9.87, 0.2961) if bought else (None, None))
    assert s.bar_executed == 42 and s.order is None


@pytest.mark.parametrize("kwargs, placed", [
    (dict(position=0, close=10.0, sma=9.0, order="pending"), []),     # order in flight
    (dict(position=100, close=8.0, sma=9.0, order="pending"), []),
    (dict(position=0, close=9.0, sma=9.0), []),                        # equal: no buy
    (dict(position=100, close=9.0, sma=9.0), []),                      # equal: no sell
    (dict(position=100, close=10.0, sma=9.0), []),                     # above, holding
    (dict(position=0, close=8.0, sma=9.0), []),                        # below, flat
    (dict(position=0, close=10.0, sma=9.0), [("buy", 100)]),
    (dict(position=100, close=8.0, sma=9.0), [("sell", 100)]),
])
def test_next_rule(kwargs, placed):
    s = FakeStrategy(print_log=False, **kwargs)
    before = s.order
    s.next()
    assert s.placed == placed
    assert s.order == ({"buy": "buy-order", "sell": "sell-order"}[placed[0][0]] if placed else before)


def test_log_switches_and_trade_texts(capsys):
    quiet = FakeStrategy(print_log=False)
    quiet.log("hidden")
    quiet.log("given date", dt=dt.date(2020, 2, 3), do_print=True)
    quiet.notify_trade(types.SimpleNamespace(isclosed=True, pnl=1.0, pnlcomm=0.5))
    quiet.stop()
    loud = FakeStrategy(print_log=True)
    loud.log(("a", 1))
    loud.notify_trade(types.SimpleNamespace(isclosed=False, pnl=1.0, pnlcomm=0.5))
    loud.notify_trade(types.SimpleNamespace(isclosed=True, pnl=12.345, pnlcomm=-0.004))
    assert capsys.readouterr().out == (
        "2020-02-03, given date\n"
        "2024-03-01, (MA均线： 20日) 期末总资金 1234.50\n"
        "2024-03-01, ('a', 1)\n"
        "2024-03-01, 策略收益：\n毛收益 12.35, 净收益 -0.00\n"
    )


# --------------------------------------------------------------------------- loader

class FakeTabu:
    def __init__(self, result):
        self.result = result
        self.calls = []

    def getStockTradeDayInfoFq(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


def test_loader_passes_the_range_unchanged(monkeypatch):
    frame = make_bars([10, 11]).reset_index(drop=True)
    frame["pre_close"] = 9.0
    fake = FakeTabu((True, frame))
    monkeypatch.setattr(rewindle, "my_tabu", fake)
    out = rewindle.getStockTradeData("600000", "2024-01-02", 20240105)
    assert fake.calls == [((), dict(stock_code="600000", fq="hfq",
                                    date_start="2024-01-02", date_end=20240105))]
    assert list(out.columns) == BT_COLUMNS


@pytest.mark.parametrize("result, error, message", [
    ((False, pd.DataFrame(columns=["code", "date", "open", "high", "low", "close", "volume"])),
     ValueError, "No daily bars for stock 600000 between 20240106 and 20240107."),
    ((False, pd.DataFrame()), ValueError,
     "No backward-adjusted daily bars for stock 600000 between 20240106 and 20240107: "),
    ((True, pd.DataFrame(), 1), ValueError, "too many values to unpack (expected 2)"),
    ((True,), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (None, TypeError, "cannot unpack non-iterable NoneType object"),
])
def test_loader_refuses_bad_reader_results(monkeypatch, result, error, message):
    monkeypatch.setattr(rewindle, "my_tabu", FakeTabu(result))
    with pytest.raises(error) as info:
        rewindle.getStockTradeData("600000", "20240106", "20240107")
    assert str(info.value).startswith(message)


def _expected_hfq(db_url, code, start, end):
    """Raw bars and the backward factor in force on each day, read directly."""
    engine = sa.create_engine(db_url)
    try:
        parts = []
        for year in range(int(start[:4]), int(end[:4]) + 1):
            query = sa.text(f"SELECT * FROM stock_trade_day_{year} "
                            "WHERE code = :code AND date BETWEEN :a AND :b ORDER BY date")
            parts.append(pd.read_sql(query, engine, params=dict(
                code=code, a=dt.datetime.strptime(start, "%Y%m%d").date(),
                b=dt.datetime.strptime(end, "%Y%m%d").date())))
        raw = pd.concat(parts, ignore_index=True)
        factors = pd.read_sql(sa.text("SELECT date, hfq_factor FROM stock_fq_factor "
                                      "WHERE code = :code ORDER BY date"),
                              engine, params=dict(code=code))
    finally:
        engine.dispose()
    raw["date"] = pd.to_datetime(raw["date"])
    factor_days = pd.to_datetime(factors["date"]).to_numpy()
    pos = np.searchsorted(factor_days, raw["date"].to_numpy(), side="right") - 1
    hfq = factors["hfq_factor"].to_numpy()[np.maximum(pos, 0)]
    return raw, hfq


def _event_range(market):
    """A stock with a factor event inside the test market, and a range that holds
    the event and spans the year end."""
    sessions = market["sessions"]
    for event in market["factor_events"]:
        inside = [d for d in event["dates"] if sessions[20] <= d <= sessions[-20]]
        if inside and event["code"] in market["listed_codes"]:
            i = sessions.index(inside[0]) if inside[0] in sessions else \
                next(k for k, d in enumerate(sessions) if d > inside[0])
            start = min(sessions[i - 15], "20231201")
            end = max(sessions[i + 15], "20240131")
            return event["code"], start, end, inside[0]
    pytest.skip("the test market has no factor event inside its sessions")


def test_loader_frame_on_market(market, db_url):
    code, start, end, event_day = _event_range(market)
    frame = rewindle.getStockTradeData(code, start, end)

    assert list(frame.columns) == BT_COLUMNS
    assert isinstance(frame.index, pd.DatetimeIndex)
    assert (frame.index == pd.to_datetime(frame["date"])).all()
    assert frame.index.name == "date"

    raw, hfq = _expected_hfq(db_url, code, start, end)
    got = frame.reset_index(drop=True).sort_values("date", kind="stable").reset_index(drop=True)
    assert list(got["date"]) == list(raw["date"])
    assert got["date"].iloc[0] >= pd.Timestamp(start) and got["date"].iloc[-1] <= pd.Timestamp(end)
    assert any(d.year == 2023 for d in got["date"]) and any(d.year == 2024 for d in got["date"])
    for column in ("open", "high", "low", "close"):
        np.testing.assert_allclose(got[column].to_numpy(), raw[column].to_numpy() * hfq,
                                   rtol=0, atol=0)
    np.testing.assert_array_equal(got["volume"].to_numpy(), raw["volume"].to_numpy())
    # The factor really changes inside the range, so the per-day lookup matters.
    assert len(set(hfq)) > 1, (code, event_day)


def test_loader_errors_on_market(market):
    sessions = market["sessions"]
    listed = [c for c in market["listed_codes"] if c not in market["no_factor_codes"]]
    # A weekend inside the market: no bars.
    saturday = next(d for d in (pd.Timestamp(s) + pd.Timedelta(days=1) for s in sessions)
                    if d.weekday() == 5).strftime("%Y%m%d")
    with pytest.raises(ValueError, match=f"stock {listed[0]} between {saturday} and {saturday}"):
        rewindle.getStockTradeData(listed[0], saturday, saturday)

    if not market["no_factor_codes"]:
        pytest.skip("the test market has no stock without factors")
    code = market["no_factor_codes"][0]
    with pytest.raises(ValueError, match=f"stock {code} between {sessions[0]} and {sessions[-1]}"):
        rewindle.getStockTradeData(code, sessions[0], sessions[-1])


# --------------------------------------------------------------------------- driver

@pytest.fixture
def headless(monkeypatch):
    monkeypatch.delenv("DISPLAY", raising=False)
    monkeypatch.delenv("WAYLAND_DISPLAY", raising=False)
    plt.close("all")
    yield
    plt.close("all")


def _plot_path():
    return os.path.join(utils.img_save_path_root, "rewindle_000001.png")


def test_driver_prints_and_saves_the_plot(monkeypatch, capsys, headless):
    # As in the default-parameter run above, plus one bar after the driver's
    # end date, which the feed must leave out.
    bars = make_bars([10] * 20 + [11] * 4 + [9] * 6)
    late = make_bars([50], start="2024-06-21")
    calls = []

    def loader(*args):
        calls.append(args)
        return pd.concat([bars, late])

    monkeypatch.setattr(rewindle, "getStockTradeData", loader)
    if os.path.exists(_plot_path()):
        os.remove(_plot_path())
    assert rewindle.rewindle() is None
    out = capsys.readouterr().out

    assert calls == [("000001", "20180101", "20240620")]
    # Cash 1000000, buy 100 at 11, sell 100 at 9, commission 0.0003 each way:
    # 1000000 - 200 - 0.33 - 0.27 = 999799.4, a loss of 200.6.
    assert out == (
        "2024-02-12, (MA均线： 20日) 期末总资金 999799.40\n"
        "初始资金: 1000000\n回测期间：20180101:20240620\n"
        "总资金: 999799.4\n"
        "净收益: -200.6\n"
        f"Backtest plot saved to: {_plot_path()}\n"
    )
    with open(_plot_path(), "rb") as fh:
        assert fh.read(8) == b"\x89PNG\r\n\x1a\n"
    assert plt.get_fignums() == []
    leftovers = [f for f in os.listdir(utils.img_save_path_root) if f.startswith(".rewindle_")]
    assert leftovers == []


@pytest.mark.parametrize("raised, stop", [
    # No bars for the range: an expected stop, the loader's text as its line.
    (ValueError("No daily bars for stock 000001 between 20180101 and 20240620."), RunStop),
    # Any other error is a fault and stays as it is.
    (LookupError("000001"), LookupError),
])
def test_driver_loader_error_stops_before_printing(monkeypatch, capsys, headless, raised, stop):
    def loader(*args):
        raise raised

    monkeypatch.setattr(rewindle, "getStockTradeData", loader)
    with pytest.raises(stop) as info:
        rewindle.rewindle()
    assert str(info.value) == str(raised)
    assert capsys.readouterr().out == ""


def test_backtest_on_a_market_without_the_first_years_bars_is_one_line(market, python_env, tmp_path, spawn):
    """The test market's bars start after 2018, the backtest's first year."""
    child = spawn([sys.executable, "-m", "quorvel", "backtest"], env=dict(python_env, MPLBACKEND="Agg"),
                  cwd=tmp_path)
    status = child.wait(timeout=120)
    assert status == 1 and "Traceback" not in child.err, child.err[-3000:]
    assert child.err.rstrip("\n").splitlines()[-1] == (
        "quorvel: no daily bars are stored for the year 2018 (no table stock_trade_day_2018): cannot read "
        "stock 000001 between 20180101 and 20240620")
    assert "初始资金" not in child.out


def test_driver_on_market_bars(market, monkeypatch, capsys, headless):
    # The driver's own range starts in 2018, before the test market, so the
    # loader is asked for the market's sessions up to the driver's end date.
    real = rewindle.getStockTradeData
    start = market["sessions"][0]
    monkeypatch.setattr(rewindle, "getStockTradeData",
                        lambda code, s, e: real(code, start, e))
    rewindle.rewindle()
    lines = capsys.readouterr().out.splitlines()
    assert re.fullmatch(r"2024-06-20, \(MA均线： 20日\) 期末总资金 \d+\.\d\d", lines[0])
    final = float(lines[0].rsplit(" ", 1)[1])
    assert lines[1:3] == ["初始资金: 1000000", "回测期间：20180101:20240620"]
    assert float(lines[3].split(": ")[1]) == pytest.approx(final, abs=0.006)
    assert float(lines[4].split(": ")[1]) == pytest.approx(final - 1000000, abs=0.006)
    assert lines[5] == f"Backtest plot saved to: {_plot_path()}"


@pytest.mark.filterwarnings("ignore:FigureCanvasAgg is non-interactive")
@pytest.mark.parametrize("display, backend, switched, to_file", [
    (None, "TkAgg", True, True),      # no display: an interactive back end gives way to Agg
    (":0", "agg", False, True),       # a file-only back end: the plot goes to a file anyway
    (":0", "TkAgg", False, False),    # a display: the engine shows its window
])
def test_driver_plot_destination(monkeypatch, capsys, headless, display, backend, switched, to_file):
    import matplotlib

    # The first import of backtrader's plotting in a process asks matplotlib
    # for a back end of its own, and pyplot loads its back end with the first
    # figure: both done before the switches are recorded, as an earlier test
    # of the same process may have done them.
    import backtrader.plot  # noqa: F401
    plt.close(plt.figure())

    # The real back end stays Agg, so the "window" case shows nothing here.
    state = {"backend": backend, "switched": []}
    real_switch = plt.switch_backend

    def switch(name):
        state["switched"].append(name)
        state["backend"] = name
        real_switch(name)

    if display:
        monkeypatch.setenv("DISPLAY", display)
    monkeypatch.setattr(matplotlib, "get_backend", lambda: state["backend"])
    monkeypatch.setattr(plt, "switch_backend", switch)
    monkeypatch.setattr(rewindle, "getStockTradeData", lambda *args: make_bars([10] * 25))
    if os.path.exists(_plot_path()):
        os.remove(_plot_path())

    rewindle.rewindle()
    out = capsys.readouterr().out
    assert state["switched"] == (["Agg"] if switched else [])
    assert os.path.exists(_plot_path()) == to_file
    assert out.endswith(f"Backtest plot saved to: {_plot_path()}\n") == to_file
    assert out.splitlines()[-1 if not to_file else -2].startswith("净收益: ")


@pytest.mark.filterwarnings("ignore:FigureCanvasAgg is non-interactive")
@pytest.mark.parametrize("fail", [False, True])
def test_driver_saves_every_figure_and_leaves_none_open(monkeypatch, capsys, headless, fail):
    # The engine may split a run over several figures: each is saved (the
    # second as ..._2.png) and closed; a failed save closes the rest as well.
    import matplotlib.figure

    def plot(self, **kwargs):
        assert kwargs == {"style": "candlestick"}
        return [[plt.figure(), plt.figure()]]

    monkeypatch.setattr(bt.Cerebro, "plot", plot)
    monkeypatch.setattr(rewindle, "getStockTradeData", lambda *args: make_bars([10] * 25))
    second = _plot_path().replace(".png", "_2.png")
    for path in (_plot_path(), second):
        if os.path.exists(path):
            os.remove(path)
    if fail:
        def savefig(self, *args, **kwargs):
            raise OSError("disk full")
        monkeypatch.setattr(matplotlib.figure.Figure, "savefig", savefig)
        with pytest.raises(OSError, match="disk full"):
            rewindle.rewindle()
    else:
        rewindle.rewindle()
        assert capsys.readouterr().out.splitlines()[-2:] == [
            f"Backtest plot saved to: {_plot_path()}", f"Backtest plot saved to: {second}"]
    assert [os.path.exists(p) for p in (_plot_path(), second)] == [not fail, not fail]
    assert plt.get_fignums() == []
    assert [f for f in os.listdir(utils.img_save_path_root) if f.startswith(".rewindle_")] == []


def test_loader_year_without_a_table_is_a_value_error(market):
    code = market["listed_codes"][0]
    with pytest.raises(ValueError, match=f"year 2027.*stock {code}"):
        rewindle.getStockTradeData(code, "20270104", "20270108")
