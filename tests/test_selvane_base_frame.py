"""The shared result-builder frame, run through the probe builder that the
test-only module attaches to a test subclass of baseStrategy."""
import json
import multiprocessing
import os

import pytest

from quorvel import _testing
from quorvel.dataAcquisition import models
from quorvel.dataManagement import tabulon
from quorvel.tradeStrategy import selvane
from quorvel.utils import utils


class FrameProbe(selvane.baseStrategy):
    """A strategy with one minimal builder on the shared frame."""


_testing.attach_probe_builder(FrameProbe)

KEY = "frame_probe"

needs_fork = pytest.mark.skipif(multiprocessing.get_start_method() != "fork",
                                reason="engine counting across processes relies on fork")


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

@needs_fork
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


@needs_fork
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


@needs_fork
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
        statements = []

        def count(conn, cursor, statement, *args):
            statements.append(statement)

        sa.event.listen(sa.engine.Engine, "before_cursor_execute", count)
        try:
            obj = selvane.publishStrategy(save_json=True)
            obj.getStrategyDataAndImg()
        finally:
            sa.event.remove(sa.engine.Engine, "before_cursor_execute", count)
        if shared:
            # Market-wide reads (a stock missing from a day is read by itself,
            # so that the reader reports it).
            tables = [s.split("FROM ", 1)[1].split()[0] for s in statements]
            market_reads = [t for t, s in zip(tables, statements)
                            if t.startswith("stock_trade_day_") and ".code = " not in s]
            years = set(market_reads)
            assert len(market_reads) == len(years) == 1
        logs.append((folder / f"{obj.use_date}_strategylog.json").read_text(encoding="utf-8"))
    assert json.loads(logs[0])["updated"] is True
    assert logs[0] == logs[1]
