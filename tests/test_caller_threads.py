"""A job called from Python, beside the caller's own threads (a scheduler's).

A fork copies only the forking thread, so a lock another thread holds at that
moment stays held for ever in the child: a caller's thread busy with sqlite3
holds sqlite's mutex, and a forked worker of the run would wait on it until
its limit.  So a job called from Python runs as the command does, in a fresh
process of its own, whatever threads the caller has (those of the threading
module, or a C library's): there it forks its workers as fast as the command,
under every limit.  The caller's Ctrl-C or death ends that process, and the
caller's script is never run again (it needs no ``if __name__ ==
"__main__":``)."""
from __future__ import annotations

import os
import shutil
import signal
import sys
import textwrap
import time

import pytest

from tools.compare_logs import diff_images, diff_logs, load_log

LATEST = "20240628"

# A scheduler-like script, with no __main__ guard: a thread of its own
# (argv[1]: "threading"; "none": no thread) looping on a heavy query in an
# in-memory sqlite3 database, then publish() at the top of the file.  Prints
# the stop's line or the run's seconds.  (A thread the threading module does
# not know takes the same path: the job never forks the caller.)
PUBLISH_BESIDE_SQLITE = textwrap.dedent("""
    import sqlite3, sys, threading, time
    from quorvel.__main__ import publish
    from quorvel.utils.errors import JobStop

    QUERY = ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
             "SELECT sum(i) FROM n")

    def busy():
        db = sqlite3.connect(":memory:")
        while True:
            db.execute(QUERY).fetchone()

    if sys.argv[1] == "threading":
        threading.Thread(target=busy, daemon=True).start()
    started = time.monotonic()
    try:
        publish()
    except JobStop as stop:
        print(f"stopped: {stop}", flush=True)
        sys.exit(1)
    print(f"published in {time.monotonic() - started:.1f} s", flush=True)
""")


def _copy_market(source, home):
    shutil.copytree(source / "db_logs", home / "db_logs")
    shutil.copy(source / "market.db", home / "market.db")
    return home


def _env(python_env, home, manifest, **settings):
    return dict(python_env, QUORVEL_HOME=str(home), QUORVEL_DB_URL=f"sqlite:///{home}/market.db",
                QUORVEL_LATEST_TRADE_DAY=LATEST, QUORVEL_START_DATE=manifest["start_date"], MPLBACKEND="Agg",
                **settings)


@pytest.mark.slow
def test_publish_beside_a_callers_thread_equals_the_command(sqlite_market, tmp_path, python_env, spawn):
    """The command, and publish() beside a thread busy with sqlite3, side
    by side: each completes far within the worker limit (a stalled worker
    would hold each builder for the whole minute), and both publish the same
    log and images."""
    source, manifest = sqlite_market
    runs = {}
    for name in ("command", "threading"):
        home = _copy_market(source, tmp_path / name)
        env = _env(python_env, home, manifest, QUORVEL_WORKER_TIMEOUT="60")
        args = ["-m", "quorvel", "publish"] if name == "command" else ["-c", PUBLISH_BESIDE_SQLITE, name]
        runs[name] = (home, spawn([sys.executable, *args], env=env, cwd=home))
    for name, (home, child) in runs.items():
        status = child.wait(240)
        assert status == 0, (name, child.out[-2000:], child.err[-3000:])
        assert "within QUORVEL_WORKER_TIMEOUT" not in child.err and "Traceback" not in child.err, child.err[-3000:]
    command, home = runs["command"][0], runs["threading"][0]
    log = f"strategy_logs/{LATEST}_strategylog.json"
    assert diff_logs(load_log(command / log), load_log(home / log), ignore_img_dir=True, limit=10) == []
    assert len(os.listdir(home / "images")) == 26
    assert diff_images(str(command / "images"), str(home / "images"), limit=10) == []


# Makes the job's own process (python -m quorvel publish) misbehave, from a
# sitecustomize module: QUORVEL_TEST_WORKER says how, in the workers of the
# wave builder's pool ("stops", "dies") or in the figure workers ("draws
# for ever").
MISBEHAVING_WORKERS = textwrap.dedent("""
    import os, signal, sys, time

    how = os.environ.get("QUORVEL_TEST_WORKER")
    if how and "publish" in sys.argv:
        from quorvel.tradeStrategy import selvane

        run = os.getpid()
        if how in ("stops", "dies"):
            real = selvane.publishStrategy.getSingleStockWavePriceRatio

            def worker(self, *args):
                if os.getpid() != run:
                    os.kill(os.getpid(), signal.SIGSTOP if how == "stops" else signal.SIGKILL)
                return real(self, *args)

            selvane.publishStrategy.getSingleStockWavePriceRatio = worker
        else:
            def drawing(self, *args):
                if os.getpid() != run:
                    time.sleep(600)
                return True

            for row in selvane._publication:
                for figure in row["figures"]:
                    setattr(selvane.visualStock, figure["method"], drawing)
""")


@pytest.mark.slow
@pytest.mark.parametrize("how, settings, said, seconds", [
    ("stops", {"QUORVEL_WORKER_TIMEOUT": "5"}, ("getStockWavePriceRatio", "QUORVEL_WORKER_TIMEOUT (5 s)"), 150),
    ("dies", {"QUORVEL_WORKER_TIMEOUT": "900"}, ("getStockWavePriceRatio",), 150),
    ("draws for ever", {"QUORVEL_FIGURE_TIMEOUT": "5", "QUORVEL_FIGURE_WORKERS": "2"},
     ("the worker process drawing ",), 150),
])
def test_a_stopped_or_dead_worker_beside_a_callers_thread_is_named(sqlite_market, tmp_path, python_env, spawn,
                                                                   how, settings, said, seconds):
    """As under the command: a stopped worker is ended at its limit and named,
    a dead one named at once (far within its limit of 15 minutes)."""
    source, manifest = sqlite_market
    home = _copy_market(source, tmp_path / "home")
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(MISBEHAVING_WORKERS, encoding="utf-8")
    env = _env(python_env, home, manifest, QUORVEL_TEST_WORKER=how, **settings)
    env["PYTHONPATH"] = os.pathsep.join([str(site), env["PYTHONPATH"]])
    child = spawn([sys.executable, "-c", PUBLISH_BESIDE_SQLITE, "threading"], env=env, cwd=home)
    assert child.wait(seconds) == 1, (child.out[-2000:], child.err[-3000:])
    stop = child.out.splitlines()[-1]
    assert stop.startswith("stopped: ") and all(part in stop for part in said), (stop, child.err[-3000:])
    assert "Traceback" not in child.err, child.err[-3000:]


# A scheduler thread runs publish() while the main thread waits; argv[1]:
# "interrupt" (the test sends the caller Ctrl-C) or "killed" (the test kills
# the caller).  Prints the job process's number as it starts.
WAITING_CALLER = textwrap.dedent("""
    import subprocess, sys, threading
    from quorvel.__main__ import publish

    real_popen = subprocess.Popen

    class Popen(real_popen):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            print("job", self.pid, flush=True)

    subprocess.Popen = Popen
    threading.Thread(target=threading.Event().wait, daemon=True).start()
    try:
        publish()
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.exit(3)
""")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
@pytest.mark.parametrize("how", ["interrupt", "killed"])
def test_the_jobs_process_ends_with_the_callers_ctrl_c_or_death(sqlite_market, tmp_path, python_env, spawn,
                                                                running_processes, process_alive, how):
    source, manifest = sqlite_market
    home = _copy_market(source, tmp_path / "home")
    child = spawn([sys.executable, "-c", WAITING_CALLER], env=_env(python_env, home, manifest), cwd=home)
    deadline = time.monotonic() + 120
    while "Beginning" not in child.err and child.poll() is None and time.monotonic() < deadline:
        time.sleep(0.1)
    assert "Beginning" in child.err, child.err[-3000:]
    job = int(child.out.split()[1])
    child.send_signal(signal.SIGINT if how == "interrupt" else signal.SIGKILL)
    if how == "interrupt":
        assert child.wait(60) == 3 and child.out.splitlines()[-1] == "interrupted", child.err[-3000:]
    else:
        assert child.wait(60) == -signal.SIGKILL
    # The job's process and its workers are gone soon after (they name the
    # home in their environment).
    deadline = time.monotonic() + 60
    while (process_alive(job) or running_processes(str(home))) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert not process_alive(job) and running_processes(str(home)) == []


# Two jobs in one process while "logs/" is removed between them.
LOGS_REMOVED = textwrap.dedent("""
    import os, shutil
    from quorvel.__main__ import publish

    os.environ["QUORVEL_LATEST_TRADE_DAY"] = "20240627"
    publish()
    shutil.rmtree(os.path.join(os.environ["QUORVEL_HOME"], "logs"))
    os.environ["QUORVEL_LATEST_TRADE_DAY"] = "20240628"
    publish()
""")


@pytest.mark.slow
def test_a_job_after_the_logs_folder_was_removed_publishes(sqlite_market, tmp_path, python_env, spawn):
    source, manifest = sqlite_market
    home = _copy_market(source, tmp_path / "home")
    child = spawn([sys.executable, "-c", LOGS_REMOVED], env=_env(python_env, home, manifest), cwd=home)
    assert child.wait(240) == 0, child.err[-3000:]
    for day in ("20240627", "20240628"):
        assert (home / "strategy_logs" / f"{day}_strategylog.json").is_file()
    assert "20240628" in (home / "logs" / "quorvel.log").read_text(encoding="utf-8")


@pytest.mark.slow
def test_a_second_publication_on_one_home_stops_in_one_line(sqlite_market, tmp_path, python_env, spawn):
    """Two runs on one home (a cron job overlapping the day before's): the
    second stops before it computes anything; the first publishes."""
    source, manifest = sqlite_market
    home = _copy_market(source, tmp_path / "home")
    env = _env(python_env, home, manifest)
    first = spawn([sys.executable, "-m", "quorvel", "publish"], env=env, cwd=home)
    deadline = time.monotonic() + 120
    while "Beginning" not in first.err and first.poll() is None and time.monotonic() < deadline:
        time.sleep(0.1)
    assert "Beginning" in first.err, first.err[-3000:]
    second = spawn([sys.executable, "-m", "quorvel", "publish"], env=env, cwd=home)
    assert second.wait(120) == 1
    assert second.err.splitlines() == [
        f"quorvel: another publication run is working on {home} (QUORVEL_HOME), and one runs at a time on a "
        "home: start this one once it has ended"]
    assert first.wait(240) == 0, first.err[-3000:]
    assert len(os.listdir(home / "images")) == 26
