"""Moving-average crossover backtest of one stock on backward-adjusted daily bars.

Importing the module builds ``my_tabu``, its database access object, so the
database must be reachable at import.
"""
from datetime import datetime as datetime
from typing import Any, ClassVar

import backtrader as bt
import matplotlib.pyplot as plt
import pandas as pd
import quorvel.dataManagement.tabulon as tabu

my_tabu: tabu.tabulon

def getStockTradeData(stock_code: str, start_date: str, end_date: str) -> "pd.DataFrame":
    """One stock's backward-adjusted daily bars: columns date, open, high, low,
    close, volume, indexed by trading day; dates as 'YYYYMMDD' texts, both ends
    included.  Raises ValueError naming the stock and the range when the
    database holds no bars or no adjustment factors for them."""
    ...

class myStrategy(bt.Strategy):
    """主策略程序"""

    params: ClassVar[Any]  # (("ma_period", 20), ("print_log", False))
    order: Any
    buyprice: float | None
    buycomm: float | None
    bar_executed: int
    sma: Any

    def __init__(self) -> None: ...
    def log(self, txt: object, dt: Any = None, do_print: bool = False) -> None: ...
    def notify_order(self, order: Any) -> None: ...
    def notify_trade(self, trade: Any) -> None: ...
    def next(self) -> None: ...
    def stop(self) -> None: ...

def rewindle() -> None:
    """Backtests the 20-day moving-average strategy on stock 000001 from
    2018-01-01 to 2024-06-20 (1000000 of cash, commission rate 0.0003), prints
    the result and plots the run: in a window, or, where there is no display,
    as ``<image directory>/rewindle_000001.png``."""
    ...
