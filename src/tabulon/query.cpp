#include "tabulon/query.hpp"

#include <chrono>

#include "glue/pyutil.hpp"

namespace quorvel::tabulon {

namespace {

// Whether a failed statement's error says its connection was dropped (and
// so invalidated by SQLAlchemy).  An error without the attribute says no;
// any error raised while it is looked up (a KeyboardInterrupt from a signal
// handler that ran in that moment) goes on in place of the statement's.
bool connection_dropped(const py::error_already_set &error) {
  py::object invalidated = glue::attr_or_none(error.value(), "connection_invalidated");
  return !invalidated.is_none() && py::bool_(invalidated);
}

// The column names and rows of `statement` run on `conn` (an engine's
// connection, or a bind run the way the session would run it).
std::pair<py::object, py::list> execute(const py::object &conn, const py::object &statement,
                                        const py::object &params) {
  py::object result =
      params ? conn.attr("execute")(statement, params) : conn.attr("execute")(statement);
  return {result.attr("keys")(), result.attr("fetchall")()};
}

// Whether a statement on `engine` that failed after `waited` seconds ran
// into the time limit for an answer (models.timed_out): the server stopped
// answering rather than dropped the connection, and a new connection would
// only wait as long again for its handshake.
bool timed_out(const py::object &engine, std::chrono::steady_clock::duration waited) {
  const double seconds = std::chrono::duration<double>(waited).count();
  return py::bool_(glue::models().attr("timed_out")(engine.attr("url"), seconds));
}

}  // namespace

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
  if (!conn_) return;
  py::object c = std::move(conn_);  // leaves conn_ empty
  if (kind_ == 0) c.attr("close")();
}

void Reader::classify() {
  if (kind_ >= 0) return;
  const PyRefs &r = refs();
  if (py::isinstance(bind_, r.Engine)) {
    kind_ = 0;
    engine_ = bind_.is(shared_engine()) ? read_engine() : bind_;
  } else if (py::isinstance(bind_, r.Connection)) {
    kind_ = 1;
  } else {
    kind_ = 2;
  }
}

void Reader::open() {
  if (conn_) return;
  conn_ = kind_ == 1 ? bind_ : engine_.attr("connect")();
}

py::object Reader::frame(const py::object &statement, const py::object &params) {
  const PyRefs &r = refs();
  classify();
  if (kind_ == 2) {
    if (params) return r.read_sql(statement, bind_, py::arg("params") = params);
    return r.read_sql(statement, bind_);
  }
  auto [columns, rows] = fetch(statement, params);
  return r.wrap_result(rows, columns, py::arg("coerce_float") = true);
}

std::pair<py::object, py::list> Reader::fetch(const py::object &statement,
                                              const py::object &params) {
  classify();
  if (kind_ == 2) return execute(bind_, statement, params);  // neither engine nor connection
  for (int attempt = 0;; ++attempt) {
    open();
    const auto started = std::chrono::steady_clock::now();
    try {
      return execute(conn_, statement, params);
    } catch (py::error_already_set &error) {
      // The read engine takes its connections without a ping: one the
      // server has dropped since its last read fails here, SQLAlchemy
      // invalidates it (and every connection of the pool older than the
      // failure), and the read runs once more on a new one.  A read that
      // waited out its time limit is not run again: the server stopped
      // answering, and the whole wait stays within the one limit.  Any
      // other failure is the caller's.
      const bool retry = attempt == 0 && kind_ == 0 && !engine_.is(bind_) &&
                         connection_dropped(error) &&
                         !timed_out(engine_, std::chrono::steady_clock::now() - started);
      if (!retry) throw;
      try {
        close();
      } catch (py::error_already_set &) {
      }
    }
  }
}

namespace {

// What `read` gets from a Reader on the module's session's bind.
template <typename Read>
auto through_session(Read read) {
  Reader reader(current_session().attr("bind"));
  auto result = read(reader);
  reader.close();
  return result;
}

}  // namespace

py::list session_rows(const py::object &statement) {
  return through_session([&](Reader &reader) { return reader.rows(statement); });
}

py::object session_frame(const py::object &statement) {
  return through_session([&](Reader &reader) { return reader.frame(statement); });
}

}  // namespace quorvel::tabulon
