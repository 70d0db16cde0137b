"""Hot-cold calendars, their five builders and the hot frequency tables.

The calendar logic is tested against a ranking stand-in (a subclass whose
change ranking is a deterministic function of the window) and a name table
stand-in, so that every label, window and period flag can be predicted; the
previous session's logs are written by hand."""
import copy
import json

import pandas as pd
import pytest

from quorvel.tradeStrategy import selvane
from quorvel.utils import utils

MEMBERS = ["BK01", "BK02", "BK03", "BK04", "BK05", "BK06", "BK07", "BK08"]
WINDOW_KEYS = ["near_5", "near_10", "near_20", "near_30", "near_60"]


def ratio(code, start, end):
    """A member's compounded ratio over a window, fixed by the window."""
    seed = int(code[-2:]) * 7 + end.toordinal() * 3 + start.toordinal()
    return 1.0 + ((seed % 97) - 48) / 1000.0


class RankStub(selvane.publishStrategy):
    """The publication object with a predictable change ranking: every member
    of MEMBERS ranked by ratio(), best num_tr then worst num_tr."""

    members = MEMBERS

    def getTradeDayChangeRankBetweenDate(self, table_name, start_date, end_date, rank_level=3):
        self.rank_calls.append((table_name, pd.Timestamp(start_date), pd.Timestamp(end_date), rank_level))
        start, end = pd.Timestamp(start_date), pd.Timestamp(end_date)
        rows = sorted(((c, ratio(c, start, end)) for c in self.members), key=lambda r: -r[1])
        rows = rows[:rank_level] + rows[-rank_level:] if rank_level else []
        frame = pd.DataFrame(rows, columns=["code", "cumprod_change_ratio"])
        frame.insert(1, "name", ["F-" + c for c, _ in rows])
        return frame


class FakeNames:
    """Stands in for tabulon.getNameByTableCode: 'N-<code>', or the code
    itself where the table holds no name."""

    def __init__(self, names=None):
        self.names = names or {}
        self.calls = []

    def getNameByTableCode(self, table_name, code):
        self.calls.append((table_name, code))
        return self.names.get(code, "N-" + code)


def expected_ranking(start, end, num_tr, name=lambda c: "N-" + c):
    start, end = pd.Timestamp(start), pd.Timestamp(end)
    rows = sorted(((c, ratio(c, start, end)) for c in MEMBERS), key=lambda r: -r[1])
    rows = rows[:num_tr] + rows[-num_tr:]
    out = {}
    for code, value in rows:
        out.setdefault(name(code), value)
    return out


def ts(text):
    return pd.Timestamp(text)


@pytest.fixture
def pub(market, strategy_dir):
    obj = RankStub(save_json=True)
    obj.rank_calls = []
    obj.tabu = FakeNames()
    return obj


def write_log(folder, day, content):
    (folder / f"{day}_strategylog.json").write_text(json.dumps(content, ensure_ascii=False), encoding="utf-8")


def read_log(folder, day):
    return json.loads((folder / f"{day}_strategylog.json").read_text(encoding="utf-8"))


def empty_calendar(num_tr=2, day=True):
    cal = {"updated": True, "num_tr": num_tr}
    if day:
        cal["day"] = {}
    cal.update({"week": {}, "month": {}, "year": {}})
    cal.update({k: {} for k in WINDOW_KEYS})
    return cal


# --------------------------------------------------------------------------- update_hot_table

@pytest.mark.parametrize("day, week, month, year", [
    # a Friday that closes its week only
    ("20240105", "20240102-20240105", None, None),
    # a Wednesday that closes January only
    ("20240131", None, "1", None),
    # the last session of 2023: week, month and year in one call
    ("20231229", "20231225-20231229", "12", "2023"),
    # an ordinary Tuesday closes nothing
    ("20240109", None, None, None),
])
def test_period_labels_and_flags(pub, day, week, month, year):
    cal = empty_calendar()
    cal["week"] = {"updated": True, "20231218-20231222": {"x": 1.0}}
    assert pub.update_hot_table("stock_industry_trade_day", ts(day), cal) is None
    assert cal["day"] == {"updated": True, day: expected_ranking(day, day, 2)}
    assert list(cal["week"])[:2] == ["updated", "20231218-20231222"]  # earlier labels stay
    for period, label in [("week", week), ("month", month), ("year", year)]:
        assert cal[period]["updated"] is (label is not None)
        if label is not None:
            is_last, start, end = getattr(utils, f"is{period.capitalize()}LastTradeDay")(ts(day))
            assert is_last
            assert list(cal[period])[-1] == label
            assert cal[period][label] == expected_ranking(start, end, 2)
    # not the run date: the rolling windows stay as they were
    assert all(cal[k] == {} for k in WINDOW_KEYS)


def test_run_date_recomputes_every_window(pub):
    cal = empty_calendar(num_tr=3, day=False)
    cal["near_5"] = {"old": 1.0}
    run = pub.use_datetime
    pub.update_hot_table("stock_trade_day_2024", run, cal)
    for key in WINDOW_KEYS:
        n = int(key[5:])
        start = utils.sh_calendar.session_offset(run, -(n - 1))
        assert cal[key] == expected_ranking(start, run, 3)
        assert ("stock_trade_day_2024", ts(start), ts(run), 3) in pub.rank_calls
    assert "day" not in cal
    assert {t for t, _ in pub.tabu.calls} == {"stock_simple_info"}


@pytest.mark.parametrize("table, name_table, has_day", [
    ("stock_industry_trade_day", "stock_industry_basic_info", True),
    ("stock_concept_trade_day", "stock_concept_basic_info", True),
    ("stock_trade_day_2019", "stock_simple_info", False),
    ("future_trade_day", None, False),
    ("index_trade_day", None, False),
])
def test_name_source_by_table(pub, table, name_table, has_day):
    cal = empty_calendar(day=has_day)
    pub.update_hot_table(table, ts("20240105"), cal)
    ranking = cal["week"]["20240102-20240105"]
    if name_table is None:  # names from the ranked rows themselves
        assert all(name.startswith("F-") for name in ranking)
        assert pub.tabu.calls == []
    else:
        assert all(name.startswith("N-") for name in ranking)
        assert {t for t, _ in pub.tabu.calls} == {name_table}
    assert ("day" in cal) is has_day


def test_unknown_table_and_argument_types(pub):
    cal = empty_calendar()
    before = copy.deepcopy(cal)
    assert pub.update_hot_table("stock_hold_number", pub.use_datetime, cal) is None
    assert cal == before and pub.rank_calls == []
    with pytest.raises(TypeError, match="table_name"):
        pub.update_hot_table(5, pub.use_datetime, cal)
    with pytest.raises(TypeError, match="hot_table"):
        pub.update_hot_table("stock_industry_trade_day", pub.use_datetime, [("num_tr", 2)])
    with pytest.raises(KeyError):
        pub.update_hot_table("future_trade_day", ts("20240105"), {"num_tr": 2})


def test_ranking_keeps_first_of_a_name_and_the_overlap_once(pub, logger):
    # Four members with num_tr 3: rows P Q R Q R S give four keys in order.
    pub.members = ["BK01", "BK02", "BK03", "BK04"]
    cal = empty_calendar(num_tr=3)
    pub.update_hot_table("stock_industry_trade_day", ts("20240109"), cal)
    ranked = sorted(pub.members, key=lambda c: -ratio(c, ts("20240109"), ts("20240109")))
    assert list(cal["day"]["20240109"]) == ["N-" + c for c in ranked]
    assert logger.lines == []

    # Two different members with one stored name: the first keeps the entry.
    pub.members = MEMBERS
    first, second = ranked[0], ranked[-1]
    pub.tabu = FakeNames({first: "同名", second: "同名"})
    cal = empty_calendar(num_tr=4)
    pub.update_hot_table("stock_industry_trade_day", ts("20240109"), cal)
    day = cal["day"]["20240109"]
    assert day["同名"] == ratio(first, ts("20240109"), ts("20240109"))
    assert list(day)[0] == "同名"
    warnings = [t for level, t in logger.lines if level == "warning"]
    assert len(warnings) == 1 and first in warnings[0] and second in warnings[0]


def test_empty_ranking_still_stores_the_label(pub):
    pub.members = []
    cal = empty_calendar()
    pub.update_hot_table("stock_concept_trade_day", ts("20240131"), cal)
    assert cal["day"] == {"updated": True, "20240131": {}}
    assert cal["month"] == {"updated": True, "1": {}}


def test_month_met_in_a_later_year_moves_to_the_end(pub):
    cal = empty_calendar()
    cal["month"] = {"updated": False, "1": {"a": 1.0}, "6": {"old": 1.0}, "12": {"b": 1.0}}
    cal["day"] = {"updated": True, "20240131": {"c": 1.0}}
    pub.update_hot_table("stock_industry_trade_day", ts("20240628"), cal)
    assert list(cal["month"]) == ["updated", "1", "12", "6"]
    assert "old" not in cal["month"]["6"]
    # a day label met again is replaced where it stands
    pub.update_hot_table("stock_industry_trade_day", ts("20240131"), cal)
    assert list(cal["day"]) == ["updated", "20240131", "20240628"]
    assert cal["day"]["20240131"] == expected_ranking("20240131", "20240131", 2)


# --------------------------------------------------------------------------- the five builders

BUILDERS = [
    ("getIndustryHotTable", "hot_cold_industry_table", "stock_industry_trade_day",
     "stock_industry_trade_day", True, True),
    ("getConceptHotTable", "hot_cold_concept_table", "stock_concept_trade_day",
     "stock_concept_trade_day", True, False),
    ("getStockHotTable", "hot_cold_stock_table", "stock_trade_day", "stock_trade_day_2024", False, False),
    ("getFutureHotTable", "hot_cold_future_table", "future_trade_day", "future_trade_day", False, False),
    ("getIndexHotTable", "hot_cold_index_table", "index_trade_day", "index_trade_day", False, False),
]


@pytest.mark.parametrize("method, key, need, table, has_day, initial", BUILDERS)
def test_builder_rebuilds_from_the_first_session_of_the_year(pub, strategy_dir, capsys, logger,
                                                            method, key, need, table, has_day, initial):
    pub.reset("20240110")
    pub.rank_calls = []
    cal = getattr(pub, method)(num_tr=2, save_file=False)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "load_json_file =  " + str(strategy_dir / "20240109_strategylog.json")
    sessions = ["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08",
                "2024-01-09", "2024-01-10"]
    assert out[1:] == [f"{key}: compute_date = {d} 00:00:00" for d in sessions]
    expected_keys = ["updated", "num_tr"] + (["day"] if has_day else []) + ["week", "month", "year"] + WINDOW_KEYS
    assert list(cal) == expected_keys
    assert cal["updated"] is initial and cal["num_tr"] == 2
    assert {c[0] for c in pub.rank_calls} == {table}
    if has_day:
        assert list(cal["day"]) == ["updated"] + [d.replace("-", "") for d in sessions]
    assert list(cal["week"]) == ["updated", "20240102-20240105"] and cal["week"]["updated"] is False
    assert cal["near_5"] and cal["month"] == {"updated": False}
    assert ("info", f"Beginning {method}") in logger.lines
    assert not (strategy_dir / "20240110_strategylog.json").exists()


@pytest.mark.parametrize("method, key, need, table, has_day, initial", BUILDERS)
def test_builder_gate_and_stored_entry(pub, strategy_dir, capsys, logger,
                                       method, key, need, table, has_day, initial):
    pub.update_json = dict(pub.update_json)
    pub.update_json[need] = {"updated": False}
    assert getattr(pub, method)() is False
    assert logger.lines == [("warning", f"Need to update database table {need} firstly.")]
    assert capsys.readouterr().out == "" and pub.rank_calls == []

    stored = {"updated": True, "num_tr": 5}
    write_log(strategy_dir, pub.use_date, {"updated": False, key: stored})
    pub.reset(pub.use_date)  # the day's log now exists and holds the entry
    logger.lines.clear()
    assert getattr(pub, method)() == stored
    assert logger.lines == [("info", f"The {key} table has been updated.")]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("run_day, prev_day, new_labels", [
    # a Friday closing its week
    ("20240105", "20240104", {"week": "20240102-20240105"}),
    # the end of January (a Wednesday)
    ("20240131", "20240130", {"month": "1"}),
    # the last session of 2023 closes week, month and year at once
    ("20231229", "20231228", {"week": "20231225-20231229", "month": "12", "year": "2023"}),
    # the first session of a year: carried over, last year's entries stay
    ("20240102", "20231229", {}),
])
def test_carry_over_from_a_hand_written_previous_log(pub, strategy_dir, capsys, run_day, prev_day, new_labels):
    previous = empty_calendar(num_tr=2)
    previous["day"] = {"updated": True, prev_day: {"N-BK01": 1.01}}
    previous["week"] = {"updated": False, "20211227-20211231": {"N-BK02": 0.9}}
    previous["month"] = {"updated": False, "12": {"N-BK03": 1.1}, "1": {"N-BK04": 1.2}}
    previous["year"] = {"updated": True, "2021": {"N-BK05": 1.3}}
    write_log(strategy_dir, prev_day, {"updated": True, "hot_cold_industry_table": previous})
    pub.reset(run_day)
    pub.rank_calls = []
    capsys.readouterr()
    cal = pub.getIndustryHotTable(num_tr=2, save_file=True)
    out = capsys.readouterr().out
    assert "compute_date" not in out
    run = ts(run_day)
    # one update: the day, the periods closed and the five windows
    assert list(cal["day"]) == ["updated", prev_day, run_day]
    for period in ("week", "month", "year"):
        label = new_labels.get(period)
        assert cal[period]["updated"] is (label is not None)
        if label:
            assert list(cal[period])[-1] == label
    assert list(cal["year"])[1] == "2021" and "20211227-20211231" in cal["week"]
    if "month" in new_labels:
        # January met again a year later: the newest period stands last
        assert list(cal["month"])[1:] == [m for m in ("12", "1") if m != new_labels["month"]] + [new_labels["month"]]
    assert cal["near_60"] == expected_ranking(utils.sh_calendar.session_offset(run, -59), run, 2)
    stored = read_log(strategy_dir, run_day)
    assert stored["hot_cold_industry_table"] == json.loads(json.dumps(cal))
    assert pub.strategy_json["hot_cold_industry_table"] is cal


def test_changed_num_tr_rebuilds_and_carry_matches_rebuild(pub, strategy_dir, capsys):
    # Day by day carry-over from the first session of 2024 ...
    for day in ["20240102", "20240103", "20240104", "20240105", "20240108"]:
        pub.reset(day)
        carried = pub.getConceptHotTable(num_tr=2, save_file=True)
    capsys.readouterr()
    # ... holds the same entries as one calendar rebuilt on the last day.
    previous = strategy_dir / "20240105_strategylog.json"
    previous.rename(strategy_dir / "aside.json")
    rebuilt = pub.getConceptHotTable(num_tr=2, save_file=False)
    (strategy_dir / "aside.json").rename(previous)
    assert capsys.readouterr().out.count("compute_date") == 5
    carried = dict(carried, updated=False)
    assert json.loads(json.dumps(rebuilt)) == json.loads(json.dumps(carried))
    # Another num_tr in the previous log forces a rebuild.
    pub.reset("20240109")
    cal = pub.getConceptHotTable(num_tr=3, save_file=False)
    assert capsys.readouterr().out.count("compute_date") == 6
    assert cal["num_tr"] == 3 and cal["updated"] is False


# --------------------------------------------------------------------------- frequency tables

def frequency_log(rankings, num_tr=2, day_updated=True):
    cal = empty_calendar(num_tr=num_tr)
    cal["day"] = {"updated": day_updated, **rankings}
    cal["strategy_img_path"] = {"title": "x.png"}
    return cal


def rank_dict(*names):
    return {n: 1.0 - i / 100 for i, n in enumerate(names)}


WORKED = {"20240102": rank_dict("Q", "R", "S", "T"),
          "20240103": rank_dict("A", "B", "X", "Y"),
          "20240104": rank_dict("A", "G", "Y", "Z"),
          "20240105": rank_dict("B", "A", "X", "W")}


def test_frequency_worked_example(pub, strategy_dir, logger):
    cal = frequency_log(WORKED)
    pub.strategy_json["hot_cold_industry_table"] = cal
    before = copy.deepcopy(cal)
    table = pub.getIndustryConceptHotFrequency(mode="industry", near_day=3, save_file=True)
    na = None
    assert list(table.columns) == ["index", "20240103", "20240104", "20240105", "sum"]
    assert list(table.index) == list(range(6))
    rows = [[None if x is not None and not isinstance(x, str) and pd.isna(x) else x for x in r]
            for r in table.itertuples(index=False)]
    assert [type(x) for x in rows[1]] == [str, float, float, float, int]
    assert rows == [
        ["涨幅频次", na, na, na, na],
        ["A", 1.0, 1.0, 1.0, 3],
        ["B", 1.0, 0.0, 1.0, 2],
        ["跌幅频次", na, na, na, na],
        ["X", 1.0, 0.0, 1.0, 2],
        ["Y", 1.0, 1.0, 0.0, 2]]
    assert cal == before  # the calendar in the log is untouched
    stored = read_log(strategy_dir, pub.use_date)["hot_industry_frequency"]
    assert list(stored) == ["index", "20240103", "20240104", "20240105", "sum", "updated", "near_day"]
    assert stored["index"] == {"0": "涨幅频次", "1": "A", "2": "B", "3": "跌幅频次", "4": "X", "5": "Y"}
    assert stored["sum"]["0"] is None and stored["sum"]["1"] == 3
    assert stored["updated"] is True and stored["near_day"] == 3
    assert ("info", "Beginning getIndustryConceptHotFrequency") in logger.lines


SCRAMBLED = [f"N{(i * 7) % 30:02d}" for i in range(30)]  # first seen out of name order


@pytest.mark.parametrize("hot_lists, expected", [
    # one name on two days; the block is filled to N with the first name of one day
    ([["A", "B"], ["G", "H"], ["E", "A"]], ["A", "B"]),
    # three names on two days each: more rows than N
    ([["A", "B"], ["B", "G"], ["G", "A"]], ["A", "B", "G"]),
    # a single day: exactly that day's list
    ([["C", "D"]], ["C", "D"]),
    # N = 30 names counted three and two times by turns: each sum's names in
    # order of first appearance, the names seen on one day left out
    ([SCRAMBLED, SCRAMBLED[::-1], SCRAMBLED[::2] + [f"M{i:02d}" for i in range(15)]],
     SCRAMBLED[::2] + SCRAMBLED[1::2]),
])
def test_frequency_block_rows(pub, hot_lists, expected):
    days = {f"202401{10 + i}": rank_dict(*(lst + ["x", "y"])) for i, lst in enumerate(hot_lists)}
    pub.strategy_json["hot_cold_concept_table"] = frequency_log(days, num_tr=len(hot_lists[0]))
    table = pub.getIndustryConceptHotFrequency(mode="concept", near_day=7, save_file=False)
    names = list(table["index"])
    assert names[0] == "涨幅频次"
    assert names[1:names.index("跌幅频次")] == expected
    assert list(table.columns)[1:-1] == list(days)  # fewer days than near_day: all of them


@pytest.mark.parametrize("mode, calendar_key, frequency_key", [
    ("industry", "hot_cold_industry_table", "hot_industry_frequency"),
    ("concept", "hot_cold_concept_table", "hot_concept_frequency"),
    ("Industry", "hot_cold_concept_table", "hot_concept_frequency"),
    (5, "hot_cold_concept_table", "hot_concept_frequency"),
])
def test_frequency_mode_keys_dependency_and_shortcut(pub, strategy_dir, logger, mode, calendar_key,
                                                      frequency_key):
    warning = ("warning", f"Need to update strategy {calendar_key} day info firstly.")
    assert pub.getIndustryConceptHotFrequency(mode=mode) is False
    pub.strategy_json[calendar_key] = frequency_log({"20240105": rank_dict("A", "B", "C")}, day_updated=False)
    pub.strategy_json[frequency_key] = {"updated": True}
    assert pub.getIndustryConceptHotFrequency(mode=mode) is False
    assert logger.lines == [warning, warning]
    pub.strategy_json[calendar_key]["day"]["updated"] = True
    # computed: the log file did not exist when the object loaded it
    assert isinstance(pub.getIndustryConceptHotFrequency(mode=mode), pd.DataFrame)
    entry = read_log(strategy_dir, pub.use_date)[frequency_key]
    # once the file exists, the stored entry itself is returned
    pub.reset(pub.use_date)
    logger.lines.clear()
    got = pub.getIndustryConceptHotFrequency(mode=mode)
    assert got is pub.strategy_json[frequency_key] and got == entry
    assert logger.lines == [("info", f"The {frequency_key} table has been updated.")]


def test_frequency_empty_day_ranking_counts_zero(pub):
    days = {"20240103": rank_dict("A", "B", "X", "Y"), "20240104": {}}
    pub.strategy_json["hot_cold_industry_table"] = frequency_log(days)
    table = pub.getIndustryConceptHotFrequency(near_day=5, save_file=False)
    body = table[~table["index"].isin(["涨幅频次", "跌幅频次"])]
    assert list(body["20240104"]) == [0.0] * 4 and list(body["sum"]) == [1] * 4


# --------------------------------------------------------------------------- window reads

@pytest.mark.parametrize("method, table, run_day", [
    ("getStockHotTable", "stock_trade_day_2024", "20240110"),
    ("getIndustryHotTable", "stock_industry_trade_day", "20240628"),
    ("getFutureHotTable", "future_trade_day", "20240105"),
])
def test_builder_windows_read_once_and_match_direct_reads(market, strategy_dir, monkeypatch, method, table, run_day):
    from quorvel.dataManagement import tabulon

    real = tabulon.tabulon.loadTableContentByDate
    database_reads = []

    def counting(self, table_name, date_start, date_end):
        database_reads.append((table_name, date_start, date_end))
        return real(self, table_name, date_start, date_end)
    monkeypatch.setattr(tabulon.tabulon, "loadTableContentByDate", counting)

    class Ranking(selvane.publishStrategy):
        def getTradeDayChangeRankBetweenDate(self, table_name, start_date, end_date, rank_level=3):
            self.windows += 1
            return super().getTradeDayChangeRankBetweenDate(table_name, start_date, end_date, rank_level)

    obj = Ranking(save_json=False)
    obj.windows = 0
    obj.reset(run_day)
    database_reads.clear()
    served = getattr(obj, method)(num_tr=2, save_file=False)
    assert obj.windows > 5
    assert len(database_reads) == 1 and database_reads[0][0] == table
    assert "loadTableContentByDate" not in vars(obj.tabu) and "getNameByTableCode" not in vars(obj.tabu)

    # A reader replaced on the object itself reads every window directly.
    each = Ranking(save_json=False)
    each.windows = 0
    each.reset(run_day)
    each.tabu.loadTableContentByDate = lambda *args: counting(each.tabu, *args)
    database_reads.clear()
    direct = getattr(each, method)(num_tr=2, save_file=False)
    assert len(database_reads) == each.windows == obj.windows
    assert json.dumps(direct, ensure_ascii=False) == json.dumps(served, ensure_ascii=False)


@pytest.mark.parametrize("method, run_day", [
    ("getStockHotTable", "20240110"),
    ("getIndustryHotTable", "20240628"),
    ("getConceptHotTable", "20240301"),
    ("getFutureHotTable", "20240105"),
    ("getIndexHotTable", "20240131"),
])
def test_builder_calendar_does_not_depend_on_the_columns_read(market, strategy_dir, method, run_day):
    """The strategy's own ranking gets the span with only the columns it uses;
    a ranking defined in Python gets whole rows.  The calendars agree, down to
    the order of every entry."""

    class WholeRows(selvane.publishStrategy):
        def getTradeDayChangeRankBetweenDate(self, table_name, start_date, end_date, rank_level=3):
            return super().getTradeDayChangeRankBetweenDate(table_name, start_date, end_date, rank_level)

    calendars = []
    for cls in (selvane.publishStrategy, WholeRows):
        obj = cls(save_json=False)
        obj.reset(run_day)
        calendar = getattr(obj, method)(num_tr=3, save_file=False)
        assert any(calendar[k] for k in ("week", "month", "near_5"))
        calendars.append(json.dumps(calendar, ensure_ascii=False))
    assert calendars[0] == calendars[1]
