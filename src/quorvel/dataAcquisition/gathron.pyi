"""Web data fetchers of the East Money service (compiled module).

Each fetcher sends GET requests to one of the service's JSON endpoints and
returns the reply as a new pandas DataFrame; ``test`` prints the convertible-
bond quotes of both markets (``python -m quorvel fetchtest``).

Module globals, bound at import in this order and looked up by the functions
at every call (so they may be replaced, e.g. in tests): ``pd``, ``requests``,
``utils`` (``quorvel.utils.utils``; only ``latest_trade_day`` is read),
``code_id_map_em`` (the stock-code to market-number map: akshare's
``stock_hist_em.code_id_map_em`` where akshare still exports it, otherwise the
module's own reading of the A-share quote list, Beijing stocks included), ``demjson``
(akshare's lenient JSON decoder), ``datetime`` (the class), ``math``.

Settings: the dict ``settings``, read at every call and filled at import from
the environment (variable in brackets, then the default):

- ``datacenter_host`` [QUORVEL_EM_DATACENTER_HOST] https://datacenter-web.eastmoney.com
- ``securities_host`` [QUORVEL_EM_SECURITIES_HOST] https://datacenter.eastmoney.com
- ``quote_host`` [QUORVEL_EM_QUOTE_HOST] http://push2.eastmoney.com
- ``quote_list_host`` [QUORVEL_EM_QUOTE_LIST_HOST] https://{prefix}.push2.eastmoney.com
  ("{prefix}" becomes 89 for Shanghai, 38 for Shenzhen; a value without it
  serves both markets)
- ``history_quote_host`` [QUORVEL_EM_HISTORY_QUOTE_HOST] https://push2his.eastmoney.com
- ``quote_ut`` [QUORVEL_EM_QUOTE_UT] and ``quote_list_ut`` [QUORVEL_EM_QUOTE_LIST_UT]:
  the access tokens of the quote and quote-list services
- ``code_map_ut`` [QUORVEL_EM_CODE_MAP_UT]: the token of the A-share list read
  by the module's own ``code_id_map_em`` (quote-list host, prefix 80)
- ``timeout`` [QUORVEL_EM_TIMEOUT] 30.0: time limit in seconds of every request
  not given an explicit ``timeout`` argument ("none": no limit); it bounds the
  whole request, reply body included, not only each read
- ``max_pages`` [QUORVEL_EM_MAX_PAGES] 500: most pages a paged fetch follows; a
  reply reporting more raises ValueError after the count request

Each host value holds scheme and host (and optionally a port).

Arguments that go into the service's filter expressions (``trade_date``,
``symbol``) may hold only ASCII letters, digits, '.' and '-'; anything else
raises ValueError before any request, as does an index symbol without a
market marker.  A reply whose HTTP status is not a success raises
``requests.HTTPError`` naming the status and the address (without its query).
A reply that has no rows (``result`` null, 0 pages, a market without bonds)
gives an empty table with the result's columns (the index k-lines and
dividends: an empty table without columns); a malformed reply (not JSON,
missing members, a k-line reply not wrapped in the callback that was sent)
raises, and so does a page of a paged fetch that comes back without rows.
"""
import math as math
import types
from datetime import datetime as datetime
from typing import Any, Callable, Dict, Optional

import pandas as pd
import requests as requests

utils: types.ModuleType
code_id_map_em: Callable[[], Dict[str, Any]]
demjson: types.ModuleType
settings: Dict[str, Any]

def stock_zh_index_daily_em(symbol: str = "csi931151", start_date: str = "19900101",
                            end_date: str = "20500101") -> pd.DataFrame: ...
def rzrq_history(mode: Any = "new") -> pd.DataFrame: ...
def stock_all_rzrq_date(trade_date: Any = "2024-05-31") -> pd.DataFrame: ...
def stock_rzrq_detail(mode: Any = "new", symbol: Any = "000001") -> pd.DataFrame: ...
def hsgt_history(mode: Any = "new") -> pd.DataFrame: ...
def stock_all_hsgt_date(trade_date: Any = "2024-05-31") -> pd.DataFrame: ...
def stock_hsgt_detail(mode: Any = "new", symbol: str = "000001") -> pd.DataFrame: ...
def stock_zh_a_gdhs_detail_em(symbol: str = "000001.SZ") -> pd.DataFrame: ...
def stock_finance_mfd_quarter_em(symbol: str = "688235.SH",
                                 timeout: Optional[float] = None) -> pd.DataFrame: ...
def stock_finance_mfd_report_em(symbol: str = "688235.SH",
                                timeout: Optional[float] = None) -> pd.DataFrame: ...
def stock_individual_info_em(symbol: str = "688235",
                             timeout: Optional[float] = None) -> pd.DataFrame: ...
def stock_fhps_detail_em(symbol: str = "300073") -> pd.DataFrame: ...
def kzz_sh_trade_day_info_em() -> pd.DataFrame: ...
def kzz_sz_trade_day_info_em() -> pd.DataFrame: ...
def kzz_trade_day_info_em() -> pd.DataFrame: ...
def kzz_basic_info_em() -> pd.DataFrame: ...
def test() -> None: ...
