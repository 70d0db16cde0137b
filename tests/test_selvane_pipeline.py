"""The day's publication pipeline getStrategyDataAndImg.

Control flow (order, arguments, a builder without result, marking the day)
is tested with builders that only record their call and store their
entries; the whole pipeline on the fixture market with the real builders
is tested at the end of the file."""
import json
import os

import pytest

from quorvel.tradeStrategy import selvane
from quorvel.utils import utils

CALLS = [
    ("getStockProperty", (30, False, 15, True, "process"), {}),
    ("getStockWavePriceRatio", (), dict(trade_day_len=60, use_st_stock=False, num_tr=20, save_file=True,
                                        multi_type="process")),
    ("getTradeDistributionTable", (), dict(multi_thread=True, workers=12, save_file=True)),
    ("getStockLadderTable", (), dict(use_st_stock=False, ladder_max=7, save_file=True)),
    ("getIndustryHotTable", (), dict(num_tr=6, save_file=True)),
    ("getIndustryConceptHotFrequency", (), dict(mode="industry", near_day=7, save_file=True)),
    ("getConceptHotTable", (), dict(num_tr=6, save_file=True)),
    ("getIndustryConceptHotFrequency", (), dict(mode="concept", near_day=7, save_file=True)),
    ("getStockHotTable", (), dict(num_tr=5, save_file=True)),
    ("getFutureHotTable", (), dict(num_tr=5, save_file=True)),
    ("getIndexHotTable", (), dict(num_tr=5, save_file=True)),
    ("getStockHoldNumberChangeTable", (), dict(day_len=252, new_date_len=30, quantile_tr=0.1, save_file=True)),
]

# The entries each call stores, and what it returns when it computes.
STORES = [
    (["top_10_up_limit", "top_10_amplitude"], 2),
    (["stock_wave_up", "stock_wave_down"], 2),
    (["trade_distribution_code", "trade_distribution_len"], 3),
    (["stock_uplimt_ladder"], 2),
    (["hot_cold_industry_table"], 1),
    (["hot_industry_frequency"], 1),
    (["hot_cold_concept_table"], 1),
    (["hot_concept_frequency"], 1),
    (["hot_cold_stock_table"], 1),
    (["hot_cold_future_table"], 1),
    (["hot_cold_index_table"], 1),
    (["hold_number_decrease"], 1),
]
ALL_KEYS = [k for keys, _ in STORES for k in keys]


def recording_builder(position):
    name = CALLS[position][0]
    keys, values = STORES[position]

    def builder(self, *args, **kwargs):
        self.calls.append((name, args, kwargs))
        step = len(self.calls) - 1
        if step in self.fail_steps:
            return False
        for key in keys:
            self.strategy_json[key] = {"step": step, "updated": True}
        self.dumpJsonToFile()
        result = self.results.get(step)
        if result is not None:
            return result
        return tuple(range(values)) if values > 1 else self.strategy_json[keys[0]]
    return builder


class PipelineStub(selvane.publishStrategy):
    """Every builder records its call and stores its entries; the two
    frequency calls share one method, told apart by the call count."""


for i, (method, _, _) in enumerate(CALLS):
    if i == 7:
        continue
    setattr(PipelineStub, method, recording_builder(i))


def _frequency(self, *args, **kwargs):
    mode = kwargs.get("mode")
    return recording_builder(5 if mode == "industry" else 7)(self, *args, **kwargs)


PipelineStub.getIndustryConceptHotFrequency = _frequency


@pytest.fixture
def strategy_dir(tmp_path, monkeypatch):
    folder = tmp_path / "strategy_logs"
    folder.mkdir()
    monkeypatch.setattr(utils, "update_strategy_logs_dir", str(folder) + os.sep)
    return folder


@pytest.fixture
def stub(market, strategy_dir):
    obj = PipelineStub(save_json=True)
    obj.calls, obj.fail_steps, obj.results = [], set(), {}
    return obj


def stored_log(obj):
    with open(obj.load_json_file, encoding="utf-8") as fh:
        return json.load(fh)


def test_twelve_builders_in_order_then_the_day_is_marked(stub, capsys, logger):
    capsys.readouterr()
    assert stub.getStrategyDataAndImg() is None
    assert capsys.readouterr().out.splitlines()[0] == f"use_date =  {stub.use_date}"
    assert stub.calls == CALLS
    log = stored_log(stub)
    assert log["updated"] is True
    assert [k for k in log if k != "updated"] == ALL_KEYS
    assert logger.lines == []


@pytest.mark.parametrize("step", [0, 1, 2, 3])
def test_a_base_table_without_result_stops_the_run_naming_the_table(stub, strategy_dir, step):
    stub.fail_steps = {step}
    method = CALLS[step][0]
    stub.update_json = dict(stub.update_json, stock_trade_day={"updated": False})
    with pytest.raises(RuntimeError, match=f"{method} .*database table stock_trade_day is not updated"):
        stub.getStrategyDataAndImg()
    assert [c[0] for c in stub.calls] == [c[0] for c in CALLS[:step + 1]]
    if step:
        assert stored_log(stub)["updated"] is False
    else:
        assert not os.path.exists(stub.load_json_file)


def test_a_false_result_with_its_table_updated_is_named_as_such(stub):
    stub.fail_steps = {2}
    with pytest.raises(RuntimeError, match="getTradeDistributionTable .*returned False"):
        stub.getStrategyDataAndImg()


@pytest.mark.parametrize("result, error", [
    ((1, 2, 3), "too many values to unpack \\(expected 2\\)"),
    ((1,), "not enough values to unpack \\(expected 2, got 1\\)"),
])
def test_base_tables_unpack_as_pairs(stub, result, error):
    stub.results = {0: result}
    with pytest.raises(ValueError, match=error):
        stub.getStrategyDataAndImg()


@pytest.mark.parametrize("steps, missing", [
    ({4}, ["hot_cold_industry_table"]),
    ({5, 11}, ["hot_industry_frequency", "hold_number_decrease"]),
])
def test_a_missing_rotation_table_leaves_the_day_unmarked(stub, logger, steps, missing):
    stub.fail_steps = steps
    stub.getStrategyDataAndImg()
    assert len(stub.calls) == 12  # the others still run
    log = stored_log(stub)
    assert log["updated"] is False
    assert [k for k in ALL_KEYS if k not in log] == missing
    assert logger.lines == [("warning", f"The strategy log of {stub.use_date} lacks {', '.join(missing)}; "
                                        "it is not marked updated.")]


def test_an_entry_stored_without_its_flag_leaves_the_day_unmarked(stub):
    stub.results = {9: {"updated": False}}

    def future(self, *args, **kwargs):
        self.calls.append(("getFutureHotTable", args, kwargs))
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
