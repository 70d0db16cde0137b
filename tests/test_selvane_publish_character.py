"""publishStrategy: the object itself and the stock character tables (limit-up
counts and amplitudes, the whole-market variant, the price-wave search and its
rankings), checked against straightforward pandas computations of the same
rules on the tiny market."""
import json
import os
import threading
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from sqlalchemy import event

from quorvel.dataAcquisition import models
from quorvel.tradeStrategy import selvane
from quorvel.utils import utils

PROPERTY_KEYS = ("top_10_up_limit", "top_10_amplitude")
WAVE_KEYS = ("stock_wave_up", "stock_wave_down")


@pytest.fixture
def pub(market, strategy_dir):
    return selvane.publishStrategy(save_json=True)


def window_of(days, end):
    end_session = utils.sh_calendar.date_to_session(end, "previous") \
        if not utils.sh_calendar.is_session(end) else pd.Timestamp(end)
    start = utils.sh_calendar.session_offset(end_session.strftime("%Y%m%d"), -(days - 1))
    return start.strftime("%Y%m%d"), end_session.strftime("%Y%m%d")


def reference_property(pub, code, start, end):
    """The per-stock record by the documented row-by-row rules."""
    ok, df = pub.tabu.getStockTradeDayInfoSqlalchemy(code, start, end)
    if not ok:
        return 0, 0
    df.loc[df["pre_close"] == 0, "pre_close"] = df["close"]
    up = df.apply(lambda row: pub.isUpLimit(code, row["close"], row["pre_close"]), axis=1)
    amplitude = (df["high"] - df["low"]) / df["pre_close"] * 100.0
    return int(up.sum()), amplitude.sum() / len(df)


# ----------------------------------------------------------------- the object

def test_construction_prints_and_loads_the_update_log(market, strategy_dir, capsys):
    obj = selvane.publishStrategy(save_json=True)
    out = [line for line in capsys.readouterr().out.splitlines() if line.endswith("__init__")]
    assert out == ["baseStrategy.__init__", "publishStrategy.__init__"]
    assert obj.has_update_file is True and obj.update_json["updated"] is True
    assert obj.use_date == market["latest_trade_day"]
    assert "update_json" not in obj.non_serializable_attrs
    assert obj.strategy_json == {"updated": False}


def test_construction_without_update_log_raises_after_the_base(market, strategy_dir, tmp_path,
                                                              monkeypatch, capsys):
    monkeypatch.setattr(utils, "update_db_logs_dir", str(tmp_path) + os.sep)
    with pytest.raises(RuntimeError) as info:
        selvane.publishStrategy()
    assert str(info.value) == f"需要先更新{market['latest_trade_day']}数据到Mysql数据库."
    out = capsys.readouterr().out.splitlines()
    assert "baseStrategy.__init__" in out and "publishStrategy.__init__" not in out


def test_reset_moves_the_object_and_checks_the_new_day(pub, market, strategy_dir, tmp_path,
                                                       monkeypatch):
    latest = market["latest_trade_day"]
    only_latest = tmp_path / "db_logs"  # update logs of the run date alone
    only_latest.mkdir()
    name = f"{latest}_updatelog.json"
    (only_latest / name).write_bytes(open(utils.update_db_logs_dir + name, "rb").read())
    monkeypatch.setattr(utils, "update_db_logs_dir", str(only_latest) + os.sep)
    pub.strategy_json["memory_only"] = {"updated": True}
    (strategy_dir / pub.json_file_name).write_text(json.dumps({"updated": True, "kept": 1}),
                                                   encoding="utf-8")
    earlier = market["sessions"][-3]
    (strategy_dir / f"{earlier}_strategylog.json").write_text('{"old": 2}', encoding="utf-8")
    with pytest.raises(RuntimeError, match=f"需要先更新{earlier}数据"):
        pub.reset(earlier)  # no update log for that session
    assert pub.use_date == earlier and pub.strategy_json == {"old": 2}
    pub.reset(use_date=latest)
    assert pub.use_date == latest and pub.strategy_json == {"updated": True, "kept": 1}
    assert pub.update_json["updated"] is True


# ----------------------------------------------------------- getStockProperty

def test_per_stock_records_in_every_mode(pub, market, errors, default_universe):
    start, end = window_of(30, pub.use_date)
    picks = (market["latest_limit_up_codes"][:3] + market["mid_suspended_codes"][:2]
             + default_universe()[:3])
    codes = list(dict.fromkeys(picks)) + ["999999"]  # the last one has no bars at all
    expected = {c: reference_property(pub, c, start, end) for c in codes}
    assert any(times > 0 for times, _ in expected.values())
    for mode, workers in (("single", 1), ("thread", 3), ("process", 2)):
        up, amp = pub.getStockProperty(trade_day_len=30, num_tr=len(codes), multi_type=mode,
                                       workers=workers, input_codes=codes)
        assert list(up.columns) == ["code", "upLimit_times", "average_amplitude"]
        assert up.index.name == "name" and len(up) == len(amp) == len(codes)
        got = {r.code: (r.upLimit_times, r.average_amplitude) for r in up.itertuples()}
        assert got == expected, mode  # exact, to the last bit of the mean
        assert list(up.index) == [pub.getStockNameByCode(c) for c in up["code"]]
    assert "999999:999999 failed to getStockTradeDayInfoSqlalchemy." in errors()


def test_rankings_cuts_and_thresholds(pub, market, default_universe):
    codes = default_universe()
    up, amp = pub.getStockProperty(trade_day_len=60, num_tr=5, multi_type="single",
                                   input_codes=codes)
    assert len(up) == len(amp) == 5
    full_up, full_amp = pub.getStockProperty(trade_day_len=60, num_tr=len(codes) + 5,
                                             multi_type="single", input_codes=codes)
    assert len(full_up) == len(codes)  # fewer stocks than rows asked: all of them
    keys = list(zip(full_up["upLimit_times"], full_up["average_amplitude"]))
    assert keys == sorted(keys, reverse=True)
    keys = list(zip(full_amp["average_amplitude"], full_amp["upLimit_times"]))
    assert keys == sorted(keys, reverse=True)
    assert up.equals(full_up.head(5)) and amp.equals(full_amp.head(5))
    for num_tr in (1, 0):
        up1, amp1 = pub.getStockProperty(trade_day_len=60, num_tr=num_tr, multi_type="single",
                                         input_codes=codes)
        assert up1.equals(full_up[full_up["upLimit_times"] >= 1])
        assert amp1.equals(full_amp[full_amp["average_amplitude"] >= 5.0])


def test_default_universe_and_two_key_ties_keep_record_order(pub, market, default_universe):
    up, _ = pub.getStockProperty(trade_day_len=10, num_tr=10_000, multi_type="single")
    assert sorted(up["code"]) == sorted(default_universe())
    # Rows equal in both keys keep universe order (the single-mode record order).
    order = {c: i for i, c in enumerate(default_universe())}
    for _, group in up.groupby(["upLimit_times", "average_amplitude"], sort=False):
        positions = [order[c] for c in group["code"]]
        assert positions == sorted(positions)


def test_store_shortcut_and_entry_format(pub, market, strategy_dir, logger, default_universe):
    codes = default_universe()[:6]
    up, amp = pub.getStockProperty(trade_day_len=20, num_tr=4, save_file=True,
                                   multi_type="thread", input_codes=codes)
    for key, table in zip(PROPERTY_KEYS, (up, amp)):
        entry = pub.strategy_json[key]
        assert list(entry) == ["code", "upLimit_times", "average_amplitude", "day_len", "updated"]
        assert list(entry["code"]) == list(table.index)
        assert entry["day_len"] == 20 and entry["updated"] is True
    on_disk = json.loads((strategy_dir / pub.json_file_name).read_text(encoding="utf-8"))
    assert list(on_disk["top_10_up_limit"]["code"]) == list(up.index)

    fresh = selvane.publishStrategy(save_json=True)  # loads the file now present
    logger.lines.clear()
    stored = fresh.getStockProperty(save_file=True, multi_type="process")
    assert stored == (fresh.strategy_json["top_10_up_limit"],
                      fresh.strategy_json["top_10_amplitude"])
    assert logger.lines == [
        ("info", "The top_10_up_limit and top_10_amplitude table has been updated.")]
    # The whole-market builder takes the same entries.
    assert fresh.getStockProperty_(trade_day_len=3) == stored


@pytest.mark.parametrize("builder", ["getStockProperty", "getStockProperty_",
                                     "getStockWavePriceRatio"])
def test_refusals_and_the_stale_gate(pub, logger, builder):
    kwargs = {} if builder != "getStockProperty" else {"multi_type": "single"}
    with pytest.raises(ValueError, match="at least one session"):
        getattr(pub, builder)(trade_day_len=0, save_file=False, **kwargs)
    if builder != "getStockWavePriceRatio":
        with pytest.raises(TypeError, match="expected list, got tuple"):
            getattr(pub, builder)(input_codes=("000001",))
    if builder != "getStockProperty_":
        saved = pub.update_json
        pub.update_json = {}  # refused before the gate
        for bad in ("Process", None):
            with pytest.raises(ValueError, match="multi_type parameter set wrong."):
                getattr(pub, builder)(multi_type=bad)
        pub.update_json = saved
    pub.update_json = {"stock_trade_day": {"updated": False}}
    logger.lines.clear()
    assert getattr(pub, builder)(save_file=True) is False
    assert logger.lines == [("warning", "Need to update database table stock_trade_day firstly.")]


def test_shared_names_are_reported_with_both_codes(pub, market, logger, default_universe):
    a, b = default_universe()[:2]
    names = pub.stock_code_name_all
    names.loc[names["code"] == b, "name"] = market["names"][a]
    up, _ = pub.getStockProperty(trade_day_len=5, num_tr=50, save_file=True,
                                 multi_type="single", input_codes=[a, b])
    assert len(up) == 2  # the frame keeps both rows
    assert len(pub.strategy_json["top_10_up_limit"]["code"]) == 1
    warnings = [t for lvl, t in logger.lines if lvl == "warning"]
    assert any(a in t and b in t and market["names"][a] in t and t.startswith("top_10_up_limit")
               for t in warnings)


# --------------------------------------------------- the frame's speed levers

@pytest.mark.parametrize("builder, reader, mode", [
    ("getStockProperty", "getStockTradeDayInfoSqlalchemy", "thread"),
    ("getStockWavePriceRatio", "getStockTradeDayInfoFq", "single"),
    ("getStockWavePriceRatio", "getStockTradeDayInfoFq", "process"),
])
def test_one_window_read_serves_the_workers_and_a_replaced_reader_is_honoured(
        pub, market, errors, builder, reader, mode, default_universe):
    kwargs = dict(trade_day_len=15, num_tr=1000, multi_type=mode, save_file=False, workers=2)
    if builder == "getStockProperty":
        kwargs["input_codes"] = default_universe() + ["999999"]
    statements = []

    def count(conn, cursor, statement, *args):
        statements.append(statement)

    event.listen(models.engine, "before_cursor_execute", count)
    try:
        served = getattr(pub, builder)(**kwargs)
    finally:
        event.remove(models.engine, "before_cursor_execute", count)
    served_errors = sorted(errors())
    # One read of the window (and of the factors) for every stock, plus the
    # reader's own reads of the few stocks without bars.
    assert len(statements) < len(served[0]) / 2
    real = getattr(pub.tabu, reader)
    calls = []

    def counting(code, *args, **kwargs):
        calls.append(code)
        return real(code, *args, **kwargs)

    setattr(pub.tabu, reader, counting)
    try:
        read_each = getattr(pub, builder)(**{**kwargs, "multi_type": "thread"})
    finally:
        delattr(pub.tabu, reader)
    assert len(calls) > 10  # every worker read through the replaced reader
    for a, b in zip(served, read_each):
        key = ["code", "wave_ratio"] if "wave_ratio" in a else ["code"]
        assert a.sort_values(key).equals(b.sort_values(key))
    # The stocks the reader refuses (no bars, no factors, a bad factor) log the
    # same lines either way (lines of worker processes do not reach this one).
    if mode != "process":
        assert served_errors and sorted(errors()[len(served_errors):]) == served_errors


class CountingPublish(selvane.publishStrategy):
    """Counts how often the object is pickled in this process."""
    pickled = 0

    def __getstate__(self):
        type(self).pickled += 1
        return super().__getstate__()


def test_process_pool_gets_the_object_once_per_worker(market, strategy_dir, monkeypatch, default_universe):
    monkeypatch.setattr(selvane, "CountingPublish", CountingPublish, raising=False)
    CountingPublish.__module__ = selvane.__name__
    obj = CountingPublish(save_json=True)
    codes = default_universe()[:8]
    CountingPublish.pickled = 0
    up, _ = obj.getStockProperty(trade_day_len=10, num_tr=100, multi_type="process", workers=2,
                                 input_codes=codes)
    assert CountingPublish.pickled == 1 and len(up) == 8


def test_failing_worker_cancels_the_tasks_not_started(pub, market, monkeypatch, default_universe):
    calls = []
    release = threading.Event()

    def worker(self, code, name, start, end, multi_type="single"):
        calls.append(code)
        if len(calls) == 1:
            raise RuntimeError("worker failed")
        release.wait(2)
        return {"code": code, "name": name, "upLimit_times": 0, "average_amplitude": 0}

    monkeypatch.setattr(selvane.publishStrategy, "stockSingleStockProperty", worker)
    codes = default_universe()[:12]
    with pytest.raises(RuntimeError, match="worker failed"):
        pub.getStockProperty(multi_type="thread", workers=1, input_codes=codes)
    release.set()
    assert len(calls) <= 2


# ----------------------------------------------------------- getStockProperty_

def reference_market(pub, market, start, end, input_codes=None, use_st_stock=False):
    ok, df = pub.tabu.getStockTradeDayInfoSqlalchemy("", start, end)
    if input_codes:
        df = df[df["code"].isin(input_codes)]
    else:
        drop = set(pub.delist_stock_dict) | set(pub.new_stock_dict)
        if not use_st_stock:
            drop |= set(pub.st_stock_dict)
        df = df[~df["code"].isin(drop)]
    df = df.copy()
    df.loc[df["pre_close"] == 0, "pre_close"] = df["close"]
    df["up_limit"] = df.apply(lambda r: pub.isUpLimit(r["code"], r["close"], r["pre_close"]),
                              axis=1)
    df["amplitude"] = (df["high"] - df["low"]) / df["pre_close"] * 100.0
    df["upLimit_times"] = df.groupby("code")["up_limit"].transform("sum")
    df["average_amplitude"] = df.groupby("code")["amplitude"].transform("mean")
    last = df[df["date"] == end]
    return {r.code: (r.upLimit_times, r.average_amplitude) for r in last.itertuples()}


def test_whole_market_tables_match_the_group_rules(pub, market, default_universe):
    start, end = window_of(60, pub.use_date)
    up, amp = pub.getStockProperty_(trade_day_len=60, num_tr=10_000, save_file=False)
    expected = reference_market(pub, market, start, end)
    got = {r.code: (r.upLimit_times, r.average_amplitude) for r in up.itertuples()}
    assert got == expected
    # Suspended on the last day: in neither table; suspended list not applied.
    assert not set(market["suspended_codes"]) & set(up["code"])
    assert set(up["code"]) == set(default_universe(suspended=False)) - set(
        market["suspended_codes"])
    assert list(up.columns) == ["code", "upLimit_times", "average_amplitude"]
    assert up.index.name == "name" and sorted(amp["code"]) == sorted(up["code"])
    two_up, two_amp = pub.getStockProperty_(trade_day_len=60, num_tr=2, save_file=False)
    assert two_up.equals(up.head(2)) and two_amp.equals(amp.head(2))

    explicit = market["st_codes"][:2] + market["new_codes"][:2] + ["999999"]
    up_x, _ = pub.getStockProperty_(trade_day_len=60, num_tr=1, save_file=False,
                                    input_codes=explicit)
    expected_x = reference_market(pub, market, start, end, input_codes=explicit)
    assert {c for c, (t, _) in expected_x.items() if t >= 1} == set(up_x["code"])


def test_whole_market_read_failure_gives_two_empty_frames(pub, logger, monkeypatch):
    monkeypatch.setattr(pub.tabu, "getStockTradeDayInfoSqlalchemy",
                        lambda *a, **k: (False, pd.DataFrame()))
    a, b = pub.getStockProperty_(save_file=True)
    assert a.empty and b.empty and "top_10_up_limit" not in pub.strategy_json
    start, end = window_of(60, pub.use_date)
    assert ("error", f"Failed to getStockTradeDayInfoSqlalchemy between {start} to {end}") \
        in logger.lines


# ------------------------------------------------------------ the wave search

def reference_waves(df, code, max_depth):
    """The documented recursive search, written plainly."""
    series = df.sort_values("date")[["date", "close"]].reset_index(drop=True)

    def one(part, out, mode, depth):
        n = len(part)
        if n == 1 or depth >= max_depth:
            return
        best = None
        ext = 0
        for i in range(n - 1):
            cur = part["close"][i]
            if ext == 0 or i >= ext:
                rest = part["close"][i + 1:]
                ext = int(rest.idxmax() if mode == "up" else rest.idxmin())
            ratio = part["close"][ext] / cur
            if (ratio > 1 if mode == "up" else ratio < 1) and (
                    best is None or (ratio > best["wave_ratio"] if mode == "up"
                                     else ratio < best["wave_ratio"])):
                best = {"code": code, "wave_ratio": round(ratio, 4),
                        "date_start": part["date"][i].strftime("%Y%m%d"),
                        "date_end": part["date"][ext].strftime("%Y%m%d")}
        if best is None:
            return
        out.append(best)
        if max_depth <= 1:
            return
        dates = part["date"].dt.strftime("%Y%m%d")
        left = int(np.flatnonzero(dates == best["date_start"])[0])
        right = int(np.flatnonzero(dates == best["date_end"])[0])
        one(part.iloc[:left].reset_index(drop=True), out, mode, depth + 1)
        one(part.iloc[right + 1:].reset_index(drop=True), out, mode, depth + 1)

    ups, downs = [], []
    one(series, ups, "up", 0)
    one(series, downs, "down", 0)
    if max_depth > 1:
        ups.sort(key=lambda r: r["wave_ratio"], reverse=True)
        downs.sort(key=lambda r: r["wave_ratio"])
    return ups[:max_depth], downs[:max_depth]


@pytest.mark.parametrize("max_depth", [1, 2, 3])
def test_wave_search_matches_the_plain_search(pub, market, max_depth, default_universe):
    start, end = window_of(60, pub.use_date)
    codes = (market["factor_codes"][:3] + market["mid_suspended_codes"][:2]
             + default_universe()[:4])
    for code in dict.fromkeys(codes):
        ok, df = pub.tabu.getStockTradeDayInfoFq(code, "qfq", start, end)
        got = pub.getSingleStockWavePriceRatio(code, start, end, max_depth=max_depth)
        assert isinstance(got, tuple) and len(got) == 2
        expected = reference_waves(df, code, max_depth) if ok else ([], [])
        assert got == expected, code
        for record in got[0] + got[1]:
            assert list(record) == ["code", "wave_ratio", "date_start", "date_end"]


def series_reader(closes):
    dates = pd.to_datetime([f"202403{d:02d}" for d in range(4, 4 + len(closes))])
    frame = pd.DataFrame({"code": "000001", "date": dates[::-1], "close": closes[::-1]})
    return lambda *args: (True, frame)  # not in date order, as the database may give them


@pytest.mark.parametrize("closes, depth, rises, falls", [
    ([10, 8, 16, 12, 10, 15, 11, 13], 2,
     [("0305", "0306", 2.0), ("0308", "0309", 1.5)],
     [("0306", "0308", 0.625), ("0309", "0310", 0.7333)]),
    ([10.0, 10.0004], 1, [("0304", "0305", 1.0)], []),
    ([10, 10, 10], 3, [], []),
    ([13, 12, 11, 10], 0, [], []),
])
def test_wave_records_from_a_given_series(pub, monkeypatch, closes, depth, rises, falls):
    monkeypatch.setattr(pub.tabu, "getStockTradeDayInfoFq", series_reader(closes))
    ups, downs = pub.getSingleStockWavePriceRatio("000001", "20240304", "20240329",
                                                  max_depth=depth)

    def short(records):
        return [(r["date_start"][4:], r["date_end"][4:], r["wave_ratio"]) for r in records]

    assert short(ups) == rises and short(downs) == falls
    assert all(r["code"] == "000001" for r in ups + downs)


def test_wave_search_read_failure_and_process_session(pub, market, monkeypatch, logger, default_universe):
    monkeypatch.setattr(pub.tabu, "getStockTradeDayInfoFq", lambda *a: (False, pd.DataFrame()))
    assert pub.getSingleStockWavePriceRatio("000001", "20240101", "20240301") == ([], [])
    assert logger.lines == [("error", "000001: failed to getStockTradeDayInfoFq.")]
    monkeypatch.undo()

    events = []
    real = models.create_engine_session

    def tracked():
        engine, session = real()
        remove, dispose = session.remove, engine.dispose
        session.remove = lambda: (events.append("remove"), remove())[1]
        engine.dispose = lambda *a, **k: (events.append("dispose"), dispose(*a, **k))[1]
        events.append("create")
        return engine, session

    monkeypatch.setattr(models, "create_engine_session", tracked)
    start, end = window_of(20, pub.use_date)
    code = default_universe()[0]
    assert pub.getSingleStockWavePriceRatio(code, start, end, 1, "process") == \
        pub.getSingleStockWavePriceRatio(code, start, end, 1, "thread")
    assert events == ["create", "remove", "dispose"]


# ------------------------------------------------------ the wave rankings

def test_wave_rankings_in_every_mode_and_their_entries(pub, market, strategy_dir, logger, default_universe):
    start, end = window_of(40, pub.use_date)
    universe = default_universe()
    all_ups, all_downs = [], []
    for code in universe:
        u, d = pub.getSingleStockWavePriceRatio(code, start, end, max_depth=2)
        all_ups += u
        all_downs += d
    tables = {}
    for mode in ("single", "thread", "process"):
        tables[mode] = pub.getStockWavePriceRatio(trade_day_len=40, num_tr=1000, save_file=False,
                                                  multi_type=mode, workers=3, max_depth=2)
    for up, down in tables.values():
        assert list(up.columns) == ["code", "wave_ratio", "date_start", "date_end"]
        assert up.index.name is None and list(up.index) == [
            pub.getStockNameByCode(c) for c in up["code"]]
        assert sorted(map(tuple, up.itertuples(index=False))) == sorted(
            tuple(r.values()) for r in all_ups)
        assert sorted(map(tuple, down.itertuples(index=False))) == sorted(
            tuple(r.values()) for r in all_downs)
        assert list(up["wave_ratio"]) == sorted(up["wave_ratio"], reverse=True)
        assert list(down["wave_ratio"]) == sorted(down["wave_ratio"])
        assert (up["wave_ratio"] >= 1).all() and (down["wave_ratio"] <= 1).all()

    up, down = pub.getStockWavePriceRatio(trade_day_len=40, num_tr=5, multi_type="thread",
                                          workers=3)
    assert len(up) == len(down) == 5
    for key in WAVE_KEYS:
        entry = pub.strategy_json[key]
        assert list(entry) == ["code", "wave_ratio", "date_start", "date_end", "updated",
                               "day_len"]
        assert entry["updated"] is True and entry["day_len"] == 40
    assert list(pub.strategy_json["stock_wave_up"]["wave_ratio"].values()) == list(
        up["wave_ratio"])[:len(pub.strategy_json["stock_wave_up"]["wave_ratio"])]

    fresh = selvane.publishStrategy(save_json=True)
    logger.lines.clear()
    stored = fresh.getStockWavePriceRatio()
    assert stored == (fresh.strategy_json["stock_wave_up"], fresh.strategy_json["stock_wave_down"])
    assert logger.lines == [
        ("info", "The stock_wave_up and stock_wave_down table has been updated.")]


def test_wave_rankings_with_no_waves(pub, monkeypatch):
    monkeypatch.setattr(pub.tabu, "getStockTradeDayInfoFq", series_reader([10, 10]))
    up, down = pub.getStockWavePriceRatio(trade_day_len=2, save_file=True, multi_type="single")
    assert up.empty and down.empty and list(up.columns) == [
        "code", "wave_ratio", "date_start", "date_end"]
    assert pub.strategy_json["stock_wave_up"]["code"] == {}


def test_wave_rankings_keep_the_universe_order_among_equal_ratios(pub, monkeypatch, default_universe):
    # Every stock swings five times between 10 and its peak, 12, 20 or 15 by
    # turns: its four largest rises (falls) share one ratio with a third of the
    # stocks.  A hundred rows and more share three ratios, met out of ratio
    # order, which a sort that is not stable reorders among equals.
    universe = default_universe()
    peaks = {code: (12, 20, 15)[i % 3] for i, code in enumerate(universe)}
    dates = pd.to_datetime([f"202403{d:02d}" for d in range(4, 14)])

    def swings(code, *args):
        return True, pd.DataFrame({"code": code, "date": dates, "close": [10, peaks[code]] * 5})

    monkeypatch.setattr(pub.tabu, "getStockTradeDayInfoFq", swings)
    ups, downs = [], []
    for code in universe:
        u, d = pub.getSingleStockWavePriceRatio(code, "20240304", "20240313", max_depth=4)
        assert len(u) == len(d) == 4
        ups += u
        downs += d
    assert len(ups) >= 100
    up, down = pub.getStockWavePriceRatio(trade_day_len=10, num_tr=10_000, save_file=False,
                                          multi_type="single", max_depth=4)
    for table, records, descending in ((up, ups, True), (down, downs, False)):
        # sorted() is stable, reverse=True included: equal ratios in universe order
        ranked = sorted(records, key=lambda r: r["wave_ratio"], reverse=descending)
        assert list(map(tuple, table.itertuples(index=False))) == [tuple(r.values()) for r in ranked]
        assert list(table.index) == [pub.getStockNameByCode(r["code"]) for r in ranked]


def test_whole_market_with_no_row_left(pub, market):
    up, amp = pub.getStockProperty_(trade_day_len=5, save_file=True, input_codes=["999999"])
    assert up.empty and amp.empty
    assert list(up.columns) == ["code", "upLimit_times", "average_amplitude"]
    assert pub.strategy_json["top_10_up_limit"]["code"] == {}


def test_window_ending_on_a_weekend(pub, market, capsys):
    saturday = "20240622"
    pub.update_json = {"stock_trade_day": {"updated": True}}
    pub.use_date = saturday  # the builders read the object's date only
    up, down = pub.getStockWavePriceRatio(trade_day_len=3, num_tr=100, save_file=False,
                                          multi_type="single")
    assert "new end_date:  20240621" in capsys.readouterr().out.splitlines()
    sessions = [d for d in market["sessions"] if d <= "20240621"][-3:]
    for table in (up, down):
        assert set(table["date_start"]) | set(table["date_end"]) <= set(sessions)


@pytest.mark.parametrize("builder", ["getStockProperty", "getStockProperty_",
                                     "getStockWavePriceRatio"])
def test_storing_without_a_strategy_log_is_refused_first(market, strategy_dir, logger, builder):
    obj = selvane.publishStrategy(save_json=False)
    logger.lines.clear()
    with pytest.raises(ValueError, match="save_json=True"):
        getattr(obj, builder)(save_file=True)
    assert logger.lines == []  # nothing read or computed


# ------------------------------------------------- worker processes and bad data

WORKER_MODULE = '''
import os, sys, time
from quorvel.tradeStrategy import selvane


class SlowPublish(selvane.publishStrategy):
    """Workers that note their process id and take their time."""

    def stockSingleStockProperty(self, stock_code, stock_name, start_date, end_date,
                                 multi_type="single"):
        with open(os.environ["WORKER_PIDS"], "a") as fh:
            fh.write(f"{os.getpid()}\\n")
        time.sleep(0.3)
        return super().stockSingleStockProperty(stock_code, stock_name, start_date, end_date,
                                                multi_type)


def main():
    obj = SlowPublish(save_json=False)
    codes = list(obj.stock_code_name["code"])
    try:
        obj.getStockProperty(trade_day_len=5, multi_type="process", workers=2, input_codes=codes)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
        sys.exit(3)
    sys.exit(0)
'''


def process_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as fh:
            return fh.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


@pytest.mark.parametrize("how", ["SIGKILL", "SIGTERM", "SIGINT"])
def test_pool_workers_end_with_their_caller(market, python_env, tmp_path, spawn, how):
    import signal
    import sys
    import time

    (tmp_path / "slow_publish.py").write_text(WORKER_MODULE)
    pids = tmp_path / "pids"
    env = dict(python_env, WORKER_PIDS=str(pids),
               PYTHONPATH=os.pathsep.join([str(tmp_path), python_env["PYTHONPATH"]]))
    child = spawn([sys.executable, "-c", "import slow_publish; slow_publish.main()"],
                  env=env, cwd=tmp_path, start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and (
                not pids.exists() or len(set(pids.read_text().split())) < 2):
            assert child.poll() is None, (child.out, child.err)
            time.sleep(0.1)
        workers = {int(p) for p in pids.read_text().split()}
        assert len(workers) == 2
        if how == "SIGINT":
            os.killpg(child.pid, signal.SIGINT)  # as Ctrl-C: the whole process group
        else:
            os.kill(child.pid, getattr(signal, how))
        child.wait(30)  # no hang in the pool's exit
        out, err = child.out, child.err
        if how == "SIGINT":
            assert child.returncode == 3 and "KeyboardInterrupt" in out, err
            assert "BrokenProcessPool" not in err
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and any(process_alive(p) for p in workers):
            time.sleep(0.1)
        assert not any(process_alive(p) for p in workers)
    finally:
        child.kill()


class UnpicklablePublish(selvane.publishStrategy):
    """A worker process cannot rebuild this object: as when its database is gone."""

    def __setstate__(self, state):
        raise ConnectionError("the database server went away")


def test_worker_that_cannot_start_names_the_cause(market, strategy_dir, monkeypatch, default_universe):
    monkeypatch.setattr(selvane, "UnpicklablePublish", UnpicklablePublish, raising=False)
    UnpicklablePublish.__module__ = selvane.__name__
    obj = UnpicklablePublish(save_json=False)
    codes = default_universe()[:6]
    # The worker's own error, so that its kind (a database gone) reaches the caller.
    with pytest.raises(ConnectionError, match="the database server went away") as caught:
        obj.getStockProperty(trade_day_len=5, multi_type="process", workers=2, input_codes=codes)
    assert "(a worker process could not start)" in caught.value.__notes__


class UncomparableCount(int):
    """A count whose comparison fails: its error must reach the caller."""

    def __le__(self, other):
        raise ArithmeticError("no order for this count")


@pytest.mark.parametrize("call, error, text", [
    (lambda p: p.getStockHotTable(num_tr=0, save_file=False), ValueError, "num_tr must be at least 1, got 0"),
    (lambda p: p.getStockHotTable(num_tr=UncomparableCount(3), save_file=False), ArithmeticError,
     "no order for this count"),
    (lambda p: p.getIndustryHotTable(num_tr=-2, save_file=False), ValueError, "num_tr must be at least 1, got -2"),
    (lambda p: p.stockSingleStockProperty("", "x", "20240601", "20240628"), ValueError,
     "stock_code must name one stock, got ''"),
])
def test_arguments_without_a_meaning_are_refused(pub, call, error, text):
    with pytest.raises(error, match=text):
        call(pub)


# Odd bars of one stock: the changes made to it, how many sessions before the
# run date, what its log line names and the fault, and the tables that leave
# it out (each logs it once).  The distribution reads the run date only.
EVERY_TABLE = frozenset({"property", "market", "distribution", "waves", "calendar"})
ODD_BARS = {
    "missing close": ({"close": None}, 0, "a price", "finite", EVERY_TABLE),
    # The amplitude's divisor is the previous close, or the close when that is 0.
    "zero close and previous close": ({"close": 0.0, "pre_close": 0.0, "high": 12.5, "low": 11.0},
                                      0, "a price", "positive", EVERY_TABLE),
    # A wave's ratio divides by its start close.
    "zero close earlier": ({"close": 0.0}, 4, "a price", "positive", EVERY_TABLE - {"distribution"}),
    # Finite figures whose ratios are not finite numbers: the amplitude, read
    # by the character tables only; the day's change, read by every table but
    # the waves; a rise from the smallest close, read by the waves only.
    "high far above the previous close": ({"high": 1e308}, 0, "an amplitude", "finite",
                                          {"property", "market"}),
    "low far above the high": ({"low": 1e308}, 0, "an amplitude", "finite", {"property", "market"}),
    "smallest previous close": ({"pre_close": 5e-324}, 0, "a change", "finite",
                                EVERY_TABLE - {"waves"}),
    "smallest close earlier": ({"close": 5e-324}, 4, "a wave ratio", "finite", {"waves"}),
}


@pytest.fixture(params=list(ODD_BARS))
def bad_bar(request, market, db_url, default_universe):
    """One bar of one stock changed in the database for the test; put back after.
    Gives the stock, its day, the tables that leave it out and the log line
    that names it."""
    import sqlalchemy as sa

    changes, back, what, fault, left_out = ODD_BARS[request.param]
    code, day = default_universe()[3], market["sessions"][-1 - back]
    table = sa.table(f"stock_trade_day_{day[:4]}", sa.column("code"), sa.column("date"),
                     *(sa.column(c) for c in changes))
    on_day = sa.and_(table.c.code == code, table.c.date == pd.Timestamp(day).date())
    with models.engine.begin() as conn:
        old = dict(conn.execute(sa.select(*(table.c[c] for c in changes)).where(on_day)).one()._mapping)
        conn.execute(sa.update(table).where(on_day).values(changes))
    try:
        yield SimpleNamespace(code=code, day=day, on_run_date=back == 0, left_out=left_out, line=(
            f"{code}: {what} on {day} is not a {fault} number; that bar takes no part in the rankings."))
    finally:
        with models.engine.begin() as conn:
            conn.execute(sa.update(table).where(on_day).values(old))


def bad_bar_places(pub, code):
    """Every ranking or bucket value of the day's tables that holds the stock."""
    up, amp = pub.getStockProperty(trade_day_len=10, num_tr=10_000, multi_type="thread",
                                   save_file=False)
    yield "property", up[up["code"] == code]["average_amplitude"].tolist() + \
        amp[amp["code"] == code]["average_amplitude"].tolist()
    up, amp = pub.getStockProperty_(trade_day_len=10, num_tr=10_000, save_file=False)
    yield "market", up[up["code"] == code]["average_amplitude"].tolist()
    _, table, _ = pub.getTradeDistributionTable(save_file=False)
    yield "distribution", [label for label, codes in table.items() if code in codes]
    up, down = pub.getStockWavePriceRatio(trade_day_len=10, num_tr=10_000, multi_type="thread",
                                          save_file=False)
    yield "waves", up[up["code"] == code]["wave_ratio"].tolist() + \
        down[down["code"] == code]["wave_ratio"].tolist()


def test_a_bar_that_forms_no_ratio_takes_no_place(pub, bad_bar, logger):
    """A price that is not a number, a zero price some ratio divides by, or
    finite figures whose ratio is not a finite number: the bar is left out of
    every table that forms that ratio, logged once by each builder that
    leaves it out, and every figure stays finite."""
    for builder, values in bad_bar_places(pub, bad_bar.code):
        leaves_out = builder in bad_bar.left_out
        if builder in ("distribution", "market") and bad_bar.on_run_date and leaves_out:
            assert values == [], builder  # the day's own row is what they rank
        elif builder == "distribution":
            assert values, builder
        else:
            assert values and all(np.isfinite(values)), builder
        assert [t for _, t in logger.lines if "takes no part" in t] == \
            ([bad_bar.line] if leaves_out else []), builder
        logger.lines.clear()
    calendar = pub.getStockHotTable(num_tr=3, save_file=False)
    if bad_bar.on_run_date and "calendar" in bad_bar.left_out:
        assert pub.getStockNameByCode(bad_bar.code) not in calendar["near_5"]
    for key in ("near_5", "near_10", "near_60"):
        assert all(np.isfinite(list(calendar[key].values()))), key
    assert [t for _, t in logger.lines if "takes no part" in t] == \
        ([bad_bar.line] if "calendar" in bad_bar.left_out else [])


def test_wave_tables_do_not_depend_on_the_order_workers_finish(pub, market, monkeypatch,
                                                               default_universe):
    import time

    codes = default_universe()
    delays = {}

    def equal_waves(self, stock_code, start_date, end_date, max_depth=1, multi_type="single"):
        time.sleep(delays[stock_code])
        rec = {"code": stock_code, "wave_ratio": 0.5, "date_start": start_date, "date_end": end_date}
        return [rec], [dict(rec, wave_ratio=-0.5)]

    monkeypatch.setattr(selvane.publishStrategy, "getSingleStockWavePriceRatio", equal_waves)
    tables = []
    for order in (codes, codes[::-1]):  # the first or the last code finishes first
        delays.update({c: 0.002 * i for i, c in enumerate(order)})
        tables.append(pub.getStockWavePriceRatio(num_tr=10_000, multi_type="thread", workers=8,
                                                 save_file=False))
    for a, b in zip(*tables):
        pd.testing.assert_frame_equal(a, b)
