"""Benchmark of the database access object's price readers and of the
adjustment kernel.

    QUORVEL_DB_URL=<url> QUORVEL_HOME=<home> python bench/bench_tabulon.py [--rounds N] [--limit N]

1. Kernel: forward, backward and both adjustments of synthetic whole
   histories (5,000 stocks x 750 bars, a few factor rows each), one call over
   all stocks; and, with a database, of every stock's stored whole history.
2. Reader (needs QUORVEL_DB_URL): the forward-adjusted bars of every listed
   stock for the last 60 sessions, one call per stock as the result builders
   make them, against plain ``pandas.read_sql`` of the same per-stock
   statements (the year tables of the window and the factor rows) in the same
   run: once with the statements built beforehand (the strictest baseline)
   and once built per stock, as a caller of read_sql would.  The raw reader is
   compared the same way.  Rounds alternate; the best round of each counts.
3. Value readers (needs QUORVEL_DB_URL): `getItemValue`, `getNameByTableCode`
   and `getStockNameByCode` one call at a time, first from one thread, then
   the same calls spread over 8 and 32 threads on one shared object.

The kernel is reached through the test-only module quorvel._testing
(tools/dev_build.sh builds it).  Prints one table; nothing is asserted.
"""
from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np
import pandas as pd

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if REPO not in sys.path:
    sys.path.insert(0, REPO)


def best_of(fn, rounds: int) -> float:
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def synthetic_history(stocks: int = 5000, bars: int = 750, seed: int = 1):
    rng = np.random.default_rng(seed)
    days = pd.bdate_range("2021-07-01", periods=bars).to_numpy().astype("datetime64[ns]").view("int64")
    bar_dates = np.tile(days, stocks)
    prices = [rng.uniform(2.0, 200.0, stocks * bars) for _ in range(4)]
    counts = rng.integers(1, 9, stocks)                  # 1..8 factor rows per stock
    fdates, foff = [], [0]
    for n in counts:
        picks = np.sort(rng.choice(bars, size=n, replace=False))[::-1]
        fdates.append(days[picks])
        foff.append(foff[-1] + n)
    fdates = np.concatenate(fdates)
    qfq = rng.uniform(1.0, 3.0, len(fdates))
    hfq = rng.uniform(1.0, 3.0, len(fdates))
    boff = np.arange(0, stocks * bars + 1, bars, dtype=np.uint64)
    return bar_dates, prices, boff, fdates, qfq, hfq, np.array(foff, dtype=np.uint64)


def kernel_rows(testing, data, label: str, rounds: int):
    bar_dates, prices, boff, fdates, qfq, hfq, foff = data
    out = []
    threads = os.cpu_count() or 1
    for fq in ("qfq", "hfq", "all"):
        for th in (1, threads):
            secs = best_of(lambda: testing.adjust_batch(fq, bar_dates, *prices, boff, fdates, qfq, hfq, foff,
                                                     threads=th), rounds)
            out.append((f"kernel {fq}, {label}, {th} thread{'s' if th > 1 else ''}",
                        f"{len(boff) - 1} stocks, {len(bar_dates):,} bars",
                        f"{secs * 1e3:.1f} ms", f"{secs / len(bar_dates) * 1e9:.1f} ns/bar"))
    return out


def stored_history(tbm, models, utils):
    """Every stock's stored bars (whole history) and factor rows, grouped by
    stock as the kernel takes them."""
    engine = models.session.bind
    frames = []
    for year in utils.year_list:
        name = "stock_trade_day_" + year
        if name not in models.TABLES:
            continue
        frames.append(pd.read_sql(f"SELECT code, date, open, high, low, close FROM {name}", engine))
    bars = pd.concat([f for f in frames if len(f)], ignore_index=True)
    bars["date"] = pd.to_datetime(bars["date"])
    bars = bars.sort_values(["code", "date"], kind="stable", ignore_index=True)
    factors = pd.read_sql("SELECT code, date, qfq_factor, hfq_factor FROM stock_fq_factor", engine)
    factors["date"] = pd.to_datetime(factors["date"])
    factors = factors.sort_values(["code", "date"], ascending=[True, False], kind="stable", ignore_index=True)
    codes = sorted(set(bars["code"]) & set(factors["code"]))
    bars = bars[bars["code"].isin(codes)].reset_index(drop=True)
    factors = factors[factors["code"].isin(codes)].reset_index(drop=True)
    boff = np.searchsorted(bars["code"].to_numpy(), codes + [chr(0x10FFFF)]).astype(np.uint64)
    boff[-1] = len(bars)
    foff = np.searchsorted(factors["code"].to_numpy(), codes + [chr(0x10FFFF)]).astype(np.uint64)
    foff[-1] = len(factors)
    return (bars["date"].to_numpy().view("int64"), [bars[c].to_numpy(float) for c in ("open", "high", "low", "close")],
            boff, factors["date"].to_numpy().view("int64"), factors["qfq_factor"].to_numpy(float),
            factors["hfq_factor"].to_numpy(float), foff)


def reader_rows(tbm, models, utils, rounds: int, limit: int | None):
    import sqlalchemy as sa

    db = tbm.tabulon()
    latest = utils.latest_trade_day
    start = pd.Timestamp(utils.sh_calendar.session_offset(latest, -59)).strftime("%Y%m%d")
    codes = list(db.getStockSimpleInfo()["code"])[:limit]
    engine = models.session.bind

    # The same statements the reader sends, built beforehand for the baseline.
    dist = utils.getDateDistribution(pd.Timestamp(start).to_pydatetime(), pd.Timestamp(latest).to_pydatetime())
    factor = models.TABLES["stock_fq_factor"]
    statements = []
    for code in codes:
        per = []
        for year, (lo, hi) in dist.items():
            t = models.TABLES[f"stock_trade_day_{year}"]
            per.append(sa.select(t).where(t.code == code, t.date.between(lo, hi)))
        per.append(sa.select(factor).where(factor.code == code))
        statements.append(per)

    def ours_qfq():
        for code in codes:
            db.getStockTradeDayInfoFq(code, "qfq", start, latest)

    def plain_qfq():
        for per in statements:
            for st in per:
                pd.read_sql(st, engine)

    def build(code):
        per = []
        for year, (lo, hi) in dist.items():
            t = models.TABLES[f"stock_trade_day_{year}"]
            per.append(sa.select(t).where(t.code == code, t.date.between(lo, hi)))
        return per

    def built_qfq():
        for code in codes:
            for st in build(code) + [sa.select(factor).where(factor.code == code)]:
                pd.read_sql(st, engine)

    def built_raw():
        for code in codes:
            for st in build(code):
                pd.read_sql(st, engine)

    def ours_raw():
        for code in codes:
            db.getStockTradeDayInfoSqlalchemy(code, start, latest)

    def plain_raw():
        for per in statements:
            for st in per[:-1]:
                pd.read_sql(st, engine)

    # Warm the pool and the statement caches.
    ours_qfq()
    plain_qfq()
    runs = (("plain_qfq", plain_qfq), ("ours_qfq", ours_qfq), ("built_qfq", built_qfq),
            ("plain_raw", plain_raw), ("ours_raw", ours_raw), ("built_raw", built_raw))
    results = {name: float("inf") for name, _ in runs}
    for _ in range(rounds):
        for name, fn in runs:
            t0 = time.perf_counter()
            fn()
            results[name] = min(results[name], time.perf_counter() - t0)
    n = len(codes)
    window = f"{n} stocks, {start}..{latest}"
    rows = []
    for label, ours, plain, built in (("getStockTradeDayInfoFq qfq", "ours_qfq", "plain_qfq", "built_qfq"),
                                      ("getStockTradeDayInfoSqlalchemy", "ours_raw", "plain_raw", "built_raw")):
        rows.append((label, window, f"{results[ours]:.2f} s ({results[ours] / n * 1e3:.2f} ms/call)",
                     f"x{results[ours] / results[plain]:.2f} / x{results[ours] / results[built]:.2f} of read_sql"))
        rows.append(("  read_sql, statements prebuilt", window,
                     f"{results[plain]:.2f} s ({results[plain] / n * 1e3:.2f} ms/stock)", ""))
        rows.append(("  read_sql, statements built per stock", window,
                     f"{results[built]:.2f} s ({results[built] / n * 1e3:.2f} ms/stock)", ""))
    return rows


def value_reader_rows(tbm, models, utils, rounds: int, limit: int | None, thread_counts=(1, 8, 32)):
    from concurrent.futures import ThreadPoolExecutor

    db = tbm.tabulon()
    stocks = db.getStockSimpleInfo()
    codes = list(stocks["code"])[:limit or 200] * 10
    day = pd.Timestamp(utils.sh_calendar.date_to_session(utils.latest_trade_day, "previous")).date()
    calls = {
        "getItemValue": lambda code: db.getItemValue(f"stock_trade_day_{day.year}", "close",
                                                      {"code": code, "date": day}),
        "getNameByTableCode": lambda code: db.getNameByTableCode("stock_simple_info", code),
        "getStockNameByCode": lambda code: db.getStockNameByCode(code),
    }
    rows = []
    for name, call in calls.items():
        for threads in thread_counts:
            pool = ThreadPoolExecutor(threads) if threads > 1 else None

            def run():
                if pool is None:
                    for code in codes:
                        call(code)
                else:
                    list(pool.map(call, codes))
            run()   # warm the pool and the statement caches
            secs = best_of(run, rounds)
            if pool is not None:
                pool.shutdown()
            rows.append((f"{name}, {threads} thread{'s' if threads > 1 else ''}", f"{len(codes)} calls",
                         f"{secs:.3f} s", f"{secs / len(codes) * 1e6:.0f} us/call"))
    return rows


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--limit", type=int, default=None, help="read only the first N listed stocks")
    parser.add_argument("--no-db-kernel", action="store_true", help="skip the kernel over the stored history")
    parser.add_argument("--threads", default="1,8,32", help="thread counts of the value readers")
    parser.add_argument("--no-kernel", action="store_true", help="skip every kernel measurement")
    args = parser.parse_args(argv)

    from quorvel import _testing as testing
    from quorvel.dataManagement import tabulon as tbm

    rows = [] if args.no_kernel else kernel_rows(testing, synthetic_history(), "synthetic", max(args.rounds, 5))
    if os.environ.get("QUORVEL_DB_URL"):
        from quorvel.dataAcquisition import models
        from quorvel.utils import utils
        if not (args.no_db_kernel or args.no_kernel):
            rows += kernel_rows(testing, stored_history(tbm, models, utils), "stored history", max(args.rounds, 5))
        rows += reader_rows(tbm, models, utils, args.rounds, args.limit)
        rows += value_reader_rows(tbm, models, utils, args.rounds, args.limit,
                                  [int(t) for t in args.threads.split(",")])
    else:
        rows.append(("reader", "skipped: QUORVEL_DB_URL not set", "", ""))

    widths = [max(len(r[i]) for r in rows) for i in range(4)]
    for r in rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    return 0


if __name__ == "__main__":
    sys.exit(main())
