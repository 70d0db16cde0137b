"""visualStock's browser: the change-distribution snapshot from a page of the
drawing's own, the driver's start (clear errors, one more try), the bound on
a page load, and the browser's end however the process that started it ends
(closeDriver, an exception, SIGTERM, SIGKILL), leaving no process and no
temporary folder behind."""
from __future__ import annotations

import gc
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import weakref
from urllib.parse import unquote, urlparse

import matplotlib.pyplot as plt
import pytest
from selenium.common.exceptions import JavascriptException, TimeoutException, WebDriverException

from conftest import without_descriptors
from quorvel.tradeStrategy import selvane
from quorvel.utils import utils
from quorvel.utils.errors import RunStop, SettingError

from tools import sample_strategy_log as samples

DATE = "20240625"
TITLE = f"{DATE}-涨幅分布图"
CHART_TITLE = ("return echarts.getInstanceByDom(document.querySelector('div[_echarts_instance_]'))"
               ".getOption().title[0].text;")


@pytest.fixture(scope="module")
def plot(db_url, running_processes):
    """One figure object (one headless browser) for the module's drawings;
    closing it leaves no process of the browser and no folder."""
    made = selvane.visualStock()
    group, folder = made.driver.service.process.pid, made._browser_folder
    yield made
    made.closeDriver()
    assert not os.path.exists(folder)
    assert wait_until(lambda: not running_processes(folder, group))


@pytest.fixture
def vs(plot, tmp_path, monkeypatch):
    """The module's figure object loaded with a change-distribution entry,
    drawing into a fresh image folder with tmp_path as the working folder."""
    load_distribution(plot, tmp_path, monkeypatch)
    yield plot
    plt.close("all")


def load_distribution(made, tmp_path, monkeypatch) -> None:
    """Loads a log holding a change-distribution entry into `made`, drawing
    into a fresh image folder with tmp_path as the working folder."""
    log = str(tmp_path / f"{DATE}_strategylog.json")
    utils.dumpJsonToFile(log, {"trade_distribution_len": samples.distribution_entry()}, "", False)
    made.setStrategyJsonFile(log)
    (tmp_path / "img").mkdir()
    made.img_save_path_root = str(tmp_path / "img") + os.sep
    monkeypatch.chdir(tmp_path)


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


@pytest.fixture
def silent_host():
    """An ECharts host on 127.0.0.1 that takes connections and never answers."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    yield f"http://127.0.0.1:{server.getsockname()[1]}/"
    server.close()


def test_a_host_that_does_not_answer_fails_the_figure_in_time_naming_it(vs, monkeypatch, silent_host):
    with open(image(vs), "wb") as f:
        f.write(b"earlier image")
    monkeypatch.setattr(utils, "echarts_assets_host", silent_host)
    monkeypatch.setattr(utils, "page_load_timeout", 1.5)
    with pytest.raises(RunStop, match=re.escape(silent_host) + ".*QUORVEL_ECHARTS_HOST") as caught:
        vs.plotTradeDistributionLen()
    assert "1.5 s (QUORVEL_PAGE_LOAD_TIMEOUT)" in str(caught.value)
    assert isinstance(caught.value.__cause__, TimeoutException)   # selenium's own error, chained
    with open(image(vs), "rb") as f:
        assert f.read() == b"earlier image"
    assert os.listdir(vs.img_save_path_root) == [os.path.basename(image(vs))]
    assert "strategy_img_path" not in vs.strategy_json["trade_distribution_len"]
    # The browser goes on serving the next drawing.
    monkeypatch.undo()
    vs.setStrategyJsonFile(vs.strategy_json_file)
    assert vs.plotTradeDistributionLen() is None
    assert vs.driver.execute_script(CHART_TITLE) == TITLE


def test_a_page_the_zygote_could_not_serve_is_said_as_it_was(db_url, private_tmp, tmp_path, monkeypatch,
                                                              silent_host):
    """Where Chromium's zygote reported that it could not fork (its report
    names no reason), a chart page that did not load says so, rather than
    blaming the ECharts host or naming a cause."""
    zygote = "Zygote could not fork: process_type renderer numfds 6 child_pid -1"
    made = selvane.visualStock()
    try:
        with open(pathlib.Path(made._browser_folder) / "chromedriver.log", "a", encoding="utf-8") as log:
            log.write(f"[9:9:1216/181526.2:ERROR:content/zygote/zygote_linux.cc:623] {zygote}\n")
        load_distribution(made, tmp_path, monkeypatch)
        monkeypatch.setattr(utils, "echarts_assets_host", silent_host)
        monkeypatch.setattr(utils, "page_load_timeout", 1.5)
        with pytest.raises(RunStop) as caught:
            made.plotTradeDistributionLen()
    finally:
        made.closeDriver()
    assert str(caught.value) == ("The chart page did not load within 1.5 s (QUORVEL_PAGE_LOAD_TIMEOUT): "
                                 f'Chromium reported "{zygote}", with no reason given')


@pytest.mark.parametrize("where", ["answers 404", "missing file"])
def test_a_host_without_echarts_fails_the_figure_naming_it(vs, monkeypatch, httpserver, tmp_path, where):
    """The host answers, but ECharts is not there: selenium's own error says
    only that echarts is not defined; the figure's names the host and the
    setting."""
    if where == "answers 404":
        httpserver.expect_request("/echarts.min.js").respond_with_data("no such file", status=404)
        host = httpserver.url_for("/")
    else:
        host = (tmp_path / "no-such-folder").as_uri() + "/"
    monkeypatch.setattr(utils, "echarts_assets_host", host)
    with pytest.raises(RunStop, match=re.escape(host) + r".*QUORVEL_ECHARTS_HOST") as caught:
        vs.plotTradeDistributionLen()
    assert isinstance(caught.value.__cause__, JavascriptException)   # selenium's own error, chained
    assert os.listdir(vs.img_save_path_root) == []
    assert "strategy_img_path" not in vs.strategy_json["trade_distribution_len"]
    if where == "answers 404":
        assert [request.path for request, _ in httpserver.log] == ["/echarts.min.js"]
    # The browser goes on serving the next drawing.
    monkeypatch.undo()
    vs.setStrategyJsonFile(vs.strategy_json_file)
    assert vs.plotTradeDistributionLen() is None
    assert vs.driver.execute_script(CHART_TITLE) == TITLE


@pytest.mark.parametrize("text", ["0", "-3", "soon", "inf", "nan", "1e-300", "0.0009"])
def test_the_page_load_setting_is_checked(python_env, text):
    env = dict(python_env, QUORVEL_PAGE_LOAD_TIMEOUT=text)
    done = subprocess.run([sys.executable, "-c", "import quorvel.utils.utils"], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode != 0 and "QUORVEL_PAGE_LOAD_TIMEOUT" in done.stderr and repr(text) in done.stderr


# --------------------------------------------------------------------------- the browser's end

def wait_until(condition, seconds: float = 15.0) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def read_browser_line(child) -> dict:
    """The group and folder of the browser a child process announces."""
    return json.loads(child.line("browser ", timeout=180)[len("browser "):])


FIGURE_STAGE = textwrap.dedent("""
    import json, os, sys, time
    from quorvel.tradeStrategy import selvane

    vs = selvane.visualStock()
    print("browser", json.dumps({"group": vs.driver.service.process.pid, "folder": vs._browser_folder}),
          flush=True)
    if sys.argv[1] == "close":
        while not os.path.exists("close now"):   # the test has seen the browser run
            time.sleep(0.05)
        vs.closeDriver()
        sys.exit(0)
    try:
        while True:              # stands for the figure stage
            time.sleep(0.05)
    except BaseException as exc:
        vs.closeDriver()         # as the publication run does on an exception
        print("closed after", type(exc).__name__, flush=True)
        raise
""")


@pytest.mark.parametrize("how, status, said, refused", [
    ("close", 0, "", None),
    ("SIGTERM", 128 + signal.SIGTERM, "closed after SystemExit", None),
    ("SIGKILL", -signal.SIGKILL, "", None),
    # Where pidfd_open is refused (a container's seccomp profile, an older kernel).
    ("SIGKILL", -signal.SIGKILL, "", "EPERM"),
    ("SIGKILL", -signal.SIGKILL, "", "ENOSYS"),
    ("SIGTERM", 128 + signal.SIGTERM, "closed after SystemExit", "EPERM"),
])
def test_the_browser_ends_with_the_process_that_started_it(db_url, python_env, tmp_path, short_tmp,
                                                          spawn, how, status, said, refused, running_processes):
    """Whether the process closes the driver, is sent SIGTERM or is killed,
    no driver or browser process of it stays, and neither its own folder nor
    any browser folder is left in the temporary folder."""
    temporary = short_tmp
    env = dict(python_env, TMPDIR=str(temporary))
    child = spawn(without_descriptors(refused, [sys.executable, "-c", FIGURE_STAGE,
                                                "close" if how == "close" else "wait"]), env=env, cwd=tmp_path)
    try:
        started = read_browser_line(child)
        assert os.path.dirname(started["folder"]) == str(temporary)
        assert running_processes(started["folder"], started["group"])
        if how == "close":
            (tmp_path / "close now").touch()
        else:
            time.sleep(0.5)
            child.send_signal(getattr(signal, how))
        child.wait(60)
        out = child.out
    finally:
        child.kill()
    assert child.returncode == status and said in out
    assert wait_until(lambda: not running_processes(started["folder"], started["group"]))
    assert wait_until(lambda: os.listdir(temporary) == []), os.listdir(temporary)


PUBLICATION_RUN = textwrap.dedent("""
    import json, os, signal, sys, time
    from quorvel.tradeStrategy import selvane
    from quorvel.utils import utils
    from tools import sample_strategy_log as samples

    home = sys.argv[1]
    utils.img_save_path_root = home + "/img/"
    utils.update_strategy_logs_dir = home + "/logs/"

    class Publish:                       # the builders, done: the day's log is there
        def __init__(self, save_json=True):
            self.load_json_file = utils.update_strategy_logs_dir + "20240625_strategylog.json"
            utils.dumpJsonToFile(self.load_json_file, samples.full_log(), "", False)

        def getStrategyDataAndImg(self):
            pass

    real = selvane.visualStock.plotTradeDistributionLen

    def photographed_then_more_figures(self):
        real(self)
        group = self.driver.service.process.pid
        print("browser", json.dumps({"group": group, "folder": self._browser_folder}), flush=True)
        if sys.argv[2] == "browser dies":    # every process of the group but chromedriver
            for entry in os.listdir("/proc"):
                try:
                    if entry.isdigit() and int(entry) != group and os.getpgid(int(entry)) == group:
                        os.kill(int(entry), signal.SIGKILL)
                except ProcessLookupError:
                    pass
        else:
            time.sleep(60)               # the figures after it

    selvane.publishStrategy = Publish
    selvane.visualStock.plotTradeDistributionLen = photographed_then_more_figures
    selvane.getStrategyDataAndImg_new()
""")


@pytest.mark.slow
def test_sigterm_in_the_figure_stage_of_the_publication_run(db_url, python_env, tmp_path, short_tmp, spawn,
                                                           running_processes):
    """The run is sent SIGTERM in its figure stage, after the snapshot: it
    ends as on an exception (status 143, the log not marked figured), and
    nothing of its browser is left."""
    (tmp_path / "img").mkdir()
    (tmp_path / "logs").mkdir()
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(python_env, TMPDIR=str(short_tmp),
               PYTHONPATH=os.pathsep.join([python_env["PYTHONPATH"], repo]))
    child = spawn([sys.executable, "-c", PUBLICATION_RUN, str(tmp_path), "SIGTERM"], cwd=tmp_path, env=env)
    try:
        started = read_browser_line(child)
        child.send_signal(signal.SIGTERM)
        child.wait(60)
        out, err = child.out, child.err
    finally:
        child.kill()
    assert child.returncode == 128 + signal.SIGTERM and "time cost" not in out, err
    assert wait_until(lambda: not running_processes(started["folder"], started["group"]))
    assert wait_until(lambda: os.listdir(short_tmp) == []), os.listdir(short_tmp)
    found, log = utils.loadJsonData(str(tmp_path / "logs" / "20240625_strategylog.json"))
    assert found and "figured" not in log
    assert all(not name.startswith(".") for name in os.listdir(tmp_path / "img"))


@pytest.mark.timeout(480)   # the browser's start and every figure after it, on a loaded machine
def test_a_browser_dying_after_its_snapshot_does_not_fail_the_drawn_day(db_url, python_env, tmp_path,
                                                                       short_tmp, spawn, running_processes):
    """The browser dies after the last snapshot: the close that then fails is
    one warning, and the run completes the day (status 0, the log figured)."""
    (tmp_path / "img").mkdir()
    (tmp_path / "logs").mkdir()
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(python_env, TMPDIR=str(short_tmp),
               PYTHONPATH=os.pathsep.join([python_env["PYTHONPATH"], repo]))
    child = spawn([sys.executable, "-c", PUBLICATION_RUN, str(tmp_path), "browser dies"],
                  cwd=tmp_path, env=env)
    try:
        started = read_browser_line(child)
        child.wait(240)
        out, err = child.out, child.err
    finally:
        child.kill()
    assert child.returncode == 0 and "time cost" in out, err
    # One line, the driver's reason without its stack.
    [warning] = err.splitlines()
    assert " WARNING " in warning and "Closing the browser failed after every figure was drawn: " in warning, err
    assert wait_until(lambda: not running_processes(started["folder"], started["group"]))
    assert wait_until(lambda: os.listdir(short_tmp) == []), os.listdir(short_tmp)
    found, log = utils.loadJsonData(str(tmp_path / "logs" / "20240625_strategylog.json"))
    assert found and log["figured"] is True


CLOSE = textwrap.dedent("""
    import json, os, shutil, signal, subprocess, sys, time
    from quorvel.tradeStrategy import selvane

    signal.signal(signal.SIGINT, signal.default_int_handler)   # even if the test runner ignores it
    moment = sys.argv[1]
    vs = selvane.visualStock()
    print("browser", json.dumps({"group": vs.driver.service.process.pid, "folder": vs._browser_folder}),
          flush=True)

    def paused(real, when=lambda *args: True):
        def call(*args, **kwargs):
            if when(*args):
                print("closing", flush=True)
                time.sleep(1)
            return real(*args, **kwargs)
        return call

    if moment == "driver quits":
        vs.driver.quit = paused(vs.driver.quit)
    elif moment == "group ends":      # a driver left running: its group is ended and the driver reaped
        vs.driver.quit = lambda: None
        subprocess.Popen.wait = paused(subprocess.Popen.wait)
    else:                             # the last look for what is left of the folder
        shutil.rmtree = paused(shutil.rmtree)
    vs.closeDriver()
    print("closed", flush=True)
""")


def line_in(path: pathlib.Path, prefix: str, child, seconds: float = 60.0) -> str:
    """The first line of the file starting with `prefix`, waited for while the child runs."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
            if line.startswith(prefix):
                return line
        assert child.poll() is None, path.read_text(encoding="utf-8", errors="replace")
        time.sleep(0.02)
    raise AssertionError(f"no line {prefix!r} within {seconds} s")


@pytest.mark.parametrize("moment", ["driver quits", "group ends", "folder goes"])
@pytest.mark.parametrize("how, status, said", [
    ("SIGINT", -signal.SIGINT, "KeyboardInterrupt"),
    ("SIGTERM", 128 + signal.SIGTERM, ""),
    ("SIGKILL", -signal.SIGKILL, ""),
])
def test_a_signal_while_the_browser_closes_ends_the_run_and_leaves_nothing(
        db_url, python_env, tmp_path, short_tmp, moment, how, status, said, running_processes):
    """Ctrl-C, SIGTERM or SIGKILL at a moment of closeDriver: the process ends
    with that signal's status (never as if the close had gone well), and
    neither the browser's processes nor its folder stay."""
    out, err = tmp_path / "out", tmp_path / "err"
    env = dict(python_env, TMPDIR=str(short_tmp))
    with open(out, "wb") as out_file, open(err, "wb") as err_file:
        child = subprocess.Popen([sys.executable, "-c", CLOSE, moment], stdout=out_file, stderr=err_file,
                                 env=env, cwd=tmp_path)
    try:
        started = json.loads(line_in(out, "browser ", child)[len("browser "):])
        line_in(out, "closing", child)
        child.send_signal(getattr(signal, how))
        child.wait(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == status, err.read_text()
    assert "closed" not in out.read_text() and said in err.read_text()
    assert "Exception ignored" not in err.read_text()
    assert wait_until(lambda: not running_processes(started["folder"], started["group"]))
    assert wait_until(lambda: os.listdir(short_tmp) == []), os.listdir(short_tmp)


@pytest.mark.parametrize("how", ["close", "quit does nothing", "collected"])
def test_the_driver_is_reaped_once_its_group_is_killed(db_url, private_tmp, running_processes, how):
    """However the browser ends, chromedriver (the group's leader, a child of
    this process) is killed with its group and then reaped: no zombie stays
    for the life of the caller."""
    made = selvane.visualStock()
    process, folder = made.driver.service.process, made._browser_folder
    if how == "collected":
        del made
        gc.collect()
    else:
        if how == "quit does nothing":    # the driver is left running for the close to end
            made.driver.quit = lambda: None
        made.closeDriver()
    assert process.returncode is not None
    with pytest.raises(ChildProcessError):
        os.waitpid(process.pid, os.WNOHANG)
    assert not os.path.exists(folder)
    assert wait_until(lambda: not running_processes(folder, process.pid))


# A signal to itself once the browser's folder exists, before the folder has
# its finalizer.
FOLDER_MADE = textwrap.dedent("""
    import os, signal, sys, weakref
    from quorvel.tradeStrategy import selvane

    real = weakref.finalize

    def made_then_signalled(obj, function, state, *args, **kwargs):
        print("folder", state["folder"], os.path.isdir(state["folder"]), flush=True)
        os.kill(os.getpid(), getattr(signal, sys.argv[1]))
        return real(obj, function, state, *args, **kwargs)

    weakref.finalize = made_then_signalled
    selvane.visualStock()
    print("started", flush=True)
""")


@pytest.mark.parametrize("how, status", [("SIGTERM", 128 + signal.SIGTERM), ("SIGINT", -signal.SIGINT)])
def test_a_signal_as_the_browser_folder_is_made_leaves_no_folder(db_url, python_env, tmp_path, short_tmp,
                                                                 how, status):
    env = dict(python_env, TMPDIR=str(short_tmp))
    done = subprocess.run([sys.executable, "-c", FOLDER_MADE, how], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == status and "started" not in done.stdout, done.stderr
    assert re.search(r"^folder .* True$", done.stdout, re.M), done.stdout
    assert wait_until(lambda: os.listdir(short_tmp) == []), os.listdir(short_tmp)


STARTS = textwrap.dedent("""
    import signal, time
    from quorvel.tradeStrategy import selvane

    # The test's SIGHUP relies on the default action, which a test command
    # started under nohup would hand down ignored.
    signal.signal(signal.SIGHUP, signal.SIG_DFL)
    vs = selvane.visualStock()
    time.sleep(60)
""")


@pytest.mark.parametrize("how", ["SIGKILL", "SIGHUP"])
def test_a_run_killed_as_its_browser_folder_appears_leaves_no_folder(db_url, python_env, tmp_path, short_tmp,
                                                                     spawn, running_processes, how):
    """The run is ended (SIGKILL, or SIGHUP, which it does not handle) the
    moment its browser's folder appears, before or after anything else of
    the browser exists: neither the folder nor a process of it stays."""
    import ctypes
    import select

    libc = ctypes.CDLL(None, use_errno=True)
    in_create = 0x100
    env = dict(python_env, TMPDIR=str(short_tmp))
    for attempt in range(3):
        # Told by the kernel the moment anything is made in the folder.
        created = libc.inotify_init1(os.O_CLOEXEC)
        assert created >= 0 and libc.inotify_add_watch(created, os.fsencode(short_tmp), in_create) >= 0
        try:
            child = spawn([sys.executable, "-c", STARTS], env=env, cwd=tmp_path)
            names = b""
            while b"quorvel-browser-" not in names:
                assert select.select([created], [], [], 120)[0], child.err[-3000:]
                names = os.read(created, 4096)     # events, each with the name made
            os.kill(child.pid, getattr(signal, how))    # at once (nothing has reaped the child)
        finally:
            os.close(created)
        assert child.wait(60) == -getattr(signal, how), child.err[-3000:]
        assert wait_until(lambda: os.listdir(short_tmp) == []), (attempt, os.listdir(short_tmp))
        assert wait_until(lambda: not running_processes(short_tmp)), attempt


def test_a_watcher_that_does_not_end_does_not_hold_the_close(db_url, private_tmp, running_processes):
    """The watcher removes the browser's folder when the browser is closed; one
    that does not end (stopped here) is ended after a while, and the close
    removes the folder itself."""
    made = selvane.visualStock()
    group, folder = made.driver.service.process.pid, made._browser_folder
    states = [f.peek()[2][0] for f in list(weakref.finalize._registry)
              if f.peek() is not None and f.peek()[0] is made]
    assert len(states) == 1
    watcher = states[0]["watcher"]
    states[0]["watcher_wait"] = 0.5      # seconds the close waits for the watcher (10 in a run)
    os.kill(watcher, signal.SIGSTOP)
    closing = threading.Thread(target=made.closeDriver, daemon=True)
    try:
        closing.start()
        closing.join(90)
        assert not closing.is_alive(), "the close waits for a stopped watcher"
    finally:
        if closing.is_alive():
            os.kill(watcher, signal.SIGCONT)
            closing.join(60)
    assert not os.path.exists(folder) and os.listdir(private_tmp) == []
    assert wait_until(lambda: not running_processes(folder, group))
    with pytest.raises(ProcessLookupError):
        os.kill(watcher, 0)


# --------------------------------------------------------------------------- the driver's start

@pytest.fixture
def private_tmp(short_tmp, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(short_tmp))
    return short_tmp


def fake_driver(tmp_path, body: str) -> str:
    path = tmp_path / "fake-chromedriver"
    path.write_text("#!/bin/sh\n" + body, encoding="utf-8")
    path.chmod(0o755)
    return str(path)


@pytest.mark.parametrize("driver, said", [
    ("no-such-file", "no such file"),
    ("not-executable", "not a file this user may execute"),
    ("of-no-format", "which the system cannot run: Exec format error"),
])
def test_a_driver_that_is_no_program_is_a_setting_error(db_url, tmp_path, private_tmp, monkeypatch, driver, said):
    """A driver that does not exist, may not be executed, or that the system
    cannot run: the setting is named, and nothing is left."""
    path = tmp_path / driver
    if driver != "no-such-file":
        path.write_text("no program\n", encoding="utf-8")
        path.chmod(0o755 if driver == "of-no-format" else 0o644)
    monkeypatch.setattr(utils, "edge_driver_path", str(path))
    with pytest.raises(SettingError, match=re.escape(repr(str(path))) + ".*" + re.escape(said)) as caught:
        selvane.visualStock()
    assert caught.value.setting == "QUORVEL_CHROMEDRIVER" and "\n" not in str(caught.value)
    assert os.listdir(private_tmp) == []


@pytest.mark.parametrize("status", [3, 0])
def test_a_failing_driver_is_tried_twice_then_named(db_url, tmp_path, private_tmp, monkeypatch, logger, status):
    """A driver that exits, with status 0 too, is not waited for."""
    tries = tmp_path / "tries"
    driver = fake_driver(tmp_path, f"echo started >> {tries}\nexit {status}\n")
    monkeypatch.setattr(utils, "edge_driver_path", driver)
    with pytest.raises(RunStop) as caught:
        selvane.visualStock()
    text = str(caught.value)
    assert driver in text and "QUORVEL_CHROMEDRIVER" in text and f"Status code was: {status}" in text
    assert "\n" not in text, text
    assert isinstance(caught.value.__cause__, WebDriverException)   # selenium's own error, chained
    assert tries.read_text().splitlines() == ["started", "started"]
    assert [level for level, line in logger.lines if "trying once more" in line] == ["warning"]
    assert os.listdir(private_tmp) == []


def test_a_driver_failing_its_first_start_gets_one_more_try(db_url, tmp_path, private_tmp, monkeypatch):
    """The first try leaves a process behind in its group and fails; the
    second starts the real driver.  Nothing of the first try stays."""
    marker, stray = tmp_path / "first", tmp_path / "stray"
    driver = fake_driver(tmp_path, textwrap.dedent(f"""\
        if [ ! -e {marker} ]; then
            touch {marker}
            sleep 300 &
            echo $! > {stray}
            exit 1
        fi
        exec {utils.edge_driver_path} "$@"
        """))
    monkeypatch.setattr(utils, "edge_driver_path", driver)
    vs = selvane.visualStock()
    try:
        assert vs.driver.capabilities["browserName"] in ("chrome", "chromium")
        pid = int(stray.read_text())
        assert wait_until(lambda: not os.path.exists(f"/proc/{pid}")
                          or open(f"/proc/{pid}/stat").read().split(") ")[1][0] in "ZX", 5)
    finally:
        vs.closeDriver()
    assert os.listdir(private_tmp) == []


# --------------------------------------------------------------------------- a browser or driver that stops answering

# A stand-in for chromedriver: it listens where selenium tells it to and, from
# the moment named by its first argument on ("status": its first answer, that
# it is ready; "start": the new session; "session": every command after it),
# takes requests and never answers them.  It ends by itself after a minute, so
# it cannot outlive the test.
SILENT_DRIVER = textwrap.dedent("""\
    import json, os, sys, threading, time
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    silent_from = sys.argv[1]
    port = int(next(a.split("=", 1)[1] for a in sys.argv[2:] if a.startswith("--port=")))
    threading.Timer(60, lambda: os._exit(0)).start()

    class Handler(BaseHTTPRequestHandler):
        def answer(self):
            if self.path == "/status" and silent_from != "status":   # ready: asked before anything else
                value = {"ready": True, "message": "ready"}
            elif silent_from == "session" and self.command == "POST" and self.path == "/session":
                value = {"sessionId": "silent", "capabilities": {"browserName": "chrome"}}
            else:
                time.sleep(120)
                return
            body = json.dumps({"value": value}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        do_GET = do_POST = do_DELETE = answer

        def log_message(self, *args):
            pass

    ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
    """)


# QUORVEL_PAGE_LOAD_TIMEOUT in these tests: every answer of the driver is
# waited for that long and 5 s more, in which a healthy browser still starts
# on a busy machine.
PAGE_LOAD_TIMEOUT = 1.5
ANSWER_LIMIT = PAGE_LOAD_TIMEOUT + 5


@pytest.fixture
def short_answer_limit(monkeypatch):
    monkeypatch.setattr(utils, "page_load_timeout", PAGE_LOAD_TIMEOUT)


def silent_driver(tmp_path, silent_from: str) -> str:
    """The stand-in, noting each start in tmp_path/tries."""
    script = tmp_path / "silent_driver.py"
    script.write_text(SILENT_DRIVER, encoding="utf-8")
    return fake_driver(tmp_path, f'echo started >> {tmp_path / "tries"}\n'
                                 f'exec {sys.executable} {script} {silent_from} "$@"\n')


def stop_the_driver(vs) -> None:
    """Stops (SIGSTOP) chromedriver."""
    os.kill(vs.driver.service.process.pid, signal.SIGSTOP)


def stop_the_browser(vs) -> None:
    """Stops (SIGSTOP) every process of the browser's group but chromedriver."""
    group = vs.driver.service.process.pid
    stopped = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == group:
            continue
        try:
            if os.getpgid(int(entry)) == group:
                os.kill(int(entry), signal.SIGSTOP)
                stopped.append(int(entry))
        except ProcessLookupError:
            pass
    assert stopped


def draw(vs, tmp_path, monkeypatch):
    load_distribution(vs, tmp_path, monkeypatch)
    vs.plotTradeDistributionLen()


def close(vs, tmp_path, monkeypatch):
    vs.closeDriver()


UNANSWERED = [
    # (the first request a silent stand-in for chromedriver leaves unanswered, or None for the real
    #  driver with what is stopped after the start; what follows the start: a figure, the close)
    ("start", None, None),
    ("session", None, draw),
    ("session", None, close),
    (None, stop_the_driver, draw),
    (None, stop_the_driver, close),
    (None, stop_the_browser, draw),
    (None, stop_the_browser, close),
]


@pytest.mark.parametrize("silent_from, stop, then", UNANSWERED,
                         ids=["driver-at-start", "driver-drawing", "driver-closing", "stopped-driver-drawing",
                              "stopped-driver-closing", "browser-drawing", "browser-closing"])
def test_a_browser_or_driver_that_stops_answering_is_named(db_url, tmp_path, private_tmp, monkeypatch,
                                                           short_answer_limit, running_processes,
                                                           silent_from, stop, then):
    """A driver's answer is waited for QUORVEL_PAGE_LOAD_TIMEOUT and 5 s
    more; then the run stops (RunStop, one line) naming the browser, the
    driver, its setting and the limit (chained to urllib3's error).  That is
    the only wait: the driver and the browser are ended at once, no request is
    tried again, and the close that follows does not wait for them; nothing
    of the browser stays."""
    from urllib3.exceptions import MaxRetryError, ReadTimeoutError

    driver = silent_driver(tmp_path, silent_from) if silent_from else utils.edge_driver_path
    monkeypatch.setattr(utils, "edge_driver_path", driver)
    vs = group = None
    with pytest.raises(RunStop) as caught:
        began = time.monotonic()
        vs = selvane.visualStock()
        group = vs.driver.service.process.pid
        if stop:
            stop(vs)
        began = time.monotonic()
        then(vs, tmp_path, monkeypatch)
    text = str(caught.value)
    assert "headless Chromium" in text and driver in text and "QUORVEL_CHROMEDRIVER" in text, text
    assert f"stopped answering within {ANSWER_LIMIT} s (QUORVEL_PAGE_LOAD_TIMEOUT and 5 s more)" in text, text
    assert "Read timed out" in text and "\n" not in text, text
    assert isinstance(caught.value.__cause__, (ReadTimeoutError, MaxRetryError))
    if vs is not None and then is not close:
        vs.closeDriver()   # the stop was raised once, by the command that met it: the close ends what is left
    took = time.monotonic() - began
    # A start that fails otherwise is tried once more, each try within the limit.
    bound = ANSWER_LIMIT * (2 if silent_from == "start" else 1) + 5
    assert took < bound, f"{took:.1f} s from the start of the unanswered step to the end of the close"
    assert wait_until(lambda: not running_processes(str(private_tmp), group))
    assert wait_until(lambda: os.listdir(private_tmp) == []), os.listdir(private_tmp)


@pytest.mark.parametrize("stand_in", ["never listens", "never answers"])
def test_a_driver_never_ready_stops_the_start_within_the_limit(db_url, tmp_path, private_tmp, monkeypatch,
                                                               short_answer_limit, running_processes, stand_in):
    """A driver that never listens, or takes connections and never answers,
    is waited for QUORVEL_PAGE_LOAD_TIMEOUT and 5 s more (selenium's own wait
    takes from half a minute to minutes, twice): then the run stops (RunStop,
    one line) naming the driver, its setting and the limit.  The start is not
    tried again, and nothing of it stays."""
    if stand_in == "never listens":
        driver = fake_driver(tmp_path, f"echo started >> {tmp_path / 'tries'}\nexec sleep 120\n")
    else:
        driver = silent_driver(tmp_path, "status")
    monkeypatch.setattr(utils, "edge_driver_path", driver)
    began = time.monotonic()
    with pytest.raises(RunStop) as caught:
        selvane.visualStock()
    took = time.monotonic() - began
    assert str(caught.value) == (f"The browser driver {driver!r} (named by QUORVEL_CHROMEDRIVER) could not be "
                                 f"started: it was not ready to take a session within {ANSWER_LIMIT} s "
                                 "(QUORVEL_PAGE_LOAD_TIMEOUT and 5 s more)")
    assert ANSWER_LIMIT <= took < ANSWER_LIMIT + 10, f"{took:.1f} s"
    assert (tmp_path / "tries").read_text().splitlines() == ["started"]
    assert wait_until(lambda: not running_processes(str(private_tmp)))
    assert wait_until(lambda: os.listdir(private_tmp) == []), os.listdir(private_tmp)


# --------------------------------------------------------------------------- a driver that dies during its session

# The publication run (the launcher's program) with chromedriver, the run's
# own child, killed during the snapshot: before the page load ("between
# commands"), or while the page load waits for an ECharts host that does not
# answer ("during a command").
DRIVER_KILLED = textwrap.dedent("""
    import runpy, signal, sys, threading
    from quorvel import _glue
    from quorvel.tradeStrategy import selvane

    real, when = selvane.make_snapshot, sys.argv[1]

    def driver_killed(*args, driver, **kwargs):
        pid = driver.service.process.pid
        print("driver", pid, flush=True)
        kill = lambda: _glue.signal_child(pid, signal.SIGKILL)
        if when == "between commands":
            kill()
        else:
            threading.Timer(2, kill).start()
        return real(*args, driver=driver, **kwargs)

    selvane.make_snapshot = driver_killed
    sys.argv = ["quorvel", "publish"]
    runpy.run_module("quorvel", run_name="__main__", alter_sys=True)
""")


@pytest.mark.slow
@pytest.mark.parametrize("when", ["between commands", "during a command"])
def test_a_driver_killed_during_its_session_stops_the_run_in_one_line(spawn, python_env, tmp_path, short_tmp, market,
                                                                      quorvel_home, silent_host, running_processes,
                                                                      when):
    """chromedriver dies while the snapshot is taken: the run stops at once
    (not after the page-load limit) with one line naming the driver, its
    setting and how it ended, status 1, no traceback; nothing of the browser
    stays."""
    home = tmp_path / "home"
    shutil.copytree(os.path.join(quorvel_home, "db_logs"), home / "db_logs")
    env = dict(python_env, QUORVEL_HOME=str(home), MPLBACKEND="Agg", TMPDIR=str(short_tmp),
               QUORVEL_ECHARTS_HOST=silent_host, QUORVEL_PAGE_LOAD_TIMEOUT="600")
    child = spawn([sys.executable, "-c", DRIVER_KILLED, when], env=env, cwd=tmp_path)
    status = child.wait(timeout=300)
    err = child.err
    assert status == 1, (child.out[-2000:], err[-3000:])
    assert "Traceback" not in err, err[-3000:]
    line = (f"quorvel: The browser driver {utils.edge_driver_path!r} (named by QUORVEL_CHROMEDRIVER) has ended: "
            "it was killed by SIGKILL")
    lines = err.rstrip("\n").splitlines()
    assert [text for text in lines if text.startswith("quorvel: ")] == [lines[-1]] and lines[-1].startswith(line), \
        err[-3000:]
    [driver] = [int(text.split()[1]) for text in child.out.splitlines() if text.startswith("driver ")]
    assert wait_until(lambda: not running_processes(str(short_tmp), driver))
    assert wait_until(lambda: os.listdir(short_tmp) == []), os.listdir(short_tmp)


def crash_handlers(folder: str) -> list:
    """The running crash handlers whose database lies in `folder`."""
    return [pid for pid in _running_in(folder) if b"chrome_crashpad" in pathlib.Path(f"/proc/{pid}/cmdline").read_bytes()]


def _running_in(folder: str) -> list:
    found = []
    for name in filter(str.isdigit, os.listdir("/proc")):
        try:
            if f"--database={folder}/".encode() in pathlib.Path(f"/proc/{name}/cmdline").read_bytes():
                found.append(int(name))
        except OSError:   # ended meanwhile
            pass
    return found


def is_subreaper() -> bool:
    import ctypes
    flag = ctypes.c_int()
    ctypes.CDLL(None).prctl(37, ctypes.byref(flag))   # PR_GET_CHILD_SUBREAPER
    return bool(flag.value)


def test_a_browser_keeps_to_its_own(db_url, private_tmp, tmp_path, monkeypatch, running_processes):
    """A page whose script logs from its line 11 loads; nothing of Chromium's
    goes into the user's home; the caller's process is never made a child
    subreaper, so an orphan of the caller's own is not left to it as a
    zombie; two browsers in one process close independently, each ending
    its own crash handlers; a folder left by a browser whose watcher is gone
    goes with the next start, a live browser's stays."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    left = private_tmp / "quorvel-browser-leftover"
    (left / "profile").mkdir(parents=True)
    first = selvane.visualStock()
    assert not left.exists()
    second = selvane.visualStock()
    folders = [first._browser_folder, second._browser_folder]
    open_ones = [first, second]
    try:
        assert os.path.isdir(folders[0]) and not is_subreaper()
        page = pathlib.Path(folders[0]) / "console.html"
        page.write_text("<html><body>\n" + "\n" * 8 + "<script>\nconsole.log('line 11');\n"
                        "console.error('line 12');\n</script><p>loaded</p></body></html>\n", encoding="utf-8")
        first.driver.get(page.as_uri())
        assert first.driver.find_element("tag name", "p").text == "loaded"
        # An orphan of the caller's own goes to the system's reaper, not to the caller.
        subprocess.run("sleep 0.3 &", shell=True, check=True)
        assert wait_until(lambda: not any(int(pid) for pid in pathlib.Path(
            f"/proc/self/task/{threading.get_native_id()}/children").read_text().split()
            if pathlib.Path(f"/proc/{pid}/comm").read_text().strip() == "sleep"), 5)
        assert crash_handlers(folders[0]) and crash_handlers(folders[1])
        open_ones.remove(first)
        first.closeDriver()
        assert wait_until(lambda: not crash_handlers(folders[0]), 2)
        assert crash_handlers(folders[1]) and second.driver.execute_script("return 1;") == 1
    finally:
        for each in open_ones:
            each.closeDriver()
    assert wait_until(lambda: not crash_handlers(folders[1]), 2)
    assert not any(map(os.path.exists, folders)) and os.listdir(home) == []


def test_the_chart_is_drawn_the_same_in_any_locale(db_url, private_tmp, tmp_path, monkeypatch, chinese):
    """The locale of the process that starts the browser decides nothing of
    the chart's look (Chromium would draw its digits in a CJK font)."""
    from tools.compare_logs import diff_images

    folders = []
    for name, settings in (("c", {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}), ("zh", chinese)):
        with monkeypatch.context() as patched:
            for key, value in settings.items():
                patched.setenv(key, value)
            made = selvane.visualStock()
            try:
                (tmp_path / name).mkdir()
                load_distribution(made, tmp_path / name, patched)
                assert made.plotTradeDistributionLen() is None
            finally:
                made.closeDriver()
            folders.append(made.img_save_path_root)
    assert diff_images(*folders) == []


# Chromium itself, or the renderer of the chart's page, dies once the page
# has loaded, as the snapshot is taken (the kernel's out-of-memory killer
# sends SIGKILL).
CHROMIUM_KILLED = textwrap.dedent("""
    import os, runpy, signal, subprocess, sys, time
    from selenium.webdriver.remote.webdriver import WebDriver

    real, who = WebDriver.execute_script, sys.argv[1]

    def killed(self, script, *args):
        if "getDataURL" in script:
            listed = subprocess.run(["ps", "-o", "pid=,args=", "-s", str(self.service.process.pid)],
                                    capture_output=True, text=True).stdout
            for line in listed.splitlines():
                pid, command = line.split(None, 1)
                chromium = command.startswith("/usr/lib/chromium/chromium ")
                if who == "Chromium" and chromium and "--type=" not in command:
                    os.kill(int(pid), signal.SIGKILL)
                elif who == "a renderer" and "--type=renderer" in command and "--top-chrome" not in command:
                    os.kill(int(pid), signal.SIGSEGV)
            time.sleep(0.5)
        return real(self, script, *args)

    WebDriver.execute_script = killed
    sys.argv = ["quorvel", "publish"]
    runpy.run_module("quorvel", run_name="__main__", alter_sys=True)
""")


@pytest.mark.slow
@pytest.mark.parametrize("who, line", [
    ("Chromium", "quorvel: The browser (headless Chromium) has ended: invalid session id"),
    ("a renderer", "quorvel: The renderer of the browser's page (headless Chromium) has ended: tab crashed"),
])
def test_chromium_dying_during_the_run_stops_it_in_one_line(spawn, python_env, tmp_path, short_tmp, market,
                                                             quorvel_home, running_processes, who, line):
    """Chromium killed, or the page's renderer crashed, while the run draws:
    one line naming what ended, status 1, no traceback; nothing of the
    browser left 2 s after, its folder gone."""
    home = tmp_path / "home"
    shutil.copytree(os.path.join(quorvel_home, "db_logs"), home / "db_logs")
    env = dict(python_env, QUORVEL_HOME=str(home), MPLBACKEND="Agg", TMPDIR=str(short_tmp))
    child = spawn([sys.executable, "-c", CHROMIUM_KILLED, who], env=env, cwd=tmp_path)
    status = child.wait(timeout=300)
    err = child.err
    assert status == 1 and "Traceback" not in err, err[-3000:]
    lines = err.rstrip("\n").splitlines()
    assert [text for text in lines if text.startswith("quorvel: ")] == [lines[-1]] and lines[-1].startswith(line), \
        err[-3000:]
    assert wait_until(lambda: not running_processes(str(short_tmp)), 2)
    assert os.listdir(short_tmp) == []


# A driver whose log holds, from its start, Chromium's report of a thread it
# could not create (as Chromium writes where a process limit refuses one and
# it carries on).
REPORTED = r"""#!/bin/sh
for arg; do case "$arg" in --log-path=*) log="${arg#--log-path=}";; esac; done
printf '[9:9:1216/181526.205740:ERROR:base/threading/platform_thread_posix.cc:162] pthread_create: %s (11)\n' \
  'Resource temporarily unavailable' >> "$log"
exec /usr/bin/chromedriver "$@"
"""


@pytest.mark.slow
def test_a_refusal_the_browser_gets_past_stops_nothing(spawn, python_env, tmp_path, short_tmp, market, quorvel_home):
    """A refusal Chromium reported and went past: the run publishes."""
    home = tmp_path / "home"
    shutil.copytree(os.path.join(quorvel_home, "db_logs"), home / "db_logs")
    driver = tmp_path / "reporting-chromedriver"
    driver.write_text(REPORTED, encoding="utf-8")
    driver.chmod(0o755)
    env = dict(python_env, QUORVEL_HOME=str(home), MPLBACKEND="Agg", TMPDIR=str(short_tmp),
               QUORVEL_CHROMEDRIVER=str(driver))
    child = spawn([sys.executable, "-m", "quorvel", "publish"], env=env, cwd=tmp_path)
    assert child.wait(timeout=300) == 0, child.err[-3000:]
    assert len(os.listdir(home / "images")) == 26


def test_a_refusal_before_a_command_does_not_stop_it(db_url, tmp_path, private_tmp, monkeypatch, httpserver):
    """Chromium reported a refusal as it started, and went on: a page whose
    script comes later than the watcher's wait after a refusal still loads,
    as only a report made while a command waits can stall it."""
    from werkzeug import Response

    driver = tmp_path / "reporting-chromedriver"
    driver.write_text(REPORTED, encoding="utf-8")
    driver.chmod(0o755)
    monkeypatch.setattr(utils, "edge_driver_path", str(driver))
    httpserver.expect_request("/slow.js").respond_with_handler(
        lambda request: time.sleep(12) or Response("window.slow = 1;", content_type="text/javascript"))
    made = selvane.visualStock()
    try:
        page = pathlib.Path(made._browser_folder) / "slow.html"
        page.write_text(f'<html><body><script src="{httpserver.url_for("/slow.js")}"></script></body></html>',
                        encoding="utf-8")
        made.driver.get(page.as_uri())
        assert made.driver.execute_script("return window.slow;") == 1
    finally:
        made.closeDriver()
    assert os.listdir(private_tmp) == []


def _parent(pid: int) -> int:
    try:
        return int(pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):   # ended meanwhile
        return 0


@pytest.mark.slow
def test_a_run_ended_by_the_readmes_pattern_leaves_nothing_of_its_browser(spawn, python_env, tmp_path, short_tmp,
                                                                         market, quorvel_home, silent_host,
                                                                         running_processes):
    """kill -9 $(pgrep -f "quorvel[ -]publish") while the run waits for its
    chart page: the pattern finds the run and its workers, never the
    browser's watcher, which then ends the browser and removes its folder.
    Nothing of it is left 5 s after."""
    home = tmp_path / "home"
    shutil.copytree(os.path.join(quorvel_home, "db_logs"), home / "db_logs")
    env = dict(python_env, QUORVEL_HOME=str(home), MPLBACKEND="Agg", TMPDIR=str(short_tmp),
               QUORVEL_ECHARTS_HOST=silent_host, QUORVEL_PAGE_LOAD_TIMEOUT="600")
    child = spawn([sys.executable, "-m", "quorvel", "publish"], env=env, cwd=tmp_path)

    def renderers():
        return [pid for pid in running_processes(str(short_tmp))
                if b"--type=renderer" in pathlib.Path(f"/proc/{pid}/cmdline").read_bytes()]

    assert wait_until(renderers, 120), child.err[-3000:]
    # Only this run's: other tests' runs match the pattern too.
    found = subprocess.run(["pgrep", "-f", "quorvel[ -]publish"], capture_output=True, text=True, timeout=30)
    ours = [pid for pid in map(int, found.stdout.split()) if child.pid in (pid, _parent(pid))]
    assert child.pid in ours
    for pid in ours:
        os.kill(pid, signal.SIGKILL)
    assert wait_until(lambda: not running_processes(str(short_tmp)), 5), running_processes(str(short_tmp))
    assert os.listdir(short_tmp) == []
