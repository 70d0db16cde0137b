"""baseStrategy on the tiny market: construction, pickling, name lookup,
status sets, strategy log and update-log gate, limit tests, list helpers."""
import json
import os
import pickle
from collections import Counter

import pandas as pd
import pytest

from quorvel.tradeStrategy import selvane
from quorvel.utils import utils

ATTRIBUTES = ["tabu", "stock_code_name", "stock_code_name_all", "use_date", "use_datetime",
              "save_json", "use_st_stock", "exclude_concepts", "exclude_indexes", "new_stock_dict",
              "st_stock_dict", "delist_stock_dict", "suspended_stock_list", "strategy_json",
              "has_strategy_file", "json_file_name", "load_json_file", "non_serializable_attrs"]


@pytest.fixture(scope="module")
def shared(market):
    """One object for the read-only checks (its log folder is the test home's)."""
    return selvane.baseStrategy(save_json=False)


def write_json(path, data):
    path.write_text(json.dumps(data, ensure_ascii=False), encoding="utf-8")


# --------------------------------------------------------------------------- construction

def test_constructor_sets_every_attribute_in_order(market, log_dirs, capsys):
    strategy_dir, _ = log_dirs
    obj = selvane.baseStrategy()
    day = market["latest_trade_day"]
    assert list(vars(obj)) == ATTRIBUTES
    assert obj.use_date == day == utils.latest_trade_day
    assert obj.use_datetime == pd.Timestamp(day).to_pydatetime()
    assert obj.save_json is True and obj.use_st_stock is False
    assert list(obj.exclude_concepts.items()) == [
        ("BK1050", "昨日涨停_含一字"), ("BK0815", "昨日涨停"), ("BK1051", "昨日连板_含一字"),
        ("BK0816", "昨日连板"), ("BK0817", "昨日触板")]
    assert list(obj.exclude_indexes) == ["1.000003", "1.000012", "1.000013", "0.399003"]
    assert obj.exclude_indexes["1.000003"] == "\uff22股指数" != "B股指数"
    assert obj.exclude_indexes["0.399003"] == "成份\uff22指"
    assert list(obj.stock_code_name.columns) == ["id", "code", "name", "is_delist"]
    assert sorted(obj.stock_code_name["code"]) == sorted(market["listed_codes"])
    assert sorted(obj.stock_code_name_all["code"]) == sorted(market["codes"])
    assert sorted(obj.new_stock_dict) == sorted(market["new_codes"])
    assert sorted(obj.st_stock_dict) == sorted(market["st_codes"])
    assert sorted(obj.delist_stock_dict) == sorted(market["delisting_codes"])
    assert sorted(obj.suspended_stock_list) == sorted(market["suspended_codes"])
    for code, name in obj.st_stock_dict.items():
        assert name == market["names"][code]
    # Missing log: flag false, "updated" added in memory, no file written.
    assert obj.strategy_json == {"updated": False} and obj.has_strategy_file is False
    assert obj.json_file_name == day + "_strategylog.json"
    assert obj.load_json_file == str(strategy_dir) + os.sep + obj.json_file_name
    assert list(strategy_dir.iterdir()) == []
    assert obj.non_serializable_attrs == []
    out = capsys.readouterr().out.splitlines()
    assert out[-1] == "baseStrategy.__init__"
    assert not any("不可序列化" in line and line.startswith("baseStrategy") for line in out)


@pytest.mark.parametrize("stored, expected", [
    ({"updated": True, "x": {"updated": True}}, {"updated": True, "x": {"updated": True}}),
    ({"x": {"a": 1}}, {"x": {"a": 1}, "updated": False}),
])
def test_constructor_loads_an_existing_log(market, log_dirs, stored, expected):
    strategy_dir, _ = log_dirs
    path = strategy_dir / (market["latest_trade_day"] + "_strategylog.json")
    write_json(path, stored)
    obj = selvane.baseStrategy()
    assert obj.has_strategy_file is True
    assert obj.strategy_json == expected and list(obj.strategy_json) == list(expected)
    assert json.loads(path.read_text(encoding="utf-8")) == stored  # nothing written


def test_constructor_without_strategy_log(market, log_dirs):
    obj = selvane.baseStrategy(save_json=False)
    assert obj.strategy_json == {} and obj.has_strategy_file is False
    assert not hasattr(obj, "load_json_file") and not hasattr(obj, "json_file_name")
    with pytest.raises(AttributeError):
        obj.dumpJsonToFile()
    obj = selvane.baseStrategy(0, "20240603")
    assert obj.save_json == 0 and obj.use_date == "20240603" and obj.strategy_json == {}


@pytest.mark.parametrize("value, type_name", [(None, "NoneType"), (20240628, "int"),
                                              (type("Day", (str,), {})("20240628"), "Day")])
def test_strategy_date_type_is_checked_before_any_database_work(monkeypatch, value, type_name):
    class NoTabulon:
        def tabulon(self):
            raise AssertionError("database object built before the type check")

    monkeypatch.setattr(selvane, "tabu", NoTabulon())
    with pytest.raises(TypeError) as err:
        selvane.baseStrategy(True, value)
    assert str(err.value) == \
        f"Argument 'strategy_date' has incorrect type (expected str, got {type_name})"


def test_bad_date_and_extra_argument(market):
    with pytest.raises(ValueError):
        selvane.baseStrategy(False, "2024-06-25")
    with pytest.raises(TypeError):
        selvane.baseStrategy(False, "20240628", 3)


def test_non_serializable_attributes_are_reported(market, monkeypatch, capsys):
    monkeypatch.setattr(utils, "check_serializability", lambda obj: ["tabu", "x"])
    obj = selvane.baseStrategy(save_json=False)
    assert obj.non_serializable_attrs == ["tabu", "x"]
    out = capsys.readouterr().out.splitlines()
    assert out[-2:] == ["baseStrategy 不可序列化的属性: ['tabu', 'x']", "baseStrategy.__init__"]


# --------------------------------------------------------------------------- pickling

def _state_in_worker(obj):
    return (os.getpid(), obj.use_date, obj.new_stock_dict, obj.st_stock_dict,
            obj.strategy_json, type(obj.tabu).__name__, obj.tabu.cursor is not None,
            list(vars(obj)))


def test_pickling_travels_whole_and_reopens_the_cursor(shared, capfd, process_pool):
    state = shared.__getstate__()
    assert list(state) == list(vars(shared)) and state is not vars(shared)
    copy = pickle.loads(pickle.dumps(shared))
    assert copy.tabu.cursor is not shared.tabu.cursor
    assert copy.use_date == shared.use_date and copy.st_stock_dict == shared.st_stock_dict
    capfd.readouterr()
    with process_pool(1) as pool:
        pid, *rest = pool.submit(_state_in_worker, shared).result(timeout=120)
    assert pid != os.getpid()
    assert rest == [shared.use_date, shared.new_stock_dict, shared.st_stock_dict,
                    shared.strategy_json, "tabulon", True, list(vars(shared))]
    assert "baseStrategy.__init__" not in capfd.readouterr().out

    blank = selvane.baseStrategy.__new__(selvane.baseStrategy)
    blank.__setstate__({"a": 1, "use_date": "x"})
    assert vars(blank) == {"a": 1, "use_date": "x"}


# --------------------------------------------------------------------------- names and sets

def test_stock_name_lookup(shared, market, logger):
    listed = market["listed_codes"][0]
    delisted = market["delisted_codes"][0]
    assert shared.getStockNameByCode(listed) == market["names"][listed]
    assert shared.getStockNameByCode(delisted) == market["names"][delisted]
    assert logger.lines == []
    assert shared.getStockNameByCode("999999") == "999999"
    assert logger.lines == [("error", "cant get stock name for 999999.")]
    with pytest.raises(TypeError, match=r"^Argument 'stock_code' has incorrect type "
                                        r"\(expected str, got int\)$"):
        shared.getStockNameByCode(1)


def test_new_stock_window(shared, market):
    new = shared.getAllNewStock(new_thr=60)
    assert sorted(new) == sorted(market["new_codes"])
    assert not set(market["just_not_new_codes"]) & set(new)
    day = market["latest_trade_day"]
    listed_today = sorted(c for c, d in market["first_dates"].items() if d == day)
    assert sorted(shared.getAllNewStock(new_thr=1)) == listed_today
    assert len(shared.getAllNewStock()) >= len(new)
    for bad, type_name in [(True, "bool"), (60.0, "float"), (None, "NoneType")]:
        with pytest.raises(TypeError, match=rf"'new_thr' has incorrect type \(expected int, "
                                            rf"got {type_name}\)"):
            shared.getAllNewStock(new_thr=bad)


def test_is_new_stock_fills_an_empty_set_once(market):
    obj = selvane.baseStrategy(save_json=False)
    code = market["new_codes"][0]
    assert obj.isNewStock(code) is True
    obj.new_stock_dict = {}
    assert obj.isNewStock(code, 90) is True
    ninety = dict(obj.new_stock_dict)
    assert set(market["new_codes"]) <= set(ninety)
    obj.isNewStock(code, 1)  # not refilled: the set is not empty
    assert obj.new_stock_dict == ninety
    with pytest.raises(TypeError):
        obj.isNewStock(1)


@pytest.mark.parametrize("tag, st, delist", [
    ("*ST示例", True, False), ("ST示例", True, False), ("st示例", False, False),
    ("退市示例", False, True), ("示例退", False, True), ("示例银行", False, False),
    ("999999", False, False),
])
def test_status_name_tests(shared, logger, tag, st, delist):
    assert shared.isStStock(tag) is st
    assert shared.isDelistStock(tag) is delist


def test_status_tests_on_codes(shared, market):
    for code in market["st_codes"]:
        assert shared.isStStock(code) is True
    for code in market["delisting_codes"]:
        assert shared.isDelistStock(code) is True
    plain = [c for c in market["listed_codes"]
             if c not in market["st_codes"] and c not in market["delisting_codes"]]
    assert shared.isStStock(plain[0]) is False and shared.isDelistStock(plain[0]) is False
    with pytest.raises(TypeError, match="'stock_tag' has incorrect type"):
        shared.isDelistStock(None)
    with pytest.raises(Exception):
        shared.isStStock(None)


@pytest.fixture
def nameless(market):
    """Makes the names of the given codes NULL in both stock lists, as a gap
    in the data would, and puts them back after the test."""
    import sqlalchemy as sa

    from quorvel.dataAcquisition import models

    tables = [models.stock_simple_info.__table__, models.stock_basic_info.__table__]
    kept = []

    def drop(*codes):
        with models.engine.begin() as conn:
            for table in tables:
                rows = conn.execute(sa.select(table.c.id, table.c.name)
                                    .where(table.c.code.in_(codes))).all()
                assert rows, (table.name, codes)
                kept.extend((table, row.id, row.name) for row in rows)
                conn.execute(sa.update(table).where(table.c.code.in_(codes)).values(name=None))

    yield drop
    with models.engine.begin() as conn:
        for table, row_id, name in kept:
            conn.execute(sa.update(table).where(table.c.id == row_id).values(name=name))


def test_a_stock_without_a_name_is_listed_with_an_empty_name(market, nameless, logger,
                                                            default_universe):
    new_code = market["new_codes"][0]
    listed, other = default_universe()[:2]
    nameless(new_code, listed)
    # The status sets are built from the lists when the object is made.
    obj = selvane.publishStrategy(save_json=False)
    assert obj.new_stock_dict[new_code] == ""
    for frame in (obj.stock_code_name, obj.stock_code_name_all, obj.tabu.loadTable("stock_simple_info")):
        assert frame.loc[frame["code"] == listed, "name"].tolist() == [""]
    assert obj.isStStock(listed) is False and obj.isDelistStock(listed) is False
    assert listed not in obj.st_stock_dict and listed not in obj.delist_stock_dict
    # A builder completes; the stock without a name goes by its code, as the
    # name lookup gives it for any stock whose name is empty.
    up_limit, amplitude = obj.getStockProperty(multi_type="single", input_codes=[listed, other])
    assert sorted(amplitude["code"]) == sorted([listed, other])
    assert amplitude.loc[listed, "code"] == listed
    assert ("error", f"cant get stock name for {listed}.") in logger.lines
    # A name that is no text is still a caller's mistake.
    with pytest.raises(TypeError, match="startWithDigit expects a str, got NoneType"):
        utils.startWithDigit(None)


# --------------------------------------------------------------------------- strategy log

def test_reset_switches_date_and_log(market, log_dirs):
    strategy_dir, _ = log_dirs
    obj = selvane.baseStrategy()
    sets = (dict(obj.new_stock_dict), dict(obj.st_stock_dict), list(obj.suspended_stock_list))
    obj.reset("20240613")
    assert obj.use_date == "20240613" and obj.use_datetime.strftime("%Y%m%d") == "20240613"
    assert obj.json_file_name == "20240613_strategylog.json"
    assert obj.load_json_file == str(strategy_dir) + os.sep + "20240613_strategylog.json"
    assert obj.strategy_json == {} and obj.has_strategy_file is False  # no "updated" added
    assert (obj.new_stock_dict, obj.st_stock_dict, obj.suspended_stock_list) == sets
    write_json(strategy_dir / "20240614_strategylog.json", {"k": {"updated": True}})
    obj.reset("20240614")
    assert obj.has_strategy_file is True and obj.strategy_json == {"k": {"updated": True}}

    plain = selvane.baseStrategy(save_json=False)
    before = dict(vars(plain))
    plain.reset("20240613")
    assert list(vars(plain)) == list(before)
    touched = {"use_date", "use_datetime", "strategy_json", "has_strategy_file"}
    assert all(vars(plain)[k] is before[k] for k in before if k not in touched)
    assert plain.use_date == "20240613" and plain.strategy_json == {}
    assert plain.strategy_json is not before["strategy_json"] and plain.has_strategy_file is False
    assert not hasattr(plain, "load_json_file")


@pytest.mark.parametrize("bad", ["2024-06-13", "../../etc/x", "", 20240613, None, "2024111", "2024011"])
def test_reset_with_a_bad_date_leaves_the_object_unchanged(market, log_dirs, bad):
    obj = selvane.baseStrategy()
    obj.strategy_json["entry"] = {"updated": True}
    before = dict(vars(obj))
    with pytest.raises((ValueError, TypeError)):
        obj.reset(bad)
    assert vars(obj) == before
    assert all(vars(obj)[k] is before[k] for k in before)


def test_a_flag_whose_truth_value_raises_reaches_the_caller():
    import numpy as np

    obj = selvane.baseStrategy.__new__(selvane.baseStrategy)
    obj.save_json = np.array([True, False])
    with pytest.raises(ValueError, match="truth value"):
        obj.reset("20240613")


def test_dump_writes_the_whole_log_in_order(market, log_dirs):
    strategy_dir, _ = log_dirs
    obj = selvane.baseStrategy()
    obj.dumpJsonToFile()
    path = strategy_dir / obj.json_file_name
    assert json.loads(path.read_text(encoding="utf-8")) == {"updated": False}
    obj.strategy_json["b_entry"] = {"x": {"甲": 1.5}, "updated": True}
    obj.strategy_json["a_entry"] = {"updated": True}
    obj.dumpJsonToFile()
    exists, loaded = utils.loadJsonData(obj.load_json_file, obj.json_file_name)
    assert exists and loaded == obj.strategy_json
    assert list(loaded) == ["updated", "b_entry", "a_entry"]


def test_two_objects_of_one_day_keep_each_others_tables(market, log_dirs):
    strategy_dir, _ = log_dirs
    first, second = selvane.baseStrategy(), selvane.baseStrategy()
    first.strategy_json["table_a"] = {"x": {"甲": 1}, "updated": True}
    first.dumpJsonToFile()
    second.strategy_json["table_b"] = {"updated": True}
    second.dumpJsonToFile()
    first.strategy_json["updated"] = True
    first.dumpJsonToFile()
    path = strategy_dir / first.json_file_name
    assert json.loads(path.read_text(encoding="utf-8")) == {
        "updated": True, "table_a": {"x": {"甲": 1}, "updated": True}, "table_b": {"updated": True}}
    # Each object now holds the whole log, as loading it would give.
    assert first.strategy_json == utils.loadJsonData(str(path))[1]


@pytest.mark.parametrize("bad", ["2024111", "2024011", "202406131"])
def test_seven_or_nine_digit_dates_are_refused(market, log_dirs, bad):
    strategy_dir, _ = log_dirs
    with pytest.raises(ValueError, match="YYYYMMDD"):
        selvane.baseStrategy(strategy_date=bad)
    obj = selvane.baseStrategy(save_json=False)
    with pytest.raises(ValueError, match="YYYYMMDD"):
        obj.reset(bad)
    obj.use_date = bad
    with pytest.raises(ValueError, match="YYYYMMDD"):
        obj.checkDatabaseTableUpdate()
    assert list(strategy_dir.iterdir()) == []


@pytest.mark.parametrize("content, error, message", [
    (None, RuntimeError, "需要先更新{day}数据到Mysql数据库."),
    ({"updated": False, "stock_trade_day": {"updated": True}}, RuntimeError,
     "需要先更新{day}数据到Mysql数据库."),
    ({"stock_trade_day": {"updated": True}}, KeyError, "'updated'"),
    ({"updated": True}, None, None),
])
def test_update_log_gate(market, log_dirs, content, error, message):
    _, update_dir = log_dirs
    obj = selvane.baseStrategy(save_json=False)
    day = obj.use_date
    if content is not None:
        write_json(update_dir / (day + "_updatelog.json"), content)
    if error is None:
        assert obj.checkDatabaseTableUpdate() is None
    else:
        with pytest.raises(error) as err:
            obj.checkDatabaseTableUpdate()
        text = err.value.args[0] if error is RuntimeError else str(err.value)
        assert text == message.format(day=day)
    assert obj.has_update_file is (content is not None)
    assert obj.update_json == (content or {})
    assert not hasattr(obj, "load_json_file")  # the gate's names are local


def test_gate_refuses_a_date_that_does_not_parse(market, log_dirs, monkeypatch):
    obj = selvane.baseStrategy(save_json=False)
    obj.use_date = "../20240628"
    read = []
    monkeypatch.setattr(utils, "loadJsonData", lambda *a: read.append(a) or (False, {}))
    with pytest.raises(ValueError):
        obj.checkDatabaseTableUpdate()
    assert read == []


# --------------------------------------------------------------------------- limit tests

@pytest.fixture
def lone():
    """A strategy object without the database: just the all-stocks frame."""
    obj = selvane.baseStrategy.__new__(selvane.baseStrategy)
    obj.stock_code_name_all = pd.DataFrame({
        "id": [1, 2, 3], "code": ["600000", "300001", "600002"],
        "name": ["示例银行", "示例创业", "*ST示例"], "is_delist": [False, False, False]})
    return obj


@pytest.fixture
def ratios(monkeypatch):
    calls = []

    def fake(code, name):
        calls.append((code, name))
        return {"600000": 0.1, "300001": 0.2, "600002": 0.05}.get(code, 0.1)

    monkeypatch.setattr(utils, "getStockLimitUp", fake)
    return calls


NAN = float("nan")


@pytest.mark.parametrize("method, code, close, pre_close, expected", [
    ("isUpLimit", "600000", 11.00, 10.00, True),
    ("isUpLimit", "600000", 10.99, 10.00, True),
    ("isUpLimit", "600000", 11.01, 10.00, True),
    ("isUpLimit", "600000", 10.98, 10.00, False),
    ("isUpLimit", "600000", 12.11, 11.01, True),
    ("isUpLimit", "600000", 12.10, 11.01, True),
    ("isUpLimit", "600000", 12.12, 11.01, True),
    ("isUpLimit", "600000", 20.00, 18.18, True),
    ("isUpLimit", "600000", 20.01, 18.18, False),
    ("isUpLimit", "600000", 19.99, 18.18, False),
    ("isUpLimit", "600000", 10.996, 10.00, True),
    ("isUpLimit", "600000", 11, 10, True),
    ("isUpLimit", "300001", 12.00, 10.00, True),
    ("isUpLimit", "300001", 11.00, 10.00, False),
    ("isDownLimit", "600000", 9.00, 10.00, True),
    ("isDownLimit", "600000", 8.99, 10.00, True),
    ("isDownLimit", "600000", 9.01, 10.00, True),
    ("isDownLimit", "600000", 8.98, 10.00, False),
    ("isDownLimit", "600002", 4.75, 5.00, True),
    ("isDownLimit", "600002", 4.74, 5.00, True),
    ("isDownLimit", "600002", 4.76, 5.00, True),
    ("isUpLimit", "600000", NAN, 10.00, False),
    ("isDownLimit", "600000", 9.00, NAN, False),
])
def test_limit_tests_case_table(lone, ratios, method, code, close, pre_close, expected):
    result = getattr(lone, method)(code, close, pre_close)
    assert result is expected
    # The same answer as the arithmetic written out in Python.
    r = ratios[-1] and utils.getStockLimitUp(code, "")
    factor = 1 + r if method == "isUpLimit" else 1 - r
    assert result == (abs(round(close, 2) - round(pre_close * factor, 2)) <= 0.01)


def test_limit_tests_name_handling(lone, ratios, logger):
    lone.isUpLimit("600002", 5.25, 5.00)
    lone.isUpLimit("600002", 5.25, 5.00, "0")
    lone.isDownLimit("600002", 4.75, 5.00, "")
    lone.isDownLimit("600002", 4.75, 5.00, stock_name="given")
    assert ratios == [("600002", "*ST示例"), ("600002", "*ST示例"), ("600002", ""),
                      ("600002", "given")]
    assert lone.isUpLimit("123456", 11.0, 10.0) is True
    assert ratios[-1] == ("123456", "123456")
    assert logger.lines == [("error", "cant get stock name for 123456.")]
    with pytest.raises(TypeError, match="type NoneType doesn't define __round__ method"):
        lone.isUpLimit("600000", None, 10.0)
    with pytest.raises(TypeError, match="type NoneType doesn't define __round__ method"):
        lone.isDownLimit("600000", 9.0, None)
    with pytest.raises(TypeError, match="must be real number, not str"):
        lone.isUpLimit("600000", "11.0", 10.0)


# --------------------------------------------------------------------------- list helpers

A, B, C = ["1", "2", "3"], ["2", "3", "4", "5"], ["2", "5", "7", "10"]


@pytest.mark.parametrize("args, expected", [
    ((A, B, C), ["2"]),
    (([A, B, C],), ["2"]),
    ((["1", "1", "2"],), ["1", "2"]),
    (([["1", "2"], ["2"]], ["9"]), ["2"]),
    ((A, ["9"]), []),
    # An empty first list counts as an empty list.
    (([],), []),
    (([], A), []),
])
def test_list_intersection(lone, args, expected):
    result = lone.listIntersection(*args)
    assert isinstance(result, list) and sorted(result) == sorted(expected)


@pytest.mark.parametrize("args, expected", [
    ((A, B, C), ["1", "2", "3", "4", "5", "7", "10"]),
    (([A, B, C],), ["1", "2", "3", "4", "5", "7", "10"]),
    ((["1", "1"],), ["1"]),
    (([["1"], ["2"]], ["9"]), ["1", "2"]),
    (([],), []),
    (([], A), A),
])
def test_list_union(lone, args, expected):
    result = lone.listUnion(*args)
    assert isinstance(result, list) and sorted(result) == sorted(expected)


def test_set_operations_errors(lone):
    for op in (lone.listIntersection, lone.listUnion):
        with pytest.raises(TypeError):
            op()
        with pytest.raises(TypeError):
            op([["1"], [["unhashable"]]])


def test_strategy_count_table(lone):
    df = lone.strategyCount(a=A, b=B, c=C)
    assert list(df.columns) == ["a", "b", "c", "sum"] and df.index.name is None
    assert sorted(df.index) == sorted(["1", "2", "3", "4", "5", "7", "10"])
    assert df.index[0] == "2" and list(df.loc["2"]) == [1.0, 1.0, 1.0, 3]
    assert list(df.loc["3", ["a", "b", "c"]]) == [1.0, 1.0, 0.0]
    assert df.loc["3", "sum"] == 2 and df.loc["5", "sum"] == 2
    assert all(df.loc[k, "sum"] == 1 for k in ["1", "4", "7", "10"])
    assert list(df["sum"]) == sorted(df["sum"], reverse=True)
    assert [str(t) for t in df.dtypes] == ["float64", "float64", "float64", "int64"]
    # A list holding every item still gives floating membership values.
    full = lone.strategyCount({"x": ["1", "2"], "y": ["1"]})
    assert str(full["x"].dtype) == "float64" and list(full.loc["1"]) == [1.0, 1.0, 2]


def test_strategy_count_keeps_equal_sums_in_order_of_first_appearance(lone):
    # 120 names whose sums 1, 2 and 3 are interleaved, first seen out of name
    # order: a sort that is not stable reorders the names of equal sums.
    names = [f"{(i * 37) % 120:03d}" for i in range(120)]
    lists = {"a": names, "b": names[1::3] + names[2::3], "c": names[::2]}
    counts = Counter(lists["a"] + lists["b"] + lists["c"])
    assert sorted(set(counts.values())) == [1, 2, 3]
    df = lone.strategyCount(lists)
    assert list(df.index) == sorted(counts, key=counts.get, reverse=True)  # stable
    assert list(df["sum"]) == [counts[n] for n in df.index]


def test_strategy_count_call_forms(lone):
    only_a = lone.strategyCount({"a": ["1", "2"]}, b=["3"])
    assert list(only_a.columns) == ["a", "sum"] and sorted(only_a.index) == ["1", "2"]
    for empty in (lone.strategyCount({}, a=["1"]), lone.strategyCount()):
        assert empty.empty and list(empty.columns) == ["sum"]
    with pytest.raises(ValueError, match="^data must be a dictionary$"):
        lone.strategyCount(["1", "2"])
    with pytest.raises(TypeError):
        lone.strategyCount(a=("1", "2"))
    twice = lone.strategyCount(a=["1", "1"], b=["1"])
    assert list(twice.loc["1"]) == [1.0, 1.0, 3]
    named_sum = lone.strategyCount({"sum": ["1"], "b": ["1", "2"]})
    assert list(named_sum.columns) == ["sum", "b"] and named_sum.loc["1", "sum"] == 2
    assert lone.strategyCount.__defaults__ == (None,)
    assert lone.listUnion.__defaults__ == (None,)
