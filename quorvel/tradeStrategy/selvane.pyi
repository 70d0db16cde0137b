"""Strategy module: strategy classes, result tables and the publication run."""
from concurrent.futures import ProcessPoolExecutor as ProcessPoolExecutor
from concurrent.futures import ThreadPoolExecutor as ThreadPoolExecutor
from concurrent.futures import as_completed as as_completed
from datetime import datetime as datetime
from typing import Any, Optional, Union

import pandas as pd

from quorvel.dataManagement import tabulon as tabu
from quorvel.utils import utils as utils

my_color: Any
my_style: dict


class baseStrategy:
    tabu: Any
    stock_code_name: pd.DataFrame
    stock_code_name_all: pd.DataFrame
    use_date: str
    use_datetime: datetime
    save_json: Any
    use_st_stock: bool
    exclude_concepts: dict
    exclude_indexes: dict
    new_stock_dict: dict
    st_stock_dict: dict
    delist_stock_dict: dict
    suspended_stock_list: list
    strategy_json: dict
    has_strategy_file: bool
    json_file_name: str
    load_json_file: str
    non_serializable_attrs: list
    update_json: dict
    has_update_file: bool

    def __init__(self, save_json: Any = True, strategy_date: str = ...) -> None: ...
    def __getstate__(self) -> dict: ...
    def __setstate__(self, state: dict) -> None: ...
    def reset(self, use_date: str) -> None: ...
    def checkDatabaseTableUpdate(self) -> None: ...
    def dumpJsonToFile(self) -> None: ...
    def getStockNameByCode(self, stock_code: str) -> str: ...
    def getAllDelistStock(self) -> dict: ...
    def getAllStStock(self) -> dict: ...
    def getAllNewStock(self, new_thr: int = 90) -> dict: ...
    def isNewStock(self, stock_code: str, new_thr: int = 90) -> bool: ...
    def isDelistStock(self, stock_tag: str) -> bool: ...
    def isStStock(self, stock_tag: str) -> bool: ...
    def isUpLimit(self, stock_code: str, close: float, pre_close: float,
                  stock_name: str = '0') -> bool: ...
    def isDownLimit(self, stock_code: str, close: float, pre_close: float,
                    stock_name: str = '0') -> bool: ...
    def listIntersection(self, data_list: Optional[list] = None, *args: Any) -> list: ...
    def listUnion(self, data_list: Optional[list] = None, *args: Any) -> list: ...
    def strategyCount(self, data: Optional[dict] = None, **kwargs: list) -> pd.DataFrame: ...


class publishStrategy(baseStrategy):
    """网络发布策略：市场情况表"""
    has_update_file: bool
    update_json: dict
    def __init__(self, save_json: Any = True) -> None: ...
    def reset(self, use_date: str) -> None: ...
    def getStockProperty_(self, trade_day_len: int = 60, use_st_stock: bool = False,
                          num_tr: int = 15, save_file: bool = True,
                          input_codes: Optional[list] = None
                          ) -> Union[bool, tuple[dict, dict], tuple[pd.DataFrame, pd.DataFrame]]: ...
    def stockSingleStockProperty(self, stock_code: str, stock_name: str, start_date: str,
                                 end_date: str, multi_type: str = "single") -> dict: ...
    def getStockProperty(self, trade_day_len: int = 60, use_st_stock: bool = False,
                         num_tr: int = 15, save_file: bool = False, multi_type: str = "thread",
                         workers: int = 12, input_codes: Optional[list] = None
                         ) -> Union[bool, tuple[dict, dict], tuple[pd.DataFrame, pd.DataFrame]]: ...
    def getStockWavePriceRatio(self, trade_day_len: int = 60, use_st_stock: bool = False,
                               num_tr: int = 15, save_file: bool = True,
                               multi_type: str = "process", workers: int = 12, max_depth: int = 1
                               ) -> Union[bool, tuple[dict, dict],
                                          tuple[pd.DataFrame, pd.DataFrame]]: ...
    def getSingleStockWavePriceRatio(self, stock_code: str, start_date: str, end_date: str,
                                     max_depth: int = 1, multi_type: str = "single"
                                     ) -> tuple[list[dict], list[dict]]: ...


def getStrategyDataAndImg_new() -> None: ...
