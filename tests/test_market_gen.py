"""Invariants of the synthetic market generator (and of the model module it fills).

Most tests generate the tiny market into SQLite files of their own, so they need
no server; the last ones compare with the MariaDB copy that the test session set up.
"""
from __future__ import annotations

import json
import os
import sys

import exchange_calendars as xcals
import pandas as pd
import pytest
import sqlalchemy

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if REPO not in sys.path:
    sys.path.append(REPO)

from tools.market_gen import UPDATE_LOG_TABLES, generate, limit_ratio  # noqa: E402

SEED = 20240628
BAR_TABLES = ("stock_trade_day_2023", "stock_trade_day_2024")


def _dump(url: str) -> dict:
    engine = sqlalchemy.create_engine(url)
    out = {}
    with engine.connect() as connection:
        for table in sorted(sqlalchemy.inspect(connection).get_table_names()):
            rows = connection.execute(sqlalchemy.text(f'SELECT * FROM "{table}"')).fetchall()
            out[table] = sorted(tuple(r) for r in rows)
    engine.dispose()
    return out


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    home = tmp_path_factory.mktemp("tiny")
    url = f"sqlite:///{home}/market.db"
    manifest = generate(url, "tiny", str(home), seed=SEED)
    engine = sqlalchemy.create_engine(url)
    bars = pd.concat([pd.read_sql_table(t, engine) for t in BAR_TABLES], ignore_index=True)
    bars["day"] = bars["date"].dt.strftime("%Y%m%d")
    bars.sort_values(["code", "date"], inplace=True, ignore_index=True)
    tables = {name: pd.read_sql_table(name, engine) for name in (
        "stock_simple_info", "stock_basic_info", "stock_fq_factor", "stock_industry_basic_info",
        "stock_concept_basic_info", "stock_industry_trade_day", "stock_concept_trade_day",
        "future_trade_day", "index_trade_day", "stock_hold_number", "stock_financial_quarter",
        "stock_financial_report", "stock_dividend_info")}
    engine.dispose()
    return {"url": url, "home": str(home), "manifest": manifest, "bars": bars, **tables}


def test_same_seed_gives_same_market_and_another_seed_does_not(tiny, tmp_path):
    again = generate(f"sqlite:///{tmp_path}/again.db", "tiny", str(tmp_path), seed=SEED)
    first = dict(tiny["manifest"], url=None)
    assert dict(again, url=None) == first
    assert _dump(f"sqlite:///{tmp_path}/again.db") == _dump(tiny["url"])
    with open(os.path.join(tmp_path, "market_manifest.json"), encoding="utf-8") as fh:
        assert json.load(fh) == again

    other = generate(f"sqlite:///{tmp_path}/other.db", "tiny", str(tmp_path / "other"), seed=SEED + 1)
    assert other["limit_up_examples"] != again["limit_up_examples"]


def test_regenerating_over_an_existing_database_replaces_it(tiny, tmp_path):
    url = f"sqlite:///{tmp_path}/twice.db"
    generate(url, "tiny", str(tmp_path), seed=SEED + 7)
    manifest = generate(url, "tiny", str(tmp_path), seed=SEED)
    assert _dump(url) == _dump(tiny["url"])
    assert manifest["row_counts"] == tiny["manifest"]["row_counts"]


def test_unknown_size_is_refused(tmp_path):
    with pytest.raises(ValueError, match="huge"):
        generate(f"sqlite:///{tmp_path}/x.db", "huge", str(tmp_path))


def test_dates_are_xshg_sessions_and_every_session_has_an_update_log(tiny):
    m = tiny["manifest"]
    cal = xcals.get_calendar("XSHG")
    expected = [d.strftime("%Y%m%d") for d in cal.sessions_in_range("2023-09-01", "2024-06-28")]
    assert m["sessions"] == expected
    assert m["years"] == [2023, 2024] and m["latest_trade_day"] == "20240628"
    sessions = set(expected)
    assert set(tiny["bars"]["day"]) <= sessions
    for name in ("stock_industry_trade_day", "stock_concept_trade_day", "future_trade_day", "index_trade_day"):
        days = {pd.Timestamp(d).strftime("%Y%m%d") for d in tiny[name]["date"]}
        assert days == sessions, name
    logs = os.path.join(tiny["home"], "db_logs")
    assert sorted(os.listdir(logs)) == [f"{d}_updatelog.json" for d in expected]
    with open(os.path.join(logs, f"{m['latest_trade_day']}_updatelog.json"), encoding="utf-8") as fh:
        log = json.load(fh)
    # Each table a run reads is updated; the log names its writer, which no loader does.
    assert log == {"updated": True, **{t: {"updated": True} for t in UPDATE_LOG_TABLES},
                   "written_by": "tools/market_gen.py"}
    assert m["update_log_keys"] == list(log)


def _limit_flags(bars: pd.DataFrame, names: dict) -> tuple[set, set]:
    """The system's limit test, with Python's round, over every bar."""
    ups, downs = set(), set()
    for code, day, close, pre in zip(bars["code"], bars["day"], bars["close"], bars["pre_close"]):
        r = limit_ratio(code, names[code])
        c = round(close, 2)
        if abs(c - round(pre * (1 + r), 2)) <= 0.01:
            ups.add((code, day))
        if abs(c - round(pre * (1 - r), 2)) <= 0.01:
            downs.add((code, day))
    return ups, downs


def test_limit_days_are_exactly_the_manifest_examples(tiny):
    m, bars = tiny["manifest"], tiny["bars"]
    ups, downs = _limit_flags(bars, m["names"])
    assert ups == {(e["code"], e["date"]) for e in m["limit_up_examples"]}
    assert downs == {(e["code"], e["date"]) for e in m["limit_down_examples"]}
    by_key = bars.set_index(["code", "day"])
    for code, day in ups:
        close, pre = by_key.loc[(code, day), ["close", "pre_close"]]
        assert close == round(pre * (1 + limit_ratio(code, m["names"][code])), 2)
        assert by_key.loc[(code, day), "high"] == close
    for e in m["one_price_limit_examples"]:
        row = by_key.loc[(e["code"], e["date"])]
        assert row["open"] == row["high"] == row["low"] == row["close"]
    ratios = {limit_ratio(c, m["names"][c]) for c, _ in ups}
    assert ratios == {0.05, 0.1, 0.2, 0.3}, "every board's limit is exercised"


def test_generator_limits_agree_with_utils(tiny):
    from quorvel.utils import utils

    names = tiny["manifest"]["names"]
    assert {c: utils.getStockLimitUp(c, n) for c, n in names.items()} == tiny["manifest"]["limit_ratio"]


def test_limit_up_runs_are_consecutive_bars_at_the_limit(tiny):
    m, bars = tiny["manifest"], tiny["bars"]
    ups = {(e["code"], e["date"]) for e in m["limit_up_examples"]}
    days_of = {code: list(g["day"]) for code, g in bars.groupby("code")}
    for run in m["limit_up_runs"]:
        days = days_of[run["code"]]
        a, b = days.index(run["start"]), days.index(run["end"])
        assert b - a + 1 == run["length"]
        assert all((run["code"], d) in ups for d in days[a:b + 1])
        if a > 0:
            assert (run["code"], days[a - 1]) not in ups
    lengths = {r["length"] for r in m["limit_up_runs"]}
    assert {2, 3, 4, 5} <= lengths
    ending_today = {r["length"] for r in m["limit_up_runs"] if r["end"] == m["latest_trade_day"]}
    assert {2, 3, 4, 5} <= ending_today
    assert m["year_boundary_runs"] and all(r["start"][:4] < r["end"][:4] for r in m["year_boundary_runs"])
    assert set(m["latest_limit_up_codes"]) == {c for c, d in ups if d == m["latest_trade_day"]}


def test_bars_are_consistent(tiny):
    m, bars = tiny["manifest"], tiny["bars"]
    assert (bars["low"] <= bars[["open", "close"]].min(axis=1)).all()
    assert (bars["high"] >= bars[["open", "close"]].max(axis=1)).all()
    assert (bars["low"] > 0).all() and (bars["volume"] >= 0).all() and (bars["outstand_share"] > 0).all()
    assert (bars["amount"] >= bars["volume"] * bars["low"] - 0.01).all()
    assert (bars["amount"] <= bars["volume"] * bars["high"] + 0.01).all()
    assert not bars.duplicated(["code", "date"]).any()
    ex_days = {(e["code"], d) for e in m["factor_events"] for d in e["dates"]}
    previous = bars.groupby("code")["close"].shift(1)
    follows = previous.notna()
    moved = bars.loc[follows & (bars["pre_close"] != previous), ["code", "day"]]
    assert set(zip(moved["code"], moved["day"])) == ex_days
    for e in m["factor_events"]:
        for d in e["dates"]:
            row = bars[(bars["code"] == e["code"]) & (bars["day"] == d)].index[0]
            assert bars.at[row, "pre_close"] < previous[row]


def test_stock_status_sets(tiny):
    m, bars, simple, basic = tiny["manifest"], tiny["bars"], tiny["stock_simple_info"], tiny["stock_basic_info"]
    latest = m["latest_trade_day"]
    assert list(simple["code"]) == m["codes"] and list(simple["id"]) == list(range(1, len(m["codes"]) + 1))
    listed = list(simple.loc[~simple["is_delist"].astype(bool), "code"])
    assert listed == m["listed_codes"]
    on_latest = set(bars.loc[bars["day"] == latest, "code"])
    assert sorted(set(listed) - on_latest) == sorted(m["suspended_codes"]) and m["suspended_codes"]
    assert not on_latest & set(m["delisted_codes"])
    names = dict(zip(simple["code"], simple["name"]))
    assert m["st_codes"] == [c for c in m["codes"] if "ST" in names[c]]
    assert m["delisting_codes"] == [c for c in m["codes"] if "退" in names[c]]
    assert any(c in m["listed_codes"] for c in m["delisting_codes"]), "a listed stock in its delisting period"
    assert any("ST" not in names[c] and "退" not in names[c] for c in m["delisted_codes"])
    cal = xcals.get_calendar("XSHG")
    window_start = cal.session_offset(pd.Timestamp(latest), -59).strftime("%Y%m%d")
    assert m["window_60_start"] == window_start
    first = dict(zip(basic["code"], basic["first_date"].map(lambda d: pd.Timestamp(d).strftime("%Y%m%d"))))
    assert sorted(m["new_codes"]) == sorted(c for c in listed if first[c] >= window_start)
    assert window_start in {first[c] for c in m["new_codes"]} and latest in {first[c] for c in m["new_codes"]}
    assert all(first[c] < window_start for c in m["just_not_new_codes"])
    first_bar = bars.groupby("code")["day"].min()
    assert all(first_bar[c] == first[c] for c in first_bar.index)
    for code in m["mid_suspended_codes"]:
        days = list(bars.loc[bars["code"] == code, "day"])
        span = m["sessions"][m["sessions"].index(days[0]):m["sessions"].index(days[-1]) + 1]
        assert len(days) < len(span)


def test_factor_table(tiny):
    m, bars, fq = tiny["manifest"], tiny["bars"], tiny["stock_fq_factor"]
    fq = fq.assign(day=fq["date"].map(lambda d: pd.Timestamp(d).strftime("%Y%m%d")))
    by_key = bars.set_index(["code", "day"])
    assert not set(fq["code"]) & set(m["no_factor_codes"]) and m["no_factor_codes"]
    for code in m["unit_factor_codes"]:
        rows = fq[fq["code"] == code]
        assert len(rows) == 1 and (rows["qfq_factor"] == 1.0).all() and (rows["hfq_factor"] == 1.0).all()
    for code in m["bad_factor_codes"]:
        rows = fq[fq["code"] == code]
        assert (rows.loc[rows["day"] == m["bad_factor_dates"][code], ["qfq_factor", "hfq_factor"]] == -1.0).all().all()
    assert any(d[:4] != m["sessions"][0][:4] and d[4:] <= "0110" for e in m["factor_events"] for d in e["dates"]), \
        "a factor change early in the new year"
    for e in m["factor_events"]:
        rows = fq[fq["code"] == e["code"]].sort_values("day")
        assert list(rows["day"][1:]) == e["dates"]
        assert rows["hfq_factor"].iloc[0] == 1.0 and rows["qfq_factor"].iloc[-1] == 1.0
        total = rows["hfq_factor"].iloc[-1]
        assert (rows["qfq_factor"] * rows["hfq_factor"]).sub(total).abs().max() < 1e-9 * total
        for day, ratio in zip(e["dates"], e["ratios"]):
            pre = by_key.loc[(e["code"], day), "pre_close"]
            days = list(bars.loc[bars["code"] == e["code"], "day"])
            prev_close = by_key.loc[(e["code"], days[days.index(day) - 1]), "close"]
            assert ratio == pytest.approx(prev_close / pre, rel=1e-12)
        # forward-adjusted prices run on without a jump at the ex date
        qfq = rows.set_index("day")["qfq_factor"]
        for day in e["dates"]:
            days = list(bars.loc[bars["code"] == e["code"], "day"])
            prev = days[days.index(day) - 1]
            before = by_key.loc[(e["code"], prev), "close"] / qfq[qfq.index <= prev].iloc[-1]
            assert before == pytest.approx(by_key.loc[(e["code"], day), "pre_close"] / qfq[day], rel=1e-9)


def test_boards_indexes_futures_and_holders(tiny):
    m = tiny["manifest"]
    for table, key in (("stock_industry_basic_info", "industries"), ("stock_concept_basic_info", "concepts")):
        frame = tiny[table]
        stored = {n: (c, s) for n, c, s in zip(frame["name"], frame["code"], frame["cons_stocks"])}
        assert stored == {n: (v["code"], ",".join(v["members"])) for n, v in m[key].items()}
        members = {c for v in m[key].values() for c in v["members"]}
        assert members <= set(m["codes"])
    assert {"化学制药", "-"} <= set(m["industries"])
    assert {"深股通", "沪股通", "融资融券", "昨日涨停", "-"} <= set(m["concepts"])
    assert m["concepts"]["昨日涨停"]["code"] == "BK0815"
    assert "四川" in m["provinces"] and m["provinces"]["四川"]
    ind = tiny["stock_industry_trade_day"]
    assert set(ind["code"]) == {v["code"] for v in m["industries"].values()}
    assert ind["change_ratio"].abs().max() < 20
    idx = tiny["index_trade_day"]
    assert {"1.000001", "1.000003", "0.399003"} <= set(idx["code"])
    fut = tiny["future_trade_day"]
    first_v0 = fut[fut["code"] == "V0"].sort_values("date").iloc[0]
    assert first_v0["pre_close"] == 0
    holders = tiny["stock_hold_number"]
    for code in m["hold_number_decreasing_codes"]:
        counts = list(holders[holders["code"] == code].sort_values("date")["holder_num"])
        assert counts[-1] == min(counts) and counts[-3] > counts[-2] > counts[-1]


def test_financial_and_dividend_tables(tiny):
    m = tiny["manifest"]
    for table in ("stock_financial_quarter", "stock_financial_report"):
        fin = tiny[table]
        fin = fin.assign(day=fin["report_date"].map(lambda d: pd.Timestamp(d).strftime("%Y%m%d")))
        assert sorted(set(fin["day"])) == m["financial_report_dates"]
        last3 = fin[fin["day"].isin(["20231231", "20240331", "20240630"])]
        passing = last3[(last3["total_operate_revenue_tb"] > 100) & (last3["kf_net_profit_tb"] > 100)
                        & (last3["gross_profit_ratio"] > 10)]
        counts = passing.groupby("code").size()
        assert set(m["financial_growth_codes"]) <= set(counts[counts == 3].index)
        row = fin[(fin["code"] == m["financial_boundary_code"]) & (fin["day"] == "20240630")]
        assert list(row["total_operate_revenue_tb"]) == [50.0]
    div = tiny["stock_dividend_info"]
    assert set(div["code"]) == set(m["dividend_codes"])
    for code in m["null_ex_date_codes"]:
        newest = div[div["code"] == code].sort_values("report_date").iloc[-1]
        assert newest["ex_date"] is None or pd.isna(newest["ex_date"])


# --------------------------------------------------------------------------- model module

def test_model_names_for_star_import():
    from quorvel.dataAcquisition import models

    namespace: dict = {}
    exec("from quorvel.dataAcquisition.models import *", namespace)
    for name in ("session", "conn", "create_engine_session", "sqlalchemy", "update", "TABLES",
                 "stock_simple_info", "stock_financial_quarter", "stock_trade_day_2024"):
        assert name in namespace, name
    for name in ("datetime", "dt", "pd", "np", "Table", "and_", "os", "engine", "Column"):
        assert name not in namespace, name
    for name, cls in models.TABLES.items():
        assert cls.__tablename__ == name and namespace[name] is cls
    assert models.trade_day_table(2024) is models.stock_trade_day_2024
    columns = list(models.stock_simple_info.__table__.columns.keys())
    assert columns == ["id", "code", "name", "is_delist"]
    bar_types = {c.name: type(c.type).__name__ for c in models.stock_trade_day_2024.__table__.columns}
    assert bar_types["close"] == "Double" and bar_types["date"] == "Date"


def test_generated_mariadb_market_matches_sqlite(tiny, market, db_url):
    """The server copy made by the test session holds the same rows, doubles bit for bit."""
    if market["seed"] != SEED:
        pytest.skip("the session market uses another seed")
    assert dict(market, url=None) == dict(tiny["manifest"], url=None)
    engine = sqlalchemy.create_engine(db_url)
    try:
        for table in BAR_TABLES + ("stock_fq_factor", "stock_simple_info"):
            server = pd.read_sql_table(table, engine)
            local = pd.read_sql_table(table, sqlalchemy.create_engine(tiny["url"]))
            key = [c for c in ("code", "date", "id") if c in local.columns]
            server = server.sort_values(key, ignore_index=True)
            local = local.sort_values(key, ignore_index=True)
            if "is_delist" in local:
                server["is_delist"] = server["is_delist"].astype(bool)
                local["is_delist"] = local["is_delist"].astype(bool)
            pd.testing.assert_frame_equal(server, local, check_exact=True, check_dtype=False)
    finally:
        engine.dispose()


def test_raw_connection_commits_each_statement(db_url, market):
    from quorvel.dataAcquisition import models

    cursor = models.conn.cursor()
    cursor.execute("INSERT INTO stock_dividend_info (code, name) VALUES ('ZZ0001', 'probe')")
    engine, other = models.create_engine_session()
    try:
        seen = other.query(models.stock_dividend_info).filter(models.stock_dividend_info.code == "ZZ0001").count()
        assert seen == 1
    finally:
        cursor.execute("DELETE FROM stock_dividend_info WHERE code = 'ZZ0001'")
        other.remove()
        engine.dispose()


@pytest.mark.parametrize("mysqlclient", [True, False], ids=["mysqlclient", "pymysql-fallback"])
@pytest.mark.parametrize("given, backend", [
    ("mysql+pymysql://root:pw@localhost/quorvel?charset=utf8mb4", "mysql"),
    ("mysql://root@localhost/quorvel", "mysql"),
    ("mariadb+mysqldb://root@localhost/quorvel", "mariadb"),
    ("sqlite:////tmp/q/quorvel.db", None),
])
def test_runs_are_led_to_mysqlclient_with_pymysql_as_fallback(monkeypatch, given, backend, mysqlclient):
    from tools import mariadb_harness
    from tools.market_gen import run_url_for

    monkeypatch.setattr(mariadb_harness, "driver", lambda: "mysqldb" if mysqlclient else "pymysql")
    got = sqlalchemy.engine.make_url(run_url_for(given))
    want = sqlalchemy.engine.make_url(given)
    if backend is None:
        assert run_url_for(given) == given
        return
    assert got.drivername == f"{backend}+{'mysqldb' if mysqlclient else 'pymysql'}"
    # Only the driver changes: credentials, host, database and options stay.
    assert got.set(drivername=want.drivername) == want
    url = mariadb_harness.url_for("/srv/q", driver_name=None)
    assert url.startswith(f"mysql+{mariadb_harness.driver()}://root@localhost/quorvel?unix_socket=/srv/q/")


def test_harness_prefers_mysqlclient_when_importable(db_url):
    from tools import mariadb_harness

    try:
        import MySQLdb  # noqa: F401
    except ImportError:
        assert mariadb_harness.driver() == "pymysql"
    else:
        assert mariadb_harness.driver() == "mysqldb"
        if not os.environ.get("QUORVEL_TEST_DB_URL"):
            # The test session's own server is reached through it.
            assert db_url.startswith("mysql+mysqldb://")


def test_no_password_reaches_the_run_line_or_the_manifest(tmp_path, capsys):
    from tools.market_gen import main

    url = f"sqlite:///{tmp_path}/market.db?ssl_key_password=Kp4Lm5"
    assert main(["--url", url, "--home", str(tmp_path)]) == 0
    printed = capsys.readouterr()
    with open(tmp_path / "market_manifest.json", encoding="utf-8") as fh:
        written = fh.read()
    for text in (printed.out, printed.err, written):
        assert "Kp4Lm5" not in text
    assert f"QUORVEL_DB_URL='sqlite:///{tmp_path}/market.db?ssl_key_password=***'" in printed.out
    assert json.loads(written)["url"] == f"sqlite:///{tmp_path}/market.db?ssl_key_password=***"


@pytest.mark.parametrize("driver", ["mysqldb", "pymysql"])
def test_a_database_out_of_reach_is_one_line(tmp_path, driver):
    import subprocess

    url = f"mysql+{driver}://bob:Pw5Tq6@127.0.0.1:1/quorvel"
    proc = subprocess.run([sys.executable, "tools/market_gen.py", "--url", url, "--home", str(tmp_path)],
                          cwd=REPO, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1 and proc.stdout == "", (proc.stdout, proc.stderr)
    [line] = proc.stderr.splitlines()
    assert line.startswith("market_gen: the database on 127.0.0.1:1 cannot be used: (200"), line
    assert "Pw5Tq6" not in line


# (the URL, what the line says of it, the pieces of its password): refused
# as the runs refuse it, before the generator writes a row.
REFUSED_URLS = [
    ("mysql+pymysql://bob@127.0.0.1:1/db?password=Kq7&Zw9=Xy5",
     "which the driver pymysql refuses: an option it does not take (an '&' in a password must be written %26)",
     ["Kq7", "Zw9", "Xy5"]),
    ("mysql+mysqldb://bob@127.0.0.1:1/db?password=Kq7&Zw9=Xy5",
     "which the driver MySQLdb refuses: an option it does not take (an '&' in a password must be written %26)",
     ["Kq7", "Zw9", "Xy5"]),
    ("mysql+mysqldb://bob:Nu1%00Lx2@127.0.0.1:1/db",
     "which the driver MySQLdb refuses: a character it cannot send (in the password)", ["Nu1", "Lx2"]),
    ("mysql+pymysql://bob:Pw5Tq6@127.0.0.1:1/db?charset=bogus",
     "which the driver pymysql refuses: a character set it does not know (charset)", ["Pw5Tq6"]),
    ("mysql+mysqldb://bob:Pw5Tq6@127.0.0.1:1/db?read_timeout=2.5",
     "whose read_timeout must be a whole number of seconds from 0 (no limit) to 31536000 (one year)", ["Pw5Tq6"]),
]


@pytest.mark.parametrize("url, told, pieces", REFUSED_URLS, ids=[f"url{i}" for i in range(len(REFUSED_URLS))])
@pytest.mark.parametrize("given", ["--url", "QUORVEL_DB_URL"])
def test_a_url_the_driver_refuses_is_one_line(tmp_path, url, told, pieces, given):
    import subprocess

    args, env = ["--url", url], dict(os.environ)
    if given == "QUORVEL_DB_URL":
        args, env["QUORVEL_DB_URL"] = [], url
    proc = subprocess.run([sys.executable, "tools/market_gen.py", *args, "--home", str(tmp_path)], env=env,
                          cwd=REPO, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1 and proc.stdout == "", (proc.stdout, proc.stderr)
    [line] = proc.stderr.splitlines()
    assert line.startswith(f"market_gen: {given} is '") and line.endswith(f"', {told}."), line
    for piece in pieces:
        assert piece not in line, (piece, line)
