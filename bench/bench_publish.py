"""The whole publication run of the demo day, as a process, on both back ends.

Each measurement is one ``python -m quorvel publish`` in a fresh interpreter
(interpreter start and imports included), run from a fresh home folder outside
the source tree that holds a copy of the market's update logs:

- first run: an empty strategy-log folder (every table computed from scratch);
- ordinary day: the previous session's complete log present (made once, by a
  run of that session).

Back ends: SQLite, and MariaDB through mysqlclient (``mysql+mysqldb://``) and
through PyMySQL (``mysql+pymysql://``).  Beside them, one bulk read of the daily
bars of the 60-session window ending on the day (``pandas.read_sql`` of every
column) on each.  Every figure is the median of ``--repeat`` runs (3).

The run is the launcher itself (``runpy`` of the package's ``__main__`` with the
argument ``publish``); the only addition is a wrapper around
``publishStrategy.getStrategyDataAndImg`` (the twelve builders) and
``visualStock.plotStrategyFigure`` (the fourteen figure methods) that records
when each starts and ends, so the phases are read from one and the same run:

    process start and imports   launch until quorvel.tradeStrategy.selvane is imported
    twelve builders             getStrategyDataAndImg
    fourteen figure methods     plotStrategyFigure (26 images)
    rest                        the objects' set-up (browser start), closing, exit

Markets: ``--sqlite HOME`` is a generator home holding ``quorvel.db``;
``--mariadb DIR`` a folder of ``tools/mariadb_harness.py`` whose market's home is
``DIR/home`` (a server already running there is reused and left running; one
started here is stopped at the end).  Missing markets are generated (the demo
size, about a minute each) under ``--work`` (default /tmp/quorvel-bench-publish).

    python bench/bench_publish.py                                  # everything, medians of 3
    python bench/bench_publish.py --backends sqlite --scenarios first --repeat 1
    python bench/bench_publish.py --sqlite ~/.quorvel --backends sqlite --reference REF/strategy_logs/20240628_strategylog.json

The runs import the installed quorvel: no PYTHONPATH is added, and each run
starts in its home folder.  ``--code DIR`` names the ``src`` folder of a source
tree with in-place builds (``tools/dev_build.sh``) to import instead.  ``--reference`` compares each first run's log with a
reference log (data and key order, image folders ignored) and its images with
the images beside it, ``--reference-ordinary`` each ordinary day's.  The two
differ by design: on an ordinary day the limit-up ladder is extended from the
previous session's (its levels then come highest first).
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
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
if REPO not in sys.path:
    # For the project's tools only; quorvel itself comes as the runs get it.
    sys.path.append(REPO)

BACKENDS = ("sqlite", "mysqldb", "pymysql")
SCENARIOS = ("first", "ordinary")
PHASES = (("whole", "whole run, as a process"),
          ("start", "process start and imports"),
          ("builders", "twelve builders"),
          ("figures", "fourteen figure methods"),
          ("rest", "rest (set-up, browser, exit)"))
COLUMN = {"sqlite": "SQLite", "mysqldb": "MariaDB (mysqlclient)", "pymysql": "MariaDB (PyMySQL)"}

# Runs in the child: the launcher of `python -m quorvel publish`, with the
# builders' and the figures' start and end recorded.
CHILD = r"""
import json, runpy, sys, time
marks_file = sys.argv[1]
marks = {}
from quorvel.tradeStrategy import selvane
marks["imported"] = time.time()

def timed(cls, name, key):
    original = getattr(cls, name)
    def wrapper(*args, **kwargs):
        marks[key + "_start"] = time.time()
        try:
            return original(*args, **kwargs)
        finally:
            marks[key + "_end"] = time.time()
    setattr(cls, name, wrapper)

timed(selvane.publishStrategy, "getStrategyDataAndImg", "builders")
timed(selvane.visualStock, "plotStrategyFigure", "figures")
sys.argv = ["quorvel", "publish"]
try:
    runpy.run_module("quorvel", run_name="__main__", alter_sys=True)
finally:
    with open(marks_file, "w") as fh:
        json.dump(marks, fh)
"""


def _manifest(home: str) -> dict:
    with open(os.path.join(home, "market_manifest.json"), encoding="utf-8") as fh:
        return json.load(fh)


def _with_driver(url: str, driver: str) -> str:
    import sqlalchemy

    url_obj = sqlalchemy.engine.make_url(url)
    return url_obj.set(drivername=f"{url_obj.get_backend_name()}+{driver}").render_as_string(
        hide_password=False)


def sqlite_market(home: str) -> tuple[str, str]:
    """(URL, home) of the SQLite market in ``home``, generated when missing."""
    home = os.path.abspath(home)
    url = "sqlite:///" + os.path.join(home, "quorvel.db")
    if not os.path.exists(os.path.join(home, "market_manifest.json")):
        from tools.market_gen import generate

        print(f"generating the demo market into {url} ...", flush=True)
        generate(url, "demo", home)
    return url, home


def mariadb_market(folder: str) -> tuple[str, str]:
    """(URL, home) of the MariaDB market of the harness folder ``folder``, with
    its server started (and the market generated) when needed."""
    from tools import mariadb_harness

    folder = os.path.abspath(folder)
    url = mariadb_harness.start(folder)
    home = os.path.join(folder, "home")
    if not os.path.exists(os.path.join(home, "market_manifest.json")):
        from tools.market_gen import generate

        print(f"generating the demo market into the MariaDB server of {folder} ...", flush=True)
        generate(url, "demo", home)
    return url, home


def _fresh_home(root: str, market_home: str, previous_log: str | None) -> str:
    home = tempfile.mkdtemp(prefix="run-", dir=root)
    shutil.copytree(os.path.join(market_home, "db_logs"), os.path.join(home, "db_logs"))
    if previous_log:
        os.makedirs(os.path.join(home, "strategy_logs"))
        shutil.copy2(previous_log, os.path.join(home, "strategy_logs"))
    return home


def _code_env(code: str | None) -> dict:
    """This environment without quorvel's settings; PYTHONPATH names ``code``
    when given (else the installed package is imported)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVEL_")}
    if code:
        env["PYTHONPATH"] = code
    return env


def _env(home: str, url: str, code: str | None, manifest: dict, day: str | None = None) -> dict:
    env = _code_env(code)
    env.update(QUORVEL_HOME=home, QUORVEL_DB_URL=url, MPLBACKEND="Agg",
               QUORVEL_START_DATE=manifest["start_date"])
    if day:
        env["QUORVEL_LATEST_TRADE_DAY"] = day
    return env


def quorvel_used(code: str | None, root: str) -> str:
    """The folder of the quorvel that the runs import, asked of an interpreter
    started as they are (in a fresh folder under ``root``); stops with the
    cause when its compiled modules do not import."""
    probe = ("import os, quorvel, quorvel.tradeStrategy.selvane; "
             "print(os.path.dirname(os.path.abspath(quorvel.__file__)))")
    try:
        with tempfile.TemporaryDirectory(dir=root) as folder:
            proc = subprocess.run([sys.executable, "-c", probe], cwd=folder, env=_code_env(code),
                                  capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        raise SystemExit("importing quorvel took more than 120 s")
    if proc.returncode != 0:
        where = f"the source tree {code}" if code else "the installed package"
        cause = (proc.stderr.strip().splitlines() or ["(no message)"])[-1]
        raise SystemExit(f"the runs cannot import quorvel's compiled modules from {where}: {cause}\n"
                         "install the package, or give --code a source tree built in place "
                         "(tools/dev_build.sh)")
    return proc.stdout.strip()


def run_publish(home: str, url: str, code: str | None, manifest: dict, day: str | None = None) -> dict:
    """One publication run as a process in ``home``; the seconds of its phases."""
    marks_file = os.path.join(home, ".phases.json")
    began = time.time()
    proc = subprocess.run([sys.executable, "-c", CHILD, marks_file], cwd=home,
                          env=_env(home, url, code, manifest, day), capture_output=True, text=True)
    ended = time.time()
    with open(os.path.join(home, "run.out"), "w", encoding="utf-8") as fh:
        fh.write(proc.stdout + proc.stderr)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr[-3000:])
        raise SystemExit(f"the run in {home} failed (exit {proc.returncode})")
    with open(marks_file, encoding="utf-8") as fh:
        marks = json.load(fh)
    os.unlink(marks_file)
    phases = {"whole": ended - began, "start": marks["imported"] - began,
              "builders": marks["builders_end"] - marks["builders_start"],
              "figures": marks["figures_end"] - marks["figures_start"]}
    phases["rest"] = phases["whole"] - phases["start"] - phases["builders"] - phases["figures"]
    return phases


def bulk_read(url: str, manifest: dict) -> tuple[float, int]:
    """Seconds and rows of one read of every column of the daily bars of the
    60 sessions ending on the latest trade day."""
    import pandas as pd
    import sqlalchemy as sa

    first, last = manifest["window_60_start"], manifest["latest_trade_day"]
    start, end = (f"{d[:4]}-{d[4:6]}-{d[6:]}" for d in (first, last))
    tables = [f"stock_trade_day_{year}" for year in range(int(first[:4]), int(last[:4]) + 1)]
    sql = " UNION ALL ".join(f"SELECT * FROM {t} WHERE date BETWEEN :a AND :b" for t in tables)
    engine = sa.create_engine(url)
    try:
        began = time.perf_counter()
        with engine.connect() as connection:
            rows = len(pd.read_sql(sa.text(sql), connection, params={"a": start, "b": end}))
        return time.perf_counter() - began, rows
    finally:
        engine.dispose()


def compare_with_reference(home: str, day: str, reference: str) -> str:
    from tools import compare_logs

    log = os.path.join(home, "strategy_logs", f"{day}_strategylog.json")
    found = compare_logs.diff_logs(compare_logs.load_log(reference), compare_logs.load_log(log),
                                   ignore_img_dir=True, limit=3)
    ref_images = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(reference))), "images")
    if os.path.isdir(ref_images):
        found += compare_logs.diff_images(ref_images, os.path.join(home, "images"), limit=3)
    return "same log and images as the reference" if not found else "DIFFERS: " + "; ".join(found)


def _table(title: str, columns: list[str], results: dict, bulk: dict) -> None:
    width = max(len(label) for _, label in PHASES) + 2
    heads = [COLUMN[c] for c in columns]
    print(f"\n{title}")
    print(f"| {'phase':<{width}} | " + " | ".join(f"{h:>21}" for h in heads) + " |")
    print(f"|{'-' * (width + 2)}|" + "|".join("-" * 23 for _ in heads) + "|")
    for key, label in PHASES:
        cells = [f"{statistics.median(results[c][key]):>19.2f} s" if c in results else f"{'-':>21}"
                 for c in columns]
        print(f"| {label:<{width}} | " + " | ".join(cells) + " |")
    cells = [f"{statistics.median(bulk[c]):>19.2f} s" if c in bulk else f"{'-':>21}" for c in columns]
    print(f"| {'one bulk read, 60 sessions':<{width}} | " + " | ".join(cells) + " |")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "quorvel-bench-publish"),
                        help="folder for generated markets and the run homes")
    parser.add_argument("--sqlite", metavar="HOME", help="generator home holding quorvel.db (default WORK/sqlite)")
    parser.add_argument("--mariadb", metavar="DIR", help="harness folder of the MariaDB market (default WORK/mariadb)")
    parser.add_argument("--backends", default=",".join(BACKENDS),
                        help="comma-separated, of " + ", ".join(BACKENDS))
    parser.add_argument("--scenarios", default=",".join(SCENARIOS),
                        help="comma-separated, of " + ", ".join(SCENARIOS))
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--code", metavar="DIR",
                        help="source tree with in-place builds whose quorvel the runs import "
                             "(default: the installed package)")
    parser.add_argument("--reference", help="a first run's strategy log of the day (images beside it)")
    parser.add_argument("--reference-ordinary", help="an ordinary day's strategy log of the day (images beside it)")
    parser.add_argument("--keep", action="store_true", help="keep the run homes (logs, images, output)")
    args = parser.parse_args(argv)
    backends = [b for b in args.backends.split(",") if b]
    scenarios = [s for s in args.scenarios.split(",") if s]
    if set(backends) - set(BACKENDS) or set(scenarios) - set(SCENARIOS) or not backends or not scenarios:
        parser.error("unknown back end or scenario")
    os.makedirs(args.work, exist_ok=True)
    code = os.path.abspath(args.code) if args.code else None
    package = quorvel_used(code, args.work)
    print(f"the runs import quorvel from {package}", flush=True)

    markets = {}
    if "sqlite" in backends:
        markets["sqlite"] = sqlite_market(args.sqlite or os.path.join(args.work, "sqlite"))
    if {"mysqldb", "pymysql"} & set(backends):
        url, home = mariadb_market(args.mariadb or os.path.join(args.work, "mariadb"))
        for driver in ("mysqldb", "pymysql"):
            if driver in backends:
                markets[driver] = (_with_driver(url, driver), home)

    runs_root = tempfile.mkdtemp(prefix="runs-", dir=args.work)
    try:
        first_backend = backends[0]
        manifest = _manifest(markets[first_backend][1])
        day = manifest["latest_trade_day"]
        previous_log = None
        if "ordinary" in scenarios:
            previous = manifest["sessions"][manifest["sessions"].index(day) - 1]
            url, market_home = markets[first_backend]
            home = _fresh_home(runs_root, market_home, None)
            print(f"making the log of the previous session {previous} ({first_backend}) ...", flush=True)
            run_publish(home, url, code, manifest, previous)
            previous_log = os.path.join(home, "strategy_logs", f"{previous}_strategylog.json")

        results: dict = {s: {} for s in scenarios}
        bulk: dict = {}
        for backend in backends:
            url, market_home = markets[backend]
            reads = [bulk_read(url, manifest) for _ in range(args.repeat)]
            bulk[backend] = [seconds for seconds, _ in reads]
            print(f"{COLUMN[backend]}: bulk read of {reads[0][1]} rows, median "
                  f"{statistics.median(bulk[backend]):.2f} s", flush=True)
            for scenario in scenarios:
                for i in range(args.repeat):
                    home = _fresh_home(runs_root, market_home, previous_log if scenario == "ordinary" else None)
                    phases = run_publish(home, url, code, manifest)
                    for key, value in phases.items():
                        results[scenario].setdefault(backend, {}).setdefault(key, []).append(value)
                    reference = args.reference if scenario == "first" else args.reference_ordinary
                    note = f"  [{compare_with_reference(home, day, reference)}]" if reference else ""
                    print(f"{COLUMN[backend]}, {scenario} run {i + 1}: " +
                          ", ".join(f"{k} {v:.2f} s" for k, v in phases.items()) + note, flush=True)
                    if not args.keep:
                        shutil.rmtree(home, ignore_errors=True)

        print(f"\nDemo day {day}, {len(manifest['listed_codes'])} listed stocks; medians of {args.repeat}; "
              f"quorvel: {package}")
        titles = {"first": "First run of the day (empty log folder)",
                  "ordinary": "Ordinary day (previous session's log present)"}
        for scenario in scenarios:
            _table(titles[scenario], backends, results[scenario], bulk)
    finally:
        if not args.keep:
            shutil.rmtree(runs_root, ignore_errors=True)
        else:
            print(f"\nrun homes kept in {runs_root}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
