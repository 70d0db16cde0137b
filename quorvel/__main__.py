"""Command-line launchers for the main jobs of the compiled modules.

An extension module cannot be run with ``python -m``, so each module's main
job is started here: ``python -m quorvel publish`` (or the console script
``quorvel-publish``), ``dbtest``, ``fetchtest`` and ``backtest``.
"""
import sys


def publish():
    """The daily publication run: compute, store and draw the day's tables."""
    from quorvel.tradeStrategy import selvane
    selvane.getStrategyDataAndImg_new()


def dbtest():
    """The database module's own check: prints one futures close."""
    from quorvel.dataManagement import tabulon
    tabulon.test()


def fetchtest():
    """The fetch module's own check: prints the convertible-bond table."""
    from quorvel.dataAcquisition import gathron
    gathron.test()


def backtest():
    """The fixed moving-average backtest."""
    from quorvel.dataBacktest import rewindle
    rewindle.rewindle()


_JOBS = {"publish": publish, "dbtest": dbtest, "fetchtest": fetchtest, "backtest": backtest}


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1 or argv[0] not in _JOBS:
        print("usage: python -m quorvel {" + ",".join(_JOBS) + "}", file=sys.stderr)
        return 2
    _JOBS[argv[0]]()
    return 0


if __name__ == "__main__":
    sys.exit(main())
