// The database access object `tabulon`: shared declarations of its source
// files.  Each file registers one family of methods on the class.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>

namespace quorvel::tabulon {

namespace py = pybind11;

inline constexpr const char *kModuleName = "quorvel.dataManagement.tabulon";

// ---------------------------------------------------------------- module state

// Called once by the module initialiser: binds the module namespace (utils,
// datetime, time, pd and the public names of models) and captures the
// objects the methods need.
void init_module_state(py::module_ &m);

// A global of the tabulon module, looked up now (NameError when missing).
py::object module_global(const char *name);

// The shared session bound when the module was imported (the default of the
// three price readers).
py::object import_session();

// The module's `session`, looked up at call time.
inline py::object current_session() { return module_global("session"); }

// The table class registered under `name` in models.TABLES (looked up now).
// Only table classes can be reached this way; any other name raises
// KeyError carrying the name.
py::object table_class(const py::handle &name);

// Python helpers kept for the life of the process.
struct PyRefs {
  py::object pd;               // pandas
  py::object DataFrame;        // pandas.DataFrame
  py::object concat;           // pandas.concat
  py::object to_datetime;      // pandas.to_datetime
  py::object Timestamp;        // pandas.Timestamp
  py::object read_sql;         // pandas.read_sql
  py::object wrap_result;      // pandas.io.sql._wrap_result (or None)
  py::object select;           // sqlalchemy.select
  py::object text;             // sqlalchemy.text
  py::object Engine;           // sqlalchemy.engine.Engine
  py::object Connection;       // sqlalchemy.engine.Connection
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

// A new data frame with no columns and no rows.
inline py::object new_empty_frame() { return refs().DataFrame(); }

// str(value)
inline std::string to_text(const py::handle &value) { return py::str(value).cast<std::string>(); }

// frame[name] = value, made without pandas' chained-assignment heuristics
// (which judge by reference counts and misfire on calls from C++): an
// existing column is replaced by position, a new one appended at the end.
void set_column(const py::object &frame, const char *name, const py::handle &value);

// The values of pandas.to_datetime(column) for a column of dates, to be
// stored back into the column's frame: plain dates and naive date-times are
// converted directly into a datetime64[ns] array of the same length; any
// other content is left to pandas (which returns a Series).
py::object to_datetime_column(const py::object &column);

// A date or naive date-time (or None) as nanoseconds since the epoch (None:
// INT64_MIN); false for any other object.
bool date_value_ns(PyObject *value, std::int64_t &out);

// An identifier from an argument, written as one MySQL quoted identifier:
// enclosed in grave accents, each grave accent inside doubled.
std::string quote_ident(const std::string &name);

// Text for sqlalchemy.text(): colons escaped so that no part of a quoted
// identifier can be taken for a bind parameter.
py::object sql_text(const std::string &statement);

// Runs SELECT statements on a session's bind and builds each result as the
// frame pandas.read_sql builds (same columns, dtypes, row order, index 0..n-1).
// All statements of one Reader share one connection of the engine, which is
// returned to the pool by close() or the destructor.
class Reader {
 public:
  explicit Reader(py::object bind);
  ~Reader();
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;

  py::object frame(const py::object &statement, const py::object &params = py::object());
  // The result's column names and its rows (as the driver returned them,
  // through the column types' result processing).
  std::pair<py::object, py::list> fetch(const py::object &statement,
                                        const py::object &params = py::object());
  void close();

 private:
  void classify();
  py::object bind_;
  py::object conn_;
  int kind_ = -1;  // 0 engine, 1 connection, 2 anything else (pandas decides)
};

// ---------------------------------------------------------------- readers shared between families

// The daily bar reader on a given Reader; checks the argument types.
py::tuple read_daily_bars(const py::handle &stock_code, const py::handle &date_start,
                          const py::handle &date_end, Reader &reader);

// The factor reader: (status, frame).
std::pair<int, py::object> read_fq_factors(const py::handle &stock_code, const py::handle &mode,
                                           Reader &reader);

// ---------------------------------------------------------------- method families

void register_object(py::module_ &m, py::object cls);      // __init__, pickling
void register_bars(py::module_ &m, py::object cls);        // daily bar reader
void register_factors(py::module_ &m, py::object cls);     // factors and adjusted bars
void register_lists(py::module_ &m, py::object cls);       // stock lists and names
void register_membership(py::module_ &m, py::object cls);  // sector and area members
void register_readers(py::module_ &m, py::object cls);     // generic readers and test()
void register_schema(py::module_ &m, py::object cls);      // schema statements
void register_rows(py::module_ &m, py::object cls);        // row maintenance

}  // namespace quorvel::tabulon
