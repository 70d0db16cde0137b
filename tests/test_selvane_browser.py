"""visualStock's browser: the change-distribution snapshot from a page of the
drawing's own, the driver's start (clear errors, one more try), the bound on
a page load, and the browser's end however the process that started it ends
(closeDriver, an exception, SIGTERM, SIGKILL), leaving no process and no
temporary folder behind."""
from __future__ import annotations

import os
from urllib.parse import unquote, urlparse

import matplotlib.pyplot as plt
import pytest

from quorvel.tradeStrategy import selvane
from quorvel.utils import utils

from tools import sample_strategy_log as samples

DATE = "20240625"
TITLE = f"{DATE}-涨幅分布图"
CHART_TITLE = ("return echarts.getInstanceByDom(document.querySelector('div[_echarts_instance_]'))"
               ".getOption().title[0].text;")


@pytest.fixture(scope="module")
def browser_plot(db_url):
    """One figure object (one headless browser) for the module's drawings."""
    vs = selvane.visualStock()
    yield vs
    vs.closeDriver()


@pytest.fixture
def vs(browser_plot, tmp_path, monkeypatch):
    """The module's figure object with a fresh image folder and tmp_path as
    the working folder, loaded with a change-distribution entry."""
    images = tmp_path / "img"
    images.mkdir()
    monkeypatch.chdir(tmp_path)
    browser_plot.img_save_path_root = str(images) + os.sep
    path = str(tmp_path / f"{DATE}_strategylog.json")
    utils.dumpJsonToFile(path, {"trade_distribution_len": samples.distribution_entry()},
                         os.path.basename(path), False)
    browser_plot.setStrategyJsonFile(path)
    yield browser_plot
    plt.close("all")


def image(vs) -> str:
    return vs.img_save_path_root + f"{DATE}_strategylog-trade_distribution_len.png"


def loaded_page(vs) -> str:
    url = urlparse(vs.driver.current_url)
    assert url.scheme == "file"
    return unquote(url.path)


# --------------------------------------------------------------------------- the page of the drawing's own

def test_the_snapshot_is_taken_of_the_drawings_own_page(vs, tmp_path, monkeypatch):
    """Another run drawing from the same working folder writes its page there
    just before the snapshot: the image still shows this drawing's chart."""
    real = selvane.make_snapshot

    def another_run_first(*args, **kwargs):
        page = tmp_path / "trade_distribution_len.html"
        page.write_text(page.read_text(encoding="utf-8").replace(DATE, "19990101"), encoding="utf-8")
        return real(*args, **kwargs)

    monkeypatch.setattr(selvane, "make_snapshot", another_run_first)
    assert vs.plotTradeDistributionLen() is None
    assert vs.driver.execute_script(CHART_TITLE) == TITLE
    photographed = loaded_page(vs)
    assert photographed != str(tmp_path / "trade_distribution_len.html")
    # The private page and its folder are gone; the working folder holds the
    # named page (written whole), the log and the image folder only.
    assert not os.path.exists(os.path.dirname(photographed))
    assert sorted(os.listdir(tmp_path)) == [f"{DATE}_strategylog.json", "img", "trade_distribution_len.html"]
    assert os.listdir(vs.img_save_path_root) == [os.path.basename(image(vs))]
    [(title, path)] = vs.strategy_json["trade_distribution_len"]["strategy_img_path"].items()
    assert title.startswith(TITLE) and path == image(vs)


def test_a_working_folder_that_cannot_be_written_does_not_stop_the_figure(vs, tmp_path, logger):
    gone = tmp_path / "gone"
    gone.mkdir()
    os.chdir(gone)
    gone.rmdir()   # nothing can be created in a removed working folder, not even by root
    assert vs.plotTradeDistributionLen() is None
    with open(image(vs), "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    assert vs.driver.execute_script(CHART_TITLE) == TITLE
    assert [level for level, text in logger.lines if "trade_distribution_len.html" in text] == ["warning"]
    assert list(vs.strategy_json["trade_distribution_len"]["strategy_img_path"].values()) == [image(vs)]
