"""visualStock's K-line page (plotKline, splitStockData, drawKlineChart) and
static candle chart (plotKlineMpl).

The K-line methods do not use the browser, so the objects here are made
without the constructor (which starts Chromium) and given a database object."""
from __future__ import annotations

import json
import math
import os
import re

import numpy as np
import pandas as pd
import pytest

from quorvel.dataManagement.tabulon import tabulon
from quorvel.tradeStrategy import selvane

KEYS = ["datas", "times", "vols", "macds", "difs", "deas", "ma_5", "ma_10", "ma_20", "ma_30", "ma_60"]


@pytest.fixture
def vs(market):
    obj = object.__new__(selvane.visualStock)
    obj.my_tabu = tabulon()
    return obj


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def joined_table(rows: list[dict]) -> pd.DataFrame:
    cols = ["open", "close", "low", "high", "date", "volume", "macd", "macdsignal", "macdhist",
            "ema_5", "ema_10", "ema_20", "ema_30", "ema_60"]
    return pd.DataFrame(rows, columns=cols)


def one_day(**over):
    row = dict(open=10.00, close=10.20, low=9.80, high=10.50, date=pd.Timestamp("2024-01-02").date(),
               volume=12345678, macd=0.1234, macdsignal=-0.0449, macdhist=0.1683,
               ema_5=10.4567, ema_10=10.0, ema_20=float("nan"), ema_30=9.99, ema_60=float("nan"))
    row.update(over)
    return row


def mapping(n=3, **over):
    days = [one_day(**over) for _ in range(n)]
    return selvane.visualStock.splitStockData(None, joined_table(days))


# --------------------------------------------------------------------------- splitStockData

def test_split_stock_data_rounds_and_orders():
    table = joined_table([one_day(), one_day(open=10.5, close=10.8, low=10.2, high=11.0, volume=1)])
    before = table.copy()
    data = selvane.visualStock.splitStockData(None, table)
    assert list(data) == KEYS
    assert data["datas"] == [[10.0, 10.2, 9.8, 10.5], [10.5, 10.8, 10.2, 11.0]]
    assert data["vols"] == [12.35, 0.0]
    assert data["times"] == [pd.Timestamp("2024-01-02").date()] * 2
    assert data["difs"] == [0.12, 0.12] and data["deas"] == [-0.04, -0.04]
    assert data["macds"] == [0.17, 0.17]
    assert data["ma_5"] == [10.46, 10.46]
    assert all(math.isnan(v) for v in data["ma_20"] + data["ma_60"])
    assert all(isinstance(v, float) for v in data["ma_5"] + data["datas"][0])
    pd.testing.assert_frame_equal(table, before)


def test_split_stock_data_edges():
    empty = selvane.visualStock.splitStockData(None, joined_table([]))
    assert list(empty) == KEYS and all(v == [] for v in empty.values())
    with pytest.raises(KeyError):
        selvane.visualStock.splitStockData(None, joined_table([one_day()]).drop(columns="ema_30"))


# --------------------------------------------------------------------------- drawKlineChart

@pytest.fixture
def grids(monkeypatch):
    """Records every Grid the chart method builds."""
    made = []

    class RecordingGrid(selvane.Grid):
        def __init__(self, *a, **k):
            super().__init__(*a, **k)
            made.append(self)

    monkeypatch.setattr(selvane, "Grid", RecordingGrid)
    return made


def test_chart_option_tree(vs, in_tmp, grids):
    data = mapping(4)
    assert vs.drawKlineChart(data, "601360") is None
    assert (in_tmp / "601360_kline.html").is_file()
    options = json.loads(grids[0].dump_options_with_quotes())
    series = [(s["type"], s.get("name", ""), s.get("xAxisIndex", 0), len(s["data"])) for s in options["series"]]
    assert series == [("candlestick", "", 0, 4)] + [("line", f"MA{n}", 0, 4) for n in (5, 10, 20, 30, 60)] + [
        ("bar", "Volumn", 1, 4), ("bar", "MACD", 2, 4), ("line", "DIF", 2, 4), ("line", "DEA", 2, 4)]
    candle = options["series"][0]
    assert candle["itemStyle"] == {"color": "#ef232a", "color0": "#14b143",
                                   "borderColor": "#ef232a", "borderColor0": "#14b143"}
    assert [p["type"] for p in candle["markPoint"]["data"]] == ["max", "min"]
    assert options["title"][0]["text"] == "601360_Kline"
    assert [(g.get("top"), g["height"]) for g in options["grid"]] == [(None, "60%"), ("71%", "10%"),
                                                                        ("82%", "14%")]
    assert [z["xAxisIndex"] for z in options["dataZoom"]] == [[0, 0], [0, 1], [0, 2]]
    assert [a.get("gridIndex", 0) for a in options["xAxis"]] == [0, 1, 2]
    page = (in_tmp / "601360_kline.html").read_text(encoding="utf-8")
    assert "var barData = [[10.0, 10.2, 9.8, 10.5], [10.0, 10.2, 9.8, 10.5]" in page
    # The colour functions reach the page as functions, quotes intact.
    assert "colorList = '#ef232a';" in page and 'colorList = \\"' not in page
    assert "params.data >= 0" in page and "barData[params.dataIndex][1] > barData[params.dataIndex][0]" in page


def test_chart_loads_local_echarts(vs, in_tmp):
    from quorvel.utils import utils
    vs.drawKlineChart(mapping(2), "000001")
    page = (in_tmp / "000001_kline.html").read_text(encoding="utf-8")
    src = re.findall(r'<script[^>]+src="([^"]+)"', page)
    assert src and all(s.startswith(utils.echarts_assets_host) for s in src)


def test_bar_data_is_javascript(vs, in_tmp):
    data = mapping(1)
    data["datas"] = [[10.5, 10.8, 10.2, 11.0], [float("nan"), np.float64(1.25), 1, 2.0]]
    data["times"] = ["2024-01-02", "2024-01-03"]
    vs.drawKlineChart(data, "1")
    page = (in_tmp / "1_kline.html").read_text(encoding="utf-8")
    assert "var barData = [[10.5, 10.8, 10.2, 11.0], [NaN, 1.25, 1, 2.0]]" in page
    assert "nan" not in page.split("var barData")[1].split("\n")[0]


@pytest.mark.parametrize("code, file_name", [("601360", "601360_kline.html"), (601360, "601360_kline.html"),
                                             (1, "1_kline.html"), (601360.0, "601360.0_kline.html")])
def test_page_names(vs, in_tmp, grids, code, file_name):
    vs.drawKlineChart(mapping(1), code)
    assert os.listdir(in_tmp) == [file_name]
    assert json.loads(grids[0].dump_options_with_quotes())["title"][0]["text"] == file_name.replace("_kline.html", "_Kline")


@pytest.mark.parametrize("code", ["../601360", "sub/601360", "/tmp/601360", "a\\b", "x\0y"])
def test_page_name_stays_in_working_directory(vs, in_tmp, code):
    with pytest.raises(ValueError, match="plain file name"):
        vs.drawKlineChart(mapping(1), code)
    assert os.listdir(in_tmp) == []


def test_page_write_failing_part_way_keeps_the_earlier_page(vs, in_tmp, monkeypatch):
    import pyecharts.render.engine as engine

    written = []

    def write_then_fail(path, html):
        written.append(path)
        with open(path, "w", encoding="utf-8") as f:
            f.write(html[:100])
        raise OSError("disk full")

    (in_tmp / "601360_kline.html").write_text("earlier page", encoding="utf-8")
    monkeypatch.setattr(engine, "write_utf8_html_file", write_then_fail)
    with pytest.raises(OSError, match="disk full"):
        vs.drawKlineChart(mapping(2), "601360")
    # Written to a hidden temporary page in the working folder, removed again.
    assert re.fullmatch(r"\.601360_kline\.tmp-[0-9a-f]+\.html", written[0])
    assert os.listdir(in_tmp) == ["601360_kline.html"]
    assert (in_tmp / "601360_kline.html").read_text(encoding="utf-8") == "earlier page"


def test_missing_key_writes_nothing(vs, in_tmp):
    data = mapping(2)
    del data["deas"]
    with pytest.raises(KeyError):
        vs.drawKlineChart(data, "601360")
    assert os.listdir(in_tmp) == []


def test_chart_method_arguments(vs):
    with pytest.raises(TypeError):
        vs.drawKlineChart(mapping(1))
    with pytest.raises(TypeError):
        vs.splitStockData()


# --------------------------------------------------------------------------- plotKline

def test_plot_kline_on_a_stock(vs, in_tmp, market, grids):
    code = "000001"
    ok, bars = vs.my_tabu.getStockTradeDayInfoFq(code, "qfq", "20240101", "20240329")
    assert ok
    assert vs.plotKline(code, "20240101", "20240329") is None
    options = json.loads(grids[0].dump_options_with_quotes())
    n = len(bars)
    assert options["xAxis"][0]["data"][0] == str(bars["date"].iloc[0].date())
    assert all(len(s["data"]) == n for s in options["series"])
    assert n < 60  # fewer sessions than the longest average: its line is all gaps
    ma60 = next(s for s in options["series"] if s.get("name") == "MA60")["data"]
    assert all(y is None for _, y in ma60)
    closes = [round(v, 2) for v in bars["close"]]
    assert [d[1] for d in options["series"][0]["data"]] == closes
    assert (in_tmp / f"{code}_kline.html").is_file()


def test_plot_kline_reader_failure(vs, in_tmp, grids):
    assert vs.plotKline("000001", "20240629", "20240630") is None
    assert grids == [] and os.listdir(in_tmp) == []


# --------------------------------------------------------------------------- plotKlineMpl

def test_candle_chart_keeps_process_settings(vs, market, in_tmp):
    import matplotlib
    import matplotlib.pyplot as plt

    plt.close("all")
    before = (list(matplotlib.rcParams["font.family"]), matplotlib.rcParams["axes.unicode_minus"])
    assert vs.plotKlineMpl("000001", "20240101", "20240329") is None
    after = (list(matplotlib.rcParams["font.family"]), matplotlib.rcParams["axes.unicode_minus"])
    assert after == before == (["AR PL UKai CN"], False)
    fig = plt.figure(plt.get_fignums()[-1])
    assert fig.get_dpi() == 500 and tuple(fig.get_size_inches()) == (14, 8)
    assert any("000001 Candle Chart" in t.get_text() for t in fig.texts + [a.title for a in fig.axes])
    fig.set_dpi(50)
    fig.savefig(in_tmp / "candle.png")
    assert (in_tmp / "candle.png").stat().st_size > 0
    plt.close("all")
    assert os.listdir(in_tmp) == ["candle.png"]


def test_candle_chart_title_from_first_row_by_position(vs, monkeypatch):
    import matplotlib.pyplot as plt

    calls = []

    def fake_plot(table, **kwargs):
        calls.append((table, kwargs))
        return plt.figure(), []

    monkeypatch.setattr(selvane.mpf, "plot", fake_plot)
    bars = pd.DataFrame({"code": ["600000", "600001"], "date": pd.to_datetime(["2024-01-02", "2024-01-03"]),
                         "open": [1.0, 2.0], "high": [1.0, 2.0], "low": [1.0, 2.0], "close": [1.0, 2.0],
                         "volume": [10, 20]}, index=[7, 8])
    monkeypatch.setattr(vs, "my_tabu", type("R", (), {"getStockTradeDayInfoFq": lambda self, *a: (True, bars)})())
    vs.plotKlineMpl("600000")
    table, kwargs = calls[0]
    assert kwargs["title"] == "600000 Candle Chart"
    assert kwargs["type"] == "candle" and kwargs["volume"] is True and kwargs["mav"] == (5, 10)
    assert kwargs["style"] is selvane.my_style and kwargs["returnfig"] is True
    assert list(table.columns) == ["open", "high", "low", "close", "volume"]
    assert table.index.name == "date" and list(bars.columns)[1] == "date"
    plt.close("all")


def test_candle_chart_reader_failure(vs):
    import matplotlib.pyplot as plt

    plt.close("all")
    assert vs.plotKlineMpl("000001", "20240629", "20240630") is None
    assert plt.get_fignums() == []


def test_candle_chart_restores_settings_when_drawing_fails(vs, monkeypatch):
    import matplotlib

    def failing_plot(table, **kwargs):
        matplotlib.rcParams["axes.unicode_minus"] = True
        matplotlib.rcParams["font.family"] = ["DejaVu Sans"]
        raise RuntimeError("drawing failed")

    monkeypatch.setattr(selvane.mpf, "plot", failing_plot)
    with pytest.raises(RuntimeError, match="drawing failed"):
        vs.plotKlineMpl("000001", "20240101", "20240329")
    assert list(matplotlib.rcParams["font.family"]) == ["AR PL UKai CN"]
    assert matplotlib.rcParams["axes.unicode_minus"] is False
