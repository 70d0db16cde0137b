"""visualStock: the figure object, its figure methods (drawn from hand-written
strategy logs and checked through the frames handed to plottable), the
change-distribution snapshot in headless Chromium, the figure dispatch and
the spreadsheet helper."""
from __future__ import annotations

import gc
import json
import math
import os
import re
import shutil
import sys
import textwrap
import warnings
from types import SimpleNamespace

import matplotlib
import matplotlib.colors as mcolors
import matplotlib.figure
import matplotlib.pyplot as plt
import pytest

from conftest import FONT, bundled_fonts_only, installed_font_file, without_descriptors
from quorvel.tradeStrategy import selvane
from quorvel.utils import utils

from tools import sample_strategy_log as samples
from tools.compare_logs import diff_images

DATE = "20240625"
SILVER = mcolors.to_rgba("silver")
# The publication's figures in dispatch order: (method, args, the entry it draws).
FIGURES = [(f["method"], f["args"], f["key"]) for row in selvane._publication for f in row["figures"]]
DISPATCH_ORDER = [key for _, _, key in FIGURES]


# --------------------------------------------------------------------------- fixtures

@pytest.fixture(scope="module")
def browser_plot(db_url):
    """One figure object (one headless browser) for the whole module."""
    vs = selvane.visualStock()
    yield vs
    vs.closeDriver()


@pytest.fixture
def vs(browser_plot, tmp_path, monkeypatch):
    """The module's figure object, drawing into a fresh image folder, with the
    working folder (where the chart page goes) in tmp_path."""
    images = tmp_path / "img"
    images.mkdir()
    monkeypatch.chdir(tmp_path)
    browser_plot.img_save_path_root = str(images) + os.sep
    browser_plot.lock_time = True
    yield browser_plot
    plt.close("all")


def load(vs, tmp_path, log: dict, date: str = DATE) -> str:
    path = str(tmp_path / f"{date}_strategylog.json")
    utils.dumpJsonToFile(path, log, os.path.basename(path), False)
    vs.setStrategyJsonFile(path)
    return path


def image(vs, key: str) -> str:
    return vs.img_save_path_root + f"{DATE}_strategylog-{key}.png"


def record_tables(mp: pytest.MonkeyPatch) -> list:
    """Records, while ``mp`` holds, every plottable Table the figure methods
    draw in this process (the real table is still drawn): its frame as handed
    over, its keyword arguments and the table itself."""
    calls = []
    real = selvane.Table

    def recording(*args, **kwargs):
        df = kwargs["df"].copy()
        tab = real(*args, **kwargs)
        calls.append(SimpleNamespace(df=df, kwargs=kwargs, tab=tab, ax=tab.ax,
                                     defs={d.name: d for d in kwargs["column_definitions"]}))
        return tab

    mp.setattr(selvane, "Table", recording)
    return calls


@pytest.fixture
def tables(monkeypatch):
    """The plottable Tables the figure methods draw in the test (record_tables)."""
    return record_tables(monkeypatch)


def is_png(path: str) -> bool:
    with open(path, "rb") as f:
        return f.read(8) == b"\x89PNG\r\n\x1a\n"


def cell_texts(tab, column: str) -> list:
    return [cell.text.get_text() for cell in tab.columns[column].cells]


# --------------------------------------------------------------------------- the object

def test_constructor_state_and_time_lock(browser_plot):
    assert browser_plot.img_save_path_root.endswith(os.sep)
    assert browser_plot.driver.capabilities["browserName"] in ("chrome", "chromium")
    assert type(browser_plot.my_tabu).__name__ == "tabulon"
    fresh = object.__new__(selvane.visualStock)
    fresh.lock_time = True
    fresh.setPlotTimeLock()
    fresh.setPlotTimeLock()
    assert fresh.lock_time is False


@pytest.mark.parametrize("name, base, date", [
    (f"{DATE}_strategylog.json", f"{DATE}_strategylog", DATE),
    ("short.json", "short", "short"),
    ("a.b.json", "a.b", "a.b"),
    ("noext", "noext", "noext"),
])
def test_set_strategy_json_file_names(vs, tmp_path, name, base, date):
    path = str(tmp_path / name)
    utils.dumpJsonToFile(path, {"updated": True, "x": {"b": 1, "a": 2}}, name, False)
    vs.setStrategyJsonFile(path)
    assert (vs.filename, vs.base_filename, vs.datetime_str) == (name, base, date)
    assert vs.strategy_json_file == path and vs.has_strategy_file is True
    assert list(vs.strategy_json["x"]) == ["b", "a"]


def test_set_strategy_json_file_without_directory_and_missing_file(vs, tmp_path):
    utils.dumpJsonToFile(str(tmp_path / "20240101_x.json"), {"a": 1}, "", False)
    vs.setStrategyJsonFile("20240101_x.json")    # the working folder is tmp_path
    assert vs.filename == "20240101_x.json" and vs.datetime_str == "20240101"
    missing = str(tmp_path / "nothere" / "20240102_strategylog.json")
    with pytest.raises(RuntimeError) as err:
        vs.setStrategyJsonFile(missing)
    assert str(err.value) == f"导入{missing}不成功."
    assert vs.has_strategy_file is False and vs.strategy_json_file == missing
    assert vs.datetime_str == "20240102"


def test_dump_writes_the_log_back_as_loaded(vs, tmp_path):
    log = {"updated": True, "b": {"z": 1, "y": [1, 2]}, "a": None}
    path = load(vs, tmp_path, log)
    before = open(path, encoding="utf-8").read()
    os.remove(path)
    vs.dumpJsonToFile()
    assert open(path, encoding="utf-8").read() == before
    assert list(json.load(open(path, encoding="utf-8"))) == ["updated", "b", "a"]


# --------------------------------------------------------------------------- the gate

@pytest.mark.parametrize("method, args, key", FIGURES)
@pytest.mark.parametrize("state", ["missing", "not updated"])
def test_gate_refuses_missing_or_stale_entry(vs, tmp_path, logger, method, args, key, state):
    log = samples.full_log()
    if state == "missing":
        del log[key]
    else:
        log[key]["updated"] = False
        log[key]["strategy_img_path"] = {"old": "old.png"}
    load(vs, tmp_path, log)
    before = json.dumps(vs.strategy_json)
    assert getattr(vs, method)(*args) is False
    assert logger.lines == [("info", f"The {key} table has not been updated.")]
    assert json.dumps(vs.strategy_json) == before
    assert os.listdir(vs.img_save_path_root) == []
    assert plt.get_fignums() == []


# --------------------------------------------------------------------------- ranking tables

RANKINGS = [
    ("plotTop10UpLimit", "top_10_up_limit", ["名称", "代码", "涨停次数", "平均振幅"], "平均振幅",
     "过去30个交易日涨停次数表"),
    ("plotTop10Amplitude", "top_10_amplitude", ["名称", "代码", "涨停次数", "平均振幅"], "平均振幅",
     "过去30个交易日振幅排名表"),
    ("plotWaveUpRank", "stock_wave_up", ["名称", "代码", "波段涨幅", "开始时间", "结束时间"],
     "波段涨幅", "过去60个交易日波段涨幅排名表"),
    ("plotWaveDownRank", "stock_wave_down", ["名称", "代码", "波段跌幅", "开始时间", "结束时间"],
     "波段跌幅", "过去60个交易日波段跌幅排名表"),
]


@pytest.mark.parametrize("method, key, headers, value_col, title_tail", RANKINGS)
def test_ranking_tables(vs, tmp_path, tables, method, key, headers, value_col, title_tail):
    log = samples.full_log()
    entry = log[key]
    names = list(entry["code"])
    # Stored order is the ranking, whatever the values: swap the first two values.
    value_key = "average_amplitude" if "up_limit" in key or "amplitude" in key else "wave_ratio"
    first, second = names[0], names[1]
    entry[value_key][first], entry[value_key][second] = entry[value_key][second], entry[value_key][first]
    entry["strategy_img_path"] = {"earlier title": "earlier.png"}
    load(vs, tmp_path, log)
    stored = json.loads(json.dumps(vs.strategy_json[key]))

    assert getattr(vs, method)() is None
    [call] = tables
    df = call.df
    assert list(df.columns) == headers
    assert list(df.index) == list(range(1, len(names) + 1))
    assert list(df["名称"]) == names and list(df["代码"]) == list(entry["code"].values())
    stored_values = [entry[value_key][n] for n in names]
    if value_key == "average_amplitude":
        expected = [round(v, 2) / 100 for v in stored_values]
        assert list(df["涨停次数"]) == list(entry["upLimit_times"].values())
    elif key == "stock_wave_up":
        expected = [v - 1 for v in stored_values]
    else:
        expected = [1 - v for v in stored_values]
    assert list(df[value_col]) == pytest.approx(expected)
    assert [d.name for d in call.kwargs["column_definitions"]] == [value_col]
    assert call.defs[value_col].formatter == "{:.2%}"
    assert call.kwargs["textprops"] == {"ha": "center"}
    title = f"{DATE}-{title_tail}"
    assert call.ax.get_title() == title
    assert list(call.ax.figure.get_size_inches()) == [5, 8]
    path = image(vs, key)
    assert is_png(path) and plt.get_fignums() == []
    assert vs.strategy_json[key]["strategy_img_path"] == {title: path}
    # The entry changed only by its image record.
    del vs.strategy_json[key]["strategy_img_path"], stored["strategy_img_path"]
    assert vs.strategy_json[key] == stored


def test_ranking_values_as_drawn(vs, tmp_path, tables):
    log = {"top_10_up_limit": samples.ranking_entry(3), "stock_wave_up": samples.wave_entry(2),
           "stock_wave_down": samples.wave_entry(2, up=False)}
    log["stock_wave_down"]["wave_ratio"] = {"波段01": 0.8, "波段02": 0.9}
    load(vs, tmp_path, log)
    vs.plotTop10UpLimit()
    vs.plotWaveUpRank()
    vs.plotWaveDownRank()
    up_limit, up, down = (c.tab for c in tables)
    assert cell_texts(up_limit, "平均振幅")[0] == "7.46%"
    assert cell_texts(up_limit, "涨停次数")[0] == "3"
    assert cell_texts(up, "波段涨幅")[0] == "23.45%"
    assert cell_texts(down, "波段跌幅") == ["20.00%", "10.00%"]
    assert cell_texts(down, "开始时间")[0] == "20240402"


def test_wave_up_rank_shows_after_saving(vs, tmp_path, monkeypatch):
    load(vs, tmp_path, {"stock_wave_up": samples.wave_entry()})
    seen = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: seen.append(
        (os.path.exists(image(vs, "stock_wave_up")), len(plt.get_fignums()))))
    vs.plotWaveUpRank(show_fig=True)
    record = vs.strategy_json["stock_wave_up"]["strategy_img_path"]
    assert seen == [(True, 1)] and plt.get_fignums() == []
    vs.plotWaveUpRank()
    assert seen == [(True, 1)]
    assert vs.strategy_json["stock_wave_up"]["strategy_img_path"] == record


# One figure method of each kind, with the entry it draws and the name of its
# first image (a hot-cold table without a day table begins with the week).
SAVING = [
    ("plotTop10UpLimit", (), "top_10_up_limit", "top_10_up_limit"),
    ("plotWaveUpRank", (True,), "stock_wave_up", "stock_wave_up"),
    ("plotStockUplimtLadder", (), "stock_uplimt_ladder", "stock_uplimt_ladder"),
    ("plotHoldNumberDecrease", (), "hold_number_decrease", "hold_number_decrease"),
    ("plotHotColdStockTable", (), "hot_cold_stock_table", "hot_cold_stock_table_week"),
    ("plotHotColdIndustryConceptFrequency", ("industry",), "hot_industry_frequency", "hot_industry_frequency"),
]


@pytest.mark.parametrize("method, args, key, name", SAVING)
def test_a_failed_save_closes_the_figure_and_records_nothing(vs, tmp_path, monkeypatch, method, args, key, name):
    log = samples.full_log()
    log[key]["strategy_img_path"] = {"earlier": "earlier.png"}
    load(vs, tmp_path, log)
    monkeypatch.setattr(plt, "show", lambda *a, **k: pytest.fail("shown after a failed save"))
    # An image folder that cannot be made: a file holds its name.
    (tmp_path / "not a folder").write_bytes(b"")
    vs.img_save_path_root = str(tmp_path / "not a folder") + os.sep
    with pytest.raises(utils.SettingError, match="the image folder .*not a folder cannot be made"):
        getattr(vs, method)(*args)
    assert plt.get_fignums() == []
    if key.startswith("hot_cold"):
        assert vs.strategy_json[key]["strategy_img_path"] == {}
    else:
        assert vs.strategy_json[key]["strategy_img_path"] == {"earlier": "earlier.png"}


def write_then_fail(path, *args, **kwargs):
    """A writer that gets part of the file out and then fails."""
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n half an image")
    raise OSError("disk full")


@pytest.mark.parametrize("method, args, key, name", SAVING)
def test_a_save_failing_part_way_keeps_the_earlier_image(vs, tmp_path, monkeypatch, method, args, key, name):
    load(vs, tmp_path, samples.full_log())
    earlier = image(vs, name)
    with open(earlier, "wb") as f:
        f.write(b"earlier image")
    written = []

    def savefig(fig, path, *args, **kwargs):
        written.append(path)
        write_then_fail(path)

    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", savefig)
    monkeypatch.setattr(plt, "show", lambda *a, **k: pytest.fail("shown after a failed save"))
    with pytest.raises(OSError, match="disk full"):
        getattr(vs, method)(*args)
    # The write went to a hidden temporary file beside the image, with the
    # image's extension (matplotlib picks the format from it), which is gone.
    folder, temporary = os.path.split(written[0])
    assert folder + os.sep == vs.img_save_path_root
    assert temporary.startswith(f".{DATE}_strategylog-{name}.tmp-") and temporary.endswith(".png")
    assert os.listdir(vs.img_save_path_root) == [os.path.basename(earlier)]
    with open(earlier, "rb") as f:
        assert f.read() == b"earlier image"
    assert plt.get_fignums() == []


@pytest.mark.parametrize("method, args, names", [
    ("plotTop10UpLimit", (), ["top_10_up_limit"]),
    ("plotWaveDownRank", (), ["stock_wave_down"]),
    ("plotStockUplimtLadder", (), ["stock_uplimt_ladder"]),
    ("plotHoldNumberDecrease", (), ["hold_number_decrease"]),
    ("plotHotColdIndustryConceptFrequency", ("concept",), ["hot_concept_frequency"]),
    ("plotHotColdIndustryTable", (), [f"hot_cold_industry_table_{p}" for p in ("day", "week", "month", "near")]),
])
def test_images_have_the_pixels_of_a_plain_tight_save(vs, tmp_path, monkeypatch, method, args, names):
    """The figures measure their tight box once and save with fast
    compression: the pixels are those of savefig(bbox_inches="tight") with
    the default PNG settings."""
    import numpy as np
    from PIL import Image

    load(vs, tmp_path, samples.full_log())
    getattr(vs, method)(*args)
    drawn = {n: np.asarray(Image.open(image(vs, n))) for n in names}
    real = matplotlib.figure.Figure.savefig

    def plain(fig, target, **kwargs):
        kwargs.pop("pil_kwargs", None)
        return real(fig, target, **(kwargs | {"bbox_inches": "tight"}))

    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", plain)
    getattr(vs, method)(*args)
    for n in names:
        plain_pixels = np.asarray(Image.open(image(vs, n)))
        assert drawn[n].shape == plain_pixels.shape and np.array_equal(drawn[n], plain_pixels), n


def test_ranking_with_wrong_column_count_raises_and_closes(vs, tmp_path):
    entry = samples.ranking_entry(3)
    entry["extra"] = {n: 1 for n in entry["code"]}
    load(vs, tmp_path, {"top_10_up_limit": entry})
    with pytest.raises(ValueError):
        vs.plotTop10UpLimit()
    assert "strategy_img_path" not in vs.strategy_json["top_10_up_limit"]
    assert plt.get_fignums() == []


# --------------------------------------------------------------------------- change distribution (real browser)

@pytest.mark.parametrize("counts, subtitle", [
    ((2, 3, 10, 40, 90, 150, 300, 250, 100, 20, 30), "上涨:平盘:下跌 = 670:150:143, 涨停:跌停 = 30:2"),
    ((0,) * 11, "上涨:平盘:下跌 = 0:0:0, 涨停:跌停 = 0:0"),
])
def test_trade_distribution_snapshot(vs, tmp_path, counts, subtitle):
    entry = samples.distribution_entry(counts)
    entry["strategy_img_path"] = {"old": "old.png"}
    load(vs, tmp_path, {"trade_distribution_len": entry})
    assert vs.plotTradeDistributionLen() is None
    path = image(vs, "trade_distribution_len")
    title = f"{DATE}-涨幅分布图"
    assert vs.strategy_json["trade_distribution_len"]["strategy_img_path"] == {f"{title}, {subtitle}": path}
    assert is_png(path) and os.path.getsize(path) > 5000
    page = (tmp_path / "trade_distribution_len.html").read_text(encoding="utf-8")
    options = page[page.index("var option_"):]
    text = lambda value: json.dumps(value)[1:-1]     # the page writes non-ASCII text escaped
    assert f'"text": "{text(title)}"' in options and f'"subtext": "{text(subtitle)}"' in options
    # The eleven labels in stored order; the colour function reaches the page intact.
    assert json.dumps(samples.DIST_LABELS).replace(" ", "") in options.replace(" ", "").replace("\n", "")
    assert "strategy_img_path" not in options
    assert "return '#006400'" in options and "return 'gray'" in options and "return '#8B0000'" in options
    assert '\\"' not in options
    # Exactly the final files: no temporary file of the page or the image is left.
    assert sorted(os.listdir(tmp_path)) == [f"{DATE}_strategylog.json", "img", "trade_distribution_len.html"]
    assert os.listdir(vs.img_save_path_root) == [os.path.basename(path)]
    # The page loads ECharts from the configured copy, not from the internet.
    if utils.echarts_assets_host:
        assert f'src="{utils.echarts_assets_host}echarts.min.js"' in page


@pytest.mark.parametrize("failing", ["page", "image"])
def test_trade_distribution_failing_part_way_keeps_the_earlier_files(vs, tmp_path, monkeypatch, failing):
    import pyecharts.render.engine as engine
    import pyecharts.render.snapshot as snapshot

    entry = samples.distribution_entry()
    entry["strategy_img_path"] = {"old": "old.png"}
    load(vs, tmp_path, {"trade_distribution_len": entry})
    page, png = tmp_path / "trade_distribution_len.html", image(vs, "trade_distribution_len")
    page.write_text("earlier page", encoding="utf-8")
    with open(png, "wb") as f:
        f.write(b"earlier image")
    if failing == "page":
        monkeypatch.setattr(engine, "write_utf8_html_file", write_then_fail)
    else:
        # The real snapshot in the browser; its PNG writer (chosen by the
        # output name's extension) fails part way.
        monkeypatch.setattr(snapshot, "save_as_png", lambda data, path: write_then_fail(path))
    with pytest.raises(OSError, match="disk full"):
        vs.plotTradeDistributionLen()
    assert sorted(os.listdir(tmp_path)) == [f"{DATE}_strategylog.json", "img", "trade_distribution_len.html"]
    assert os.listdir(vs.img_save_path_root) == [os.path.basename(png)]
    with open(png, "rb") as f:
        assert f.read() == b"earlier image"
    # The page is written whole before the snapshot is taken from it.
    assert (page.read_text(encoding="utf-8") == "earlier page") == (failing == "page")
    assert vs.strategy_json["trade_distribution_len"]["strategy_img_path"] == {"old": "old.png"}


def test_trade_distribution_bars_are_coloured_by_position(vs, tmp_path):
    """The colour function runs in the browser: bars 0-4 dark green, 5 grey, 6-10 dark red."""
    load(vs, tmp_path, {"trade_distribution_len": samples.distribution_entry()})
    vs.plotTradeDistributionLen()
    colours = vs.driver.execute_script(
        "var c = echarts.getInstanceByDom(document.querySelector('div[_echarts_instance_]'));"
        "var d = c.getModel().getSeriesByIndex(0).getData();"
        "var out = []; for (var i = 0; i < d.count(); i++) { out.push(d.getItemVisual(i, 'style').fill); }"
        "return out;")
    assert colours == ["#006400"] * 5 + ["gray"] + ["#8B0000"] * 5


# --------------------------------------------------------------------------- limit-up ladder

@pytest.mark.parametrize("size, per_row, width, level1", [
    (12, 3, 3, "S1,S2,S3,\nS4,S5,S6,\nS7,S8,S9,\nS10,S11,S12"),
    (3, 1, 2, "S1,\nS2,\nS3"),
    (0, 0, 2, ""),
    (20, 4, 4, None),
    (58, 12, 9, None),
    (100, 20, 13, None),
])
def test_ladder_wrapping_and_size(vs, tmp_path, tables, size, per_row, width, level1):
    log = {"stock_uplimt_ladder": samples.ladder_entry((size,) + ((2,) if size else ()))}
    if not size:
        log["stock_uplimt_ladder"]["max_level"] = 1
    load(vs, tmp_path, log)
    assert vs.plotStockUplimtLadder() is None
    [call] = tables
    texts = list(call.df["名称"])
    if level1 is not None:
        assert texts[0] == level1
    lines = texts[0].split("\n") if size else []
    assert all(len(line.rstrip(",").split(",")) == per_row for line in lines[:-1])
    assert len(lines) <= 5
    if size:
        assert texts[1] == "S1,S2" if per_row >= 2 else texts[1] == "S1,\nS2"
    levels = log["stock_uplimt_ladder"]["max_level"]
    assert list(call.ax.figure.get_size_inches()) == [width, levels]
    assert plt.get_fignums() == []


def test_ladder_rows_titles_and_record(vs, tmp_path, tables):
    entry = samples.ladder_entry((3, 2, 1, 1), descending=True)
    entry["strategy_img_path"] = {"old": "old.png"}
    load(vs, tmp_path, {"stock_uplimt_ladder": entry})
    vs.plotStockUplimtLadder()
    [call] = tables
    assert list(call.df.index) == ["4", "3", "2", "1"] and list(call.df.columns) == ["名称"]
    assert [d.name for d in call.kwargs["column_definitions"]] == ["名称", "index"]
    names, levels = call.defs["名称"], call.defs["index"]
    assert (names.width, names.title, levels.width, levels.title) == (50, "股票名称", 3, "连板数")
    assert levels.cmap is plt.cm.Reds
    assert {row.cells[0].text.get_fontsize() for row in call.tab.rows.values()} == {7}
    assert call.tab.col_label_row.cells[0].text.get_fontsize() != 7
    title = f"{DATE}-连续涨停天梯表"
    assert call.ax.get_title() == title
    assert list(call.ax.figure.get_size_inches()) == [2, 4]
    path = image(vs, "stock_uplimt_ladder")
    assert vs.strategy_json["stock_uplimt_ladder"]["strategy_img_path"] == {title: path}
    assert is_png(path)


# --------------------------------------------------------------------------- shareholder decrease

@pytest.mark.parametrize("rows, kwargs, drawn", [(10, {}, 10), (40, {}, 25), (40, {"table_rows": 5}, 5)])
def test_hold_number_decrease(vs, tmp_path, tables, rows, kwargs, drawn):
    entry = samples.hold_number_entry(rows)
    entry["decrease_ratio"][list(entry["code"])[1]] = 1.05
    entry["num_quantile"][list(entry["code"])[1]] = 0
    entry["strategy_img_path"] = {"old": "old.png"}
    load(vs, tmp_path, {"hold_number_decrease": entry})
    stored = json.loads(json.dumps(vs.strategy_json["hold_number_decrease"]))
    assert vs.plotHoldNumberDecrease(**kwargs) is None
    [call] = tables
    df = call.df
    assert list(df.index) == list(entry["code"])[:drawn]
    assert list(df.columns) == ["code", "date", "holder_num", "avg_amount_pa", "decrease_ratio",
                                "num_quantile"]
    assert [(d.name, d.title, d.formatter) for d in call.kwargs["column_definitions"]] == [
        ("index", "股票名称", None), ("code", "股票代码", None), ("date", "公告日期", None),
        ("holder_num", "股东人数", None), ("avg_amount_pa", "人均金额", None),
        ("decrease_ratio", "下降比例", "{:.2%}"), ("num_quantile", "当前分位数", "{:.2f}")]
    assert cell_texts(call.tab, "decrease_ratio")[:2] == ["12.35%", "-5.00%"]
    assert cell_texts(call.tab, "num_quantile")[:2] == ["0.05", "0.00"]
    assert cell_texts(call.tab, "holder_num")[0] == "345"
    title = f"{DATE}-近252交易日股东人数下降排名表"
    assert call.ax.get_title() == (title + "\n\n当前分位数:=当前人数在近252交易日中的位置,"
                                   "=0表示人数最少,=1表示人数最多")
    assert list(call.ax.figure.get_size_inches()) == [8, 8]
    path = image(vs, "hold_number_decrease")
    assert vs.strategy_json["hold_number_decrease"]["strategy_img_path"] == {title: path}
    del vs.strategy_json["hold_number_decrease"]["strategy_img_path"], stored["strategy_img_path"]
    assert vs.strategy_json["hold_number_decrease"] == stored
    assert is_png(path) and plt.get_fignums() == []


# --------------------------------------------------------------------------- ranking tables of the rotation calendars

@pytest.mark.parametrize("ranking, time_key, rows", [
    ({"W": 1.05, "X": 1.02, "Y": 0.99, "Z": 0.97}, "",
     [(1, "W", 0.05, "Z", -0.03), (2, "X", 0.02, "Y", -0.01)]),
    ({"A": 1.0523, "B": 1.0}, "", [(1, "A", 0.0523, "B", 0.0)]),
    ({}, "", []),
    # An odd entry count: the extra loser stands in a row of its own, its gainer cells blank.
    ({"A": 1.1, "B": 1.0, "C": 0.9}, "", [(1, "A", 0.1, "C", -0.1), (2, None, None, "B", 0.0)]),
    ({"W": 1.05, "Z": 0.97}, "20240625", [(1, "W", 0.05, "Z", -0.03)]),
])
def test_convert_dict_to_pandas(browser_plot, ranking, time_key, rows):
    df = browser_plot._convertDictToPandas("near_5", ranking, time_key)
    columns = ["排名", "上涨名称", "涨幅", "下跌名称", "跌幅"]
    assert list(df.columns) == (["key_time"] + columns if time_key else columns)
    assert df.index.name == "key_name" and list(df.index) == ["near_5"] * len(rows)
    if time_key:
        assert list(df["key_time"]) == [time_key] * len(rows)
    got = [tuple(None if (isinstance(v, float) and math.isnan(v)) else v for v in row)
           for row in df[columns].itertuples(index=False)]
    assert got == [tuple(r) for r in rows]


def test_plot_table_pandas_shading_and_blank_cells(vs, tmp_path, tables):
    blocks = [vs._convertDictToPandas("a", {"A": 1.1, "B": 1.0, "C": 0.9}),
              vs._convertDictToPandas("b", samples.ranking_dict("x", 2))]
    import pandas as pd
    df = pd.concat(blocks, ignore_index=False)
    path = str(tmp_path / "t.png")
    assert vs._plotTablePandas(df, "T", path, ["日", "行业名称"], [0, 1]) is None
    [call] = tables
    assert [(d.name, d.title, d.width, d.formatter, d.group) for d in call.kwargs["column_definitions"]] == [
        ("key_name", "日", 2, None, None), ("上涨名称", "行业名称", 3, None, "涨幅排名"),
        ("涨幅", None, 1, "{:.2%}", "涨幅排名"), ("下跌名称", "行业名称", 3, None, "跌幅排名"),
        ("跌幅", None, 1, "{:.2%}", "跌幅排名")]
    faces = [row.cells[0].rectangle_patch.get_facecolor() for row in call.tab.rows.values()]
    assert [f == SILVER for f in faces] == [True, True, False, False]
    assert cell_texts(call.tab, "上涨名称")[:2] == ["A", ""]
    assert cell_texts(call.tab, "涨幅")[:3] == ["10.00%", "", "5.00%"]
    assert call.ax.get_title() == "T" and is_png(path) and plt.get_fignums() == []


# --------------------------------------------------------------------------- hot-cold calendar figures

HOT_COLD = [
    ("plotHotColdIndustryTable", "hot_cold_industry_table", "行业", True),
    ("plotHotColdConceptTable", "hot_cold_concept_table", "概念", True),
    ("plotHotColdStockTable", "hot_cold_stock_table", "股票", False),
    ("plotHotColdFutureTable", "hot_cold_future_table", "期货", False),
    ("plotHotColdIndexTable", "hot_cold_index_table", "指数", False),
]


def shaded(call) -> list:
    return [i for i, row in call.tab.rows.items() if row.cells[0].rectangle_patch.get_facecolor() == SILVER]


@pytest.mark.parametrize("method, key, type_name, with_day", HOT_COLD)
def test_hot_cold_tables(vs, tmp_path, tables, method, key, type_name, with_day):
    entry = samples.hot_cold_entry(type_name, num_tr=6, with_day=with_day)
    entry["strategy_img_path"] = {"carried over": "old.png"}
    load(vs, tmp_path, {key: entry})
    stored = json.loads(json.dumps(vs.strategy_json[key]))
    assert getattr(vs, method)() is None
    periods = (["day"] if with_day else []) + ["week", "month", "near"]
    assert len(tables) == len(periods)
    record = {}
    for period, call in zip(periods, tables):
        df = call.df
        assert len(df) == 30 and shaded(call) == list(range(6)) + list(range(12, 18)) + list(range(24, 30))
        labels = list(dict.fromkeys(df.index))
        if period == "day":
            assert labels == ["20240626", "20240625", "20240624", "20240621", "20240620"]
        elif period == "week":
            assert labels == ["0624-0628", "0617-0621", "0611-0614", "0603-0607", "0527-0531"]
        elif period == "month":
            assert labels == ["6", "5", "4", "3", "2"]
        else:
            assert labels == ["near_5", "near_10", "near_20", "near_30", "near_60"]
        word = {"day": "日", "week": "周", "month": "月", "near": "连续天数"}[period]
        assert (call.defs["key_name"].title, call.defs["上涨名称"].title) == (word, f"{type_name}名称")
        title = (f"{DATE}-连续x天{type_name}涨跌幅排名" if period == "near" else
                 f"{DATE}-最近5{ {'day': '天', 'week': '周', 'month': '月'}[period] }{type_name}涨跌幅排名")
        assert call.ax.get_title() == title
        path = image(vs, f"{key}_{period}")
        assert is_png(path)
        record[title] = path
    assert vs.strategy_json[key]["strategy_img_path"] == record
    assert list(vs.strategy_json[key]["strategy_img_path"]) == list(record)
    # The entry keeps every period's "updated" and labels; a second call gives the same record.
    getattr(vs, method)()
    assert vs.strategy_json[key]["strategy_img_path"] == record
    del vs.strategy_json[key]["strategy_img_path"], stored["strategy_img_path"]
    assert vs.strategy_json[key] == stored
    assert plt.get_fignums() == []


def test_hot_cold_time_lock_and_short_periods(vs, tmp_path, tables):
    entry = samples.hot_cold_entry("行业", num_tr=6, day_labels=["20240624", "20240625", "20240626"],
                                   week_updated=False, month_updated=False)
    entry["week"]["20241230-20250103"] = samples.ranking_dict("跨年", 6)
    load(vs, tmp_path, {"hot_cold_industry_table": entry})
    vs.plotHotColdIndustryTable()
    assert [c.ax.get_title() for c in tables] == [f"{DATE}-最近3天行业涨跌幅排名", f"{DATE}-连续x天行业涨跌幅排名"]
    assert shaded(tables[0]) == list(range(6)) + list(range(12, 18))
    assert not os.path.exists(image(vs, "hot_cold_industry_table_week"))
    tables.clear()
    vs.setPlotTimeLock()
    vs.plotHotColdIndustryTable()
    week = tables[1]
    assert list(dict.fromkeys(week.df.index))[0] == "1230-20250103"
    assert [c.ax.get_title() for c in tables][1:3] == [f"{DATE}-最近5周行业涨跌幅排名", f"{DATE}-最近5月行业涨跌幅排名"]


def test_hot_cold_short_and_empty_blocks_shade_real_rows(vs, tmp_path, tables):
    """Rankings shorter than 2 x num_tr, of odd length or empty make short blocks:
    every other block with rows is shaded, by its real rows, and nothing fails."""
    entry = {"updated": True, "num_tr": 6, "week": {"updated": False}, "month": {}, "year": {},
             "near_5": samples.ranking_dict("a", 6, members=4),     # 2 rows
             "near_10": {},                                        # no rows
             "near_20": samples.ranking_dict("c", 6, members=5),    # 3 rows, one blank gainer
             "near_30": samples.ranking_dict("d", 6),               # 6 rows
             "near_60": samples.ranking_dict("e", 6, members=2)}    # 1 row
    load(vs, tmp_path, {"hot_cold_stock_table": entry})
    assert vs.plotHotColdStockTable() is None
    [call] = tables
    assert list(call.df.index) == ["near_5"] * 2 + ["near_20"] * 3 + ["near_30"] * 6 + ["near_60"]
    assert shaded(call) == [0, 1, 5, 6, 7, 8, 9, 10]
    assert cell_texts(call.tab, "上涨名称")[4] == ""
    assert plt.get_fignums() == []


def test_hot_cold_nothing_to_draw_empties_the_record(vs, tmp_path, tables):
    entry = {"updated": True, "num_tr": 6, "week": {"updated": True}, "month": {"updated": True},
             "year": {"updated": True}, "strategy_img_path": {"old": "old.png"}}
    load(vs, tmp_path, {"hot_cold_future_table": entry})
    assert vs.plotHotColdFutureTable() is None
    assert tables == [] and vs.strategy_json["hot_cold_future_table"]["strategy_img_path"] == {}


# --------------------------------------------------------------------------- frequency tables

@pytest.mark.parametrize("gainers, losers, row_inch", [(6, 6, 4), (0, 0, 2), (17, 17, 8), (18, 17, 9)])
def test_frequency_table(vs, tmp_path, tables, capsys, gainers, losers, row_inch):
    entry = samples.frequency_entry("行业", gainers=gainers, losers=losers)
    entry["strategy_img_path"] = {"old": "old.png"}
    load(vs, tmp_path, {"hot_industry_frequency": entry})
    assert vs.plotHotColdIndustryConceptFrequency() is None
    assert capsys.readouterr().out == f"row_inch = {row_inch}, col_inch = 9\n"
    [call] = tables
    df = call.df
    assert list(df.columns) == ["0618", "0619", "0620", "0621", "0624", "0625", "0626", "sum"]
    assert list(df.index) == list(entry["index"].values())
    assert list(call.ax.figure.get_size_inches()) == [9, row_inch]
    defs = call.kwargs["column_definitions"]
    assert [d.name for d in defs] == ["index"] + list(df.columns)
    assert defs[0].title == "industry" and all(d.text_cmap is not None for d in defs[1:])
    assert shaded(call) == [0, gainers + 1]
    title = f"{DATE}-最近7个交易日热点INDUSTRY频次表"
    assert call.ax.get_title() == title + "\n\n选取每天industry涨跌前6名进行统计"
    assert call.ax.title.get_fontsize() == 10
    path = image(vs, "hot_industry_frequency")
    assert vs.strategy_json["hot_industry_frequency"]["strategy_img_path"] == {title: path}
    assert is_png(path) and plt.get_fignums() == []


def test_frequency_modes(vs, tmp_path, tables, capsys, logger):
    load(vs, tmp_path, {"hot_concept_frequency": samples.frequency_entry("概念")})
    for bad in ("Industry", "stock"):
        with pytest.raises(ValueError, match=r"mode must switch in \['industry','concept'\]"):
            vs.plotHotColdIndustryConceptFrequency(bad)
    assert logger.lines == [] and capsys.readouterr().out == ""
    assert vs.plotHotColdIndustryConceptFrequency("concept", show_fig=False) is None
    title = f"{DATE}-最近7个交易日热点CONCEPT频次表"
    assert vs.strategy_json["hot_concept_frequency"]["strategy_img_path"] == {
        title: image(vs, "hot_concept_frequency")}
    assert tables[0].defs["index"].title == "concept"


# --------------------------------------------------------------------------- names from the data

ODD = r"A$\q$B"            # mathtext would refuse it; short, so that names with it fit every column
FORMULA = "A$x$B"          # mathtext would draw it as a formula
TAILS = [ODD, FORMULA, "$", r"\$x\$"]
KEPT = {"涨幅频次", "跌幅频次"}


def odd_names(value, tails=(ODD,)):
    """The log with every drawn name (Chinese text, ladder names) given one of
    `tails`: within each entry the names take the tails in turn, so every
    figure's first name ends with the first tail."""
    turn = [0]

    def odd(text):
        if not isinstance(text, str) or text in KEPT:
            return text
        if any("\u4e00" <= c <= "\u9fff" for c in text) or (text[:1] == "S" and text[1:].isdigit()):
            tail = tails[turn[0] % len(tails)]
            turn[0] += 1
            return text + tail
        return text

    def walk(value):
        if isinstance(value, dict):
            return {odd(k): walk(v) for k, v in value.items()}
        return odd(value)

    if not isinstance(value, dict):
        return odd(value)
    out = {}
    for key, entry in value.items():
        turn[0] = 0
        out[key] = walk(entry)
    return out


@pytest.fixture(scope="module")
def whole_drawing(browser_plot, tmp_path_factory):
    """Gives ``whole_drawing(workers)``: the whole log drawn with
    QUORVEL_FIGURE_WORKERS at ``workers``, once per setting for the module's
    checks that only read what a dispatch left.  The log holds every kind of
    name (``odd_names`` with every tail).  A drawing holds the log path, the
    image folder, the tables drawn and the (entry, key) pairs set
    in this process, the images in the order written, and the figures left
    open and ``text.parse_math`` right after the dispatch."""
    drawings = {}

    def drawing(workers: str) -> SimpleNamespace:
        if workers in drawings:
            return drawings[workers]
        folder = tmp_path_factory.mktemp(f"whole-{workers}")
        images = folder / "img"
        images.mkdir()
        day = SimpleNamespace(images=str(images) + os.sep)
        with pytest.MonkeyPatch.context() as mp:
            mp.setenv("QUORVEL_FIGURE_WORKERS", workers)
            mp.chdir(folder)
            mp.setattr(browser_plot, "img_save_path_root", day.images)
            mp.setattr(browser_plot, "lock_time", True)
            day.tables = record_tables(mp)
            day.recorded = record_entries(mp, type(browser_plot))
            writes = record_image_writes(mp, browser_plot)
            day.path = load(browser_plot, folder, odd_names(samples.full_log(), TAILS))
            browser_plot.plotStrategyFigure(day.path)
            day.open_figures = plt.get_fignums()
            day.parse_math = matplotlib.rcParams["text.parse_math"]
            day.written = images_in_write_order(browser_plot, writes)
        plt.close("all")
        drawings[workers] = day
        return day

    return drawing


def test_names_with_dollar_signs_are_drawn_as_written(whole_drawing):
    # One drawing of the whole log holds every kind of name: each figure's
    # first name is the one mathtext refuses, the others follow in turn.
    drawing = whole_drawing("0")
    tables = drawing.tables
    assert sorted(os.listdir(drawing.images)) == ALL_IMAGES
    assert utils.loadJsonData(drawing.path)[1]["figured"] is True
    # A name with its tail, as a whole cell or one of a cell's list of names.
    named = {tail: re.compile(r"(?<=\w)" + re.escape(tail) + r"(?=$|[,\n])")
             for tail in TAILS}
    cells = {tail: 0 for tail in TAILS}
    for table in tables:
        in_table = {tail: 0 for tail in TAILS}
        for text in table.ax.texts:
            assert not text.get_parse_math(), text.get_text()
            drawn = text.get_text()
            found = [tail for tail in TAILS if named[tail].search(drawn)]
            for tail in found:
                in_table[tail] += 1
            if found:
                assert not text._preprocess_math(drawn)[1]
        # every figure draws a name from the data, the refused kind among them
        assert in_table[ODD] >= 1, table
        for tail in TAILS:
            cells[tail] += in_table[tail]
    assert all(count >= 13 for count in cells.values()), cells
    assert len(tables) == 25 and drawing.open_figures == []
    # The matplotlib settings are the caller's again afterwards.
    assert drawing.parse_math is True


def test_names_with_dollar_signs_in_figure_workers(whole_drawing):
    assert sorted(os.listdir(whole_drawing("4").images)) == ALL_IMAGES


# --------------------------------------------------------------------------- empty entries

def _no_rows(entry: dict, meta=("day_len", "updated", "near_day", "max_level", "num_tr")) -> dict:
    return {k: (v if k in meta else {}) for k, v in entry.items()}


EMPTY_ENTRIES = {
    "top_10_up_limit": _no_rows(samples.ranking_entry()),
    "top_10_amplitude": _no_rows(samples.ranking_entry()),
    "stock_wave_up": _no_rows(samples.wave_entry(up=True)),
    "stock_wave_down": _no_rows(samples.wave_entry(up=False)),
    "hold_number_decrease": _no_rows(samples.hold_number_entry()),
    # what the builders store on a day without limit-ups or recurring boards
    "stock_uplimt_ladder": {"1": {}, "max_level": 1, "updated": True},
    "hot_industry_frequency": samples.frequency_entry("行业", gainers=0, losers=0),
}


@pytest.mark.parametrize("method, args, key, headers", [
    ("plotTop10UpLimit", (), "top_10_up_limit", ["index", "名称", "代码", "涨停次数", "平均振幅"]),
    ("plotTop10Amplitude", (), "top_10_amplitude", ["index", "名称", "代码", "涨停次数", "平均振幅"]),
    ("plotWaveUpRank", (), "stock_wave_up", ["index", "名称", "代码", "波段涨幅", "开始时间", "结束时间"]),
    ("plotWaveDownRank", (), "stock_wave_down", ["index", "名称", "代码", "波段跌幅", "开始时间", "结束时间"]),
    ("plotHoldNumberDecrease", (), "hold_number_decrease",
     ["股票名称", "股票代码", "公告日期", "股东人数", "人均金额", "下降比例", "当前分位数"]),
])
def test_an_entry_without_rows_draws_title_and_headers(vs, tmp_path, tables, method, args, key, headers):
    load(vs, tmp_path, {key: EMPTY_ENTRIES[key]})
    assert getattr(vs, method)(*args) is None
    (table,) = tables
    assert table.tab.n_rows == 0 and table.df.empty
    assert [c.text.get_text() for c in table.tab.col_label_row.cells] == headers
    # the line under the headers spans the header row, as over a table with rows
    (line,) = table.ax.lines
    assert list(line.get_xdata()) == list(table.tab.col_label_row.get_xrange())
    assert list(line.get_ydata()) == [0, 0] and line.get_linewidth() == 1
    (title, path), = vs.strategy_json[key]["strategy_img_path"].items()
    assert title.startswith(DATE + "-") and path == image(vs, key) and is_png(path)
    assert plt.get_fignums() == []


def test_a_dispatch_of_empty_entries_draws_every_figure(vs, tmp_path, monkeypatch):
    monkeypatch.setenv("QUORVEL_FIGURE_WORKERS", "4")
    log = samples.full_log() | EMPTY_ENTRIES
    for kind in ("industry", "concept", "stock", "future", "index"):
        log[f"hot_cold_{kind}_table"] = {"updated": True, "num_tr": 6, "day": {}, "week": {}, "month": {}}
    log["hot_concept_frequency"] = samples.frequency_entry("概念", gainers=0, losers=0)
    path = load(vs, tmp_path, log)
    vs.plotStrategyFigure(path)
    written = utils.loadJsonData(path)[1]
    assert written["figured"] is True
    drawn = sorted(os.listdir(vs.img_save_path_root))
    assert drawn == sorted(f"{DATE}_strategylog-{k}.png" for k in (
        "top_10_up_limit", "top_10_amplitude", "stock_wave_up", "stock_wave_down",
        "trade_distribution_len", "stock_uplimt_ladder", "hot_industry_frequency",
        "hot_concept_frequency", "hold_number_decrease"))
    for kind in ("industry", "concept", "stock", "future", "index"):
        assert written[f"hot_cold_{kind}_table"]["strategy_img_path"] == {}


# --------------------------------------------------------------------------- dispatch

ALL_IMAGES = sorted(
    [f"{DATE}_strategylog-{k}.png" for k in (
        "top_10_up_limit", "top_10_amplitude", "stock_wave_up", "stock_wave_down",
        "trade_distribution_len", "stock_uplimt_ladder", "hot_industry_frequency",
        "hot_concept_frequency", "hold_number_decrease")]
    + [f"{DATE}_strategylog-hot_cold_{kind}_table_{p}.png"
       for kind in ("industry", "concept") for p in ("day", "week", "month", "near")]
    + [f"{DATE}_strategylog-hot_cold_{kind}_table_{p}.png"
       for kind in ("stock", "future", "index") for p in ("week", "month", "near")])


@pytest.fixture(scope="module", params=[False, None], ids=lambda figured: f"figured={figured}")
def dispatched(request, browser_plot, tmp_path_factory, record_log):
    """The whole log drawn once for the module's dispatch tests (for each
    falsy "figured" a log can hold): a log holding one entry is dispatched,
    then the same log with every entry stored. Gives the log path, the image
    folder, and per dispatch the lines logged (``incomplete.lines``,
    ``lines``); ``incomplete.log`` is the log as the first dispatch wrote it."""
    figured = request.param
    folder = tmp_path_factory.mktemp("dispatch")
    images = folder / "img"
    images.mkdir()
    day = SimpleNamespace(figured=figured, images=str(images) + os.sep)
    with pytest.MonkeyPatch.context() as mp, record_log() as rec:
        mp.chdir(folder)
        mp.setattr(browser_plot, "img_save_path_root", day.images)
        mp.setattr(browser_plot, "lock_time", True)
        day.path = load(browser_plot, folder,
                        {"updated": True, "figured": figured, "top_10_up_limit": samples.ranking_entry()})
        browser_plot.plotStrategyFigure(day.path)
        day.incomplete = SimpleNamespace(lines=list(rec.lines), log=utils.loadJsonData(day.path)[1])
        rec.lines.clear()
        utils.dumpJsonToFile(day.path, samples.full_log() | {"figured": figured}, "", False)
        day.result = browser_plot.plotStrategyFigure(day.path)
        day.lines = list(rec.lines)
    plt.close("all")
    return day


def test_dispatch_draws_every_figure(dispatched, vs, tmp_path, logger):
    assert dispatched.result is None
    assert sorted(os.listdir(dispatched.images)) == ALL_IMAGES
    found, log = utils.loadJsonData(dispatched.path)
    assert log["figured"] is True
    drawn = [k for k, v in log.items() if isinstance(v, dict) and v.get("strategy_img_path")]
    assert len(drawn) == 14
    for key in drawn:
        for image_path in log[key]["strategy_img_path"].values():
            assert is_png(image_path)
    assert dispatched.lines == []
    # A second dispatch of the figured log (a copy) drawing into the folder
    # of its images draws and writes nothing.
    path = str(tmp_path / os.path.basename(dispatched.path))
    shutil.copyfile(dispatched.path, path)
    stamp = os.stat(path).st_mtime_ns
    own_folder = vs.img_save_path_root
    vs.img_save_path_root = dispatched.images
    assert vs.plotStrategyFigure(path) is None
    assert logger.lines == [("info", "Strategy figure has generated.")]
    assert os.stat(path).st_mtime_ns == stamp
    # Drawing into another folder (the log of a home copied elsewhere), it
    # draws every image there and records those, leaving the first folder
    # and its log as they were.
    vs.img_save_path_root = own_folder
    logger.lines.clear()
    assert vs.plotStrategyFigure(path) is None
    assert logger.lines == [("info", "26 images recorded in the log are missing; drawing them again.")]
    assert sorted(os.listdir(own_folder)) == ALL_IMAGES
    assert diff_images(own_folder, dispatched.images) == []
    copied = utils.loadJsonData(path)[1]
    records = [p for key in drawn for p in copied[key]["strategy_img_path"].values()]
    assert sorted(records) == [own_folder + name for name in ALL_IMAGES]
    assert utils.loadJsonData(dispatched.path)[1] == log


def test_dispatch_of_an_incomplete_log_stays_unfigured(dispatched):
    """With entries missing, the images of the others are recorded but the log
    is not marked figured, so a dispatch after the rest is stored draws all."""
    assert [text for _, text in dispatched.incomplete.lines] == [
        f"The {key} table has not been updated." for key in DISPATCH_ORDER[1:]]
    written = dispatched.incomplete.log
    assert written["figured"] is dispatched.figured
    assert list(written["top_10_up_limit"]["strategy_img_path"].values()) == [
        dispatched.images + f"{DATE}_strategylog-top_10_up_limit.png"]
    assert utils.loadJsonData(dispatched.path)[1]["figured"] is True
    assert sorted(os.listdir(dispatched.images)) == ALL_IMAGES


def test_dispatch_of_an_empty_log_and_a_missing_file(vs, tmp_path, logger):
    path = load(vs, tmp_path, {"updated": True})
    vs.plotStrategyFigure(path)
    assert logger.lines == [("info", f"The {key} table has not been updated.") for key in DISPATCH_ORDER]
    assert os.listdir(vs.img_save_path_root) == []
    assert utils.loadJsonData(path)[1] == {"updated": True}
    missing = str(tmp_path / "20240101_strategylog.json")
    with pytest.raises(RuntimeError, match="导入.*20240101_strategylog.json不成功."):
        vs.plotStrategyFigure(missing)
    assert not os.path.exists(missing)


def test_dispatch_failure_leaves_the_log_untouched(vs, tmp_path):
    log = samples.full_log()
    del log["hot_cold_industry_table"]["num_tr"]     # the seventh figure fails
    path = load(vs, tmp_path, log)
    before = open(path, encoding="utf-8").read()
    with pytest.raises(KeyError):
        vs.plotStrategyFigure(path)
    assert open(path, encoding="utf-8").read() == before
    drawn = sorted(os.listdir(vs.img_save_path_root))
    assert drawn == sorted(f"{DATE}_strategylog-{k}.png" for k in DISPATCH_ORDER[:6])
    assert plt.get_fignums() == []


class _RecordingEntry(dict):
    """A log entry that notes, in one shared list, each key set on it."""

    def __init__(self, key, content, seen):
        super().__init__(content)
        self._key, self._seen = key, seen

    def __setitem__(self, name, value):
        self._seen.append((self._key, name))
        super().__setitem__(name, value)


def record_entries(mp: pytest.MonkeyPatch, cls) -> list:
    """The (entry, key) pairs that the dispatch sets in the log it loads, in
    the order it sets them, as the calling process sees it (while ``mp``
    holds)."""
    seen = []
    load_log = cls.setStrategyJsonFile

    def loading(self, path):
        load_log(self, path)
        for key, entry in list(self.strategy_json.items()):
            if isinstance(entry, dict):
                self.strategy_json[key] = _RecordingEntry(key, entry, seen)

    mp.setattr(cls, "setStrategyJsonFile", loading)
    return seen


@pytest.fixture
def recorded(vs, monkeypatch):
    """The (entry, key) pairs the dispatch sets in the test (record_entries)."""
    return record_entries(monkeypatch, type(vs))


def record_image_writes(mp: pytest.MonkeyPatch, vs) -> list:
    """The images written into the object's image folder while ``mp`` holds,
    by table name, in the order their writes end, as the calling process sees
    them: every image is written whole through utils.write_whole (a worker's
    by the calling process).  Taken from the writes, not from the files'
    modification times, which tie for images written within one timer tick."""
    written = []
    real = utils.write_whole

    def writing(path, write):
        real(path, write)
        path = os.fsdecode(path)
        name = os.path.basename(path)
        if path.startswith(vs.img_save_path_root) and name.endswith(".png"):
            written.append(name[len(f"{DATE}_strategylog-"):-len(".png")])

    mp.setattr(utils, "write_whole", writing)
    return written


@pytest.fixture
def written(vs, monkeypatch):
    """The images the test writes, in the order written (record_image_writes)."""
    return record_image_writes(monkeypatch, vs)


def images_in_write_order(vs, written: list) -> list:
    """The images in the object's image folder, in the order written: each
    file there was written once, and only those were."""
    names = [n[len(f"{DATE}_strategylog-"):-len(".png")] for n in os.listdir(vs.img_save_path_root)]
    assert sorted(written) == sorted(names)
    return list(written)


@pytest.mark.parametrize("workers", ["0", "4"])
def test_dispatch_records_and_writes_in_dispatch_order(whole_drawing, workers):
    drawing = whole_drawing(workers)
    recorded = drawing.recorded
    keys = [key for key, name in recorded if name == "strategy_img_path"]
    assert list(dict.fromkeys(keys)) == DISPATCH_ORDER
    assert [k for k, _ in recorded] == keys
    # Each image file is written before any image of a later figure.
    order = [next(k for k in DISPATCH_ORDER if name.startswith(k)) for name in drawing.written]
    assert order == sorted(order, key=DISPATCH_ORDER.index)
    found, log = utils.loadJsonData(drawing.path)
    assert log["figured"] is True
    hot = log["hot_cold_industry_table"]["strategy_img_path"]
    assert [p.rsplit("_", 1)[-1] for p in hot.values()] == ["day.png", "week.png", "month.png", "near.png"]


class _FigureFailed(Exception):
    pass


@pytest.mark.parametrize("workers", ["1", "3"])
def test_dispatch_failure_in_an_overridden_figure(vs, tmp_path, monkeypatch, recorded, written, workers):
    """A subclass's figure method is what the dispatch calls, in a worker too;
    its failure (two images drawn, then an error) leaves those two images and
    the earlier figures' images, none of a later figure, and the log file
    as it was.  The outcome files of the later figures' workers are closed,
    not left to the collector (which warns about each)."""
    monkeypatch.setenv("QUORVEL_FIGURE_WORKERS", workers)
    real = type(vs).plotHotColdConceptTable
    pids = []

    def failing(self):
        pids.append(os.getpid())
        real(self)
        drawn = list(self.strategy_json["hot_cold_concept_table"]["strategy_img_path"])
        utils.logger.info(f"drew {len(drawn)}")
        print("printed by the failing figure")
        raise _FigureFailed("the ninth figure fails")

    monkeypatch.setattr(type(vs), "plotHotColdConceptTable", failing)
    path = load(vs, tmp_path, samples.full_log())
    before = open(path, encoding="utf-8").read()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        with pytest.raises(_FigureFailed, match="the ninth figure fails"):
            vs.plotStrategyFigure(path)
        gc.collect()
    assert [str(w.message) for w in caught if issubclass(w.category, ResourceWarning)] == []
    assert open(path, encoding="utf-8").read() == before
    drawn = images_in_write_order(vs, written)
    assert set(drawn) == {
        "top_10_up_limit", "top_10_amplitude", "stock_wave_up", "stock_wave_down",
        "trade_distribution_len", "stock_uplimt_ladder", "hot_industry_frequency",
        *(f"hot_cold_industry_table_{p}" for p in ("day", "week", "month", "near")),
        *(f"hot_cold_concept_table_{p}" for p in ("day", "week", "month", "near"))}
    assert drawn[-4:] == [f"hot_cold_concept_table_{p}" for p in ("day", "week", "month", "near")]
    keys = [key for key, name in recorded if name == "strategy_img_path"]
    assert list(dict.fromkeys(keys)) == DISPATCH_ORDER[:9]
    # The failing figure's records made before the error are in memory.
    assert len(vs.strategy_json["hot_cold_concept_table"]["strategy_img_path"]) == 4
    assert "figured" not in vs.strategy_json
    assert plt.get_fignums() == []
    if workers == "1":
        assert pids == [os.getpid()]
    else:
        assert pids == []                   # it ran in a worker process


# The figure drawn in the calling process (its browser takes the snapshot).
IN_PARENT = [f["method"] for row in selvane._publication for f in row["figures"] if f["in_parent"]]


@pytest.fixture
def timeline(vs, monkeypatch):
    """What the calling process sees, in order: ("start", method) when a
    figure of its own starts, and ("log", text) for each utils.logger line
    (a worker's lines come when the caller takes its outcome).  Every figure
    method logs "drew <method><args>" once drawn."""
    events = []

    class Sink:
        def __getattr__(self, level):
            return lambda text: events.append(("log", text))

    monkeypatch.setattr(utils, "logger", Sink())
    cls = type(vs)
    for method in dict.fromkeys(m for m, _, _ in FIGURES):
        def drawing(self, *args, _real=getattr(cls, method), _method=method):
            if _method in IN_PARENT:
                events.append(("start", _method))
            result = _real(self, *args)
            utils.logger.info(f"drew {_method}{args}")
            return result
        monkeypatch.setattr(cls, method, drawing)
    return events


def drew(keys) -> list:
    return [("log", f"drew {method}{args}") for method, args, key in FIGURES if key in keys]


def test_the_browser_figure_is_drawn_while_the_workers_draw(vs, tmp_path, monkeypatch, recorded, written,
                                                           timeline):
    """The change-distribution chart, the one figure drawn in this process,
    starts before the outcome of the first worker is taken; its log lines,
    its record and its image still come at its turn."""
    assert IN_PARENT == ["plotTradeDistributionLen"]
    monkeypatch.setenv("QUORVEL_FIGURE_WORKERS", "4")
    path = load(vs, tmp_path, samples.full_log())
    vs.plotStrategyFigure(path)
    assert timeline == [("start", "plotTradeDistributionLen")] + drew(DISPATCH_ORDER)
    keys = [key for key, name in recorded if name == "strategy_img_path"]
    assert keys == DISPATCH_ORDER and [k for k, _ in recorded] == keys
    images = images_in_write_order(vs, written)
    order = [next(k for k in DISPATCH_ORDER if name.startswith(k)) for name in images]
    assert order == sorted(order, key=DISPATCH_ORDER.index)
    assert utils.loadJsonData(path)[1]["figured"] is True


@pytest.mark.parametrize("failing, error, taken", [
    ("plotWaveUpRank", _FigureFailed, 3),            # a worker's figure before it
    ("plotTradeDistributionLen", _FigureFailed, 5),  # the figure drawn ahead, after its image
    ("plotTradeDistributionLen", KeyboardInterrupt, 0),
], ids=["earlier-worker", "drawn-ahead", "interrupt"])
def test_dispatch_failure_with_the_browser_figure_drawn_ahead(vs, tmp_path, monkeypatch, recorded, written,
                                                             timeline, failing, error, taken):
    """The chart is drawn ahead, yet an exception has the effects of calling
    the figures in order: the lines, records and images of the figures up to
    the failing one (its own drawn before the error), none of a later one.
    An earlier figure's failure leaves nothing of the chart, not even its page
    in the working folder; Ctrl-C in the chart ends the dispatch at once."""
    monkeypatch.setenv("QUORVEL_FIGURE_WORKERS", "4")
    drawing = getattr(type(vs), failing)

    def failing_figure(self, *args):
        drawing(self, *args)
        raise error(f"{failing} fails")

    monkeypatch.setattr(type(vs), failing, failing_figure)
    path = load(vs, tmp_path, samples.full_log())
    before = open(path, encoding="utf-8").read()
    with pytest.raises(error, match=f"{failing} fails"):
        vs.plotStrategyFigure(path)
    taken_keys = DISPATCH_ORDER[:taken]
    assert timeline == [("start", "plotTradeDistributionLen")] + drew(taken_keys)
    assert [key for key, _ in recorded] == taken_keys
    assert sorted(images_in_write_order(vs, written)) == sorted(taken_keys)
    assert os.path.exists(tmp_path / "trade_distribution_len.html") == ("trade_distribution_len" in taken_keys)
    hidden = [n for folder in (tmp_path, tmp_path / "img") for n in os.listdir(folder) if n.startswith(".")]
    assert hidden == []
    assert open(path, encoding="utf-8").read() == before
    assert plt.get_fignums() == []


def test_workers_take_turns_while_the_caller_draws(vs, tmp_path, monkeypatch):
    """With two drawing slots at most two workers draw at a time, and they go
    on taking turns while the caller draws the chart: every worker's figure
    can be drawn before the chart is."""
    import time

    monkeypatch.setenv("QUORVEL_FIGURE_WORKERS", "2")
    marks = tmp_path / "drawn"
    cls = type(vs)
    in_workers = [method for method, _, _ in FIGURES if method not in IN_PARENT]
    for method in dict.fromkeys(in_workers):
        def drawing(self, *args, _real=getattr(cls, method)):
            start = time.monotonic()
            result = _real(self, *args)
            with open(marks, "a", encoding="utf-8") as f:
                f.write(f"{start} {time.monotonic()}\n")
            return result
        monkeypatch.setattr(cls, method, drawing)
    chart = cls.plotTradeDistributionLen

    def chart_after_the_workers(self):
        # Two workers draw every figure: minutes on two busy CPUs.
        _wait_for(lambda: marks.exists() and len(marks.read_text().splitlines()) == len(in_workers), 240)
        return chart(self)

    monkeypatch.setattr(cls, "plotTradeDistributionLen", chart_after_the_workers)
    path = load(vs, tmp_path, samples.full_log())
    vs.plotStrategyFigure(path)
    drawn = [tuple(map(float, line.split())) for line in marks.read_text().splitlines()]
    assert max(sum(s <= start < e for s, e in drawn) for start, _ in drawn) <= 2
    assert utils.loadJsonData(path)[1]["figured"] is True


def test_dispatch_worker_log_and_output_reach_the_caller(vs, tmp_path, monkeypatch, logger, capsys):
    monkeypatch.setenv("QUORVEL_FIGURE_WORKERS", "4")
    log = samples.full_log()
    del log["top_10_amplitude"]
    del log["hot_cold_stock_table"]
    path = load(vs, tmp_path, log)
    vs.plotStrategyFigure(path)
    assert logger.lines == [("info", "The top_10_amplitude table has not been updated."),
                            ("info", "The hot_cold_stock_table table has not been updated.")]
    printed = capsys.readouterr().out
    assert printed.count("row_inch = ") == 2


def _wait_for(condition, seconds=30.0):
    import time

    end = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > end:
            raise AssertionError("timed out")
        time.sleep(0.05)


def _alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def _slow_figure(pid_file):
    def slow(self):
        with open(pid_file, "a") as f:
            f.write(f"{os.getpid()}\n")
        import time
        time.sleep(120)
    return slow


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_dispatch_ctrl_c_ends_the_workers(vs, tmp_path, monkeypatch):
    import signal
    import threading

    monkeypatch.setenv("QUORVEL_FIGURE_WORKERS", "4")
    pid_file = tmp_path / "pids"
    for method in ("plotWaveDownRank", "plotStockUplimtLadder"):
        monkeypatch.setattr(type(vs), method, _slow_figure(pid_file))
    path = load(vs, tmp_path, samples.full_log())
    before = open(path, encoding="utf-8").read()

    def interrupt():
        _wait_for(lambda: pid_file.exists() and len(pid_file.read_text().split()) == 2)
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt, daemon=True).start()
    with pytest.raises(KeyboardInterrupt):
        vs.plotStrategyFigure(path)
    pids = [int(p) for p in pid_file.read_text().split()]
    assert not any(_alive(pid) for pid in pids)
    assert open(path, encoding="utf-8").read() == before


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="parent-death signal")
def test_dispatch_workers_end_with_a_killed_caller(tmp_path, python_env, spawn):
    import signal

    pid_file = tmp_path / "pids"
    script = textwrap.dedent(f"""
        import os, time
        from quorvel.tradeStrategy import selvane
        from quorvel.utils import utils
        from tools import sample_strategy_log as samples

        def slow(self):
            with open({str(pid_file)!r}, "a") as f:
                f.write(f"{{os.getpid()}}\\n")
            time.sleep(120)

        selvane.visualStock.plotTop10UpLimit = slow
        vs = selvane.visualStock.__new__(selvane.visualStock)
        vs.img_save_path_root = {str(tmp_path) + os.sep!r}
        vs.lock_time = True
        log = samples.full_log()
        del log["trade_distribution_len"]
        path = {str(tmp_path / f"{DATE}_strategylog.json")!r}
        utils.dumpJsonToFile(path, log, os.path.basename(path), False)
        vs.plotStrategyFigure(path)
    """)
    env = python_env | {"QUORVEL_FIGURE_WORKERS": "2", "MPLBACKEND": "Agg"}
    # The repository (for its tools) after the package that is tested, so
    # that a clean checkout's quorvel/ never shadows the installed one.
    env["PYTHONPATH"] = os.pathsep.join([env["PYTHONPATH"],
                                         os.path.dirname(os.path.dirname(os.path.abspath(samples.__file__)))])
    caller = spawn([sys.executable, "-c", script], env=env, cwd=tmp_path)
    try:
        _wait_for(lambda: pid_file.exists() and pid_file.read_text().endswith("\n"), 60)
        caller.send_signal(signal.SIGKILL)
    finally:
        caller.kill()
    pids = [int(p) for p in pid_file.read_text().split()]
    _wait_for(lambda: not any(_alive(pid) for pid in pids), 10)


# Stops, while armed, the worker forked at the given count (a test's own
# count of forks): in the child, right after the fork, before it can take a
# drawing slot.  Registered once for the session; idle unless armed.
_STOP_AT_FORK = {"armed": False, "forks": 0, "at": 0, "pid_file": None}


def _count_fork():
    if _STOP_AT_FORK["armed"]:
        _STOP_AT_FORK["forks"] += 1


def _stop_at_fork():
    if _STOP_AT_FORK["armed"] and _STOP_AT_FORK["forks"] == _STOP_AT_FORK["at"]:
        import signal

        with open(_STOP_AT_FORK["pid_file"], "a") as f:
            f.write(f"{os.getpid()}\n")
        os.kill(os.getpid(), signal.SIGSTOP)


@pytest.fixture
def stop_at_fork():
    """Gives ``stop_at_fork(count, pid_file)``: the worker of the count-th
    fork from now stops itself before it draws, its pid written to pid_file."""
    if not _STOP_AT_FORK.get("registered"):
        os.register_at_fork(before=_count_fork, after_in_child=_stop_at_fork)
        _STOP_AT_FORK["registered"] = True

    def arm(count, pid_file):
        _STOP_AT_FORK.update(armed=True, forks=0, at=count, pid_file=str(pid_file))

    yield arm
    _STOP_AT_FORK["armed"] = False


def _stops_itself(pid_file):
    def stop(self, *args):
        import signal

        with open(pid_file, "a") as f:
            f.write(f"{os.getpid()}\n")
        os.kill(os.getpid(), signal.SIGSTOP)
    return stop


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
@pytest.mark.parametrize("when, why", [
    ("while drawing", "did not finish drawing"),
    ("before its turn", "did not start drawing while a drawing slot was free"),
])
def test_a_stopped_figure_worker_is_ended_after_the_time_limit(vs, tmp_path, monkeypatch, stop_at_fork,
                                                               written, when, why):
    """A worker that stops answering (SIGSTOP) while it draws, or before it
    could take its turn, is ended once the time limit has passed, and its
    figure fails naming the figure and the setting: nothing is drawn of it or
    of a later figure, the log file stays as it was."""
    monkeypatch.setenv("QUORVEL_FIGURE_WORKERS", "2")
    monkeypatch.setenv("QUORVEL_FIGURE_TIMEOUT", "1")
    pid_file = tmp_path / "stopped"
    first = FIGURES[0][0]
    assert first not in IN_PARENT
    if when == "while drawing":
        monkeypatch.setattr(type(vs), first, _stops_itself(pid_file))
    else:
        stop_at_fork(1, pid_file)
    path = load(vs, tmp_path, samples.full_log())
    before = open(path, encoding="utf-8").read()
    with pytest.raises(RuntimeError, match=re.escape(first) + r"\(\) " + why +
                       r" within QUORVEL_FIGURE_TIMEOUT \(1 s\)"):
        vs.plotStrategyFigure(path)
    [pid] = [int(p) for p in pid_file.read_text().split()]
    assert not _alive(pid)
    assert images_in_write_order(vs, written) == []
    assert open(path, encoding="utf-8").read() == before


# The figure stage in a process of its own, every figure method replaced:
# the caller's draw nothing, and the first worker to draw says "drawing",
# then (argv[1]) "pauses": draws for 2 s in steps of 0.1 s, most of it after
# a pause of the whole run; "stops": stops itself (SIGSTOP).  argv[2]: the
# folder of the log and the images.  Prints "figured <the log's mark>", or
# "failed <class> <message>" (status 3).
FIGURE_STAGE = textwrap.dedent(f"""
    import os, signal, sys, time
    from quorvel.tradeStrategy import selvane
    from quorvel.utils import utils
    from tools import sample_strategy_log as samples

    how, folder = sys.argv[1], sys.argv[2]

    def drawing(self, *args):
        if os.getpid() == caller:
            return True
        try:   # the first worker to draw
            os.close(os.open(os.path.join(folder, "first"), os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        except FileExistsError:
            return True
        os.write(1, b"drawing\\n")
        if how == "stops":
            os.kill(os.getpid(), signal.SIGSTOP)
        for _ in range(20):
            time.sleep(0.1)
        return True

    caller = os.getpid()
    for method in {sorted({m for m, _, _ in FIGURES})!r}:
        setattr(selvane.visualStock, method, drawing)
    vs = selvane.visualStock.__new__(selvane.visualStock)
    vs.img_save_path_root = folder + os.sep
    vs.lock_time = True
    path = os.path.join(folder, "{DATE}_strategylog.json")
    utils.dumpJsonToFile(path, samples.full_log(), os.path.basename(path), False)
    try:
        vs.plotStrategyFigure(path)
    except Exception as exc:
        print("failed", type(exc).__name__, exc, flush=True)
        sys.exit(3)
    print("figured", utils.loadJsonData(path)[1]["figured"], flush=True)
""")


def start_figure_stage(spawn, python_env, tmp_path, how, limit, refused=None):
    """The figure stage of FIGURE_STAGE (two workers, the time limit `limit`)
    in a child, once its first worker draws."""
    env = python_env | {"QUORVEL_FIGURE_WORKERS": "2", "QUORVEL_FIGURE_TIMEOUT": limit, "MPLBACKEND": "Agg"}
    env["PYTHONPATH"] = os.pathsep.join([env["PYTHONPATH"],
                                         os.path.dirname(os.path.dirname(os.path.abspath(samples.__file__)))])
    child = spawn(without_descriptors(refused, [sys.executable, "-c", FIGURE_STAGE, how, str(tmp_path)]),
                  env=env, cwd=tmp_path)
    child.line("drawing", timeout=120)
    return child


@pytest.mark.slow
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="stops a process group")
def test_a_pause_of_the_whole_run_is_no_figure_workers_fault(tmp_path, python_env, spawn):
    """The run with its figure workers (its process group) stopped for twice
    the time limit while a worker draws, then resumed: the figure is drawn and
    the day completes."""
    child = start_figure_stage(spawn, python_env, tmp_path, "pauses", "5")
    child.pause(10)
    assert child.wait(timeout=60) == 0, child.err[-3000:]
    assert child.out.splitlines()[-1] == "figured True", child.out[-3000:]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="seccomp")
@pytest.mark.parametrize("refused", [None, "EPERM", "ENOSYS"])
def test_a_stopped_figure_worker_ends_the_run_at_its_limit_without_descriptors(tmp_path, python_env, spawn,
                                                                                running_processes, refused):
    """Where pidfd_open is refused (a container's seccomp profile, an older
    kernel), a stopped worker is ended all the same: the figure stage fails
    at the limit with its one line, and nothing of it runs."""
    import time

    child = start_figure_stage(spawn, python_env, tmp_path, "stops", "1", refused)
    drawing = time.monotonic()
    assert child.wait(timeout=60) == 3, child.err[-3000:]
    assert time.monotonic() - drawing < 30   # the limit and the workers' end, on a busy machine
    last = child.out.splitlines()[-1]
    assert re.fullmatch(r"failed RunStop the worker process drawing \w+\(.*\) did not finish drawing within "
                        r"QUORVEL_FIGURE_TIMEOUT \(1 s\) and was ended", last), last
    assert running_processes(tmp_path, group=child.pid) == []


def test_a_figure_workers_time_limit_counts_from_its_turn(vs, tmp_path, monkeypatch):
    """Two workers draw at a time, each figure for a moment: the last ones
    wait for their turn far longer than the time limit, and still draw."""
    import time

    monkeypatch.setenv("QUORVEL_FIGURE_WORKERS", "2")
    monkeypatch.setenv("QUORVEL_FIGURE_TIMEOUT", "2")
    cls = type(vs)
    in_workers = [method for method, _, _ in FIGURES if method not in IN_PARENT]
    for method in dict.fromkeys(in_workers):
        def drawing(self, *args, _name=method):
            time.sleep(0.6)
            utils.logger.info(f"drew {_name}{args}")
            return True
        monkeypatch.setattr(cls, method, drawing)
    # The last worker's turn comes well after the limit.
    assert len(in_workers) // 2 * 0.6 > 1.5 * 2
    path = load(vs, tmp_path, samples.full_log())
    vs.plotStrategyFigure(path)
    assert utils.loadJsonData(path)[1]["figured"] is True


def test_a_worker_that_finished_as_it_became_overdue_keeps_its_figure_and_slot(vs, tmp_path, monkeypatch):
    """The caller is held up (here in a signal handler the first worker sets
    off) while the workers finish; when it looks again, some have drawn past
    the time limit, but they ended on their own: their figures stand, and the
    drawing slots they gave back are not given back again by the caller, so
    no more than two workers ever draw at once."""
    import signal
    import time

    monkeypatch.setenv("QUORVEL_FIGURE_WORKERS", "2")
    monkeypatch.setenv("QUORVEL_FIGURE_TIMEOUT", "1")
    spans = tmp_path / "spans"
    cls = type(vs)
    first = FIGURES[0][0]
    assert first not in IN_PARENT
    for method in dict.fromkeys(m for m, _, _ in FIGURES):
        def drawing(self, *args, _name=method):
            if _name in IN_PARENT:
                return True
            start = time.monotonic()
            if _name == first:
                # Well within the limit; the caller has started every worker
                # and waits for this one's end by then.
                time.sleep(0.4)
                os.kill(os.getppid(), signal.SIGUSR1)
            time.sleep(0.5 if _name != first else 0.1)
            with open(spans, "a") as f:
                f.write(f"{start} {time.monotonic()}\n")
            return True
        monkeypatch.setattr(cls, method, drawing)
    path = load(vs, tmp_path, samples.full_log())
    held_up = signal.signal(signal.SIGUSR1, lambda *_: time.sleep(2.0))
    try:
        vs.plotStrategyFigure(path)
    finally:
        signal.signal(signal.SIGUSR1, held_up)
    assert utils.loadJsonData(path)[1]["figured"] is True
    times = sorted((float(t), step) for line in spans.read_text().split("\n") if line
                   for t, step in zip(line.split(), (1, -1)))
    assert len(times) == 2 * len([m for m, _, _ in FIGURES if m not in IN_PARENT])
    drawing_now = [0]
    for _, step in times:
        drawing_now.append(drawing_now[-1] + step)
    assert max(drawing_now) <= 2


@pytest.mark.parametrize("value", ["many", "-1", "2.5"])
def test_dispatch_refuses_a_bad_worker_setting(vs, tmp_path, monkeypatch, value):
    monkeypatch.setenv("QUORVEL_FIGURE_WORKERS", value)
    path = load(vs, tmp_path, samples.full_log())
    with pytest.raises(ValueError, match="QUORVEL_FIGURE_WORKERS.*" + value.replace(".", r"\.")):
        vs.plotStrategyFigure(path)
    assert os.listdir(vs.img_save_path_root) == []


# --------------------------------------------------------------------------- missing values in stored tables

PLACEHOLDER = re.compile(r"\b(None|nan|NaN|<NA>)\b")


def drawn_texts(calls) -> list:
    return [t.get_text() for call in calls for t in call.ax.texts]


def _rows(mapping: dict, every: bool) -> list:
    keys = [k for k in mapping if k != "updated"]
    return keys if every else keys[:1]


def null_column(column):
    """The first value (every value) of one stored column is null."""
    def put(entry, every):
        for name in _rows(entry[column], every):
            entry[column][name] = None
    return put


def null_ratios(*periods):
    """The first ratio (every ratio) of each ranking of the periods the entry
    has is null: what a missing close of the run date leaves in a rotation
    calendar."""
    def put(entry, every):
        for period in periods:
            if period not in entry:
                continue
            rankings = [entry[period]] if period.startswith("near") else \
                [v for k, v in entry[period].items() if k != "updated"]
            for ranking in rankings:
                for name in _rows(ranking, every):
                    ranking[name] = None
    return put


def null_board_rows(column):
    """Frequency table: the value of one column in the first board row (every board row) is null."""
    def put(entry, every):
        boards = [r for r, label in entry["index"].items() if label not in KEPT]
        for r in boards if every else boards[:1]:
            entry[column][r] = None
    return put


def null_counts(labels):
    def put(entry, every):
        for label in labels if every else labels[:1]:
            entry[label] = None
    return put


def null_max_level(entry, every):
    entry["max_level"] = None


_RANKING_COLUMNS = ["code", "upLimit_times", "average_amplitude"]
_WAVE_COLUMNS = ["code", "wave_ratio", "date_start", "date_end"]
_HOLD_COLUMNS = ["code", "date", "holder_num", "avg_amount_pa", "decrease_ratio", "num_quantile"]

# (method, args, key, value position, how it is made null): every value position a figure reads.
NULL_POSITIONS = (
    [("plotTop10UpLimit", (), "top_10_up_limit", c, null_column(c)) for c in _RANKING_COLUMNS]
    + [("plotTop10Amplitude", (), "top_10_amplitude", c, null_column(c)) for c in _RANKING_COLUMNS]
    + [("plotWaveUpRank", (), "stock_wave_up", c, null_column(c)) for c in _WAVE_COLUMNS]
    + [("plotWaveDownRank", (), "stock_wave_down", c, null_column(c)) for c in _WAVE_COLUMNS]
    + [("plotTradeDistributionLen", (), "trade_distribution_len", "falling", null_counts(samples.DIST_LABELS[1:5])),
       ("plotTradeDistributionLen", (), "trade_distribution_len", "limit-up", null_counts(["涨停"])),
       ("plotTradeDistributionLen", (), "trade_distribution_len", "all", null_counts(samples.DIST_LABELS))]
    + [("plotStockUplimtLadder", (), "stock_uplimt_ladder", f"level {level}", null_column(level))
       for level in ("1", "4")]
    + [("plotStockUplimtLadder", (), "stock_uplimt_ladder", "max_level", null_max_level)]
    + [(f"plotHotCold{kind}Table", (), f"hot_cold_{kind.lower()}_table", "ratios",
        null_ratios("day", "week", "month", "near_5", "near_60"))
       for kind in ("Industry", "Concept", "Stock", "Future", "Index")]
    + [("plotHotColdIndustryConceptFrequency", ("industry",), "hot_industry_frequency", c, null_board_rows(c))
       for c in ("20240618", "sum", "index")]
    + [("plotHotColdIndustryConceptFrequency", ("concept",), "hot_concept_frequency", "20240626",
        null_board_rows("20240626"))]
    + [("plotHoldNumberDecrease", (), "hold_number_decrease", c, null_column(c)) for c in _HOLD_COLUMNS]
)


@pytest.mark.parametrize("every", [False, True], ids=["one null", "all null"])
@pytest.mark.parametrize("method, args, key, position, put", NULL_POSITIONS,
                         ids=[f"{m}{a}-{p}" for m, a, _, p, _ in NULL_POSITIONS])
def test_a_null_value_never_stops_a_figure(vs, tmp_path, tables, method, args, key, position, put, every):
    entry = samples.full_log()[key]
    put(entry, every)
    load(vs, tmp_path, {key: entry})
    assert getattr(vs, method)(*args) is None
    drawn = vs.strategy_json[key]["strategy_img_path"]
    assert drawn and all(is_png(path) for path in drawn.values())
    # a missing value is drawn as nothing, never as a placeholder
    assert not [text for text in drawn_texts(tables) + list(drawn) if PLACEHOLDER.search(text)]
    assert plt.get_fignums() == []


def test_missing_values_are_blank_cells_and_no_place_in_a_ranking(vs, tmp_path, tables):
    log = samples.full_log()
    amplitude = log["top_10_amplitude"]
    stocks = list(amplitude["code"])
    amplitude["average_amplitude"][stocks[1]] = None
    amplitude["upLimit_times"][stocks[2]] = None
    hold = log["hold_number_decrease"]
    holders = list(hold["code"])
    hold["holder_num"][holders[0]] = None
    hold["decrease_ratio"][holders[1]] = None
    ladder = log["stock_uplimt_ladder"]
    ladder["1"]["001002"] = None
    ladder["max_level"] = None
    index = log["hot_cold_index_table"]
    newest_week = index["week"]["20240624-20240628"]
    boards = list(newest_week)
    newest_week[boards[0]] = None        # the first gainer has no ratio
    frequency = log["hot_industry_frequency"]
    frequency["20240618"] = {r: None for r in frequency["20240618"]}
    path = load(vs, tmp_path, log)
    before = open(path, encoding="utf-8").read()
    for method, args in [("plotTop10Amplitude", ()), ("plotHoldNumberDecrease", ()),
                         ("plotStockUplimtLadder", ()), ("plotHotColdIndexTable", ()),
                         ("plotHotColdIndustryConceptFrequency", ("industry",))]:
        assert getattr(vs, method)(*args) is None, method
    amplitude_table, hold_table, ladder_table, week_table, _month, _near, frequency_table = tables
    # a stock whose value is missing keeps its row, the cell is blank
    assert cell_texts(amplitude_table.tab, "名称")[:3] == stocks[:3]
    assert cell_texts(amplitude_table.tab, "平均振幅")[:3] == ["7.46%", "", "7.26%"]
    assert cell_texts(amplitude_table.tab, "涨停次数")[:4] == ["15", "14", "", "12"]
    assert cell_texts(hold_table.tab, "holder_num")[:2] == ["", "346"]
    assert cell_texts(hold_table.tab, "decrease_ratio")[:2] == ["12.35%", ""]
    # a missing name is an empty name; a missing top level is the levels there are
    assert cell_texts(ladder_table.tab, "名称")[0] == "S1,,S3,\nS4,S5,S6,\nS7,S8,S9,\nS10,S11,S12"
    assert list(ladder_table.ax.figure.get_size_inches())[1] == 4
    # a board without a ratio takes no place in its ranking: the others keep theirs
    week = week_table.df.loc[week_table.df.index == "0624-0628"]
    assert list(week["上涨名称"]) == boards[1:6] + [None]
    assert list(week["下跌名称"]) == boards[11:5:-1]
    assert cell_texts(week_table.tab, "上涨名称")[:6] == boards[1:6] + [""]
    assert cell_texts(week_table.tab, "涨幅")[4:6] == ["0.00%", ""]
    assert not any(boards[0] in text for text in drawn_texts(tables))
    # a day without values draws its column empty, the colour scales of the others stay
    assert set(cell_texts(frequency_table.tab, "0618")) == {""}
    assert cell_texts(frequency_table.tab, "0619")[1:3] == ["0.0", "1.0"]
    # the stored log keeps its nulls
    vs.dumpJsonToFile()
    stored = utils.loadJsonData(path)[1]
    assert stored["top_10_amplitude"]["average_amplitude"][stocks[1]] is None
    assert stored["hot_cold_index_table"]["week"]["20240624-20240628"][boards[0]] is None
    assert plt.get_fignums() == []


def test_distribution_with_missing_counts(vs, tmp_path):
    entry = samples.distribution_entry()
    entry["涨停"] = None
    entry["(1,5]"] = None
    load(vs, tmp_path, {"trade_distribution_len": entry})
    assert vs.plotTradeDistributionLen() is None
    (title, path), = vs.strategy_json["trade_distribution_len"]["strategy_img_path"].items()
    # the missing counts are no part of the sums, a missing count shows as nothing
    assert title == f"{DATE}-涨幅分布图, 上涨:平盘:下跌 = 420:150:143, 涨停:跌停 = :2"
    assert is_png(path)


def test_a_log_with_nulls_is_figured(vs, tmp_path, monkeypatch):
    """The stored entries of a log written with nulls (one in every value
    position of every figure) are drawn by the figure workers, and the log
    counts as figured."""
    monkeypatch.setenv("QUORVEL_FIGURE_WORKERS", "3")
    log = samples.full_log()
    for _method, _args, key, _position, put in NULL_POSITIONS:
        put(log[key], False)
    path = load(vs, tmp_path, log)
    assert vs.plotStrategyFigure(path) is None
    written = utils.loadJsonData(path)[1]
    assert written["figured"] is True
    assert sorted(os.listdir(vs.img_save_path_root)) == ALL_IMAGES


# --------------------------------------------------------------------------- long names

# Names too wide for any column: Chinese characters are drawn about twice as
# wide as Latin ones, so the Chinese name is cut at about half the characters.
LONG_CHINESE = "长名" * 2500                  # 5,000 characters
LONG_LATIN = "LongName" * 625                # 5,000 characters
# The longest names the market generator makes (and real ones as long): they
# fit every column, the narrowest, the wave tables' name column, too.
FITS = "*ST华科信股份"
ALSO_FITS = "昨日涨停_含一字"


def _renamed_keys(mapping: dict, old: str, new: str) -> None:
    """Renames one key of `mapping` in place, keeping the stored order."""
    items = [((new if k == old else k), v) for k, v in mapping.items()]
    mapping.clear()
    mapping.update(items)


def rename_first(*names: str):
    """The first stocks of an entry whose columns are keyed by name."""
    def put(entry):
        columns = [k for k, v in entry.items() if isinstance(v, dict)]
        for old, new in zip(list(entry[columns[0]]), names):
            for column in columns:
                _renamed_keys(entry[column], old, new)
    return put


def rename_ladder(*names: str):
    """The first names of the first two levels."""
    def put(entry):
        for level in ("1", "2"):
            for code, new in zip(list(entry[level]), names):
                entry[level][code] = new
    return put


def rename_boards(*names: str):
    """The first gainers of every ranking."""
    def put(entry):
        for key, value in entry.items():
            if key in ("day", "week", "month"):
                rankings = [v for k, v in value.items() if k != "updated"]
            elif key.startswith("near"):
                rankings = [value]
            else:
                continue
            for ranking in rankings:
                for old, new in zip(list(ranking), names):
                    _renamed_keys(ranking, old, new)
    return put


def rename_frequency(*names: str):
    """The first boards' labels and the first days' headers."""
    def put(entry):
        for row, new in zip(("1", "2"), names):
            entry["index"][row] = new
        for day, new in zip(("20240618", "20240619"), names):
            _renamed_keys(entry, day, new)
    return put


LONG_NAMES = [
    ("plotTop10UpLimit", (), "top_10_up_limit", rename_first),
    ("plotWaveDownRank", (), "stock_wave_down", rename_first),
    ("plotStockUplimtLadder", (), "stock_uplimt_ladder", rename_ladder),
    ("plotHotColdFutureTable", (), "hot_cold_future_table", rename_boards),
    ("plotHotColdIndustryTable", (), "hot_cold_industry_table", rename_boards),
    ("plotHotColdIndustryConceptFrequency", ("concept",), "hot_concept_frequency", rename_frequency),
    ("plotHoldNumberDecrease", (), "hold_number_decrease", rename_first),
]


def _column_points(cell, share: int = 1) -> float:
    """A name's share of a table cell's width, in points."""
    ends = cell.ax.transData.transform([(cell.xy[0], 0.0), (cell.xy[0] + cell.width, 0.0)])
    return (ends[1][0] - ends[0][0]) * 72.0 / cell.ax.figure.dpi / share


def _points(text: str, font) -> float:
    from matplotlib.textpath import text_to_path
    return text_to_path.get_text_width_height_descent(text, font, ismath=False)[0]


def _text_cells(call, headers: bool) -> list:
    """The cells of the table that draw a text: its rows, and its column
    headers when they are names from the data."""
    rows = list(call.tab.rows.values()) + ([call.tab.col_label_row] if headers else [])
    return [cell for row in rows for cell in row.cells
            if hasattr(cell, "text") and isinstance(cell.content, str)]


@pytest.mark.parametrize("long", [LONG_CHINESE, LONG_LATIN], ids=["chinese", "latin"])
@pytest.mark.parametrize("method, args, key, rename", LONG_NAMES, ids=[m for m, *_ in LONG_NAMES])
def test_a_long_name_is_cut_to_its_column(vs, tmp_path, tables, method, args, key, rename, long):
    """A 5,000-character name is drawn cut to the width of its column (table
    cells, index labels, frequency headers, ladder names), with as many of
    its characters as fit, in an image no larger than fitting names make; a
    name that fits is drawn whole; the stored table keeps both."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from PIL import Image

    entry = samples.full_log()[key]
    fitting = json.loads(json.dumps(entry))
    rename(ALSO_FITS if "frequency" in key else FITS, FITS)(fitting)
    load(vs, tmp_path, {key: fitting})
    getattr(vs, method)(*args)
    ordinary = {path: Image.open(path).size for path in vs.strategy_json[key]["strategy_img_path"].values()}
    tables.clear()
    rename(long, FITS)(entry)
    load(vs, tmp_path, {key: entry})
    getattr(vs, method)(*args)
    drawn = vs.strategy_json[key]["strategy_img_path"]
    assert len(drawn) == len(ordinary)
    figure_inches = max(call.ax.figure.get_figwidth() for call in tables)
    for path in drawn.values():
        with Image.open(path) as img:
            (width, height), dpi = img.size, img.info["dpi"][0]
        ordinary_width, ordinary_height = ordinary[path]
        # a cut name may take its whole column, and no more than the figure
        assert width <= 1.02 * max(ordinary_width, figure_inches * dpi), (path, width, height)
        assert height <= 1.02 * ordinary_height, (path, width, height)

    cut = []
    for call in tables:
        renderer = FigureCanvasAgg(call.ax.figure).get_renderer()     # the figure is closed
        for cell in _text_cells(call, headers="frequency" in key):
            font = cell.text.get_fontproperties()
            em = font.get_size_in_points()
            lines = [line.split(",") for line in cell.text.get_text().split("\n")]
            # a ladder line of n names gives each name an n-th of the cell
            share = max(len([n for n in line if n]) for line in lines) or 1
            column = _column_points(cell, share)
            names = [name for line in lines for name in line]
            for name in names:
                if name.endswith("…") and long.startswith(name[:-1]):
                    # cut to its column, with as many characters as fit: one more would not
                    assert _points(name, font) <= column + 1e-6, (name[:30], column)
                    assert _points(long[:len(name)] + "…", font) > column, (name, column)
                    cut.append(name)
                else:               # whole: at most one character past each side
                    assert _points(name, font) <= column + 2 * em + 1e-6, (name[:30], column)
            if len(names) == 1:     # the drawn text stays within its cell (a whole name: one character past it)
                extent = cell.text.get_window_extent(renderer)
                cell_extent = cell.rectangle_patch.get_window_extent(renderer)
                past = (0 if cut and names[0] == cut[-1] else em) * call.ax.figure.dpi / 72.0 + 1
                assert extent.x0 >= cell_extent.x0 - past and extent.x1 <= cell_extent.x1 + past, \
                    (cell.text.get_text()[:30], extent, cell_extent)
    assert cut, "the long name is drawn cut"
    texts = drawn_texts(tables)
    assert not any(long[:200] in text for text in texts)
    whole = re.compile(r"(^|[,\n])" + re.escape(FITS) + r"($|[,\n])")
    assert any(whole.search(text) for text in texts)
    # the stored table keeps the whole names
    stored = json.dumps(vs.strategy_json[key], ensure_ascii=False)
    assert long in stored and FITS in stored
    assert plt.get_fignums() == []


# Names about as long as the beginnings a name is measured on (16, 32, 64
# characters), in the boards' name column, which holds 24 of these Latin
# characters: drawn whole where they fit with the slack of two characters,
# else cut as the long ones are.
JUST_PAST = [("il" * 40)[:n] for n in (20, 27, 30, 33, 65)] + [("长名" * 40)[:17]]


def test_names_about_as_long_as_a_measured_beginning_are_cut_as_long_ones(vs, tmp_path, tables):
    entry = samples.full_log()["hot_cold_future_table"]
    rename_boards(*JUST_PAST)(entry)
    load(vs, tmp_path, {"hot_cold_future_table": entry})
    vs.plotHotColdFutureTable()
    seen = {name: [] for name in JUST_PAST}
    for call in tables:
        for cell in _text_cells(call, headers=False):
            if cell.content in seen:
                font = cell.text.get_fontproperties()
                column, shown = _column_points(cell), cell.text.get_text()
                seen[cell.content].append(shown)
                if _points(cell.content, font) <= column + 2 * font.get_size_in_points():
                    assert shown == cell.content
                else:
                    kept = shown[:-1]
                    assert shown.endswith("…") and cell.content.startswith(kept), shown
                    assert _points(shown, font) <= column + 1e-6, (shown, column)
                    assert _points(cell.content[:len(kept) + 1] + "…", font) > column, (shown, column)
    # both kinds drawn: whole (20 and 27 characters) and cut (the others)
    assert all(seen.values()), seen
    assert [all(shown == name for shown in seen[name]) for name in JUST_PAST] == [True, True] + [False] * 4, seen


# --------------------------------------------------------------------------- the figures' font

FONT_CHILD = textwrap.dedent("""
    import json, os, sys
    from matplotlib import font_manager
    from quorvel.tradeStrategy import selvane
    from quorvel.utils import utils
    from tools import sample_strategy_log as samples

    folder = sys.argv[1]
    # the browser's chart is no matplotlib figure
    selvane.visualStock.plotTradeDistributionLen = lambda self: None
    vs = selvane.visualStock.__new__(selvane.visualStock)
    vs.img_save_path_root = folder + os.sep
    vs.lock_time = True
    log = samples.full_log()
    path = os.path.join(folder, "20240625_strategylog.json")
    utils.dumpJsonToFile(path, log, os.path.basename(path), False)
    vs.plotStrategyFigure(path)
    try:
        font = font_manager.findfont(font_manager.FontProperties(family=sys.argv[2]),
                                     fallback_to_default=False)
    except ValueError:
        font = None
    print(json.dumps({"figured": utils.loadJsonData(path)[1].get("figured"), "font": font}))
""")


def _draw_in_child(tmp_path, python_env, **env):
    import subprocess

    images = tmp_path / "img"
    images.mkdir()
    script = tmp_path / "child.py"
    script.write_text(FONT_CHILD)
    child_env = python_env | {"MPLBACKEND": "Agg", "QUORVEL_FIGURE_WORKERS": "3"} | env
    child_env["PYTHONPATH"] = os.pathsep.join([child_env["PYTHONPATH"],
                                               os.path.dirname(os.path.dirname(os.path.abspath(samples.__file__)))])
    done = subprocess.run([sys.executable, str(script), str(images), FONT], env=child_env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1]), done.stderr, images


@pytest.mark.slow
def test_the_font_is_found_whatever_the_font_cache_holds(tmp_path, python_env):
    from PIL import Image
    import numpy as np

    from matplotlib import ft2font

    if installed_font_file() is None:
        pytest.skip(f"the font {FONT} is not installed (Debian: fonts-arphic-ukai)")
    config = bundled_fonts_only(tmp_path / "mpl")
    result, stderr, images = _draw_in_child(tmp_path, python_env, MPLCONFIGDIR=str(config))
    assert "findfont" not in stderr and "Glyph" not in stderr, stderr[:3000]
    assert "fonts-arphic-ukai" not in stderr
    assert result["figured"] is True
    assert ft2font.FT2Font(result["font"]).family_name == FONT
    assert sorted(os.listdir(images)) == sorted(
        ["20240625_strategylog.json"] + [n for n in ALL_IMAGES if "trade_distribution" not in n])
    # the names are drawn in the font: the pixels of this process's drawing
    vs = selvane.visualStock.__new__(selvane.visualStock)
    vs.img_save_path_root = str(tmp_path / "here") + os.sep
    os.mkdir(vs.img_save_path_root)
    vs.lock_time = True
    load(vs, tmp_path, samples.full_log())
    vs.plotTop10UpLimit()
    vs.plotHotColdIndexTable()
    for name in os.listdir(vs.img_save_path_root):
        here = np.asarray(Image.open(os.path.join(vs.img_save_path_root, name)))
        there = np.asarray(Image.open(images / name))
        assert here.shape == there.shape and np.array_equal(here, there), name


@pytest.mark.slow
def test_without_a_chinese_font_one_warning_names_the_package(tmp_path, python_env):
    # fontconfig that knows no font at all, and a cache of matplotlib's own fonts
    empty = tmp_path / "no-fonts"
    empty.mkdir()
    conf = tmp_path / "fonts.conf"
    conf.write_text(f"<?xml version='1.0'?>\n<fontconfig><dir>{empty}</dir>"
                    f"<cachedir>{tmp_path / 'fc-cache'}</cachedir></fontconfig>\n")
    config = bundled_fonts_only(tmp_path / "mpl")
    result, stderr, images = _draw_in_child(tmp_path, python_env, MPLCONFIGDIR=str(config),
                                            FONTCONFIG_FILE=str(conf))
    assert "findfont" not in stderr and "Glyph" not in stderr, stderr[:3000]
    warnings = [line for line in stderr.splitlines() if "fonts-arphic-ukai" in line]
    assert len(warnings) == 1 and "WARNING" in warnings[0] and FONT in warnings[0], stderr[:3000]
    assert result == {"figured": True, "font": None}
    assert len(os.listdir(images)) == len(ALL_IMAGES)        # the log and every image but the chart's


# --------------------------------------------------------------------------- spreadsheet helper

FAKE_SPIRE = {
    "spire/__init__.py": "",
    "spire/xls/common/__init__.py": "import spire.xls as _x\n_x.CALLS.append(('import common',))\n",
    "spire/xls/__init__.py": textwrap.dedent('''
        CALLS = []
        IMAGE = b"spire image"
        FAIL = False

        class _Image:
            def Save(self, path):
                CALLS.append(("Save", path))
                with open(path, "wb") as f:
                    f.write(IMAGE)
                if FAIL:
                    raise OSError("disk full")

        class _Sheet:
            def __init__(self, index):
                self.index = index
            def __getattr__(self, name):
                CALLS.append((name, self.index))
                return {"FirstRow": 2, "FirstColumn": 3, "LastRow": 9, "LastColumn": 7}[name]
            def ToImage(self, *bounds):
                CALLS.append(("ToImage", self.index) + bounds)
                return _Image()

        class _Sheets:
            def get_Item(self, index):
                CALLS.append(("get_Item", index))
                return _Sheet(index)

        class Workbook:
            def __init__(self):
                CALLS.append(("Workbook",))
                self.Worksheets = _Sheets()
            def LoadFromFile(self, path):
                CALLS.append(("LoadFromFile", path))
            def Dispose(self):
                CALLS.append(("Dispose",))
        '''),
}


@pytest.fixture
def fake_spire(tmp_path, monkeypatch):
    """The fake library importable as spire.xls (fresh module state), and an
    empty output folder beside it."""
    for name, text in FAKE_SPIRE.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    monkeypatch.syspath_prepend(str(tmp_path))
    for name in [m for m in sys.modules if m == "spire" or m.startswith("spire.")]:
        monkeypatch.delitem(sys.modules, name)
    out = tmp_path / "out"
    out.mkdir()
    yield out
    for name in [m for m in sys.modules if m == "spire" or m.startswith("spire.")]:
        del sys.modules[name]


def test_save_to_img_call_order(browser_plot, fake_spire):
    png = str(fake_spire / "out.png")
    assert browser_plot._saveToImg("in.xlsx", png) is None
    import spire.xls
    saved = spire.xls.CALLS[9][1]
    assert spire.xls.CALLS == [
        ("import common",), ("Workbook",), ("LoadFromFile", "in.xlsx"), ("get_Item", 0),
        ("FirstRow", 0), ("FirstColumn", 0), ("LastRow", 0), ("LastColumn", 0),
        ("ToImage", 0, 2, 3, 9, 7), ("Save", saved), ("Dispose",)]
    # Saved to a temporary file beside the image (same extension), then renamed.
    assert os.path.dirname(saved) == str(fake_spire)
    assert os.path.basename(saved).startswith(".out.tmp-") and saved.endswith(".png")
    assert os.listdir(fake_spire) == ["out.png"]
    assert (fake_spire / "out.png").read_bytes() == b"spire image"


@pytest.mark.parametrize("name", ["x" * 251 + ".png", "图" * 83 + ".png", "no extension", ".hidden", "y" * 255])
def test_save_to_img_names_at_the_length_limit(browser_plot, fake_spire, name):
    """A name the file system takes still is written, though the temporary
    name beside it would be longer: its stem gives way, its extension stays."""
    assert browser_plot._saveToImg("in.xlsx", str(fake_spire / name)) is None
    import spire.xls
    saved = os.path.basename(spire.xls.CALLS[9][1])
    assert saved.startswith(".") and os.path.splitext(saved)[1] == os.path.splitext(name)[1]
    assert os.listdir(fake_spire) == [name]
    assert (fake_spire / name).read_bytes() == b"spire image"


def test_save_to_img_failing_part_way_keeps_the_earlier_image(browser_plot, fake_spire):
    (fake_spire / "out.png").write_bytes(b"earlier image")
    import spire.xls
    spire.xls.FAIL = True
    with pytest.raises(OSError, match="disk full"):
        browser_plot._saveToImg("in.xlsx", str(fake_spire / "out.png"))
    assert os.listdir(fake_spire) == ["out.png"]
    assert (fake_spire / "out.png").read_bytes() == b"earlier image"


def test_save_to_img_without_the_library(browser_plot, monkeypatch):
    monkeypatch.setitem(sys.modules, "spire.xls", None)
    with pytest.raises(ImportError):
        browser_plot._saveToImg("in.xlsx", "out.png")


def test_save_to_img_with_the_real_library(browser_plot, tmp_path):
    pytest.importorskip("spire.xls", reason="the optional extra 'spreadsheet' is not installed")
    openpyxl = pytest.importorskip("openpyxl")
    book = openpyxl.Workbook()
    first = book.active
    first["B2"], first["C3"] = "代码", 3.5
    book.create_sheet("second")["A1"] = "not drawn"
    excel = str(tmp_path / "table.xlsx")
    book.save(excel)
    png = str(tmp_path / "table.png")
    assert browser_plot._saveToImg(excel, png) is None
    assert is_png(png) and os.path.getsize(png) > 0
