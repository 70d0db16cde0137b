#include "tabulon/state.hpp"

#include "glue/pyutil.hpp"
#include "tabulon/dates.hpp"

namespace quorvel::tabulon {

namespace {

// Kept for the life of the process (never released, so nothing is torn down
// after the interpreter has finalised).
PyObject *g_import_session = nullptr;
PyObject *g_shared_engine = nullptr;
PyObject *g_read_engine = nullptr;
PyRefs *g_refs = nullptr;
// {(table class, kind): statement}; the classes are held, so their ids stay theirs.
PyObject *g_statements = nullptr;

}  // namespace

void init_module_state(py::module_ &m) {
  auto *r = new PyRefs();
  r->pd = py::module_::import("pandas");
  r->DataFrame = r->pd.attr("DataFrame");
  r->concat = r->pd.attr("concat");
  r->to_datetime = r->pd.attr("to_datetime");
  r->read_sql = r->pd.attr("read_sql");
  // The builder pandas.read_sql itself applies to fetched rows: using it keeps
  // every frame identical to read_sql's.
  r->wrap_result = py::module_::import("pandas.io.sql").attr("_wrap_result");
  r->select = glue::import_from("sqlalchemy", "select");
  r->text = glue::import_from("sqlalchemy", "text");
  r->Engine = glue::import_from("sqlalchemy.engine", "Engine");
  r->Connection = glue::import_from("sqlalchemy.engine", "Connection");
  r->DateType = glue::import_from("sqlalchemy.types", "Date");
  r->datetime = glue::import_from("datetime", "datetime");
  r->date = glue::import_from("datetime", "date");
  r->time_mod = py::module_::import("time");
  g_refs = r;
  // Everything that later calls may need is set up here, under the import
  // lock, so no reader ever initialises shared state while other threads
  // wait for the interpreter lock.
  init_dates();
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
  g_shared_engine = py::object(session.attr("bind")).release().ptr();
  g_read_engine = py::object(glue::models().attr("read_engine")).release().ptr();
  g_import_session = session.release().ptr();
}

const PyRefs &refs() { return *g_refs; }

py::object module_global(const char *name) { return glue::module_global(kModuleName, name); }

py::object import_session() { return py::reinterpret_borrow<py::object>(g_import_session); }

py::object shared_engine() { return py::reinterpret_borrow<py::object>(g_shared_engine); }

py::object read_engine() { return py::reinterpret_borrow<py::object>(g_read_engine); }

py::object table_class(const py::handle &name) { return glue::models().attr("TABLES")[name]; }

py::object find_table_class(const py::handle &name) {
  return glue::models().attr("TABLES").attr("get")(name);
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

}  // namespace quorvel::tabulon
