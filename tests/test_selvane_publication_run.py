"""The publication run getStrategyDataAndImg_new: builders, then every figure
of the day's log, the browser closed whatever happens, the duration printed.
The run on the fixture market is made once for the module and each test
checks its own side of it."""
from __future__ import annotations

import contextlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
from types import SimpleNamespace

import pytest

from quorvel.tradeStrategy import selvane
from quorvel.utils import utils

from tools import sample_strategy_log as samples
from tools.compare_logs import diff_images


class FakePublish:
    """Stands in for publishStrategy: 'computes' the day's log by writing a
    finished hand-written log to its strategy-log path."""

    made = []

    def __init__(self, save_json=True):
        assert save_json is True
        self.json_file_name = utils.latest_trade_day + "_strategylog.json"
        self.load_json_file = utils.update_strategy_logs_dir + self.json_file_name
        FakePublish.made.append(self)

    def getStrategyDataAndImg(self):
        found, log = utils.loadJsonData(self.load_json_file)
        if not found:
            utils.dumpJsonToFile(self.load_json_file, samples.full_log(), self.json_file_name, False)


@pytest.fixture
def publication(monkeypatch, tmp_path, db_url):
    """The run with the builders replaced by FakePublish, drawing into tmp_path."""
    monkeypatch.setattr(selvane, "publishStrategy", FakePublish, raising=False)
    monkeypatch.setattr(utils, "img_save_path_root", str(tmp_path / "img") + os.sep)
    monkeypatch.setattr(utils, "update_strategy_logs_dir", str(tmp_path / "logs") + os.sep)
    os.makedirs(utils.img_save_path_root)
    os.makedirs(utils.update_strategy_logs_dir)
    monkeypatch.chdir(tmp_path)
    FakePublish.made.clear()
    return tmp_path


@pytest.fixture(scope="module")
def published_day(market, tmp_path_factory):
    """The publication run on the fixture market, once for the module: the
    real builders, then every figure of the day, drawing into a folder of its
    own. Gives the folders, the day's log path, the run's result and printed
    output, and the figure objects whose browser was closed."""
    folder = tmp_path_factory.mktemp("publication")
    day = SimpleNamespace(folder=folder, images=str(folder / "img") + os.sep,
                          logs=str(folder / "logs") + os.sep, closed=[])
    os.makedirs(day.images)
    os.makedirs(day.logs)
    day.log_path = day.logs + f"{market['latest_trade_day']}_strategylog.json"
    real_close = selvane.visualStock.closeDriver
    printed = io.StringIO()
    with pytest.MonkeyPatch.context() as mp, contextlib.redirect_stdout(printed):
        mp.setattr(utils, "img_save_path_root", day.images)
        mp.setattr(utils, "update_strategy_logs_dir", day.logs)
        mp.chdir(folder)
        mp.setattr(selvane.visualStock, "closeDriver",
                   lambda self: (day.closed.append(self), real_close(self)))
        day.result = selvane.getStrategyDataAndImg_new()
    day.out = printed.getvalue()
    return day


def test_publication_run_draws_the_day_and_closes_the_browser(published_day, monkeypatch, capsys):
    day = published_day
    assert day.result is None
    found, log = utils.loadJsonData(day.log_path)
    assert log["figured"] is True
    assert len(os.listdir(day.images)) == 26
    assert (day.folder / "trade_distribution_len.html").exists()
    assert re.search(r"^time cost = \d+\.\d+(e-?\d+)? s\.$", day.out, re.M)
    [plot] = day.closed
    # The browser really ended: the driver no longer answers.
    with pytest.raises(Exception):
        plot.driver.title
    # A second run draws nothing and still prints its time (its builders
    # find the day's log as stored).
    stamp = os.stat(day.log_path).st_mtime_ns
    capsys.readouterr()
    closed = run_again(day, monkeypatch)
    assert FakePublish.made[0].load_json_file == day.log_path
    assert os.stat(day.log_path).st_mtime_ns == stamp
    assert "time cost = " in capsys.readouterr().out and len(closed) == 1
    assert len(os.listdir(day.images)) == 26


def run_again(day, monkeypatch) -> list:
    """The run once more in this process, on the day's stored log (its
    builders replaced by FakePublish, which finds it); gives the figure
    objects whose browser was closed."""
    monkeypatch.setattr(selvane, "publishStrategy", FakePublish, raising=False)
    monkeypatch.setattr(utils, "img_save_path_root", day.images)
    monkeypatch.setattr(utils, "update_strategy_logs_dir", day.logs)
    monkeypatch.chdir(day.folder)
    closed = []
    real_close = selvane.visualStock.closeDriver
    monkeypatch.setattr(selvane.visualStock, "closeDriver",
                        lambda self: (closed.append(self), real_close(self)))
    FakePublish.made.clear()
    selvane.getStrategyDataAndImg_new()
    return closed


def test_publication_run_closes_the_browser_when_drawing_fails(publication, capsys, monkeypatch):
    closed = []

    class Failing(selvane.visualStock):
        def __init__(self):
            self.driver = None

        def plotStrategyFigure(self, path):
            raise OSError("image folder not writable")

        def closeDriver(self):
            closed.append(True)
            raise RuntimeError("the driver is gone too")

    monkeypatch.setattr(selvane, "visualStock", Failing)
    with pytest.raises(OSError, match="image folder not writable"):
        selvane.getStrategyDataAndImg_new()
    assert closed == [True]
    assert "time cost" not in capsys.readouterr().out
    found, log = utils.loadJsonData(FakePublish.made[0].load_json_file)
    assert "figured" not in log


def test_publication_run_on_the_fixture_market(published_day, market):
    """The real builders on the fixture market, then every figure of the day."""
    day = market["latest_trade_day"]
    found, log = utils.loadJsonData(published_day.logs + f"{day}_strategylog.json")
    assert found and log["updated"] is True and log["figured"] is True
    drawn = {key: entry["strategy_img_path"] for key, entry in log.items()
             if isinstance(entry, dict) and "strategy_img_path" in entry}
    assert sorted(drawn) == sorted(DRAWN_KEYS)
    paths = [p for record in drawn.values() for p in record.values()]
    assert sorted(os.path.basename(p) for p in paths) == sorted(os.listdir(published_day.images))
    for key, record in drawn.items():
        assert record, key
        for title, path in record.items():
            assert title.startswith(f"{day}-") and path.startswith(published_day.images)
            assert os.path.basename(path).startswith(f"{day}_strategylog-{key}")
            with open(path, "rb") as f:
                assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    # The day closes a week and a month: their tables are drawn with the day and window tables.
    assert len(drawn["hot_cold_industry_table"]) == 4 and len(drawn["hot_cold_stock_table"]) == 3
    assert "time cost = " in published_day.out


DRAWN_KEYS = ["top_10_up_limit", "top_10_amplitude", "stock_wave_up", "stock_wave_down",
              "trade_distribution_len", "stock_uplimt_ladder", "hot_cold_industry_table",
              "hot_industry_frequency", "hot_cold_concept_table", "hot_concept_frequency",
              "hot_cold_stock_table", "hot_cold_future_table", "hot_cold_index_table",
              "hold_number_decrease"]


@pytest.mark.slow
@pytest.mark.parametrize("removed", ["three images", "the image folder"])
def test_a_rerun_draws_the_recorded_images_that_are_missing(published_day, monkeypatch, tmp_path, logger,
                                                            removed):
    """Images deleted after the run (the chart's, one of a table's several,
    a one-image table's), or their whole folder: the rerun draws those
    again, with the pixels they had, and leaves the log and the other images
    as they were."""
    day = published_day
    names = sorted(os.listdir(day.images))
    before = tmp_path / "before"
    shutil.copytree(day.images, before)
    log_bytes = open(day.log_path, "rb").read()
    stamp = os.stat(day.log_path).st_mtime_ns
    if removed == "three images":
        ends = ("-trade_distribution_len.png", "-hot_cold_stock_table_week.png", "-hold_number_decrease.png")
        gone = [n for n in names if n.endswith(ends)]
        assert len(gone) == 3
        for name in gone:
            os.remove(day.images + name)
    else:
        gone = names
        shutil.rmtree(day.images)
    kept = {n: os.stat(day.images + n).st_mtime_ns for n in names if n not in gone}
    run_again(day, monkeypatch)
    assert sorted(os.listdir(day.images)) == names
    assert diff_images(str(before), day.images) == []
    assert open(day.log_path, "rb").read() == log_bytes and os.stat(day.log_path).st_mtime_ns == stamp
    assert ("info", f"{len(gone)} images recorded in the log are missing; drawing them again.") in logger.lines
    # The images of figures with nothing missing are not written again.
    for name, mtime in kept.items():
        if not name.split("-", 1)[1].startswith("hot_cold_stock_table"):
            assert os.stat(day.images + name).st_mtime_ns == mtime, name



def test_a_rerun_of_a_complete_day_leaves_its_log_untouched(published_day, monkeypatch):
    """The real builders again on the published day: they find every table
    stored and the figures drawn, so the log file is not written at all."""
    day = published_day
    before = os.stat(day.log_path)
    log_bytes = open(day.log_path, "rb").read()
    with monkeypatch.context() as mp:
        mp.setattr(utils, "img_save_path_root", day.images)
        mp.setattr(utils, "update_strategy_logs_dir", day.logs)
        mp.chdir(day.folder)
        selvane.getStrategyDataAndImg_new()
    after = os.stat(day.log_path)
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    assert open(day.log_path, "rb").read() == log_bytes


def _home(tmp_path, quorvel_home):
    """A QUORVEL_HOME of its own holding the market's update logs."""
    home = tmp_path / "home"
    shutil.copytree(os.path.join(quorvel_home, "db_logs"), home / "db_logs")
    return home


def _publish(spawn, python_env, home, redirect=""):
    """``python -m quorvel publish`` in a child whose outputs are redirected
    as ``redirect`` (a shell redirection) says; (child, exit status)."""
    env = dict(python_env, QUORVEL_HOME=str(home), MPLBACKEND="Agg")
    child = spawn(["bash", "-c", f'exec "$0" -m quorvel publish {redirect}', sys.executable],
                  env=env, cwd=home)
    return child, child.wait(timeout=600)


def _assert_day_published(home, day):
    """The day's log is complete and every figure it records is drawn, with
    no other image of the day beside them; gives how many."""
    found, log = utils.loadJsonData(home / "strategy_logs" / f"{day}_strategylog.json")
    assert found and log["updated"] is True and log["figured"] is True
    paths = [path for entry in log.values() if isinstance(entry, dict) and "strategy_img_path" in entry
             for path in entry["strategy_img_path"].values()]
    drawn = sorted(name for name in os.listdir(home / "images") if name.startswith(day))
    assert sorted(os.path.basename(path) for path in paths) == drawn
    assert all(os.path.getsize(path) > 0 for path in paths)
    return len(paths)


@pytest.mark.slow
@pytest.mark.parametrize("closed, status", [
    (">&-", 0), ("2>&-", 0),
    # Written to the person who is no longer there: the day is published
    # whole, and the program says it lost something with its status.
    ("2>/dev/full", 1), ("2> >(head -c 1 >/dev/null)", 1),
], ids=["stdout-closed", "stderr-closed", "stderr-full", "stderr-reader-gone"])
def test_a_day_published_with_a_standard_stream_closed_or_unwritable_is_complete(spawn, python_env, tmp_path,
                                                                                 market, quorvel_home, closed,
                                                                                 status):
    """Standard output or error closed when the run starts: what the run
    would write there goes nowhere (as print takes it), and the whole day is
    published.  A standard error that cannot be written (a full disk, a
    reader that left after the first byte) costs no table and no image."""
    home = _home(tmp_path, quorvel_home)
    child, ended = _publish(spawn, python_env, home, closed)
    assert ended == status, (child.out[-3000:], child.err[-3000:])
    assert "Traceback" not in child.out + child.err
    assert (child.out if closed == ">&-" else child.err) == ""
    if closed != ">&-":
        assert "time cost = " in child.out
    assert _assert_day_published(home, market["latest_trade_day"]) == 26


# A caller's program that runs the publication job in one process on the
# days its update logs make: argv[1] is the last update log before the
# market's last day.  Prints what each step published, and what it raised.
EACH_DAY = r"""
import json, os, shutil, sys
from quorvel.__main__ import publish

logs = os.path.join(os.environ["QUORVEL_HOME"], "db_logs")
published = os.path.join(os.environ["QUORVEL_HOME"], "strategy_logs")

def step(what):
    try:
        publish()
        raised = None
    except Exception as exc:
        raised = [type(exc).__name__, str(exc)]
    print(json.dumps([what, sorted(os.listdir(published)), raised]), flush=True)

def next_log(day):
    shutil.copy(os.path.join(logs, sys.argv[1] + "_updatelog.json"), os.path.join(logs, day + "_updatelog.json"))

step("first")
next_log("20240628")
step("next log")
next_log("20240701")       # a day the market holds no bars of
os.environ["QUORVEL_LATEST_TRADE_DAY"] = "20240628"
step("set")
del os.environ["QUORVEL_LATEST_TRADE_DAY"]
step("setting removed")
"""


@pytest.mark.slow
def test_a_process_publishing_each_day_publishes_each_day(spawn, python_env, tmp_path, market, quorvel_home):
    """One process: publish, the next day's update log arrives, publish
    again: one log for each day.  The setting, as the environment holds it
    at each job's start, gives the day."""
    home = tmp_path / "home"
    (home / "db_logs").mkdir(parents=True)
    days = market["sessions"]
    assert days[-1] == "20240628"
    for day in days[:-1]:
        shutil.copy(os.path.join(quorvel_home, "db_logs", f"{day}_updatelog.json"), home / "db_logs")
    env = dict(python_env, QUORVEL_HOME=str(home), QUORVEL_LATEST_TRADE_DAY="", MPLBACKEND="Agg")
    child = spawn([sys.executable, "-c", EACH_DAY, days[-2]], env=env, cwd=tmp_path)
    assert child.wait(timeout=600) == 0, child.err[-3000:]
    steps = [json.loads(line) for line in child.out.splitlines() if line.startswith("[")]
    both = ["20240627_strategylog.json", "20240628_strategylog.json"]
    assert steps[:3] == [["first", both[:1], None], ["next log", both, None], ["set", both, None]], \
        child.err[-3000:]
    # The newest update log's day again, which the market holds no bars of;
    # the job says so as the package's error, in one line.
    what, published, raised = steps[3]
    assert (what, published) == ("setting removed", both)
    assert raised[0] == "JobStop" and raised[1].startswith("No stock has a daily bar on 20240701"), raised
    assert "\n" not in raised[1]
    for day in ("20240627", "20240628"):
        assert _assert_day_published(home, day) > 0


@contextlib.contextmanager
def _unwritable(folder):
    """``folder`` made a folder this process cannot write while the block
    runs: immutable for root, whom permission bits do not stop (skips where
    the file system cannot mark it so), read-only for anyone else."""
    folder.mkdir()
    if os.geteuid() != 0:
        folder.chmod(0o555)
        try:
            yield
        finally:
            folder.chmod(0o755)
        return
    marked = subprocess.run(["chattr", "+i", str(folder)], capture_output=True, text=True, timeout=60)
    if marked.returncode != 0:
        pytest.skip(f"cannot mark {folder} immutable: {marked.stderr.strip()}")
    try:
        yield
    finally:
        subprocess.run(["chattr", "-i", str(folder)], check=True, timeout=60)


@pytest.mark.slow
@pytest.mark.parametrize("images", ["a file", "unwritable"])
def test_an_image_folder_that_cannot_be_used_is_one_line(spawn, python_env, tmp_path, market, quorvel_home,
                                                          images):
    """A file where the image folder belongs, or a folder the run cannot
    write: one line naming it and QUORVEL_HOME, status 1, the day's computed
    tables stored in the log."""
    home = _home(tmp_path, quorvel_home)
    if images == "a file":
        (home / "images").write_bytes(b"not a folder")
        place = contextlib.nullcontext()
        why = "cannot be made ("
    else:
        place = _unwritable(home / "images")
        why = "cannot be written: "
    with place:
        child, status = _publish(spawn, python_env, home)
        assert status == 1, child.err[-3000:]
        assert "Traceback" not in child.err, child.err[-3000:]
        last = child.err.rstrip("\n").splitlines()[-1]
        assert last.startswith(f"quorvel: the image folder {home / 'images'} {why}"), last
        assert f"QUORVEL_HOME (now {home}{os.sep})" in last, last
        if images == "a file":
            assert (home / "images").read_bytes() == b"not a folder"
        else:
            assert os.listdir(home / "images") == []
    found, log = utils.loadJsonData(home / "strategy_logs" / f"{market['latest_trade_day']}_strategylog.json")
    assert found and log["updated"] is True and "figured" not in log
    assert all(log[key]["updated"] for key in DRAWN_KEYS)


# The publication program with one figure that fails once it has drawn its
# images: argv[1] names its method.
FAILING_FIGURE = r"""
import sys
from quorvel.__main__ import publish
from quorvel.tradeStrategy import selvane

drawing = getattr(selvane.visualStock, sys.argv[1])

def failing(self, *args):
    drawing(self, *args)
    raise RuntimeError("the figure fails")

setattr(selvane.visualStock, sys.argv[1], failing)
sys.argv = ["quorvel-publish"]
sys.exit(publish.script())
"""


def _records(home, day) -> list:
    """The image paths the day's log records."""
    found, log = utils.loadJsonData(home / "strategy_logs" / f"{day}_strategylog.json")
    assert found
    return [path for entry in log.values() if isinstance(entry, dict) and "strategy_img_path" in entry
            for path in entry["strategy_img_path"].values()]


@pytest.mark.slow
def test_a_day_whose_figures_failed_is_drawn_whole_in_a_copy_of_its_home(spawn, python_env, tmp_path, market,
                                                                         quorvel_home):
    """The day after a published day, its figure stage failing half way: the
    day's log names no image of the day before (the calendars it carried
    over from there included).  A copy of the home then publishes the day
    whole, drawn into the copy; and a copy of that, without its images, is
    drawn again into itself, not left naming the images of the first copy."""
    home = _home(tmp_path, quorvel_home)
    before, day = market["sessions"][-2:]
    child, status = _publish(spawn, dict(python_env, QUORVEL_LATEST_TRADE_DAY=before), home)
    assert status == 0, child.err[-3000:]
    env = dict(python_env, QUORVEL_HOME=str(home), QUORVEL_LATEST_TRADE_DAY=day, MPLBACKEND="Agg")
    child = spawn([sys.executable, "-c", FAILING_FIGURE, "plotHotColdConceptTable"], env=env, cwd=home)
    assert child.wait(timeout=600) == 1, child.err[-3000:]
    assert "RuntimeError: the figure fails" in child.err
    found, log = utils.loadJsonData(home / "strategy_logs" / f"{day}_strategylog.json")
    assert log["updated"] is True and "figured" not in log
    assert _records(home, day) == []

    copy = tmp_path / "copy"
    shutil.copytree(home, copy)
    day_env = dict(python_env, QUORVEL_LATEST_TRADE_DAY=day)
    child, status = _publish(spawn, day_env, copy)
    assert status == 0, child.err[-3000:]
    assert _assert_day_published(copy, day) == 26
    assert all(path.startswith(f"{copy / 'images'}{os.sep}") for path in _records(copy, day))

    again = tmp_path / "again"
    shutil.copytree(copy, again, ignore=shutil.ignore_patterns(f"{day}_*.png"))
    child, status = _publish(spawn, day_env, again)
    assert status == 0, child.err[-3000:]
    assert "26 images recorded in the log are missing; drawing them again." in child.err
    assert _assert_day_published(again, day) == 26
    assert all(path.startswith(f"{again / 'images'}{os.sep}") for path in _records(again, day))
    assert diff_images(str(copy / "images"), str(again / "images")) == []
