// Module namespace, table registry, identifier quoting and the frame reader.
#include <cmath>

#include "glue/pyutil.hpp"
#include "tabulon/tabulon.hpp"

namespace quorvel::tabulon {

namespace {

// Kept for the life of the process (never released, so nothing is torn down
// after the interpreter has finalised).
PyObject *g_module_dict = nullptr;
PyObject *g_import_session = nullptr;
PyRefs *g_refs = nullptr;

py::object import_attr(const char *module, const char *name) {
  return py::module_::import(module).attr(name);
}

}  // namespace

void init_module_state(py::module_ &m) {
  m.inc_ref();
  g_module_dict = m.attr("__dict__").ptr();

  auto *r = new PyRefs();
  r->pd = py::module_::import("pandas");
  r->DataFrame = r->pd.attr("DataFrame");
  r->concat = r->pd.attr("concat");
  r->to_datetime = r->pd.attr("to_datetime");
  r->Timestamp = r->pd.attr("Timestamp");
  r->read_sql = r->pd.attr("read_sql");
  py::module_ pdsql = py::module_::import("pandas.io.sql");
  r->wrap_result = py::hasattr(pdsql, "_wrap_result") ? py::object(pdsql.attr("_wrap_result")) : py::object(py::none());
  r->select = import_attr("sqlalchemy", "select");
  r->text = import_attr("sqlalchemy", "text");
  r->Engine = import_attr("sqlalchemy.engine", "Engine");
  r->Connection = import_attr("sqlalchemy.engine", "Connection");
  r->datetime = import_attr("datetime", "datetime");
  r->date = import_attr("datetime", "date");
  r->time_mod = py::module_::import("time");
  g_refs = r;

  // The module namespace, in the order a reader of the module expects it:
  // utils, the datetime class, time, pandas as pd, then every public name of
  // models (which may replace an earlier one).
  m.attr("utils") = py::module_::import("quorvel.utils.utils");
  m.attr("datetime") = r->datetime;
  m.attr("time") = r->time_mod;
  m.attr("pd") = r->pd;
  py::module_ models = py::module_::import("quorvel.dataAcquisition.models");
  py::object names;
  if (py::hasattr(models, "__all__")) {
    names = models.attr("__all__");
  } else {
    py::list pub;
    for (auto name : py::module_::import("builtins").attr("dir")(models)) {
      std::string text = py::str(name);
      if (text.empty() || text[0] != '_') pub.append(name);
    }
    names = pub;
  }
  for (auto name : names) m.attr(name) = models.attr(name);

  // The default session of the price readers: fixed now, never looked up again.
  py::object session = m.attr("session");
  g_import_session = session.release().ptr();
}

const PyRefs &refs() { return *g_refs; }

py::object module_global(const char *name) {
  PyObject *value = PyDict_GetItemString(g_module_dict, name);  // borrowed
  if (!value) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(value);
}

py::object import_session() { return py::reinterpret_borrow<py::object>(g_import_session); }

py::object table_class(const py::handle &name) {
  py::object registry = glue::models().attr("TABLES");
  return registry[name];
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

py::object Reader::frame(const py::object &statement) {
  const PyRefs &r = refs();
  if (kind_ < 0) {
    if (py::isinstance(bind_, r.Engine)) kind_ = 0;
    else if (py::isinstance(bind_, r.Connection)) kind_ = 1;
    else kind_ = 2;
    if (r.wrap_result.is_none()) kind_ = 2;
  }
  if (kind_ == 2) return r.read_sql(statement, bind_);
  if (!conn_) conn_ = kind_ == 0 ? bind_.attr("connect")() : bind_;
  py::object result = conn_.attr("execute")(statement);
  py::object columns = result.attr("keys")();
  py::object rows = result.attr("fetchall")();
  return r.wrap_result(rows, columns, py::arg("coerce_float") = true);
}

}  // namespace quorvel::tabulon
