"""Benchmark of the figure step of the publication run: the browser start and
the fourteen figure methods that ``visualStock.plotStrategyFigure`` calls.

    QUORVEL_DB_URL=<url> QUORVEL_HOME=<home> MPLBACKEND=Agg python bench/bench_visual.py [--log PATH] [--rounds N]

The log drawn is ``--log``, else the newest ``<YYYYMMDD>_strategylog.json``
of the strategy-log folder (the demo day after ``tools/demo.sh``), else a
hand-written log holding every entry (``tools/sample_strategy_log.py``).  It
is copied to a scratch folder without its "figured" mark, and the images go
to that folder too, so the real log and images are not touched.  Each round
constructs one ``visualStock`` (database object and headless browser),
draws every figure in dispatch order, and closes the browser.

Prints one table (seconds per step, the best round), then the whole dispatch
(``plotStrategyFigure``, one call) with every figure drawn in this process
(QUORVEL_FIGURE_WORKERS=1) and with the figure workers of the default setting
(or of QUORVEL_FIGURE_WORKERS when set), best of the rounds; nothing is asserted.
"""
from __future__ import annotations

import argparse
import glob
import os
import shutil
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if REPO not in sys.path:
    sys.path.insert(0, REPO)


def source_log(utils, given: str | None) -> tuple[str, dict]:
    if given:
        found, log = utils.loadJsonData(given)
        if not found:
            sys.exit(f"cannot load {given}")
        return given, log
    logs = sorted(glob.glob(os.path.join(utils.update_strategy_logs_dir, "*_strategylog.json")))
    if logs:
        found, log = utils.loadJsonData(logs[-1])
        if found:
            return logs[-1], log
    from tools import sample_strategy_log

    return "hand-written sample log", sample_strategy_log.full_log()


def one_round(selvane, utils, log: dict, name: str, scratch: str) -> list[tuple[str, float, int]]:
    images = os.path.join(scratch, "img", "")
    shutil.rmtree(images, ignore_errors=True)
    os.makedirs(images)
    path = os.path.join(scratch, name)
    log = {k: v for k, v in log.items() if k != "figured"}
    utils.dumpJsonToFile(path, log, name, False)
    times = []
    t0 = time.perf_counter()
    plot = selvane.visualStock()
    times.append(("browser start (constructor)", time.perf_counter() - t0, 0))
    try:
        plot.img_save_path_root = images
        plot.setStrategyJsonFile(path)
        for method, args in ((f["method"], f["args"]) for row in selvane._publication for f in row["figures"]):
            before = len(os.listdir(images))
            t = time.perf_counter()
            getattr(plot, method)(*args)
            label = method + (f"({args[0]!r})" if args else "")
            times.append((label, time.perf_counter() - t, len(os.listdir(images)) - before))
        t = time.perf_counter()
        plot.dumpJsonToFile()
        times.append(("write the log", time.perf_counter() - t, 0))
    finally:
        t = time.perf_counter()
        plot.closeDriver()
        times.append(("browser close", time.perf_counter() - t, 0))
    return times


def dispatch_round(selvane, utils, log: dict, name: str, scratch: str, workers: str | None) -> float:
    """Seconds of one plotStrategyFigure call on a fresh copy of the log."""
    images = os.path.join(scratch, "img", "")
    shutil.rmtree(images, ignore_errors=True)
    os.makedirs(images)
    path = os.path.join(scratch, name)
    if os.path.exists(path):
        os.remove(path)        # the log writer keeps keys of the file it replaces
    log = {k: v for k, v in log.items() if k != "figured"}
    utils.dumpJsonToFile(path, log, name, False)
    saved = os.environ.get("QUORVEL_FIGURE_WORKERS")
    if workers is not None:
        os.environ["QUORVEL_FIGURE_WORKERS"] = workers
    plot = selvane.visualStock()
    try:
        plot.img_save_path_root = images
        t = time.perf_counter()
        plot.plotStrategyFigure(path)
        return time.perf_counter() - t
    finally:
        plot.closeDriver()
        if saved is None:
            os.environ.pop("QUORVEL_FIGURE_WORKERS", None)
        else:
            os.environ["QUORVEL_FIGURE_WORKERS"] = saved


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--log", help="strategy log to draw")
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()
    os.environ.setdefault("MPLBACKEND", "Agg")

    from quorvel.tradeStrategy import selvane
    from quorvel.utils import utils

    origin, log = source_log(utils, args.log)
    name = os.path.basename(origin) if origin.endswith(".json") else \
        utils.latest_trade_day + "_strategylog.json"
    scratch = tempfile.mkdtemp(prefix="quorvel-bench-visual-")
    cwd = os.getcwd()
    os.chdir(scratch)          # the chart page is written to the working folder
    try:
        best = None
        for _ in range(max(1, args.rounds)):
            times = one_round(selvane, utils, log, name, scratch)
            if best is None or sum(t for _, t, _ in times) < sum(t for _, t, _ in best):
                best = times
        dispatch = {}
        for label, workers in (("in this process", "1"), ("figure workers", None)):
            dispatch[label] = min(dispatch_round(selvane, utils, log, name, scratch, workers)
                                  for _ in range(max(1, args.rounds)))
    finally:
        os.chdir(cwd)
        shutil.rmtree(scratch, ignore_errors=True)

    total = sum(t for _, t, _ in best)
    print(f"log: {origin}")
    print(f"{'step':<48} {'images':>6} {'seconds':>9}")
    for label, seconds, images in best:
        print(f"{label:<48} {images:>6} {seconds:>9.3f}")
    print(f"{'total':<48} {sum(i for _, _, i in best):>6} {total:>9.3f}")
    print()
    print(f"{'plotStrategyFigure (whole dispatch)':<48} {'':>6} {'seconds':>9}")
    for label, seconds in dispatch.items():
        print(f"{label:<48} {'':>6} {seconds:>9.3f}")


if __name__ == "__main__":
    main()
