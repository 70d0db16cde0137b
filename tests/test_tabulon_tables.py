"""The database access object: stock lists and names, membership, generic
table readers, schema statements and row maintenance (on scratch tables)."""
from __future__ import annotations

import datetime as dt
import pickle

import pandas as pd
import pytest
import sqlalchemy as sa
from sqlalchemy.orm import DeclarativeBase

from quorvel.dataAcquisition import models
from quorvel.dataManagement import tabulon as tbm
from quorvel.utils import utils

# A table name that only works as one quoted identifier.
ODD_NAME = "tabulon scratch`x;y:z%s"


@pytest.fixture(scope="module")
def db(market):
    return tbm.tabulon()


def scalar(sql: str, **params):
    with models.engine.connect() as c:
        return c.execute(sa.text(sql), params).scalar()


def rows_of(sql: str, **params):
    with models.engine.connect() as c:
        return [tuple(r) for r in c.execute(sa.text(sql), params)]


class ScratchBase(DeclarativeBase):
    pass


_scratch_classes: dict = {}


def scratch_class(name: str):
    """A table class (outside models' metadata) for a scratch table."""
    if name not in _scratch_classes:
        _scratch_classes[name] = type("Scratch%d" % len(_scratch_classes), (ScratchBase,), {
            "__tablename__": name,
            "id": sa.Column(sa.Integer, primary_key=True, autoincrement=True),
            "code": sa.Column(sa.String(16)),
            "name": sa.Column(sa.String(64)),
            "date": sa.Column(sa.Date),
            "value": sa.Column(sa.Integer),
            "report_date": sa.Column(sa.Date),
            "ex_date": sa.Column(sa.Date),
            "close": sa.Column(sa.Double),
        })
    return _scratch_classes[name]


@pytest.fixture()
def scratch(market, monkeypatch):
    """Creates scratch tables registered in models.TABLES, drops them after."""
    made = []

    def make(name="tabulon_scratch", rows=(), register_as=None):
        cls = scratch_class(name)
        cls.__table__.drop(models.engine, checkfirst=True)
        cls.__table__.create(models.engine)
        made.append(cls)
        monkeypatch.setitem(models.TABLES, register_as or name, cls)
        if rows:
            with models.engine.begin() as c:
                c.execute(sa.insert(cls.__table__), [dict(r) for r in rows])
        models.session.remove()      # a new snapshot that sees the new table
        return cls

    yield make
    models.session.rollback()
    models.session.remove()
    for cls in made:
        cls.__table__.drop(models.engine, checkfirst=True)


def day(y, m, d):
    return dt.date(y, m, d)


DATED_ROWS = [
    {"code": "A", "date": day(2024, 1, 2), "value": 5}, {"code": "B", "date": day(2024, 1, 2), "value": 5},
    {"code": "A", "date": day(2024, 1, 3), "value": None}, {"code": "A", "date": day(2024, 1, 4), "value": 7},
    {"code": "B", "date": day(2024, 1, 5), "value": 8},
]


# ----------------------------------------------------------------------------- stock lists and names

@pytest.mark.parametrize("mode,key", [(None, "listed_codes"), ("list", "listed_codes"), ("all", "codes"),
                                      ("List", "codes"), ("", "codes")])
def test_stock_simple_info_modes(db, market, mode, key):
    frame = db.getStockSimpleInfo() if mode is None else db.getStockSimpleInfo(mode=mode)
    assert list(frame.columns) == ["id", "code", "name", "is_delist"]
    assert list(frame.index) == list(range(len(frame)))
    assert sorted(frame["code"]) == sorted(market[key])
    assert db.getStockSimpleInfo(None).shape[0] == len(market["codes"])


@pytest.fixture()
def unflagged_stock(market):
    t = models.stock_simple_info
    with models.engine.begin() as c:
        c.execute(sa.insert(t.__table__).values(code="990002", name="无标记", is_delist=None))
    yield "990002"
    models.session.query(t).filter(t.code == "990002").delete(synchronize_session=False)
    models.session.commit()


def test_a_null_delist_flag_is_listed_only_in_all(db, unflagged_stock):
    assert unflagged_stock not in set(db.getStockSimpleInfo()["code"])
    assert unflagged_stock in set(db.getStockSimpleInfo("all")["code"])


def test_empty_stock_table_keeps_its_columns(db, scratch):
    scratch(register_as="stock_simple_info")
    frame = db.getStockSimpleInfo("all")
    assert frame.empty and list(frame.columns) == [c.name for c in scratch_class("tabulon_scratch").__table__.c]


def test_stock_name_lookups(db, market, errors):
    listed = market["listed_codes"][0]
    delisted = market["delisted_codes"][0]
    assert db.getStockNameByCode(listed) == market["names"][listed]
    assert db.getStockNameByCode(delisted) == delisted
    assert db.getStockNameByCode("999999") == "999999"
    assert db.getStockNameByCode(1) == "1"
    numeric = next(c for c in market["listed_codes"] if not c.startswith("0"))
    assert db.getStockNameByCode(int(numeric)) == market["names"][numeric]
    assert errors() == [f"cant get stock name for {c}." for c in (delisted, "999999", "1")]


def test_stock_name_list(db, market):
    names = db.getStockNameInfo()
    assert isinstance(names, list) and len(names) == len(market["codes"])
    assert sorted(names) == sorted(market["names"][c] for c in market["codes"])


def test_name_by_table_code(db, market, errors):
    concept, info = next(iter(market["concepts"].items()))
    assert db.getNameByTableCode("stock_concept_basic_info", info["code"]) == concept
    unnamed = market["unnamed_concept_codes"][0]
    assert db.getNameByTableCode("stock_concept_basic_info", unnamed) == unnamed
    assert db.getNameByTableCode("stock_concept_basic_info", "BK9999") == "BK9999"
    delisted = market["delisted_codes"][0]
    assert db.getNameByTableCode("stock_simple_info", delisted) == market["names"][delisted]
    assert db.getNameByTableCode("stock_simple_info", 999999) == "999999"
    assert errors() == []


def test_board_names_by_code(db, market):
    industry, info = next(iter(market["industries"].items()))
    assert db.getIndustyNameBycode(info["code"]) == industry
    assert db.getIndustyNameBycode(market["unnamed_industry_codes"][0]) == "-"
    concept, info = next(iter(market["concepts"].items()))
    assert db.getConceptNameBycode(info["code"]) == concept
    for lookup in (db.getIndustyNameBycode, db.getConceptNameBycode):
        with pytest.raises(IndexError):
            lookup("BK9999")


def test_first_row_wins_for_a_shared_code(db, scratch):
    scratch(rows=[{"code": "C1", "name": "first"}, {"code": "C1", "name": "second"}],
            register_as="stock_concept_basic_info")
    assert db.getConceptNameBycode("C1") == "first"
    assert db.getNameByTableCode("stock_concept_basic_info", "C1") == "first"


# ----------------------------------------------------------------------------- membership

def test_membership_defaults(db, market):
    concepts = market["concepts"]
    expected = sum((concepts[n]["members"] for n in ["深股通", "沪股通", "融资融券"]), [])
    assert db.getConceptStockCodes() == expected == db.getConceptStockCodes(["深股通", "沪股通", "融资融券"])
    assert db.getIndustryStockCodes() == market["industries"]["化学制药"]["members"]
    assert db.getIndustryStockCodes() == db.getIndustryStockCodes(["化学制药"])
    assert sorted(db.getAreaStockCodes()) == sorted(market["provinces"]["四川"])
    assert db.getAreaStockCodes() == db.getAreaStockCodes(["四川"])


def test_membership_names_are_compared_whole(db, market):
    assert db.getAreaStockCodes(["四川省"]) == []
    assert db.getIndustryStockCodes([]) == []
    assert db.getConceptStockCodes(["no such board"]) == []
    two = list(market["provinces"])[:2]
    assert db.getAreaStockCodes(two) == db.getAreaStockCodes(two[:1]) + db.getAreaStockCodes(two[1:])


class MemberBoard(ScratchBase):
    __tablename__ = "tabulon_scratch_boards"
    id = sa.Column(sa.Integer, primary_key=True, autoincrement=True)
    code = sa.Column(sa.String(16))
    name = sa.Column(sa.String(64))
    cons_stocks = sa.Column(sa.Text)


@pytest.fixture()
def boards(market, monkeypatch):
    MemberBoard.__table__.drop(models.engine, checkfirst=True)
    MemberBoard.__table__.create(models.engine)
    with models.engine.begin() as c:
        c.execute(sa.insert(MemberBoard.__table__), [
            {"code": "BK1", "name": "plain", "cons_stocks": "601360,000009"},
            {"code": "BK2", "name": "blank", "cons_stocks": "601360, 000009"},
            {"code": "BK3", "name": "empty", "cons_stocks": ""},
            {"code": "BK4", "name": "twice", "cons_stocks": "000001"},
            {"code": "BK5", "name": "twice", "cons_stocks": "000002"},
        ])
    monkeypatch.setitem(models.TABLES, "stock_concept_basic_info", MemberBoard)
    monkeypatch.setitem(models.TABLES, "stock_industry_basic_info", MemberBoard)
    models.session.remove()
    yield
    models.session.remove()
    MemberBoard.__table__.drop(models.engine, checkfirst=True)


@pytest.mark.parametrize("names,expected", [
    (["plain"], ["601360", "000009"]),
    (["blank"], ["601360", " 000009"]),
    (["empty"], [""]),
    (["twice"], ["000001"]),
    (["plain", "plain"], ["601360", "000009", "601360", "000009"]),
])
def test_member_text_splitting(db, boards, names, expected):
    assert db.getConceptStockCodes(names) == expected
    assert db.getIndustryStockCodes(names) == expected


# ----------------------------------------------------------------------------- generic readers

def test_load_table_and_by_code(db, market):
    frame = db.loadTable("stock_basic_info")
    assert len(frame) == market["row_counts"]["stock_basic_info"]
    assert list(frame.index) == list(range(len(frame)))
    code = market["codes"][3]
    by_code = db.loadTableContentByCode("stock_basic_info", code)
    assert list(by_code["code"]) == [code]
    assert list(by_code.columns) == list(frame.columns)
    assert list(by_code.index) == [0]


def test_load_by_date_on_basic_info_uses_the_listing_date(db, market):
    firsts = {c: d for c, d in market["first_dates"].items()}
    lo, hi = sorted(set(firsts.values()))[1], sorted(set(firsts.values()))[-2]
    frame = db.loadTableContentByDate("stock_basic_info", ymd(lo), ymd(hi))
    assert sorted(frame["code"]) == sorted(c for c, d in firsts.items() if lo <= d <= hi)


def ymd(text):
    return dt.datetime.strptime(text, "%Y%m%d")


@pytest.mark.parametrize("name", ["stock_trade_day_2024", "stock_trade_day", "stock_trade_day_1999"])
def test_load_by_date_routes_bar_tables_to_the_bar_reader(db, name):
    start, end = dt.datetime(2023, 12, 25), dt.datetime(2024, 1, 5)
    frame = db.loadTableContentByDate(name, start, end)
    expected = db.getStockTradeDayInfoSqlalchemy("", "20231225", "20240105")[1]
    pd.testing.assert_frame_equal(frame, expected)
    assert frame["date"].dtype == "datetime64[ns]"
    assert {d.year for d in frame["date"]} == {2023, 2024}


@pytest.mark.parametrize("name, start, end, columns", [
    ("stock_trade_day_2024", dt.datetime(2023, 12, 25), dt.datetime(2024, 1, 5), ["code", "date", "close", "pre_close"]),
    ("stock_trade_day", dt.datetime(2024, 1, 3), dt.datetime(2024, 1, 3), ["pre_close", "code"]),
    ("index_trade_day", dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 31), ["code", "name", "date", "close"]),
    ("stock_industry_trade_day", dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 31), ["date", "change_ratio"]),
])
def test_load_by_date_reads_only_the_named_columns(db, name, start, end, columns):
    narrow = db.loadTableContentByDate(name, start, end, columns=columns)
    full = db.loadTableContentByDate(name, start, end)
    assert len(full) > 0 and list(narrow.columns) == columns
    assert list(narrow.index) == list(range(len(narrow)))
    # The same rows, each column as the full read gives it (dtypes included).
    pd.testing.assert_frame_equal(narrow.sort_values(columns).reset_index(drop=True),
                                  full[columns].sort_values(columns).reset_index(drop=True))


@pytest.mark.parametrize("name, columns, error", [
    ("index_trade_day", ["code", "nonsense"], ValueError),
    ("stock_trade_day_2024", ["close FROM stock_trade_day_2024; --"], ValueError),
    ("index_trade_day", [], ValueError),
    ("index_trade_day", ("code",), TypeError),
    ("stock_trade_day_2024", ["code", 3], TypeError),
])
def test_load_by_date_refuses_bad_column_lists(db, name, columns, error):
    with pytest.raises(error):
        db.loadTableContentByDate(name, dt.datetime(2024, 1, 2), dt.datetime(2024, 1, 5), columns=columns)


def test_load_by_date_edge_cases(db):
    frame = db.loadTableContentByDate("stock_hold_number", dt.datetime(2024, 5, 1), dt.datetime(2024, 1, 1))
    assert frame.empty and "holder_num" in frame.columns
    with pytest.raises(TypeError, match=r"^Argument 'table_name' has incorrect type \(expected str, got NoneType\)$"):
        db.loadTableContentByDate(None, dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 2))
    with pytest.raises(KeyError):
        db.loadTable(None)
    with pytest.raises(AttributeError):
        db.loadTableContentByDate("stock_simple_info", dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 2))
    with pytest.raises(AttributeError):
        db.loadTableContentByDate("stock_trade_day", "20240101", "20240102")


def test_load_by_date_on_a_dated_table(db, scratch):
    scratch(rows=DATED_ROWS)
    frame = db.loadTableContentByDate("tabulon_scratch", day(2024, 1, 3), day(2024, 1, 4))
    assert list(frame["value"].fillna(-1)) == [-1, 7]


def test_table_column_and_item_value(db, scratch):
    scratch()
    assert db.getTableColumn("tabulon_scratch", "value") == []
    assert db.getItemValue("tabulon_scratch", "value", {}) is None
    models.session.remove()
    with models.engine.begin() as c:
        c.execute(sa.insert(scratch_class("tabulon_scratch").__table__), DATED_ROWS[:3])
    assert db.getTableColumn("tabulon_scratch", "value") == [5, 5, None]
    assert db.getItemValue("tabulon_scratch", "value", {}) == 5
    assert db.getItemValue("tabulon_scratch", "code", {"value": 5, "code": "B"}) == "B"
    assert db.getItemValue("tabulon_scratch", "value", {"code": "Z"}) is None
    assert db.getItemValue("tabulon_scratch", "value", {"date": day(2024, 1, 3)}) is None   # NULL
    with pytest.raises(AttributeError):
        db.getTableColumn("tabulon_scratch", "no_column")
    with pytest.raises(TypeError, match=r"^Argument 'filter_info' has incorrect type \(expected dict, got list\)$"):
        db.getItemValue("tabulon_scratch", "value", [("code", "A")])


def test_item_value_of_a_future(db, market):
    code = next(iter(market["futures"]))
    session_day = market["sessions"][5]
    expected = scalar("SELECT close FROM future_trade_day WHERE code = :c AND date = :d",
                      c=code, d=ymd(session_day).date())
    assert expected is not None
    assert db.getItemValue("future_trade_day", "close", {"code": code, "date": ymd(session_day).date()}) == expected


def test_print_table_prints_ten_rows_and_returns_all(db, scratch, capsys):
    scratch(rows=[{"code": "C%02d" % i, "value": i} for i in range(25)])
    frame = db.printTable("tabulon_scratch")
    out = capsys.readouterr().out
    assert len(frame) == 25
    assert "C09" in out and "C10" not in out
    scratch(name="tabulon_scratch_empty")
    assert db.printTable("tabulon_scratch_empty").empty


@pytest.mark.parametrize("rows,line", [
    ([], "ex_date 列数据为 null"),
    ([{"code": "000009", "report_date": day(2023, 6, 30), "ex_date": day(2023, 7, 10)},
      {"code": "000009", "report_date": day(2023, 12, 31), "ex_date": None}], "ex_date 列数据为 null"),
    ([{"code": "000009", "report_date": day(2023, 12, 31), "ex_date": day(2024, 5, 10)},
      {"code": "000009", "report_date": day(2023, 6, 30), "ex_date": None}], "ex_date 列数据不为 null"),
])
def test_is_null_check(db, scratch, capsys, rows, line):
    scratch(rows=rows, register_as="stock_dividend_info")
    assert db.test_is_null() is None
    assert capsys.readouterr().out == line + "\n"


@pytest.mark.parametrize("rows,value", [
    ([], "None"),
    ([{"code": "V0", "date": day(2018, 1, 19), "close": 6123.5}], "6123.5"),
])
def test_module_test_prints_one_futures_close(market, scratch, capsys, rows, value):
    scratch(rows=rows, register_as="future_trade_day")
    assert tbm.test() is None
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "tabulon 不可序列化的属性: ['cursor']"
    assert out[1] == "value = " + value
    assert out[2].startswith("time cost = ") and out[2].endswith(" s.")
    float(out[2][len("time cost = "):-3])


# ----------------------------------------------------------------------------- schema statements

def indexes_of(table: str):
    return {r[0] for r in rows_of(
        "SELECT index_name FROM information_schema.statistics "
        "WHERE table_schema = DATABASE() AND table_name = :t", t=table)}


@pytest.mark.parametrize("table,column", [("tabulon_scratch", "code"), (ODD_NAME, "va`l:ue %s")])
def test_index_create_and_drop(db, scratch, table, column):
    cls = scratch(name=table)
    if column not in cls.__table__.c:
        db.executeSqlCommand(f"ALTER TABLE {tbm_quote(table)} ADD COLUMN {tbm_quote(column)} INT")
    db.setTableIndex(table, column)
    assert "index_" + column in indexes_of(table)
    with pytest.raises(sa.exc.DatabaseError):
        db.setTableIndex(table, column)
    models.session.rollback()
    db.dropTableIndex(table, column)
    assert "index_" + column not in indexes_of(table)
    with pytest.raises(sa.exc.DatabaseError):
        db.dropTableIndex(table, column)
    models.session.rollback()


def tbm_quote(name: str) -> str:
    return "`" + name.replace("`", "``") + "`"


@pytest.mark.parametrize("method,args,param,got", [
    ("setTableIndex", (None, "code"), "table_name", "NoneType"),
    ("setTableIndex", ("tabulon_scratch", 1), "index_column", "int"),
    ("dropTableIndex", (b"t", "code"), "table_name", "bytes"),
    ("clearTableContentByCode", ("tabulon_scratch", 1), "code", "int"),
    ("clearTableContentByCode", (None, "A"), "table_name", "NoneType"),
    ("clearTableContentByDate", (1, day(2024, 1, 1), day(2024, 1, 2)), "table_name", "int"),
    ("clearTableContentByCodeDate", ("tabulon_scratch", None, day(2024, 1, 1), day(2024, 1, 2)), "code", "NoneType"),
])
def test_typed_maintenance_parameters(db, scratch, method, args, param, got):
    scratch(rows=DATED_ROWS)
    with pytest.raises(TypeError) as info:
        getattr(db, method)(*args)
    assert str(info.value) == f"Argument '{param}' has incorrect type (expected str, got {got})"
    assert scalar("SELECT COUNT(*) FROM tabulon_scratch") == len(DATED_ROWS)
    assert indexes_of("tabulon_scratch") == {"PRIMARY"}


@pytest.fixture()
def no_view():
    def drop():
        with models.engine.begin() as c:
            c.execute(sa.text("DROP VIEW IF EXISTS stock_trade_day"))
    drop()
    yield
    drop()


def test_all_stock_view(db, market, monkeypatch, no_view):
    monkeypatch.setattr(utils, "year_list", ["2023", "2024"])
    db.createAllStockView()
    total = scalar("SELECT COUNT(*) FROM stock_trade_day")
    assert total == scalar("SELECT COUNT(*) FROM stock_trade_day_2023") + scalar("SELECT COUNT(*) FROM stock_trade_day_2024")
    with pytest.raises(sa.exc.DatabaseError):
        db.createAllStockView()
    models.session.rollback()


def test_all_stock_view_twice_the_same_year_lists_rows_twice(db, monkeypatch, no_view):
    monkeypatch.setattr(utils, "year_list", ["2024", "2024"])
    db.createAllStockView()
    assert scalar("SELECT COUNT(*) FROM stock_trade_day") == 2 * scalar("SELECT COUNT(*) FROM stock_trade_day_2024")


@pytest.mark.parametrize("years,error", [([], sa.exc.DatabaseError), (["2024", 2024], TypeError)])
def test_all_stock_view_failures(db, monkeypatch, no_view, years, error):
    monkeypatch.setattr(utils, "year_list", years)
    with pytest.raises(error):
        db.createAllStockView()
    models.session.rollback()
    assert scalar("SELECT COUNT(*) FROM information_schema.views WHERE table_schema = DATABASE() "
                  "AND table_name = 'stock_trade_day'") == 0


@pytest.mark.parametrize("table", ["tabulon_scratch", ODD_NAME])
def test_alterations_and_raw_statements(db, scratch, capsys, table):
    scratch(name=table, rows=DATED_ROWS)
    quoted = tbm_quote(table)
    db.executeSqlCommand(f"DELETE FROM {quoted}")
    db.executeSqlCommand(f"SELECT COUNT(*) FROM {quoted}")
    assert db.cursor.fetchall()[0][0] == 0
    db.setTableAutoIncrementZero(table)
    with models.engine.begin() as c:
        c.execute(sa.insert(scratch_class(table).__table__), [{"code": "N"}])
    assert rows_of(f"SELECT id FROM {quoted}") == [(1,)]

    db.setTableColumnNull(table, "value")
    statement = f"ALTER TABLE {quoted} MODIFY COLUMN `value` FLOAT NULL"
    assert capsys.readouterr().out == statement + "\n"
    column = rows_of("SELECT data_type, is_nullable FROM information_schema.columns WHERE table_schema = DATABASE() "
                     "AND table_name = :t AND column_name = 'value'", t=table)
    assert column == [("float", "YES")]

    clone = pickle.loads(pickle.dumps(db))
    clone.deleteTable(table)
    assert scalar("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() "
                  "AND table_name = :t", t=table) == 0
    clone.deleteTable(table)           # a table that does not exist: nothing happens


def test_a_hostile_name_stays_one_identifier(db, scratch):
    scratch(name="tabulon_victim", rows=DATED_ROWS)
    for hostile in ("tabulon_victim`; DROP TABLE tabulon_victim; --", "x` (id INT); DROP TABLE tabulon_victim; #"):
        db.deleteTable(hostile)
        with pytest.raises(sa.exc.DatabaseError):
            db.setTableAutoIncrementZero(hostile)
        models.session.rollback()
    assert scalar("SELECT COUNT(*) FROM tabulon_victim") == len(DATED_ROWS)


def test_raw_errors_leave_the_cursor_usable(db):
    with pytest.raises(Exception):
        db.executeSqlCommand("SELECT * FROM no_such_table_anywhere")
    db.executeSqlCommand("SELECT 2")
    assert db.cursor.fetchall()[0][0] == 2


# ----------------------------------------------------------------------------- row maintenance

@pytest.mark.parametrize("call,left", [
    (lambda db, t: db.clearTableContentByCode(t, "A"), [("B", 2), ("B", 5)]),
    (lambda db, t: db.clearTableContentByDate(t, day(2024, 1, 2), day(2024, 1, 2)), [("A", 3), ("A", 4), ("B", 5)]),
    (lambda db, t: db.clearTableContentByDate(t, day(2024, 1, 4), day(2024, 1, 2)), [("A", 2), ("B", 2), ("A", 3), ("A", 4), ("B", 5)]),
    (lambda db, t: db.clearTableContentByDate(t, dt.datetime(2024, 1, 3), dt.datetime(2024, 1, 4)), [("A", 2), ("B", 2), ("B", 5)]),
    (lambda db, t: db.clearTableContentByCodeDate(t, "A", day(2024, 1, 2), day(2024, 1, 3)), [("B", 2), ("A", 4), ("B", 5)]),
])
@pytest.mark.parametrize("table", ["tabulon_scratch", ODD_NAME])
def test_bulk_deletes(db, scratch, call, left, table):
    scratch(name=table, rows=DATED_ROWS)
    # Objects loaded in the shared session stay consistent with the deletes.
    loaded = models.session.query(scratch_class(table)).all()
    call(db, table)
    got = rows_of(f"SELECT code, DAY(date) FROM {tbm_quote(table)} ORDER BY id")
    assert got == left
    remaining = models.session.query(scratch_class(table)).order_by(scratch_class(table).id).all()
    assert [(o.code, o.date.day) for o in remaining] == left
    assert len(loaded) == len(DATED_ROWS)


def test_bulk_delete_by_code_touches_one_year_table(db, market):
    t23, t24 = models.TABLES["stock_trade_day_2023"], models.TABLES["stock_trade_day_2024"]
    code = "990003"
    try:
        for t, d in ((t23, day(2023, 12, 29)), (t24, day(2024, 1, 2))):
            models.session.add(t(code=code, date=d, open=1.0, high=1.0, low=1.0, close=1.0))
        models.session.commit()
        db.clearTableContentByCode("stock_trade_day_2024", code)
        assert scalar("SELECT COUNT(*) FROM stock_trade_day_2024 WHERE code = :c", c=code) == 0
        assert scalar("SELECT COUNT(*) FROM stock_trade_day_2023 WHERE code = :c", c=code) == 1
    finally:
        for t in (t23, t24):
            models.session.query(t).filter(t.code == code).delete(synchronize_session=False)
        models.session.commit()


def test_set_column_value_in_every_row(db, scratch):
    scratch(rows=DATED_ROWS)
    db.setTableColumnValue("tabulon_scratch", "value", 42)
    assert rows_of("SELECT DISTINCT value FROM tabulon_scratch") == [(42,)]
    db.setTableColumnValue("tabulon_scratch", "value", None)
    assert rows_of("SELECT DISTINCT value FROM tabulon_scratch") == [(None,)]
    with pytest.raises(sa.exc.SQLAlchemyError):
        db.setTableColumnValue("tabulon_scratch", "no_column", 1)
    models.session.rollback()


def test_clear_table_content_resets_the_counter(db, scratch):
    cls = scratch(name=ODD_NAME, rows=DATED_ROWS)
    db.clearTableContent(ODD_NAME)
    assert scalar(f"SELECT COUNT(*) FROM {tbm_quote(ODD_NAME)}") == 0
    with models.engine.begin() as c:
        c.execute(sa.insert(cls.__table__), [{"code": "N"}])
    assert rows_of(f"SELECT id FROM {tbm_quote(ODD_NAME)}") == [(1,)]


def test_clear_table_content_default_is_the_stock_list(db, market):
    t = models.stock_simple_info
    saved = rows_of("SELECT id, code, name, is_delist FROM stock_simple_info ORDER BY id")
    try:
        db.clearTableContent()
        assert scalar("SELECT COUNT(*) FROM stock_simple_info") == 0
        models.session.add(t(code="990004", name="x", is_delist=False))
        models.session.commit()
        assert rows_of("SELECT id FROM stock_simple_info") == [(1,)]
    finally:
        models.session.rollback()
        with models.engine.begin() as c:
            c.execute(sa.delete(t.__table__))
            c.execute(sa.insert(t.__table__), [dict(zip(("id", "code", "name", "is_delist"), r)) for r in saved])
        models.session.remove()
    assert scalar("SELECT COUNT(*) FROM stock_simple_info") == len(market["codes"])


def test_row_maintenance_failures_change_nothing(db, scratch):
    scratch(rows=DATED_ROWS)
    with pytest.raises(AttributeError):
        db.clearTableContentByDate("stock_simple_info", day(2024, 1, 1), day(2024, 1, 2))
    with pytest.raises(KeyError):
        db.clearTableContentByCode("no_such_table", "A")
    assert scalar("SELECT COUNT(*) FROM tabulon_scratch") == len(DATED_ROWS)


# ----------------------------------------------------------------------------- reliability

class CounterScratch(ScratchBase):
    """A scratch table whose keys never come back on SQLite either (AUTOINCREMENT)."""
    __tablename__ = "tabulon_counter"
    __table_args__ = {"sqlite_autoincrement": True}
    id = sa.Column(sa.Integer, primary_key=True, autoincrement=True)
    code = sa.Column(sa.String(16))
    date = sa.Column(sa.Date)


@pytest.fixture()
def counter_table(market, monkeypatch):
    t = CounterScratch.__table__
    t.drop(models.engine, checkfirst=True)
    t.create(models.engine)
    monkeypatch.setitem(models.TABLES, "tabulon_counter", CounterScratch)
    with models.engine.begin() as c:
        c.execute(sa.insert(t), [{"code": "A", "date": day(2024, 1, d)} for d in (2, 3, 4, 5, 8)])
    models.session.remove()
    yield t
    models.session.rollback()
    models.session.remove()
    t.drop(models.engine, checkfirst=True)


def next_key(table) -> int:
    with models.engine.begin() as c:
        return c.execute(sa.insert(table).values(code="N")).inserted_primary_key[0]


@pytest.mark.parametrize("reset", [
    lambda db: db.clearTableContent("tabulon_counter"),
    lambda db: (db.clearTableContentByCode("tabulon_counter", "A"), db.setTableAutoIncrementZero("tabulon_counter")),
])
def test_the_counter_restarts_on_every_backend(db, counter_table, reset):
    reset(db)
    assert next_key(counter_table) == 1


class FailingSession:
    """The shared session, except that statements whose text holds `fails_on` fail."""

    def __init__(self, real, fails_on):
        self._real, self._fails_on = real, fails_on

    def execute(self, statement, *args, **kwargs):
        if any(word in str(statement) for word in self._fails_on):
            raise sa.exc.OperationalError(str(statement), {}, Exception("refused"))
        return self._real.execute(statement, *args, **kwargs)

    def __getattr__(self, name):
        return getattr(self._real, name)


@pytest.mark.parametrize("call, fails_on", [
    (lambda db: db.clearTableContent("tabulon_counter"), ("AUTO_INCREMENT", "sqlite_sequence")),
    (lambda db: db.setTableAutoIncrementZero("tabulon_counter"), ("AUTO_INCREMENT", "sqlite_sequence")),
    (lambda db: db.setTableColumnValue("tabulon_counter", "no_column", 1), ()),
])
def test_a_failed_maintenance_call_leaves_nothing_pending(db, counter_table, monkeypatch, call, fails_on):
    monkeypatch.setattr(tbm, "session", FailingSession(models.session, fails_on))
    with pytest.raises(sa.exc.SQLAlchemyError):
        call(db)
    monkeypatch.undo()
    # A later, unrelated commit of the shared session applies nothing of it.
    models.session.execute(sa.text("SELECT 1"))
    models.session.commit()
    models.session.remove()
    with models.engine.connect() as c:
        assert c.execute(sa.select(sa.func.count()).select_from(counter_table)).scalar() == 5
    assert next_key(counter_table) == 6


@pytest.mark.parametrize("lo, hi", [
    ("20240103", "20240105"), ("2024-01-03", "2024-01-05"), ("20240103", dt.datetime(2024, 1, 5)),
    (dt.date(2024, 1, 3), "20240105"), (dt.datetime(2024, 1, 3), pd.Timestamp("2024-01-05")),
])
def test_date_texts_are_bound_as_dates(db, counter_table, lo, hi):
    frame = db.loadTableContentByDate("tabulon_counter", lo, hi)
    assert sorted(pd.to_datetime(frame["date"]).dt.day) == [3, 4, 5]
    db.clearTableContentByCodeDate("tabulon_counter", "A", lo, lo)
    db.clearTableContentByDate("tabulon_counter", hi, hi)
    with models.engine.connect() as c:
        left = c.execute(sa.select(counter_table.c.date).order_by(counter_table.c.id)).scalars().all()
    assert [d.day for d in left] == [2, 4, 8]


def test_date_texts_on_a_market_table_match_date_values(db, market):
    by_text = db.loadTableContentByDate("index_trade_day", "20240101", "20240131")
    by_value = db.loadTableContentByDate("index_trade_day", dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 31))
    assert len(by_text) > 0
    pd.testing.assert_frame_equal(by_text, by_value)


@pytest.mark.parametrize("bad, name", [("2024111", "date_start"), ("2024-1-5x", "date_start")])
def test_a_bad_date_text_deletes_nothing(db, counter_table, bad, name):
    with pytest.raises(ValueError, match="start_date|date_start"):
        db.clearTableContentByDate("tabulon_counter", bad, "20240131")
    with pytest.raises(ValueError, match=name):
        db.loadTableContentByDate("tabulon_counter", bad, "20240131")
    with models.engine.connect() as c:
        assert c.execute(sa.select(sa.func.count()).select_from(counter_table)).scalar() == 5


def test_readers_see_what_others_commit_and_leave_pending_work_alone(db, counter_table):
    key = {"code": "A", "date": day(2024, 1, 4)}
    reads = {
        "getItemValue": lambda: db.getItemValue("tabulon_counter", "code", {"date": day(2024, 1, 4)}),
        "getTableColumn": lambda: db.getTableColumn("tabulon_counter", "code")[2],
    }
    assert reads["getItemValue"]() == "A" and reads["getTableColumn"]() == "A"
    # Another connection changes the row and commits: the next reads see it.
    with models.engine.begin() as c:
        c.execute(sa.update(counter_table).where(counter_table.c.date == key["date"]).values(code="B"))
    assert reads["getItemValue"]() == "B" and reads["getTableColumn"]() == "B"
    # Work pending in the shared session is neither committed nor discarded
    # by a read.
    models.session.execute(sa.update(counter_table).where(counter_table.c.date == key["date"]).values(code="C"))
    assert reads["getItemValue"]() in ("B", "C")
    models.session.rollback()
    assert reads["getItemValue"]() == "B"
    models.session.execute(sa.update(counter_table).where(counter_table.c.date == key["date"]).values(code="D"))
    reads["getTableColumn"]()
    models.session.commit()
    assert reads["getItemValue"]() == "D"


on_mariadb = pytest.mark.skipif(models.read_engine.url.get_backend_name() not in ("mysql", "mariadb"),
                                reason="counts and kills server connections of MariaDB")


def server_statements(probe) -> int:
    """The server's count of the statements its clients have sent."""
    return int(probe.execute(sa.text("SHOW GLOBAL STATUS LIKE 'Questions'")).one()[1])


@on_mariadb
@pytest.mark.parametrize("read, statements", [
    (lambda db, m: db.getItemValue(f"stock_trade_day_{m['latest_trade_day'][:4]}", "close",
                                   {"code": m["listed_codes"][0], "date": dt.datetime.strptime(
                                       m["latest_trade_day"], "%Y%m%d").date()}), 1),
    (lambda db, m: db.getNameByTableCode("stock_simple_info", m["listed_codes"][0]), 1),
    (lambda db, m: db.getStockSimpleInfo(), 1),
    (lambda db, m: db.getStockTradeDayInfoFq(m["factor_codes"][0], "qfq", m["window_60_start"],
                                             m["latest_trade_day"]), 2),
])
def test_a_read_sends_only_its_own_statements(db, market, monkeypatch, read, statements):
    # No ping when a connection is taken (a ping is no statement: counted
    # here), no ROLLBACK when it goes back.
    pings = []
    dialect = models.read_engine.dialect
    real_ping = type(dialect).do_ping

    def ping(conn):
        pings.append(conn)
        return real_ping(dialect, conn)
    monkeypatch.setattr(dialect, "do_ping", ping)
    read(db, market)                  # the connection and the statement caches set up
    with models.engine.connect() as probe:
        before = server_statements(probe)
        for _ in range(5):
            read(db, market)
        assert server_statements(probe) - before == 5 * statements + 1   # + the second count
    assert pings == []


@on_mariadb
def test_a_read_after_the_server_dropped_its_connection_reads_again(db, counter_table):
    def read():
        return db.getItemValue("tabulon_counter", "code", {"date": day(2024, 1, 4)})

    models.read_engine.dispose()
    assert read() == "A"              # the pool holds this one connection now
    with models.read_engine.connect() as c:
        dropped = c.execute(sa.text("SELECT CONNECTION_ID()")).scalar()
    with models.engine.connect() as c:
        c.execute(sa.text(f"KILL {int(dropped)}"))
    assert read() == "A"
    with models.read_engine.connect() as c:
        assert c.execute(sa.text("SELECT CONNECTION_ID()")).scalar() != dropped


class OddReadError(Exception):
    """A failed read whose ``connection_invalidated`` answers as ``lookup`` does."""

    def __init__(self, lookup):
        super().__init__("the read failed")
        self._lookup = lookup

    @property
    def connection_invalidated(self):
        return self._lookup()


def _interrupted():
    raise KeyboardInterrupt


def _no_such_attribute():
    raise AttributeError("connection_invalidated")


@pytest.mark.skipif(models.read_engine is models.engine, reason="the reads run on the shared engine")
@pytest.mark.parametrize("lookup, raised, reads", [
    (_no_such_attribute, OddReadError, 1),   # an error that says nothing: the read's own error
    (lambda: False, OddReadError, 1),
    (lambda: True, OddReadError, 2),         # dropped: read once more, then the error stands
    (_interrupted, KeyboardInterrupt, 1),    # Ctrl-C while the error is looked at goes on
])
def test_a_failed_read_is_told_from_a_dropped_connection(db, counter_table, lookup, raised, reads):
    failed = []

    def fail(conn, cursor, statement, parameters, context, executemany):
        failed.append(statement)
        raise OddReadError(lookup)

    sa.event.listen(models.read_engine, "before_cursor_execute", fail)
    try:
        with pytest.raises(raised):
            db.getItemValue("tabulon_counter", "code", {"date": day(2024, 1, 4)})
    finally:
        sa.event.remove(models.read_engine, "before_cursor_execute", fail)
    assert len(failed) == reads
    assert db.getItemValue("tabulon_counter", "code", {"date": day(2024, 1, 4)}) == "A"


def test_many_threads_share_one_object(db, market):
    from concurrent.futures import ThreadPoolExecutor

    codes = market["listed_codes"]
    day_ = dt.datetime.strptime(market["sessions"][-1], "%Y%m%d").date()
    bars = f"stock_trade_day_{day_.year}"

    def read(code):
        return (db.getItemValue(bars, "close", {"code": code, "date": day_}),
                db.getNameByTableCode("stock_simple_info", code),
                len(db.getStockSimpleInfo()))

    expected = [read(c) for c in codes]
    # New threads each round, as every builder run makes them.
    for _ in range(3):
        with ThreadPoolExecutor(32) as pool:
            assert list(pool.map(read, codes * 2)) == expected * 2
    assert models.engine.pool.checkedout() <= 12
