// Module namespace, table registry, identifier quoting and the frame reader.
#include <pybind11/numpy.h>
#include <datetime.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "glue/pyutil.hpp"
#include "tabulon/tabulon.hpp"

namespace quorvel::tabulon {

namespace {

// Kept for the life of the process (never released, so nothing is torn down
// after the interpreter has finalised).
PyObject *g_import_session = nullptr;
PyRefs *g_refs = nullptr;
// {(table class, kind): statement}; the classes are held, so their ids stay theirs.
PyObject *g_statements = nullptr;

bool datetime_api();

}  // namespace

void init_module_state(py::module_ &m) {
  auto *r = new PyRefs();
  r->pd = py::module_::import("pandas");
  r->DataFrame = r->pd.attr("DataFrame");
  r->concat = r->pd.attr("concat");
  r->to_datetime = r->pd.attr("to_datetime");
  r->Timestamp = r->pd.attr("Timestamp");
  r->read_sql = r->pd.attr("read_sql");
  // The builder pandas.read_sql itself applies to fetched rows: using it keeps
  // every frame identical to read_sql's.  Without it, frames come from
  // read_sql.
  py::module_ pdsql = py::module_::import("pandas.io.sql");
  r->wrap_result = py::hasattr(pdsql, "_wrap_result") ? py::object(pdsql.attr("_wrap_result"))
                                                      : py::object(py::none());
  r->select = glue::import_from("sqlalchemy", "select");
  r->text = glue::import_from("sqlalchemy", "text");
  r->Engine = glue::import_from("sqlalchemy.engine", "Engine");
  r->Connection = glue::import_from("sqlalchemy.engine", "Connection");
  r->datetime = glue::import_from("datetime", "datetime");
  r->date = glue::import_from("datetime", "date");
  r->time_mod = py::module_::import("time");
  g_refs = r;
  // Everything that later calls may need is set up here, under the import
  // lock, so no reader ever initialises shared state while other threads
  // wait for the interpreter lock.
  datetime_api();
  g_statements = PyDict_New();
  if (!g_statements) throw py::error_already_set();

  // The module namespace, in the order a reader of the module expects it:
  // utils, the datetime class, time, pandas as pd, then every public name of
  // models (which may replace an earlier one).
  m.attr("utils") = py::module_::import("quorvel.utils.utils");
  m.attr("datetime") = r->datetime;
  m.attr("time") = r->time_mod;
  m.attr("pd") = r->pd;
  glue::star_import(m, "quorvel.dataAcquisition.models");

  // The default session of the price readers: fixed now, never looked up again.
  py::object session = m.attr("session");
  g_import_session = session.release().ptr();
}

const PyRefs &refs() { return *g_refs; }

py::object module_global(const char *name) { return glue::module_global(kModuleName, name); }

py::object import_session() { return py::reinterpret_borrow<py::object>(g_import_session); }

py::object table_class(const py::handle &name) {
  py::object registry = glue::models().attr("TABLES");
  return registry[name];
}

py::object prepared_statement(const py::object &table, StatementKind kind) {
  PyObject *cache = g_statements;
  py::tuple key = py::make_tuple(table, static_cast<int>(kind));
  PyObject *hit = PyDict_GetItemWithError(cache, key.ptr());
  if (hit) return py::reinterpret_borrow<py::object>(hit);
  if (PyErr_Occurred()) throw py::error_already_set();

  py::module_ sa = py::module_::import("sqlalchemy");
  py::object bindparam = sa.attr("bindparam");
  auto code_is = [&] { return table.attr("code").attr("__eq__")(bindparam("code")); };
  auto in_range = [&] { return table.attr("date").attr("between")(bindparam("lo"), bindparam("hi")); };
  py::object statement;
  switch (kind) {
    case StatementKind::BarsOfCode:
      statement = refs().select(table).attr("where")(code_is(), in_range());
      break;
    case StatementKind::BarsOfDates:
      statement = refs().select(table).attr("where")(in_range());
      break;
    case StatementKind::FactorsOfCode:
      statement = refs().select(table).attr("where")(code_is());
      break;
    case StatementKind::FactorPairs:
      statement = refs()
                      .select(table.attr("date"), table.attr("qfq_factor"), table.attr("hfq_factor"))
                      .attr("where")(code_is());
      break;
  }
  if (PyDict_Size(cache) > 4096) PyDict_Clear(cache);  // classes made on the fly: stay bounded
  if (PyDict_SetItem(cache, key.ptr(), statement.ptr()) != 0) throw py::error_already_set();
  return statement;
}

void set_column(const py::object &frame, const char *name, const py::handle &value) {
  py::object columns = frame.attr("columns");
  py::str key(name);
  if (columns.attr("__contains__")(key).cast<bool>()) {
    py::object loc = columns.attr("get_loc")(key);
    if (PyLong_CheckExact(loc.ptr())) {
      frame.attr("isetitem")(loc, value);
      return;
    }
    frame.attr("__setitem__")(key, value);  // duplicate labels: pandas decides
    return;
  }
  frame.attr("insert")(py::len(columns), key, value);
}

std::string quote_ident(const std::string &name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('`');
  for (char c : name) {
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
}

py::object sql_text(const std::string &statement) {
  std::string escaped;
  escaped.reserve(statement.size());
  for (char c : statement) {
    if (c == ':') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return refs().text(escaped);
}

Reader::Reader(py::object bind) : bind_(std::move(bind)) {}

Reader::~Reader() {
  try {
    close();
  } catch (...) {
    // Returning a connection to its pool may fail on a broken connection;
    // the pool discards it then, and the read's own result stands.
  }
}

void Reader::close() {
  if (conn_ && kind_ == 0) {
    py::object c = std::move(conn_);
    conn_ = py::object();
    c.attr("close")();
  }
}

void Reader::classify() {
  if (kind_ >= 0) return;
  const PyRefs &r = refs();
  if (py::isinstance(bind_, r.Engine)) kind_ = 0;
  else if (py::isinstance(bind_, r.Connection)) kind_ = 1;
  else kind_ = 2;
}

py::object Reader::frame(const py::object &statement, const py::object &params) {
  const PyRefs &r = refs();
  classify();
  if (kind_ == 2 || r.wrap_result.is_none()) {
    if (params) return r.read_sql(statement, bind_, py::arg("params") = params);
    return r.read_sql(statement, bind_);
  }
  auto [columns, rows] = fetch(statement, params);
  return r.wrap_result(rows, columns, py::arg("coerce_float") = true);
}

std::pair<py::object, py::list> Reader::fetch(const py::object &statement,
                                              const py::object &params) {
  classify();
  py::object target;
  if (kind_ == 2) {
    // A bind that is neither an engine nor a connection: run it the way the
    // session would.
    target = bind_;
  } else {
    if (!conn_) conn_ = kind_ == 0 ? bind_.attr("connect")() : bind_;
    target = conn_;
  }
  py::object result = params ? target.attr("execute")(statement, params)
                             : target.attr("execute")(statement);
  py::object columns = result.attr("keys")();
  py::list rows = result.attr("fetchall")();
  return {columns, rows};
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr std::int64_t kNsPerDay = 86400LL * 1000000000LL;
constexpr std::int64_t kNaTValue = std::numeric_limits<std::int64_t>::min();

bool datetime_api() {
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
  }
  return true;
}

}  // namespace

bool date_value_ns(PyObject *v, std::int64_t &out) {
  if (v == Py_None) {
    out = kNaTValue;
    return true;
  }
  if (PyDateTime_CheckExact(v)) {
    if (reinterpret_cast<PyDateTime_DateTime *>(v)->hastzinfo &&
        PyDateTime_DATE_GET_TZINFO(v) != Py_None) {
      return false;
    }
    const std::int64_t days = days_from_civil(PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v),
                                              PyDateTime_GET_DAY(v));
    const std::int64_t secs = PyDateTime_DATE_GET_HOUR(v) * 3600LL +
                              PyDateTime_DATE_GET_MINUTE(v) * 60LL + PyDateTime_DATE_GET_SECOND(v);
    out = days * kNsPerDay + secs * 1000000000LL + PyDateTime_DATE_GET_MICROSECOND(v) * 1000LL;
    return true;
  }
  if (PyDate_CheckExact(v)) {
    out = days_from_civil(PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v)) *
          kNsPerDay;
    return true;
  }
  return false;
}

py::object to_datetime_column(const py::object &column) {
  // Plain dates and naive date-times (what the drivers return for DATE
  // columns) within the nanosecond range are converted here; anything else
  // goes to pandas.
  py::object values = column.attr("to_numpy")();
  if (py::str(values.attr("dtype")).cast<std::string>() == "object") {
    py::list items = values.attr("tolist")();
    const py::ssize_t n = py::len(items);
    py::array_t<std::int64_t> ns(n);
    std::int64_t *out = ns.mutable_data();
    bool fast = true;
    for (py::ssize_t i = 0; i < n && fast; ++i) {
      PyObject *v = PyList_GET_ITEM(items.ptr(), i);
      fast = date_value_ns(v, out[i]);
      if (fast && v != Py_None) {
        const int year = PyDateTime_GET_YEAR(v);
        fast = year > 1677 && year < 2262;
      }
    }
    if (fast) return ns.attr("view")("datetime64[ns]");
  }
  return refs().to_datetime(column);
}

}  // namespace quorvel::tabulon
