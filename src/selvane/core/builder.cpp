#include "selvane/core/builder.hpp"

#include <pybind11/stl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <sstream>

#include "glue/args.hpp"
#include "glue/processes.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyfunction.hpp"
#include "glue/pyutil.hpp"
#include "selvane/core/bar_sources.hpp"
#include "selvane/core/current.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"

namespace quorvel::selvane {

namespace {

// --- the process-pool worker ---------------------------------------------------
//
// What a worker process receives once, from the pool's initializer: the
// pickled strategy object and the run's bar source; or the error that kept
// the worker from starting, which its tasks then raise.

struct WorkerState {
  py::object strategy;
  BarSourcePtr source;
  py::object start_error;
};

WorkerState &worker_state() {
  static auto *held = new WorkerState();  // never destroyed: outlives the interpreter
  return *held;
}

// The run's bar source made current in this thread for a scope.
using CurrentBars = Current<const BarSource>;

void fan_out_worker_init(long parent_pid, py::object blob, py::object bars_state) {
  glue::become_worker_of(static_cast<pid_t>(parent_pid), 1);
  if (blob.is_none()) return;  // a pool of a callable: it travels with each task
  try {
    py::object obj = py::module_::import("pickle").attr("loads")(blob);
    worker_state().strategy = obj;
    if (!bars_state.is_none()) {
      worker_state().source = BarSource::from_state(obj.attr("tabu"), bars_state.cast<py::tuple>());
      BarSource::make_current(worker_state().source.get());
    }
  } catch (py::error_already_set &e) {
    // Raised here, the pool would only say that a process ended abruptly;
    // the tasks raise it instead, so the caller sees the cause: the error
    // itself, whose class the pool hands back (a lost database server is
    // then told as such), with a note of where it happened.
    py::object error = e.value();
    error.attr("add_note")("(a worker process could not start)");
    worker_state().start_error = error;
  }
}

// A mode fan_out does not know: a builder that let it through its own
// check_multi_type would otherwise gather no record at all.
[[noreturn]] void throw_unknown_mode(const std::string &multi_type) {
  throw py::value_error("multi_type parameter set wrong: '" + multi_type +
                        "' is none of 'single', 'thread' and 'process'.");
}

// Entries a process task carries.
constexpr std::size_t kProcessChunk = 16;

// Seconds a stopping caller waits for its killed workers to be reaped.
constexpr double kStopSeconds = 5.0;

// A process pool's manager thread that could not start its call queue's
// feeder thread (a pool it broke keeps that thread's traceback as its cause).
std::string feeder_refused() { return glue::not_started("the pool's feeder thread", EAGAIN); }
py::object broken_pool() { return py::module_::import("concurrent.futures.process").attr("BrokenProcessPool"); }

// Seconds one process task may run (utils.worker_timeout).
constexpr const char *kWorkerTimeoutSetting = "QUORVEL_WORKER_TIMEOUT";

// "QUORVEL_WORKER_TIMEOUT (<seconds> s)", as the messages name the limit.
std::string limit_text(double seconds) {
  std::ostringstream text;
  text << kWorkerTimeoutSetting << " (" << seconds << " s)";
  return text.str();
}

// The start method of a builder's process pool, whatever the interpreter's
// default: fork.  A forked worker starts with the object as it is and the
// modules already imported (a spawned one imports the package again, several
// times slower), and shares the task clock; one made by a fork server is no
// child of the caller, as become_worker_of requires.
py::object fork_context() { return py::module_::import("multiprocessing").attr("get_context")("fork"); }

// Leaves a pool as leaving its `with` block does (after a failed task: the
// tasks that have not started are cancelled first): the running tasks
// finish, then the workers leave.  A process pool with a task clock gives
// its workers the clock's limit for it (glue::leave_pool_within).  True when
// a worker had to be killed.
bool leave_pool(const py::object &pool, bool cancel, glue::TaskClock *clock) {
  if (clock) return glue::leave_pool_within(pool, cancel, *clock, kStopSeconds);
  pool.attr("shutdown")(py::arg("wait") = true, py::arg("cancel_futures") = cancel);
  return false;
}

// One process task: the named worker method of the process's strategy object
// over a chunk of calls, results in the calls' order.
py::list fan_out_worker_call(py::str worker_name, py::list calls) {
  const WorkerState &state = worker_state();
  if (state.start_error) glue::raise_instance(state.start_error);
  if (!state.strategy) throw std::runtime_error("no strategy object in this worker process");
  py::object method = state.strategy.attr(worker_name);
  py::list results;
  for (auto call : calls) results.append(method(*py::reinterpret_borrow<py::tuple>(call)));
  return results;
}

// One process task with its clock (glue::TaskClock, at address `clock`):
// marks its start, calls the worker, marks its end (however it ends).
py::object fan_out_timed_call(std::uintptr_t clock, std::size_t task, py::object worker, py::tuple args) {
  glue::TaskClock::start(clock, task);
  try {
    py::object result = worker(*args);
    glue::TaskClock::end(clock, task);
    return result;
  } catch (...) {
    glue::TaskClock::end(clock, task);
    throw;
  }
}

// A builder's worker process that did not end its task within
// QUORVEL_WORKER_TIMEOUT, or died: the caller's error, naming the builder.
// An expected stop (RunStop), which the launchers print as one line.
[[noreturn]] void throw_stopped(const std::string &builder, const std::string &what) {
  glue::raise_run_stop(builder + ": " + what + "; the builder's worker processes were ended");
}

// True when sys.stderr is None (its descriptor closed when the program
// started): a progress bar then draws nowhere, as print takes a missing stream.
bool no_stderr() { return py::module_::import("sys").attr("stderr").is_none(); }

}  // namespace

BuilderFrame::BuilderFrame(py::object self, std::string fun_name)
    : self_(std::move(self)), fun_name_(std::move(fun_name)) {}

void BuilderFrame::check_input_codes(const py::handle &input_codes) {
  glue::require_list(input_codes, "input_codes", /*allow_none=*/true);
}

std::string BuilderFrame::check_multi_type(const py::handle &multi_type) {
  if (!PyUnicode_Check(multi_type.ptr()) || !is_multi_type(multi_type.cast<std::string>())) {
    throw py::value_error("multi_type parameter set wrong.");
  }
  return multi_type.cast<std::string>();
}

void BuilderFrame::check_ints(NamedArgs args) {
  for (const auto &[name, value] : args) glue::require_integer(value, name);
}

void BuilderFrame::check_numbers(NamedArgs args) {
  for (const auto &[name, value] : args) glue::require_number(value, name);
}

void BuilderFrame::require_storable(bool save_file) const {
  if (!save_file) return;
  if (truthy(self_.attr("save_json")) && py::hasattr(self_, "load_json_file")) return;
  throw py::value_error(fun_name_ +
                        ": save_file=True needs a strategy object built with save_json=True; "
                        "this object has no strategy log file to write.");
}

bool BuilderFrame::table_updated(const std::string &data_table) const {
  py::object update_json = self_.attr("update_json");
  py::str key(data_table);
  return contains(update_json, key) && truthy(update_json[key][py::str("updated")]);
}

bool BuilderFrame::tables_updated(const std::vector<std::string> &need_database_tables) const {
  for (const auto &data_table : need_database_tables) {
    if (!table_updated(data_table)) {
      glue::log_warning("Need to update database table " + data_table + " firstly.");
      return false;
    }
  }
  return true;
}

bool BuilderFrame::entry_stored(const py::handle &log, const std::string &key) {
  py::str k(key);
  if (!contains(log, k)) return false;
  py::object entry = log[k];
  py::str updated("updated");
  return PyDict_Check(entry.ptr()) && contains(entry, updated) && truthy(entry[updated]);
}

std::optional<py::object> BuilderFrame::begin(bool save_file, const Opening &opening) const {
  auto stored = [&]() -> std::optional<py::object> {
    auto entries = stored_entries(save_file, opening.keys, opening.text);
    if (entries && opening.from_stored) return opening.from_stored(*entries);
    return entries;
  };
  if (opening.order == Order::kStorableFirst) require_storable(save_file);
  if (!tables_updated(opening.tables)) return py::object(py::bool_(false));
  if (opening.order == Order::kUpdateLogFirst) require_storable(save_file);
  if (auto entries = stored()) return entries;
  // The screens write their entry at the end: a request to store is refused
  // before the work when this object has no strategy log file.
  if (opening.order == Order::kStoredBeforeStorable) require_storable(save_file);
  log_start(opening.detail);
  return std::nullopt;
}

std::optional<py::object> BuilderFrame::begin(bool save_file,
                                              const std::vector<std::string> &need_database_tables,
                                              const std::vector<std::string> &keys) const {
  Opening opening;
  opening.tables = need_database_tables;
  opening.keys = keys;
  return begin(save_file, opening);
}

std::optional<py::object> BuilderFrame::stored_entries(bool save_file,
                                                       const std::vector<std::string> &keys,
                                                       ShortcutText text) const {
  if (!save_file || keys.empty()) return std::nullopt;
  if (!truthy(self_.attr("has_strategy_file"))) return std::nullopt;
  py::object log = self_.attr("strategy_json");
  py::tuple entries(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    // The entries of one builder are stored together; a log holding only the
    // first of them is recomputed rather than half returned.
    if (!entry_stored(log, keys[i])) return std::nullopt;
    entries[i] = log[py::str(keys[i])];
  }
  std::string message = "The " + keys[0];
  for (size_t i = 1; i < keys.size(); ++i) message += " and " + keys[i];
  message += text == ShortcutText::kScreen ? "  table has been updated." : " table has been updated.";
  glue::log_info(message);
  if (keys.size() == 1) return py::object(entries[0]);
  return py::object(entries);
}

void BuilderFrame::log_start(const std::string &detail) const {
  glue::log_info("Beginning " + fun_name_ + (detail.empty() ? "" : ": " + detail));
}

Window BuilderFrame::window(long long sessions, WindowEnd end) const {
  return window(py::int_(sessions), end);
}

Window BuilderFrame::window(const py::handle &sessions, WindowEnd end) const {
  py::object use_date = self_.attr("use_date");
  py::object calendar = glue::utils().attr("sh_calendar");
  Window w;
  if (end == WindowEnd::kUseDate || truthy(calendar.attr("is_session")(use_date))) {
    w.end_date = text_of(use_date);
  } else {
    w.end_date = glue::ymd(calendar.attr("date_to_session")(use_date, "previous"));
    if (end == WindowEnd::kSessionAnnounced) glue::print("new end_date: ", w.end_date);
  }
  // A window of no session (or fewer) would run backwards from end_date.
  if (PyNumber_Check(sessions.ptr()) && !PyUnicode_Check(sessions.ptr()) && sessions < py::int_(1)) {
    throw py::value_error(fun_name_ + ": the window must hold at least one session, got " +
                          py::repr(sessions).cast<std::string>() + ".");
  }
  py::object offset = -(sessions - py::int_(1));
  w.start_date = glue::ymd(calendar.attr("session_offset")(w.end_date, offset));
  return w;
}

py::list BuilderFrame::exclude_codes(const Exclusions &ex) const {
  py::list out;
  auto add_keys = [&out](const py::object &items) {
    for (auto code : py::iter(items)) out.append(code);
  };
  if (ex.delist) add_keys(self_.attr("delist_stock_dict"));
  if (ex.new_stocks) add_keys(self_.attr("new_stock_dict"));
  if (ex.suspended) add_keys(self_.attr("suspended_stock_list"));
  if (ex.st) add_keys(self_.attr("st_stock_dict"));
  return out;
}

py::list BuilderFrame::universe(const py::handle &input_codes, const Exclusions &ex) const {
  // Any non-empty value is the universe, in its order: the typed builders have
  // refused everything but a list or None already, and the one untyped screen
  // tests the value by its truth alone.
  if (!input_codes.is_none() && truthy(input_codes)) {
    if (PyList_CheckExact(input_codes.ptr())) return py::reinterpret_borrow<py::list>(input_codes);
    return py::list(py::reinterpret_borrow<py::object>(input_codes));
  }
  py::list listed =
      self_.attr("tabu").attr("getStockSimpleInfo")()[py::str("code")].attr("tolist")();
  py::set excluded(exclude_codes(ex));
  py::list out;
  for (auto code : listed) {
    if (!contains(excluded, code)) out.append(code);
  }
  return out;
}

py::dict BuilderFrame::stock_names(const py::list &update_range) const {
  py::object lookup = self_.attr("getStockNameByCode");
  py::dict out;
  for (auto code : update_range) out[code] = lookup(code);
  return out;
}

std::string BuilderFrame::desc(const std::string &multi_type) const {
  return fun_name_ + ": " + multi_type;
}

bool BuilderFrame::is_multi_type(const std::string &multi_type) {
  return multi_type == "single" || multi_type == "thread" || multi_type == "process";
}

WorkerArgs BuilderFrame::standard_args(const Window &window, const std::string &multi_type) {
  return [window, multi_type](const py::handle &code, const py::handle &name) {
    return py::make_tuple(code, name, window.start_date, window.end_date, multi_type);
  };
}

std::vector<py::object> BuilderFrame::fan_out(const char *worker_name,
                                              const py::dict &update_range_dict,
                                              const std::string &multi_type, const py::object &workers,
                                              const std::string &desc_name, const WorkerArgs &args,
                                              const BarSourcePtr &bars) const {
  if (!is_multi_type(multi_type)) throw_unknown_mode(multi_type);
  if (multi_type == "process") {
    py::object blob = py::module_::import("pickle").attr("dumps")(self_);
    py::object bars_state = bars && bars->active() ? py::object(bars->state()) : py::object(py::none());
    return run_pool(py::object(global("_fan_out_worker_call")), worker_name, update_range_dict,
                    false, py::make_tuple(blob, bars_state), workers, desc_name, args);
  }
  return fan_out(py::object(self_.attr(worker_name)), update_range_dict, multi_type, workers,
                 desc_name, args, bars);
}

std::vector<py::object> BuilderFrame::fan_out(const py::object &worker,
                                              const py::dict &update_range_dict,
                                              const std::string &multi_type, const py::object &workers,
                                              const std::string &desc_name, const WorkerArgs &args,
                                              const BarSourcePtr &bars) const {
  std::vector<py::object> records;
  const bool thread = multi_type == "thread";
  const bool process = multi_type == "process";
  if (!is_multi_type(multi_type)) throw_unknown_mode(multi_type);
  const BarSource *source = bars && bars->active() ? bars.get() : nullptr;

  if (!thread && !process) {
    CurrentBars current(source);
    py::object bar = global("tqdm")(update_range_dict.attr("items")(), py::arg("desc") = desc_name,
                                    py::arg("total") = py::int_(py::len(update_range_dict)),
                                    py::arg("disable") = no_stderr());
    records.reserve(py::len(update_range_dict));
    try {
      for (auto item : bar) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        records.push_back(worker(*args(pair[0], pair[1])));
      }
    } catch (...) {
      bar.attr("close")();
      throw;
    }
    return records;
  }
  if (process) {
    // A callable of the builder's own: the source cannot travel with it.
    return run_pool(worker, nullptr, update_range_dict, false, py::make_tuple(py::none(), py::none()),
                    workers, desc_name, args);
  }
  // Each pool thread serves its workers from the run's source; the pool's
  // threads have ended (the pool is left) before the source can go.
  py::cpp_function make_current([source]() { BarSource::make_current(source); });
  return run_pool(worker, nullptr, update_range_dict, true, make_current, workers, desc_name, args);
}

std::vector<py::object> BuilderFrame::run_pool(const py::object &worker, const char *worker_name,
                                               const py::dict &update_range_dict, bool thread,
                                               const py::object &setup,
                                               const py::object &workers,
                                               const std::string &desc_name,
                                               const WorkerArgs &args) const {
  py::object executor_class = global(thread ? "ThreadPoolExecutor" : "ProcessPoolExecutor");
  py::dict options;
  options["max_workers"] = workers;
  // A process task carries a chunk of entries (one round trip per chunk, not
  // per stock); a thread task one entry.
  const std::size_t chunk = worker_name ? kProcessChunk : 1;
  // A process task may run QUORVEL_WORKER_TIMEOUT seconds; its clock exists
  // before the pool forks its workers.  A pool thread cannot be ended: thread
  // tasks have no limit.
  std::optional<glue::TaskClock> clock;
  if (thread) {
    options["initializer"] = setup;
  } else {
    glue::require_waitable_children();
    clock.emplace((static_cast<std::size_t>(py::len(update_range_dict)) + chunk - 1) / chunk,
                  glue::utils().attr("worker_timeout")().cast<double>());
    options["initializer"] = global("_fan_out_worker_init");
    options["initargs"] = py::make_tuple(py::int_(static_cast<long>(getpid()))) + setup;
    options["mp_context"] = fork_context();
  }
  glue::TaskClock *const timed = clock ? &*clock : nullptr;
  // A worker that died while the kernel's kills for the memory limit rose
  // was one of them.
  const long long kills = glue::memory_limit_kills();
  py::object pool = executor_class(**options);
  // Leaving the pool waits for every task on every path, as leaving a `with`
  // block does (bounded by the limit, as leave_pool says).
  glue::ContextGuard entered(pool);
  std::vector<py::object> records;
  try {
    py::list futures;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // entries of each task
    py::list codes;                                          // the entries' codes, in order
    std::size_t total = 0;
    {
      // The pool starts its processes with the first task.
      std::optional<glue::ForkingScope> held;
      if (!thread) held.emplace();
      py::object submit = pool.attr("submit");
      py::object timed_call = timed ? py::object(global("_fan_out_timed_call")) : py::object();
      auto submit_task = [&](const py::object &task_worker, const py::tuple &task_args) {
        try {
          if (timed) {
            futures.append(submit(timed_call, timed->address(), py::len(futures), task_worker, task_args));
          } else {
            futures.append(submit(task_worker, *task_args));
          }
        } catch (py::error_already_set &e) {
          // A pool broken under the submits tells why through its first task.
          if (!thread && py::len(futures) > 0 && e.matches(broken_pool())) futures[0].attr("result")(kStopSeconds);
          // The pool starts its workers (and a process pool its manager
          // thread) in a submit: one the system refuses stops the run; the
          // pool is left below, which ends the workers already started.
          const int refused = glue::refused_start(e);
          if (refused == 0) throw;
          if (thread) glue::raise_run_stop(fun_name_ + ": " + glue::not_started("a worker thread", refused));
          throw_stopped(fun_name_, glue::not_started(e.matches(PyExc_OSError) ? "a worker process"
                                                                              : "the pool's manager thread",
                                                     refused));
        }
      };
      py::list calls;
      auto flush = [&]() {
        if (py::len(calls) == 0) return;
        spans.emplace_back(total - py::len(calls), total);
        submit_task(worker, py::make_tuple(py::str(worker_name), calls));
        calls = py::list();
      };
      for (auto item : update_range_dict) {
        py::tuple call = args(item.first, item.second);
        codes.append(item.first);
        ++total;
        if (!worker_name) {
          spans.emplace_back(total - 1, total);
          submit_task(worker, call);
          continue;
        }
        calls.append(call);
        if (py::len(calls) == chunk) flush();
      }
      flush();
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    // Results are placed in the entries' order, so that what the builder
    // makes of them never depends on which task finished first.
    py::dict task_of;
    for (size_t i = 0; i < futures.size(); ++i) task_of[futures[i]] = py::int_(i);
    std::vector<py::object> done(total);
    py::set pending;
    for (auto future : futures) pending.add(future);
    // When a task was last seen to start or end: a pool where none does for
    // the limit (a worker stopped after taking a task, before it could start
    // it) is ended too, though no task is known to run.
    double progress = 0.0;
    // Ends the pool and fails when a task has run longer than the limit.
    auto end_overdue = [&]() {
      if (timed->tick()) progress = timed->now();
      for (std::size_t i = 0; i < spans.size(); ++i) {
        if (!timed->overdue(i)) continue;
        glue::kill_pool_workers(pool, kStopSeconds);
        const auto [first, end] = spans[i];
        throw_stopped(fun_name_, "a worker process did not finish its task (" + std::to_string(end - first) +
                                     (end - first == 1 ? " stock " : " stocks from ") +
                                     text_of(codes[first]) + ") within " + limit_text(timed->limit()));
      }
      if (timed->now() - progress > timed->limit()) {
        glue::kill_pool_workers(pool, kStopSeconds);
        throw_stopped(fun_name_,
                      "no worker process started or finished a task within " + limit_text(timed->limit()));
      }
    };
    py::object bar = global("tqdm")(py::arg("desc") = desc_name, py::arg("total") = py::int_(total),
                                    py::arg("disable") = no_stderr());
    try {
      while (py::len(pending) > 0) {
        if (timed) end_overdue();
        py::object timeout = timed ? py::object(py::float_(glue::TaskClock::kWakeSeconds))
                                   : py::object(py::none());
        py::object completed = global("as_completed")(pending, py::arg("timeout") = timeout);
        while (PyObject *next = PyIter_Next(completed.ptr())) {
          py::object future = py::reinterpret_steal<py::object>(next);
          const std::size_t task = task_of[future].cast<size_t>();
          pending.attr("discard")(future);
          const auto [first, end] = spans[task];
          py::object result = future.attr("result")();
          if (worker_name) {
            py::list results = result;
            for (std::size_t k = first; k < end; ++k) done[k] = results[k - first];
          } else {
            done[first] = result;
          }
          bar.attr("update")(py::int_(end - first));
        }
        // The wait's time is up: the tasks' clock is looked at again.
        if (PyErr_Occurred()) {
          if (!timed || !PyErr_ExceptionMatches(PyExc_TimeoutError)) throw py::error_already_set();
          PyErr_Clear();
          if (glue::pool_stranded(pool, pending)) {
            glue::kill_pool_workers(pool, kStopSeconds);
            throw_stopped(fun_name_, feeder_refused());
          }
        }
      }
    } catch (...) {
      bar.attr("close")();
      throw;
    }
    bar.attr("close")();
    records = std::move(done);
    // Every task is done; a worker that does not leave within the limit
    // holds no result, and is ended.
    if (leave_pool(pool, false, timed)) {
      glue::log_warning(fun_name_ + ": a worker process did not leave its pool within " +
                        limit_text(timed->limit()) + " once the tasks were done; it was ended");
    }
  } catch (py::error_already_set &e) {
    // Ctrl-C (or SystemExit) stops the run now: the workers are killed
    // rather than waited for.
    if (!thread && !e.matches(PyExc_Exception)) {
      glue::kill_pool_workers(pool, kStopSeconds);
      throw;
    }
    leave_pool(pool, true, timed);
    // A worker that died breaks the pool with no cause (one broken by a
    // result it could not read back has one, and keeps its traceback).
    if (!thread && e.matches(broken_pool())) {
      const py::object cause = e.value().attr("__cause__");
      if (cause.is_none()) {
        if (glue::memory_limit_kills() > kills) {
          throw_stopped(fun_name_, std::string("a worker process died before the pool's tasks were done; ") +
                                       glue::kMemoryKillSeen);
        }
        throw_stopped(fun_name_, "a worker process died before the pool's tasks were done (killed, say, "
                                 "when memory ran out)");
      }
      if (glue::thread_refused(py::str(cause))) throw_stopped(fun_name_, feeder_refused());
    }
    throw;
  } catch (...) {
    leave_pool(pool, true, timed);
    throw;
  }
  entered.exit();
  return records;
}

py::object BuilderFrame::record_frame(const std::vector<std::string> &columns,
                                      const std::vector<py::object> &records) {
  py::object pd = global("pd");
  if (records.empty()) return pd.attr("DataFrame")(py::arg("columns") = py::cast(columns));
  return pd.attr("DataFrame")(py::cast(records), py::arg("columns") = py::cast(columns));
}

std::vector<py::object> BuilderFrame::hits_only(const std::vector<py::object> &pairs) {
  std::vector<py::object> out;
  for (const auto &p : pairs) {
    auto hit_record = glue::unpack_pair(p);
    if (truthy(hit_record.first)) out.push_back(hit_record.second);
  }
  return out;
}

py::dict BuilderFrame::with_meta(py::object entry,
                                 const std::vector<std::pair<std::string, py::object>> &meta) {
  if (!PyDict_Check(entry.ptr())) throw py::type_error("a stored entry must be a dict");
  py::dict out = py::reinterpret_borrow<py::dict>(entry);
  for (const auto &kv : meta) out[py::str(kv.first)] = kv.second;
  return out;
}

void BuilderFrame::store(bool save_file,
                         const std::vector<std::pair<std::string, py::object>> &entries) const {
  if (!save_file) return;
  py::object log = self_.attr("strategy_json");
  // What the log held under each key (a null object: no entry), so that a
  // write that fails (an entry the writer refuses, a full disk) leaves the
  // object's log as it was: a refused entry kept there would make every
  // later store of the object fail on it.
  std::vector<std::pair<py::str, py::object>> before;
  before.reserve(entries.size());
  for (const auto &kv : entries) {
    py::str key(kv.first);
    before.emplace_back(key, contains(log, key) ? py::object(log[key]) : py::object());
    log[key] = kv.second;
  }
  try {
    self_.attr("dumpJsonToFile")();
  } catch (...) {
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
      const int failed = it->second ? PyObject_SetItem(log.ptr(), it->first.ptr(), it->second.ptr())
                                    : PyObject_DelItem(log.ptr(), it->first.ptr());
      if (failed != 0) PyErr_Clear();  // the write's own error is the one to report
    }
    throw;
  }
}

void BuilderFrame::warn_shared_names(const py::object &table, const std::string &key) {
  py::list names = table.attr("index").attr("tolist")();
  py::list codes = table[py::str("code")].attr("tolist")();
  py::dict by_name;
  std::vector<py::object> order;
  for (size_t i = 0; i < names.size(); ++i) {
    py::object name = names[i];
    if (!by_name.contains(name)) {
      by_name[name] = py::list();
      order.push_back(name);
    }
    by_name[name].cast<py::list>().append(codes[i]);
  }
  for (const auto &name : order) {
    py::list shared = by_name[name];
    if (shared.size() < 2) continue;
    std::string text;
    for (size_t i = 0; i < shared.size(); ++i) {
      if (i > 0) text += i + 1 == shared.size() ? " and " : ", ";
      text += text_of(shared[i]);
    }
    glue::log_warning(key + ": stocks " + text + " share the name " + text_of(name) +
                      "; the stored entry keeps one row for that name.");
  }
}

void BuilderFrame::store_tables(bool save_file,
                                const std::vector<std::pair<std::string, py::object>> &tables,
                                const std::vector<std::pair<std::string, py::object>> &meta,
                                bool warn_names) const {
  if (!save_file) return;
  std::vector<std::pair<std::string, py::object>> entries;
  for (const auto &[key, table] : tables) {
    if (warn_names) warn_shared_names(table, key);
    entries.emplace_back(key, with_meta(table.attr("to_dict")(), meta));
  }
  store(true, entries);
}

void register_fan_out_functions(py::module_ &m) {
  glue::def_pyfunction(m, "_fan_out_worker_init",
                       "Process-pool worker start: receives the strategy object (pickled once) and "
                       "the run's bar source.",
                       py::dict(), &fan_out_worker_init, py::arg("parent_pid"), py::arg("blob"),
                       py::arg("bars_state"));
  glue::def_pyfunction(m, "_fan_out_worker_call",
                       "Process-pool task: calls the named worker method of the worker's strategy "
                       "object once per call of the chunk.",
                       py::dict(), &fan_out_worker_call, py::arg("worker_name"), py::arg("calls"));
  glue::def_pyfunction(m, "_fan_out_timed_call",
                       "Process-pool task with a time limit: marks when it starts and ends, where its "
                       "caller sees it, and calls the worker with the arguments between.",
                       py::dict(), &fan_out_timed_call, py::arg("clock"), py::arg("task"),
                       py::arg("worker"), py::arg("args"));
}

}  // namespace quorvel::selvane
