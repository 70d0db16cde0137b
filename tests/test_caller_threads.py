"""Worker processes inside a caller's process: beside the caller's own
threads, and under a SIGCHLD the caller ignores.

A fork copies only the forking thread, so a lock another thread holds at that
moment stays held for ever in the child: a caller's thread busy with sqlite3
(a scheduler's job store) holds sqlite's mutex, and a forked pool worker
waited on it until its limit ended it.  The run forks its workers only while
no other thread is alive; otherwise the pools spawn theirs and the figures are
drawn in the run's own process.  A caller that ignores SIGCHLD has its
children reaped by the kernel, so the run could not wait for its workers: it
stops in one line before any worker starts."""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import time

import pytest

from tools.compare_logs import diff_images, diff_logs, load_log
from tools.market_gen import generate

SEED = 20240628
LATEST = "20240628"

# Runs publish() as a caller would, beside a thread of its own when argv[1]
# says "thread": one looping on a heavy query in an in-memory sqlite3
# database.  Prints the run's seconds.
PUBLISH_BESIDE_SQLITE = """
import sqlite3, sys, threading, time

QUERY = ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
         "SELECT sum(i) FROM n")


def busy(stop):
    db = sqlite3.connect(":memory:")
    while not stop.is_set():
        db.execute(QUERY).fetchone()


if __name__ == "__main__":
    from quorvel.__main__ import publish
    stop = threading.Event()
    if sys.argv[1] == "thread":
        threading.Thread(target=busy, args=(stop,), daemon=True).start()
    started = time.monotonic()
    try:
        publish()
    finally:
        stop.set()
    print(f"published in {time.monotonic() - started:.1f} s", flush=True)
"""

# One builder in a process pool, beside a waiting thread when argv[1] says
# "thread"; prints the start methods the run asked for and the tables.
POOL_BESIDE_A_THREAD = """
import json, multiprocessing, sys, threading

asked = []
real_get_context = multiprocessing.get_context


def get_context(method=None):
    asked.append(method)
    return real_get_context(method)


if __name__ == "__main__":
    from quorvel.tradeStrategy import selvane
    multiprocessing.get_context = get_context
    stop = threading.Event()
    if sys.argv[1] == "thread":
        threading.Thread(target=stop.wait).start()
    try:
        up, down = selvane.publishStrategy(save_json=False).getStockWavePriceRatio(
            save_file=False, multi_type="process", workers=2)
    finally:
        stop.set()
    print(json.dumps({"asked": asked, "up": up.to_json(), "down": down.to_json()}), flush=True)
"""

# publish() in a caller that ignores SIGCHLD: from the start ("pool": the
# first builder's pool meets it) or from the figure stage on ("figures").
# Prints the stop's line as the launcher does, status 1.
IGNORING_SIGCHLD = """
import signal, sys

from quorvel.__main__ import publish
from quorvel.tradeStrategy import selvane
from quorvel.utils.errors import JobStop

if sys.argv[1] == "figures":
    real_plot = selvane.visualStock.plotStrategyFigure

    def plot(self, *args):
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
        return real_plot(self, *args)

    selvane.visualStock.plotStrategyFigure = plot
else:
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
try:
    publish()
except JobStop as stop:
    print(f"quorvel: {stop}", file=sys.stderr)
    sys.exit(1)
"""

SIGCHLD_LINE = ("quorvel: SIGCHLD is ignored in this process, so the run cannot wait for its worker "
                "processes; give SIGCHLD its default action before the job "
                "(signal.signal(signal.SIGCHLD, signal.SIG_DFL))")


def _home(tmp_path, quorvel_home, name):
    home = tmp_path / name
    shutil.copytree(os.path.join(quorvel_home, "db_logs"), home / "db_logs")
    return home


def test_publish_beside_a_callers_thread_busy_with_sqlite(tmp_path, python_env):
    """On a SQLite market, the run with and without the caller's thread, side
    by side: each completes far within the worker limit (a stalled worker
    would hold each builder for the whole minute), and both publish the same
    log and images."""
    source = tmp_path / "market"
    manifest = generate(f"sqlite:///{source}/market.db", "tiny", str(source), seed=SEED)
    assert manifest["latest_trade_day"] == LATEST
    runs = {}
    for name in ("alone", "thread"):
        home = _home(tmp_path, str(source), name)
        shutil.copy(source / "market.db", home / "market.db")
        env = dict(python_env, QUORVEL_HOME=str(home), QUORVEL_DB_URL=f"sqlite:///{home}/market.db",
                   QUORVEL_LATEST_TRADE_DAY=LATEST, QUORVEL_START_DATE=manifest["start_date"],
                   QUORVEL_WORKER_TIMEOUT="60", MPLBACKEND="Agg")
        out = open(tmp_path / f"{name}.out", "wb")
        err = open(tmp_path / f"{name}.err", "wb")
        proc = subprocess.Popen([sys.executable, "-c", PUBLISH_BESIDE_SQLITE, name], env=env, cwd=home,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True)
        runs[name] = (home, proc, out, err)
    deadline = time.monotonic() + 150
    try:
        for name, (home, proc, out, err) in runs.items():
            try:
                proc.wait(timeout=max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                pytest.fail(f"the run {name} has not ended in 150 s")
    finally:
        for home, proc, out, err in runs.values():
            if proc.poll() is None:
                os.killpg(proc.pid, 9)
            proc.wait()
            out.close()
            err.close()
    for name, (home, proc, _, _) in runs.items():
        text = (tmp_path / f"{name}.err").read_text(encoding="utf-8", errors="replace")
        assert proc.returncode == 0, text[-3000:]
        assert "within QUORVEL_WORKER_TIMEOUT" not in text, text[-3000:]
    alone, thread = runs["alone"][0], runs["thread"][0]
    log = f"strategy_logs/{LATEST}_strategylog.json"
    assert diff_logs(load_log(alone / log), load_log(thread / log), ignore_img_dir=True, limit=10) == []
    assert len(os.listdir(thread / "images")) == 26
    assert diff_images(str(alone / "images"), str(thread / "images"), limit=10) == []


def test_a_pool_forks_only_while_no_other_thread_is_alive(tmp_path, market, python_env, spawn):
    """The fast fork where the caller has no other thread, spawn beside one;
    the builder's tables are the same either way."""
    children = {how: spawn([sys.executable, "-c", POOL_BESIDE_A_THREAD, how], env=python_env, cwd=tmp_path)
                for how in ("alone", "thread")}
    found = {}
    for how, child in children.items():
        assert child.wait(timeout=120) == 0, child.err[-3000:]
        found[how] = json.loads(child.out.splitlines()[-1])
    assert found["alone"]["asked"] == ["fork"]
    assert found["thread"]["asked"] == ["spawn"]
    assert found["thread"]["up"] == found["alone"]["up"] and found["thread"]["down"] == found["alone"]["down"]


@pytest.mark.parametrize("where", ["pool", "figures"])
def test_a_caller_ignoring_sigchld_stops_in_one_line(tmp_path, market, python_env, quorvel_home, spawn,
                                                     running_processes, where):
    home = _home(tmp_path, quorvel_home, "home")
    env = dict(python_env, QUORVEL_HOME=str(home), QUORVEL_FIGURE_WORKERS="2", MPLBACKEND="Agg")
    child = spawn([sys.executable, "-c", IGNORING_SIGCHLD, where], env=env, cwd=home)
    status = child.wait(timeout=180)
    err = child.err
    assert status == 1, err[-3000:]
    assert "Traceback" not in err, err[-3000:]
    assert err.rstrip("\n").splitlines()[-1] == SIGCHLD_LINE
    # Stopped before any worker started: the tables were computed in the
    # figure case, no image was drawn in either.
    assert ("Beginning getStockHoldNumberChangeTable" in err) == (where == "figures"), err[-3000:]
    assert not (home / "images").is_dir() or os.listdir(home / "images") == []
    assert running_processes(tmp_path, group=child.pid) == []
