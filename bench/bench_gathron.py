"""Timing of the web data fetchers against a local stand-in of the service.

Run:  python3 bench/bench_gathron.py  (the installed package; with the
development build of tools/dev_build.sh: PYTHONPATH=<repo>/src)
Prints one line per case: the pages served, the rows returned and the
median wall time of five calls (request, decoding and table building; the
local server answers at once, so the figure is the fetcher's own cost plus
loopback HTTP).
"""
from __future__ import annotations

import json
import os
import statistics
import sys
import time
import types
from urllib.parse import parse_qsl

os.environ.setdefault("QUORVEL_LATEST_TRADE_DAY", "20240531")

from pytest_httpserver import HTTPServer  # noqa: E402
from werkzeug.wrappers import Response  # noqa: E402

import logging  # noqa: E402

from quorvel.dataAcquisition import gathron  # noqa: E402

logging.getLogger("werkzeug").setLevel(logging.ERROR)

STOCK_FIELDS = ["SCODE", "SECNAME", "DATE", "SPJ", "ZDF", "RZYE", "RZYEZB", "RZMRE", "RZCHE", "RZJME",
                "RQYE", "RQYL", "RQCHL", "RQMCL", "RQJMG", "RZRQYE"]


def stock_rows(page, n):
    return [{f: (f"{page:03d}{i:03d}" if f == "SCODE" else "名称" if f == "SECNAME"
                 else "2024-05-31 00:00:00" if f == "DATE" else page * 1.5 + i) for f in STOCK_FIELDS}
            for i in range(n)]


def bonds(n):
    return [{"f2": 100.0 + i / 100, "f3": 0.5, "f4": 0.4, "f5": 1000 + i, "f6": 1.0e6, "f12": f"11{i:04d}",
             "f14": f"转债{i}", "f15": 101.0, "f16": 99.0, "f17": 100.0, "f18": 100.0} for i in range(n)]


def main():
    server = HTTPServer(host="127.0.0.1", port=0)
    server.start()
    base = server.url_for("/").rstrip("/")
    for role in ("datacenter_host", "securities_host", "quote_host", "quote_list_host", "history_quote_host"):
        gathron.settings[role] = base
    gathron.utils = types.SimpleNamespace(latest_trade_day="20240531")

    pages = 10
    page_rows = {p: stock_rows(p, 500) for p in range(1, pages + 1)}
    all_bonds = bonds(1000)

    def datacenter(request):
        q = dict(parse_qsl(request.query_string.decode()))
        page = int(q.get("pageNumber", "1"))
        size = int(q.get("pageSize", "500"))
        return Response(json.dumps({"result": {"pages": pages, "data": page_rows[page][:size]}}),
                        content_type="application/json")

    # the A-share list behind the code -> market map: 5400 codes
    a_shares = [{"f12": f"{i:06d}", "f13": 1 if i % 2 else 0} for i in range(5400)]

    def clist(request):
        q = dict(parse_qsl(request.query_string.decode()))
        page, size = int(q["pn"]), int(q["pz"])
        rows = a_shares if q["fields"] == "f12,f13" else all_bonds
        return Response(json.dumps({"data": {"total": len(rows),
                                             "diff": rows[(page - 1) * size: page * size]}}),
                        content_type="application/json")

    server.expect_request("/api/data/v1/get").respond_with_handler(datacenter)
    server.expect_request("/api/qt/clist/get").respond_with_handler(clist)

    cases = [
        ("stock_rzrq_detail('new')", lambda: gathron.stock_rzrq_detail("new"), 1),
        ("stock_all_rzrq_date()  10 x 500 rows", gathron.stock_all_rzrq_date, pages + 1),
        ("kzz_trade_day_info_em() 2 x 1000 bonds", gathron.kzz_trade_day_info_em, 2 * 6),
    ]
    if (getattr(gathron.code_id_map_em, "__module__", None) or "").startswith("akshare"):
        print("(akshare exports code_id_map_em: the module's own map is not bound)")
    else:
        cases.append(("code_id_map_em()  5400 codes x 100 a page", gathron.code_id_map_em, 54))
    print(f"{'case':42s} {'requests':>8s} {'rows':>6s} {'median ms':>10s}")
    for name, fn, n_requests in cases:
        times = []
        rows = 0
        for _ in range(5):
            t0 = time.perf_counter()
            rows = len(fn())
            times.append(time.perf_counter() - t0)
        print(f"{name:42s} {n_requests:8d} {rows:6d} {statistics.median(times) * 1000:10.1f}")
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
