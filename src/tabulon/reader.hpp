// The frame reader of `tabulon`: SELECT statements run on the shared engine
// and their results built as pandas.read_sql builds them.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "glue/pyutil.hpp"
#include "tabulon/state.hpp"

namespace quorvel::tabulon {

namespace py = pybind11;

// Sets up the connections the readers keep (called once by the module
// initialiser).
void init_reader_connections();

// Runs SELECT statements on a session's bind and builds each result as the
// frame pandas.read_sql builds (same columns, dtypes, row order, index 0..n-1).
// All statements of one Reader share one connection, which goes back by
// close() or the destructor.
//
// On the engine the shared session was bound to at import, that connection
// is one of a few kept open between reads in autocommit mode: every read is
// its own transaction and so sees what others have committed, no thread
// keeps a connection of the pool to itself, and a read costs no checkout
// ping and no rollback.  Threads beyond those few wait for a free one.  On
// any other engine (a worker's own) each Reader takes a connection of the
// engine's pool for its reads.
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
  py::object conn_;
  int kind_ = -1;  // 0 engine, 1 connection, 2 anything else (pandas decides)
  bool held_ = false;    // conn_ is one of the kept connections
  bool reused_ = false;  // ... and had served reads before
};

// The rows of one SELECT through the module's `session` (looked up now): its
// bind read as above, outside the session's own transaction, so the caller's
// pending work there is neither seen, committed nor discarded.
py::list session_rows(const py::object &statement);

// A new data frame with no columns and no rows.
inline py::object new_empty_frame() { return refs().DataFrame(); }

// frame[name] = value without pandas' chained-assignment heuristics.
using glue::set_column;

}  // namespace quorvel::tabulon
