// Module state of `tabulon`: the module namespace, the Python objects the
// methods use, the table registry and the statements built once per table.
#pragma once

#include <pybind11/pybind11.h>

namespace quorvel::tabulon {

namespace py = pybind11;

inline constexpr const char *kModuleName = "quorvel.dataManagement.tabulon";

// Called once by the module initialiser: binds the module namespace (utils,
// datetime, time, pd and the public names of models) and captures the
// objects the methods need.
void init_module_state(py::module_ &m);

// A global of the tabulon module, looked up now (NameError when missing).
py::object module_global(const char *name);

// The shared session bound when the module was imported (the default of the
// three price readers).
py::object import_session();

// The engine the shared session was bound to at import, and the engine its
// reads run on (models.read_engine, which may be the same engine).
py::object shared_engine();
py::object read_engine();

// The module's `session`, looked up at call time.
inline py::object current_session() { return module_global("session"); }

// The table class registered under `name` in models.TABLES (looked up now).
// Only table classes can be reached this way; any other name raises
// KeyError carrying the name.
py::object table_class(const py::handle &name);

// The same, or None when no table class has that name.
py::object find_table_class(const py::handle &name);

// Python helpers kept for the life of the process.
struct PyRefs {
  py::object pd;               // pandas
  py::object DataFrame;        // pandas.DataFrame
  py::object concat;           // pandas.concat
  py::object to_datetime;      // pandas.to_datetime
  py::object read_sql;         // pandas.read_sql
  py::object wrap_result;      // pandas.io.sql._wrap_result
  py::object select;           // sqlalchemy.select
  py::object text;             // sqlalchemy.text
  py::object Engine;           // sqlalchemy.engine.Engine
  py::object Connection;       // sqlalchemy.engine.Connection
  py::object DateType;         // sqlalchemy.types.Date
  py::object datetime;         // datetime.datetime
  py::object date;             // datetime.date
  py::object time_mod;         // time
};
const PyRefs &refs();

// Statements whose values are all bound parameters, built once per table
// class and kind and reused, so that SQLAlchemy's statement cache serves them
// without rebuilding or re-keying (the class is still looked up at each
// call; a different class gets statements of its own).
enum class StatementKind {
  BarsOfCode,      // SELECT * WHERE code = :code AND date BETWEEN :lo AND :hi
  BarsOfDates,     // SELECT * WHERE date BETWEEN :lo AND :hi
  FactorsOfCode,   // SELECT * WHERE code = :code
  FactorPairs,     // SELECT date, qfq_factor, hfq_factor WHERE code = :code
};
py::object prepared_statement(const py::object &table, StatementKind kind);

}  // namespace quorvel::tabulon
