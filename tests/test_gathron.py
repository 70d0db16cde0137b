"""The web data fetchers against a local stand-in of the East Money service.

Every host setting of ``gathron.settings`` points at a pytest-httpserver on
127.0.0.1, whose handlers answer with replies shaped like the service's:
data-center reports (``result.pages`` / ``result.data``), the JSONP k-line
reply, the nested quote reply and the quote lists (``data.total`` /
``data.diff``).  The server log gives every query in wire order.
"""
from __future__ import annotations

import copy
import datetime as dt
import gzip
import inspect
import json
import math
import pickle
import subprocess
import sys
import threading
import time
import types
from urllib.parse import parse_qsl

import pandas as pd
import pytest
import requests
from werkzeug.wrappers import Response

from quorvel.dataAcquisition import gathron

HOST_ROLES = ("datacenter_host", "securities_host", "quote_host", "quote_list_host",
              "history_quote_host")


# --------------------------------------------------------------------------- stand-in service


class Service:
    """Routes of the local server and the log of the queries it received."""

    def __init__(self, server):
        self.server = server

    def route(self, path, reply):
        """`reply(query_dict)` gives the JSON object (or, as str, the raw body),
        or a pair (HTTP status, that body)."""

        def handler(request):
            body = reply(dict(parse_qsl(request.query_string.decode(), keep_blank_values=True)))
            status = 200
            if isinstance(body, tuple):
                status, body = body
            if isinstance(body, str):
                return Response(body, status=status, content_type="text/plain")
            return Response(json.dumps(body, ensure_ascii=False), status=status,
                            content_type="application/json")

        self.server.expect_request(path).respond_with_handler(handler)

    def queries(self, path=None):
        """Queries received (lists of (key, value) pairs in wire order)."""
        return [parse_qsl(req.query_string.decode(), keep_blank_values=True)
                for req, _ in self.server.log if path is None or req.path == path]


@pytest.fixture
def service(httpserver, monkeypatch):
    base = httpserver.url_for("/").rstrip("/")
    for role in HOST_ROLES:
        monkeypatch.setitem(gathron.settings, role, base)
    monkeypatch.setattr(gathron, "utils", types.SimpleNamespace(latest_trade_day="20240531"))
    return Service(httpserver)


def datacenter(pages_rows, pages=None, page_key="pageNumber"):
    """A data-center report: `pages_rows[i]` are the records of page i+1."""

    def reply(q):
        page = int(q.get(page_key, "1"))
        rows = pages_rows[page - 1] if page <= len(pages_rows) else []
        if q.get("columns", "ALL") != "ALL":      # the service sends only the fields asked for
            asked = q["columns"].split(",")
            rows = [{f: v for f, v in rec.items() if f in asked} for rec in rows]
        return {"version": "x", "result": {"pages": len(pages_rows) if pages is None else pages,
                                           "data": rows, "count": 0},
                "success": True, "message": "ok", "code": 0}

    return reply


def records(pairs, dates, k, page, n, extra=True):
    """`n` records of page `page`: dates as date-time texts, fields before k as
    texts, later fields as distinct numbers, plus a field no map names."""
    out = []
    for row in range(n):
        rec = {}
        for pos, (field, _) in enumerate(pairs):
            if field in dates:
                rec[field] = f"2024-{page:02d}-{row + 1:02d} 00:00:00"
            elif pos < k:
                rec[field] = f"{field}{page}{row:02d}"
            else:
                rec[field] = page * 1000 + row * 100 + pos
        if extra:
            rec["UNUSED_FIELD"] = "dropped"
        out.append(rec)
    return out


def expected_cell(pairs, dates, k, field, page, row):
    pos = [f for f, _ in pairs].index(field)
    if field in dates:
        return dt.date(2024, page, row + 1)
    if pos < k:
        return f"{field}{page}{row:02d}"
    return page * 1000 + row * 100 + pos


# --------------------------------------------------------------------------- column maps

RZRQ_HISTORY = [("DIM_DATE", "date"), ("NEW", "hs300_close"), ("ZDF", "hs300_change_ratio"),
                ("RZYE", "rzye"), ("RZYEZB", "rzyezb"), ("RZMRE", "rzmre"), ("RZCHE", "rzche"),
                ("RZJME", "rzjme"), ("RQYE", "rqye"), ("RQYL", "rqyl"), ("RQMCL", "rqmcl"),
                ("RQCHL", "rqchl"), ("RQJMG", "rqjmg"), ("RZRQYE", "rzrqye")]
RZRQ_STOCK = [("SCODE", "code"), ("SECNAME", "name"), ("DATE", "date"), ("SPJ", "close"),
              ("ZDF", "change_ratio"), ("RZYE", "rzye"), ("RZYEZB", "rzyezb"), ("RZMRE", "rzmre"),
              ("RZCHE", "rzche"), ("RZJME", "rzjme"), ("RQYE", "rqye"), ("RQYL", "rqyl"),
              ("RQMCL", "rqmcl"), ("RQCHL", "rqchl"), ("RQJMG", "rqjmg"), ("RZRQYE", "rzrqye")]
HSGT_HISTORY = [("TRADE_DATE", "date"), ("NET_DEAL_AMT", "net_amount"), ("BUY_AMT", "buy_amount"),
                ("SELL_AMT", "sell_amount"), ("ACCUM_DEAL_AMT", "accum_net_amount"),
                ("INDEX_CLOSE_PRICE", "sse_index_close"),
                ("INDEX_CHANGE_RATE", "sse_index_change_ratio")]
_HOLDING = [("SECURITY_CODE", "code"), ("SECURITY_NAME", "name"), ("TRADE_DATE", "date"),
            ("CLOSE_PRICE", "close"), ("CHANGE_RATE", "change_rate"), ("HOLD_SHARES", "hold_volume"),
            ("HOLD_MARKET_CAP", "hold_amount"), ("FREE_SHARES_RATIO", "hold_volume_ratio"),
            ("ADD_SHARES_REPAIR", "add_volume")]
HSGT_ALL = _HOLDING + [("ADD_MARKET_CAP", "add_amount")]
HSGT_DETAIL = _HOLDING + [("PREDICT_AMC", "add_amount")]
GDHS = [("SECURITY_CODE", "code"), ("SECURITY_NAME_ABBR", "name"), ("HOLD_FOCUS", "hold_focus"),
        ("END_DATE", "date"), ("NOTICE_DATE", "notice_date"), ("HOLDER_TOTAL_NUM", "holder_num"),
        ("TOTAL_NUM_RATIO", "holder_num_ratio"), ("AVG_FREE_SHARES", "avg_volume_pa"),
        ("AVG_FREESHARES_RATIO", "avg_volume_pa_ratio"), ("PRICE", "price"),
        ("AVG_HOLD_AMT", "avg_amount_pa"), ("HOLD_RATIO_TOTAL", "top_ten_ratio_total"),
        ("FREEHOLD_RATIO_TOTAL", "top_ten_ratio_free")]
MFD_QUARTER = [("SECURITY_CODE", "code"), ("SECURITY_NAME_ABBR", "name"),
               ("REPORT_DATE", "report_date"), ("EPSJB", "eps_jb"), ("BPS", "bps"),
               ("PER_CAPITAL_RESERVE", "capital_reserve_ps"),
               ("PER_UNASSIGN_PROFIT", "unassign_profit_ps"), ("PER_NETCASH", "net_cash_ps"),
               ("TOTALOPERATEREVE", "total_operate_revenue"), ("GROSS_PROFIT", "gross_profit"),
               ("PARENTNETPROFIT", "parent_net_profit"), ("DEDU_PARENT_PROFIT", "kf_net_profit"),
               ("TOTALOPERATEREVETZ", "total_operate_revenue_tb"),
               ("PARENTNETPROFITTZ", "parent_net_profit_tb"), ("DPNP_YOY_RATIO", "kf_net_profit_tb"),
               ("YYZSRGDHBZC", "total_operate_revenue_hb"),
               ("NETPROFITRPHBZC", "parent_net_profit_hb"), ("KFJLRGDHBZC", "kf_net_profit_hb"),
               ("ROE_DILUTED", "roe_jzc"), ("JROA", "roe_zzc"),
               ("GROSS_PROFIT_RATIO", "gross_profit_ratio"), ("NET_PROFIT_RATIO", "net_profit_ratio")]
MFD_REPORT = [("SECURITY_CODE", "code"), ("SECURITY_NAME_ABBR", "name"),
              ("REPORT_DATE", "report_date"), ("NOTICE_DATE", "notice_date"), ("EPSJB", "eps_jb"),
              ("EPSKCJB", "eps_kf"), ("EPSXS", "eps_xs"), ("BPS", "bps"),
              ("MGZBGJ", "capital_reserve_ps"), ("MGWFPLR", "unassign_profit_ps"),
              ("MGJYXJJE", "net_cash_ps"), ("TOTALOPERATEREVE", "total_operate_revenue"),
              ("MLR", "gross_profit"), ("PARENTNETPROFIT", "parent_net_profit"),
              ("KCFJCXSYJLR", "kf_net_profit"), ("TOTALOPERATEREVETZ", "total_operate_revenue_tb"),
              ("PARENTNETPROFITTZ", "parent_net_profit_tb"), ("KCFJCXSYJLRTZ", "kf_net_profit_tb"),
              ("YYZSRGDHBZC", "total_operate_revenue_hb"), ("NETPROFITRPHBZC", "parent_net_profit_hb"),
              ("KFJLRGDHBZC", "kf_net_profit_hb"), ("ROEJQ", "roe_jzc"), ("ZZCJLL", "roe_zzc"),
              ("XSMLL", "gross_profit_ratio"), ("XSJLL", "net_profit_ratio"),
              ("YSZKYYSR", "yszk_to_tor_ratio"), ("XSJXLYYSR", "xsjxjl_to_tor_ratio"),
              ("JYXJLYYSR", "jyjxjl_to_tor_ratio"), ("TAXRATE", "tax_rate"), ("LD", "current_ratio"),
              ("SD", "quick_ratio"), ("XJLLB", "cash_flow_ratio"), ("ZCFZL", "debt_to_asset_ratio"),
              ("QYCS", "equity_multiplier"), ("CQBL", "equity_ratio"), ("ZZCZZTS", "zzc_zzts"),
              ("CHZZTS", "ch_zzts"), ("YSZKZZTS", "yszk_zzts"), ("TOAZZL", "zzc_zzl"),
              ("CHZZL", "ch_zzl"), ("YSZKZZL", "yszk_zzl")]

# --------------------------------------------------------------------------- data-center families

# name: (call, path, column pairs, date fields, k, paging keys, what selects the data)
# paging keys None: one request, no paging rule.  The last item holds the
# query items whose fault would fetch other data: the report, the filter with
# the call's argument, the sort order and, for one-request fetchers, the page
# size.  Which fields come back is checked by the stand-in service itself: it
# returns only the fields a query's `columns` names.
FAMILY = {
    "rzrq_history": (
        lambda g, mode: g.rzrq_history(mode), "/api/data/v1/get", RZRQ_HISTORY, {"DIM_DATE"}, 1,
        ["pageNumber", "pageNo", "p", "pageNum"],
        {"reportName": "RPTA_RZRQ_LSHJ", "sortColumns": "dim_date", "sortTypes": "-1"}),
    "stock_all_rzrq_date": (
        lambda g, mode: g.stock_all_rzrq_date(), "/api/data/v1/get", RZRQ_STOCK, {"DATE"}, 3,
        ["pageNumber", "pageNo", "p", "pageNum"],
        {"reportName": "RPTA_WEB_RZRQ_GGMX", "filter": "(DATE='2024-05-31')", "sortColumns": "RZJME"}),
    "stock_rzrq_detail": (
        lambda g, mode: g.stock_rzrq_detail(mode, symbol="600900"), "/api/data/v1/get", RZRQ_STOCK,
        {"DATE"}, 3, ["pageNumber", "pageNo", "p", "pageNum"],
        {"reportName": "RPTA_WEB_RZRQ_GGMX", "filter": '(scode="600900")', "sortColumns": "date"}),
    "hsgt_history": (
        lambda g, mode: g.hsgt_history(mode), "/api/data/v1/get", HSGT_HISTORY, {"TRADE_DATE"}, 1,
        ["pageNumber"],
        {"reportName": "RPT_MUTUAL_DEALHISTORY_NEW", "filter": '(MUTUAL_TYPE="005")',
         "sortColumns": "TRADE_DATE"}),
    "stock_all_hsgt_date": (
        lambda g, mode: g.stock_all_hsgt_date(), "/api/data/v1/get", HSGT_ALL, {"TRADE_DATE"}, 3,
        ["pageNumber"],
        {"reportName": "RPT_MUTUAL_STOCK_NORTHSTA",
         "filter": "(TRADE_DATE='2024-05-31')(INTERVAL_TYPE=\"1\")", "sortColumns": "ADD_MARKET_CAP"}),
    "stock_hsgt_detail": (
        lambda g, mode: g.stock_hsgt_detail(mode, symbol="600900"), "/api/data/v1/get", HSGT_DETAIL,
        {"TRADE_DATE"}, 3, ["pageNumber"],
        {"reportName": "RPT_MUTUAL_HOLDSTOCKNDATE_STA",
         "filter": '(SECURITY_CODE="600900")(INTERVAL_TYPE="1")', "sortColumns": "TRADE_DATE"}),
    "stock_zh_a_gdhs_detail_em": (
        lambda g, mode: g.stock_zh_a_gdhs_detail_em(), "/securities/api/data/v1/get", GDHS,
        {"END_DATE", "NOTICE_DATE"}, 5, None,
        {"reportName": "RPT_F10_EH_HOLDERNUM", "filter": '(SECUCODE="000001.SZ")',
         "sortColumns": "END_DATE", "sortTypes": "-1", "pageSize": "500"}),
    "stock_finance_mfd_quarter_em": (
        lambda g, mode: g.stock_finance_mfd_quarter_em(), "/securities/api/data/v1/get", MFD_QUARTER,
        {"REPORT_DATE"}, 3, None,
        {"reportName": "RPT_F10_QTR_MAINFINADATA", "filter": '(SECUCODE="688235.SH")',
         "sortColumns": "REPORT_DATE", "sortTypes": "-1", "pageSize": "25"}),
    "stock_finance_mfd_report_em": (
        lambda g, mode: g.stock_finance_mfd_report_em("000001.SZ"), "/securities/api/data/get",
        MFD_REPORT, {"REPORT_DATE", "NOTICE_DATE"}, 4, None,
        {"type": "RPT_F10_FINANCE_MAINFINADATA", "sty": "APP_F10_MAINFINADATA",
         "filter": '(SECUCODE="000001.SZ")', "st": "REPORT_DATE", "sr": "-1", "ps": "25"}),
}
MODED = ["rzrq_history", "stock_rzrq_detail", "hsgt_history", "stock_hsgt_detail"]
ALWAYS_ALL = ["stock_all_rzrq_date", "stock_all_hsgt_date"]
SINGLE = ["stock_zh_a_gdhs_detail_em", "stock_finance_mfd_quarter_em", "stock_finance_mfd_report_em"]


def selects(sent, wanted):
    """Every query of `sent` carries the items of `wanted`."""
    return all(wanted.items() <= dict(q).items() for q in sent)


def page_keys_sent(sent, keys):
    return [[dict(q)[key] for key in keys] for q in sent]


def check_table(df, pairs, dates, k, pages_rows):
    assert list(df.columns) == [c for _, c in pairs]
    assert list(df.index) == list(range(sum(pages_rows)))
    i = 0
    for page, n in enumerate(pages_rows, start=1):
        for row in range(n):
            for field, column in pairs:
                assert df.at[i, column] == expected_cell(pairs, dates, k, field, page, row), (column, i)
            i += 1
    for pos, (field, column) in enumerate(pairs):
        if field in dates:
            assert all(isinstance(v, dt.date) for v in df[column])
        elif pos >= k:
            assert pd.api.types.is_numeric_dtype(df[column]), column
        else:
            assert df[column].dtype == object, column


@pytest.mark.parametrize("name", MODED)
@pytest.mark.parametrize("mode", ["new", "all", "NEW", "", None])
def test_paging_by_mode(service, name, mode):
    call, path, pairs, dates, k, keys, wanted = FAMILY[name]
    pages = [records(pairs, dates, k, p, 2) for p in (1, 2, 3)]
    service.route(path, datacenter(pages))
    df = call(gathron, mode)
    sent = service.queries(path)
    assert selects(sent, wanted)
    if mode == "new":
        assert page_keys_sent(sent, keys + ["pageSize"]) == [["1"] * len(keys) + ["50"]]
        check_table(df, pairs, dates, k, [2])
    else:
        assert page_keys_sent(sent, keys) == [[str(p)] * len(keys) for p in (1, 1, 2, 3)]
        assert page_keys_sent(sent, ["pageSize"]) == [["500"]] * 4
        check_table(df, pairs, dates, k, [2, 2, 2])


@pytest.mark.parametrize("name", ALWAYS_ALL)
def test_all_stock_fetchers_always_page(service, name):
    call, path, pairs, dates, k, keys, wanted = FAMILY[name]
    pages = [records(pairs, dates, k, p, n) for p, n in ((1, 3), (2, 1))]
    service.route(path, datacenter(pages))
    df = call(gathron, None)
    sent = service.queries(path)
    assert selects(sent, wanted)
    assert page_keys_sent(sent, keys + ["pageSize"]) == [[str(p)] * len(keys) + ["500"] for p in (1, 1, 2)]
    check_table(df, pairs, dates, k, [3, 1])


@pytest.mark.parametrize("name", SINGLE)
def test_single_request_fetchers(service, name):
    call, path, pairs, dates, k, keys, wanted = FAMILY[name]
    page_key = "p" if "report" in name else "pageNumber"
    service.route(path, datacenter([records(pairs, dates, k, 1, 3)], pages=7, page_key=page_key))
    df = call(gathron, None)
    sent = service.queries(path)
    assert len(sent) == 1 and selects(sent, wanted) and dict(sent[0])[page_key] == "1"
    check_table(df, pairs, dates, k, [3])


# One table of conversion cases: a dash, null and a bad date in the reply
# become missing values, the row stays; codes keep their leading zeros.
@pytest.mark.parametrize("name,bad,column", [
    ("rzrq_history", {"RZYE": "-"}, "rzye"),
    ("stock_rzrq_detail", {"SPJ": "-", "SCODE": "000001"}, "close"),
    ("stock_all_hsgt_date", {"HOLD_SHARES": None, "SECURITY_CODE": "000651"}, "hold_volume"),
    ("stock_zh_a_gdhs_detail_em", {"PRICE": None}, "price"),
    ("stock_zh_a_gdhs_detail_em", {"NOTICE_DATE": "not a date"}, "notice_date"),
    ("stock_finance_mfd_report_em", {"XSJLL": None}, "net_profit_ratio"),
    ("hsgt_history", {"TRADE_DATE": "-"}, "date"),
])
def test_unparsable_values_become_missing(service, name, bad, column):
    call, path, pairs, dates, k, keys, query = FAMILY[name]
    rows = records(pairs, dates, k, 1, 2)
    rows[1].update(bad)
    page_key = "p" if "report" in name else "pageNumber"
    service.route(path, datacenter([rows], page_key=page_key))
    df = call(gathron, "new")
    assert len(df) == 2
    assert pd.isna(df.at[1, column]) and not pd.isna(df.at[0, column])
    for field, value in bad.items():
        if value is not None and value != "-" and field not in dates and "CODE" in field:
            assert df.at[1, dict(pairs)[field]] == value


def test_calendar_date_trade_date_sends_its_text_form(service):
    both = {**records(RZRQ_STOCK, {"DATE"}, 3, 1, 1)[0], **records(HSGT_ALL, {"TRADE_DATE"}, 3, 1, 1)[0]}
    service.route("/api/data/v1/get", datacenter([[both]]))
    gathron.stock_all_rzrq_date(dt.date(2024, 5, 31))
    gathron.stock_all_hsgt_date("20240531")
    filters = [dict(q)["filter"] for q in service.queries()]
    assert filters[0] == "(DATE='2024-05-31')"
    assert filters[-1] == "(TRADE_DATE='20240531')(INTERVAL_TYPE=\"1\")"


def test_positional_mode_of_detail_fetchers(service):
    """A single positional argument is the mode: it pages the default stock."""
    both = {**records(RZRQ_STOCK, {"DATE"}, 3, 1, 1)[0], **records(HSGT_DETAIL, {"TRADE_DATE"}, 3, 1, 1)[0]}
    service.route("/api/data/v1/get", datacenter([[both]]))
    gathron.stock_hsgt_detail("600900")
    gathron.stock_rzrq_detail("600900")
    sent = [dict(q) for q in service.queries()]
    assert len(sent) == 4
    assert sent[0]["filter"] == '(SECURITY_CODE="000001")(INTERVAL_TYPE="1")'
    assert sent[2]["filter"] == '(scode="000001")'
    assert all(q["pageSize"] == "500" for q in sent)


# --------------------------------------------------------------------------- empty and malformed replies

EMPTY_REPLIES = {
    "result null": lambda q: {"result": None, "success": False, "code": 9201},
    "no pages": lambda q: {"result": {"pages": 0, "data": [], "count": 0}},
    "data null": lambda q: {"result": {"pages": 1, "data": None}},
}
# "data null" answers a request for rows; in the all-pages branch it answers a
# page the count promised, which is a fault (see the page fault tests).
EMPTY_CASES = [(n, "new", r) for n in MODED for r in EMPTY_REPLIES] \
    + [(n, None, r) for n in SINGLE for r in EMPTY_REPLIES] \
    + [(n, m, r) for n, m in [(n, "all") for n in MODED] + [(n, None) for n in ALWAYS_ALL]
       for r in ("result null", "no pages")]


@pytest.mark.parametrize("name,mode,reply", EMPTY_CASES)
def test_no_rows_gives_empty_table_with_columns(service, name, mode, reply):
    call, path, pairs, dates, k, keys, wanted = FAMILY[name]
    service.route(path, EMPTY_REPLIES[reply])
    df = call(gathron, mode)
    assert list(df.columns) == [c for _, c in pairs]
    assert len(df) == 0
    # nothing is fetched after a reply that says there are no rows
    assert len(service.queries()) == 1


# --------------------------------------------------------------------------- HTTP status, page faults, page limit

# A reply of page 2 of 3 that holds no rows, or fails: the fetch raises and
# asks for nothing more, instead of returning pages 1 and 3 as the table.
PAGE_FAULTS = {
    "result null": lambda: {"result": None},
    "data null": lambda: {"result": {"pages": 3, "data": None}},
    "no rows": lambda: {"result": {"pages": 3, "data": []}},
    "status 503": lambda: (503, {"result": None}),
}


@pytest.mark.parametrize("fault", list(PAGE_FAULTS))
@pytest.mark.parametrize("name", ["rzrq_history", "stock_all_hsgt_date"])
def test_a_failed_page_fails_the_fetch(service, name, fault):
    call, path, pairs, dates, k, keys, wanted = FAMILY[name]
    pages = datacenter([records(pairs, dates, k, p, 2) for p in (1, 2, 3)])
    calls = []

    def reply(q):
        calls.append(q)
        return PAGE_FAULTS[fault]() if len(calls) == 3 else pages(q)   # count, page 1, page 2

    service.route(path, reply)
    error = requests.HTTPError if fault.startswith("status") else ValueError
    with pytest.raises(error, match="page 2 of 3" if error is ValueError else "503"):
        call(gathron, "all")
    assert len(service.queries()) == 3


@pytest.mark.parametrize("fault", [lambda: {"rc": 0, "data": None},
                                   lambda: {"rc": 0, "data": {"total": 401, "diff": []}},
                                   lambda: (500, {"rc": 0, "data": None})],
                         ids=["data null", "no rows", "status 500"])
def test_a_failed_bond_quote_page_fails_the_fetch(service, fault):
    bonds = clist({SH: [bond(f"11{i:04d}") for i in range(401)]})
    service.route(CLIST, lambda q: fault() if q["pn"] == "2" else bonds(q))
    with pytest.raises((ValueError, requests.HTTPError)):
        gathron.kzz_sh_trade_day_info_em()
    assert [dict(q)["pn"] for q in service.queries()] == ["1", "1", "2"]


# One fetcher of each kind of endpoint, with the path its request goes to.
STATUS_CALLS = [
    ("rzrq_history", "/api/data/v1/get", lambda g: g.rzrq_history("all")),
    ("stock_zh_a_gdhs_detail_em", "/securities/api/data/v1/get", lambda g: g.stock_zh_a_gdhs_detail_em()),
    ("stock_fhps_detail_em", "/api/data/v1/get", lambda g: g.stock_fhps_detail_em()),
    ("kzz_basic_info_em", "/api/data/v1/get", lambda g: g.kzz_basic_info_em()),
    ("kzz_sh_trade_day_info_em", "/api/qt/clist/get", lambda g: g.kzz_sh_trade_day_info_em()),
    ("stock_zh_index_daily_em", "/api/qt/stock/kline/get", lambda g: g.stock_zh_index_daily_em()),
    ("stock_individual_info_em", "/api/qt/stock/get", lambda g: g.stock_individual_info_em()),
]


@pytest.mark.parametrize("status", [500, 503, 404])
@pytest.mark.parametrize("name,path,call", STATUS_CALLS, ids=[c[0] for c in STATUS_CALLS])
def test_an_error_status_raises_instead_of_an_empty_table(service, monkeypatch, name, path, call, status):
    """The service's error pages may carry a JSON body that reads as "no rows"."""
    monkeypatch.setattr(gathron, "code_id_map_em", lambda: {"688235": 1})
    service.route(path, lambda q: (status, {"result": None, "data": None, "rc": 102}))
    with pytest.raises(requests.HTTPError) as err:
        call(gathron)
    message = str(err.value)
    assert str(status) in message and path in message
    assert "?" not in message and "ut=" not in message       # no query, so no access token
    assert err.value.response.status_code == status
    assert len(service.queries()) == 1


def test_default_page_limit_stops_a_runaway_count(service):
    # a bond total of 1e9 would be five million pages of 200 rows
    service.route(CLIST, lambda q: {"rc": 0, "data": {"total": 10 ** 9, "diff": [bond("110001")]}})
    service.route("/api/data/v1/get", lambda q: {"result": {"pages": 10 ** 9, "data": [listed("113001")]}})
    for fn in (gathron.kzz_sh_trade_day_info_em, gathron.kzz_basic_info_em):
        with pytest.raises(ValueError, match="max_pages"):
            fn()
    assert len(service.queries()) == 2          # each count request, no page


@pytest.mark.parametrize("max_pages,real_pages,fails", [(2, 2, False), (2, 3, True)])
def test_page_limit_setting(service, monkeypatch, max_pages, real_pages, fails):
    monkeypatch.setitem(gathron.settings, "max_pages", max_pages)
    pages = [records(RZRQ_HISTORY, {"DIM_DATE"}, 1, p, 1) for p in range(1, real_pages + 1)]
    service.route("/api/data/v1/get", datacenter(pages))
    if fails:
        with pytest.raises(ValueError, match=rf"reports {real_pages} pages.*max_pages.*\({max_pages}\)"):
            gathron.rzrq_history("all")
        assert len(service.queries()) == 1
    else:
        assert len(gathron.rzrq_history("all")) == real_pages


def test_count_beyond_the_rows_stops_at_the_first_empty_page(service):
    """A count of 50 pages over one page of rows: three requests, then an error."""
    service.route("/api/data/v1/get",
                  datacenter([records(HSGT_HISTORY, {"TRADE_DATE"}, 1, 1, 2)], pages=50))
    with pytest.raises(ValueError, match="page 2 of 50"):
        gathron.hsgt_history("all")
    assert len(service.queries()) == 3


MALFORMED = [
    ("not JSON", lambda q: "<html>502 Bad Gateway</html>", requests.exceptions.JSONDecodeError),
    ("no result", lambda q: {"success": True, "data": []}, KeyError),
    ("record lacks a field", lambda q: {"result": {"pages": 1, "data": [{"OTHER": 1}]}}, KeyError),
    ("pages not a number", lambda q: {"result": {"pages": "many", "data": []}}, ValueError),
    ("pages null", lambda q: {"result": {"pages": None, "data": []}}, TypeError),
]


MALFORMED_CASES = [(name, *m) for name in ("rzrq_history", "stock_all_hsgt_date", "stock_zh_a_gdhs_detail_em")
                   for m in MALFORMED
                   if FAMILY[name][5] is not None or not m[0].startswith("pages")]


@pytest.mark.parametrize("name,case,reply,error", MALFORMED_CASES,
                         ids=[f"{c[0]}-{c[1]}" for c in MALFORMED_CASES])
def test_malformed_replies_raise(service, name, case, reply, error):
    call, path, pairs, dates, k, keys, query = FAMILY[name]
    service.route(path, reply)
    with pytest.raises(error):
        call(gathron, "all")


# --------------------------------------------------------------------------- argument checks

TYPE_CASES = [
    ("stock_zh_index_daily_em", {"symbol": 1}, "symbol", "str", "int"),
    ("stock_zh_index_daily_em", {"start_date": 19900101}, "start_date", "str", "int"),
    ("stock_zh_index_daily_em", {"end_date": None}, "end_date", "str", "NoneType"),
    ("stock_hsgt_detail", {"symbol": 600900}, "symbol", "str", "int"),
    ("stock_hsgt_detail", {"symbol": None}, "symbol", "str", "NoneType"),
    ("stock_zh_a_gdhs_detail_em", {"symbol": b"000001.SZ"}, "symbol", "str", "bytes"),
    ("stock_finance_mfd_quarter_em", {"timeout": 10}, "timeout", "float", "int"),
    ("stock_finance_mfd_report_em", {"symbol": 1}, "symbol", "str", "int"),
    ("stock_individual_info_em", {"timeout": 5}, "timeout", "float", "int"),
    ("stock_individual_info_em", {"symbol": None}, "symbol", "str", "NoneType"),
    ("stock_fhps_detail_em", {"symbol": 300073}, "symbol", "str", "int"),
]


class _Text(str):
    pass


@pytest.mark.parametrize("name,kwargs,param,expected,got", TYPE_CASES)
def test_declared_types_are_exact(service, name, kwargs, param, expected, got):
    with pytest.raises(TypeError) as err:
        getattr(gathron, name)(**kwargs)
    assert str(err.value) == f"Argument '{param}' has incorrect type (expected {expected}, got {got})"
    assert service.queries() == []


def test_str_subclass_is_refused(service):
    with pytest.raises(TypeError, match=r"expected str, got .*_Text"):
        gathron.stock_fhps_detail_em(_Text("300073"))
    assert service.queries() == []


@pytest.mark.parametrize("call,message", [
    (lambda g: g.stock_zh_index_daily_em("a", "b", "c", "d"),
     "stock_zh_index_daily_em() takes from 0 to 3 positional arguments but 4 were given"),
    (lambda g: g.rzrq_history(mode="new", page=1),
     "rzrq_history() got an unexpected keyword argument 'page'"),
    (lambda g: g.stock_rzrq_detail("new", mode="all"),
     "stock_rzrq_detail() got multiple values for argument 'mode'"),
    (lambda g: g.stock_hsgt_detail("new", "000001", 1),
     "stock_hsgt_detail() takes from 0 to 2 positional arguments but 3 were given"),
    # Keyword errors are found before surplus positional arguments, as the
    # interpreter does.
    (lambda g: g.hsgt_history("new", "all", size=5),
     "hsgt_history() got an unexpected keyword argument 'size'"),
    (lambda g: g.kzz_basic_info_em(1), "kzz_basic_info_em() takes 0 positional arguments but 1 was given"),
    (lambda g: g.test(None, None), "test() takes 0 positional arguments but 2 were given"),
])
def test_bad_argument_lists_raise_type_error(service, call, message):
    with pytest.raises(TypeError) as err:
        call(gathron)
    assert str(err.value) == message
    assert service.queries() == []


# Filter texts: only letters, digits, '.' and '-' may reach the service's
# filter expressions.
FILTER_CASES = [
    ("stock_all_rzrq_date", {"trade_date": "2024-05-31') or ('1'='1"}),
    ("stock_all_rzrq_date", {"trade_date": "2024/05/31"}),
    ("stock_rzrq_detail", {"symbol": '000001")(scode="600900'}),
    ("stock_rzrq_detail", {"mode": "new", "symbol": 1.5e300j}),
    ("stock_all_hsgt_date", {"trade_date": "2024-05-31 "}),
    ("stock_hsgt_detail", {"symbol": "000001\")(INTERVAL_TYPE=\"3"}),
    ("stock_zh_a_gdhs_detail_em", {"symbol": "000001.SZ\")"}),
    ("stock_finance_mfd_quarter_em", {"symbol": "688235.SH;"}),
    ("stock_finance_mfd_report_em", {"symbol": "688235,SH"}),
    ("stock_fhps_detail_em", {"symbol": "３０００７３"}),
]


@pytest.mark.parametrize("name,kwargs", FILTER_CASES)
def test_filter_text_is_checked_before_any_request(service, name, kwargs):
    with pytest.raises(ValueError, match="may hold only letters, digits"):
        getattr(gathron, name)(**kwargs)
    assert service.queries() == []


def test_type_check_comes_before_filter_check(service):
    with pytest.raises(TypeError):
        gathron.stock_hsgt_detail(symbol=1)


# --------------------------------------------------------------------------- settings and time limits


class Spy:
    """Stands in for the requests module and records each get's keywords."""

    def __init__(self):
        self.calls = []

    def get(self, url, **kwargs):
        self.calls.append((url, kwargs))
        return requests.get(url, **kwargs)


@pytest.fixture
def spy(service, monkeypatch):
    s = Spy()
    monkeypatch.setattr(gathron, "requests", s)
    return s


def test_default_settings():
    assert gathron.settings["quote_ut"] == "c08e2b7d54a1f39e6b2d07c8a5e4f316"
    assert gathron.settings["quote_list_ut"] == "3e7a05c1f2b84d69a0e5c7b3d2f61a94"
    assert gathron.settings["code_map_ut"] == "bd1d9ddb04089700cf9c27f6f7426281"
    assert isinstance(gathron.settings["timeout"], float) and gathron.settings["timeout"] > 0
    assert gathron.settings["max_pages"] == 500
    for role in HOST_ROLES:
        assert gathron.settings[role].startswith(("https://", "http://"))


@pytest.mark.parametrize("setting,explicit,sent", [
    (30.0, None, 30.0),
    (7.5, None, 7.5),
    (7.5, 2.0, 2.0),
    (None, None, None),
])
def test_time_limit_setting_and_explicit_timeout(spy, monkeypatch, service, setting, explicit, sent):
    monkeypatch.setitem(gathron.settings, "timeout", setting)
    service.route("/securities/api/data/v1/get",
                  datacenter([records(MFD_QUARTER, {"REPORT_DATE"}, 3, 1, 1)]))
    service.route("/api/data/v1/get", datacenter([records(RZRQ_HISTORY, {"DIM_DATE"}, 1, 1, 1)]))
    gathron.stock_finance_mfd_quarter_em(timeout=explicit)
    gathron.rzrq_history()
    assert [kw["timeout"] for _, kw in spy.calls] == [sent, setting]
    # streamed, so that the body is read under the same limit as a whole
    assert all(set(kw) == {"params", "timeout", "stream"} and kw["stream"] is True
               for _, kw in spy.calls)


def test_slow_service_times_out(service, monkeypatch):
    monkeypatch.setitem(gathron.settings, "timeout", 0.3)

    def slow(q):
        time.sleep(1.0)
        return {"result": None}

    service.route("/api/data/v1/get", slow)
    with pytest.raises(requests.exceptions.Timeout):
        gathron.rzrq_history()
    # let the server finish the slow reply, so that it is logged in this test
    deadline = time.monotonic() + 5
    while not service.queries() and time.monotonic() < deadline:
        time.sleep(0.05)


def test_trickling_reply_ends_at_the_time_limit(service, monkeypatch):
    """Each byte comes well within the limit, the whole reply does not."""
    monkeypatch.setitem(gathron.settings, "timeout", 0.3)
    body = json.dumps({"result": None}).encode()
    padded = b" " * 60 + body
    stop = threading.Event()

    def trickle():
        for i in range(len(padded)):           # bounded: the reply ends in any case
            if stop.is_set():
                return
            time.sleep(0.05)
            yield padded[i:i + 1]

    service.server.expect_request("/api/data/v1/get").respond_with_handler(
        lambda request: Response(trickle(), content_type="application/json",
                                 headers={"Content-Length": str(len(padded))}))
    try:
        with pytest.raises(requests.exceptions.Timeout, match="within 0.3 s"):
            gathron.rzrq_history()
    finally:
        stop.set()


@pytest.mark.parametrize("form", ["gzip", "chunked"])
def test_compressed_and_chunked_replies_are_read_whole(service, form):
    rows = records(RZRQ_HISTORY, {"DIM_DATE"}, 1, 1, 30)
    body = json.dumps({"result": {"pages": 1, "data": rows}}).encode()
    if form == "gzip":
        reply = lambda request: Response(gzip.compress(body), content_type="application/json",
                                         headers={"Content-Encoding": "gzip"})
    else:
        parts = [body[i:i + 100] for i in range(0, len(body), 100)]
        reply = lambda request: Response(iter(parts), content_type="application/json")
    service.server.expect_request("/api/data/v1/get").respond_with_handler(reply)
    check_table(gathron.rzrq_history(), RZRQ_HISTORY, {"DIM_DATE"}, 1, [30])


def test_tokens_come_from_settings(service, monkeypatch):
    monkeypatch.setitem(gathron.settings, "quote_ut", "q" * 32)
    monkeypatch.setitem(gathron.settings, "quote_list_ut", "l" * 32)
    monkeypatch.setattr(gathron, "code_id_map_em", lambda: {"688235": 1})
    service.route("/api/qt/stock/get", lambda q: {"rc": 0, "rt": 4, "svr": 1, "lt": 1, "full": 1,
                                                  "data": {"f57": "688235"}})
    service.route("/api/qt/clist/get", lambda q: {"rc": 0, "data": {"total": 0, "diff": []}})
    service.route("/api/qt/stock/kline/get", lambda q: jsonp({"data": {"klines": []}}))
    gathron.stock_individual_info_em()
    gathron.kzz_sh_trade_day_info_em()
    gathron.stock_zh_index_daily_em()
    assert [dict(q)["ut"] for q in service.queries()] == ["q" * 32, "l" * 32, "q" * 32]


def test_host_setting_may_end_with_slash(monkeypatch, service, spy):
    base = gathron.settings["quote_list_host"]
    monkeypatch.setitem(gathron.settings, "quote_list_host", base + "/")
    service.route("/api/qt/clist/get", lambda q: {"data": {"total": 0, "diff": []}})
    gathron.kzz_trade_day_info_em()
    assert [u for u, _ in spy.calls] == [base + "/api/qt/clist/get"] * 2


def test_quote_list_host_template_takes_market_prefix(monkeypatch):
    calls = []

    class Stop(Exception):
        pass

    def get(url, **kwargs):
        calls.append(url)
        raise Stop

    monkeypatch.setattr(gathron, "requests", types.SimpleNamespace(get=get))
    monkeypatch.setitem(gathron.settings, "quote_list_host", "https://{prefix}.quotes.example")
    for fn in (gathron.kzz_sh_trade_day_info_em, gathron.kzz_sz_trade_day_info_em):
        with pytest.raises(Stop):
            fn()
    assert calls == ["https://89.quotes.example/api/qt/clist/get",
                     "https://38.quotes.example/api/qt/clist/get"]


def test_settings_from_environment(python_env):
    env = dict(python_env, QUORVEL_EM_DATACENTER_HOST="http://127.0.0.1:9",
               QUORVEL_EM_TIMEOUT="none", QUORVEL_EM_QUOTE_UT="abc", QUORVEL_EM_MAX_PAGES="40")
    code = ("from quorvel.dataAcquisition import gathron as g; "
            "print(g.settings['datacenter_host'], g.settings['timeout'], g.settings['quote_ut'], "
            "g.settings['max_pages'])")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.stdout.split() == ["http://127.0.0.1:9", "None", "abc", "40"], out.stderr
    for name, bad in [("QUORVEL_EM_TIMEOUT", "soon"), ("QUORVEL_EM_MAX_PAGES", "0"),
                      ("QUORVEL_EM_MAX_PAGES", "many")]:
        out = subprocess.run([sys.executable, "-c", code], env={**env, name: bad},
                             capture_output=True, text=True, timeout=120)
        assert out.returncode != 0 and name in out.stderr


# --------------------------------------------------------------------------- index k-lines

KLINE_PATH = "/api/qt/stock/kline/get"


CALLBACK = "jQuery1124033485574041163946_1596700547000"


def jsonp(obj, callback=CALLBACK):
    return f"{callback}({json.dumps(obj)});"


def kline_reply(klines):
    return lambda q: jsonp({"rc": 0, "data": {"code": "931151", "market": 2, "klines": klines}})


@pytest.mark.parametrize("symbol,secid", [
    ("csi931151", "2.931151"),
    ("sh000001", "1.000001"),
    ("sz000001", "0.000001"),
    ("csi000905", "2.000905"),
    ("1.000001", "1.000001"),
    ("0.000001", "0.000001"),
    ("2.H30269", "2.H30269"),
    ("000001sh", "1.000001"),
    ("szsz000001", "0.000001"),
    ("0.sh1", "0.sh1"),          # "0." is tested before "sh"
    ("sz0sh1", "0.0sh1"),        # "sz" wins and only it is removed
    ("000001", None),
    ("SH000001", None),          # markers are matched with their case
])
def test_index_symbol_to_secid(service, symbol, secid):
    service.route(KLINE_PATH, kline_reply(["2024-05-31,1,2,3,4,5,6,7"]))
    if secid is None:
        with pytest.raises(ValueError, match="market marker"):
            gathron.stock_zh_index_daily_em(symbol)
        assert service.queries() == []
    else:
        gathron.stock_zh_index_daily_em(symbol)
        assert [dict(q)["secid"] for q in service.queries()] == [secid]


def test_index_kline_query_and_table(service):
    service.route(KLINE_PATH, kline_reply([
        "2024-05-30,3000.5,3010.25,3020,2990,123456,7.5e9,0.9",
        "2024-05-31,3010,-,3030,3001,-,8e9,1.1",
    ]))
    df = gathron.stock_zh_index_daily_em()
    assert service.queries() == [[
        ("cb", "jQuery1124033485574041163946_1596700547000"), ("secid", "2.931151"),
        ("ut", "c08e2b7d54a1f39e6b2d07c8a5e4f316"), ("fields1", "f1,f2,f3,f4,f5"),
        ("fields2", "f51,f52,f53,f54,f55,f56,f57,f58"), ("klt", "101"), ("fqt", "0"),
        ("beg", "19900101"), ("end", "20500101"), ("_", "1596700547039")]]
    assert list(df.columns) == ["date", "open", "close", "high", "low", "volume", "amount"]
    assert list(df["date"]) == ["2024-05-30", "2024-05-31"]       # texts, not dates
    assert df.loc[0].tolist()[1:] == [3000.5, 3010.25, 3020, 2990, 123456, 7.5e9]
    assert pd.isna(df.at[1, "close"]) and pd.isna(df.at[1, "volume"]) and df.at[1, "high"] == 3030
    assert list(df.index) == [0, 1]


def test_index_kline_dates_sent_unchanged(service):
    service.route(KLINE_PATH, kline_reply([]))
    gathron.stock_zh_index_daily_em("sh000300", "2024-01-01", "x")
    q = dict(service.queries()[0])
    assert (q["secid"], q["beg"], q["end"]) == ("1.000300", "2024-01-01", "x")


@pytest.mark.parametrize("body", [
    jsonp({"rc": 0, "data": {"klines": []}}),
    jsonp({"rc": 0, "data": None}),                         # the service's "no such index"
    jsonp({"rc": 0, "data": {"klines": None}}),
])
def test_index_kline_without_rows_is_empty(service, body):
    service.route(KLINE_PATH, lambda q: body)
    df = gathron.stock_zh_index_daily_em()
    assert df.empty and list(df.columns) == []


@pytest.mark.parametrize("body,error", [
    ("<html>busy</html>", Exception),                       # no "{": the decoder refuses
    (jsonp({"rc": 0}), KeyError),                           # no data member
    (jsonp({"rc": 0, "data": {"klines": ["2024-05-31,1,2,3"]}}), ValueError),   # 4 fields, not 8
])
def test_index_kline_malformed_replies_raise(service, body, error):
    service.route(KLINE_PATH, lambda q: body)
    with pytest.raises(error):
        gathron.stock_zh_index_daily_em()


@pytest.mark.parametrize("body,closes", [
    (jsonp({"data": {"klines": ["2024-05-31,1,2,3,4,5,6,7"]}}) + "\n", [2.0]),     # trailing newline
    (jsonp({"data": {"klines": ["2024-05-31,1,2,3,4,5,6,7"]}})[:-1], [2.0]),      # no ";"
    (" \n" + CALLBACK + '(\n{"data": {"klines": ["d,1,5,3,4,5,6,7"]}}\n) ;\r\n', [5.0]),
    (jsonp({"data": {"klines": ["2024-05-31,1,2,3,4,5,6,7"]}}, callback="jQuery99_1"), ValueError),
    (jsonp({"data": {"klines": ["2024-05-31,1,2,3,4,5,6,7"]}}, callback="x" + CALLBACK), ValueError),
    (json.dumps({"data": {"klines": ["2024-05-31,1,2,3,4,5,6,7"]}}), ValueError),  # no wrapper
    (CALLBACK + '({"data": {"klines": []}}', ValueError),                          # cut short
])
def test_index_kline_jsonp_wrapper(service, body, closes):
    service.route(KLINE_PATH, lambda q: body)
    if closes is ValueError:
        with pytest.raises(ValueError, match="not wrapped in " + CALLBACK):
            gathron.stock_zh_index_daily_em()
    else:
        assert gathron.stock_zh_index_daily_em()["close"].tolist() == closes


def test_index_kline_reply_is_decoded_leniently(service):
    # unquoted member names, as a JavaScript reply may have them
    service.route(KLINE_PATH, lambda q: CALLBACK + '({rc:0,data:{klines:["2024-05-31,1,2,3,4,5,6,7"]}});')
    df = gathron.stock_zh_index_daily_em("sz399001")
    assert df["close"].tolist() == [2]


# --------------------------------------------------------------------------- stock profile

PROFILE_PATH = "/api/qt/stock/get"
PROFILE_FIELDS = {"f43": 51.2, "f57": "688235", "f58": "百济神州", "f84": 1372000000.0,
                  "f85": 1100000000.0, "f86": 1717000000, "f127": "化学制药", "f116": 2.1e11,
                  "f117": 1.7e11, "f128": "北京板块", "f189": 20211215}
PROFILE_TABLE = [("股票代码", "688235"), ("股票简称", "百济神州"), ("总股本", 1372000000.0),
                 ("流通股", 1100000000.0), ("行业", "化学制药"), ("总市值", 2.1e11),
                 ("流通市值", 1.7e11), ("地域板块", "北京板块"), ("上市时间", 20211215)]


def profile_reply(data, dlmkts=True):
    reply = {"rc": 0, "rt": 4, "svr": 181669437, "lt": 1, "full": 1}
    if dlmkts:
        reply["dlmkts"] = ""
    reply["data"] = data
    return lambda q: reply


@pytest.fixture
def code_map(monkeypatch):
    calls = []

    def code_id_map_em():
        calls.append(1)
        return {"688235": 1, "000001": 0, "830799": "0"}

    monkeypatch.setattr(gathron, "code_id_map_em", code_id_map_em)
    return calls


@pytest.mark.parametrize("dlmkts", [True, False])
def test_profile_table(service, code_map, dlmkts):
    service.route(PROFILE_PATH, profile_reply(PROFILE_FIELDS, dlmkts))
    df = gathron.stock_individual_info_em()
    assert list(df.columns) == ["item", "value"]
    assert list(df.itertuples(index=False, name=None)) == PROFILE_TABLE
    assert list(df.index) == list(range(9))
    q = service.queries()[0]
    assert [k for k, _ in q] == ["ut", "fltt", "invt", "fields", "secid", "_"]
    assert dict(q)["secid"] == "1.688235" and dict(q)["_"] == "1640157544804"
    assert len(dict(q)["fields"].split(",")) == 115
    assert code_map == [1]


def test_profile_follows_reply_order_and_keeps_values_unconverted(service, code_map):
    service.route(PROFILE_PATH, profile_reply({"f189": "20211215", "f57": "000001", "f999": 1}))
    df = gathron.stock_individual_info_em("000001")
    assert list(df.itertuples(index=False, name=None)) == [("上市时间", "20211215"), ("股票代码", "000001")]
    assert dict(service.queries()[0])["secid"] == "0.000001"


@pytest.mark.parametrize("data", [None, {}, {"f43": 1.0}])
def test_profile_without_labelled_fields_is_empty(service, code_map, data):
    service.route(PROFILE_PATH, profile_reply(data))
    df = gathron.stock_individual_info_em()
    assert list(df.columns) == ["item", "value"] and len(df) == 0


def test_profile_unknown_code_raises_before_request(service, code_map):
    with pytest.raises(KeyError):
        gathron.stock_individual_info_em("123456")
    assert service.queries() == []


@pytest.mark.parametrize("timeout,sent", [(None, 30.0), (5.0, 5.0)])
def test_profile_timeout(service, code_map, spy, monkeypatch, timeout, sent):
    monkeypatch.setitem(gathron.settings, "timeout", 30.0)
    service.route(PROFILE_PATH, profile_reply(PROFILE_FIELDS))
    gathron.stock_individual_info_em(timeout=timeout)
    assert spy.calls[0][1]["timeout"] == sent


import akshare.stock_feature.stock_hist_em as _stock_hist_em

own_code_map = pytest.mark.skipif(hasattr(_stock_hist_em, "code_id_map_em"),
                                  reason="akshare exports its own code_id_map_em")

A_SHARES = [("600000", 1), ("688235", 1), ("000001", 0), ("300750", 0), ("830799", 0)]


def a_share_list(rows, per_page, keyed=False):
    """The A-share quote list: `rows` (code, market) in pages of `per_page`."""

    def reply(q):
        page = int(q["pn"])
        chunk = [{"f12": c, "f13": m} for c, m in rows[(page - 1) * per_page:page * per_page]]
        if not chunk:
            return {"rc": 0, "data": None}
        diff = {str(i): r for i, r in enumerate(chunk)} if keyed else chunk
        return {"rc": 0, "data": {"total": len(rows), "diff": diff}}

    return reply


@own_code_map
@pytest.mark.parametrize("per_page,keyed,pns", [(2, False, ["1", "2", "3"]), (5, False, ["1"]),
                                                 (2, True, ["1", "2", "3"])])
def test_code_map_reads_the_a_share_list(service, per_page, keyed, pns):
    service.route("/api/qt/clist/get", a_share_list(A_SHARES, per_page, keyed))
    assert gathron.code_id_map_em() == dict(A_SHARES)
    queries = service.queries()
    assert [dict(q)["pn"] for q in queries] == pns
    assert [k for k, _ in queries[0]] == ["pn", "pz", "po", "np", "ut", "fltt", "invt", "fid", "fs",
                                         "fields"]
    q = dict(queries[0])
    assert q["fs"] == "m:1 t:2,m:1 t:23,m:0 t:6,m:0 t:80,m:0 t:81 s:2048"
    assert q["fields"] == "f12,f13" and q["ut"] == gathron.settings["code_map_ut"]


@own_code_map
def test_code_map_of_an_empty_list_and_a_beijing_profile(service):
    service.route("/api/qt/clist/get", a_share_list([], 100))
    assert gathron.code_id_map_em() == {}
    service.server.clear()
    service.route("/api/qt/clist/get", a_share_list(A_SHARES, 100))
    service.route(PROFILE_PATH, profile_reply({"f57": "830799"}))
    df = gathron.stock_individual_info_em("830799")
    assert list(df.itertuples(index=False, name=None)) == [("股票代码", "830799")]
    assert dict(service.queries(PROFILE_PATH)[0])["secid"] == "0.830799"


@own_code_map
@pytest.mark.parametrize("reply,error", [
    # one code a page over a total of 1e9 would be 1e9 pages
    (lambda q: {"rc": 0, "data": {"total": 10 ** 9, "diff": [{"f12": "600000", "f13": 1}]}}, "max_pages"),
    (lambda q: a_share_list(A_SHARES, 2)(q) if q["pn"] != "2" else {"rc": 0, "data": None}, "page 2 of 3"),
])
def test_code_map_paging_faults_raise(service, reply, error):
    service.route("/api/qt/clist/get", reply)
    with pytest.raises(ValueError, match=error):
        gathron.code_id_map_em()
    assert len(service.queries()) <= 2


def test_profile_reply_with_unknown_member_raises(service, code_map):
    reply = {"rc": 0, "rt": 4, "svr": 1, "lt": 1, "full": 1, "extra": 1, "data": PROFILE_FIELDS}
    service.route(PROFILE_PATH, lambda q: reply)
    with pytest.raises(ValueError):
        gathron.stock_individual_info_em()


# --------------------------------------------------------------------------- dividends

FHPS_LABELS = ["_", "-", "_", "_", "-", "送转股份-送转总比例", "送转股份-送股比例", "送转股份-转股比例",
               "现金分红-现金分红比例", "业绩披露日期", "股权登记日", "除权除息日", "报告期", "方案进度",
               "现金分红-现金分红比例描述", "最新公告日期", "-", "-", "-", "每股收益", "每股净资产",
               "每股公积金", "每股未分配利润", "净利润同比增长", "总股本", "预案公告日", "现金分红-股息率",
               "-", "-", "-"]
FHPS_COLUMNS = ["报告期", "业绩披露日期", "送转股份-送转总比例", "送转股份-送股比例", "送转股份-转股比例",
                "现金分红-现金分红比例", "现金分红-现金分红比例描述", "现金分红-股息率", "每股收益",
                "每股净资产", "每股公积金", "每股未分配利润", "净利润同比增长", "总股本", "预案公告日",
                "股权登记日", "除权除息日", "方案进度", "最新公告日期"]
FHPS_DATES = {"报告期", "业绩披露日期", "预案公告日", "股权登记日", "除权除息日", "最新公告日期"}
FHPS_TEXTS = {"现金分红-现金分红比例描述", "方案进度"}


def fhps_record(row, n_fields=30):
    rec = {}
    for pos in range(n_fields):
        label = FHPS_LABELS[pos] if pos < 30 else "-"
        if label in FHPS_DATES:
            value = f"2024-0{row + 1}-{pos:02d} 00:00:00"
        elif label in FHPS_TEXTS:
            value = f"text{pos}-{row}"
        elif label in ("_", "-"):
            value = "unused"
        else:
            value = pos + row / 10
        rec[f"FIELD{pos:02d}"] = value
    return rec


def test_dividend_query_and_table(service):
    rows = [fhps_record(0), fhps_record(1)]
    rows[1]["FIELD10"] = None          # no record date yet
    rows[1]["FIELD08"] = None          # cash dividend ratio null, description kept
    service.route("/api/data/v1/get", lambda q: {"result": {"pages": 1, "data": rows}})
    df = gathron.stock_fhps_detail_em()
    assert service.queries() == [[
        ("sortColumns", "REPORT_DATE"), ("sortTypes", "-1"), ("pageSize", "500"), ("pageNumber", "1"),
        ("reportName", "RPT_SHAREBONUS_DET"), ("columns", "ALL"), ("quoteColumns", ""),
        ("js", '{"data":(x),"pages":(tp)}'), ("source", "WEB"), ("client", "WEB"),
        ("filter", '(SECURITY_CODE="300073")')]]
    assert list(df.columns) == FHPS_COLUMNS
    assert list(df.index) == [0, 1]
    for label in FHPS_COLUMNS:
        pos = FHPS_LABELS.index(label)
        if label in FHPS_DATES:
            assert df.at[0, label] == dt.date(2024, 1, pos)
        elif label in FHPS_TEXTS:
            assert df.at[0, label] == f"text{pos}-0"
        else:
            assert df.at[0, label] == pos, label
    assert df.columns[7] == "现金分红-股息率" and df.at[0, "现金分红-股息率"] == 26
    assert pd.isna(df.at[1, "股权登记日"]) and pd.isna(df.at[1, "现金分红-现金分红比例"])
    assert df.at[1, "现金分红-现金分红比例描述"] == "text14-1"


@pytest.mark.parametrize("reply", [
    {"result": None, "success": False},
    {"result": {"pages": 0, "data": []}},
    {"result": {"pages": 0, "data": None}},
])
def test_dividend_without_plans_is_empty(service, reply):
    service.route("/api/data/v1/get", lambda q: reply)
    df = gathron.stock_fhps_detail_em("600000")
    assert df.empty and list(df.columns) == []


@pytest.mark.parametrize("reply,error", [
    ({"success": False}, KeyError),
    ({"result": {"data": [fhps_record(0, 29)]}}, ValueError),
    ({"result": {"data": [fhps_record(0, 31)]}}, ValueError),
])
def test_dividend_malformed_replies_raise(service, reply, error):
    service.route("/api/data/v1/get", lambda q: reply)
    with pytest.raises(error):
        gathron.stock_fhps_detail_em()


# --------------------------------------------------------------------------- convertible bonds

CLIST = "/api/qt/clist/get"
QUOTE_COLUMNS = ["bond_code", "bond_name", "date", "price_change", "price_ratio", "open", "high",
                 "low", "close", "pre_close", "volume", "amount"]
QUOTE_FIELDS = ["f12", "f14", "f4", "f3", "f17", "f15", "f16", "f2", "f18", "f5", "f6"]


def bond(code, close=100.5, change=0.5, **more):
    rec = {"f1": 3, "f2": close, "f3": 0.5, "f4": change, "f5": 1000, "f6": 1.0e6, "f12": code,
           "f14": f"转债{code}", "f15": 101.0, "f16": 99.0, "f17": 100.0, "f18": 100.0}
    rec.update(more)
    return rec


def clist(markets):
    """`markets` maps the fs filter to the list of all bonds of that market."""

    def reply(q):
        bonds = markets.get(q["fs"])
        if bonds is None:
            return {"rc": 0, "data": None}
        size = int(q["pz"])
        page = int(q["pn"])
        return {"rc": 0, "data": {"total": len(bonds), "diff": bonds[(page - 1) * size: page * size]}}

    return reply


SH, SZ = "m:1 b:MK0354", "m:0 b:MK0354"


@pytest.mark.parametrize("total,pns", [(401, ["1", "1", "2", "3"]), (400, ["1", "1", "2"]),
                                       (1, ["1", "1"])])
def test_market_quotes_paging(service, total, pns):
    bonds = [bond(f"11{i:04d}") for i in range(total)]
    service.route(CLIST, clist({SH: bonds}))
    df = gathron.kzz_sh_trade_day_info_em()
    sent = service.queries()
    assert [dict(q)["pn"] for q in sent] == pns
    assert len(df) == total and list(df.index) == list(range(total))
    assert df["bond_code"].tolist() == [b["f12"] for b in bonds]


@pytest.mark.parametrize("fn,fs,stamp", [("kzz_sh_trade_day_info_em", SH, "1721047529031"),
                                         ("kzz_sz_trade_day_info_em", SZ, "1721051595125")])
def test_market_quote_query_and_table(service, fn, fs, stamp):
    bonds = [bond("113001"), bond("113002", close="-"), bond("113003", change="-")]
    service.route(CLIST, clist({fs: bonds}))
    df = getattr(gathron, fn)()
    assert service.queries()[0] == [
        ("pn", "1"), ("pz", "200"), ("po", "1"), ("np", "1"), ("ut", "3e7a05c1f2b84d69a0e5c7b3d2f61a94"),
        ("fltt", "2"), ("invt", "2"), ("dect", "1"), ("wbp2u", "|0|0|0|web"), ("fid", "f3"),
        ("fs", fs), ("fields", "f12,f14,f2,f4,f3,f17,f15,f16,f18,f5,f6"), ("_", stamp)]
    assert list(df.columns) == QUOTE_COLUMNS
    assert list(df.index) == [0, 2]                 # the bond without a close is dropped
    assert (df["date"] == dt.date(2024, 5, 31)).all()
    assert pd.isna(df.at[2, "price_change"])
    row = df.loc[0]
    assert [row[c] for c in QUOTE_COLUMNS if c != "date"] == [bonds[0][f] for f in QUOTE_FIELDS]


def test_quote_date_comes_from_utils_at_call_time(service, monkeypatch):
    service.route(CLIST, clist({SH: [bond("113001")]}))
    monkeypatch.setattr(gathron.utils, "latest_trade_day", "20240628")
    assert gathron.kzz_sh_trade_day_info_em()["date"].tolist() == [dt.date(2024, 6, 28)]
    monkeypatch.setattr(gathron.utils, "latest_trade_day", "2024-06-28")
    with pytest.raises(ValueError):
        gathron.kzz_sh_trade_day_info_em()


@pytest.mark.parametrize("sh,sz,codes", [
    (["110001", "110002", "110003"], ["123001", "123002"],
     ["110001", "110002", "110003", "123001", "123002"]),
    ([], ["123001", "123002"], ["123001", "123002"]),   # a market without bonds adds nothing
    (["110001"], None, ["110001"]),                     # data null: no bonds either
    ([], [], []),
])
def test_two_market_quotes(service, sh, sz, codes):
    markets = {SH: [bond(c) for c in sh]}
    if sz is not None:
        markets[SZ] = [bond(c) for c in sz]
    service.route(CLIST, clist(markets))
    df = gathron.kzz_trade_day_info_em()
    assert df["bond_code"].tolist() == codes
    assert list(df.index) == list(range(len(codes)))
    assert list(df.columns) == QUOTE_COLUMNS
    assert [dict(q)["fs"] for q in service.queries()][:1] == [SH]


def test_quote_page_lacking_a_field_raises(service):
    broken = bond("113001")
    del broken["f18"]
    service.route(CLIST, clist({SH: [broken]}))
    with pytest.raises(KeyError):
        gathron.kzz_sh_trade_day_info_em()


LIST_COLUMNS = ["bond_code", "bond_name", "pub_date", "stock_code", "stock_name", "bond_scale",
                "transfer_price", "transfer_value"]


def listed(code, pub="2024-05-20 00:00:00", value=101.5):
    return {"SECURITY_CODE": code, "SECUCODE": code + ".SH", "SECURITY_NAME_ABBR": f"转债{code}",
            "PUBLIC_START_DATE": pub, "CONVERT_STOCK_CODE": "600" + code[-3:],
            "SECURITY_SHORT_NAME": f"股票{code}", "ACTUAL_ISSUE_SCALE": 12.5, "TRANSFER_PRICE": 9.87,
            "TRANSFER_VALUE": value, "RATING": "AA"}


def test_bond_list(service):
    pages = [[listed("113001"), listed("113002", value=None)],
             [listed("113003", pub="soon"), listed("113004")]]
    service.route("/api/data/v1/get", datacenter(pages))
    df = gathron.kzz_basic_info_em()
    sent = service.queries()
    assert sent[0] == [
        ("sortColumns", "PUBLIC_START_DATE,SECURITY_CODE"), ("sortTypes", "-1,-1"), ("pageSize", "250"),
        ("pageNumber", "1"), ("reportName", "RPT_BOND_CB_LIST"), ("columns", "ALL"),
        ("quoteColumns", "f2~01~CONVERT_STOCK_CODE~CONVERT_STOCK_PRICE,f235~10~SECURITY_CODE~TRANSFER_PRICE,"
                         "f236~10~SECURITY_CODE~TRANSFER_VALUE,f2~10~SECURITY_CODE~CURRENT_BOND_PRICE,"
                         "f237~10~SECURITY_CODE~TRANSFER_PREMIUM_RATIO,f239~10~SECURITY_CODE~RESALE_TRIG_PRICE,"
                         "f240~10~SECURITY_CODE~REDEEM_TRIG_PRICE,f23~01~CONVERT_STOCK_CODE~PBV_RATIO"),
        ("quoteType", "0"), ("source", "WEB"), ("client", "WEB")]
    assert [dict(q)["pageNumber"] for q in sent] == ["1", "1", "2"]
    assert list(df.columns) == LIST_COLUMNS
    assert list(df.index) == [0, 2, 3]
    assert df.loc[0].tolist() == ["113001", "转债113001", dt.date(2024, 5, 20), "600001", "股票113001",
                                  12.5, 9.87, 101.5]
    assert pd.isna(df.at[2, "pub_date"])


@pytest.mark.parametrize("reply", [lambda q: {"result": None},
                                   lambda q: {"result": {"pages": 0, "data": []}}])
def test_bond_list_without_bonds_is_empty(service, reply):
    service.route("/api/data/v1/get", reply)
    df = gathron.kzz_basic_info_em()
    assert list(df.columns) == LIST_COLUMNS and len(df) == 0


def test_test_prints_the_two_market_table(service, capsys):
    service.route(CLIST, clist({SH: [bond("110001")], SZ: [bond("123001")]}))
    assert gathron.test() is None
    out = capsys.readouterr().out
    assert "110001" in out and "123001" in out and "bond_code" in out


def test_fetchtest_launcher(service, httpserver, python_env):
    service.route(CLIST, clist({SH: [bond("110001")], SZ: [bond("123001")]}))
    env = dict(python_env, QUORVEL_LATEST_TRADE_DAY="20240531",
               QUORVEL_EM_QUOTE_LIST_HOST=httpserver.url_for("/").rstrip("/"))
    out = subprocess.run([sys.executable, "-m", "quorvel", "fetchtest"], env=env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "110001" in out.stdout and "123001" in out.stdout and "2024-05-31" in out.stdout


# --------------------------------------------------------------------------- module set-up

FUNCTIONS = [
    ("stock_zh_index_daily_em", [("symbol", "csi931151"), ("start_date", "19900101"), ("end_date", "20500101")],
     {"symbol": "str", "start_date": "str", "end_date": "str", "return": "pd.DataFrame"}),
    ("rzrq_history", [("mode", "new")], {"return": "pd.DataFrame"}),
    ("stock_all_rzrq_date", [("trade_date", "2024-05-31")], {"return": "pd.DataFrame"}),
    ("stock_rzrq_detail", [("mode", "new"), ("symbol", "000001")], {"return": "pd.DataFrame"}),
    ("hsgt_history", [("mode", "new")], {"return": "pd.DataFrame"}),
    ("stock_all_hsgt_date", [("trade_date", "2024-05-31")], {"return": "pd.DataFrame"}),
    ("stock_hsgt_detail", [("mode", "new"), ("symbol", "000001")],
     {"symbol": "str", "return": "pd.DataFrame"}),
    ("stock_zh_a_gdhs_detail_em", [("symbol", "000001.SZ")], {"symbol": "str", "return": "pd.DataFrame"}),
    ("stock_finance_mfd_quarter_em", [("symbol", "688235.SH"), ("timeout", None)],
     {"symbol": "str", "timeout": "float", "return": "pd.DataFrame"}),
    ("stock_finance_mfd_report_em", [("symbol", "688235.SH"), ("timeout", None)],
     {"symbol": "str", "timeout": "float", "return": "pd.DataFrame"}),
    ("stock_individual_info_em", [("symbol", "688235"), ("timeout", None)],
     {"symbol": "str", "timeout": "float", "return": "pd.DataFrame"}),
    ("stock_fhps_detail_em", [("symbol", "300073")], {"symbol": "str", "return": "pd.DataFrame"}),
    ("kzz_sh_trade_day_info_em", [], {}),
    ("kzz_sz_trade_day_info_em", [], {}),
    ("kzz_trade_day_info_em", [], {}),
    ("kzz_basic_info_em", [], {}),
    ("test", [], {}),
]


def test_module_names_in_set_up_order():
    names = [n for n in vars(gathron) if not n.startswith("__")]
    assert names[:7] == ["pd", "requests", "utils", "code_id_map_em", "demjson", "datetime", "math"]
    assert [n for n in names if callable(getattr(gathron, n)) and n not in names[:7]] == \
        [f for f, _, _ in FUNCTIONS]
    assert gathron.pd is pd and gathron.requests is requests and gathron.math is math
    assert gathron.datetime is dt.datetime
    import quorvel.utils.utils as utils_module
    assert gathron.utils is utils_module
    assert gathron.demjson.decode('{"a": [1, "b"]}') == {"a": [1, "b"]}
    assert callable(gathron.code_id_map_em)


@pytest.mark.parametrize("name,params,annotations", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_signatures(name, params, annotations):
    fn = getattr(gathron, name)
    sig = inspect.signature(fn)
    assert [(p.name, p.default) for p in sig.parameters.values()] == params
    assert fn.__annotations__ == annotations
    assert fn.__defaults__ == (tuple(d for _, d in params) or None)
    assert fn.__name__ == name and fn.__module__ == "quorvel.dataAcquisition.gathron"
    has_doc = name not in ("kzz_trade_day_info_em", "test")
    assert bool(fn.__doc__) == has_doc
    # by reference, as a Python function: process pools can take it as a task
    assert pickle.loads(pickle.dumps(fn)) is fn and copy.deepcopy(fn) is fn


@pytest.mark.parametrize("name,first_lines", [
    ("stock_zh_index_daily_em", ["东方财富网-股票指数数据"]),
    ("rzrq_history", None),
    ("stock_all_rzrq_date", ["指定交易日所有股票的融资融券个股情况"]),
    ("hsgt_history", ["mode = 'new':获取最新的一页50个沪深港通的数据", "mode = 'all':获取东方财富所有沪深港通的数据"]),
    ("stock_all_hsgt_date", ["指定交易日所有股票的沪深港通个股资金"]),
    ("stock_finance_mfd_quarter_em", ["获取东方财富，单季度，主要财务指标"]),
    ("stock_finance_mfd_report_em", ["获取东方财富，报告期，主要财务指标"]),
    ("stock_individual_info_em", ["东方财富-个股-股票信息"]),
    ("stock_fhps_detail_em", ["东方财富网-数据中心-分红送配-分红送配详情"]),
    ("kzz_basic_info_em", ["东方财富-可转债"]),
])
def test_docstrings(name, first_lines):
    doc = getattr(gathron, name).__doc__
    if first_lines:
        assert doc.splitlines()[:len(first_lines)] == first_lines
    if name == "rzrq_history":
        assert "mode = 'new':获取最新的一页50个融资融券的数据" in doc
        assert "mode = 'all':获取东方财富所有融资融券的数据" in doc
