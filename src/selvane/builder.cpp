/*
 * Gives a builder the steps it shares, all through one Python strategy object (self_) and the
 * builder's name (fun_name_). Those steps are: checking arguments, reusing entries already stored
 * in the strategy log, working out a session window, choosing the stock universe, running a worker
 * per stock, shaping the records into a DataFrame, and writing entries back. stored_entries can
 * hand back an earlier result before any work is done. Otherwise window, universe and stock_names
 * prepare the (code, name) input that fan_out consumes and record_frame shapes, and store saves
 * the result. read_bars gives each process-mode read its own engine and session and releases them
 * afterwards.
 */
#include "selvane/builder.hpp"

#include "glue/args.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "selvane/pyops.hpp"
#include "selvane/selvane.hpp"

namespace quorvel::selvane {

namespace {

// Goes through Python's str(), so a date or Timestamp becomes its printed text.
std::string text_of(const py::handle &value) { return py::str(value).cast<std::string>(); }

}  // namespace

BuilderFrame::BuilderFrame(py::object self, std::string fun_name)
    : self_(std::move(self)), fun_name_(std::move(fun_name)) {}

void BuilderFrame::check_input_codes(const py::handle &input_codes) {
  // None passes the check; any other value must be a list.
  glue::require_list(input_codes, "input_codes", /*allow_none=*/true);
}

void BuilderFrame::check_multi_type(const std::string &multi_type) {
  if (multi_type != "single" && multi_type != "thread" && multi_type != "process") {
    throw py::value_error("multi_type parameter set wrong.");
  }
}

std::string BuilderFrame::check_multi_type(const py::handle &multi_type) {
  // A non-str value is refused here, before the cast, so an int raises the same value_error as a
  // wrong word rather than a cast error.
  if (!PyUnicode_Check(multi_type.ptr())) throw py::value_error("multi_type parameter set wrong.");
  std::string text = multi_type.cast<std::string>();
  check_multi_type(text);
  return text;
}

void BuilderFrame::require_storable(bool save_file) const {
  if (!save_file) return;
  // Both conditions are needed: save_json must be truthy and the object must have a load_json_file
  // attribute.
  if (truthy(self_.attr("save_json")) && py::hasattr(self_, "load_json_file")) return;
  throw py::value_error(fun_name_ +
                        ": save_file=True needs a strategy object built with save_json=True; "
                        "this object has no strategy log file to write.");
}

// Stops at the first table that is missing from update_json or whose "updated" flag is falsy, and
// warns about that table only. An empty list returns true.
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

std::optional<py::object> BuilderFrame::stored_entries(bool save_file,
                                                       const std::vector<std::string> &keys,
                                                       ShortcutText text) const {
  // A shortcut is taken only when saving is asked for, keys are given, a strategy file exists, and
  // every key holds an entry flagged "updated". In every other case nullopt sends the caller on to
  // compute.
  if (!save_file || keys.empty()) return std::nullopt;
  if (!truthy(self_.attr("has_strategy_file"))) return std::nullopt;
  py::object log = self_.attr("strategy_json");
  // The first key is tested before anything is built, so a log that has never held this builder
  // costs one lookup.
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
  // With keys {"a","b"} the message is "The a and b table has been updated.". kScreen puts two
  // spaces before "table".
  std::string message = "The " + keys[0];
  for (size_t i = 1; i < keys.size(); ++i) message += " and " + keys[i];
  message += text == ShortcutText::kScreen ? "  table has been updated." : " table has been updated.";
  glue::log_info(message);
  // A single key returns its entry itself; several keys return a tuple in key order.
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
  // kUseDate keeps use_date as the end even on a non-session day. Otherwise a non-session use_date
  // moves back to the previous session, printed as %Y%m%d.
  if (end == WindowEnd::kUseDate || truthy(calendar.attr("is_session")(use_date))) {
    w.end_date = text_of(use_date);
  } else {
    w.end_date = text_of(
        calendar.attr("date_to_session")(use_date, "previous").attr("strftime")("%Y%m%d"));
    if (end == WindowEnd::kSessionAnnounced) glue::print("new end_date: ", w.end_date);
  }
  // -(sessions - 1)
  PyObject *less_one = PyNumber_Subtract(sessions.ptr(), py::int_(1).ptr());
  // A null result carries the Python error, which error_already_set passes on.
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
  // Iterating a dict yields its keys, so dict attributes add their codes. A code can be added
  // twice, which is harmless because universe turns the list into a set.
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
    // An exact list is returned as the same object, not a copy, so changing the result changes the
    // caller's list. Other iterables are copied into a new list.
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
  // Calls the lookup once per code. A repeated code keeps one dict key, holding the last lookup.
  for (auto code : update_range) out[code] = lookup(code);
  return out;
}

std::string BuilderFrame::desc(const std::string &multi_type) const {
  return fun_name_ + ": " + multi_type;
}

WorkerArgs BuilderFrame::standard_args(const Window &window, const std::string &multi_type) {
  // Captures window and multi_type by value, so the returned closure stays valid after the
  // caller's copies are gone.
  return [window, multi_type](const py::handle &code, const py::handle &name) {
    return py::make_tuple(code, name, window.start_date, window.end_date, multi_type);
  };
}

std::vector<py::object> BuilderFrame::fan_out(const char *worker_name,
                                              const py::dict &update_range_dict,
                                              const std::string &multi_type, const py::object &workers,
                                              const std::string &desc_name,
                                              const WorkerArgs &args) const {
  // An unknown multi_type returns no records without even looking up the worker attribute.
  if (multi_type != "single" && multi_type != "thread" && multi_type != "process") return {};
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

  // Single mode runs each worker in this thread, so records follow the dict's order.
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

  // In pool modes records come back in completion order, not in dict order.
  py::object executor_class = global(thread ? "ThreadPoolExecutor" : "ProcessPoolExecutor");
  py::object pool = executor_class(py::arg("max_workers") = workers);
  // Leaving the pool waits for every task on every path, as leaving a `with`
  // block does; a task's exception then reaches the builder's caller.
  glue::ContextGuard entered(pool);
  py::list futures;
  for (auto item : update_range_dict) {
    py::object submit = pool.attr("submit");
    futures.append(submit(worker, *args(item.first, item.second)));
  }
  py::object bar = tqdm(global("as_completed")(futures), py::arg("desc") = desc_name,
                        py::arg("total") = py::int_(py::len(futures)));
  try {
    // result() re-raises the worker's exception in this thread.
    for (auto future : bar) records.push_back(future.attr("result")());
  } catch (...) {
    bar.attr("close")();
    throw;
  }
  // On success the pool is left here explicitly, so waiting for tasks and shutting down happen
  // before the records are returned.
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
  // No records gives a zero-row frame that still has the named columns.
  if (records.empty()) return pd.attr("DataFrame")(py::arg("columns") = cols);
  return pd.attr("DataFrame")(rows, py::arg("columns") = cols);
}

std::vector<py::object> BuilderFrame::hits_only(const std::vector<py::object> &pairs) {
  std::vector<py::object> out;
  for (const auto &p : pairs) {
    // Each pair is (hit flag, record); only records whose flag is truthy are kept.
    auto hit_record = unpack2(p);
    if (truthy(hit_record.first)) out.push_back(hit_record.second);
  }
  return out;
}

py::dict BuilderFrame::with_meta(py::object entry,
                                 const std::vector<std::pair<std::string, py::object>> &meta) {
  if (!PyDict_Check(entry.ptr())) throw py::type_error("a stored entry must be a dict");
  // Borrowed, not copied, so the meta keys are written into the caller's entry itself. Existing
  // keys are overwritten.
  py::dict out = py::reinterpret_borrow<py::dict>(entry);
  for (const auto &kv : meta) out[py::str(kv.first)] = kv.second;
  return out;
}

void BuilderFrame::store(bool save_file,
                         const std::vector<std::pair<std::string, py::object>> &entries) const {
  if (!save_file) return;
  py::object log = self_.attr("strategy_json");
  // Later entries overwrite earlier ones with the same key. The file is written once, after all
  // entries are set.
  for (const auto &kv : entries) log[py::str(kv.first)] = kv.second;
  self_.attr("dumpJsonToFile")();
}

py::object read_bars(const std::string &multi_type,
                     const std::function<py::object(const py::object &session)> &read) {
  // Outside process mode the read gets None and uses its usual connection; only process mode opens
  // its own engine and session.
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
  // On the success path a release failure propagates and the rows are lost.
  release();
  return rows;
}

}  // namespace quorvel::selvane
