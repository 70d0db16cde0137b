"""The publication run of one day through every way a user calls it, side by
side with the command.

Each measurement is one whole job, from the start of a fresh interpreter to
its end, in a home of its own holding a copy of the market's update logs (an
empty strategy-log folder: every table computed).  The ways:

    command          python -m quorvel publish
    script           the console script quorvel-publish
    publish()        a Python program calling publish()
    main()           a Python program calling main(["publish"])
    idle thread      publish() beside an idle thread of the threading module
    sqlite thread    publish() beside a thread (of _thread, unknown to the
                     threading module) looping on sqlite3 queries
    scheduler        APScheduler's BackgroundScheduler running publish() as a
                     job in its thread pool (when apscheduler is installed)

The ways are run in turns (command, script, ..., then again), so a slow
stretch of the machine hits each alike; each figure is the median of
``--repeat`` rounds (3).  Every run's log and images are compared with the
command's first (tools/compare_logs.py): the table says whether all are equal.

    python bench/bench_callers.py --home ~/.quorvel            # the demo market the demo made
    taskset -c 0-3 python bench/bench_callers.py --home H --repeat 5

``--home`` is a market home the generator made (its ``market_manifest.json``
gives the database URL and the settings to run with).  The runs import the
installed quorvel, from their home folders, outside the source tree.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
if REPO not in sys.path:
    sys.path.append(REPO)   # for the project's tools only

from tools.compare_logs import diff_images, diff_logs, load_log  # noqa: E402

CALLER = textwrap.dedent("""
    import _thread, sqlite3, sys, threading
    from quorvel.__main__ import main, publish

    way = sys.argv[1]
    if way == "idle thread":
        threading.Thread(target=threading.Event().wait, daemon=True).start()
    elif way == "sqlite thread":
        def busy():
            db = sqlite3.connect(":memory:")
            while True:
                db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
                           "SELECT sum(i) FROM n").fetchone()
        _thread.start_new_thread(busy, ())
    if way == "main()":
        sys.exit(main(["publish"]))
    if way == "scheduler":
        from apscheduler.schedulers.background import BackgroundScheduler

        done = threading.Event()
        failed = []

        def job():
            try:
                publish()
            except BaseException as exc:
                failed.append(exc)
                raise
            finally:
                done.set()

        scheduler = BackgroundScheduler()
        scheduler.add_job(job)
        scheduler.start()
        done.wait()
        scheduler.shutdown()
        sys.exit(1 if failed else 0)
    publish()
""")

WAYS = ("command", "script", "publish()", "main()", "idle thread", "sqlite thread", "scheduler")


def command_of(way: str) -> list:
    bin_dir = os.path.dirname(sys.executable)
    if way == "command":
        return [sys.executable, "-m", "quorvel", "publish"]
    if way == "script":
        return [os.path.join(bin_dir, "quorvel-publish")]
    return [sys.executable, "-c", CALLER, way]


def run_once(way: str, source: str, settings: dict, work: str, day: str) -> tuple:
    """Seconds of one job, and the home it published into."""
    home = tempfile.mkdtemp(prefix=way.replace(" ", "-").replace("()", "") + "-", dir=work)
    shutil.copytree(os.path.join(source, "db_logs"), os.path.join(home, "db_logs"))
    env = dict(os.environ, MPLBACKEND="Agg", **settings, QUORVEL_HOME=home, QUORVEL_LATEST_TRADE_DAY=day)
    started = time.perf_counter()
    done = subprocess.run(command_of(way), env=env, cwd=home, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=3600)
    seconds = time.perf_counter() - started
    if done.returncode != 0:
        raise SystemExit(f"{way}: status {done.returncode}\n{done.stderr.decode(errors='replace')[-3000:]}")
    return seconds, home


def same_as(reference: str, home: str, day: str) -> bool:
    log = os.path.join("strategy_logs", f"{day}_strategylog.json")
    return (diff_logs(load_log(os.path.join(reference, log)), load_log(os.path.join(home, log)),
                      ignore_img_dir=True, limit=1) == []
            and diff_images(os.path.join(reference, "images"), os.path.join(home, "images"), limit=1) == [])


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--home", required=True, help="a market home the generator made")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--ways", nargs="+", choices=WAYS, default=list(WAYS))
    parser.add_argument("--work", default=None, help="folder for the runs' homes (default: a temporary one)")
    args = parser.parse_args(argv)

    with open(os.path.join(args.home, "market_manifest.json"), encoding="utf-8") as fh:
        manifest = json.load(fh)
    settings = {"QUORVEL_DB_URL": manifest["url"], "QUORVEL_START_DATE": manifest["start_date"]}
    day = manifest["latest_trade_day"]
    ways = list(args.ways)
    if "scheduler" in ways:
        try:
            import apscheduler  # noqa: F401
        except ImportError:
            print("scheduler: skipped (pip install apscheduler)")
            ways.remove("scheduler")
    work = args.work or tempfile.mkdtemp(prefix="quorvel-bench-callers-")
    os.makedirs(work, exist_ok=True)
    seconds = {way: [] for way in ways}
    equal = {way: True for way in ways}
    reference = None
    for _ in range(args.repeat):
        for way in ways:
            took, home = run_once(way, args.home, settings, work, day)
            seconds[way].append(took)
            if reference is None:
                reference = home
            elif home != reference:
                equal[way] = equal[way] and same_as(reference, home, day)
                shutil.rmtree(home)
            print(f"  {way}: {took:.1f} s", flush=True)
    base = statistics.median(seconds[ways[0]])
    print(f"\n| way | median (s) | runs (s) | against {ways[0]} | log and images |")
    print("|---|---|---|---|---|")
    for way in ways:
        median = statistics.median(seconds[way])
        runs = ", ".join(f"{s:.1f}" for s in seconds[way])
        print(f"| {way} | {median:.1f} | {runs} | {median - base:+.1f} s ({median / base - 1:+.0%}) | "
              f"{'equal' if equal[way] else 'DIFFERENT'} |")
    shutil.rmtree(reference, ignore_errors=True)
    return 0 if all(equal.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
