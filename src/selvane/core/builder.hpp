// The result-builder frame shared by the strategy builders.
//
// A builder is a method of a strategy object that computes one or two result
// tables for the object's trade date, may store them in the day's strategy
// log, and returns them.  Every builder runs the same steps; this component
// holds them once, and a builder is written as a short sequence of calls:
//
//   BuilderFrame frame(self, "getStockProperty");
//   BuilderFrame::check_input_codes(input_codes);          // TypeError
//   std::string mode = BuilderFrame::check_multi_type(multi_type);  // ValueError
//   if (auto early = frame.begin(save_file, {"stock_trade_day"}, {k1, k2}))
//     return *early;             // refused storing, table not updated, stored entries
//   Window w = frame.window(trade_day_len);
//   py::list codes = frame.universe(input_codes, Exclusions::standard(use_st_stock));
//   py::dict names = frame.stock_names(codes);
//   BarSourcePtr bars = BarSource::open(frame, w, codes, {{"close", "high"}, false});
//   auto records = frame.fan_out("workerMethod", names, mode, workers, frame.desc(mode),
//                                BuilderFrame::standard_args(w, mode), bars);
//   py::object stock_tmp = BuilderFrame::record_frame(columns, records);
//   ... the builder's own tables ...
//   frame.store_tables(save_file, {{k1, table1}, {k2, table2}}, {{"day_len", n}, ...});
//
// Builders whose checks come in another order say so in an Opening given to
// begin(); builders that store dictionaries rather than tables use store().
// Workers read their bars through read_window_columns() and
// read_window_fq_closes() (served by the run's BarSource) or read_bars(),
// which gives a process-pool task its own engine and session and always
// releases them (core/bar_sources.hpp).
//
// Speed levers every builder can use (they change no record and no table):
//
// - One read for the whole fan-out: a BarSource (core/bar_sources.hpp)
//   opened when the builder starts and handed to fan_out().
// - A process pool gets the strategy object and the run's BarSource once per
//   worker process (pickled once, through the pool's initializer), not once
//   per task; a task carries only the worker's name and the arguments of a
//   chunk of stocks.  fan_out() does this for a worker given by name.
// - Workers hand arrays to the kernels, releasing the interpreter lock
//   through KernelRelease.  A worker over one stock's window is
//   interpreter-bound either way, so thread mode runs about as fast as
//   single; the one read above is what makes either fast.
// - A pool task that raises ends the builder: the tasks not started yet are
//   cancelled, the running ones finish, then the error reaches the caller.
//   A process task past its time limit ends the pool (see fan_out()).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::selvane {

namespace py = pybind11;

class BarSource;
using BarSourcePtr = std::shared_ptr<const BarSource>;

// The window of a builder: 'YYYYMMDD' strings, both ends included.  window()
// refuses a length below one session with ValueError.
struct Window {
  std::string start_date;
  std::string end_date;
};

enum class WindowEnd {
  // use_date when it is a session, else the previous session, announced with
  // the console line "new end_date: <date>".
  kSessionAnnounced,
  // the same without the console line (the one-session change distribution).
  kSessionQuiet,
  // use_date itself, whether or not it is a session (shareholder counts).
  kUseDate,
};

// Which stock sets leave the default universe, in the order they are joined.
struct Exclusions {
  bool delist = true;
  bool new_stocks = true;
  bool suspended = true;
  bool st = true;  // usually: unless the builder's use_st_stock is true

  static Exclusions standard(bool use_st_stock) { return {true, true, true, !use_st_stock}; }
};

// How the shortcut's info line reads.
enum class ShortcutText {
  kTable,   // "The <key> table has been updated." / "The <k1> and <k2> table ..."
  kScreen,  // "The <key>  table has been updated." (the screens' two blanks)
};

// Arguments of one worker call, built per stock in the calling thread.
using WorkerArgs = std::function<py::tuple(const py::handle &code, const py::handle &name)>;

class BuilderFrame {
 public:
  BuilderFrame(py::object self, std::string fun_name);

  const std::string &fun_name() const { return fun_name_; }
  const py::object &self() const { return self_; }

  // --- argument checks, made before any other step --------------------------
  // input_codes must be exactly a list or None: TypeError
  // "Argument 'input_codes' has incorrect type (expected list, got <type>)".
  static void check_input_codes(const py::handle &input_codes);
  // A str 'single', 'thread' or 'process' (returned), else ValueError
  // "multi_type parameter set wrong.".
  static std::string check_multi_type(const py::handle &multi_type);
  // Whole-number arguments (window lengths, row counts, depths) and real ones
  // (thresholds), each with its parameter's name: TypeError "Argument
  // '<name>' has incorrect type (expected int, got <type>)" (float for a real
  // one) before the value reaches pandas or the calendar, which would refuse
  // it in their own words, or only after the fan-out.  The values go on as
  // passed.
  using NamedArgs = std::initializer_list<std::pair<const char *, py::handle>>;
  static void check_ints(NamedArgs args);
  static void check_numbers(NamedArgs args);
  // save_file on an object that owns no strategy log file (built with
  // save_json false) is refused up front, so no work is lost at the write.
  void require_storable(bool save_file) const;

  // --- update log and stored-entry shortcut ---------------------------------
  // Whether the update log marks `data_table` updated; nothing is logged.
  bool table_updated(const std::string &data_table) const;
  // False (after the warning "Need to update database table <t> firstly.") for
  // the first table of the list that the update log does not mark updated.
  bool tables_updated(const std::vector<std::string> &need_database_tables) const;
  // Whether `log` (a strategy log) holds the entry `key` as a dict marked
  // "updated": what the stored-entry shortcut takes, and what the publication
  // run counts as stored.
  static bool entry_stored(const py::handle &log, const std::string &key);
  // The stored entries, when save_file is set, the log file existed when it
  // was loaded and every key's entry is stored (entry_stored).
  // One key gives the entry itself, several a tuple of them, in key order.
  std::optional<py::object> stored_entries(bool save_file, const std::vector<std::string> &keys,
                                           ShortcutText text = ShortcutText::kTable) const;

  // The order of the opening checks.  Every builder opens through begin();
  // the steps are the same, only their order differs between families.
  enum class Order {
    kStorableFirst,         // storable, update log, stored entries (most builders)
    kUpdateLogFirst,        // update log, storable, stored entries (hot-cold calendars)
    kStoredBeforeStorable,  // update log, stored entries, storable (the screens)
  };
  struct Opening {
    std::vector<std::string> tables;  // update-log entries the builder needs
    std::vector<std::string> keys;    // the strategy-log entries it stores
    Order order = Order::kStorableFirst;
    ShortcutText text = ShortcutText::kTable;
    std::string detail;  // of the start line
    // What the builder returns for its stored entries (default: the entries).
    std::function<py::object(const py::object &stored)> from_stored;
  };
  // The opening steps: require_storable, tables_updated (False when not),
  // stored_entries (the stored entries, through from_stored), in the order
  // asked, then log_start.  A value means the builder returns it without
  // computing.
  std::optional<py::object> begin(bool save_file, const Opening &opening) const;
  std::optional<py::object> begin(bool save_file,
                                  const std::vector<std::string> &need_database_tables,
                                  const std::vector<std::string> &keys) const;

  // --- start, window, universe ----------------------------------------------
  // "Beginning <fun_name>", or "Beginning <fun_name>: <detail>".
  void log_start(const std::string &detail = "") const;
  Window window(long long sessions, WindowEnd end = WindowEnd::kSessionAnnounced) const;
  // The same with the window length as passed: the start offset is
  // -(sessions - 1) in Python arithmetic, so a value that does not count
  // fails there with the interpreter's own error.
  Window window(const py::handle &sessions, WindowEnd end = WindowEnd::kSessionAnnounced) const;
  // input_codes when it is not empty (used as given, in its order; a value
  // that is not a list is read into one), else the listed stocks without the
  // excluded sets.
  py::list universe(const py::handle &input_codes, const Exclusions &exclusions) const;
  // The codes of the excluded sets, in the order delist, new, suspended, ST.
  py::list exclude_codes(const Exclusions &exclusions) const;
  // {code: name} over the codes, first occurrence kept, in the calling thread.
  py::dict stock_names(const py::list &update_range) const;

  // --- fan-out ----------------------------------------------------------------
  // "<fun_name>: <multi_type>"
  std::string desc(const std::string &multi_type) const;
  // Whether fan_out knows the mode: 'single', 'thread' or 'process'.  A
  // builder that runs no per-stock work for any other text asks this before
  // it fans out.
  static bool is_multi_type(const std::string &multi_type);
  // Calls the bound worker method `worker_name` once per (code, name) of
  // `update_range_dict` under a progress bar labelled `desc_name`: in this
  // thread ('single'), in a ThreadPoolExecutor or in a ProcessPoolExecutor of
  // `workers` ('thread'/'process'; `workers` goes to the pool as given, which
  // refuses what it cannot use).  `bars`, when given, is current for every
  // worker of the run.  Returns the records in the order of
  // `update_range_dict`, whatever order the tasks finish in.
  //
  // Worker processes get the strategy object once each (the pool's
  // initializer); they ignore SIGINT (Ctrl-C reaches the caller as
  // KeyboardInterrupt, the pool's workers finish their task and leave) and
  // end when the calling process ends, however it ends.  A worker that cannot
  // start (its database gone, say) fails its tasks with the real cause.  A
  // process task that runs longer than QUORVEL_WORKER_TIMEOUT seconds
  // (utils.worker_timeout, read when the fan-out starts; counted from when a
  // worker starts the task, not while it waits in the queue nor while the
  // whole run is paused: glue::TaskClock), or a pool in which no task starts
  // or ends for that long (a worker stopped as it took one), ends the pool's
  // workers (killed and reaped) and fails the builder with RunStop naming the
  // builder and the setting; a worker that has not left the pool that long
  // after the tasks are done (or after a task failed) is killed and reaped,
  // with a warning when the results are whole.  Any other multi_type is
  // refused with ValueError naming it (builders refuse it first with
  // check_multi_type).
  std::vector<py::object> fan_out(const char *worker_name, const py::dict &update_range_dict,
                                  const std::string &multi_type, const py::object &workers,
                                  const std::string &desc_name, const WorkerArgs &args,
                                  const BarSourcePtr &bars = nullptr) const;
  // The same with any callable as the worker (a function built inside the
  // builder, for example one that appends to lists the builder owns).  In
  // 'process' mode the callable must pickle.
  std::vector<py::object> fan_out(const py::object &worker, const py::dict &update_range_dict,
                                  const std::string &multi_type, const py::object &workers,
                                  const std::string &desc_name, const WorkerArgs &args,
                                  const BarSourcePtr &bars = nullptr) const;

  // (code, name, start_date, end_date, multi_type): the usual worker call.
  static WorkerArgs standard_args(const Window &window, const std::string &multi_type);

  // --- gathering and storing --------------------------------------------------
  // The one store step of the table builders: each table becomes its entry
  // (to_dict, then the meta keys in the order given; warn_shared_names first
  // when `warn_names`) and the entries are stored together.
  void store_tables(bool save_file, const std::vector<std::pair<std::string, py::object>> &tables,
                    const std::vector<std::pair<std::string, py::object>> &meta,
                    bool warn_names = true) const;
  // A table indexed by stock name becomes an entry keyed by name: when two of
  // its rows share a name, one of them is lost in the entry.  Logs a warning
  // naming the stocks' codes (from the table's `code` column) for each such
  // name; the entry's format stays as it is.
  static void warn_shared_names(const py::object &table, const std::string &key);
  // The record frame: one row per record, labels 0..n-1 in gathering order,
  // values placed by column name.
  static py::object record_frame(const std::vector<std::string> &columns,
                                 const std::vector<py::object> &records);
  // Screens gather (hit, record) pairs and keep the records of the hits.
  static std::vector<py::object> hits_only(const std::vector<py::object> &pairs);
  // entry plus meta keys in the given order.
  static py::dict with_meta(py::object entry,
                            const std::vector<std::pair<std::string, py::object>> &meta);
  // strategy_json[key] = entry for each, in order, then one dumpJsonToFile().
  // When the write raises (an entry the writer refuses, say), strategy_json
  // gets back what it held under those keys before, and the error goes on.
  // Nothing happens when save_file is false.
  void store(bool save_file, const std::vector<std::pair<std::string, py::object>> &entries) const;

 private:
  // The pool part of fan_out: results gathered in the entries' order.  With a
  // worker_name (the process-pool path) each task carries a chunk of entries
  // and calls `worker` with the name and the chunk's calls; `worker` finds the
  // method on the object its process received at its start.  Without one,
  // each task calls `worker` with one entry's arguments.  `setup`: for a
  // thread pool, each thread's initializer; for a process pool, what each
  // worker process starts with, (pickled strategy object, bar source state),
  // both None for a pool of a callable.
  std::vector<py::object> run_pool(const py::object &worker, const char *worker_name,
                                   const py::dict &update_range_dict, bool thread,
                                   const py::object &setup,
                                   const py::object &workers, const std::string &desc_name,
                                   const WorkerArgs &args) const;

  py::object self_;
  std::string fun_name_;
};

// Releases the interpreter lock around a kernel over `rows` values when the
// kernel runs long enough to pay for it.  A thread that gives the lock up
// waits for it again behind the other pool threads (up to the interpreter's
// switch interval, 5 ms), so for one stock's window of a few dozen bars,
// microseconds of work, keeping the lock is faster; market-wide arrays are
// worked without it, and other threads run meanwhile.
class KernelRelease {
 public:
  static constexpr std::size_t kMinRows = 20000;
  explicit KernelRelease(std::size_t rows) {
    if (rows >= kMinRows) release_.emplace();
  }

 private:
  std::optional<py::gil_scoped_release> release_;
};

// The module functions the process-pool workers run (installed in the module
// at set-up).
void register_fan_out_functions(py::module_ &m);

}  // namespace quorvel::selvane
