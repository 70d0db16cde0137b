"""Daily trading tables against one bulk read of the rows each of them reads.

Runs every builder of the daily trading tables in its default mode, without
storing, beside the database read of the rows it needs (one read through the
database object: every stock's bars of the sessions, or every row of the
table in the window), and prints a table of the median wall times and their
ratio.  The goal is a ratio within 3.

    python3 tools/market_gen.py --size demo --url sqlite:////tmp/demo.db --home /tmp/demohome
    QUORVEL_DB_URL=sqlite:////tmp/demo.db QUORVEL_HOME=/tmp/demohome \\
        QUORVEL_START_DATE=20180101 python3 bench/bench_trading.py [--repeat 3]

The ladder is timed on its walk back with no stored list (every session of the
walk recomputed from the bars: the most expensive path); its bulk read is the
bars of the sessions the walk visits.
"""
from __future__ import annotations

import argparse
import datetime as dt
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
if os.path.dirname(HERE) not in sys.path:
    sys.path.insert(0, os.path.dirname(HERE))

from quorvel.dataManagement import tabulon  # noqa: E402
from quorvel.tradeStrategy import selvane  # noqa: E402
from quorvel.utils import utils  # noqa: E402

sys.path.insert(0, HERE)
from bench_fanout import timed  # noqa: E402  (median seconds of repeated calls)


class _Quiet:
    def __getattr__(self, level):
        return lambda text: None


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=3, help="runs per measurement (median)")
    parser.add_argument("--window", type=int, default=60, help="sessions of the change ranks")
    args = parser.parse_args(argv)

    # Earlier strategy logs must not shorten the ladder's walk: a fresh folder.
    utils.update_strategy_logs_dir = tempfile.mkdtemp(prefix="bench-trading-") + os.sep
    utils.logger = _Quiet()
    pub = selvane.publishStrategy(save_json=False)
    db = tabulon.tabulon()
    cal = utils.sh_calendar
    day = pub.use_date
    day_dt = dt.datetime.strptime(day, "%Y%m%d")

    def sessions_back(n):
        return cal.session_offset(day, -(n - 1)).strftime("%Y%m%d")

    ladder_first = sessions_back(7)
    rank_start = cal.session_offset(day, -(args.window - 1)).to_pydatetime()
    hold_start = cal.session_offset(day, -89).to_pydatetime()
    rows = [
        ("getTradeDistributionTable()",
         lambda: pub.getTradeDistributionTable(save_file=False),
         lambda: db.getStockTradeDayInfoSqlalchemy("", day, day)),
        ("getStockLadderTable() walk back",
         lambda: pub.getStockLadderTable(save_file=False),
         lambda: db.getStockTradeDayInfoSqlalchemy("", ladder_first, day)),
        ("getStockHoldNumberChangeTable()",
         lambda: pub.getStockHoldNumberChangeTable(save_file=False),
         lambda: db.loadTableContentByDate("stock_hold_number", hold_start, day_dt)),
    ]
    for table in ("stock_trade_day", "stock_industry_trade_day", "stock_concept_trade_day",
                  "future_trade_day", "index_trade_day"):
        rows.append((f"getTradeDayChangeRankBetweenDate({table}, {args.window} sessions)",
                     lambda t=table: pub.getTradeDayChangeRankBetweenDate(t, rank_start, day_dt),
                     lambda t=table: db.loadTableContentByDate(t, rank_start, day_dt)))

    print(f"trade date {day}, {len(pub.stock_code_name)} listed stocks, median of {args.repeat}")
    print(f"{'builder (default mode)':62} {'builder s':>10} {'bulk read s':>12} {'ratio':>7}")
    devnull = open(os.devnull, "w")
    for name, build, bulk in rows:
        stdout, stderr = sys.stdout, sys.stderr
        sys.stdout = sys.stderr = devnull  # progress bars and console lines
        try:
            bulk()  # warm the database cache for both
            t_bulk = timed(bulk, args.repeat)
            t_build = timed(build, args.repeat)
        finally:
            sys.stdout, sys.stderr = stdout, stderr
        print(f"{name:62} {t_build:10.3f} {t_bulk:12.3f} {t_build / t_bulk:7.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
