// The query layer of `tabulon`: SELECT statements run on a connection of the
// right engine and their results built as pandas.read_sql builds them.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "tabulon/state.hpp"

namespace quorvel::tabulon {

namespace py = pybind11;

// Runs SELECT statements on a session's bind and builds each result as the
// frame pandas.read_sql builds (same columns, dtypes, row order, index 0..n-1).
// All statements of one Reader share one connection, which goes back by
// close() or the destructor.
//
// On the engine the shared session was bound to at import, the statements
// run on a connection of models.read_engine: the same database in
// autocommit mode, so every read is its own transaction, sees what others
// have committed and leaves the session's pending work alone, at the cost of
// the statement's own round trip (no checkout ping, no rollback).  When such
// a connection turns out to have been dropped by the server (a restart, an
// idle timeout), the read runs once more on a new one; not after a read that
// waited out its time limit, which would only wait again.  On any other engine
// (a worker's own) the Reader takes a connection of that engine's pool; a
// connection is used as it is.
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
  // The rows alone.
  py::list rows(const py::object &statement, const py::object &params = py::object()) {
    return fetch(statement, params).second;
  }
  void close();

 private:
  void classify();
  void open();
  py::object bind_;
  py::object engine_;  // the engine conn_ comes from (kind 0)
  py::object conn_;
  int kind_ = -1;  // 0 engine, 1 connection, 2 anything else (pandas decides)
};

// The rows, or the frame, of one SELECT through the module's `session`
// (looked up now): its bind read as above, outside the session's own
// transaction, so the caller's pending work there is neither seen, committed
// nor discarded.
py::list session_rows(const py::object &statement);
py::object session_frame(const py::object &statement);

// A new data frame with no columns and no rows.
inline py::object new_empty_frame() { return refs().DataFrame(); }

}  // namespace quorvel::tabulon
