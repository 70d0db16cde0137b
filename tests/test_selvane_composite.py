"""tamselSelectStrategy and the screening entry functions on the tiny market.

The shareholder-count builder belongs to the publication tables: the screening
tests put a recording stand-in in its place (``hold_calls``), and one test runs
the real one."""
import os
import re

import pandas as pd
import pytest

from quorvel.dataAcquisition import models
from quorvel.tradeStrategy import selvane
from quorvel.utils import utils

CHAIN = ["baseStrategy.__init__", "capitalSelvane.__init__", "financialSelvane.__init__",
         "technicalSelvane.__init__", "fundamentalSelvane.__init__", "publishStrategy.__init__",
         "tamselSelectStrategy.__init__"]


@pytest.fixture(scope="module")
def composite(market):
    return selvane.tamselSelectStrategy()


@pytest.fixture
def hold_calls(monkeypatch, market):
    """A stand-in shareholder-count builder: one row per given code."""
    class Calls(list):
        pass

    calls = Calls()

    def builder(self, day_len=90, new_date_len=-1, quantile_tr=0.1, save_file=True, input_codes=None):
        calls.append(dict(day_len=day_len, new_date_len=new_date_len, quantile_tr=quantile_tr,
                          save_file=save_file, input_codes=list(input_codes)))
        if builder.answer is not None:
            return builder.answer
        codes = sorted(input_codes)
        return pd.DataFrame({"code": codes, "date": "20240601", "holder_num": 1000.0, "avg_amount_pa": 1.0,
                             "decrease_ratio": 0.9, "num_quantile": 0.0},
                            index=pd.Index([market["names"][c] for c in codes], name="name"))

    builder.answer = None
    monkeypatch.setattr(selvane.tamselSelectStrategy, "getStockHoldNumberChangeTable", builder)
    calls.builder = builder
    return calls


def test_constructor_chain(market, tmp_path, monkeypatch, capsys):
    assert [c.__name__ for c in selvane.tamselSelectStrategy.__mro__[:7]] == [
        "tamselSelectStrategy", "publishStrategy", "fundamentalSelvane", "technicalSelvane",
        "financialSelvane", "capitalSelvane", "baseStrategy"]
    capsys.readouterr()
    obj = selvane.tamselSelectStrategy()
    assert [line for line in capsys.readouterr().out.splitlines() if line.endswith(".__init__")] == CHAIN
    assert obj.high_amount_stock_list == obj.getAllHighAmountStock()
    assert obj.strategy_json == {} and obj.update_json["updated"] is True

    monkeypatch.setattr(utils, "update_db_logs_dir", str(tmp_path) + os.sep)
    with pytest.raises(RuntimeError, match="需要先更新" + market["latest_trade_day"]):
        selvane.tamselSelectStrategy()
    assert [line for line in capsys.readouterr().out.splitlines() if line.endswith(".__init__")] == CHAIN[:2]


def two_quarter_codes(candidates, gone):
    """The candidates passing revenue and profit growth above 30 in both
    quarters, in the first quarter's row order, without delisting, suspended
    and ST stocks (``gone``)."""
    out = None
    for day in ("2024-06-30", "2024-03-31"):
        rows = pd.read_sql(f"SELECT * FROM stock_financial_quarter WHERE report_date = '{day}'",
                           models.session.bind)
        ok = rows[(rows.total_operate_revenue_tb > 30) & (rows.kf_net_profit_tb > 30)
                  & rows.code.isin(candidates) & ~rows.code.isin(gone)]
        out = list(ok.code) if out is None else [c for c in out if c in set(ok.code)]
    return out


def test_limit_up_candidates(composite, market, hold_calls, monkeypatch, capsys, excluded_codes):
    growth = composite.selectByMarket(["创业板"])
    monkeypatch.setattr(composite, "isLowAmountStock", lambda code: False)
    expected = two_quarter_codes(growth, excluded_codes(delist=True))
    if not expected:
        with pytest.raises(ValueError, match="intersect_stock_list is empty"):
            composite.getPotentialLimitUpStockNearDay()
        return
    table = composite.getPotentialLimitUpStockNearDay(5)
    (call,) = hold_calls
    assert sorted(call.pop("input_codes")) == sorted(expected)
    assert call == dict(day_len=252, new_date_len=100, quantile_tr=0.3, save_file=False)
    assert list(table["code"]) == sorted(expected)
    line = [l for l in capsys.readouterr().out.splitlines() if l.startswith("getStockMultiFinancialData")]
    assert len(line) == 1 and re.fullmatch(r"getStockMultiFinancialData quarter: \[('\d{6}'(, )?)+\]", line[0])


def test_turnover_filter_and_financial_screen(composite, market, hold_calls, monkeypatch, capsys):
    growth = composite.selectByMarket(["创业板"])
    keep = growth[:3]
    financial = []
    real = composite.getStockMultiFinancialData

    def spy(*args):
        financial.append(args)
        return real(*args)

    monkeypatch.setattr(composite, "getStockMultiFinancialData", spy)
    monkeypatch.setattr(composite, "isLowAmountStock", lambda code: code not in keep)
    try:
        composite.getPotentialLimitUpStockNearDay()
    except ValueError as exc:
        assert str(exc) == "intersect_stock_list is empty"
        assert "getStockMultiFinancialData quarter: []" in capsys.readouterr().out
    ((mode, filters, use_st, save_file, codes),) = financial
    assert (mode, use_st, save_file) == ("quarter", False, False) and sorted(codes) == sorted(keep)
    assert list(filters) == ["report_date", "total_operate_revenue_tb", "kf_net_profit_tb"]
    assert [d.isoformat() for d in filters["report_date"]] == ["2024-06-30", "2024-03-31"]
    assert filters["kf_net_profit_tb"] == [30.0, utils.positive_infinity]

    # Every candidate trades little: the screen stops instead of taking the whole market.
    financial.clear()
    monkeypatch.setattr(composite, "isLowAmountStock", lambda code: True)
    with pytest.raises(ValueError, match="intersect_stock_list is empty"):
        composite.getPotentialLimitUpStockNearDay()
    assert financial == [] and hold_calls == []


def test_limit_up_candidates_stale_tables(market, hold_calls, monkeypatch, logger):
    obj = selvane.tamselSelectStrategy()
    monkeypatch.setattr(obj, "isLowAmountStock", lambda code: False)
    monkeypatch.setattr(obj, "selectByMarket", lambda boards: [])
    with pytest.raises(ValueError, match="intersect_stock_list is empty"):
        obj.getPotentialLimitUpStockNearDay()
    monkeypatch.delattr(obj, "selectByMarket")
    obj.update_json["stock_financial_quarter"]["updated"] = False
    assert obj.getPotentialLimitUpStockNearDay() is False
    assert ("warning", "Need to update database table stock_financial_quarter firstly.") in logger.lines


def members_with_limit_up(composite, market, industry):
    members = market["industries"][industry]["members"]
    top, _ = composite.getStockProperty(50, False, -1, False, "single", input_codes=members)
    return members, top


def test_board_methods(composite, market, hold_calls, monkeypatch):
    industry = max((n for n in market["industries"] if n != "-"),
                   key=lambda n: len(market["industries"][n]["members"]))
    members, top = members_with_limit_up(composite, market, industry)
    table = composite.getPotentialIndustryStock([industry])
    if top.empty:
        assert table.empty and hold_calls == []
        return
    (call,) = hold_calls
    assert call["input_codes"] == list(top["code"])
    assert {k: call[k] for k in ("day_len", "new_date_len", "quantile_tr", "save_file")} == \
        dict(day_len=252, new_date_len=100, quantile_tr=0.2, save_file=False)
    assert list(table.columns)[-1] == "upLimit_times"
    assert table["upLimit_times"].to_dict() == top["upLimit_times"].to_dict()


def test_board_methods_defaults_and_mends(composite, market, hold_calls, monkeypatch):
    looked_up = []
    for lookup in ("getConceptStockCodes", "getIndustryStockCodes"):
        real = getattr(composite.tabu, lookup)
        monkeypatch.setattr(composite.tabu, lookup,
                            lambda names, real=real: (looked_up.append(names), real(names))[1])
    properties = []
    monkeypatch.setattr(composite, "getStockProperty",
                        lambda *a, **k: (properties.append((a, k)), False)[1])
    # The property builder's False comes back as False.
    assert composite.getPotentialIndustryStock() is False
    assert looked_up == [["能源金属", "光伏设备", "化学制药", "医疗服务"]]
    ((args, kwargs),) = properties
    assert args == (50, False, -1, False, "process")
    assert kwargs == {"input_codes": market["industries"]["化学制药"]["members"]}
    composite.getPotentialConceptStock()
    assert looked_up[-1] == ["DRG/DIP"]
    # No member at all: an empty table, not the whole market.
    properties.clear()
    empty = composite.getPotentialConceptStock([])
    assert empty.empty and empty.index.name == "name" and properties == [] and hold_calls == []
    assert list(empty.columns) == ["code", "date", "holder_num", "avg_amount_pa", "decrease_ratio",
                                   "num_quantile", "upLimit_times"]
    # Members but none with a limit-up day: the same empty table.
    concept = next(n for n in market["concepts"] if market["concepts"][n]["members"])
    none_up = pd.DataFrame({"code": [], "upLimit_times": [], "average_amplitude": []},
                           index=pd.Index([], name="name"))
    monkeypatch.setattr(composite, "getStockProperty", lambda *a, **k: (none_up, none_up))
    assert composite.getPotentialConceptStock([concept]).empty and hold_calls == []
    # The shareholder-count builder's False comes back as False.
    some_up = pd.DataFrame({"code": ["000001"], "upLimit_times": [2], "average_amplitude": [3.0]},
                           index=pd.Index([market["names"]["000001"]], name="name"))
    monkeypatch.setattr(composite, "getStockProperty", lambda *a, **k: (some_up, some_up))
    hold_calls.builder.answer = False
    assert composite.getPotentialIndustryStock() is False
    assert hold_calls[-1]["input_codes"] == ["000001"]


# --------------------------------------------------------------------------- entry functions

def test_test_select_stock(market, capsys, monkeypatch):
    calls = []
    real_name, real_product = selvane.fundamentalSelvane.selectByNameWord, selvane.fundamentalSelvane.selectByKeyProduct
    monkeypatch.setattr(selvane.fundamentalSelvane, "selectByNameWord",
                        lambda self, word: (calls.append(word), real_name(self, word[:0] + "银"))[1])
    monkeypatch.setattr(selvane.fundamentalSelvane, "selectByKeyProduct",
                        lambda self, text: (calls.append(text), real_product(self, "没有这种产品"))[1])
    capsys.readouterr()
    assert selvane.test_select_stock() is None
    out = capsys.readouterr().out.splitlines()
    assert calls == ["福建", "面膜"]
    start = out.index("fundamentalSelvane.__init__") + 1
    assert out[start] == "use_date =  " + market["latest_trade_day"]
    names = {n: c for n, c in zip(*(lambda f: (f["name"], f["code"]))(selvane.fundamentalSelvane().stock_code_name))
             if "银" in n}
    assert out[start + 1] == f"总共找到{len(names)}个匹配："
    assert out[start + 2:start + 2 + len(names)] == [f"{n}: {c}" for n, c in names.items()]
    assert out[start + 2 + len(names)] == "总共找到0个匹配："
    assert re.fullmatch(r"time cost = \d+\.\d+(e-\d+)? s\.", out[start + 3 + len(names)])


def test_simple_test(market, strategy_dir, capsys, monkeypatch):
    seen = {}
    real = selvane.fundamentalSelvane.selectByStockPriceQuantile

    def screen(self, **kwargs):
        seen.update(kwargs)
        return real(self, multi_type="single", **kwargs)

    monkeypatch.setattr(selvane.fundamentalSelvane, "selectByStockPriceQuantile", screen)
    capsys.readouterr()
    assert selvane.simple_test() is None
    out = capsys.readouterr().out
    assert seen["day_len"] == 30 and seen["use_st_stock"] is False
    assert seen["quantile_amplitude_tr"] == {"quantile_tr_min": 0.5, "quantile_tr_max": 1.0,
                                             "amplitude_tr_min": 0.0, "amplitude_tr_max": 0.1}
    lines = out.splitlines()
    assert lines.index("tamselSelectStrategy.__init__") < lines.index("use_date =  " + market["latest_trade_day"])
    assert re.search(r"^\((True|False), \{'code': '300416', ", out, re.M)
    assert re.fullmatch(r"time cost = \S+ s\.", lines[-1])


def test_board_method_with_the_publication_builders(composite, market):
    """End to end with the real limit-up and shareholder-count builders."""
    members = composite.tabu.getConceptStockCodes(["融资融券"])
    top, _ = composite.getStockProperty(50, False, -1, False, "single", input_codes=members)
    table = composite.getPotentialConceptStock(["融资融券"])
    assert table.index.name == "name" and list(table.columns)[:1] == ["code"]
    assert list(table.columns)[-1] == "upLimit_times" and not table.empty
    assert set(table["code"]) <= set(top["code"])
    assert list(table["code"]) == sorted(table["code"])           # the builder's order for given codes
    counts = dict(zip(top["code"], top["upLimit_times"]))
    assert all(counts[c] == n for c, n in zip(table["code"], table["upLimit_times"]))
