"""Table classes and database sessions of the quorvel market database.

The market database is filled by the data updater (or, for tests and the
demo, by ``tools/market_gen.py``); the analysis modules only read it, through
the names defined here.  How it is reached (``QUORVEL_DB_URL``,
``QUORVEL_DB_TIMEOUT``) is told in ``quorvel.dataAcquisition.connection``,
whose public names are re-exported here (``DB_URL``, ``shown_url()``, …).

The daily bars are stored in one table per calendar year,
``stock_trade_day_<year>``, with a class for every year from the year of
``QUORVEL_START_DATE`` up to the later of the current year and that of
``QUORVEL_LATEST_TRADE_DAY``, so every year of ``utils.year_list`` has a
class here.  This module does not import ``utils`` (``utils`` reads the
database through it).

Public names:

- ``engine``, and ``session``: scoped session (one session per thread) on it.
- ``read_engine``: the engine of the compiled readers' SELECT statements, on
  the same database with autocommit connections of its own pool (not
  exported by ``*``).
- ``conn``: raw DB-API connection to the same database with autocommit on, so
  raw statements sent on its cursors take effect at once.  It connects on
  first use and reconnects in a forked child process.
- ``create_engine_session()``: a new engine and a new scoped session on it,
  for process-pool workers (which ``remove()`` the session and ``dispose()``
  the engine after use).
- ``sqlalchemy`` and ``update`` re-exported; ``Base`` (declarative base).
- One table class per table, named exactly like the table, and the registry
  ``TABLES`` {table name: class}; ``trade_day_table(year)`` returns (creating
  when needed) the class of one per-year bar table; ``create_all(engine)``
  creates every registered table; ``QUARTER_FIGURES`` and ``REPORT_FIGURES``
  name the figures of the two financial tables.
"""
from __future__ import annotations

import atexit as _atexit
import datetime as _dt
import os as _os

import sqlalchemy
from sqlalchemy import update
from sqlalchemy import Boolean as _Boolean
from sqlalchemy import Column as _Column
from sqlalchemy import Date as _Date
from sqlalchemy import Double as _Double
from sqlalchemy import Index as _Index
from sqlalchemy import Integer as _Integer
from sqlalchemy import String as _String
from sqlalchemy import Text as _Text
from sqlalchemy.orm import DeclarativeBase as _DeclarativeBase
from sqlalchemy.orm import scoped_session as _scoped_session
from sqlalchemy.orm import sessionmaker as _sessionmaker

from quorvel.dataAcquisition import connection as _connection
from quorvel.dataAcquisition.connection import (DB_TIMEOUT, DB_TIMEOUT_SETTING, DB_URL,  # noqa: F401
                                                DatabaseSettingError, DatabaseURLError, check_url,
                                                connect_args, shown_host, shown_url,
                                                time_limits, timed_out, watch_server)


def _year_of(text: str | None, fallback: int) -> int:
    if text and len(text) >= 4 and text[:4].isdigit():
        return int(text[:4])
    return fallback


_this_year = _dt.date.today().year
START_YEAR: int = _year_of(_os.environ.get("QUORVEL_START_DATE"), 2018)
END_YEAR: int = max(START_YEAR, _this_year, _year_of(_os.environ.get("QUORVEL_LATEST_TRADE_DAY"), _this_year))


def create_engine_session():
    """Returns a new (engine, scoped session) pair on the market database."""
    new_engine = _connection.make_engine(DB_URL)
    return new_engine, _scoped_session(_sessionmaker(bind=new_engine))


engine, session = create_engine_session()   # engines connect lazily: importing never touches the server
read_engine = _connection.make_read_engine(engine)
if read_engine is not engine:
    # Idle read connections are closed before the interpreter exits, so the
    # server sees an orderly goodbye rather than a dropped socket.
    _atexit.register(read_engine.dispose)
conn = _connection.RawConnection(DB_URL)


# --------------------------------------------------------------------------- tables

class Base(_DeclarativeBase):
    pass


TABLES: dict = {}


def _register(cls):
    TABLES[cls.__tablename__] = cls
    return cls


_CODE = 16
_NAME = 64


def _define(name: str, doc: str, columns: dict):
    namespace = {"__tablename__": name, "__module__": __name__, "__qualname__": name, "__doc__": doc}
    namespace.update(columns)
    return _register(type(name, (Base,), namespace))


def _prices() -> dict:
    """The price columns of a daily bar, in their order."""
    return {name: _Column(_Double) for name in ("open", "high", "low", "close", "pre_close")}


class _StockName(sqlalchemy.types.TypeDecorator):
    """The name column of the stock lists, read as "" where a row holds none:
    a missing name is a gap in the data, not a reason to stop."""

    impl = _String
    cache_ok = True

    def process_result_value(self, value, dialect):
        return "" if value is None else value


def trade_day_table(year: int):
    """The class of table ``stock_trade_day_<year>``, defined on first request."""
    name = f"stock_trade_day_{int(year)}"
    cls = TABLES.get(name)
    if cls is None:
        cls = _define(name, f"Daily bars of every stock for {int(year)} (prices unadjusted).", {
            "__table_args__": (_Index(f"ix_{name}_date", "date"),),
            "code": _Column(_String(_CODE), primary_key=True, comment="6-digit stock code"),
            "date": _Column(_Date, primary_key=True, comment="trading day"),
            **_prices(),
            "volume": _Column(_Double, comment="shares traded"),
            "amount": _Column(_Double, comment="yuan traded"),
            "outstand_share": _Column(_Double, comment="shares in free float"),
        })
        globals()[name] = cls
    return cls


for _year in range(START_YEAR, END_YEAR + 1):
    trade_day_table(_year)


@_register
class stock_simple_info(Base):
    """One row per stock, delisted stocks included."""
    __tablename__ = "stock_simple_info"
    id = _Column(_Integer, primary_key=True, autoincrement=True)
    code = _Column(_String(_CODE), nullable=False, index=True)
    name = _Column(_StockName(_NAME))
    is_delist = _Column(_Boolean, default=False)


@_register
class stock_basic_info(Base):
    """Company profile of each stock; ``first_date`` is the listing date."""
    __tablename__ = "stock_basic_info"
    id = _Column(_Integer, primary_key=True, autoincrement=True)
    code = _Column(_String(_CODE), nullable=False, index=True)
    name = _Column(_StockName(_NAME))
    industry = _Column(_String(_NAME))
    province = _Column(_String(_NAME), index=True)
    first_date = _Column(_Date, index=True)
    total_share = _Column(_Double)
    outstand_share = _Column(_Double)
    main_business = _Column(_Text)
    key_products = _Column(_Text)


@_register
class stock_fq_factor(Base):
    """Cumulative adjustment factors, each row in force from its ``date`` on.

    forward-adjusted price = raw / qfq_factor; backward-adjusted = raw * hfq_factor."""
    __tablename__ = "stock_fq_factor"
    id = _Column(_Integer, primary_key=True, autoincrement=True)
    code = _Column(_String(_CODE), nullable=False, index=True)
    date = _Column(_Date)
    qfq_factor = _Column(_Double)
    hfq_factor = _Column(_Double)


def _board_bar_columns():
    return {
        "id": _Column(_Integer, primary_key=True, autoincrement=True),
        "code": _Column(_String(_CODE), nullable=False, index=True),
        "date": _Column(_Date, index=True),
        **_prices(),
        "change_ratio": _Column(_Double, comment="day's change in percent"),
        "volume": _Column(_Double),
        "amount": _Column(_Double),
    }


def _board_columns():
    """A board and its members: ``cons_stocks`` lists member codes joined by ','."""
    return {
        "id": _Column(_Integer, primary_key=True, autoincrement=True),
        "code": _Column(_String(_CODE), nullable=False, index=True),
        "name": _Column(_String(_NAME), index=True),
        "cons_stocks": _Column(_Text),
    }


stock_industry_basic_info = _define("stock_industry_basic_info",
                                    "Industry boards; ``cons_stocks`` lists member codes joined by ','.",
                                    _board_columns())
stock_concept_basic_info = _define("stock_concept_basic_info",
                                   "Concept boards (codes 'BKnnnn'); ``cons_stocks`` as for industries.",
                                   _board_columns())
stock_industry_trade_day = _define("stock_industry_trade_day", "Daily bars of the industry boards.",
                                   _board_bar_columns())
stock_concept_trade_day = _define("stock_concept_trade_day", "Daily bars of the concept boards.",
                                  _board_bar_columns())


def _named_bar_columns(**extra):
    """Daily bars of instruments that carry their name on every row."""
    return {
        "id": _Column(_Integer, primary_key=True, autoincrement=True),
        "code": _Column(_String(_CODE), nullable=False, index=True),
        "name": _Column(_String(_NAME)),
        "date": _Column(_Date, index=True),
        **_prices(),
        "volume": _Column(_Double),
        "amount": _Column(_Double),
        **extra,
    }


future_trade_day = _define("future_trade_day",
                           "Daily bars of futures (continuous contracts such as 'V0').",
                           _named_bar_columns(hold=_Column(_Double, comment="open interest")))
index_trade_day = _define("index_trade_day", "Daily bars of indexes, codes in 'market.code' form ('1.000001').",
                          _named_bar_columns())


@_register
class stock_hold_number(Base):
    """Shareholder counts, one row per stock and count end date (``date``)."""
    __tablename__ = "stock_hold_number"
    id = _Column(_Integer, primary_key=True, autoincrement=True)
    code = _Column(_String(_CODE), nullable=False, index=True)
    name = _Column(_String(_NAME))
    hold_focus = _Column(_String(_NAME))
    date = _Column(_Date, index=True)
    notice_date = _Column(_Date)
    holder_num = _Column(_Double)
    holder_num_ratio = _Column(_Double)
    avg_volume_pa = _Column(_Double)
    avg_volume_pa_ratio = _Column(_Double)
    price = _Column(_Double)
    avg_amount_pa = _Column(_Double)
    top_ten_ratio_total = _Column(_Double)
    top_ten_ratio_free = _Column(_Double)


QUARTER_FIGURES = (
    "eps_jb", "bps", "capital_reserve_ps", "unassign_profit_ps", "net_cash_ps",
    "total_operate_revenue", "gross_profit", "parent_net_profit", "kf_net_profit",
    "total_operate_revenue_tb", "parent_net_profit_tb", "kf_net_profit_tb",
    "total_operate_revenue_hb", "parent_net_profit_hb", "kf_net_profit_hb",
    "roe_jzc", "roe_zzc", "gross_profit_ratio", "net_profit_ratio",
)

REPORT_FIGURES = (
    "eps_jb", "eps_kf", "eps_xs", "bps", "capital_reserve_ps", "unassign_profit_ps", "net_cash_ps",
    "total_operate_revenue", "gross_profit", "parent_net_profit", "kf_net_profit",
    "total_operate_revenue_tb", "parent_net_profit_tb", "kf_net_profit_tb",
    "total_operate_revenue_hb", "parent_net_profit_hb", "kf_net_profit_hb",
    "roe_jzc", "roe_zzc", "gross_profit_ratio", "net_profit_ratio",
    "yszk_to_tor_ratio", "xsjxjl_to_tor_ratio", "jyjxjl_to_tor_ratio", "tax_rate",
    "current_ratio", "quick_ratio", "cash_flow_ratio", "debt_to_asset_ratio",
    "equity_multiplier", "equity_ratio", "zzc_zzts", "ch_zzts", "yszk_zzts",
    "zzc_zzl", "ch_zzl", "yszk_zzl",
)


def _financial_columns(with_notice: bool, figures) -> dict:
    cols = {
        "id": _Column(_Integer, primary_key=True, autoincrement=True),
        "code": _Column(_String(_CODE), nullable=False, index=True),
        "name": _Column(_String(_NAME)),
        "report_date": _Column(_Date, index=True),
    }
    if with_notice:
        cols["notice_date"] = _Column(_Date)
    return {**cols, **{figure: _Column(_Double) for figure in figures}}


stock_financial_quarter = _define(
    "stock_financial_quarter", "Single-quarter financial indicators; growth figures in percent.",
    _financial_columns(False, QUARTER_FIGURES))
stock_financial_report = _define(
    "stock_financial_report", "Report-period (cumulative) financial indicators; growth figures in percent.",
    _financial_columns(True, REPORT_FIGURES))


@_register
class stock_dividend_info(Base):
    """Dividend and share-distribution plans, one row per stock and report period."""
    __tablename__ = "stock_dividend_info"
    id = _Column(_Integer, primary_key=True, autoincrement=True)
    code = _Column(_String(_CODE), nullable=False, index=True)
    name = _Column(_String(_NAME))
    report_date = _Column(_Date, index=True)
    bonus_ratio = _Column(_Double, comment="bonus shares per 10")
    transfer_ratio = _Column(_Double, comment="transferred shares per 10")
    cash_dividend_ratio = _Column(_Double, comment="cash per 10 shares, yuan")
    cash_dividend_desc = _Column(_String(128))
    dividend_yield = _Column(_Double)
    eps = _Column(_Double)
    bps = _Column(_Double)
    total_shares = _Column(_Double)
    plan_notice_date = _Column(_Date)
    record_date = _Column(_Date)
    ex_date = _Column(_Date)
    notice_date = _Column(_Date)
    progress = _Column(_String(32))


def create_all(bind=None) -> None:
    """Creates every registered table that does not exist yet (default: the shared engine)."""
    Base.metadata.create_all(bind if bind is not None else engine)


__all__ = [
    "session", "conn", "create_engine_session", "sqlalchemy", "update",
    "Base", "TABLES", "trade_day_table", "create_all", "DatabaseURLError", "DatabaseSettingError",
    *TABLES.keys(),
]


# What a forked child inherited of its parent's connections: kept referenced
# and never used, so that neither a query nor a close (which a garbage-collected
# connection would send) ever reaches the server over a socket the parent
# still uses.
_inherited_from_parent: list = []


def _forget_inherited_connections() -> None:
    # Process pools fork on Linux.  The child starts with fresh sessions,
    # fresh pools and a fresh raw connection of its own.
    if session.registry.has():
        _inherited_from_parent.append(session.registry())
        session.registry.clear()
    for inherited in {engine, read_engine}:
        _inherited_from_parent.append(inherited.pool)
        inherited.dispose(close=False)
    _inherited_from_parent.append(conn.forget_inherited())


_os.register_at_fork(after_in_child=_forget_inherited_connections)

