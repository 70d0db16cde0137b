"""Each daily trading table builder in its default mode beside one bulk SELECT
of the rows it reads.

Times every builder of the daily trading tables with save_file False, and one
plain SELECT into pandas of what that builder reads: every stock's bars of
its sessions (per-year tables), or the rows of its table in its window.  It
prints the median wall times and the ratio builder / SELECT (goal: within 3).

    python3 tools/market_gen.py --size demo --url sqlite:////tmp/demo/q.db --home /tmp/demo
    QUORVEL_DB_URL=sqlite:////tmp/demo/q.db QUORVEL_HOME=/tmp/demo \\
        python3 bench/bench_trading.py [--repeat 3] [--window 60]

The ladder is timed on its walk back with no stored list (every session of the
walk recomputed from the bars, the most expensive path); its SELECT is the
bars of the sessions that walk visits.
"""
from __future__ import annotations

import argparse
import datetime as dt
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
for folder in (os.path.dirname(HERE), HERE):
    if folder not in sys.path:
        sys.path.insert(0, folder)

import pandas as pd  # noqa: E402
from sqlalchemy import select  # noqa: E402

from bench_builders import bulk_select, timed  # noqa: E402
from quorvel.dataAcquisition import models  # noqa: E402
from quorvel.tradeStrategy import selvane  # noqa: E402
from quorvel.utils import utils  # noqa: E402


class _Quiet:
    def __getattr__(self, level):
        return lambda text: None


def select_table(name: str, lo: dt.datetime, hi: dt.datetime) -> int:
    """One SELECT of a table's rows dated within [lo, hi], read into pandas."""
    table = getattr(models, name).__table__
    with models.engine.connect() as conn:
        stmt = select(table).where(table.c.date.between(lo.date(), hi.date()))
        return len(pd.read_sql(stmt, conn))


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=3, help="runs per measurement (median)")
    parser.add_argument("--window", type=int, default=60, help="sessions of the change ranks")
    args = parser.parse_args(argv)

    # Earlier strategy logs must not shorten the ladder's walk: a fresh folder.
    utils.update_strategy_logs_dir = tempfile.mkdtemp(prefix="bench-trading-") + os.sep
    utils.logger = _Quiet()
    pub = selvane.publishStrategy(save_json=False)
    cal = utils.sh_calendar
    day = pub.use_date
    day_dt = dt.datetime.strptime(day, "%Y%m%d")

    def back(n):
        return cal.session_offset(day, -(n - 1)).to_pydatetime()

    rank_start = back(args.window)
    rows = [
        ("getTradeDistributionTable()", "thread",
         lambda: pub.getTradeDistributionTable(save_file=False),
         lambda: bulk_select(day, day, False)),
        ("getStockLadderTable() walk back", "-",
         lambda: pub.getStockLadderTable(save_file=False),
         lambda: bulk_select(back(7).strftime("%Y%m%d"), day, False)),
        ("getStockHoldNumberChangeTable()", "-",
         lambda: pub.getStockHoldNumberChangeTable(save_file=False),
         lambda: select_table("stock_hold_number", back(90), day_dt)),
        (f"getTradeDayChangeRank(stock_trade_day)", "-",
         lambda: pub.getTradeDayChangeRankBetweenDate("stock_trade_day", rank_start, day_dt),
         lambda: bulk_select(rank_start.strftime("%Y%m%d"), day, False)),
    ]
    for table in ("stock_industry_trade_day", "stock_concept_trade_day", "future_trade_day",
                  "index_trade_day"):
        rows.append((f"getTradeDayChangeRank({table})", "-",
                     lambda t=table: pub.getTradeDayChangeRankBetweenDate(t, rank_start, day_dt),
                     lambda t=table: select_table(t, rank_start, day_dt)))

    backend = models.engine.url.get_backend_name()
    print(f"database: {backend}   trade date: {day}   stocks listed: {len(pub.stock_code_name)}"
          f"   rank window: {args.window} sessions   median of {args.repeat}")
    print()
    print(f"{'builder':<48}{'mode':<8}{'builder s':>10}{'SELECT s':>10}{'ratio':>8}")
    devnull = open(os.devnull, "w")
    for name, mode, build, bulk in rows:
        stdout, stderr = sys.stdout, sys.stderr
        sys.stdout = sys.stderr = devnull  # progress bars and console lines
        try:
            bulk()  # warm the database cache for both
            t_select = timed(bulk, args.repeat)
            t_build = timed(build, args.repeat)
        finally:
            sys.stdout, sys.stderr = stdout, stderr
        print(f"{name:<48}{mode:<8}{t_build:>10.3f}{t_select:>10.3f}{t_build / t_select:>8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
