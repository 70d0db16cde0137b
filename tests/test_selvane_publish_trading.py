"""publishStrategy's daily trading tables on the tiny market: the change
distribution and its one-stock variant updateRateHist_, the consecutive
limit-up ladder, the shareholder-count decrease table and the compounded
change ranks between dates."""
import datetime as dt
import json
import math
import os
import shutil

import numpy as np
import pandas as pd
import pytest

from quorvel.dataManagement import tabulon
from quorvel.tradeStrategy import selvane
from quorvel.utils import utils

LABELS = ["跌停", "(~,-9.85)", "[-9.85,-5)", "[-5,-1)", "[-1,0)", "0", "(0,1]", "(1,5]",
          "(5,9.85]", "(9.85,~]", "涨停"]
LADDER = "stock_uplimt_ladder"


# --------------------------------------------------------------------------- fixtures

@pytest.fixture
def pub(market_log_dirs):
    return selvane.publishStrategy(save_json=True)


def write_log(folder, day, data):
    (folder / f"{day}_strategylog.json").write_text(json.dumps(data, ensure_ascii=False),
                                                     encoding="utf-8")


def read_log(folder, day):
    return json.loads((folder / f"{day}_strategylog.json").read_text(encoding="utf-8"))


def info_lines(logger):
    return [text for level, text in logger.lines if level == "info"]


def day_bars(day):
    ok, bars = tabulon.tabulon().getStockTradeDayInfoSqlalchemy("", day, day)
    assert ok
    return bars


def reference_label(r):
    """The interval of a change in percent, as the distribution table defines it."""
    if r < -9.85:
        return "(~,-9.85)"
    if -9.85 <= r < -5:
        return "[-9.85,-5)"
    if -5 <= r < -1:
        return "[-5,-1)"
    if -1 <= r < 0:
        return "[-1,0)"
    if r == 0:
        return "0"
    if 0 < r <= 1:
        return "(0,1]"
    if 1 < r <= 5:
        return "(1,5]"
    if 5 < r <= 9.85:
        return "(5,9.85]"
    if r > 9.85:
        return "(9.85,~]"
    return None


# --------------------------------------------------------------------------- change distribution

@pytest.mark.parametrize("mode", [
    {"multi_thread": True, "workers": 3},
    {"multi_thread": False},
    {},  # the defaults: the thread pool with its own number of workers
], ids=["threads", "single", "defaults"])
def test_distribution_of_the_latest_day(pub, market, logger, mode, capsys):
    """Every mode gives the lists of one independent classification, in
    stock_code_name's row order: the single and thread modes give the same
    lists."""
    day = market["latest_trade_day"]
    new_date, codes, counts = pub.getTradeDistributionTable(save_file=False, **mode)
    assert new_date == day
    assert list(codes) == LABELS and list(counts) == LABELS  # no "updated" without storing
    assert counts == {k: len(v) for k, v in codes.items()}

    # An independent classification of every listed stock from the day's bars.
    bars = day_bars(day).drop_duplicates("code").set_index("code")
    expected = {label: set() for label in LABELS}
    for code, name in pub.stock_code_name[["code", "name"]].itertuples(index=False):
        if code in market["suspended_codes"] or code not in bars.index:
            expected["0"].add(code)
            continue
        close, pre_close = float(bars.at[code, "close"]), float(bars.at[code, "pre_close"])
        expected[reference_label((close - pre_close) / pre_close * 100)].add(code)
    expected["涨停"] = set(market["latest_limit_up_codes"])
    expected["跌停"] = set(market["latest_limit_down_codes"])
    assert {k: set(v) for k, v in codes.items()} == expected
    assert sum(len(v) for k, v in codes.items() if k not in ("涨停", "跌停")) == \
        len(pub.stock_code_name)
    for code in market["suspended_codes"]:
        assert ("warning", f"{code} has suspended at {day}.") in logger.lines
    # Both modes keep the row order of stock_code_name, whatever order the
    # thread pool's chunks finish in.
    order = list(pub.stock_code_name["code"])
    for members in codes.values():
        assert members == sorted(members, key=order.index)
    # Together: equal, lists and their order, to the reference in row order,
    # so every row of this table gives the very lists of every other.
    assert codes == {label: sorted(expected[label], key=order.index) for label in LABELS}
    assert "getTradeDistributionTable" in capsys.readouterr().err  # progress bar title


# (close, pre_close) pairs whose change lands exactly on an edge, or a few ulps
# inside it, with the labels a 10 % stock gets from the builder (2-point band)
# and from updateRateHist_ (0.4-point band).
EDGE_CASES = [
    # close, pre_close, builder labels, updateRateHist_ labels
    (378.63, 420.0, ["[-9.85,-5)"], ["[-9.85,-5)"]),        # exactly -9.85: both bands test
    (378.62, 420.0, ["(~,-9.85)"], ["(~,-9.85)"]),
    (9.015, 10.0, ["[-9.85,-5)"], ["[-9.85,-5)"]),          # -9.849999999999994
    (4.75, 5.0, ["[-5,-1)"], ["[-5,-1)"]),                  # exactly -5
    (24.75, 25.0, ["[-1,0)"], ["[-1,0)"]),                  # exactly -1
    (10.0, 10.0, ["0"], ["0"]),                             # exactly 0
    (25.25, 25.0, ["(0,1]"], ["(0,1]"]),                    # exactly 1
    (5.25, 5.0, ["(1,5]"], ["(1,5]"]),                      # exactly 5
    (461.37, 420.0, ["(5,9.85]"], ["(5,9.85]"]),            # exactly 9.85
    (10.985, 10.0, ["(5,9.85]"], ["(5,9.85]"]),             # 9.849999999999994
    (11.0, 10.0, ["(9.85,~]", "涨停"], ["(9.85,~]", "涨停"]),
    (9.0, 10.0, ["(~,-9.85)", "跌停"], ["(~,-9.85)", "跌停"]),
    (10.95, 10.0, ["(5,9.85]"], ["(5,9.85]"]),              # 9.5: tested by the builder only
]


def crafted_day(codes, pairs, day):
    return pd.DataFrame({"code": codes, "date": pd.to_datetime([day] * len(codes)),
                         "close": [p[0] for p in pairs], "pre_close": [p[1] for p in pairs]})


def ten_percent_codes(market, count):
    out = [c for c in market["listed_codes"]
           if market["limit_ratio"][c] == 0.1 and c not in market["suspended_codes"]]
    assert len(out) >= count
    return out[:count]


@pytest.mark.parametrize("multi_thread", [True, False])
def test_distribution_bucket_edges_and_limit_band(pub, market, monkeypatch, logger, multi_thread):
    """A reader replaced on the class is asked stock by stock, as without the
    one read of the whole day."""
    day = market["latest_trade_day"]
    codes = ten_percent_codes(market, len(EDGE_CASES) + 4)
    pairs = [(c, p) for c, p, _, _ in EDGE_CASES] + [(5.0, 0.0), (float("nan"), 10.0),
                                                     (0.0, 10.0), (5.0, -10.0)]
    frame = crafted_day(codes, pairs, day)
    reads = []

    def reader(self, stock_code="", date_start="0", date_end="0", session=None):
        reads.append((stock_code, date_start, date_end))
        rows = frame[frame["code"] == stock_code].reset_index(drop=True)
        return len(rows) > 0, rows

    tested = []
    real_up = selvane.publishStrategy.isUpLimit

    def spy_up(self, stock_code, close, pre_close, stock_name="0"):
        tested.append(stock_code)
        return real_up(self, stock_code, close, pre_close, stock_name)

    monkeypatch.setattr(tabulon.tabulon, "getStockTradeDayInfoSqlalchemy", reader)
    monkeypatch.setattr(selvane.publishStrategy, "isUpLimit", spy_up)
    pub.suspended_stock_list = [market["suspended_codes"][0]]
    _, table, _ = pub.getTradeDistributionTable(multi_thread=multi_thread, workers=4,
                                                save_file=False)
    listed = list(pub.stock_code_name["code"])
    assert reads == [(c, day, day) for c in listed if c not in pub.suspended_stock_list]
    for code, (_, _, labels, _) in zip(codes, EDGE_CASES):
        assert sorted(k for k, v in table.items() if code in v) == sorted(labels), code
    zero, missing, zero_close, negative_pre_close = codes[-4:]
    assert not any(c in v for c in codes[-4:] for v in table.values())
    assert ("error", f"{zero} pre_close equal zero when date = {day}") in logger.lines
    # Limit tests only for changes of 8 points or more from zero; a bar whose
    # close is not a number or whose prices are not positive takes no place
    # and is named once.
    near = {codes[i] for i, case in enumerate(EDGE_CASES)
            if abs((case[0] - case[1]) / case[1] * 100) >= 8}
    assert set(tested) == near
    assert [t for _, t in logger.lines if "takes no part" in t] == [
        f"{missing}: a price on {day} is not a finite number; that bar takes no part in the rankings.",
        f"{zero_close}: a price on {day} is not a positive number; that bar takes no part in the rankings.",
        f"{negative_pre_close}: a price on {day} is not a positive number; that bar takes no part in "
        "the rankings."]
    # Stocks without a bar and the suspended stock are under "0".
    assert set(table["0"]) == (set(listed) - set(codes)) | {codes[5]}


def test_distribution_reads_a_stock_missing_from_the_days_read_by_itself(pub, market, logger):
    day = market["sessions"][-2]
    late = [c for c in market["listed_codes"] if market["first_dates"][c] > day]
    assert late
    pub.reset(day)
    _, table, _ = pub.getTradeDistributionTable(save_file=False)
    for code in late:
        assert code in table["0"]
        assert ("error", f"Cant find stock trade day info for code = {code} between {day} to {day}") \
            in logger.lines


@pytest.mark.parametrize("close, pre_close, _builder, expected", EDGE_CASES)
def test_alternative_bucketing_edges(pub, market, monkeypatch, close, pre_close, _builder,
                                     expected):
    code = ten_percent_codes(market, 1)[0]
    day = market["latest_trade_day"]
    monkeypatch.setattr(tabulon.tabulon, "getStockTradeDayInfoSqlalchemy",
                        lambda self, *a, **k: (True, crafted_day([code], [(close, pre_close)], day)))
    got = pub.updateRateHist_(code, market["names"][code], day, day)
    assert got == {label: code for label in expected}
    assert list(got)[0] == expected[0]  # the range label first


@pytest.mark.parametrize("ratio, close, expected", [
    (0.1, 10.96, ["(5,9.85]"]),             # 9.6: within 0.4 points, tested, not at the limit
    (0.2, 11.0, ["(9.85,~]"]),              # a 20 % stock up 10 %: no limit test
    (0.05, 10.5, ["(1,5]", "涨停"]),         # a 5 % stock at its limit
])
def test_alternative_bucketing_margin_follows_the_limit_ratio(pub, market, monkeypatch, ratio,
                                                             close, expected):
    code = [c for c in market["listed_codes"] if market["limit_ratio"][c] == ratio][0]
    day = market["latest_trade_day"]
    monkeypatch.setattr(tabulon.tabulon, "getStockTradeDayInfoSqlalchemy",
                        lambda self, *a, **k: (True, crafted_day([code], [(close, 10.0)], day)))
    assert pub.updateRateHist_(code, market["names"][code], day, day) == \
        {label: code for label in expected}


def test_alternative_bucketing_reads_the_row_of_new_date(pub, market, monkeypatch, logger):
    """Over two sessions the row dated new_date is classified, whatever order
    the reader returns the rows in."""
    code = market["latest_limit_up_codes"][0]
    name = market["names"][code]
    prev_day, day = market["sessions"][-2], market["latest_trade_day"]
    real = tabulon.tabulon.getStockTradeDayInfoSqlalchemy
    ok, bars = real(tabulon.tabulon(), code, prev_day, day)
    assert ok and len(bars) == 2
    on_day = pub.updateRateHist_(code, name, day, day)
    assert "涨停" in on_day
    for order in ([0, 1], [1, 0]):
        monkeypatch.setattr(tabulon.tabulon, "getStockTradeDayInfoSqlalchemy",
                            lambda self, *a, **k: (True, bars.iloc[order].reset_index(drop=True)))
        assert pub.updateRateHist_(code, name, prev_day, day) == on_day
    # No row at all, no row of new_date, and a zero previous close.
    monkeypatch.setattr(tabulon.tabulon, "getStockTradeDayInfoSqlalchemy",
                        lambda self, *a, **k: (False, pd.DataFrame()))
    assert pub.updateRateHist_(code, name, day, day) == {"0": code}
    only_prev = bars[bars["date"] == pd.Timestamp(prev_day)].reset_index(drop=True)
    monkeypatch.setattr(tabulon.tabulon, "getStockTradeDayInfoSqlalchemy",
                        lambda self, *a, **k: (True, only_prev))
    assert pub.updateRateHist_(code, name, prev_day, day) == {"0": code}
    monkeypatch.setattr(tabulon.tabulon, "getStockTradeDayInfoSqlalchemy",
                        lambda self, *a, **k: (True, crafted_day([code], [(5.0, 0.0)], day)))
    assert pub.updateRateHist_(code, name, day, day) == {}
    assert logger.lines[-1] == ("error", f"{code} pre_close equal zero when date = {day}")


def test_distribution_storing_shortcut_and_weekend(pub, market, market_log_dirs, logger):
    strategy_dir, update_dir = market_log_dirs
    day = market["latest_trade_day"]
    result = pub.getTradeDistributionTable(save_file=True)
    stored = read_log(strategy_dir, day)
    for key, entry in (("trade_distribution_code", result[1]), ("trade_distribution_len", result[2])):
        assert list(entry) == LABELS + ["updated"] and entry["updated"] is True
        assert stored[key] == entry and pub.strategy_json[key] is entry

    logger.lines.clear()
    fresh = selvane.publishStrategy(save_json=True)
    got = fresh.getTradeDistributionTable(save_file=True)
    assert got == (fresh.use_date, fresh.strategy_json["trade_distribution_code"],
                   fresh.strategy_json["trade_distribution_len"])
    assert got[1] is fresh.strategy_json["trade_distribution_code"]
    assert info_lines(logger) == [
        "The trade_distribution_code and trade_distribution_len table has been updated."]
    # Without save_file the table is computed again and nothing is written.
    again = fresh.getTradeDistributionTable(save_file=False)
    assert "updated" not in again[1] and read_log(strategy_dir, day) == stored

    # A Saturday: the Friday session is classified, the entries go to Saturday's log.
    saturday = "20240622"
    shutil.copy(update_dir / f"{day}_updatelog.json", update_dir / f"{saturday}_updatelog.json")
    fresh.reset(saturday)
    new_date, codes, _ = fresh.getTradeDistributionTable(save_file=True)
    assert new_date == "20240621"
    assert read_log(strategy_dir, saturday)["trade_distribution_code"] == codes


def test_distribution_refusals(pub, market_log_dirs, logger, market):
    strategy_dir, _ = market_log_dirs
    pub.update_json = {"updated": True, "stock_trade_day": {"updated": False}}
    assert pub.getTradeDistributionTable() is False
    assert logger.lines == [("warning", "Need to update database table stock_trade_day firstly.")]
    assert list(strategy_dir.iterdir()) == []
    pub.checkDatabaseTableUpdate()
    with pytest.raises(ValueError):
        pub.getTradeDistributionTable(workers=0, save_file=False)
    no_log = selvane.publishStrategy(save_json=False)
    logger.lines.clear()
    with pytest.raises(ValueError, match="save_json=True"):
        no_log.getTradeDistributionTable(save_file=True)
    assert logger.lines == [] and no_log.strategy_json == {}


# --------------------------------------------------------------------------- ladder step

def test_ladder_step_is_private_and_type_checked(pub):
    step = pub._publishStrategy__getStockLadder
    assert not hasattr(pub, "__getStockLadder")
    yesterday = {"3": {"a": "A"}, "2": {"a": "A", "b": "B"}, "1": {"a": "A", "b": "B", "c": "C"},
                 "max_level": 3, "updated": False, "strategy_img_path": {"x": "y"}}
    assert step(yesterday, ["b", "a", "z"]) == (4, {"4": ["a"], "3": ["a", "b"], "2": ["a", "b"],
                                                    "1": ["b", "a", "z"]})
    level, ladder = step(yesterday, ["b"])
    assert (level, list(ladder)) == (3, ["3", "2", "1"]) and ladder == {"3": ["b"], "2": ["b"],
                                                                        "1": ["b"]}
    assert step(yesterday, ["z"]) == (1, {"1": ["z"]})
    assert step({"1": {}, "max_level": 1}, []) == (1, {"1": []})

    class D(dict):
        pass

    class L(list):
        pass

    for args, param, expected, got in [
        ((None, []), "stock_ladder_dict_yesterday", "dict", "NoneType"),
        ((D(yesterday), []), "stock_ladder_dict_yesterday", "dict", "D"),
        ((yesterday, ("a",)), "stock_up_limit_list_today", "list", "tuple"),
        ((yesterday, L(["a"])), "stock_up_limit_list_today", "list", "L"),
    ]:
        with pytest.raises(TypeError) as err:
            step(*args)
        assert str(err.value) == \
            f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


# --------------------------------------------------------------------------- ladder table

def distribution_log(up_list):
    return {"trade_distribution_code": {**{label: [] for label in LABELS}, "涨停": up_list,
                                        "updated": True}}


def sessions_back(market, count):
    """The latest session first."""
    return market["sessions"][::-1][:count]


@pytest.fixture
def plain_codes(market):
    """Eight listed codes that are neither ST nor delisting, and one ST code."""
    bad = set(market["st_codes"]) | set(market["delisting_codes"])
    plain = [c for c in market["listed_codes"] if c not in bad][:8]
    return plain, market["st_codes"][0]


def test_ladder_walk_back_over_written_logs(pub, market, market_log_dirs, plain_codes, capsys, logger):
    strategy_dir, _ = market_log_dirs
    (a, b, c, x, *_), st = plain_codes
    days = sessions_back(market, 4)
    lists = [[a, b, c, st], [c, b, x, st], [c, st], [b]]
    for day, up in zip(days, lists):
        write_log(strategy_dir, day, distribution_log(up))
    capsys.readouterr()
    level, entry = pub.getStockLadderTable(save_file=False)
    assert level == 3
    names = market["names"]
    assert entry == {"1": {a: names[a], b: names[b], c: names[c]}, "2": {b: names[b], c: names[c]},
                     "3": {c: names[c]}, "max_level": 3}
    assert list(entry) == ["1", "2", "3", "max_level"]
    out = [line for line in capsys.readouterr().out.splitlines() if line.startswith("load_json_file")]
    assert out == [f"load_json_file =  {strategy_dir}{os.sep}{d}_strategylog.json" for d in days]
    assert not any(level == "error" for level, _ in logger.lines)  # nothing recomputed

    # ST codes stay with use_st_stock; ladder_max bounds the walk.
    level, entry = pub.getStockLadderTable(use_st_stock=True, save_file=False)
    assert level == 3 and list(entry["3"]) == [c, st] and list(entry["1"]) == [a, b, c, st]
    for ladder_max, max_level in [(2, 2), (1, 1), (0, 0), (-1, 0)]:
        capsys.readouterr()
        level, entry = pub.getStockLadderTable(ladder_max=ladder_max, save_file=False)
        assert level == max_level == entry["max_level"]
        assert [k for k in entry if k != "max_level"] == [str(i) for i in range(1, max_level + 1)]
        reads = [ln for ln in capsys.readouterr().out.splitlines() if ln.startswith("load_json_file")]
        assert len(reads) == max(ladder_max, 0)


def test_ladder_extension_of_the_previous_sessions_ladder(pub, market, market_log_dirs, plain_codes,
                                                        capsys):
    strategy_dir, _ = market_log_dirs
    (a, b, c, y, *_), st = plain_codes
    today, yesterday = sessions_back(market, 2)
    names = market["names"]
    stored = {"3": {c: names[c]}, "2": {b: names[b], c: names[c]},
              "1": {a: names[a], b: names[b], c: names[c]}, "max_level": 3, "updated": False}
    write_log(strategy_dir, yesterday, {LADDER: stored})
    write_log(strategy_dir, today, {**distribution_log([c, b, y, st]), "updated": False})
    capsys.readouterr()
    level, entry = pub.getStockLadderTable(save_file=True)
    assert level == 4
    assert list(entry) == ["4", "3", "2", "1", "max_level", "updated"]
    assert entry == {"4": {c: names[c]}, "3": {c: names[c], b: names[b]},
                     "2": {b: names[b], c: names[c]},
                     "1": {c: names[c], b: names[b], y: names[y]}, "max_level": 4,
                     "updated": True}
    assert len([ln for ln in capsys.readouterr().out.splitlines()
                if ln.startswith("load_json_file")]) == 2
    assert read_log(strategy_dir, today)[LADDER] == entry
    assert pub.strategy_json[LADDER] is entry

    # Nobody continues: only level "1" is left.
    write_log(strategy_dir, today, distribution_log([y]))
    level, entry = pub.getStockLadderTable(save_file=False)
    assert (level, entry) == (1, {"1": {y: names[y]}, "max_level": 1})


def test_ladder_recomputed_from_the_market_and_extended_the_next_day(pub, market, market_log_dirs,
                                                                    logger):
    """No log holds a limit-up list: every session is recomputed from the bars,
    and the ladder agrees with the generator's limit-up runs."""
    strategy_dir, _ = market_log_dirs
    day = market["latest_trade_day"]
    st = set(market["st_codes"])
    runs = {r["code"]: r["length"] for r in market["limit_up_runs"] if r["end"] == day}
    level, entry = pub.getStockLadderTable(save_file=False)
    expected_max = min(7, max(runs[c] for c in market["latest_limit_up_codes"] if c not in st))
    assert level == expected_max
    for k in range(1, level + 1):
        assert set(entry[str(k)]) == {c for c in market["latest_limit_up_codes"]
                                      if c not in st and runs.get(c, 1) >= k}
    errors = [text for lvl, text in logger.lines if lvl == "error" and text.startswith("Can't load")]
    assert errors[0] == ("Can't load trade_distribution_code ['涨停'] in "
                         f"{strategy_dir}{os.sep}{day}_strategylog.json, begin to create.")
    assert pub.use_date == day and list(strategy_dir.iterdir()) == []

    # Store the previous session's ladder; the run date then extends it.
    previous = market["sessions"][-2]
    pub.reset(previous)
    pub.getStockLadderTable(save_file=True)
    assert LADDER in read_log(strategy_dir, previous)
    pub.reset(day)
    logger.lines.clear()
    extended_level, extended = pub.getStockLadderTable(save_file=False)
    assert extended_level == level
    for k in range(1, level + 1):
        assert set(extended[str(k)]) == set(entry[str(k)])
    # The same levels; the keys stand in the order of the path that built
    # them: ascending from a walk back, descending from an extension.
    ascending = [str(k) for k in range(1, level + 1)]
    assert list(entry) == [*ascending, "max_level"]
    assert list(extended) == [*reversed(ascending), "max_level"]


def test_ladder_shortcut_gate_and_refusals(pub, market, market_log_dirs, plain_codes, capsys, logger):
    strategy_dir, _ = market_log_dirs
    day = market["latest_trade_day"]
    stored = {"1": {}, "max_level": 1, "updated": True, "strategy_img_path": {"t": "p"}}
    write_log(strategy_dir, day, {LADDER: stored})
    obj = selvane.publishStrategy(save_json=True)
    capsys.readouterr()
    logger.lines.clear()
    level, entry = obj.getStockLadderTable()
    assert (level, entry) == (1, stored) and entry is obj.strategy_json[LADDER]
    assert logger.lines == [("info", "The stock_uplimt_ladder table has been updated.")]
    assert capsys.readouterr().out == ""
    # save_file false always recomputes (the run date's log has no list: recomputed).
    level, entry = obj.getStockLadderTable(ladder_max=1, save_file=False)
    assert "updated" not in entry and level == 1

    obj.update_json = {"updated": True}
    logger.lines.clear()
    assert obj.getStockLadderTable() is False
    assert logger.lines == [("warning", "Need to update database table stock_trade_day firstly.")]

    no_log = selvane.publishStrategy(save_json=False)
    with pytest.raises(ValueError, match="save_json=True"):
        no_log.getStockLadderTable(save_file=True)


DATE_STATE = ["use_date", "use_datetime", "strategy_json", "has_strategy_file", "json_file_name",
              "load_json_file", "update_json", "has_update_file"]


def snapshot(obj):
    return {k: getattr(obj, k) for k in DATE_STATE}


def test_ladder_restores_the_object_after_recomputing_without_storing(pub, market, market_log_dirs,
                                                                     plain_codes):
    strategy_dir, _ = market_log_dirs
    days = sessions_back(market, 3)
    (a, *_), _ = plain_codes
    write_log(strategy_dir, days[0], distribution_log([a]))  # earlier days recomputed
    pub.strategy_json["only_in_memory"] = {"updated": True}
    before = snapshot(pub)
    pub.getStockLadderTable(ladder_max=3, save_file=False)
    after = snapshot(pub)
    assert after == before
    assert all(after[k] is before[k] for k in ("strategy_json", "update_json"))


@pytest.mark.parametrize("failure", ["no_update_log", "stale_bars", "no_label"])
def test_ladder_restores_the_object_when_it_raises(pub, market, market_log_dirs, plain_codes, failure):
    strategy_dir, update_dir = market_log_dirs
    days = sessions_back(market, 3)
    (a, *_), _ = plain_codes
    write_log(strategy_dir, days[0], distribution_log([a]))
    write_log(strategy_dir, days[1], distribution_log([a]))
    if failure == "no_update_log":
        (update_dir / f"{days[2]}_updatelog.json").unlink()
        error = RuntimeError
    elif failure == "stale_bars":
        path = update_dir / f"{days[2]}_updatelog.json"
        log = json.loads(path.read_text(encoding="utf-8"))
        log["stock_trade_day"]["updated"] = False
        path.write_text(json.dumps(log), encoding="utf-8")
        error = TypeError  # False from the distribution cannot be unpacked
    else:
        log = distribution_log([a])
        del log["trade_distribution_code"]["涨停"]
        write_log(strategy_dir, days[2], log)
        error = KeyError
    pub.strategy_json["only_in_memory"] = {"updated": True}
    before = snapshot(pub)
    with pytest.raises(error):
        pub.getStockLadderTable(ladder_max=5, save_file=True)
    assert snapshot(pub) == before and pub.strategy_json is before["strategy_json"]
    assert read_log(strategy_dir, days[0]) == distribution_log([a])  # nothing stored


def test_ladder_stores_on_the_run_date_after_recomputing(pub, market, market_log_dirs, plain_codes):
    strategy_dir, _ = market_log_dirs
    day = market["latest_trade_day"]
    (a, *_), _ = plain_codes
    write_log(strategy_dir, day, {**distribution_log([a]), "top": {"updated": True}})
    obj = selvane.publishStrategy(save_json=True)
    obj.strategy_json["only_in_memory"] = 1
    level, entry = obj.getStockLadderTable(ladder_max=3, save_file=True)
    assert obj.use_date == day and obj.has_strategy_file is True
    on_disk = read_log(strategy_dir, day)
    # The run date's log as its file held it, plus the new entry.
    assert obj.strategy_json == on_disk and "only_in_memory" not in on_disk
    assert on_disk["top"] == {"updated": True} and on_disk[LADDER] == entry
    assert entry["updated"] is True and level == entry["max_level"]


# --------------------------------------------------------------------------- shareholder counts

HOLD_KEYS = ["code", "date", "holder_num", "avg_amount_pa", "decrease_ratio", "num_quantile"]


def reference_hold_table(pub, day_len, new_date_len, quantile_tr, input_codes=None):
    """The table computed with plain pandas from the rows of the window."""
    cal = utils.sh_calendar
    start = cal.session_offset(pub.use_date, -(day_len - 1))
    df = tabulon.tabulon().loadTableContentByDate("stock_hold_number", start,
                                                  dt.datetime.strptime(pub.use_date, "%Y%m%d"))
    if input_codes:
        df = df[df["code"].isin(input_codes)]
    exclude = list(pub.delist_stock_dict) + list(pub.st_stock_dict) + list(pub.new_stock_dict)
    df = df[~df["code"].isin(exclude)]
    df = df.groupby("code").filter(lambda g: len(g) > 2)
    df = df.sort_values(["code", "date"], ascending=[True, False])
    grouped = df.groupby("code")["holder_num"]
    df = df.assign(decrease_ratio=grouped.transform(lambda s: s.iloc[0] / s.iloc[-1]),
                   num_quantile=(df["holder_num"] - grouped.transform("min"))
                   / (grouped.transform("max") - grouped.transform("min")))
    df = df.groupby("code").head(1)
    if new_date_len != -1:
        threshold = cal.session_offset(pub.use_date, -(new_date_len - 1)).date()
        df = df[df["date"] > threshold]
    if not input_codes:
        df = df[df["num_quantile"] < quantile_tr].sort_values("avg_amount_pa", ascending=False,
                                                               kind="stable")
    df = df.reset_index(drop=True)[["name"] + HOLD_KEYS]
    df["date"] = df["date"].map(lambda d: d.strftime("%Y%m%d"))
    return df.set_index("name")


@pytest.mark.parametrize("args", [
    dict(),                                                 # the defaults
    dict(day_len=252, new_date_len=30, quantile_tr=0.1),   # the publication run
    dict(day_len=252, new_date_len=-1, quantile_tr=0.5),
    dict(day_len=252, new_date_len=100, quantile_tr=0.2, input_codes=None),
])
def test_hold_number_table_on_the_market(pub, market, args):
    got = pub.getStockHoldNumberChangeTable(save_file=False, **args)
    args = {"day_len": 90, "new_date_len": -1, "quantile_tr": 0.1, **args}
    expected = reference_hold_table(pub, args["day_len"], args["new_date_len"], args["quantile_tr"])
    assert list(got.columns) == HOLD_KEYS and got.index.name == "name"
    pd.testing.assert_frame_equal(got, expected)
    assert len(got) > 0
    assert set(got["code"]) <= set(market["hold_number_codes"])


def test_hold_number_table_with_input_codes(pub, market):
    codes = market["hold_number_codes"] + [market["st_codes"][0]]
    got = pub.getStockHoldNumberChangeTable(day_len=252, new_date_len=100, quantile_tr=0.2,
                                            save_file=False, input_codes=codes)
    expected = reference_hold_table(pub, 252, 100, 0.2, input_codes=codes)
    pd.testing.assert_frame_equal(got, expected)
    assert list(got["code"]) == sorted(got["code"])
    assert market["st_codes"][0] not in set(got["code"])
    empty = pub.getStockHoldNumberChangeTable(day_len=252, new_date_len=100, quantile_tr=0.2,
                                              save_file=False, input_codes=[])
    pd.testing.assert_frame_equal(empty, pub.getStockHoldNumberChangeTable(
        day_len=252, new_date_len=100, quantile_tr=0.2, save_file=False))


def hold_rows(records):
    """Rows of stock_hold_number: (code, name, date, holder_num, avg_amount_pa)."""
    return pd.DataFrame([{"id": i, "code": c, "name": n, "date": d, "holder_num": h,
                          "avg_amount_pa": a, "price": 1.0} for i, (c, n, d, h, a) in
                         enumerate(records)])


@pytest.fixture
def hold_market(pub, market, monkeypatch):
    """Replaces the one read with crafted rows (scrambled order) and records it."""
    days = [dt.datetime.strptime(d, "%Y%m%d").date() for d in market["sessions"][-10:]]
    plain = [c for c in market["listed_codes"] if c not in set(market["st_codes"])
             | set(market["new_codes"]) | set(market["delisting_codes"])]
    reads = []

    def install(records):
        frame = hold_rows(records)

        def load(self, table_name, start, end):
            reads.append((table_name, start, end))
            return frame.copy()

        monkeypatch.setattr(tabulon.tabulon, "loadTableContentByDate", load)

    return days, plain, install, reads


def test_hold_number_worked_examples(pub, market, hold_market):
    days, plain, install, reads = hold_market
    a, b, c, d, e = plain[:5]
    st, new = market["st_codes"][0], market["new_codes"][0]
    install([
        (a, "A", days[5], 95000, 10.0), (b, "B", days[1], 80000, 50.0), (a, "A", days[9], 80000, 20.0),
        (a, "A", days[1], 100000, 30.0), (b, "B", days[9], 82000, 60.0), (b, "B", days[5], 100000, 70.0),
        (c, "C", days[8], 10, 99.0), (c, "C", days[9], 9, 99.0),                      # two records
        (d, "D", days[2], 7, 5.0), (d, "D", days[3], 7, 5.0), (d, "D", days[4], 7, 5.0),  # flat
        (e, "E", days[7], 300, 40.0), (e, "E", days[2], 100, 40.0), (e, "E", days[4], 200, 40.0),
        (st, "S", days[1], 3, 1.0), (st, "S", days[2], 2, 1.0), (st, "S", days[3], 1, 1.0),
        (new, "N", days[1], 3, 1.0), (new, "N", days[2], 2, 1.0), (new, "N", days[3], 1, 1.0),
    ])
    got = pub.getStockHoldNumberChangeTable(day_len=10, save_file=False)
    assert reads[0][0] == "stock_hold_number" and reads[0][2] == pub.use_datetime
    assert reads[0][1] == dt.datetime.strptime(market["sessions"][-10], "%Y%m%d")
    assert list(got.index) == ["A"]
    assert got.loc["A", "decrease_ratio"] == 0.8 and got.loc["A", "num_quantile"] == 0.0
    assert got.loc["A", "date"] == days[9].strftime("%Y%m%d")

    explicit = pub.getStockHoldNumberChangeTable(day_len=10, save_file=False,
                                                 input_codes=[e, d, b, a, c, st, new])
    assert list(explicit["code"]) == sorted([a, b, d, e])  # code order, no quantile bound
    assert explicit.loc["B", "decrease_ratio"] == 82000 / 80000
    assert explicit.loc["B", "num_quantile"] == 0.1
    assert math.isnan(explicit.loc["D", "num_quantile"])
    assert explicit.loc["E", "num_quantile"] == 1.0

    # Recency: after the session new_date_len - 1 back, strictly.
    assert len(pub.getStockHoldNumberChangeTable(day_len=10, new_date_len=1, save_file=False)) == 0
    recent = pub.getStockHoldNumberChangeTable(day_len=10, new_date_len=2, save_file=False,
                                               input_codes=[a, e])
    assert list(recent["code"]) == [a]  # A's latest is the trade date, E's the session before


@pytest.mark.parametrize("bad", [0, -5, float("nan")])
def test_hold_number_records_without_a_positive_count_take_no_part(pub, market, hold_market, logger,
                                                                    bad):
    days, plain, install, _ = hold_market
    a, b = plain[:2]
    # A's oldest count would divide its ratio; B is the same stock with sane counts.
    install([(a, "A", days[1], bad, 10.0), (a, "A", days[2], 300, 10.0), (a, "A", days[3], 200, 10.0),
             (a, "A", days[4], 100, 10.0),
             (b, "B", days[1], 300, 20.0), (b, "B", days[2], 200, 20.0), (b, "B", days[3], 100, 20.0)])
    got = pub.getStockHoldNumberChangeTable(day_len=10, save_file=False, input_codes=[a, b])
    assert list(got["code"]) == [a, b]
    # A's ratio is formed from the records that remain, as B's is.
    assert got.loc["A", "decrease_ratio"] == got.loc["B", "decrease_ratio"] == 100 / 300
    assert ("warning", f"{a}: a shareholder count on {days[1].strftime('%Y%m%d')} is not a positive "
                       "number; that record takes no part in the table.") in logger.lines


def test_hold_number_storing_shortcut_and_shared_names(pub, market, market_log_dirs, hold_market,
                                                     logger):
    strategy_dir, _ = market_log_dirs
    days, plain, install, reads = hold_market
    a, b = plain[:2]
    install([(a, "Same", days[1], 300, 10.0), (a, "Same", days[2], 200, 10.0),
             (a, "Same", days[3], 100, 10.0),
             (b, "Same", days[1], 30, 20.0), (b, "Same", days[2], 20, 20.0),
             (b, "Same", days[3], 10, 20.0)])
    table = pub.getStockHoldNumberChangeTable(day_len=10, save_file=True)
    assert list(table["code"]) == [b, a]  # both rows are returned
    entry = read_log(strategy_dir, market["latest_trade_day"])["hold_number_decrease"]
    assert list(entry) == HOLD_KEYS + ["updated", "day_len"]
    assert entry["updated"] is True and entry["day_len"] == 10
    assert entry["code"] == {"Same": a} and entry["date"] == {"Same": days[3].strftime("%Y%m%d")}
    assert ("warning", f"hold_number_decrease: stocks {b} and {a} share the name Same; "
                       "the stored entry keeps one row for that name.") in logger.lines

    fresh = selvane.publishStrategy(save_json=True)
    logger.lines.clear()
    count = len(reads)
    stored = fresh.getStockHoldNumberChangeTable(save_file=True)
    assert stored is fresh.strategy_json["hold_number_decrease"] and len(reads) == count
    assert logger.lines == [("info", "The hold_number_decrease table has been updated.")]
    assert isinstance(fresh.getStockHoldNumberChangeTable(save_file=False), pd.DataFrame)


def test_hold_number_refusals(pub, market_log_dirs, logger):
    strategy_dir, _ = market_log_dirs
    for value, type_name in [(("600000",), "tuple"), ("600000", "str")]:
        with pytest.raises(TypeError) as err:
            pub.getStockHoldNumberChangeTable(input_codes=value)
        assert str(err.value) == \
            f"Argument 'input_codes' has incorrect type (expected list, got {type_name})"
    assert logger.lines == []
    pub.update_json = {"updated": True, "stock_hold_number": {"updated": False}}
    assert pub.getStockHoldNumberChangeTable() is False
    assert logger.lines == [("warning", "Need to update database table stock_hold_number firstly.")]
    assert list(strategy_dir.iterdir()) == []
    no_log = selvane.publishStrategy(save_json=False)
    with pytest.raises(ValueError, match="save_json=True"):
        no_log.getStockHoldNumberChangeTable(save_file=True)


# --------------------------------------------------------------------------- compounded ranks

NAN = float("nan")


@pytest.mark.parametrize("factors, expected", [
    ([1.05], [1.05]),
    ([1.1, 0.9], [1.1, 1.1 * 0.9]),
    ([1.02, NAN, 1.03], [1.02, NAN, 1.02 * 1.03]),
    ([NAN, 2.0], [NAN, 2.0]),
])
def test_cumulative_product(factors, expected):
    group = pd.DataFrame({"code": ["x"] * len(factors), "change_ratio": factors,
                          "cumprod_change_ratio": [0.0] * len(factors)}, index=range(10, 10 + len(factors)))
    out = selvane.publishStrategy.cumulative_product(group)
    assert out is group and list(out.columns) == ["code", "change_ratio", "cumprod_change_ratio"]
    assert list(out.index) == list(range(10, 10 + len(factors)))
    np.testing.assert_array_equal(out["cumprod_change_ratio"].to_numpy(), np.array(expected))
    assert selvane.publishStrategy.cumulative_product(group=group.copy()).equals(out)
    assert abs(selvane.publishStrategy.cumulative_product(
        pd.DataFrame({"change_ratio": [1.1, 0.9]}))["cumprod_change_ratio"].iloc[-1] - 0.99) < 1e-12
    with pytest.raises(KeyError):
        selvane.publishStrategy.cumulative_product(pd.DataFrame({"x": [1.0]}))


def reference_ranks(pub, table_name, start, end, rank_level):
    df = tabulon.tabulon().loadTableContentByDate(table_name, start, end)
    if table_name in ("stock_industry_trade_day", "stock_concept_trade_day"):
        if table_name == "stock_concept_trade_day":
            df = df[~df["code"].isin(list(pub.exclude_concepts))]
        df["change_ratio"] = (df["change_ratio"] / 100.0 + 1).astype(float)
    else:
        if table_name.startswith("stock_trade_day"):
            df = df[~df["code"].isin(list(pub.delist_stock_dict) + list(pub.st_stock_dict))]
        df = df[df["pre_close"] != 0]
        if table_name == "index_trade_day":
            df = df[~df["code"].isin(list(pub.exclude_indexes))]
        df = df.copy()
        df["change_ratio"] = (df["close"] / df["pre_close"]).astype(float)
    df = df.sort_values(["code", "date"])
    df["cumprod_change_ratio"] = df.groupby("code")["change_ratio"].cumprod()
    on_end = df[pd.to_datetime(df["date"]) == pd.Timestamp(end)]
    on_end = on_end.sort_values("cumprod_change_ratio", ascending=False, kind="stable")
    return pd.concat([on_end.head(rank_level), on_end.tail(rank_level)]).reset_index(drop=True)


@pytest.mark.parametrize("table_name", ["stock_industry_trade_day", "stock_concept_trade_day",
                                        "stock_trade_day", "stock_trade_day_2023",
                                        "future_trade_day", "index_trade_day"])
@pytest.mark.parametrize("window", [("20240603", "20240628", 3), ("20240628", "20240628", 5),
                                    ("20231220", "20240105", 2),   # across the year end
                                    ("20230901", "20230915", 4)])  # a zero pre_close inside
def test_change_ranks_on_the_market(pub, table_name, window):
    start, end = (dt.datetime.strptime(d, "%Y%m%d") for d in window[:2])
    got = pub.getTradeDayChangeRankBetweenDate(table_name, start, end, window[2])
    expected = reference_ranks(pub, table_name, start, end, window[2])
    pd.testing.assert_frame_equal(got, expected)
    assert list(got.index) == list(range(len(got)))
    if window[0] != window[1]:
        assert len(got) == 2 * window[2]
    assert "group_column" not in got.columns and got.columns[-1] == "cumprod_change_ratio"
    excluded = {"stock_concept_trade_day": pub.exclude_concepts,
                "index_trade_day": pub.exclude_indexes}.get(table_name, {})
    assert not set(got["code"]) & set(excluded)


def board_rows(rows):
    """Rows of a board table: (code, date, change_ratio in percent)."""
    return pd.DataFrame([{"id": i, "code": c, "date": dt.date.fromisoformat(d), "change_ratio": r}
                         for i, (c, d, r) in enumerate(rows)])


@pytest.mark.parametrize("rows, rank_level, expected", [
    # Two days: +2.5 % then -2.0 % compounds to 1.025 * 0.98.
    ([("P", "2024-06-27", 2.5), ("P", "2024-06-28", -2.0)], 1, [("P", 1.025 * 0.98)] * 2),
    # Four members: the strongest three, then the weakest three.
    ([("S", "2024-06-28", -3.0), ("Q", "2024-06-28", 2.0), ("R", "2024-06-28", 1.0),
      ("P", "2024-06-28", 3.0)], 3,
     [("P", 1.03), ("Q", 1.02), ("R", 1.01), ("Q", 1.02), ("R", 1.01), ("S", 0.97)]),
    ([("Q", "2024-06-28", 1.0), ("P", "2024-06-28", 3.0)], 3,
     [("P", 1.03), ("Q", 1.01), ("P", 1.03), ("Q", 1.01)]),
    ([("Q", "2024-06-28", 1.0), ("P", "2024-06-28", 3.0)], 0, []),
    # A member without a row on the end date drops out, and so does one whose
    # end-date ratio is missing: that row takes no place.
    ([("P", "2024-06-27", 9.0), ("Q", "2024-06-27", 1.0), ("Q", "2024-06-28", NAN),
      ("R", "2024-06-28", -5.0)], 1, [("R", 0.95), ("R", 0.95)]),
    # Ties keep code order.
    ([("B", "2024-06-28", 1.0), ("A", "2024-06-28", 1.0)], 2,
     [("A", 1.01), ("B", 1.01), ("A", 1.01), ("B", 1.01)]),
])
def test_change_ranks_worked_examples(pub, monkeypatch, rows, rank_level, expected):
    frame = board_rows(rows)
    monkeypatch.setattr(tabulon.tabulon, "loadTableContentByDate",
                        lambda self, name, s, e: frame.copy())
    got = pub.getTradeDayChangeRankBetweenDate("stock_industry_trade_day", dt.datetime(2024, 6, 27),
                                               dt.datetime(2024, 6, 28), rank_level)
    assert list(got.columns) == ["id", "code", "date", "change_ratio", "cumprod_change_ratio"]
    assert list(got["code"]) == [c for c, _ in expected]
    np.testing.assert_array_equal(got["cumprod_change_ratio"].to_numpy(),
                                  np.array([v for _, v in expected], dtype=float))


def test_change_ranks_of_an_empty_window_and_unknown_tables(pub, logger):
    # Holidays only: an empty table with the columns of a ranking, no KeyError.
    start, end = dt.datetime(2024, 6, 29), dt.datetime(2024, 6, 30)
    for table_name in ("stock_trade_day", "future_trade_day", "stock_concept_trade_day"):
        got = pub.getTradeDayChangeRankBetweenDate(table_name, start, end)
        read = tabulon.tabulon().loadTableContentByDate(table_name, start, end)
        extra = [] if "change_ratio" in read.columns else ["change_ratio"]
        assert len(got) == 0
        assert list(got.columns) == list(read.columns) + extra + ["cumprod_change_ratio"]
    # Rows in the window but none on the end date.
    got = pub.getTradeDayChangeRankBetweenDate("future_trade_day", dt.datetime(2024, 6, 27),
                                               dt.datetime(2024, 6, 29))
    assert len(got) == 0 and "cumprod_change_ratio" in got.columns
    got = pub.getTradeDayChangeRankBetweenDate("stock_basic_info", start, end)
    assert got.shape == (0, 0)
    with pytest.raises(TypeError):
        pub.getTradeDayChangeRankBetweenDate(None, start, end)
