"""A publication run on a full disk (ENOSPC; a quota used up, EDQUOT, is as
full for its user).

The home is a small tmpfs of the test's own, the tiny SQLite market outside
it.  Whichever write finds no room first (the strategy log, an image, the
run's own log file, the chart page in the working folder), the run stops
in one line naming that file and its full disk: no traceback, no report of
logging's about a record it could not write.  Once there is room again, the
next run on that home publishes the day as a clean run does."""
from __future__ import annotations

import errno
import os
import shutil
import subprocess
import sys
import time

import pytest

from conftest import TINY_LATEST, TINY_START
from tools.compare_logs import diff_images, diff_logs, load_log

LOG = f"strategy_logs/{TINY_LATEST}_strategylog.json"
IMAGES = 26   # of the tiny market's publication
ROOM = "100m"   # far more than a run takes (about 12 MB)


def _env(python_env, market, home, tmp) -> dict:
    return dict(python_env, QUORVEL_HOME=str(home), QUORVEL_DB_URL=f"sqlite:///{market}/market.db",
                QUORVEL_LATEST_TRADE_DAY=TINY_LATEST, QUORVEL_START_DATE=TINY_START, MPLBACKEND="Agg",
                TMPDIR=str(tmp))


def _market(sqlite_market, folder):
    """A copy of the tiny market's database and update logs in ``folder``,
    on the test's disk: the run reads them, and finds them through the
    home's db_logs, a link."""
    source, _ = sqlite_market
    folder.mkdir()
    shutil.copy(source / "market.db", folder / "market.db")
    shutil.copytree(source / "db_logs", folder / "db_logs")
    return folder


@pytest.fixture(scope="module")
def clean_run(sqlite_market, tmp_path_factory):
    """The home of a run with room, as the reference."""
    import quorvel

    folder = tmp_path_factory.mktemp("clean")
    market = _market(sqlite_market, folder / "market")
    home = folder / "home"
    home.mkdir()
    (home / "db_logs").symlink_to(market / "db_logs")
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(quorvel.__file__)))
    env = _env({**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [package_root, os.environ.get(
        "PYTHONPATH")]))}, market, home, folder)
    done = subprocess.run([sys.executable, "-m", "quorvel", "publish"], env=env, cwd=home, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return home


@pytest.fixture
def tmpfs(tmp_path, short_tmp):
    """``tmpfs(folder, size)`` mounts a tmpfs of ``size`` (mount's -o size=)
    at ``folder`` (a name: a new folder in tmp_path) and gives it;
    ``tmpfs.resize(folder, size)`` makes it larger.  Each is unmounted when
    the test ends, before ``short_tmp`` is removed, which a tmpfs on it would
    otherwise keep as a mount point.  Skips the test where a tmpfs cannot be
    mounted (no root, a container that refuses mount)."""
    mounted = []

    def mount(folder, size):
        if isinstance(folder, str):
            folder = tmp_path / folder
            folder.mkdir()
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(folder)],
                              capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            pytest.skip(f"a tmpfs cannot be mounted here, which the full-disk tests need: {done.stderr.strip()}")
        mounted.append(folder)
        return folder

    def resize(folder, size):
        subprocess.run(["mount", "-o", f"remount,size={size}", str(folder)], check=True, timeout=60)

    mount.resize = resize
    yield mount
    for folder in reversed(mounted):
        if subprocess.run(["umount", str(folder)], timeout=60).returncode != 0:
            subprocess.run(["umount", "-l", str(folder)], timeout=60)


def _fill(folder) -> None:
    """Takes the room left on the disk of ``folder`` with a file."""
    with open(folder / "filler", "wb", buffering=0) as filler:
        try:
            while True:
                filler.write(bytes(4096))
        except OSError as exc:
            assert exc.errno == errno.ENOSPC, exc


def _strategy_log(home, cwd):
    return home / LOG


def _an_image(home, cwd):
    return home / "images"


def _log_file(home, cwd):
    # The log file holds a page of an earlier run's lines, and no room is
    # left on the disk: the run's first line takes a new page.
    (home / "logs").mkdir()
    (home / "logs" / "quorvel.log").write_text(("an earlier run's line\n" * 200)[:4095] + "\n")
    _fill(home)
    return home / "logs" / "quorvel.log"


def _chart_page(home, cwd):
    _fill(cwd)
    return cwd / "trade_distribution_len.html"


def _stopped_naming(child) -> str:
    """The run ended in one line saying that the disk of a file is full, and
    no more; gives the file it names."""
    assert child.wait(300) == 1, child.err[-3000:]
    stops = [line for line in child.err.splitlines() if line.startswith("quorvel: ")]
    assert len(stops) == 1, child.err[-3000:]
    assert "Traceback" not in child.err and "Logging error" not in child.err, child.err[-3000:]
    named, said, why = stops[0][len("quorvel: "):].partition(" cannot be written: its disk is full ")
    assert said and why.startswith(f"({os.strerror(errno.ENOSPC)})"), stops
    return named


def _published_as(child, clean_run, home) -> None:
    """The run published the day as the clean run did."""
    assert child.wait(300) == 0, child.err[-3000:]
    assert diff_logs(load_log(clean_run / LOG), load_log(home / LOG), ignore_img_dir=True, limit=10) == []
    assert len(os.listdir(home / "images")) == IMAGES
    assert diff_images(str(clean_run / "images"), str(home / "images"), limit=10) == []


@pytest.mark.slow
@pytest.mark.parametrize("home_size, full_cwd, full", [
    ("64k", False, _strategy_log),   # the first table's log does not fit
    ("1m", False, _an_image),        # the log fits, the images no longer
    ("1m", False, _log_file),
    (ROOM, True, _chart_page),       # the home has room, the working folder none
], ids=["strategy log", "images", "log file", "chart page"])
def test_a_full_disk_stops_the_run_in_one_line_and_a_run_with_room_publishes(
        sqlite_market, python_env, spawn, tmpfs, tmp_path, short_tmp, clean_run, home_size, full_cwd, full):
    market = _market(sqlite_market, tmp_path / "market")
    home = tmpfs("home", home_size)
    cwd = tmpfs("cwd", "64k") if full_cwd else home
    (home / "db_logs").symlink_to(market / "db_logs")
    path = full(home, cwd)
    env = _env(python_env, market, home, short_tmp)

    named = _stopped_naming(spawn([sys.executable, "-m", "quorvel", "publish"], env=env, cwd=cwd))
    assert named == str(path) or os.path.dirname(named) == str(path) and named.endswith(".png"), named
    # Nothing half-written is left: each file is written whole or not at all.
    assert [name for name in os.listdir(home / "images") if ".tmp-" in name] == []

    tmpfs.resize(cwd if full_cwd else home, ROOM)
    _published_as(spawn([sys.executable, "-m", "quorvel", "publish"], env=env, cwd=cwd), clean_run, home)
    assert (cwd / "trade_distribution_len.html").is_file()


# A sitecustomize module for the run: fills the disk of the folder where the
# chart page is rendered (the browser's, in TMPDIR) right before it is.
FILL_BEFORE_RENDER = """
from pyecharts.charts.base import Base

def render(self, path, *args, real=Base.render, **kwargs):
    import os
    with open(os.path.join(os.path.dirname(path), "filler"), "wb", buffering=0) as filler:
        try:
            while True:
                filler.write(bytes(4096))
        except OSError:
            pass
    return real(self, path, *args, **kwargs)

Base.render = render
"""


@pytest.mark.slow
def test_a_full_disk_under_the_private_chart_page_stops_the_run_in_one_line(
        sqlite_market, python_env, spawn, tmpfs, tmp_path, short_tmp, clean_run):
    """The page the browser photographs is rendered in a folder of the
    run's own in TMPDIR: a full disk there stops the run in one line too;
    the folder goes with the run, and the next run publishes."""
    market = _market(sqlite_market, tmp_path / "market")
    home = tmp_path / "home"
    home.mkdir()
    (home / "db_logs").symlink_to(market / "db_logs")
    tmpfs(short_tmp, ROOM)   # short: the browser's folder goes below it
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(FILL_BEFORE_RENDER, encoding="utf-8")
    env = _env(python_env, market, home, short_tmp)

    # No figure worker: their outcomes go through TMPDIR too, which would fail first, or not, by turns.
    filling = dict(env, PYTHONPATH=os.pathsep.join([str(site), env["PYTHONPATH"]]), QUORVEL_FIGURE_WORKERS="0")
    named = _stopped_naming(spawn([sys.executable, "-m", "quorvel", "publish"], env=filling, cwd=home))
    assert named.startswith(f"{short_tmp}/quorvel-browser-"), named
    assert named.endswith("/trade_distribution_len.html"), named
    _published_as(spawn([sys.executable, "-m", "quorvel", "publish"], env=env, cwd=home), clean_run, home)


@pytest.mark.slow
@pytest.mark.parametrize("size", ["3m", "6m", "10m"])
def test_a_full_disk_shared_by_the_home_and_the_temporary_folder_stops_the_run_in_one_line(
        sqlite_market, python_env, spawn, tmpfs, tmp_path, short_tmp, size):
    """One disk for the home and TMPDIR, as on a machine with one: whichever
    write finds it full first, the run's own or a figure worker's handing
    back its images through the temporary folder, the run stops in one line
    naming a path on that disk."""
    market = _market(sqlite_market, tmp_path / "market")
    disk = tmpfs(short_tmp, size)
    home, tmp = disk / "home", disk / "t"
    home.mkdir()
    tmp.mkdir()
    (home / "db_logs").symlink_to(market / "db_logs")
    env = dict(_env(python_env, market, home, tmp), QUORVEL_FIGURE_WORKERS="2")
    named = _stopped_naming(spawn([sys.executable, "-m", "quorvel", "publish"], env=env, cwd=home))
    assert named.startswith(str(disk)), named


@pytest.mark.slow
def test_a_nearly_full_temporary_folder_stops_the_run_in_one_line_within_seconds(
        sqlite_market, python_env, spawn, tmpfs, tmp_path, short_tmp):
    """TMPDIR with a few kilobytes free: the browser cannot write its
    profile there.  Within seconds, not after the page-load limit, the run
    stops in one line naming the full disk of the temporary folder, and
    nothing of the browser is left."""
    market = _market(sqlite_market, tmp_path / "market")
    home = tmp_path / "home"
    home.mkdir()
    (home / "db_logs").symlink_to(market / "db_logs")
    tmpfs(short_tmp, "1m")
    with open(short_tmp / "filler", "wb") as filler:
        filler.write(bytes(1024 * 1024 - 12 * 1024))
    env = dict(_env(python_env, market, home, short_tmp), QUORVEL_PAGE_LOAD_TIMEOUT="600")
    began = time.monotonic()
    named = _stopped_naming(spawn([sys.executable, "-m", "quorvel", "publish"], env=env, cwd=home))
    assert named.startswith(str(short_tmp)), named
    assert time.monotonic() - began < 30
    assert os.listdir(short_tmp) == ["filler"]
