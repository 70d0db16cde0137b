// The frame reader and the connections it keeps for the shared engine.
#include "tabulon/reader.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace quorvel::tabulon {

namespace {

// The connections kept open for the reads on the shared engine.  At most
// kMaxKept exist at once; a reader takes an idle one, opens a new one while
// fewer exist, or waits (without the interpreter lock) for one to come back.
constexpr int kMaxKept = 8;

struct Kept {
  std::mutex mu;
  std::condition_variable returned;
  std::vector<PyObject *> idle;  // strong references
  int open = 0;
  PyObject *engine = nullptr;  // the engine they belong to (strong reference)
  bool keeps = false;          // whether its pool lets connections be kept
};

Kept *g_kept = nullptr;

// Kept connections the calling thread holds now.  A thread that already holds
// one reads its next statement on a connection of the pool instead of
// waiting, so it can never wait for itself.
thread_local int t_holding = 0;

// A forked child must never use (nor close, nor let the collector close) a
// connection whose socket the parent still uses: it starts with an empty set
// and the inherited one is left untouched for good.  Only the forking thread
// lives on in the child, so no lock of the old set is ever waited for.
void forget_kept_after_fork() { g_kept = new Kept(); }

// Whether `bind` is the engine the shared session was bound to at import,
// and its connections may be kept.  A pool that hands each thread one fixed
// connection (SQLite in memory) would share a kept connection with the
// sessions of its thread: such an engine keeps none.
bool keeps_connections(const py::object &bind) {
  Kept *k = g_kept;
  if (!k->engine) {
    py::object shared = import_session().attr("bind");
    if (!shared.is(bind)) return false;
    py::module_ pools = py::module_::import("sqlalchemy.pool");
    py::object pool = shared.attr("pool");
    k->keeps = !py::isinstance(pool, pools.attr("SingletonThreadPool")) &&
               !py::isinstance(pool, pools.attr("StaticPool"));
    k->engine = shared.release().ptr();
  }
  return k->engine == bind.ptr() && k->keeps;
}

py::object take_kept(const py::object &engine, bool &reused) {
  Kept *k = g_kept;
  PyObject *conn = nullptr;
  {
    py::gil_scoped_release unlocked;
    std::unique_lock<std::mutex> lock(k->mu);
    k->returned.wait(lock, [k] { return !k->idle.empty() || k->open < kMaxKept; });
    if (!k->idle.empty()) {
      conn = k->idle.back();
      k->idle.pop_back();
    } else {
      ++k->open;
    }
  }
  reused = conn != nullptr;
  if (conn) {
    ++t_holding;
    return py::reinterpret_steal<py::object>(conn);
  }
  try {
    py::object fresh = engine.attr("connect")();
    fresh.attr("execution_options")(py::arg("isolation_level") = "AUTOCOMMIT");
    ++t_holding;
    return fresh;
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(k->mu);
      --k->open;
    }
    k->returned.notify_one();
    throw;
  }
}

// Gives a kept connection back; a broken one is closed and its place freed.
void give_back(py::object conn, bool usable) {
  Kept *k = g_kept;
  --t_holding;
  if (!usable) {
    try {
      conn.attr("close")();
    } catch (...) {
    }
    conn = py::object();
  }
  {
    std::lock_guard<std::mutex> lock(k->mu);
    if (usable) k->idle.push_back(conn.release().ptr());
    else --k->open;
  }
  k->returned.notify_one();
}

// After a failed statement: true when the connection can serve more reads.
bool still_usable(const py::object &conn) {
  try {
    if (py::bool_(conn.attr("invalidated"))) return false;
    conn.attr("rollback")();  // ends whatever the failure left open
    return true;
  } catch (...) {
    return false;
  }
}

bool invalidated(const py::object &conn) {
  try {
    return py::bool_(conn.attr("invalidated"));
  } catch (...) {
    return true;
  }
}

}  // namespace

void init_reader_connections() {
  g_kept = new Kept();
  pthread_atfork(nullptr, nullptr, forget_kept_after_fork);
  // Idle connections are closed before the interpreter shuts down, so the
  // server sees an orderly goodbye rather than a dropped socket.
  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    std::vector<PyObject *> idle;
    {
      std::lock_guard<std::mutex> lock(g_kept->mu);
      idle.swap(g_kept->idle);
      g_kept->open -= static_cast<int>(idle.size());
    }
    for (PyObject *c : idle) {
      py::object conn = py::reinterpret_steal<py::object>(c);
      try {
        conn.attr("close")();
      } catch (...) {
      }
    }
  }));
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
  if (!conn_) return;
  py::object c = std::move(conn_);
  conn_ = py::object();
  if (held_) {
    held_ = false;
    give_back(std::move(c), true);
  } else if (kind_ == 0) {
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

void Reader::open() {
  if (conn_) return;
  if (kind_ == 1) {
    conn_ = bind_;
  } else if (t_holding == 0 && keeps_connections(bind_)) {
    conn_ = take_kept(bind_, reused_);
    held_ = true;
  } else {
    conn_ = bind_.attr("connect")();
  }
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
  if (kind_ == 2) {
    // A bind that is neither an engine nor a connection: run it the way the
    // session would.
    py::object result = params ? bind_.attr("execute")(statement, params)
                               : bind_.attr("execute")(statement);
    return {result.attr("keys")(), result.attr("fetchall")()};
  }
  for (int attempt = 0;; ++attempt) {
    open();
    try {
      py::object result = params ? conn_.attr("execute")(statement, params)
                                 : conn_.attr("execute")(statement);
      py::object columns = result.attr("keys")();
      py::list rows = result.attr("fetchall")();
      reused_ = true;
      return {columns, rows};
    } catch (py::error_already_set &) {
      if (!held_) throw;
      // A kept connection the server has dropped since its last read (a
      // restart, an idle timeout) is replaced once; any other failure is the
      // caller's, and the connection goes back if it can still serve.
      const bool dropped = invalidated(conn_);
      const bool retry = dropped && reused_ && attempt == 0;
      py::object c = std::move(conn_);
      conn_ = py::object();
      held_ = false;
      give_back(c, !dropped && still_usable(c));
      if (!retry) throw;
    }
  }
}

py::list session_rows(const py::object &statement) {
  Reader reader(current_session().attr("bind"));
  py::list rows = reader.rows(statement);
  reader.close();
  return rows;
}

}  // namespace quorvel::tabulon
