"""The shared result-builder frame, run through the probe builder that the
test-only module attaches to a test subclass of baseStrategy."""
import json
import logging
import os
import re
import signal
from concurrent.futures.process import BrokenProcessPool

import pytest

from quorvel import _testing
from quorvel.dataAcquisition import models
from quorvel.dataManagement import tabulon
from quorvel.tradeStrategy import selvane
from quorvel.utils import utils
from quorvel.utils.errors import RunStop


class FrameProbe(selvane.baseStrategy):
    """A strategy with one minimal builder on the shared frame."""


_testing.attach_probe_builder(FrameProbe)

KEY = "frame_probe"

@pytest.fixture
def probe(market, strategy_dir):
    obj = FrameProbe(save_json=True)
    obj.checkDatabaseTableUpdate()  # the generator's update log of the day
    return obj


@pytest.fixture
def engine_log(tmp_path, monkeypatch):
    """Counts private engines and their release, across forked workers: every
    event is appended to a file as one line."""
    path = tmp_path / "engines.log"
    real = models.create_engine_session

    def note(event):
        with open(path, "a") as fh:
            fh.write(f"{event} {os.getpid()}\n")

    def counting():
        engine, session = real()
        remove, dispose = session.remove, engine.dispose
        session.remove = lambda: (note("remove"), remove())[1]
        engine.dispose = lambda *a, **k: (note("dispose"), dispose(*a, **k))[1]
        note("create")
        return engine, session

    monkeypatch.setattr(models, "create_engine_session", counting)

    def events():
        if not path.exists():
            return []
        return [line.split() for line in path.read_text().splitlines()]

    return events


def rows(frame):
    return {tuple(r) for r in frame[["code", "name", "bars", "up_limits"]].itertuples(index=False)}


# --------------------------------------------------------------------------- fan-out

def test_three_modes_give_the_same_rows(probe, market, engine_log, capsys, default_universe):
    codes = default_universe()[:8]
    single = probe.probeBuilder(multi_type="single", input_codes=codes)
    assert engine_log() == []
    thread = probe.probeBuilder(multi_type="thread", workers=3, input_codes=codes)
    assert engine_log() == []  # thread mode shares the models session
    process = probe.probeBuilder(multi_type="process", workers=3, input_codes=codes)

    assert list(single["code"]) == codes  # universe order
    assert list(single.index) == list(range(len(codes)))
    assert list(single.columns) == ["code", "name", "bars", "up_limits", "pid"]
    assert rows(single) == rows(thread) == rows(process)
    assert len(process) == len(codes) and list(process.index) == list(range(len(codes)))
    assert set(single["pid"]) == set(thread["pid"]) == {os.getpid()}
    assert os.getpid() not in set(process["pid"])
    assert all(n == 5 for n in single["bars"])  # 5 sessions ending on the trade day
    assert list(single["name"]) == [market["names"][c] for c in codes]

    events = engine_log()
    for kind in ("create", "remove", "dispose"):
        assert sum(1 for e in events if e[0] == kind) == len(codes), kind
    assert {int(e[1]) for e in events} <= set(process["pid"])
    # remove before dispose within each task
    for pid in {e[1] for e in events}:
        kinds = [e[0] for e in events if e[1] == pid]
        assert kinds == ["create", "remove", "dispose"] * (len(kinds) // 3)
    err = capsys.readouterr().err
    for mode in ("single", "thread", "process"):
        assert f"probeBuilder: {mode}" in err  # the progress bar's label


def test_failed_read_in_a_process_task_still_releases_its_engine(probe, market, engine_log,
                                                                 monkeypatch, default_universe):
    def failing(self, *args):
        raise RuntimeError("read failed")

    monkeypatch.setattr(tabulon.tabulon, "getStockTradeDayInfoSqlalchemy", failing)
    codes = default_universe()[:4]
    with pytest.raises(RuntimeError, match="read failed"):
        probe.probeBuilder(multi_type="process", workers=2, input_codes=codes)
    events = engine_log()
    creates = sum(1 for e in events if e[0] == "create")
    assert creates >= 1
    assert sum(1 for e in events if e[0] == "remove") == creates
    assert sum(1 for e in events if e[0] == "dispose") == creates


def test_engine_is_disposed_even_when_removing_the_session_fails(probe, market, tmp_path,
                                                                 monkeypatch, default_universe):
    path = tmp_path / "events.log"
    real = models.create_engine_session

    def note(event):
        with open(path, "a") as fh:
            fh.write(event + "\n")

    def remove_fails():
        engine, session = real()
        remove, dispose = session.remove, engine.dispose

        def bad_remove():
            remove()
            note("remove")
            raise OSError("remove failed")

        session.remove = bad_remove
        engine.dispose = lambda *a, **k: (note("dispose"), dispose(*a, **k))[1]
        return engine, session

    monkeypatch.setattr(models, "create_engine_session", remove_fails)
    with pytest.raises(OSError, match="remove failed"):
        probe.probeBuilder(multi_type="process", workers=1,
                           input_codes=default_universe()[:2])
    events = path.read_text().split()
    assert events.count("remove") >= 1 and events.count("dispose") == events.count("remove")


class UnreadableError(Exception):
    """An error a worker can send back but its caller cannot rebuild: its
    one argument is given back to an __init__ that takes two."""

    def __init__(self, first, second):
        super().__init__(f"{first} {second}")


@pytest.mark.parametrize("how, error, text", [
    # A worker killed while it reads (by the system when memory ran out, say):
    # one line naming the builder, as for a worker past its limit.
    ("killed", RunStop, "probeBuilder: a worker process died before the pool's tasks were done (killed, say, "
                        "when memory ran out); the builder's worker processes were ended"),
    # A pool broken by a result it cannot read back is a fault of the
    # program: the pool's error stays, with what went wrong as its cause.
    ("unreadable", BrokenProcessPool, "A process in the process pool was terminated abruptly"),
])
def test_a_pool_whose_worker_dies_stops_the_builder(probe, market, monkeypatch, default_universe, how,
                                                     error, text):
    caller = os.getpid()

    def dying(self, *args):
        assert os.getpid() != caller
        if how == "killed":
            os.kill(os.getpid(), signal.SIGKILL)
        raise UnreadableError("no", "bars")

    monkeypatch.setattr(tabulon.tabulon, "getStockTradeDayInfoSqlalchemy", dying)
    with pytest.raises(error) as info:
        probe.probeBuilder(multi_type="process", workers=2, input_codes=default_universe()[:4])
    if how == "killed":
        assert str(info.value) == text
    else:
        assert str(info.value).startswith(text) and "UnreadableError" in str(info.value.__cause__)


@pytest.mark.parametrize("multi_thread", [True, False])
def test_fan_out_with_a_worker_made_inside_the_builder(probe, market, multi_thread, capsys, default_universe):
    codes = default_universe()[:6] + default_universe()[:1]
    got = probe.probeCollector(multi_thread=multi_thread, workers=3, input_codes=codes)
    expected = [(c, market["names"][c]) for c in codes[:6]]
    assert sorted(got) == sorted(expected)
    if not multi_thread:
        assert got == expected  # universe order
    assert "probeCollector:" in capsys.readouterr().err  # labelled with the name alone


def test_untyped_universe_takes_any_non_empty_value(probe, market, default_universe):
    codes = default_universe()[:3]
    got = probe.probeCollector(multi_thread=False, input_codes=tuple(codes))
    assert [code for code, _ in got] == codes
    default = probe.probeCollector(multi_thread=False, input_codes=())
    assert [code for code, _ in default] == default_universe()


@pytest.mark.parametrize("workers, error", [(0, ValueError), (-1, ValueError), ("3", TypeError)])
def test_pool_size_goes_to_the_pool_as_given(probe, market, workers, error, default_universe):
    with pytest.raises(error):
        probe.probeBuilder(multi_type="thread", workers=workers,
                           input_codes=default_universe()[:2])
    got = probe.probeBuilder(multi_type="single", workers="unused",
                             input_codes=default_universe()[:2])
    assert len(got) == 2


def test_window_length_that_does_not_count(probe, market, default_universe):
    with pytest.raises(TypeError):
        probe.probeBuilder(multi_type="single", trade_day_len="5",
                           input_codes=default_universe()[:2])


def test_worker_exception_in_thread_mode_reaches_the_caller(probe, market, monkeypatch,
                                                          strategy_dir, default_universe):
    def failing(self, *args):
        raise LookupError("no bars")

    monkeypatch.setattr(tabulon.tabulon, "getStockTradeDayInfoSqlalchemy", failing)
    with pytest.raises(LookupError):
        probe.probeBuilder(multi_type="thread", workers=2, save_file=True,
                           input_codes=default_universe()[:3])
    assert KEY not in probe.strategy_json and list(strategy_dir.iterdir()) == []


@pytest.mark.parametrize("multi_type", ["single", "thread", "threads", "Single", "", "processes"])
def test_fan_out_refuses_a_mode_it_does_not_know(probe, market, multi_type, default_universe):
    """A builder that lets a mode through without its own check gets no empty
    result: the fan-out names the mode."""
    codes = default_universe()[:3]
    if multi_type in ("single", "thread"):
        assert probe.probeFanOut(multi_type, input_codes=codes) == codes
        return
    with pytest.raises(ValueError, match=rf"^multi_type parameter set wrong: '{multi_type}' is none of "
                                         r"'single', 'thread' and 'process'\.$"):
        probe.probeFanOut(multi_type, input_codes=codes)


# --------------------------------------------------------------------------- universe

def test_default_universe_and_exclusions(probe, market, default_universe):
    default = probe.probeBuilder(multi_type="single")
    assert list(default["code"]) == default_universe()
    empty = probe.probeBuilder(multi_type="single", input_codes=[])
    assert list(empty["code"]) == list(default["code"])
    with_st = probe.probeBuilder(multi_type="single", use_st_stock=True)
    assert list(with_st["code"]) == default_universe(use_st_stock=True)
    # An explicit universe is used as given, excluded stocks included, each once.
    explicit = [market["st_codes"][0], market["new_codes"][0], market["st_codes"][0]]
    got = probe.probeBuilder(multi_type="single", input_codes=explicit)
    assert list(got["code"]) == explicit[:2]


@pytest.mark.parametrize("value, type_name", [(("600000",), "tuple"), ("600000", "str"),
                                              ({"600000"}, "set")])
def test_input_codes_must_be_a_list(probe, value, type_name, logger):
    with pytest.raises(TypeError) as err:
        probe.probeBuilder(multi_type="bogus", input_codes=value)
    assert str(err.value) == \
        f"Argument 'input_codes' has incorrect type (expected list, got {type_name})"
    assert logger.lines == []


# --------------------------------------------------------------------------- refusals

@pytest.mark.parametrize("multi_type", ["threads", "Single", "", "processes", None, 1, b"thread"])
def test_bad_multi_type_is_refused_before_any_work(probe, strategy_dir, logger, multi_type):
    probe.update_json = {}  # stale database: the refusal still comes first
    with pytest.raises(ValueError, match=r"^multi_type parameter set wrong\.$"):
        probe.probeBuilder(multi_type=multi_type, save_file=True)
    assert logger.lines == [] and KEY not in probe.strategy_json
    assert list(strategy_dir.iterdir()) == []


def test_storing_on_an_object_without_a_log_is_refused_first(market, logger, default_universe):
    obj = FrameProbe(save_json=False)
    obj.checkDatabaseTableUpdate()
    with pytest.raises(ValueError, match="save_json=True"):
        obj.probeBuilder(multi_type="single", save_file=True)
    assert logger.lines == []  # nothing began
    assert obj.strategy_json == {}
    assert len(obj.probeBuilder(multi_type="single", save_file=False,
                                input_codes=default_universe()[:2])) == 2


@pytest.mark.parametrize("update_json", [
    {"updated": True},
    {"updated": True, "stock_trade_day": {"updated": False}},
    {"updated": True, "stock_trade_day": {"updated": 0}},
])
def test_stale_database_table(probe, strategy_dir, logger, update_json):
    probe.update_json = update_json
    assert probe.probeBuilder(multi_type="single", save_file=True) is False
    assert logger.lines == [("warning", "Need to update database table stock_trade_day firstly.")]
    assert list(strategy_dir.iterdir()) == [] and KEY not in probe.strategy_json


# --------------------------------------------------------------------------- storing and shortcut

def test_store_shortcut_and_single_dump(probe, market, strategy_dir, logger, monkeypatch, default_universe):
    dumps = []
    real_dump = utils.dumpJsonToFile
    monkeypatch.setattr(utils, "dumpJsonToFile",
                        lambda *a: (dumps.append(a[2]), real_dump(*a))[1])
    codes = default_universe()[:3]

    # save_file false: computed, nothing stored or written.
    probe.probeBuilder(multi_type="single", input_codes=codes)
    assert dumps == [] and KEY not in probe.strategy_json

    first = probe.probeBuilder(multi_type="single", input_codes=codes, save_file=True,
                               trade_day_len=4)
    assert dumps == [probe.json_file_name]
    entry = probe.strategy_json[KEY]
    assert list(entry) == ["code", "name", "bars", "up_limits", "pid", "day_len", "updated"]
    assert entry["day_len"] == 4 and entry["updated"] is True
    assert entry["code"] == first["code"].to_dict()
    on_disk = json.loads((strategy_dir / probe.json_file_name).read_text(encoding="utf-8"))
    assert list(on_disk) == ["updated", KEY] and on_disk[KEY]["day_len"] == 4

    # Same object: the log did not exist when it was loaded, so it computes again.
    again = probe.probeBuilder(multi_type="single", input_codes=codes, save_file=True)
    assert not isinstance(again, dict) and len(dumps) == 2
    on_disk = json.loads((strategy_dir / probe.json_file_name).read_text(encoding="utf-8"))
    assert on_disk[KEY]["day_len"] == 5
    assert [t for lvl, t in logger.lines if lvl == "info"] == ["Beginning probeBuilder"] * 3

    # A new object loads the file and takes the shortcut.
    logger.lines.clear()
    fresh = FrameProbe(save_json=True)
    fresh.checkDatabaseTableUpdate()
    stored = fresh.probeBuilder(multi_type="single", save_file=True)
    assert stored == on_disk[KEY] and stored is fresh.strategy_json[KEY]
    assert logger.lines == [("info", "The frame_probe table has been updated.")]
    assert len(dumps) == 2
    # ... but never without save_file, and not when the entry is not updated.
    assert not isinstance(fresh.probeBuilder(multi_type="single", input_codes=codes), dict)
    fresh.strategy_json[KEY]["updated"] = False
    assert not isinstance(fresh.probeBuilder(multi_type="single", input_codes=codes,
                                             save_file=True), dict)


@pytest.mark.parametrize("stored", [{"day_len": 5}, ["code", "name"], None],
                         ids=["no flag", "a list", "null"])
def test_a_stored_entry_that_is_no_flagged_dict_is_computed_again(probe, market, strategy_dir, default_universe,
                                                                    stored):
    """An entry of the loaded log that is not a dict marked "updated" (a log
    edited by hand, say) is not stored as far as the shortcut goes, as the
    publication run counts it: the builder computes and stores it again."""
    codes = default_universe()[:2]
    probe.probeBuilder(multi_type="single", input_codes=codes, save_file=True)
    fresh = FrameProbe(save_json=True)
    fresh.checkDatabaseTableUpdate()
    fresh.strategy_json[KEY] = stored
    again = fresh.probeBuilder(multi_type="single", input_codes=codes, save_file=True)
    assert list(again["code"]) == codes
    assert fresh.strategy_json[KEY]["updated"] is True


# --------------------------------------------------------------------------- window

def test_window_on_a_saturday_ends_on_the_previous_session(probe, market, capsys, default_universe):
    saturday = "20240622"
    assert not utils.sh_calendar.is_session(saturday)
    probe.reset(saturday)
    capsys.readouterr()
    got = probe.probeBuilder(multi_type="single", trade_day_len=3,
                             input_codes=default_universe()[:2])
    out = capsys.readouterr().out.splitlines()
    assert "new end_date:  20240621" in out
    assert list(got["bars"]) == [3, 3]

    probe.reset("20240621")
    capsys.readouterr()
    got = probe.probeBuilder(multi_type="single", trade_day_len=1,
                             input_codes=default_universe()[:2])
    assert not any(line.startswith("new end_date:") for line in capsys.readouterr().out.splitlines())
    assert list(got["bars"]) == [1, 1]


# ------------------------------------------------------ the publication run's read

def test_publication_run_reads_the_daily_bars_once(market, tmp_path, monkeypatch):
    """The day's builders share one read of the stock bars; the day's log is
    the one each builder gives reading on its own (a window reader replaced
    on the class turns every shared and narrow read off)."""
    import sqlalchemy as sa

    logs = []
    for shared in (True, False):
        folder = tmp_path / ("shared" if shared else "own")
        folder.mkdir()
        monkeypatch.setattr(utils, "update_strategy_logs_dir", str(folder) + os.sep)
        if not shared:
            real = tabulon.tabulon.loadTableContentByDate
            monkeypatch.setattr(tabulon.tabulon, "loadTableContentByDate",
                                lambda self, *args, **kwargs: real(self, *args, **kwargs))
        # Each statement with the builder that was running ("Beginning <name>").
        statements = []
        running = [None]

        class Beginning(logging.Handler):
            def emit(self, record):
                text = record.getMessage()
                if text.startswith("Beginning "):
                    running[0] = text.split()[1].rstrip(":")

        def count(conn, cursor, statement, *args):
            statements.append((running[0], statement))

        beginning = Beginning()
        utils.logger.addHandler(beginning)
        sa.event.listen(sa.engine.Engine, "before_cursor_execute", count)
        try:
            obj = selvane.publishStrategy(save_json=True)
            obj.getStrategyDataAndImg()
        finally:
            sa.event.remove(sa.engine.Engine, "before_cursor_execute", count)
            utils.logger.removeHandler(beginning)
        if shared:
            # Market-wide reads (a stock missing from a day is read by itself,
            # so that the reader reports it).  A builder that asks for a
            # column the run's read does not hold reads the bars again.
            tables = [(builder, s.split("FROM ", 1)[1].split()[0], s) for builder, s in statements]
            market_reads = [(builder, t) for builder, t, s in tables
                            if t.startswith("stock_trade_day_") and ".code = " not in s]
            years = {table for _, table in market_reads}
            assert len(market_reads) == len(years) == 1, \
                f"the stock bars read {len(market_reads)} times, while running {market_reads}"
        logs.append((folder / f"{obj.use_date}_strategylog.json").read_text(encoding="utf-8"))
    assert json.loads(logs[0])["updated"] is True
    assert logs[0] == logs[1]


# ------------------------------------------------------ what the writer refuses

class InfiniteProbe(FrameProbe):
    """The probe whose worker gives a number that is not finite, as a builder
    fed a bar it should have left out would."""

    poisoned = True

    def probeWorker(self, stock_code, stock_name, start_date, end_date, multi_type="single"):
        record = FrameProbe.probeWorker(self, stock_code, stock_name, start_date, end_date,
                                        multi_type)
        if self.poisoned:
            record["up_limits"] = float("inf")
        return record


class InfiniteProperty(selvane.publishStrategy):
    """getStockProperty whose worker gives an infinite amplitude."""

    poisoned = True

    def stockSingleStockProperty(self, stock_code, stock_name, start_date, end_date,
                                 multi_type="single"):
        record = selvane.publishStrategy.stockSingleStockProperty(
            self, stock_code, stock_name, start_date, end_date, multi_type)
        if self.poisoned:
            record["average_amplitude"] = float("-inf")
        return record


def strict_log(path):
    return json.loads(path.read_text(encoding="utf-8"),
                      parse_constant=lambda c: pytest.fail(f"non-standard token {c}"))


@pytest.mark.parametrize("earlier", [None, {"updated": False, "kept": [1, 2]}],
                         ids=["no-entry", "earlier-entry"])
def test_a_refused_store_leaves_the_objects_log_as_it_was(market, strategy_dir, default_universe,
                                                         earlier):
    obj = InfiniteProbe(save_json=True)
    obj.checkDatabaseTableUpdate()
    obj.strategy_json["other"] = {"updated": True}
    if earlier is not None:
        obj.strategy_json[KEY] = earlier
    before = list(obj.strategy_json.items())
    codes = default_universe()[:2]
    with pytest.raises(ValueError, match=re.escape(f"['{KEY}']['up_limits']['0']") + ".*not a finite"):
        obj.probeBuilder(multi_type="single", save_file=True, input_codes=codes)
    assert list(obj.strategy_json.items()) == before
    if earlier is not None:
        assert obj.strategy_json[KEY] is earlier
    assert list(strategy_dir.iterdir()) == []
    # The object stores again as soon as its values are finite.
    obj.poisoned = False
    got = obj.probeBuilder(multi_type="single", save_file=True, input_codes=codes)
    on_disk = strict_log(strategy_dir / obj.json_file_name)
    assert list(on_disk) == ["updated", "other", KEY]
    assert on_disk[KEY]["up_limits"] == {str(k): v for k, v in got["up_limits"].items()}


def test_a_refused_table_does_not_block_the_later_builders(market_log_dirs, default_universe):
    strategy_dir, _ = market_log_dirs
    obj = InfiniteProperty(save_json=True)
    codes = default_universe()[:3]
    with pytest.raises(ValueError, match=r"\['top_10_up_limit'\]\['average_amplitude'\].*not a finite"):
        obj.getStockProperty(multi_type="single", save_file=True, input_codes=codes)
    assert list(obj.strategy_json) == ["updated"]
    # Another builder of the object stores its table; the refused ones are not there.
    table = obj.getStockHoldNumberChangeTable(save_file=True)
    log_path = strategy_dir / obj.json_file_name
    assert list(strict_log(log_path)) == ["updated", "hold_number_decrease"]
    assert len(obj.strategy_json["hold_number_decrease"]["code"]) == len(table)
    obj.poisoned = False
    obj.getStockProperty(multi_type="single", save_file=True, input_codes=codes)
    assert list(strict_log(log_path)) == ["updated", "hold_number_decrease", "top_10_up_limit",
                                          "top_10_amplitude"]


def test_a_days_log_with_bare_non_finite_tokens_takes_later_stores(market, strategy_dir, logger,
                                                                  default_universe):
    # An earlier version wrote Infinity and NaN tokens into the day's log.
    day = market["latest_trade_day"]
    path = strategy_dir / f"{day}_strategylog.json"
    path.write_text('{"updated": false, "hot_cold_index_table": {"ratio": {"上证指数": Infinity,'
                    ' "深证成指": 1.25}, "num_tr": 5}, "old_ranks": [[NaN, 2], -Infinity]}',
                    encoding="utf-8")
    obj = FrameProbe(save_json=True)
    obj.checkDatabaseTableUpdate()
    warned = [text for level, text in logger.lines if level == "warning"]
    assert len(warned) == 1 and str(path) in warned[0]
    for where in ("['hot_cold_index_table']['ratio']['上证指数']", "['old_ranks'][0][0]",
                  "['old_ranks'][1]"):
        assert where in warned[0]
    obj.probeBuilder(multi_type="single", save_file=True, input_codes=default_universe()[:2])
    on_disk = strict_log(path)
    assert list(on_disk) == ["updated", "hot_cold_index_table", "old_ranks", KEY]
    assert on_disk["hot_cold_index_table"] == {"ratio": {"上证指数": None, "深证成指": 1.25},
                                               "num_tr": 5}
    assert on_disk["old_ranks"] == [[None, 2], None]
    # One warning for the file, however many times it was read before it was mended.
    assert sum(level == "warning" for level, _ in logger.lines) == 1


# ------------------------------------------------------ argument types

BUILDER_ARGUMENTS = [
    ("getStockProperty", {"trade_day_len": "30"}, "trade_day_len", "int", "str"),
    ("getStockProperty", {"trade_day_len": 30.0}, "trade_day_len", "int", "float"),
    ("getStockProperty", {"num_tr": "15"}, "num_tr", "int", "str"),
    ("getStockProperty_", {"trade_day_len": "30"}, "trade_day_len", "int", "str"),
    ("getStockWavePriceRatio", {"trade_day_len": None}, "trade_day_len", "int", "NoneType"),
    ("getStockWavePriceRatio", {"num_tr": 20.0}, "num_tr", "int", "float"),
    ("getStockWavePriceRatio", {"max_depth": "1"}, "max_depth", "int", "str"),
    ("getStockLadderTable", {"ladder_max": "7"}, "ladder_max", "int", "str"),
    ("getIndustryHotTable", {"num_tr": "6"}, "num_tr", "int", "str"),
    ("getIndexHotTable", {"num_tr": True}, "num_tr", "int", "bool"),
    ("getStockHoldNumberChangeTable", {"day_len": "252"}, "day_len", "int", "str"),
    ("getStockHoldNumberChangeTable", {"new_date_len": 30.0}, "new_date_len", "int", "float"),
    ("getStockHoldNumberChangeTable", {"quantile_tr": "0.1"}, "quantile_tr", "float", "str"),
    ("getStockHoldNumberChangeTable", {"quantile_tr": 0.1j}, "quantile_tr", "float", "complex"),
]


@pytest.fixture(scope="module")
def publisher(market):
    return selvane.publishStrategy(save_json=False)


@pytest.mark.parametrize("method, kwargs, name, expected, got", BUILDER_ARGUMENTS)
def test_builder_arguments_of_the_wrong_type_are_named(publisher, logger, method, kwargs, name,
                                                      expected, got):
    with pytest.raises(TypeError) as err:
        getattr(publisher, method)(save_file=False, **kwargs)
    assert str(err.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"
    assert not any(text.startswith("Beginning") for _, text in logger.lines)


def test_builder_counts_take_numpy_integers(publisher, default_universe):
    import numpy as np

    codes = default_universe()[:4]
    plain = publisher.getStockProperty(trade_day_len=20, num_tr=2, multi_type="single",
                                       input_codes=codes)
    numpy = publisher.getStockProperty(trade_day_len=np.int64(20), num_tr=np.int32(2),
                                       multi_type="single", input_codes=codes)
    for a, b in zip(plain, numpy):
        assert a.equals(b)
    table = publisher.getStockHoldNumberChangeTable(day_len=np.int64(90), quantile_tr=np.float32(0.5),
                                                    save_file=False)
    assert table.equals(publisher.getStockHoldNumberChangeTable(day_len=90, quantile_tr=0.5,
                                                                save_file=False))
