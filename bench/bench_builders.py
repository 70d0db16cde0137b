"""Each stock character builder in its default mode beside one bulk SELECT of
the rows it reads.

For getStockProperty (thread pool), getStockProperty_ (one market read) and
getStockWavePriceRatio (process pool) it times the builder over the listed
stocks with save_file False, and one plain SELECT into pandas of what that
builder reads: the daily bars of its window (per-year tables), and for the
wave builder also the adjustment factors.  It prints the wall times and the
ratio builder / SELECT.

Run it against a generated market, for example the demo one on SQLite:

    python3 tools/market_gen.py --size demo --url sqlite:////tmp/demo/q.db --home /tmp/demo
    QUORVEL_DB_URL=sqlite:////tmp/demo/q.db QUORVEL_HOME=/tmp/demo \\
        python3 bench/bench_builders.py [--workers 12] [--repeat 3] [--only getStockProperty]

or on MariaDB (tools/mariadb_harness.py start DIR prints the URL to use).
"""
from __future__ import annotations

import argparse
import datetime as dt
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
if os.path.dirname(HERE) not in sys.path:
    sys.path.insert(0, os.path.dirname(HERE))

import pandas as pd  # noqa: E402
from sqlalchemy import select  # noqa: E402

from quorvel.dataAcquisition import models  # noqa: E402
from quorvel.tradeStrategy import selvane  # noqa: E402
from quorvel.utils import utils  # noqa: E402
from benchutil import timed  # noqa: E402


def window(use_date: str, days: int) -> tuple[str, str]:
    cal = utils.sh_calendar
    end = use_date if cal.is_session(use_date) else \
        cal.date_to_session(use_date, "previous").strftime("%Y%m%d")
    return cal.session_offset(end, -(days - 1)).strftime("%Y%m%d"), end


def bulk_select(start: str, end: str, factors: bool) -> int:
    """One SELECT per year table of the window's bars (and of the factor
    table), read into pandas; returns the number of rows."""
    lo = dt.datetime.strptime(start, "%Y%m%d").date()
    hi = dt.datetime.strptime(end, "%Y%m%d").date()
    rows = 0
    with models.engine.connect() as conn:
        for year in range(lo.year, hi.year + 1):
            table = models.trade_day_table(year)
            stmt = select(table.__table__).where(table.__table__.c.date.between(lo, hi))
            rows += len(pd.read_sql(stmt, conn))
        if factors:
            rows += len(pd.read_sql(select(models.stock_fq_factor.__table__), conn))
    return rows


# builder, its keyword arguments in default mode, window length, reads factors
BUILDERS = [
    ("getStockProperty", {"save_file": False}, 60, False),
    ("getStockProperty_", {"save_file": False}, 60, False),
    ("getStockWavePriceRatio", {"save_file": False}, 60, True),
]


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workers", type=int, default=12)
    parser.add_argument("--repeat", type=int, default=1, help="runs per builder (median)")
    parser.add_argument("--only", action="append", help="builder name (repeatable)")
    args = parser.parse_args(argv)

    strategy = selvane.publishStrategy(save_json=False)
    backend = models.engine.url.get_backend_name()
    print(f"database: {backend}   stocks listed: {len(strategy.stock_code_name)}   "
          f"workers: {args.workers}")
    print()
    print(f"{'builder':<26}{'mode':<9}{'builder s':>10}{'SELECT s':>10}{'rows':>10}{'ratio':>8}")
    for name, kwargs, days, factors in BUILDERS:
        if args.only and name not in args.only:
            continue
        call = dict(kwargs, trade_day_len=days)
        if name != "getStockProperty_":
            call["workers"] = args.workers
        mode = {"getStockProperty": "thread", "getStockWavePriceRatio": "process"}.get(name, "-")
        start, end = window(strategy.use_date, days)
        rows = bulk_select(start, end, factors)
        t_select = timed(lambda: bulk_select(start, end, factors), args.repeat)
        t_builder = timed(lambda: getattr(strategy, name)(**call), args.repeat)
        print(f"{name:<26}{mode:<9}{t_builder:>10.2f}{t_select:>10.2f}{rows:>10}"
              f"{t_builder / t_select:>8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
