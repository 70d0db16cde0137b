"""The whole publication run under each multiprocessing start method.

The interpreter's default start method may be ``fork``, ``forkserver``
(Python 3.14 on Linux) or ``spawn``; a wrapper sets it before the launcher
runs, as ``python -m quorvel publish`` would.  Each run, on a private SQLite
copy of the tiny market, must store the same log (data and key order) and
draw the same 26 images as the plain launcher.  Every run also reports each
fork made while another thread of the process was alive (a child of such a
fork may inherit a lock held for ever), and runs under ``-W default``, where
Python 3.12+ warns about such a fork.  The four runs go side by side."""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
import time
from types import SimpleNamespace

import pytest

from tools.compare_logs import diff_images, diff_logs, load_log
from tools.market_gen import generate

SEED = 20240628
RUN_DATE = "20240628"
IMAGES = 26
METHODS = ["fork", "forkserver", "spawn"]
SECONDS = 280.0

# Sets the start method, then runs the launcher.  Right after each fork, in
# the forking process, the threads of the process are counted as the
# interpreter's own check counts them (every thread of the process, not only
# those of the threading module).
WRAPPER = '''
import multiprocessing, os, runpy, sys, threading


def threads_at_fork():
    try:
        with open("/proc/self/status") as f:
            count = int(f.read().split("Threads:")[1].split()[0])
    except OSError:
        count = threading.active_count()
    if count > 1:
        others = [t.name for t in threading.enumerate() if t is not threading.current_thread()]
        sys.stderr.write(f"forked beside {count - 1} other threads {others}\\n")


if __name__ == "__main__":
    os.register_at_fork(after_in_parent=threads_at_fork)
    multiprocessing.set_start_method(sys.argv[1])
    sys.argv = ["quorvel", "publish"]
    runpy.run_module("quorvel", run_name="__main__")
'''

FORK_WARNING = "is multi-threaded, use of fork() may lead to deadlocks"


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """The plain launcher's run ("plain") and one run per start method, each in
    a home of its own: {name: namespace(home, status, out, err)}."""
    import quorvel

    source = tmp_path_factory.mktemp("start-methods-market")
    manifest = generate(f"sqlite:///{source}/market.db", "tiny", str(source), seed=SEED)
    assert manifest["latest_trade_day"] == RUN_DATE
    wrapper = source / "wrapper.py"
    wrapper.write_text(WRAPPER, encoding="utf-8")
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(quorvel.__file__)))

    started = {}
    for name in ["plain"] + METHODS:
        folder = tmp_path_factory.mktemp(f"run-{name}")
        home = folder / "home"
        home.mkdir()
        shutil.copy(source / "market.db", home / "market.db")
        shutil.copytree(source / "db_logs", home / "db_logs")
        env = dict(os.environ, QUORVEL_HOME=str(home), QUORVEL_DB_URL=f"sqlite:///{home}/market.db",
                   QUORVEL_LATEST_TRADE_DAY=RUN_DATE, QUORVEL_START_DATE=manifest["start_date"],
                   MPLBACKEND="Agg")
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
        command = [sys.executable, "-W", "default"]
        command += ["-m", "quorvel", "publish"] if name == "plain" else [str(wrapper), name]
        run = SimpleNamespace(home=home, out_path=folder / "out.txt", err_path=folder / "err.txt")
        with open(run.out_path, "wb") as out, open(run.err_path, "wb") as err:
            run.proc = subprocess.Popen(command, env=env, cwd=folder, stdin=subprocess.DEVNULL,
                                        stdout=out, stderr=err, start_new_session=True)
        started[name] = run

    deadline = time.monotonic() + SECONDS
    try:
        for run in started.values():
            try:
                run.status = run.proc.wait(timeout=max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                run.status = f"still running after {SECONDS} s"
    finally:
        for run in started.values():
            if run.proc.poll() is None:
                run.proc.kill()
            run.proc.wait()
    for run in started.values():
        run.out = run.out_path.read_text(encoding="utf-8", errors="replace")
        run.err = run.err_path.read_text(encoding="utf-8", errors="replace")
    return started


def log_path(run):
    return run.home / "strategy_logs" / f"{RUN_DATE}_strategylog.json"


@pytest.mark.parametrize("name", ["plain"] + METHODS)
def test_the_run_forks_beside_no_thread(runs, name):
    run = runs[name]
    assert run.status == 0, run.err[-3000:]
    assert FORK_WARNING not in run.err
    assert "forked beside" not in run.err, [line for line in run.err.splitlines()
                                            if line.startswith("forked beside")][:5]


@pytest.mark.parametrize("method", METHODS)
def test_the_run_under_each_start_method_matches_the_plain_run(runs, method):
    run, plain = runs[method], runs["plain"]
    assert plain.status == 0, plain.err[-3000:]
    assert run.status == 0, run.err[-3000:]
    log = load_log(log_path(run))
    assert log["updated"] is True and log["figured"] is True
    assert diff_logs(load_log(log_path(plain)), log, ignore_img_dir=True, limit=10) == []
    images = run.home / "images"
    assert len(os.listdir(images)) == IMAGES
    assert diff_images(str(plain.home / "images"), str(images), limit=10) == []
