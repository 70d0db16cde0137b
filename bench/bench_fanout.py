"""Cost of the process-pool fan-out of the result builders against the thread pool.

Runs one minimal builder on the shared result-builder frame (the probe builder:
one daily-bar read per stock over a window, a limit-up count) over every listed
stock, in 'thread' and in 'process' mode (and 'single' with --single), and
prints a table of wall times and per-task costs.  It also measures the parts a
process task pays on top of a thread task: pickling the strategy object that
the bound worker carries, unpickling it (the database object opens a new
cursor), and a private engine and session created and released.

Run it against a generated market, for example the demo one:

    QUORVEL_HOME=~/.quorvel python3 bench/bench_fanout.py [--workers 12] [--days 60]
        [--limit N] [--single]

QUORVEL_DB_URL and QUORVEL_HOME select the database and the update logs as
everywhere else in quorvel.
"""
from __future__ import annotations

import argparse
import os
import pickle
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
if os.path.dirname(HERE) not in sys.path:
    sys.path.insert(0, os.path.dirname(HERE))

from quorvel import _testing  # noqa: E402
from quorvel.dataAcquisition import models  # noqa: E402
from quorvel.tradeStrategy import selvane  # noqa: E402
from quorvel.utils import utils  # noqa: E402
from benchutil import timed  # noqa: E402


class FanoutProbe(selvane.baseStrategy):
    """A strategy with the probe builder attached."""


_testing.attach_probe_builder(FanoutProbe)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workers", type=int, default=12)
    parser.add_argument("--days", type=int, default=60, help="window length in sessions")
    parser.add_argument("--limit", type=int, default=0, help="only the first N listed stocks")
    parser.add_argument("--single", action="store_true", help="also time the plain loop")
    parser.add_argument("--repeat", type=int, default=1, help="runs per mode (median)")
    args = parser.parse_args(argv)

    strategy = FanoutProbe(save_json=False)
    try:
        strategy.checkDatabaseTableUpdate()
    except (RuntimeError, KeyError) as exc:
        print(f"note: {exc}; timing anyway as if the day were updated", file=sys.stderr)
        strategy.update_json = {"updated": True, "stock_trade_day": {"updated": True}}
    codes = strategy.stock_code_name["code"].tolist()
    if args.limit:
        codes = codes[: args.limit]
    n = len(codes)

    def run(mode):
        return lambda: strategy.probeBuilder(trade_day_len=args.days, multi_type=mode,
                                             workers=args.workers, input_codes=codes)

    modes = (["single"] if args.single else []) + ["thread", "process"]
    wall = {}
    for mode in modes:
        wall[mode] = timed(run(mode), args.repeat)

    # What one process task pays on top of a thread task.
    worker = strategy.probeWorker
    blob = pickle.dumps(worker)
    k = 20
    t_dump = timed(lambda: [pickle.dumps(worker) for _ in range(k)], 1) / k
    t_load = timed(lambda: [pickle.loads(blob) for _ in range(k)], 1) / k

    def private_engine():
        engine, session = models.create_engine_session()
        session.remove()
        engine.dispose()

    t_engine = timed(lambda: [private_engine() for _ in range(k)], 1) / k
    sample = codes[0]
    # The builder's window, for timing single worker calls.
    end = strategy.use_date
    cal = utils.sh_calendar
    end_day = end if cal.is_session(end) else cal.date_to_session(end, "previous").strftime("%Y%m%d")
    start_day = cal.session_offset(end_day, -(args.days - 1)).strftime("%Y%m%d")
    t_read_shared = timed(lambda: strategy.probeWorker(sample, sample, start_day, end_day,
                                                       "thread"), 5)
    t_read_private = timed(lambda: strategy.probeWorker(sample, sample, start_day, end_day,
                                                        "process"), 5)

    print(f"stocks: {n}   window: {args.days} sessions   workers: {args.workers}   "
          f"database: {models.engine.url.get_backend_name()}")
    print()
    print(f"{'mode':<10}{'wall s':>10}{'ms/task':>10}")
    for mode in modes:
        print(f"{mode:<10}{wall[mode]:>10.2f}{1000 * wall[mode] / n:>10.2f}")
    extra = wall["process"] - wall["thread"]
    print()
    print(f"process - thread: {extra:.2f} s in total, {1000 * extra / n:.2f} ms per task "
          f"(wall time over {args.workers} workers)")
    print()
    print("per-task parts measured in one process (ms, not divided by workers):")
    rows = [
        ("pickle strategy object (dumps)", 1000 * t_dump),
        ("unpickle it (loads, new cursor)", 1000 * t_load),
        ("private engine + session, released", 1000 * t_engine),
        ("worker call, shared session", 1000 * t_read_shared),
        ("worker call, private engine", 1000 * t_read_private),
    ]
    for label, value in rows:
        print(f"  {label:<38}{value:>10.3f}")
    print(f"  {'pickled size of one task (KiB)':<38}{len(blob) / 1024:>10.1f}")
    connect = max(t_read_private - t_read_shared, 0.0)
    extra_cpu = t_dump + t_load + connect
    print()
    print(f"extra work per process task: {1000 * extra_cpu:.3f} ms "
          f"(pickling {100 * (t_dump + t_load) / extra_cpu:.0f} %, "
          f"private engine and its first connection {100 * connect / extra_cpu:.0f} %); "
          f"the dumps part runs in the submitting process, one task after another")
    serial = n * t_dump
    print(f"pickling every task in the submitting process alone: {serial:.2f} s "
          f"({100 * serial / wall['process']:.0f} % of the process wall time, "
          f"{100 * serial / extra if extra > 0 else float('nan'):.0f} % of what process mode "
          f"adds over thread mode)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
