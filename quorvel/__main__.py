"""Command-line launchers for the main jobs of the compiled modules.

An extension module cannot be run with ``python -m``, so each module's main
job is started here: ``python -m quorvel publish`` (or the console script
``quorvel-publish``), ``dbtest``, ``fetchtest`` and ``backtest``.

The jobs that read the market database first check that there is one at the
configured URL (``QUORVEL_DB_URL``, default ``<QUORVEL_HOME>/quorvel.db``): without
it they stop with a message saying how to make one, and create nothing (the
SQLite driver would otherwise leave an empty database file behind).  A URL
that SQLAlchemy cannot use stops them with a one-line message naming it.
"""
import os
import sys

# The table every market database holds: the list of stocks.
MARKET_TABLE = "stock_simple_info"


def _unusable_url():
    """Why the configured database URL cannot be used at all (None when it can)."""
    import sqlalchemy

    try:
        from quorvel.dataAcquisition import models  # noqa: F401  (makes its engine from the URL)
    except sqlalchemy.exc.ArgumentError as exc:
        # The models module went with its failed import, and its error class
        # with it: the error tells itself by the setting it names.
        if getattr(exc, "setting", None) != "QUORVEL_DB_URL":
            raise
        return str(exc)
    return None


def _market_problem():
    """Why the configured database holds no market (None when it holds one)."""
    import sqlalchemy
    from sqlalchemy.pool import NullPool
    from quorvel.dataAcquisition import models

    url = sqlalchemy.engine.make_url(models.DB_URL)
    shown = url.render_as_string(hide_password=True)
    if url.get_backend_name() == "sqlite" and not url.query.get("uri"):
        # Opening a missing SQLite file creates it: look before connecting.
        path = url.database
        if not path or path == ":memory:" or not os.path.isfile(path):
            return f"no market database was found at {shown} (no such file)"
    engine = sqlalchemy.create_engine(url, poolclass=NullPool)
    try:
        with engine.connect() as connection:
            found = sqlalchemy.inspect(connection).has_table(MARKET_TABLE)
    except sqlalchemy.exc.SQLAlchemyError as exc:
        cause = getattr(exc, "orig", None) or exc
        return f"the market database at {shown} cannot be opened: {cause}"
    finally:
        engine.dispose()
    if not found:
        return f"no market database was found at {shown} (it has no table {MARKET_TABLE})"
    return None


def _require_market() -> None:
    """Stops the job (exit status 1, a message on stderr) when there is no market."""
    unusable = _unusable_url()
    if unusable:
        raise SystemExit(f"quorvel: {unusable}.")
    problem = _market_problem()
    if problem:
        raise SystemExit(
            f"quorvel: {problem}.\n"
            "Make one with the generator of the source tree:\n"
            "    python tools/market_gen.py --size demo --url URL --home QUORVEL_HOME\n"
            "or set QUORVEL_DB_URL to the URL of an existing market database "
            "(default: <QUORVEL_HOME>/quorvel.db).")


def publish():
    """The daily publication run: compute, store and draw the day's tables."""
    _require_market()
    from quorvel.tradeStrategy import selvane
    selvane.getStrategyDataAndImg_new()


def dbtest():
    """The database module's own check: prints one futures close."""
    _require_market()
    from quorvel.dataManagement import tabulon
    tabulon.test()


def fetchtest():
    """The fetch module's own check: prints the convertible-bond table."""
    from quorvel.dataAcquisition import gathron
    gathron.test()


def backtest():
    """The fixed moving-average backtest."""
    _require_market()
    from quorvel.dataBacktest import rewindle
    rewindle.rewindle()


_JOBS = {"publish": publish, "dbtest": dbtest, "fetchtest": fetchtest, "backtest": backtest}


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1 or argv[0] not in _JOBS:
        print("usage: python -m quorvel {" + ",".join(_JOBS) + "}", file=sys.stderr)
        return 2
    # Ctrl-C and SIGTERM received during the job end it as the signal says
    # (KeyboardInterrupt, status 143), even when their exception was raised
    # where Python drops it (a finalizer, say) or another came out instead.
    from quorvel import _glue
    _glue.recording_signals(_JOBS[argv[0]])
    return 0


if __name__ == "__main__":
    sys.exit(main())
