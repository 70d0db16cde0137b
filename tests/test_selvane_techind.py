"""stockTechInd: indicator columns against direct TA-Lib calls, warm-up rows,
KDJ's fill and J, candlestick signals, the figure switch, and the handling of
integer/object price columns and of bars that do not come in date order."""
from decimal import Decimal

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
import talib

from quorvel.tradeStrategy import selvane


def make_bars(n=80, start_label=100, seed=7):
    rng = np.random.default_rng(seed)
    close = np.round(10 + np.cumsum(rng.normal(0, 0.25, n)), 2)
    opn = np.round(close + rng.normal(0, 0.15, n), 2)
    return pd.DataFrame({
        "code": "300416",
        "date": pd.date_range("2024-01-02", periods=n, freq="B"),
        "open": opn,
        "high": np.round(np.maximum(opn, close) + rng.uniform(0.01, 0.3, n), 2),
        "low": np.round(np.minimum(opn, close) - rng.uniform(0.01, 0.3, n), 2),
        "close": close,
        "pre_close": np.concatenate([[close[0]], close[:-1]]),
        "volume": rng.integers(1_000, 50_000, n),          # integers, as the reader gives them
        "amount": rng.uniform(1e7, 1e8, n).round(2),
    }, index=range(start_label, start_label + n))


@pytest.fixture
def bars():
    return make_bars()


@pytest.fixture
def shows(monkeypatch):
    """Counts pyplot.show() calls (the Agg back end would do nothing anyway)."""
    calls = []
    monkeypatch.setattr(selvane.plt, "show", lambda *a, **k: calls.append(1))
    yield calls
    plt.close("all")


def f64(frame, col):
    return frame[col].to_numpy(dtype="float64")


# Per method: columns copied, columns added, and the expected added columns
# computed by direct TA-Lib calls on the fixture.
CASES = {
    "MACD": (["date", "close"], ["macd", "macdsignal", "macdhist"],
             lambda b: talib.MACD(f64(b, "close"), fastperiod=12, slowperiod=26, signalperiod=9)),
    "RSI": (["date", "close"], ["rsi"], lambda b: [talib.RSI(f64(b, "close"), timeperiod=14)]),
    "BOLL": (["date", "close"], ["H_line", "M_line", "L_line"],
             lambda b: talib.BBANDS(f64(b, "close"), timeperiod=20, nbdevup=2, nbdevdn=2, matype=0)),
    "WILLR": (["date", "high", "low", "close"], ["WR"],
              lambda b: [talib.WILLR(f64(b, "high"), f64(b, "low"), f64(b, "close"), timeperiod=14)]),
    "DMI": (["date", "high", "low", "close"], ["ADX", "ADXR", "+DI", "-DI"],
            lambda b: [getattr(talib, f)(f64(b, "high"), f64(b, "low"), f64(b, "close"), timeperiod=14)
                       for f in ("ADX", "ADXR", "PLUS_DI", "MINUS_DI")]),
    "OBV": (["date", "close", "volume"], ["OBV"], lambda b: [talib.OBV(f64(b, "close"), f64(b, "volume"))]),
    "MaAll": (["date", "close"], ["SMA", "EMA", "WMA", "DEMA", "TEMA", "TRIMA", "KAMA", "MAMA", "T3"],
              lambda b: [talib.MA(f64(b, "close"), timeperiod=5, matype=i) for i in range(9)]),
    "MA": (["date", "close"], [f"ma_{p}" for p in (5, 10, 20, 30, 60, 120, 250)],
           lambda b: [talib.MA(f64(b, "close"), timeperiod=p) for p in (5, 10, 20, 30, 60, 120, 250)]),
    "EMA": (["date", "close"], [f"ema_{p}" for p in (5, 10, 20, 30, 60, 120, 250)],
            lambda b: [talib.EMA(f64(b, "close"), timeperiod=p) for p in (5, 10, 20, 30, 60, 120, 250)]),
}


def kdj_expected(b):
    k, d = talib.STOCH(f64(b, "high"), f64(b, "low"), f64(b, "close"), fastk_period=9, slowk_period=3,
                       slowk_matype=0, slowd_period=3, slowd_matype=0)
    k, d = np.nan_to_num(k, nan=0.0), np.nan_to_num(d, nan=0.0)
    return [k, d, 3 * k - 2 * d]


CASES["KDJ"] = (["date", "high", "low", "close"], ["K", "D", "J"], kdj_expected)


@pytest.mark.parametrize("method", list(CASES))
def test_indicator_columns_match_talib(bars, method, shows):
    before = bars.copy()
    copied, added, expected = CASES[method]
    result = getattr(selvane.stockTechInd(bars), method)()

    assert list(result.columns) == copied + added
    assert list(result.index) == list(bars.index)
    pd.testing.assert_frame_equal(result[copied], bars[copied])
    for col, want in zip(added, expected(bars)):
        np.testing.assert_allclose(result[col].to_numpy(dtype=float), want, equal_nan=True, err_msg=col)
    pd.testing.assert_frame_equal(bars, before)        # the caller's table is untouched
    assert method == "OBV" or method not in result.columns
    assert shows == [] and plt.get_fignums() == []     # figure switch off: nothing drawn


def test_warm_up_rows(bars):
    ind = selvane.stockTechInd(bars)
    ma = ind.MA("amount", [5])
    assert list(ma.columns) == ["date", "amount", "ma_5"]
    assert ma["ma_5"].iloc[:4].isna().all()
    assert ma["ma_5"].iloc[-1] == pytest.approx(bars["amount"].iloc[-5:].mean())
    assert ma["ma_5"].iloc[4:].notna().all()
    # A period longer than the table: NaN only, no failure.
    assert ind.MA(ma_time=[len(bars) + 1])[f"ma_{len(bars) + 1}"].isna().all()
    # An empty period list: the source column alone.
    assert list(ind.MA(ma_time=[]).columns) == ["date", "close"]
    with pytest.raises(TypeError):
        ind.EMA(ma_time=5)

    short = selvane.stockTechInd(bars.iloc[:8])
    for method, cols in (("MACD", ["macd", "macdsignal", "macdhist"]), ("RSI", ["rsi"]),
                         ("BOLL", ["H_line", "M_line", "L_line"]), ("DMI", ["ADX", "ADXR", "+DI", "-DI"])):
        assert getattr(short, method)()[cols].isna().all().all(), method
    kdj = short.KDJ()
    assert (kdj[["K", "D", "J"]] == 0).all().all()     # KDJ fills its warm-up with 0


def test_kdj_fill_and_j(bars, monkeypatch):
    k = np.array([np.nan, 90.0, 10.0] + [50.0] * (len(bars) - 3))
    d = np.array([np.nan, 80.0, 20.0] + [50.0] * (len(bars) - 3))
    seen = {}

    def fake_stoch(high, low, close, **params):
        seen.update(params)
        return pd.Series(k, index=close.index), pd.Series(d, index=close.index)

    monkeypatch.setattr(selvane.talib, "STOCH", fake_stoch)
    result = selvane.stockTechInd(bars).KDJ()
    assert seen == dict(fastk_period=9, slowk_period=3, slowk_matype=0, slowd_period=3, slowd_matype=0)
    assert list(result["J"].iloc[:3]) == [0.0, 110.0, -10.0]
    assert list(result["K"].iloc[:3]) == [0.0, 90.0, 10.0]


PATTERNS = ["CDL2CROWS", "CDL3WHITESOLDIERS", "CDL3STARSINSOUTH", "CDLHARAMI", "CDLRISEFALL3METHODS",
            "CDLXSIDEGAP3METHODS", "CDL3INSIDE", "CDLPIERCING", "CDLHAMMER", "CDLMORNINGSTAR",
            "CDLENGULFING"]


def engulfing_bars():
    """Twelve bars falling gently, then a bearish bar fully engulfed by a
    bullish one on the last day."""
    close = [20.0 - 0.2 * i for i in range(12)]
    opn = [c + 0.1 for c in close]
    close += [17.0, 18.2]
    opn += [17.6, 16.8]
    n = len(close)
    return pd.DataFrame({
        "code": "300416", "date": pd.date_range("2024-03-01", periods=n, freq="B"),
        "open": opn, "high": [max(o, c) + 0.05 for o, c in zip(opn, close)],
        "low": [min(o, c) - 0.05 for o, c in zip(opn, close)], "close": close,
        "volume": [1000] * n})


def test_pattern_with_a_known_signal():
    bars = engulfing_bars()
    result = selvane.stockTechInd(bars).CDLENGULFING()
    assert list(result.columns) == ["date", "open", "high", "low", "close", "volume", "CDLENGULFING"]
    assert result["CDLENGULFING"].iloc[-1] == 100
    assert (result["CDLENGULFING"].iloc[:-1] != 100).all()
    assert result["CDLENGULFING"].iloc[0] == 0          # leading rows hold 0, not NaN


@pytest.mark.parametrize("method", PATTERNS)
def test_every_pattern_matches_talib(bars, method):
    before = bars.copy()
    result = getattr(selvane.stockTechInd(bars), method)()
    assert list(result.columns) == ["date", "open", "high", "low", "close", "volume", method]
    assert list(result.index) == list(bars.index)
    want = getattr(talib, method)(*(f64(bars, c) for c in ("open", "high", "low", "close")))
    np.testing.assert_array_equal(result[method].to_numpy(), want)
    assert result[method].notna().all()
    pd.testing.assert_frame_equal(bars, before)
    doc = getattr(selvane.stockTechInd, method).__doc__
    assert "函数名：" + method in doc and doc.index("名称：") < doc.index("简介：") < doc.index(":return:")


# --------------------------------------------------------------------------- figures

LINE_METHODS = ["MaAll", "MA", "EMA", "MACD", "BOLL", "KDJ", "WILLR", "DMI", "OBV"]


@pytest.mark.parametrize("method", LINE_METHODS)
def test_figure_switch_on_draws_and_shows_once(bars, method, shows):
    result = getattr(selvane.stockTechInd(bars, True), method)()
    assert shows == [1]
    assert len(plt.get_fignums()) == 1
    assert list(result.index) == list(bars.index)       # the same frame as without the figure


def test_rsi_figure_reference_lines_without_show(bars, shows):
    result = selvane.stockTechInd(bars, figure=True).RSI()
    assert list(result.columns) == ["date", "close", "rsi"]
    assert shows == []                                   # left open for a later show()
    (fig,) = [plt.figure(n) for n in plt.get_fignums()]
    right = [ax for ax in fig.axes if ax.get_ylabel() == "%"]
    assert len(right) == 1
    levels = sorted(tuple(set(line.get_ydata().tolist())) for line in right[0].get_lines()
                    if line.get_color() == "r" and line.get_linestyle() == "-")
    assert levels == [(20,), (80,)]


@pytest.mark.parametrize("switch, draws", [(1, True), ("yes", True), (0, False), (None, False),
                                           ("", False)])
def test_figure_switch_truth(bars, shows, switch, draws):
    ind = selvane.stockTechInd(bars)
    ind.setFigureShow(switch)
    ind.OBV()
    assert (shows == [1]) is draws


def test_candle_chart(bars, monkeypatch):
    calls = []
    monkeypatch.setattr(selvane.mpf, "plot", lambda *a, **k: calls.append((a, k)))
    result = selvane.stockTechInd(bars.reset_index(drop=True), True).CDL3WHITESOLDIERS()
    assert result.index.name == "date"
    assert list(result.columns) == ["open", "high", "low", "close", "volume", "CDL3WHITESOLDIERS"]
    ((args, kwargs),) = calls
    assert args[0] is result
    assert kwargs == {"type": "candle", "style": selvane.my_style, "title": "300416 Candle Chart",
                      "volume": False, "mav": (5, 10)}

    # The title reads the row labelled 0: a slice without it cannot draw, but
    # computes without the chart.
    middle = bars.iloc[10:40]
    with pytest.raises(KeyError):
        selvane.stockTechInd(middle, True).CDLHAMMER()
    assert "CDLHAMMER" in selvane.stockTechInd(middle).CDLHAMMER().columns
    assert len(calls) == 1


def test_object_holds_the_callers_frame(bars):
    ind = selvane.stockTechInd(bars)
    assert ind.stock_data is bars and ind.show_figure is False
    first = ind.MA(ma_time=[5])
    bars["close"] = bars["close"] * 2                   # seen by the next call
    np.testing.assert_allclose(ind.MA(ma_time=[5])["ma_5"].iloc[-1], first["ma_5"].iloc[-1] * 2)
    other = make_bars(30, start_label=0, seed=3)
    ind.setStockDataDf(other)
    assert ind.stock_data is other and len(ind.RSI()) == 30 and len(first) == len(bars)


def test_missing_columns(bars):
    no_volume = selvane.stockTechInd(bars.drop(columns="volume"))
    with pytest.raises(KeyError):
        no_volume.OBV()
    with pytest.raises(KeyError):
        no_volume.CDLHAMMER()
    for method in ("MACD", "RSI", "BOLL", "KDJ", "WILLR", "DMI"):
        getattr(no_volume, method)()
    no_high = selvane.stockTechInd(bars.drop(columns="high"))
    for method in ("KDJ", "WILLR", "DMI"):
        with pytest.raises(KeyError):
            getattr(no_high, method)()


# --------------------------------------------------------------------------- mends

@pytest.mark.parametrize("convert", [
    lambda s: s.round().astype("int64"),                         # integer prices
    lambda s: s.map(lambda v: Decimal(str(v))).astype(object),   # decimals from the driver
])
def test_integer_and_object_columns_reach_talib_as_float(bars, convert):
    odd = bars.copy()
    for col in ("open", "high", "low", "close", "volume"):
        odd[col] = convert(odd[col])
    ref = odd.copy()
    for col in ("open", "high", "low", "close", "volume"):
        ref[col] = ref[col].astype("float64")
    for method in ("MA", "MaAll", "MACD", "KDJ", "WILLR", "DMI", "OBV", "CDLENGULFING"):
        got = getattr(selvane.stockTechInd(odd), method)()
        want = getattr(selvane.stockTechInd(ref), method)()
        added = [c for c in want.columns if c not in ref.columns]
        pd.testing.assert_frame_equal(got[added], want[added], check_dtype=False, obj=method)
        # The copied columns keep the caller's values and types.
        assert got["close"].dtype == odd["close"].dtype


def test_bars_are_taken_in_date_order(bars):
    shuffled = bars.sample(frac=1.0, random_state=5)
    assert not shuffled["date"].is_monotonic_increasing
    for method in ("MA", "MACD", "KDJ", "OBV", "CDL3INSIDE"):
        got = getattr(selvane.stockTechInd(shuffled), method)()
        want = getattr(selvane.stockTechInd(bars), method)()
        pd.testing.assert_frame_equal(got, want, obj=method)   # same rows, labels and order
        assert got["date"].iloc[-1] == bars["date"].max()
    # The labels travel with the rows: a result joins back onto the caller's table.
    joined = shuffled.join(selvane.stockTechInd(shuffled).MA(ma_time=[5])[["ma_5"]])
    assert joined.loc[bars.index[-1], "ma_5"] == pytest.approx(bars["close"].iloc[-5:].mean())
