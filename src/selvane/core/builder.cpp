#include "selvane/core/builder.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <memory>
#include <set>

#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <pthread.h>
#include <unistd.h>

#include "kernels/adjust.hpp"

#include "glue/args.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyfunction.hpp"
#include "glue/pyutil.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"
#include "selvane/publish/trading.hpp"

namespace quorvel::selvane {

namespace {

const char *const kBarReader = "getStockTradeDayInfoSqlalchemy";
const char *const kFqReader = "getStockTradeDayInfoFq";
const char *const kLoader = "loadTableContentByDate";
const char *const kNames = "getNameByTableCode";

using i64_array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using f64_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Whether the object's `name` is still the compiled method of its class (not
// one replaced by a Python function, on the class or on the object itself).
// The sources below ask this once when a builder opens them; nothing else
// does.
bool own_method(const py::object &obj, const char *name) {
  py::object func = py::getattr(py::type::of(obj), name, py::none());
  if (func.is_none() || PyFunction_Check(func.ptr())) return false;
  py::dict instance = py::getattr(obj, "__dict__", py::dict());
  return !instance.contains(name);
}

// Whether `name` is replaced on the object itself (its own attribute).
bool replaced_on_object(const py::object &obj, const char *name) {
  py::dict instance = py::getattr(obj, "__dict__", py::dict());
  return instance.contains(name);
}

std::string ymd_of_ns(std::int64_t ns) {
  return text_of(global("pd").attr("Timestamp")(py::int_(ns)).attr("strftime")("%Y%m%d"));
}

// --- the process-pool worker ---------------------------------------------------
//
// What a worker process receives once, from the pool's initializer: the
// pickled strategy object and the run's bar source; or the error that kept
// the worker from starting, which its tasks then raise.

py::object &worker_strategy() {
  static auto *held = new py::object();  // never destroyed: outlives the interpreter
  return *held;
}

BarSourcePtr &worker_source() {
  static auto *held = new BarSourcePtr();
  return *held;
}

std::string &worker_start_error() {
  static auto *held = new std::string();
  return *held;
}

// The bar source current in this thread (set by fan_out for its workers).
thread_local const BarSource *current_bars = nullptr;

class CurrentBars {
 public:
  explicit CurrentBars(const BarSource *source) : previous_(current_bars) { current_bars = source; }
  ~CurrentBars() { current_bars = previous_; }
  CurrentBars(const CurrentBars &) = delete;
  CurrentBars &operator=(const CurrentBars &) = delete;

 private:
  const BarSource *previous_;
};

// A worker process ignores SIGINT (Ctrl-C is the caller's to handle; a
// worker killed half way through a queue operation can leave the pool's exit
// waiting for ever) and ends with its parent, however the parent ends.
void detach_from_terminal_and_follow_parent(long parent_pid) {
  std::signal(SIGINT, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
#ifdef __linux__
  prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
  // The parent may have ended before the death signal was asked for.
  if (static_cast<long>(getppid()) != parent_pid) _exit(1);
}

void fan_out_worker_init(long parent_pid, py::bytes blob, py::object bars_state) {
  detach_from_terminal_and_follow_parent(parent_pid);
  try {
    py::object obj = py::module_::import("pickle").attr("loads")(blob);
    worker_strategy() = obj;
    if (!bars_state.is_none()) {
      worker_source() = BarSource::from_state(obj.attr("tabu"), bars_state.cast<py::tuple>());
      current_bars = worker_source().get();
    }
  } catch (py::error_already_set &e) {
    // Raised here, the pool would only say that a process ended abruptly;
    // the tasks raise it instead, so the caller sees the cause.
    worker_start_error() = e.what();
  }
}

// Entries a process task carries.
constexpr std::size_t kProcessChunk = 16;

// One process task: the named worker method of the process's strategy object
// over a chunk of calls, results in the calls' order.
py::list fan_out_worker_call(py::str worker_name, py::list calls) {
  if (!worker_start_error().empty()) {
    throw std::runtime_error("a worker process could not start: " + worker_start_error());
  }
  if (!worker_strategy()) throw std::runtime_error("no strategy object in this worker process");
  py::object method = worker_strategy().attr(worker_name);
  py::list results;
  for (auto call : calls) results.append(method(*py::reinterpret_borrow<py::tuple>(call)));
  return results;
}

// SIGINT held back in this thread while the pool forks its workers, so that
// no worker can die of Ctrl-C before its initializer ignores it; a Ctrl-C
// meanwhile is delivered when the mask is put back.
class SigintHeld {
 public:
  SigintHeld() {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    held_ = pthread_sigmask(SIG_BLOCK, &blocked, &previous_) == 0;
  }
  ~SigintHeld() {
    if (held_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigintHeld(const SigintHeld &) = delete;
  SigintHeld &operator=(const SigintHeld &) = delete;

 private:
  sigset_t previous_;
  bool held_ = false;
};

}  // namespace

BuilderFrame::BuilderFrame(py::object self, std::string fun_name)
    : self_(std::move(self)), fun_name_(std::move(fun_name)) {}

void BuilderFrame::check_input_codes(const py::handle &input_codes) {
  glue::require_list(input_codes, "input_codes", /*allow_none=*/true);
}

void BuilderFrame::check_multi_type(const std::string &multi_type) {
  if (multi_type != "single" && multi_type != "thread" && multi_type != "process") {
    throw py::value_error("multi_type parameter set wrong.");
  }
}

std::string BuilderFrame::check_multi_type(const py::handle &multi_type) {
  if (!PyUnicode_Check(multi_type.ptr())) throw py::value_error("multi_type parameter set wrong.");
  std::string text = multi_type.cast<std::string>();
  check_multi_type(text);
  return text;
}

void BuilderFrame::require_storable(bool save_file) const {
  if (!save_file) return;
  if (truthy(self_.attr("save_json")) && py::hasattr(self_, "load_json_file")) return;
  throw py::value_error(fun_name_ +
                        ": save_file=True needs a strategy object built with save_json=True; "
                        "this object has no strategy log file to write.");
}

bool BuilderFrame::tables_updated(const std::vector<std::string> &need_database_tables) const {
  py::object update_json = self_.attr("update_json");
  for (const auto &data_table : need_database_tables) {
    py::str key(data_table);
    if (!contains(update_json, key) ||
        !truthy(update_json[key][py::str("updated")])) {
      glue::log_warning("Need to update database table " + data_table + " firstly.");
      return false;
    }
  }
  return true;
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
  if (!contains(log, py::str(keys[0]))) return std::nullopt;
  py::tuple entries(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    py::str key(keys[i]);
    // The entries of one builder are stored together; a log holding only the
    // first of them is recomputed rather than half returned.
    if (i > 0 && !contains(log, key)) return std::nullopt;
    py::object entry = log[key];
    if (!truthy(entry[py::str("updated")])) return std::nullopt;
    entries[i] = entry;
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
    w.end_date = text_of(
        calendar.attr("date_to_session")(use_date, "previous").attr("strftime")("%Y%m%d"));
    if (end == WindowEnd::kSessionAnnounced) glue::print("new end_date: ", w.end_date);
  }
  // A window of no session (or fewer) would run backwards from end_date.
  if (PyNumber_Check(sessions.ptr()) && !PyUnicode_Check(sessions.ptr())) {
    int below_one = PyObject_RichCompareBool(sessions.ptr(), py::int_(1).ptr(), Py_LT);
    if (below_one < 0) throw py::error_already_set();
    if (below_one) {
      throw py::value_error(fun_name_ + ": the window must hold at least one session, got " +
                            py::repr(sessions).cast<std::string>() + ".");
    }
  }
  // -(sessions - 1)
  PyObject *less_one = PyNumber_Subtract(sessions.ptr(), py::int_(1).ptr());
  if (!less_one) throw py::error_already_set();
  py::object minus_one = py::reinterpret_steal<py::object>(less_one);
  PyObject *negated = PyNumber_Negative(minus_one.ptr());
  if (!negated) throw py::error_already_set();
  py::object offset = py::reinterpret_steal<py::object>(negated);
  w.start_date = text_of(calendar.attr("session_offset")(w.end_date, offset)
                             .attr("strftime")("%Y%m%d"));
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
  if (multi_type != "single" && multi_type != "thread" && multi_type != "process") return {};
  if (multi_type == "process") {
    py::object blob = py::module_::import("pickle").attr("dumps")(self_);
    py::object bars_state = bars && bars->active() ? py::object(bars->state()) : py::object(py::none());
    py::tuple initargs = py::make_tuple(py::int_(static_cast<long>(getpid())), blob, bars_state);
    return run_pool(py::object(global("_fan_out_worker_call")), worker_name, update_range_dict,
                    false, {global("_fan_out_worker_init"), initargs}, workers, desc_name, args);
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
  if (multi_type != "single" && !thread && !process) return records;
  const BarSource *source = bars && bars->active() ? bars.get() : nullptr;

  if (!thread && !process) {
    CurrentBars current(source);
    py::object bar = global("tqdm")(update_range_dict.attr("items")(), py::arg("desc") = desc_name,
                                    py::arg("total") = py::int_(py::len(update_range_dict)));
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
    return run_pool(worker, nullptr, update_range_dict, false, {py::object(), py::tuple()}, workers,
                    desc_name, args);
  }
  // Each pool thread serves its workers from the run's source; the pool's
  // threads have ended (the pool is left) before the source can go.
  py::cpp_function make_current([source]() { current_bars = source; });
  return run_pool(worker, nullptr, update_range_dict, true, {make_current, py::tuple()}, workers,
                  desc_name, args);
}

std::vector<py::object> BuilderFrame::run_pool(const py::object &worker, const char *worker_name,
                                               const py::dict &update_range_dict, bool thread,
                                               const std::pair<py::object, py::tuple> &initializer,
                                               const py::object &workers,
                                               const std::string &desc_name,
                                               const WorkerArgs &args) const {
  py::object executor_class = global(thread ? "ThreadPoolExecutor" : "ProcessPoolExecutor");
  py::object pool = initializer.first
                        ? executor_class(py::arg("max_workers") = workers,
                                         py::arg("initializer") = initializer.first,
                                         py::arg("initargs") = initializer.second)
                        : executor_class(py::arg("max_workers") = workers);
  // Leaving the pool waits for every task on every path, as leaving a `with`
  // block does.
  glue::ContextGuard entered(pool);
  std::vector<py::object> records;
  // A process task carries a chunk of entries (one round trip per chunk, not
  // per stock); a thread task one entry.
  const std::size_t chunk = worker_name ? kProcessChunk : 1;
  try {
    py::list futures;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // entries of each task
    std::size_t total = 0;
    {
      // The pool starts its processes with the first task.
      std::optional<SigintHeld> held;
      if (!thread) held.emplace();
      py::object submit = pool.attr("submit");
      py::list calls;
      auto flush = [&]() {
        if (py::len(calls) == 0) return;
        spans.emplace_back(total - py::len(calls), total);
        futures.append(submit(worker, py::str(worker_name), calls));
        calls = py::list();
      };
      for (auto item : update_range_dict) {
        py::tuple call = args(item.first, item.second);
        ++total;
        if (!worker_name) {
          spans.emplace_back(total - 1, total);
          futures.append(submit(worker, *call));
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
    py::object bar = global("tqdm")(py::arg("desc") = desc_name, py::arg("total") = py::int_(total));
    try {
      for (auto future : global("as_completed")(futures)) {
        const auto [first, end] = spans[task_of[future].cast<size_t>()];
        py::object result = future.attr("result")();
        if (worker_name) {
          py::list results = result;
          for (std::size_t k = first; k < end; ++k) done[k] = results[k - first];
        } else {
          done[first] = result;
        }
        bar.attr("update")(py::int_(end - first));
      }
    } catch (...) {
      bar.attr("close")();
      throw;
    }
    bar.attr("close")();
    records = std::move(done);
  } catch (...) {
    // A failed task ends the builder: the tasks that have not started are
    // cancelled, the running ones finish, then the error reaches the caller.
    pool.attr("shutdown")(py::arg("wait") = true, py::arg("cancel_futures") = true);
    throw;
  }
  entered.exit();
  return records;
}

py::object BuilderFrame::record_frame(const std::vector<std::string> &columns,
                                      const std::vector<py::object> &records) {
  py::list cols;
  for (const auto &c : columns) cols.append(c);
  py::list rows;
  for (const auto &r : records) rows.append(r);
  py::object pd = global("pd");
  if (records.empty()) return pd.attr("DataFrame")(py::arg("columns") = cols);
  return pd.attr("DataFrame")(rows, py::arg("columns") = cols);
}

std::vector<py::object> BuilderFrame::hits_only(const std::vector<py::object> &pairs) {
  std::vector<py::object> out;
  for (const auto &p : pairs) {
    auto hit_record = unpack2(p);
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
  for (const auto &kv : entries) log[py::str(kv.first)] = kv.second;
  self_.attr("dumpJsonToFile")();
}

py::object read_bars(const std::string &multi_type,
                     const std::function<py::object(const py::object &session)> &read) {
  if (multi_type != "process") return read(py::none());
  auto pair = unpack2(glue::models().attr("create_engine_session")());
  py::object engine = pair.first;
  py::object session = pair.second;
  // session.remove() then engine.dispose(); the engine is disposed even when
  // removing the session fails, and that failure is raised afterwards.
  auto release = [&]() {
    try {
      session.attr("remove")();
    } catch (...) {
      engine.attr("dispose")();
      throw;
    }
    engine.attr("dispose")();
  };
  py::object rows;
  try {
    rows = read(session);
  } catch (...) {
    // Release the task's own engine and session before the read's error
    // leaves the worker; a failure to release must not hide that error.
    try {
      release();
    } catch (py::error_already_set &) {
    }
    throw;
  }
  release();
  return rows;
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

namespace {

// Every factor row of the universe's stocks, in one read, arranged per stock
// as the adjusted reader uses them: a stock with one or two rows whose
// factors are all exactly 1.0 reads its raw bars (status 2); any other stock
// with rows has them newest first, rows without a date last (status 1); a
// stock without rows is absent.
py::dict factor_rows_of(const py::list &update_range) {
  py::object table = glue::models().attr("stock_fq_factor").attr("__table__");
  py::object c = table.attr("c");
  py::object stmt = py::module_::import("sqlalchemy").attr("select")(
      c.attr("code"), c.attr("date"), c.attr("qfq_factor"), c.attr("hfq_factor"));
  // The whole table, in stored order (the per-stock read's order), filtered
  // here: an IN list of every code would be one bound parameter per stock.
  stmt = stmt.attr("order_by")(c.attr("id"));
  py::object pd = global("pd");
  py::object frame;
  {
    py::object engine = glue::models().attr("engine");
    py::object conn = engine.attr("connect")();
    try {
      frame = pd.attr("read_sql")(stmt, conn);
    } catch (...) {
      conn.attr("close")();
      throw;
    }
    conn.attr("close")();
  }
  frame = frame[frame[py::str("code")].attr("isin")(update_range)];
  py::list codes = frame[py::str("code")].attr("tolist")();
  py::object dates_col = pd.attr("to_datetime")(frame[py::str("date")]);
  i64_array dates = i64_array::ensure(
      dates_col.attr("to_numpy")(py::arg("dtype") = "datetime64[ns]").attr("view")("int64"));
  auto q = glue::as_f64(frame[py::str("qfq_factor")]);
  auto h = glue::as_f64(frame[py::str("hfq_factor")]);
  py::dict rows_of;  // code -> list of row positions
  for (size_t i = 0; i < codes.size(); ++i) {
    py::object code = codes[i];
    if (!rows_of.contains(code)) rows_of[code] = py::list();
    rows_of[code].cast<py::list>().append(i);
  }
  py::dict out;
  for (auto item : rows_of) {
    std::vector<size_t> order;
    for (auto pos : item.second) order.push_back(pos.cast<size_t>());
    const size_t n = order.size();
    bool unit = n <= 2;
    for (size_t i : order) unit = unit && q.data()[i] == 1.0 && h.data()[i] == 1.0;
    if (unit) {
      out[item.first] = py::make_tuple(2);
      continue;
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const std::int64_t da = dates.data()[a], db = dates.data()[b];
      if (db == kernels::kNaT) return da != kernels::kNaT;
      if (da == kernels::kNaT) return false;
      return da > db;
    });
    py::array_t<std::int64_t> d(static_cast<py::ssize_t>(n));
    py::array_t<double> fq(static_cast<py::ssize_t>(n)), fh(static_cast<py::ssize_t>(n));
    for (size_t k = 0; k < n; ++k) {
      d.mutable_data()[k] = dates.data()[order[k]];
      fq.mutable_data()[k] = q.data()[order[k]];
      fh.mutable_data()[k] = h.data()[order[k]];
    }
    out[item.first] = py::make_tuple(1, d, fq, fh);
  }
  return out;
}

}  // namespace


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

py::object finite_bars(const py::object &bars, const std::vector<std::string> &prices) {
  const auto n = static_cast<std::size_t>(py::len(bars));
  std::vector<f64_array> values;
  std::vector<const double *> columns;
  for (const auto &name : prices) {
    values.push_back(glue::as_f64(bars[py::str(name)]));
    columns.push_back(values.back().data());
  }
  bool all = true;
  for (std::size_t c = 0; c < columns.size() && all; ++c) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isfinite(columns[c][i])) {
        all = false;
        break;
      }
    }
  }
  if (all) return bars;
  const std::vector<bool> keep = finite_rows(glue::to_str_vector(bars[py::str("code")]),
                                             date_ticks(bars[py::str("date")]), columns, n);
  py::array_t<bool> mask(static_cast<py::ssize_t>(n));
  for (std::size_t i = 0; i < n; ++i) mask.mutable_data()[i] = keep[i];
  return bars.attr("loc")[mask].attr("reset_index")(py::arg("drop") = true);
}

// --- BarSource -------------------------------------------------------------------

std::vector<bool> finite_rows(const std::vector<std::string> &codes,
                              const std::vector<std::int64_t> &dates_ns,
                              const std::vector<const double *> &prices, std::size_t n) {
  std::vector<bool> keep(n, true);
  for (std::size_t i = 0; i < n; ++i) {
    for (const double *column : prices) {
      if (std::isfinite(column[i])) continue;
      keep[i] = false;
      glue::log_warning(codes[i] + ": a price on " + ymd_of_ns(dates_ns[i]) +
                        " is not a finite number; that bar takes no part in the rankings.");
      break;
    }
  }
  return keep;
}

// --- PublicationReads --------------------------------------------------------

struct PublicationReads::State {
  py::object tabu;
  py::object lo, hi;  // the run's span, both included (normalised timestamps)
  bool active = false;
  bool loaded = false;
  py::object frame;  // code, date and kPublicationColumns over the span; None when empty
  py::object dates;  // the frame's dates as datetime64 values
};

namespace {

thread_local PublicationReads::State *current_run = nullptr;

const std::vector<std::string> kPublicationColumns = {"close", "pre_close", "high", "low"};

bool holds_columns(const std::vector<std::string> &wanted) {
  for (const auto &name : wanted) {
    if (std::find(kPublicationColumns.begin(), kPublicationColumns.end(), name) ==
        kPublicationColumns.end()) {
      return false;
    }
  }
  return true;
}

py::object normalised(const py::handle &value) {
  return global("pd").attr("Timestamp")(value).attr("normalize")();
}

bool not_after(const py::object &a, const py::object &b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LE);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The run's rows dated lo..hi with `columns` after code and date, index
// 0..n-1, in the order read; None when the run does not hold that window.
py::object run_rows(const py::object &tabu, const py::object &lo_arg, const py::object &hi_arg,
                    const std::vector<std::string> &columns) {
  PublicationReads::State *run = current_run;
  if (!run || !run->active || !tabu.is(run->tabu) || !holds_columns(columns)) return py::none();
  py::object lo = normalised(lo_arg), hi = normalised(hi_arg);
  if (!not_after(run->lo, lo) || !not_after(hi, run->hi) || !not_after(lo, hi)) return py::none();
  if (!run->loaded) {
    run->loaded = true;
    py::list wanted;
    wanted.append("code");
    wanted.append("date");
    for (const auto &name : kPublicationColumns) wanted.append(name);
    py::object frame = tabu.attr(kLoader)("stock_trade_day", run->lo, run->hi, py::arg("columns") = wanted);
    if (py::len(frame) > 0) {
      run->frame = frame;
      run->dates = global("pd").attr("to_datetime")(frame[py::str("date")]).attr("to_numpy")();
    }
  }
  if (!run->frame || run->frame.is_none()) return py::none();
  py::object mask = run->dates.attr("__ge__")(lo.attr("to_datetime64")())
                        .attr("__and__")(run->dates.attr("__le__")(hi.attr("to_datetime64")()));
  py::list picked;
  picked.append("code");
  picked.append("date");
  for (const auto &name : columns) picked.append(name);
  py::object rows = run->frame.attr("loc")[py::make_tuple(mask, picked)];
  // A window without rows is read by the reader, which reports it as it does.
  if (py::len(rows) == 0) return py::none();
  return rows.attr("reset_index")(py::arg("drop") = true);
}

}  // namespace

PublicationReads::PublicationReads(const py::object &self)
    : state_(std::make_shared<State>()), previous_(current_run) {
  State &s = *state_;
  s.tabu = self.attr("tabu");
  s.active = own_method(s.tabu, kBarReader) && own_method(s.tabu, kLoader);
  if (s.active) {
    py::module_ utils = glue::utils();
    py::object run_date = parse_trade_date(self.attr("use_date"));
    py::object calendar = utils.attr("sh_calendar");
    py::object year_start =
        unpack2(utils.attr("getYearStartEndDate")(py::str(run_date.attr("year")))).first;
    py::list starts;
    starts.append(normalised(calendar.attr("session_offset")(run_date, -59)));
    starts.append(normalised(py::list(utils.attr("isWeekLastTradeDay")(year_start))[1]));
    starts.append(normalised(year_start));
    s.lo = py::module_::import("builtins").attr("min")(starts);
    s.hi = normalised(run_date);
  }
  current_run = state_.get();
}

PublicationReads::~PublicationReads() { current_run = previous_; }

BarSourcePtr BarSource::none() { return std::make_shared<const BarSource>(); }

const BarSource *BarSource::current() { return current_bars; }

BarSourcePtr BarSource::open(const BuilderFrame &frame, const Window &window,
                             const py::list &update_range, Request request) {
  // Reading the whole market's window pays off once the universe is a good
  // share of the market; a few named stocks are read one by one.
  if (update_range.size() == 0) return none();
  const size_t listed = py::len(frame.self().attr("stock_code_name"));
  if (update_range.size() * 4 < listed) return none();
  py::object tabu = frame.self().attr("tabu");
  if (!own_method(tabu, kBarReader)) return none();
  if (request.adjusted && !own_method(tabu, kFqReader)) return none();

  py::object bars = run_rows(tabu, parse_trade_date(py::str(window.start_date)),
                            parse_trade_date(py::str(window.end_date)), request.columns);
  if (!bars.is_none()) {
    // The publication run's read holds the window.
  } else if (own_method(tabu, kLoader)) {
    // The reader's own rows with only the columns used.
    py::list columns;
    columns.append("code");
    columns.append("date");
    for (const auto &name : request.columns) columns.append(name);
    bars = py::getattr(tabu, kLoader)("stock_trade_day", parse_trade_date(py::str(window.start_date)),
                                      parse_trade_date(py::str(window.end_date)),
                                      py::arg("columns") = columns);
  } else {
    auto read = unpack2(py::getattr(tabu, kBarReader)("", window.start_date, window.end_date));
    if (!truthy(read.first)) return none();
    bars = read.second;
  }
  if (py::len(bars) == 0) return none();
  bars = bars[bars[py::str("code")].attr("isin")(update_range)];
  bars = bars.attr("sort_values")(py::arg("by") = "code", py::arg("kind") = "stable")
             .attr("reset_index")(py::arg("drop") = true);

  auto source = std::make_shared<BarSource>();
  const std::vector<std::string> all_codes = glue::to_str_vector(bars[py::str("code")]);
  bars = finite_bars(bars, request.columns);
  const std::vector<std::string> codes = glue::to_str_vector(bars[py::str("code")]);
  const auto n = static_cast<std::size_t>(codes.size());
  source->dates_ = py::array_t<std::int64_t>(py::cast(date_ticks(bars[py::str("date")])));
  for (const auto &name : request.columns) {
    source->columns_[py::str(name)] = glue::as_f64(bars[py::str(name)]);
  }
  // code -> (first, end); a stock whose every bar was left out keeps an
  // empty span, so it is not read again by itself.
  for (std::size_t k = 0, first = 0; k <= n; ++k) {
    if (k == n || codes[k] != codes[first]) {
      if (k > first) source->spans_[py::str(codes[first])] = py::make_tuple(first, k);
      first = k;
    }
  }
  for (const auto &code : all_codes) {
    py::str key(code);
    if (!source->spans_.contains(key)) source->spans_[key] = py::make_tuple(0, 0);
  }
  source->active_ = true;
  source->tabu_ = tabu;
  source->start_date_ = window.start_date;
  source->end_date_ = window.end_date;
  source->names_ = request.columns;
  if (request.adjusted) source->factors_ = factor_rows_of(update_range);
  return source;
}

bool BarSource::serves(const py::object &tabu, const py::object &code, const py::object &start_date,
                       const py::object &end_date) const {
  if (!active_ || !tabu.is(tabu_)) return false;
  if (!PyUnicode_Check(start_date.ptr()) || !PyUnicode_Check(end_date.ptr())) return false;
  return start_date.cast<std::string>() == start_date_ && end_date.cast<std::string>() == end_date_ &&
         spans_.contains(code);
}

py::tuple BarSource::state() const {
  py::list names;
  for (const auto &name : names_) names.append(name);
  return py::make_tuple(start_date_, end_date_, names, spans_, dates_, columns_, factors_);
}

BarSourcePtr BarSource::from_state(const py::object &tabu, const py::tuple &state) {
  auto source = std::make_shared<BarSource>();
  source->active_ = true;
  source->tabu_ = tabu;
  source->start_date_ = state[0].cast<std::string>();
  source->end_date_ = state[1].cast<std::string>();
  for (auto name : state[2]) source->names_.push_back(name.cast<std::string>());
  source->spans_ = state[3];
  source->dates_ = state[4];
  source->columns_ = state[5];
  source->factors_ = state[6];
  return source;
}

namespace {

// The source's rows of one stock: [first, end).
std::pair<py::ssize_t, py::ssize_t> span_of(const py::dict &spans, const py::object &code) {
  py::tuple span = spans[code];
  return {span[0].cast<py::ssize_t>(), span[1].cast<py::ssize_t>()};
}

// Divides the stock's served closes by the forward factor in force on each
// bar's date.  False, after the reader's own error line, when the stock has
// no factor rows or a bar's factor is unusable.
bool adjust_served(const py::object &factors_obj, const py::object &stock_code,
                   const std::int64_t *dates, std::size_t n, const double *raw, double *out) {
  py::dict factors = factors_obj;
  if (!factors.contains(stock_code)) {
    glue::log_error("Cant find fq factor for code = " + text_of(stock_code));
    return false;
  }
  py::tuple rows = factors[stock_code];
  if (rows[0].cast<int>() == 2) {
    std::copy(raw, raw + n, out);
    return true;
  }
  i64_array fdates = i64_array::ensure(rows[1]);
  f64_array fqfq = f64_array::ensure(rows[2]);
  f64_array fhfq = f64_array::ensure(rows[3]);
  const kernels::FactorRows factor_rows{fdates.data(), fqfq.data(), fhfq.data(),
                                        static_cast<size_t>(fdates.size())};
  // The kernel adjusts four price columns; the close stands in for all four.
  std::vector<double> scratch(n);
  std::ptrdiff_t failed;
  {
    KernelRelease nogil(n);
    failed = kernels::adjust_prices(kernels::AdjustMode::Forward, dates, n,
                                    kernels::PriceColumns{raw, raw, raw, raw}, factor_rows,
                                    kernels::AdjustedColumns{},
                                    kernels::AdjustedColumns{out, scratch.data(), scratch.data(),
                                                             scratch.data()});
  }
  if (failed == kernels::kAdjustOk) return true;
  py::object date = global("pd").attr("Timestamp")(py::int_(dates[failed]));
  glue::log_error("Cant find the right fq factor for code = " + text_of(stock_code) +
                  ", date = " + text_of(date));
  return false;
}

// Keeps the rows of a stock's own read whose prices are finite.
void drop_non_finite(const py::object &stock_code, std::vector<std::int64_t> &dates,
                     std::vector<std::vector<double>> &columns) {
  const std::size_t n = dates.size();
  std::vector<const double *> prices;
  for (const auto &c : columns) prices.push_back(c.data());
  const std::vector<bool> keep = finite_rows(std::vector<std::string>(n, text_of(stock_code)), dates, prices, n);
  if (std::all_of(keep.begin(), keep.end(), [](bool k) { return k; })) return;
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    dates[k] = dates[i];
    for (auto &c : columns) c[k] = c[i];
    ++k;
  }
  dates.resize(k);
  for (auto &c : columns) c.resize(k);
}

}  // namespace

WindowColumns read_window_columns(const py::object &self, const py::object &stock_code,
                                  const py::object &start_date, const py::object &end_date,
                                  const std::string &multi_type,
                                  const std::vector<const char *> &names) {
  WindowColumns out;
  py::object tabu = self.attr("tabu");
  const BarSource *source = BarSource::current();
  if (source && source->serves(tabu, stock_code, start_date, end_date)) {
    const BarSource &s = *source;
    auto [first, end] = span_of(s.spans(), stock_code);
    bool held = true;
    for (const char *name : names) held = held && s.columns().contains(py::str(name));
    if (held) {
      out.ok = true;
      for (const char *name : names) {
        f64_array whole = f64_array::ensure(s.columns()[py::str(name)]);
        // A view of the stock's rows; it keeps the whole column alive.
        out.columns.push_back(f64_array(std::vector<py::ssize_t>{end - first},
                                        std::vector<py::ssize_t>{sizeof(double)},
                                        whole.data() + first, whole));
      }
      return out;
    }
  }
  py::object reader = py::getattr(tabu, kBarReader);
  auto flag_rows = unpack2(read_bars(multi_type, [&](const py::object &session) {
    if (session.is_none()) return reader(stock_code, start_date, end_date);
    return reader(stock_code, start_date, end_date, session);
  }));
  out.ok = truthy(flag_rows.first);
  if (!out.ok) return out;
  std::vector<std::vector<double>> columns;
  for (const char *name : names) columns.push_back(glue::to_f64_vector(flag_rows.second[py::str(name)]));
  std::vector<std::int64_t> dates = date_ticks(flag_rows.second[py::str("date")]);
  drop_non_finite(stock_code, dates, columns);
  for (auto &c : columns) out.columns.push_back(glue::f64_array(c));
  return out;
}

WindowSeries read_window_fq_closes(const py::object &self, const py::object &stock_code,
                                   const py::object &start_date, const py::object &end_date,
                                   const std::string &multi_type) {
  WindowSeries out;
  py::object tabu = self.attr("tabu");
  std::vector<std::int64_t> dates;
  std::vector<double> close;
  const BarSource *source = BarSource::current();
  const BarSource *s = source && source->serves(tabu, stock_code, start_date, end_date) ? source : nullptr;
  if (s && (s->factors().is_none() || !s->columns().contains(py::str("close")))) s = nullptr;
  if (s) {
    auto [first, end] = span_of(s->spans(), stock_code);
    const auto n = static_cast<size_t>(end - first);
    const std::int64_t *d = i64_array::ensure(s->dates()).data() + first;
    const double *raw = f64_array::ensure(s->columns()[py::str("close")]).data() + first;
    dates.assign(d, d + n);
    close.resize(n);
    if (!adjust_served(s->factors(), stock_code, dates.data(), n, raw, close.data())) return out;
  } else {
    py::object fq_reader = py::getattr(tabu, kFqReader);
    py::str fq("qfq");
    auto flag_rows = unpack2(read_bars(multi_type, [&](const py::object &session) {
      if (session.is_none()) return fq_reader(stock_code, fq, start_date, end_date);
      return fq_reader(stock_code, fq, start_date, end_date, session);
    }));
    if (!truthy(flag_rows.first)) return out;
    dates = date_ticks(flag_rows.second[py::str("date")]);
    std::vector<std::vector<double>> columns{glue::to_f64_vector(flag_rows.second[py::str("close")])};
    drop_non_finite(stock_code, dates, columns);
    close = std::move(columns[0]);
  }
  // Date order; rows of one date keep the order read.
  std::vector<size_t> order(dates.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return dates[a] < dates[b]; });
  out.ok = true;
  out.dates_ns.reserve(order.size());
  out.close.reserve(order.size());
  for (size_t i : order) {
    out.dates_ns.push_back(dates[i]);
    out.close.push_back(close[i]);
  }
  return out;
}


py::object read_table_span(const py::object &self, const char *table_name, const py::object &start,
                           const py::object &end, const std::vector<std::string> &columns) {
  py::object tabu = self.attr("tabu");
  if (!own_method(tabu, kLoader)) return tabu.attr(kLoader)(table_name, start, end);
  return tabu.attr(kLoader)(table_name, start, end, py::arg("columns") = py::cast(columns));
}

// --- CalendarSource ----------------------------------------------------------------

struct CalendarSource::State {
  py::object tabu;
  std::string table_name;
  py::object lo, hi;                 // normalised timestamps, both included
  std::vector<std::string> columns;  // those the span is read with; empty: all
  bool serve_windows = false;
  bool loaded = false;
  bool usable = false;
  py::object reader;  // the window reader as the object gives it
  py::object frame;
  py::object dates;  // the frame's dates as datetime64 values
  bool own_names = false;
  py::dict names;  // name table -> {code: name}, or (table, code) -> name
};

namespace {

thread_local CalendarSource::State *current_calendar = nullptr;

py::object day_of(const py::handle &value) {
  return global("pd").attr("Timestamp")(value).attr("normalize")();
}

bool between(const py::object &x, const py::object &lo, const py::object &hi) {
  int a = PyObject_RichCompareBool(x.ptr(), lo.ptr(), Py_GE);
  if (a < 0) throw py::error_already_set();
  int b = PyObject_RichCompareBool(x.ptr(), hi.ptr(), Py_LE);
  if (b < 0) throw py::error_already_set();
  return a == 1 && b == 1;
}

// {code: name} of a name table in one query, as getNameByTableCode finds
// each: the first row of a code, a name of "-" standing for the code itself.
py::dict names_of_table(const py::object &tabu, const std::string &name_table) {
  py::object rows = tabu.attr("loadTable")(name_table);
  py::dict out;
  if (py::len(rows) == 0) return out;
  py::list codes = rows[py::str("code")].attr("tolist")();
  py::list names = rows[py::str("name")].attr("tolist")();
  for (size_t i = 0; i < codes.size(); ++i) {
    py::str code(codes[i]);
    if (out.contains(code)) continue;
    py::object name = names[i];
    if (PyUnicode_Check(name.ptr()) && name.cast<std::string>() == "-") name = code;
    out[code] = name;
  }
  return out;
}

}  // namespace

CalendarSource::CalendarSource(const py::object &self, const std::string &table_name,
                               const py::object &lo, const py::object &hi,
                               std::vector<std::string> columns)
    : state_(std::make_shared<State>()), previous_(current_calendar) {
  State &s = *state_;
  s.tabu = self.attr("tabu");
  s.table_name = table_name;
  s.lo = day_of(lo);
  s.hi = day_of(hi);
  // A window reader replaced on the object itself reads every window; one
  // replaced on its class reads the span once, whole rows; the compiled one
  // reads only the columns a compiled ranking uses.
  s.serve_windows = py::hasattr(s.tabu, kLoader) && !replaced_on_object(s.tabu, kLoader);
  if (s.serve_windows) s.reader = py::getattr(s.tabu, kLoader);
  if (own_method(self, "update_hot_table") && own_method(self, "getTradeDayChangeRankBetweenDate") &&
      own_method(s.tabu, kLoader)) {
    s.columns = std::move(columns);
  }
  s.own_names = own_method(s.tabu, kNames) && own_method(s.tabu, "loadTable");
  current_calendar = state_.get();
}

CalendarSource::~CalendarSource() { current_calendar = previous_; }

py::object read_calendar_window(const py::object &self, const py::object &table_name,
                                const py::object &start, const py::object &end) {
  py::object tabu = self.attr("tabu");
  CalendarSource::State *state = current_calendar;
  if (!state || !state->serve_windows || !tabu.is(state->tabu) || !PyUnicode_Check(table_name.ptr()) ||
      table_name.cast<std::string>() != state->table_name) {
    return tabu.attr(kLoader)(table_name, start, end);
  }
  const py::object &read = state->reader;
  py::object s = day_of(start), e = day_of(end);
  if (!between(s, state->lo, state->hi) || !between(e, state->lo, state->hi)) {
    return read(table_name, start, end);
  }
  if (!state->loaded) {
    state->loaded = true;
    const auto &columns = state->columns;
    const bool stock_table = state->table_name.rfind("stock_trade_day", 0) == 0;
    // The stock calendar's span, with the compiled ranking's columns, from
    // the publication run's read when it holds it.
    py::object frame = py::none();
    if (stock_table && columns.size() > 2 && columns[0] == "code" && columns[1] == "date") {
      frame = run_rows(state->tabu, state->lo, state->hi,
                       std::vector<std::string>(columns.begin() + 2, columns.end()));
    }
    if (frame.is_none()) {
      frame = columns.empty() ? read(table_name, state->lo, state->hi)
                              : read(table_name, state->lo, state->hi, py::arg("columns") = py::cast(columns));
    }
    state->frame = frame;
    // A stock's bar whose prices are not finite numbers takes no place in
    // the stock rankings.
    if (state->table_name.rfind("stock_trade_day", 0) == 0 &&
        contains(state->frame.attr("columns"), py::str("close")) &&
        contains(state->frame.attr("columns"), py::str("pre_close"))) {
      state->frame = finite_bars(state->frame, {"close", "pre_close"});
    }
    state->usable = py::len(state->frame) > 0;
    if (state->usable) {
      state->dates = global("pd").attr("to_datetime")(state->frame[py::str("date")]).attr("to_numpy")();
    }
  }
  // A window without rows is read by the reader, which reports it as it does.
  if (!state->usable) return read(table_name, start, end);
  py::object mask = state->dates.attr("__ge__")(s.attr("to_datetime64")())
                        .attr("__and__")(state->dates.attr("__le__")(e.attr("to_datetime64")()));
  py::object rows = state->frame.attr("loc")[mask].attr("reset_index")(py::arg("drop") = true);
  if (py::len(rows) == 0) return read(table_name, start, end);
  return rows;
}

py::object calendar_member_name(const py::object &self, const std::string &name_table,
                                const py::object &code) {
  py::object tabu = self.attr("tabu");
  CalendarSource::State *state = current_calendar;
  if (!state || !tabu.is(state->tabu)) return tabu.attr(kNames)(name_table, code);
  if (state->own_names) {
    py::str table(name_table);
    if (!state->names.contains(table)) state->names[table] = names_of_table(tabu, name_table);
    py::dict names = state->names[table];
    py::str key(code);
    return names.contains(key) ? py::object(names[key]) : py::object(key);
  }
  py::tuple key = py::make_tuple(name_table, py::str(code));
  if (state->names.contains(key)) return state->names[key];
  py::object name = tabu.attr(kNames)(name_table, code);
  state->names[key] = name;
  return name;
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
}

}  // namespace quorvel::selvane
