"""The day's publication pipeline getStrategyDataAndImg.

What the publication relies on: twelve builders run one after another with
fixed arguments, the results of the first four taken apart into 2, 2, 3 and 2
values, each builder storing its own entries in the strategy log, and the log
marked complete at the end. The control flow is checked through a subclass
whose builders record how they were called and store their entries as a
builder does; the whole pipeline on the fixture market with the real builders
is tested at the end of the file."""
import json
import os
from unittest.mock import call

import pytest

from quorvel.tradeStrategy import selvane

# The documented day: the builder calls as the pipeline makes them (the first
# with positional values, the others by keyword), each with the strategy-log
# entries that builder stores and the number of values the run takes apart
# from its result (a computed table and a stored entry alike; 0: the result
# is dropped).  The run takes its order from selvane._publication, which is
# checked against this statement once.
DAY = [
    (call.getStockProperty(30, False, 15, True, "process"), ["top_10_up_limit", "top_10_amplitude"], 2),
    (call.getStockWavePriceRatio(trade_day_len=60, use_st_stock=False, num_tr=20, save_file=True,
                                 multi_type="process"), ["stock_wave_up", "stock_wave_down"], 2),
    (call.getTradeDistributionTable(multi_thread=True, workers=12, save_file=True),
     ["trade_distribution_code", "trade_distribution_len"], 3),
    (call.getStockLadderTable(use_st_stock=False, ladder_max=7, save_file=True), ["stock_uplimt_ladder"], 2),
    (call.getIndustryHotTable(num_tr=6, save_file=True), ["hot_cold_industry_table"], 0),
    (call.getIndustryConceptHotFrequency(mode="industry", near_day=7, save_file=True),
     ["hot_industry_frequency"], 0),
    (call.getConceptHotTable(num_tr=6, save_file=True), ["hot_cold_concept_table"], 0),
    (call.getIndustryConceptHotFrequency(mode="concept", near_day=7, save_file=True),
     ["hot_concept_frequency"], 0),
    (call.getStockHotTable(num_tr=5, save_file=True), ["hot_cold_stock_table"], 0),
    (call.getFutureHotTable(num_tr=5, save_file=True), ["hot_cold_future_table"], 0),
    (call.getIndexHotTable(num_tr=5, save_file=True), ["hot_cold_index_table"], 0),
    (call.getStockHoldNumberChangeTable(day_len=252, new_date_len=30, quantile_tr=0.1, save_file=True),
     ["hold_number_decrease"], 0),
]
CALLS = [made for made, _, _ in DAY]
ALL_KEYS = [k for _, keys, _ in DAY for k in keys]
# The day's base tables: the builders whose results are taken apart.
BASE_VALUES = {made[0]: values for made, _, values in DAY if values}
BUILDERS = list(dict.fromkeys(made[0] for made in CALLS))


def recording_builder(name):
    """A builder that records its call; unless one of its entries is listed in
    ``self.raising`` (it raises) or ``self.failing`` (it returns False) it
    stores its entries, each marked updated, rewrites the log file and returns
    what the real builder returns."""

    def builder(self, *args, **kwargs):
        made = getattr(call, name)(*args, **kwargs)
        self.calls.append(made)
        keys = next((keys for expected, keys, _ in DAY if expected == made), [])
        if self.raising & set(keys):
            raise OSError(f"{name} failed")
        if self.failing & set(keys):
            return False
        for key in keys:
            self.strategy_json[key] = {"call": len(self.calls), "updated": True}
        self.dumpJsonToFile()
        if name in BASE_VALUES:
            return tuple(range(BASE_VALUES[name]))
        return self.strategy_json[keys[0]] if keys else None

    builder.__name__ = name
    return builder


PipelineStub = type("PipelineStub", (selvane.publishStrategy,),
                    {name: recording_builder(name) for name in BUILDERS})


@pytest.fixture
def stub(market, strategy_dir):
    obj = PipelineStub(save_json=True)
    obj.calls, obj.failing, obj.raising = [], set(), set()
    return obj


def stored_log(obj):
    with open(obj.load_json_file, encoding="utf-8") as fh:
        return json.load(fh)


def keys_of(method):
    return next(keys for made, keys, _ in DAY if made[0] == method)


def test_the_publication_table_is_the_documented_day():
    """selvane._publication, the one list the run, the figure dispatch, the
    tests and the sample logs take their order from, holds the documented
    day; each row's figures draw entries of that row's builder, so the
    figures come in the run's order.  The table cannot be changed from Python."""
    table = selvane._publication
    assert [getattr(call, row["builder"])(*row["args"], **row["kwargs"]) for row in table] == CALLS
    assert [(list(row["keys"]), row["values"]) for row in table] == [(keys, values) for _, keys, values in DAY]
    assert [row["needs"] for row in table if row["values"]] == ["stock_trade_day"] * len(BASE_VALUES)
    for row in table:
        assert row["figures"] and all(figure["key"] in row["keys"] for figure in row["figures"])
    with pytest.raises(TypeError):
        table[0]["builder"] = "getSomethingElse"
    with pytest.raises(TypeError):
        table[1]["kwargs"]["num_tr"] = 1


def test_twelve_builders_in_order_then_the_day_is_marked(stub, capsys, logger):
    capsys.readouterr()
    assert stub.getStrategyDataAndImg() is None
    assert capsys.readouterr().out.splitlines()[0] == f"use_date =  {stub.use_date}"
    assert stub.calls == CALLS
    log = stored_log(stub)
    assert log["updated"] is True
    assert [k for k in log if k != "updated"] == ALL_KEYS
    # Each builder ran after the one before had stored its entries.
    assert [log[k]["call"] for k in ALL_KEYS] == [i for i, (_, keys, _) in enumerate(DAY, 1) for _ in keys]
    assert logger.lines == []


@pytest.mark.parametrize("method", list(BASE_VALUES))
def test_a_base_table_without_result_stops_the_run_naming_the_table(stub, strategy_dir, method):
    stub.failing = set(keys_of(method))
    stub.update_json = dict(stub.update_json, stock_trade_day={"updated": False})
    with pytest.raises(RuntimeError, match=f"{method} .*database table stock_trade_day is not updated"):
        stub.getStrategyDataAndImg()
    step = BUILDERS.index(method)
    assert stub.calls == CALLS[:step + 1]
    if step:
        assert stored_log(stub)["updated"] is False
    else:
        assert not os.path.exists(stub.load_json_file)


@pytest.mark.parametrize("step", [0, 3, 5, 11])
def test_a_builder_error_ends_the_run_keeping_what_was_stored(stub, step):
    made, keys, _ = DAY[step]
    stub.raising = set(keys)
    with pytest.raises(OSError, match=f"{made[0]} failed"):
        stub.getStrategyDataAndImg()
    assert stub.calls == CALLS[:step + 1]
    if step:
        log = stored_log(stub)
        assert [k for k in log if k != "updated"] == [k for _, keys, _ in DAY[:step] for k in keys]
        assert log["updated"] is False
    else:
        assert not os.path.exists(stub.load_json_file)


def test_a_false_result_with_its_table_updated_is_named_as_such(stub):
    stub.failing = set(keys_of("getTradeDistributionTable"))
    with pytest.raises(RuntimeError, match="getTradeDistributionTable .*returned False"):
        stub.getStrategyDataAndImg()


@pytest.mark.parametrize("result, error, message", [
    ((1, 2, 3), ValueError, "too many values to unpack \\(expected 2\\)"),
    ((1,), ValueError, "not enough values to unpack \\(expected 2, got 1\\)"),
    (None, TypeError, "cannot unpack non-iterable NoneType object"),
])
def test_base_tables_unpack_as_pairs(stub, result, error, message):
    stub.getStockProperty = lambda *args, **kwargs: result
    with pytest.raises(error, match=message):
        stub.getStrategyDataAndImg()


@pytest.mark.parametrize("method, values", BASE_VALUES.items())
def test_each_base_table_is_taken_apart_into_its_own_number_of_values(stub, method, values):
    """One value more or less than the builder hands back is refused; any
    iterable of the right length is taken apart."""
    results = {"more": tuple(range(values + 1)), "fewer": tuple(range(values - 1))}
    for kind, result in results.items():
        setattr(stub, method, lambda *args, _result=result, **kwargs: _result)
        with pytest.raises(ValueError, match=f"(too many|not enough) values to unpack \\(expected {values}"):
            stub.getStrategyDataAndImg()
    stub.calls = []
    setattr(stub, method, lambda *args, **kwargs: iter(range(values)))
    stub.getStrategyDataAndImg()
    assert [made[0] for made in stub.calls] == [made[0] for made in CALLS if made[0] != method]


@pytest.mark.parametrize("missing", [
    ["hot_cold_industry_table"],
    ["hot_industry_frequency", "hold_number_decrease"],
])
def test_a_missing_rotation_table_leaves_the_day_unmarked(stub, logger, missing):
    stub.failing = set(missing)
    stub.getStrategyDataAndImg()
    assert len(stub.calls) == 12  # the others still run
    log = stored_log(stub)
    assert log["updated"] is False
    assert [k for k in ALL_KEYS if k not in log] == missing
    assert logger.lines == [("warning", f"The strategy log of {stub.use_date} lacks {', '.join(missing)}; "
                                        "it is not marked updated.")]


def test_an_entry_stored_without_its_flag_leaves_the_day_unmarked(stub):
    def future(self, *args, **kwargs):
        self.calls.append(call.getFutureHotTable(*args, **kwargs))
        self.strategy_json["hot_cold_future_table"] = {"updated": False}
        return self.strategy_json["hot_cold_future_table"]
    stub.getFutureHotTable = future.__get__(stub)
    stub.getStrategyDataAndImg()
    assert stored_log(stub)["updated"] is False


# --------------------------------------------------------------------------- the real builders

ENTRY_TAILS = {
    "top_10_up_limit": ["code", "upLimit_times", "average_amplitude", "day_len", "updated"],
    "top_10_amplitude": ["code", "upLimit_times", "average_amplitude", "day_len", "updated"],
    "stock_wave_up": ["code", "wave_ratio", "date_start", "date_end", "updated", "day_len"],
    "stock_wave_down": ["code", "wave_ratio", "date_start", "date_end", "updated", "day_len"],
    "trade_distribution_code": ["跌停", "(~,-9.85)", "[-9.85,-5)", "[-5,-1)", "[-1,0)", "0", "(0,1]", "(1,5]",
                                "(5,9.85]", "(9.85,~]", "涨停", "updated"],
    "stock_uplimt_ladder": ["max_level", "updated"],
    "hold_number_decrease": ["code", "date", "holder_num", "avg_amount_pa", "decrease_ratio", "num_quantile",
                             "updated", "day_len"],
}
CALENDAR_KEYS = ["updated", "num_tr", "week", "month", "year", "near_5", "near_10", "near_20", "near_30", "near_60"]


def test_whole_day_on_the_fixture_market_then_a_second_run_uses_it(market, strategy_dir, logger):
    day = market["latest_trade_day"]
    obj = selvane.publishStrategy(save_json=True)
    obj.getStrategyDataAndImg()
    path = strategy_dir / f"{day}_strategylog.json"
    first = path.read_bytes()
    log = json.loads(first)
    assert list(log) == ["updated"] + ALL_KEYS and log["updated"] is True
    assert all(log[k]["updated"] is True for k in ALL_KEYS)
    for key, tail in ENTRY_TAILS.items():
        assert list(log[key])[-len(tail):] == tail, key
    assert list(log["trade_distribution_len"]) == ENTRY_TAILS["trade_distribution_code"]
    for key in ["hot_cold_industry_table", "hot_cold_concept_table"]:
        assert list(log[key]) == CALENDAR_KEYS[:2] + ["day"] + CALENDAR_KEYS[2:]
        assert log[key]["num_tr"] == 6 and list(log[key]["day"])[-1] == day
        assert list(log[key]["month"])[1:] == ["1", "2", "3", "4", "5", "6"]
    for key in ["hot_cold_stock_table", "hot_cold_future_table", "hot_cold_index_table"]:
        assert list(log[key]) == CALENDAR_KEYS and log[key]["num_tr"] == 5
        assert 0 < len(log[key]["near_60"]) <= 10
    for key in ["hot_industry_frequency", "hot_concept_frequency"]:
        assert list(log[key])[-2:] == ["updated", "near_day"] and log[key]["near_day"] == 7
        assert len(list(log[key])) == 1 + 7 + 1 + 2
    assert not [t for level, t in logger.lines if level == "warning" and ("Need" in t or "lacks" in t)]

    # A second run of the finished day on a new object computes nothing.
    logger.lines.clear()
    again = selvane.publishStrategy(save_json=True)
    again.getStrategyDataAndImg()
    assert path.read_bytes() == first
    infos = [t for level, t in logger.lines if level == "info"]
    assert not [t for t in infos if t.startswith("Beginning")]
    assert sum(t.endswith("has been updated.") for t in infos) == 12
