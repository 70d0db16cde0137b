"""Cost of the day's publication pipeline against one bulk read of its rows.

Times `publishStrategy.getStrategyDataAndImg` on a generated market (a first
run that computes every table, then a second run of the same day that finds
them stored) and, beside it, one bulk SELECT per table of every row the twelve
builders read (the daily bars and sector rows from the first session of the
run date's year, the adjustment factors, the shareholder counts and the name
tables), and prints the ratio.  `--daily` first stores the previous
session's log, as on an ordinary day, so that the calendars are carried
over rather than rebuilt.  `--part rotation` times only the seven
rotation builders (hot-cold calendars and frequency tables) against the rows
they read.

    python3 tools/market_gen.py --size demo --url sqlite:////tmp/b12demo.db --home /tmp/b12home
    python3 bench/bench_pipeline.py --url sqlite:////tmp/b12demo.db --home /tmp/b12home
    python3 bench/bench_pipeline.py --mariadb /tmp/b12maria      # generates the demo market there first

Each measurement runs in a fresh interpreter, so the settings of
quorvel.utils.utils are read for that database; the strategy logs go to a
temporary folder, so the first run always starts from an empty day.
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

ROTATION_CALLS = [
    ("getIndustryHotTable", dict(num_tr=6, save_file=True)),
    ("getIndustryConceptHotFrequency", dict(mode="industry", near_day=7, save_file=True)),
    ("getConceptHotTable", dict(num_tr=6, save_file=True)),
    ("getIndustryConceptHotFrequency", dict(mode="concept", near_day=7, save_file=True)),
    ("getStockHotTable", dict(num_tr=5, save_file=True)),
    ("getFutureHotTable", dict(num_tr=5, save_file=True)),
    ("getIndexHotTable", dict(num_tr=5, save_file=True)),
]

ROTATION_TABLES = ["stock_industry_trade_day", "stock_concept_trade_day", "future_trade_day",
                   "index_trade_day"]
NAME_TABLES = ["stock_simple_info", "stock_industry_basic_info", "stock_concept_basic_info"]


def bulk_read(url: str, day: str, part: str) -> tuple[float, int]:
    """Seconds and rows of one SELECT per table over the rows the builders read."""
    import pandas as pd
    import sqlalchemy as sa

    from quorvel.utils import utils

    first = utils.getYearStartEndDate(day[:4])[0]
    window = utils.sh_calendar.session_offset(day, -59)
    start = min(first, window).strftime("%Y-%m-%d")
    end = pd.Timestamp(day).strftime("%Y-%m-%d")
    years = sorted({int(start[:4]), int(end[:4])})
    queries = [(t, f"SELECT * FROM {t} WHERE date BETWEEN :a AND :b") for t in ROTATION_TABLES]
    queries += [(f"stock_trade_day_{y}", f"SELECT * FROM stock_trade_day_{y} WHERE date BETWEEN :a AND :b")
                for y in years]
    queries += [(t, f"SELECT * FROM {t}") for t in NAME_TABLES]
    if part == "all":
        queries += [("stock_fq_factor", "SELECT * FROM stock_fq_factor"),
                    ("stock_hold_number", "SELECT * FROM stock_hold_number")]
    engine = sa.create_engine(url)
    rows = 0
    t0 = time.perf_counter()
    with engine.connect() as conn:
        for _, sql in queries:
            rows += len(pd.read_sql(sa.text(sql), conn, params={"a": start, "b": end}))
    seconds = time.perf_counter() - t0
    engine.dispose()
    return seconds, rows


def timed_class(selvane, seconds: dict):
    """publishStrategy whose builders add their wall time to `seconds` (the
    ladder's own calls of the distribution builder count in both)."""
    namespace = {}
    for name in dict.fromkeys(row["builder"] for row in selvane._publication):
        def builder(self, *args, __name=name, **kwargs):
            t0 = time.perf_counter()
            try:
                return getattr(selvane.publishStrategy, __name)(self, *args, **kwargs)
            finally:
                seconds[__name] = seconds.get(__name, 0.0) + time.perf_counter() - t0
        namespace[name] = builder
    cls = type("timedPublishStrategy", (selvane.publishStrategy,), namespace)
    # Process-pool tasks pickle the object: its class must be found by name.
    globals()["timedPublishStrategy"] = cls
    return cls


def child(url: str, part: str, prepare: bool = False) -> dict:
    from quorvel.tradeStrategy import selvane
    from quorvel.utils import utils

    seconds: dict = {}
    timed = timed_class(selvane, seconds)

    def run_once() -> float:
        obj = timed(save_json=True)
        t0 = time.perf_counter()
        if part == "all":
            obj.getStrategyDataAndImg()
        else:
            for method, kwargs in ROTATION_CALLS:
                getattr(obj, method)(**kwargs)
        return time.perf_counter() - t0

    first = run_once()
    if prepare:
        return {}
    builders = dict(seconds)
    second = run_once()
    bulk, rows = bulk_read(url, utils.latest_trade_day, part)
    return {"first": first, "second": second, "bulk": bulk, "rows": rows, "builders": builders}


def run_child(url: str, env: dict, *args: str) -> str:
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", url, *args],
                          env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr[-4000:])
        raise SystemExit(f"the measurement on {url.split('?')[0]} failed")
    return proc.stdout


def measure(url: str, market_home: str, part: str, daily: bool) -> dict:
    with open(os.path.join(market_home, "market_manifest.json"), encoding="utf-8") as fh:
        manifest = json.load(fh)
    day = manifest["latest_trade_day"]
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-") as home:
        os.symlink(os.path.join(os.path.abspath(market_home), "db_logs"), os.path.join(home, "db_logs"))
        env = dict(os.environ, QUORVEL_HOME=home, QUORVEL_DB_URL=url, MPLBACKEND="Agg",
                   QUORVEL_LATEST_TRADE_DAY=day, QUORVEL_START_DATE=manifest["start_date"])
        if daily:
            # The usual day: the previous session's log is complete, so the
            # calendars are carried over instead of rebuilt.
            previous = manifest["sessions"][manifest["sessions"].index(day) - 1]
            run_child(url, dict(env, QUORVEL_LATEST_TRADE_DAY=previous), "--part", part, "--prepare")
        out = run_child(url, env, "--part", part)
        return json.loads(out.strip().splitlines()[-1])


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--url", help="database of a generated market (with --home)")
    parser.add_argument("--home", help="the market's home folder (update logs, manifest)")
    parser.add_argument("--mariadb", metavar="DIR",
                        help="start a private MariaDB server in DIR and generate the demo market in it")
    parser.add_argument("--part", choices=["all", "rotation"], default="all")
    parser.add_argument("--daily", action="store_true",
                        help="store the previous session's log first (calendars carried over, not rebuilt)")
    parser.add_argument("--prepare", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--child", metavar="URL", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    if args.child:
        print(json.dumps(child(args.child, args.part, args.prepare)))
        return 0

    runs = []
    if args.url:
        if not args.home:
            parser.error("--url needs --home")
        runs.append(("sqlite" if args.url.startswith("sqlite") else "server", args.url, args.home))
    if args.mariadb:
        sys.path.insert(0, REPO)
        from tools import mariadb_harness
        from tools.market_gen import generate

        url = mariadb_harness.start(os.path.join(args.mariadb, "server"))
        home = os.path.join(args.mariadb, "home")
        if not os.path.exists(os.path.join(home, "market_manifest.json")):
            generate(url, "demo", home)
        runs.append(("mariadb", url, home))
    if not runs:
        parser.error("give --url/--home or --mariadb")

    results = [(name, measure(url, home, args.part, args.daily)) for name, url, home in runs]
    what = "pipeline" if args.part == "all" else "rotation builders"
    print("previous session's log stored first (carry-over)" if args.daily
          else "empty log folder (every calendar rebuilt from the first session of the year)")
    print(f"{'database':<10} {what + ' (first run) s':>28} {'second run s':>13} {'bulk read s':>12} "
          f"{'rows':>9} {'ratio':>6}")
    for name, r in results:
        print(f"{name:<10} {r['first']:>28.2f} {r['second']:>13.2f} {r['bulk']:>12.2f} "
              f"{r['rows']:>9} {r['first'] / r['bulk']:>6.1f}")
    print()
    print(f"{'first run, s per builder':<32}" + "".join(f"{name:>10}" for name, _ in results))
    # The builders in the order they finished in the runs: the run's order.
    for builder in dict.fromkeys(b for _, r in results for b in r["builders"]):
        print(f"{builder:<32}" + "".join(f"{r['builders'].get(builder, 0.0):>10.2f}" for _, r in results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
