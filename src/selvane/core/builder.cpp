#include "selvane/core/builder.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "kernels/adjust.hpp"

#include "glue/args.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyfunction.hpp"
#include "glue/pyutil.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"

namespace quorvel::selvane {

py::object own_method(const py::object &obj, const char *name) {
  py::object cls = py::type::of(obj);
  py::object func = py::getattr(cls, name, py::none());
  if (func.is_none() || PyFunction_Check(func.ptr())) return py::none();
  py::dict instance = py::getattr(obj, "__dict__", py::dict());
  if (instance.contains(name)) return py::none();
  return func;
}

namespace {

std::string text_of(const py::handle &value) { return py::str(value).cast<std::string>(); }

const char *const kBarReader = "getStockTradeDayInfoSqlalchemy";
const char *const kFqReader = "getStockTradeDayInfoFq";

// --- one read per fan-out ------------------------------------------------------
//
// Open WindowBars scopes, touched only with the interpreter lock held.  In a
// process-pool worker the scopes of the calling process are installed by the
// pool's initializer and live as long as the worker process (the pool's).

struct BarsScope {
  long id = 0;
  py::object tabu;    // the database object whose reads this serves
  py::object reader;  // the reader function those reads must resolve to
  std::string start_date;
  std::string end_date;
  py::object bars;    // the window's bars, sorted by code (stable), index 0..n-1
  py::dict spans;     // code -> (first row, end row) in `bars`
  // With adjusted reads: code -> (status, dates ns, qfq, hfq) of the stock's
  // factor rows, newest first (status 1), or (2,) for unit factors only;
  // None without them.
  py::object factors = py::none();
  // Float columns of `bars` as contiguous float64 arrays, made on first use.
  py::dict columns;
};

// Held by shared pointers: a worker keeps the scope it serves from alive
// even while another thread opens or closes a scope.
using ScopePtr = std::shared_ptr<BarsScope>;

std::vector<ScopePtr> &scopes() {
  static auto *open = new std::vector<ScopePtr>();  // never destroyed: outlives the interpreter
  return *open;
}

long next_scope_id() {
  static long last = 0;
  return ++last;
}

// The scope that serves `reader` (as resolved through the object now) for
// this window, or null.
ScopePtr scope_for(const py::object &tabu, const py::object &reader,
                           const std::string &start_date, const std::string &end_date) {
  if (scopes().empty()) return nullptr;
  const std::vector<ScopePtr> open = scopes();  // a copy: lookups below may run Python
  py::object func = py::getattr(reader, "__func__", py::none());
  py::object bound = py::getattr(reader, "__self__", py::none());
  for (const auto &scope : open) {
    if (scope->tabu.is(tabu) && bound.is(tabu) && func.is(scope->reader) &&
        scope->start_date == start_date && scope->end_date == end_date) {
      return scope;
    }
  }
  return nullptr;
}

void install_scope(BarsScope scope) {
  scopes().push_back(std::make_shared<BarsScope>(std::move(scope)));
}

// The state a process-pool worker receives once: the pickled strategy object
// and the open scopes of that object.
py::object &worker_strategy() {
  static auto *held = new py::object();
  return *held;
}

std::pair<py::object, py::tuple> process_initializer(const py::object &self) {
  py::object blob = py::module_::import("pickle").attr("dumps")(self);
  py::list shared;
  py::object tabu = self.attr("tabu");
  for (const auto &scope : std::vector<ScopePtr>(scopes())) {
    if (!scope->tabu.is(tabu)) continue;
    shared.append(
        py::make_tuple(scope->start_date, scope->end_date, scope->bars, scope->spans, scope->factors));
  }
  return {global("_fan_out_worker_init"), py::make_tuple(blob, shared)};
}

void fan_out_worker_init(py::bytes blob, py::list shared) {
  py::object obj = py::module_::import("pickle").attr("loads")(blob);
  worker_strategy() = obj;
  py::object tabu = obj.attr("tabu");
  py::object reader = own_method(tabu, kBarReader);
  if (reader.is_none()) return;
  for (auto item : shared) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(item);
    BarsScope scope;
    scope.id = next_scope_id();
    scope.tabu = tabu;
    scope.reader = reader;
    scope.start_date = t[0].cast<std::string>();
    scope.end_date = t[1].cast<std::string>();
    scope.bars = t[2];
    scope.spans = t[3];
    scope.factors = t[4];
    install_scope(std::move(scope));
  }
}

py::object fan_out_worker_call(py::str worker_name, py::args args) {
  if (!worker_strategy()) throw std::runtime_error("no strategy object in this worker process");
  return worker_strategy().attr(worker_name)(*args);
}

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

std::optional<py::object> BuilderFrame::begin(bool save_file,
                                              const std::vector<std::string> &need_database_tables,
                                              const std::vector<std::string> &keys) const {
  require_storable(save_file);
  if (!tables_updated(need_database_tables)) return py::object(py::bool_(false));
  if (auto stored = stored_entries(save_file, keys)) return stored;
  log_start();
  return std::nullopt;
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
                                              const std::string &desc_name,
                                              const WorkerArgs &args) const {
  if (multi_type != "single" && multi_type != "thread" && multi_type != "process") return {};
  if (multi_type == "process") {
    return run_pool(py::object(global("_fan_out_worker_call")), worker_name, update_range_dict,
                    false, process_initializer(self_), workers, desc_name, args);
  }
  return fan_out(py::object(self_.attr(worker_name)), update_range_dict, multi_type, workers,
                 desc_name, args);
}

std::vector<py::object> BuilderFrame::fan_out(const py::object &worker,
                                              const py::dict &update_range_dict,
                                              const std::string &multi_type, const py::object &workers,
                                              const std::string &desc_name,
                                              const WorkerArgs &args) const {
  std::vector<py::object> records;
  const bool thread = multi_type == "thread";
  const bool process = multi_type == "process";
  if (multi_type != "single" && !thread && !process) return records;

  py::object tqdm = global("tqdm");
  const auto total = py::int_(py::len(update_range_dict));
  records.reserve(py::len(update_range_dict));

  if (!thread && !process) {
    py::object bar = tqdm(update_range_dict.attr("items")(), py::arg("desc") = desc_name,
                          py::arg("total") = total);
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

  return run_pool(worker, nullptr, update_range_dict, thread,
                  std::pair<py::object, py::tuple>(py::object(), py::tuple()), workers, desc_name,
                  args);
}

std::vector<py::object> BuilderFrame::run_pool(const py::object &worker, const char *worker_name,
                                               const py::dict &update_range_dict, bool thread,
                                               const std::pair<py::object, py::tuple> &initializer,
                                               const py::object &workers,
                                               const std::string &desc_name,
                                               const WorkerArgs &args) const {
  std::vector<py::object> records;
  records.reserve(py::len(update_range_dict));
  py::object tqdm = global("tqdm");
  py::object executor_class = global(thread ? "ThreadPoolExecutor" : "ProcessPoolExecutor");
  py::object pool = initializer.first
                        ? executor_class(py::arg("max_workers") = workers,
                                         py::arg("initializer") = initializer.first,
                                         py::arg("initargs") = initializer.second)
                        : executor_class(py::arg("max_workers") = workers);
  // Leaving the pool waits for every task on every path, as leaving a `with`
  // block does.
  glue::ContextGuard entered(pool);
  try {
    py::list futures;
    py::object submit = pool.attr("submit");
    for (auto item : update_range_dict) {
      py::tuple call = args(item.first, item.second);
      if (worker_name) {
        // The task names the worker method of the object its process holds.
        py::tuple named(call.size() + 1);
        named[0] = py::str(worker_name);
        for (size_t i = 0; i < call.size(); ++i) named[i + 1] = call[i];
        call = named;
      }
      futures.append(submit(worker, *call));
    }
    py::object bar = tqdm(global("as_completed")(futures), py::arg("desc") = desc_name,
                          py::arg("total") = py::int_(py::len(futures)));
    try {
      for (auto future : bar) records.push_back(future.attr("result")());
    } catch (...) {
      bar.attr("close")();
      throw;
    }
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

}  // namespace quorvel::selvane

namespace quorvel::selvane {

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

using i64_array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using f64_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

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

WindowBars::WindowBars(const BuilderFrame &frame, const Window &window,
                       const std::string &multi_type, const py::list &update_range,
                       bool adjusted) {
  if (multi_type != "single" && multi_type != "thread" && multi_type != "process") return;
  // Reading the whole market's window pays off once the universe is a good
  // share of the market; a few named stocks are read one by one.
  if (update_range.size() == 0) return;
  const size_t listed = py::len(frame.self().attr("stock_code_name"));
  if (update_range.size() * 4 < listed) return;
  py::object tabu = frame.self().attr("tabu");
  py::object reader = own_method(tabu, kBarReader);
  if (reader.is_none()) return;
  if (adjusted && own_method(tabu, kFqReader).is_none()) return;
  auto read = unpack2(py::getattr(tabu, kBarReader)("", window.start_date, window.end_date));
  if (!truthy(read.first)) return;
  py::object bars = read.second;
  bars = bars[bars[py::str("code")].attr("isin")(update_range)];
  bars = bars.attr("sort_values")(py::arg("by") = "code", py::arg("kind") = "stable")
             .attr("reset_index")(py::arg("drop") = true);
  BarsScope scope;
  py::list codes = bars[py::str("code")].attr("tolist")();
  const size_t n = codes.size();
  size_t first = 0;
  for (size_t i = 1; i <= n; ++i) {
    if (i == n || !py::object(codes[i]).equal(codes[first])) {
      scope.spans[codes[first]] = py::make_tuple(first, i);
      first = i;
    }
  }
  scope.id = next_scope_id();
  scope.tabu = tabu;
  scope.reader = reader;
  scope.start_date = window.start_date;
  scope.end_date = window.end_date;
  scope.bars = bars;
  if (adjusted) scope.factors = factor_rows_of(update_range);
  id_ = scope.id;
  install_scope(std::move(scope));
}

WindowBars::~WindowBars() {
  if (!id_) return;
  auto &open = scopes();
  for (auto it = open.begin(); it != open.end(); ++it) {
    if ((*it)->id == id_) {
      ScopePtr closing = *it;  // released after the erase, outside the vector
      open.erase(it);
      break;
    }
  }
}

py::object read_window_bars(const py::object &self, const py::object &stock_code,
                            const py::object &start_date, const py::object &end_date,
                            const std::string &multi_type) {
  py::object tabu = self.attr("tabu");
  py::object reader = py::getattr(tabu, kBarReader);
  if (PyUnicode_Check(start_date.ptr()) && PyUnicode_Check(end_date.ptr())) {
    ScopePtr scope = scope_for(tabu, reader, start_date.cast<std::string>(),
                                       end_date.cast<std::string>());
    if (scope && scope->spans.contains(stock_code)) {
      py::tuple span = scope->spans[stock_code];
      py::object rows = scope->bars.attr("iloc")[py::slice(span[0].cast<py::ssize_t>(),
                                                            span[1].cast<py::ssize_t>(), 1)];
      return py::make_tuple(py::bool_(true),
                            rows.attr("reset_index")(py::arg("drop") = true));
    }
  }
  return read_bars(multi_type, [&](const py::object &session) {
    if (session.is_none()) return reader(stock_code, start_date, end_date);
    return reader(stock_code, start_date, end_date, session);
  });
}

namespace {

// The open adjusted scope that serves a 'qfq' read of this stock and window
// through the object's own readers, or null.
ScopePtr fq_scope_for(const py::object &tabu, const py::object &stock_code, const py::object &fq,
                        const py::object &start_date, const py::object &end_date) {
  if (!PyUnicode_Check(start_date.ptr()) || !PyUnicode_Check(end_date.ptr()) ||
      !PyUnicode_Check(fq.ptr()) || fq.cast<std::string>() != "qfq" ||
      own_method(tabu, kFqReader).is_none()) {
    return nullptr;
  }
  ScopePtr scope = scope_for(tabu, py::getattr(tabu, kBarReader), start_date.cast<std::string>(),
                             end_date.cast<std::string>());
  if (!scope || scope->factors.is_none() || !scope->spans.contains(stock_code)) return nullptr;
  return scope;
}

// A cached whole column of a scope's bars: float64 values, or for `date`
// int64 nanoseconds.
py::object scope_column(BarsScope &scope, const char *name) {
  py::str key(name);
  if (!scope.columns.contains(key)) {
    py::object column = scope.bars[key];
    if (std::string(name) == "date") {
      scope.columns[key] = i64_array::ensure(
          column.attr("to_numpy")(py::arg("dtype") = "datetime64[ns]").attr("view")("int64"));
    } else {
      scope.columns[key] = glue::as_f64(column);
    }
  }
  return scope.columns[key];
}

// Divides the stock's served prices by the forward factor in force on each
// bar's date.  `raw` and `out` hold the same number of columns (1 to 4).
// False, after the reader's own error line, when the stock has no factor
// rows or a bar's factor is unusable.
bool adjust_served(const BarsScope &scope, const py::object &stock_code, const std::int64_t *dates,
                   std::size_t n, const std::vector<const double *> &raw,
                   const std::vector<double *> &out) {
  py::dict factors = scope.factors;
  if (!factors.contains(stock_code)) {
    glue::log_error("Cant find fq factor for code = " + text_of(stock_code));
    return false;
  }
  py::tuple rows = factors[stock_code];
  if (rows[0].cast<int>() == 2) {
    for (size_t c = 0; c < raw.size(); ++c) std::copy(raw[c], raw[c] + n, out[c]);
    return true;
  }
  i64_array fdates = i64_array::ensure(rows[1]);
  f64_array fqfq = f64_array::ensure(rows[2]);
  f64_array fhfq = f64_array::ensure(rows[3]);
  const kernels::FactorRows factor_rows{fdates.data(), fqfq.data(), fhfq.data(),
                                        static_cast<size_t>(fdates.size())};
  // Unused price slots repeat the last column into scratch space.
  std::vector<double> scratch(raw.size() < 4 ? n : 0);
  auto in = [&](size_t c) { return raw[std::min(c, raw.size() - 1)]; };
  auto to = [&](size_t c) { return c < out.size() ? out[c] : scratch.data(); };
  std::ptrdiff_t failed;
  {
    KernelRelease nogil(n);
    failed = kernels::adjust_prices(kernels::AdjustMode::Forward, dates, n,
                                    kernels::PriceColumns{in(0), in(1), in(2), in(3)},
                                    factor_rows, kernels::AdjustedColumns{},
                                    kernels::AdjustedColumns{to(0), to(1), to(2), to(3)});
  }
  if (failed == kernels::kAdjustOk) return true;
  py::object date = global("pd").attr("Timestamp")(py::int_(dates[failed]));
  glue::log_error("Cant find the right fq factor for code = " + text_of(stock_code) +
                  ", date = " + text_of(date));
  return false;
}

}  // namespace

py::object read_window_fq_bars(const py::object &self, const py::object &stock_code,
                               const py::object &fq, const py::object &start_date,
                               const py::object &end_date, const std::string &multi_type) {
  py::object tabu = self.attr("tabu");
  ScopePtr scope = fq_scope_for(tabu, stock_code, fq, start_date, end_date);
  if (!scope) {
    py::object fq_reader = py::getattr(tabu, kFqReader);
    return read_bars(multi_type, [&](const py::object &session) {
      if (session.is_none()) return fq_reader(stock_code, fq, start_date, end_date);
      return fq_reader(stock_code, fq, start_date, end_date, session);
    });
  }
  py::tuple span = scope->spans[stock_code];
  const auto first = span[0].cast<py::ssize_t>(), end = span[1].cast<py::ssize_t>();
  const auto n = static_cast<size_t>(end - first);
  py::object bars = scope->bars.attr("iloc")[py::slice(first, end, 1)]
                        .attr("reset_index")(py::arg("drop") = true);
  static const char *const kPrices[4] = {"open", "high", "low", "close"};
  std::vector<const double *> raw;
  std::vector<double *> out;
  py::array_t<double> adjusted[4];
  for (int c = 0; c < 4; ++c) {
    raw.push_back(f64_array::ensure(scope_column(*scope, kPrices[c])).data() + first);
    adjusted[c] = py::array_t<double>(static_cast<py::ssize_t>(n));
    out.push_back(adjusted[c].mutable_data());
  }
  const std::int64_t *dates = i64_array::ensure(scope_column(*scope, "date")).data() + first;
  if (!adjust_served(*scope, stock_code, dates, n, raw, out)) {
    return py::make_tuple(py::bool_(false), global("pd").attr("DataFrame")());
  }
  // Replaced in place by position (an item assignment made from C++ would
  // trip pandas' chained-assignment check).
  py::object columns = bars.attr("columns");
  for (int c = 0; c < 4; ++c) {
    bars.attr("isetitem")(columns.attr("get_loc")(kPrices[c]), adjusted[c]);
  }
  return py::make_tuple(py::bool_(true), bars);
}

WindowSeries read_window_fq_closes(const py::object &self, const py::object &stock_code,
                                   const py::object &start_date, const py::object &end_date,
                                   const std::string &multi_type) {
  WindowSeries out;
  py::object tabu = self.attr("tabu");
  py::str fq("qfq");
  std::vector<std::int64_t> dates;
  std::vector<double> close;
  if (ScopePtr scope = fq_scope_for(tabu, stock_code, fq, start_date, end_date)) {
    py::tuple span = scope->spans[stock_code];
    const auto first = span[0].cast<py::ssize_t>(), end = span[1].cast<py::ssize_t>();
    const auto n = static_cast<size_t>(end - first);
    const std::int64_t *d = i64_array::ensure(scope_column(*scope, "date")).data() + first;
    const double *raw = f64_array::ensure(scope_column(*scope, "close")).data() + first;
    dates.assign(d, d + n);
    close.resize(n);
    if (!adjust_served(*scope, stock_code, dates.data(), n, {raw}, {close.data()})) return out;
  } else {
    auto flag_rows =
        unpack2(read_window_fq_bars(self, stock_code, fq, start_date, end_date, multi_type));
    if (!truthy(flag_rows.first)) return out;
    i64_array d = i64_array::ensure(flag_rows.second[py::str("date")]
                                        .attr("to_numpy")(py::arg("dtype") = "datetime64[ns]")
                                        .attr("view")("int64"));
    auto c = glue::as_f64(flag_rows.second[py::str("close")]);
    dates.assign(d.data(), d.data() + d.size());
    close.assign(c.data(), c.data() + c.size());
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

WindowColumns read_window_columns(const py::object &self, const py::object &stock_code,
                                  const py::object &start_date, const py::object &end_date,
                                  const std::string &multi_type,
                                  const std::vector<const char *> &names) {
  WindowColumns out;
  py::object tabu = self.attr("tabu");
  ScopePtr scope;
  if (PyUnicode_Check(start_date.ptr()) && PyUnicode_Check(end_date.ptr())) {
    scope = scope_for(tabu, py::getattr(tabu, kBarReader), start_date.cast<std::string>(),
                      end_date.cast<std::string>());
  }
  if (scope && scope->spans.contains(stock_code)) {
    py::tuple span = scope->spans[stock_code];
    const auto first = span[0].cast<py::ssize_t>(), end = span[1].cast<py::ssize_t>();
    out.ok = true;
    for (const char *name : names) {
      py::str key(name);
      if (!scope->columns.contains(key)) scope->columns[key] = glue::as_f64(scope->bars[key]);
      f64_array whole = f64_array::ensure(scope->columns[key]);
      // A view of the stock's rows; it keeps the whole column alive.
      out.columns.push_back(f64_array(std::vector<py::ssize_t>{end - first},
                                      std::vector<py::ssize_t>{sizeof(double)},
                                      whole.data() + first, whole));
    }
    return out;
  }
  auto flag_rows = unpack2(read_window_bars(self, stock_code, start_date, end_date, multi_type));
  out.ok = truthy(flag_rows.first);
  if (!out.ok) return out;
  for (const char *name : names) out.columns.push_back(glue::as_f64(flag_rows.second[py::str(name)]));
  return out;
}

void register_fan_out_functions(py::module_ &m) {
  glue::def_pyfunction(m, "_fan_out_worker_init",
                       "Process-pool worker start: receives the strategy object (pickled once) and "
                       "the fan-out's shared window of bars.",
                       py::dict(), &fan_out_worker_init, py::arg("blob"), py::arg("shared"));
  glue::def_pyfunction(m, "_fan_out_worker_call",
                       "Process-pool task: calls the named worker method of the worker's strategy "
                       "object.",
                       py::dict(), &fan_out_worker_call, py::arg("worker_name"));
}

}  // namespace quorvel::selvane
