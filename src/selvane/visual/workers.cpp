#include "selvane/visual/workers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "glue/files.hpp"
#include "glue/processes.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "glue/signals.hpp"
#include "selvane/core/selvane.hpp"
#include "selvane/visual/figure.hpp"

namespace quorvel::selvane::visual {

namespace {

constexpr const char *kTimeoutSetting = "QUORVEL_FIGURE_TIMEOUT";

// Exit statuses of a worker that could not hand its outcome back.
constexpr int kOrphaned = 70;
constexpr int kNoOutcome = 71;
constexpr int kFullDisk = 72;  // its outcome file's disk (the temporary folder's) is full

std::string call_label(const FigureCall &call) { return call.method + glue::text_of(call.args); }

// ------------------------------------------------------------------ the worker side

// Stands in for utils.logger in a worker: each logging call is kept as
// (method, args, kwargs) for the caller to make on its own logger; anything
// else is the real logger's.
py::object recording_logger(const py::object &real, const py::list &calls) {
  py::object cls = py::module_::import("builtins").attr("type")("FigureWorkerLogger",
                                                                 py::make_tuple(), py::dict());
  glue::def_method(cls, "__getattr__", [real, calls](py::object, py::str name) -> py::object {
    static const char *const kLevels[] = {"debug", "info",      "warning",  "warn",
                                          "error", "exception", "critical", "log"};
    std::string level = name.cast<std::string>();
    if (std::find(std::begin(kLevels), std::end(kLevels), level) == std::end(kLevels)) return real.attr(name);
    return py::cpp_function([sink = py::list(calls), level](py::args args, py::kwargs kwargs) mutable {
      sink.append(py::make_tuple(level, args, kwargs));
    });
  });
  return cls();
}

// {key: strategy_img_path} of every entry that has one.
py::dict image_records(const py::object &self) {
  py::dict records;
  py::str img("strategy_img_path");
  py::object log = self.attr("strategy_json");
  for (py::handle key : log) {
    py::object entry = log[key];
    if (py::isinstance<py::dict>(entry) && entry.contains(img)) {
      records[key] = py::module_::import("copy").attr("deepcopy")(entry[img]);
    }
  }
  return records;
}

// The records that differ from `before`: [(key, present, value)].
py::list changed_records(const py::object &self, const py::dict &before) {
  py::list changes;
  py::dict after = image_records(self);
  for (auto item : after) {
    if (!before.contains(item.first) || !py::object(before[item.first]).equal(item.second)) {
      changes.append(py::make_tuple(item.first, true, item.second));
    }
  }
  for (auto item : before) {
    if (!after.contains(item.first)) changes.append(py::make_tuple(item.first, false, py::none()));
  }
  return changes;
}

// Runs one call and writes its pickled outcome to `file`.
void draw_in_worker(const py::object &self, const FigureCall &call, const py::object &file) {
  py::module_ sys = py::module_::import("sys");
  py::module_ io = py::module_::import("io");
  py::module_ pickle = py::module_::import("pickle");
  py::object utils = glue::utils();

  begin_image_capture();
  py::list log_calls;
  py::object out = io.attr("StringIO")();
  py::object err = io.attr("StringIO")();
  sys.attr("stdout") = out;
  sys.attr("stderr") = err;
  utils.attr("logger") = recording_logger(utils.attr("logger"), log_calls);

  py::dict outcome;
  py::dict before = image_records(self);
  try {
    outcome["result"] = self.attr(call.method)(*call.args);
  } catch (py::error_already_set &e) {
    outcome["result"] = py::none();
    py::object tb = e.trace() ? py::object(e.trace()) : py::object(py::none());
    py::object trace = py::module_::import("traceback").attr("format_exception")(e.type(), e.value(), tb);
    outcome["trace"] = py::str("").attr("join")(trace);
    outcome["error_type"] = py::str(py::handle(e.type()).attr("__qualname__"));
    outcome["error_text"] = py::str(e.value());
    try {
      outcome["error"] = pickle.attr("dumps")(e.value());
    } catch (py::error_already_set &) {
      outcome["error"] = py::none();
    }
  }
  outcome["records"] = changed_records(self, before);
  outcome["images"] = captured_images();
  outcome["log"] = log_calls;
  outcome["stdout"] = out.attr("getvalue")();
  outcome["stderr"] = err.attr("getvalue")();

  py::bytes data;
  try {
    data = pickle.attr("dumps")(outcome, -1);
  } catch (py::error_already_set &e) {
    // A result or a logged argument that does not pickle: the call failed
    // as far as the caller can tell.
    outcome["result"] = py::none();
    outcome["log"] = py::list();
    outcome["error"] = py::none();
    outcome["error_type"] = py::str("RuntimeError");
    outcome["error_text"] = py::str("the outcome of " + call_label(call) +
                                    " cannot be handed back from its worker process: " +
                                    glue::text_of(e.value()));
    outcome["trace"] = py::str("");
    data = pickle.attr("dumps")(outcome, -1);
  }
  file.attr("write")(data);
  file.attr("flush")();
}

// The drawing slots of one dispatch: a pipe holding one byte per process
// allowed to draw at once.  A worker takes a byte before it draws and puts it
// back once its outcome is handed over, so the workers keep the limit among
// themselves, without the caller, which may be drawing a figure of its own
// meanwhile.  A worker that dies holding a byte has it put back by the caller
// when it reaps the worker (a dead worker's byte may so be put back twice: one
// process more may draw then, on a dispatch that fails at that worker anyway).
struct Slots {
  int take = -1;
  int give = -1;
};

void take_slot(const Slots &slots) {
  char token;
  ssize_t n;
  while ((n = ::read(slots.take, &token, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) throw std::runtime_error("figure worker: no drawing slot");
}

void give_slot(const Slots &slots) {
  const char token = 0;
  while (::write(slots.give, &token, 1) < 0 && errno == EINTR) {
  }
}

// The figure's time limit counts from when its worker took its slot (task
// `task` of `clock`) until it has handed its outcome over.
[[noreturn]] void worker_main(const py::object &self, const FigureCall &call, const py::object &file,
                              pid_t parent, const Slots &slots, const glue::TaskClock &clock, size_t task) {
  int status = kNoOutcome;
  try {
    glue::become_worker_of(parent, kOrphaned);
    take_slot(slots);
    glue::TaskClock::start(clock.address(), task);
    // What the caller left for its collector (a database connection in a
    // reference cycle, say) is the caller's to finalise: the worker's
    // collector only looks at what the worker makes.
    py::module_::import("gc").attr("freeze")();
    draw_in_worker(self, call, file);
    glue::TaskClock::end(clock.address(), task);
    give_slot(slots);
    status = 0;
  } catch (py::error_already_set &e) {
    const py::object number = e.matches(PyExc_OSError) ? py::object(e.value().attr("errno")) : py::none();
    if (!number.is_none() && (number.cast<int>() == ENOSPC || number.cast<int>() == EDQUOT)) status = kFullDisk;
  } catch (...) {
  }
  // No exit handlers, no destructors, no flushing of the caller's buffers:
  // all of those belong to the caller.
  _exit(status);
}

// ------------------------------------------------------------------ the caller side

struct Worker {
  pid_t pid = -1;
  int done_fd = -1;         // read end of a pipe whose write end only the worker holds:
                            // it reads as ended when the worker has
  py::object outcome_file;  // unnamed temporary file the worker writes its outcome to
  bool exited = false;
  int status = 0;
  const char *overdue = nullptr;  // why the caller ended it, when it did
};

// Every call not drawn in the caller gets its worker at once (start_all); the
// workers take turns through the drawing slots.
class Workers {
 public:
  Workers(const py::object &self, const std::vector<FigureCall> &calls, long limit, double timeout)
      : self_(self), calls_(calls), clock_(calls.size(), timeout) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot start the figure workers: no pipe");
    slots_ = {fds[0], fds[1]};
    // The limit is at most the number of worker calls (a few dozen), far
    // below a pipe's capacity.
    for (long k = 0; k < limit; ++k) give_slot(slots_);
  }
  // Ends the workers still running.  The outcome files not taken (a stage
  // that failed at an earlier figure) are closed here rather than left to the
  // collector, which would warn about each; the exception under way, if any,
  // goes on as it was.
  ~Workers() {
    py::error_scope under_way;
    for (auto &[i, worker] : workers_) {
      if (!worker.exited) {
        glue::signal_child(worker.pid, SIGKILL);
        reap(worker);
      }
      if (!worker.outcome_file) continue;
      try {
        worker.outcome_file.attr("close")();
      } catch (...) {
      }
      worker.outcome_file = py::object();
    }
    ::close(slots_.take);
    ::close(slots_.give);
  }

  void start_all() {
    for (size_t i = 0; i < calls_.size(); ++i) {
      if (!calls_[i].in_parent) start(i);
    }
  }

  // Waits for the worker of call `i` to end and gives its outcome.
  py::dict outcome(size_t i) {
    Worker &worker = workers_.at(i);
    free_since_ = NAN;
    while (!worker.exited) {
      wait_some();
      end_overdue(i);
    }
    py::object file = worker.outcome_file;
    file.attr("seek")(0);
    py::bytes data = file.attr("read")();
    file.attr("close")();
    worker.outcome_file = py::object();
    if (worker.overdue) {
      std::ostringstream limit;
      limit << clock_.limit();
      glue::raise_run_stop("the worker process drawing " + call_label(calls_[i]) + " " + worker.overdue +
                           " within " + kTimeoutSetting + " (" + limit.str() + " s) and was ended");
    }
    if (py::len(data) == 0 || worker.status != 0) {
      if (WIFEXITED(worker.status) && WEXITSTATUS(worker.status) == kFullDisk) {
        glue::raise_full_disk(py::module_::import("tempfile").attr("gettempdir")(), ENOSPC);
      }
      const std::string what = "the worker process drawing " + call_label(calls_[i]);
      std::string how = WIFSIGNALED(worker.status)
                            ? "was killed by signal " + std::to_string(WTERMSIG(worker.status))
                            : "exited with status " + std::to_string(WEXITSTATUS(worker.status));
      if (WIFSIGNALED(worker.status) && WTERMSIG(worker.status) == SIGKILL &&
          glue::memory_limit_kills() > kills_) {
        glue::raise_run_stop(what + " " + how + "; " + glue::kMemoryKillSeen);
      }
      throw std::runtime_error(what + " " + how + " without handing back its images");
    }
    return py::module_::import("pickle").attr("loads")(data);
  }

 private:
  void start(size_t i) {
    py::object file = py::module_::import("tempfile").attr("TemporaryFile")();
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot start a figure worker: no pipe");
    pid_t pid;
    int fork_errno;
    {
      // Ctrl-C and SIGTERM stay blocked from before the fork until the
      // worker has its own handlers, so a worker never sees
      // KeyboardInterrupt, and the caller's handlers never run inside the
      // fork hooks.
      glue::ForkingScope forking;
      pid_t parent = getpid();
      PyOS_BeforeFork();
      pid = fork();
      if (pid == 0) {
        PyOS_AfterFork_Child();
        ::close(pipe_fds[0]);
        worker_main(self_, calls_[i], file, parent, slots_, clock_, i);
      }
      fork_errno = errno;
      PyOS_AfterFork_Parent();
    }
    ::close(pipe_fds[1]);
    if (pid < 0) {
      ::close(pipe_fds[0]);
      // The workers already started are ended as the stop leaves (~Workers).
      glue::raise_run_stop(glue::not_started("the worker process drawing " + call_label(calls_[i]), fork_errno));
    }
    Worker &worker = workers_[i];
    worker.pid = pid;
    worker.done_fd = pipe_fds[0];
    worker.outcome_file = file;
  }

  // Ends the workers that have drawn longer than the time limit, and the
  // worker of call `awaited` when it has left a free slot untaken that long:
  // it cannot take one (stopped, say), and the caller would wait for it for
  // ever.
  void end_overdue(size_t awaited) {
    for (auto &[i, worker] : workers_) {
      if (!worker.exited && clock_.overdue(i)) end_worker(worker, "did not finish drawing");
    }
    Worker &worker = workers_.at(awaited);
    if (worker.exited || clock_.started(awaited)) return;
    if (!std::isnan(free_since_) && clock_.now() - free_since_ > clock_.limit()) {
      end_worker(worker, "did not start drawing while a drawing slot was free");
    }
  }

  // A worker may end on its own between the caller's last look and the kill:
  // it finished, so its outcome stands, and it gave its slot back itself
  // (or, ending without its outcome, has it given back as wait_some does).
  // Only a worker the kill ended is overdue and has its slot given back here.
  void end_worker(Worker &worker, const char *why) {
    glue::signal_child(worker.pid, SIGKILL);
    reap(worker);
    if (WIFSIGNALED(worker.status) && WTERMSIG(worker.status) == SIGKILL) worker.overdue = why;
    if (worker.status != 0) give_slot(slots_);
  }

  // Follows whether a drawing slot stays free.  Only a quiet wait tells: a
  // slot given back just before a worker ended is taken at once by a worker
  // waiting for one, but may still show right after that end is seen.
  void watch_free_slots(bool quiet, double since) {
    int free_slots = 0;
    if (::ioctl(slots_.take, FIONREAD, &free_slots) != 0) free_slots = 0;
    if (free_slots == 0) {
      free_since_ = NAN;
    } else if (quiet && std::isnan(free_since_)) {
      free_since_ = since;
    }
  }

  // Blocks until a running worker has ended, for at most a moment of the
  // clock's, and reaps those that have; Ctrl-C raises here.
  void wait_some() {
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (auto &[i, worker] : workers_) {
      if (worker.exited) continue;
      fds.push_back(pollfd{worker.done_fd, POLLIN, 0});
      which.push_back(i);
    }
    if (fds.empty()) throw std::logic_error("figure workers: waiting with none running");
    int ready;
    const double since = clock_.now();
    {
      py::gil_scoped_release release;
      ready = ::poll(fds.data(), fds.size(), static_cast<int>(glue::TaskClock::kWakeSeconds * 1000));
    }
    clock_.tick();
    if (ready < 0 && errno != EINTR) throw std::runtime_error("figure workers: poll failed");
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    for (size_t k = 0; ready > 0 && k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Worker &worker = workers_[which[k]];
      reap(worker);
      if (worker.status != 0) give_slot(slots_);
    }
    watch_free_slots(ready == 0, since);
  }

  void reap(Worker &worker) {
    int status = 0;
    while (::waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(worker.done_fd);
    worker.done_fd = -1;
    worker.exited = true;
    worker.status = status;
  }

  const py::object &self_;
  const std::vector<FigureCall> &calls_;
  glue::TaskClock clock_;  // how long each call's worker has drawn
  Slots slots_;
  std::map<size_t, Worker> workers_;
  double free_since_ = NAN;  // since when a slot has stayed free, while one is
  // The kernel's kills for the memory limit before the stage: a worker
  // killed while they rose was one of them.
  const long long kills_ = glue::memory_limit_kills();
};

// Makes a worker's outcome the caller's own, as if the call had run here:
// its log lines and output, its images, its image records, its exception.
py::object take_outcome(const py::object &self, const py::dict &outcome) {
  py::object logger = glue::utils().attr("logger");
  for (py::handle line : outcome["log"]) {
    py::tuple call = py::reinterpret_borrow<py::tuple>(line);
    logger.attr(call[0])(*py::reinterpret_borrow<py::tuple>(call[1]),
                         **py::reinterpret_borrow<py::dict>(call[2]));
  }
  glue::write_to("stdout", outcome["stdout"]);
  glue::write_to("stderr", outcome["stderr"]);
  for (py::handle image : outcome["images"]) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(image);
    write_image(pair[0], pair[1]);
  }
  py::object log = self.attr("strategy_json");
  py::str img("strategy_img_path");
  for (py::handle change : outcome["records"]) {
    py::tuple record = py::reinterpret_borrow<py::tuple>(change);
    py::object entry = log[record[0]];
    if (py::cast<bool>(record[1])) {
      entry[img] = record[2];
    } else if (entry.contains(img)) {
      entry.attr("__delitem__")(img);
    }
  }
  if (!outcome.contains("error_type")) return outcome["result"];

  py::object error;
  if (!outcome["error"].is_none()) {
    try {
      error = py::module_::import("pickle").attr("loads")(outcome["error"]);
    } catch (py::error_already_set &) {
    }
  }
  if (!error || !PyExceptionInstance_Check(error.ptr())) {
    // An exception that does not travel (its class cannot be rebuilt here):
    // its type and text, so the cause stays readable.
    std::string text = glue::text_of(outcome["error_type"]) + ": " +
                       glue::text_of(outcome["error_text"]);
    error = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(text);
  }
  std::string trace = glue::text_of(outcome["trace"]);
  if (!trace.empty()) error.attr("add_note")("raised in the worker process that drew it:\n" + trace);
  glue::raise_instance(error);
}

// ------------------------------------------------------------------ calls drawn ahead in the caller

// obj.<name> = value for the life of the guard, then the value before.
class Swapped {
 public:
  Swapped(py::object obj, const char *name, const py::object &value)
      : obj_(std::move(obj)), name_(name), before_(obj_.attr(name)) {
    glue::set_attr(obj_, name_, value);
  }
  ~Swapped() {
    // Setting back a plain attribute does not fail; should it, the error is
    // reported and the exception under way, if any, goes on.
    try {
      glue::set_attr(obj_, name_, before_);
    } catch (py::error_already_set &e) {
      e.discard_as_unraisable(name_);
    }
  }
  Swapped(const Swapped &) = delete;
  Swapped &operator=(const Swapped &) = delete;

 private:
  py::object obj_;
  const char *name_;
  py::object before_;
};

// Stands in for utils.write_whole while a call is drawn ahead: the file is
// written as write_whole writes it (its temporary, in the target's folder, so
// a folder that cannot be written fails the call as it would), then its bytes
// are kept in `images` as a worker's captured image is, and the temporary is
// removed without touching the target: write_whole removes it and leaves the
// target as it was when the writer raises, which the stand-in does on purpose
// once it holds the bytes.
py::object holding_writer(const py::object &real, const py::list &images) {
  static PyObject *const held =
      PyErr_NewException("quorvel.tradeStrategy.selvane._HeldWrite", nullptr, nullptr);
  return py::cpp_function([real, images](const py::object &path, const py::object &write) {
    py::object data;
    py::cpp_function keep([&](const py::object &tmp) {
      write(tmp);
      data = py::module_::import("pathlib").attr("Path")(tmp).attr("read_bytes")();
      PyErr_SetNone(held);
      throw py::error_already_set();
    });
    try {
      real(path, keep);
    } catch (py::error_already_set &e) {
      if (!e.matches(held)) throw;
    }
    py::list(images).append(py::make_tuple(path, data));
  });
}

// A call of the caller's own drawn ahead of its turn, its effects held as a
// worker's outcome is (the same dict, the output aside: what the call prints
// goes out at once) with its exception beside it.
struct HeldCall {
  py::dict outcome;
  std::optional<py::error_already_set> error;
};

// Draws `call` now, in this process, on a copy of the strategy log, with the
// image files and the log lines held: the caller's own log, its image folder
// and utils.logger see nothing of it until take_held().  An exception that is
// not an Exception (KeyboardInterrupt, SystemExit) is not held.
HeldCall draw_ahead(const py::object &self, const FigureCall &call) {
  py::object utils = glue::utils();
  py::list log_calls;
  py::list images;
  py::object own_log = py::module_::import("copy").attr("deepcopy")(self.attr("strategy_json"));
  HeldCall held;
  {
    Swapped logger(utils, "logger", recording_logger(utils.attr("logger"), log_calls));
    Swapped writer(utils, "write_whole", holding_writer(utils.attr("write_whole"), images));
    Swapped log(self, "strategy_json", own_log);
    py::dict before = image_records(self);
    try {
      held.outcome["result"] = self.attr(call.method)(*call.args);
    } catch (py::error_already_set &e) {
      if (!e.matches(PyExc_Exception)) throw;
      held.outcome["result"] = py::none();
      held.error.emplace(e);
    }
    held.outcome["records"] = changed_records(self, before);
  }
  held.outcome["images"] = images;
  held.outcome["log"] = log_calls;
  held.outcome["stdout"] = py::str("");
  held.outcome["stderr"] = py::str("");
  return held;
}

}  // namespace

std::vector<py::object> run_figure_calls(const py::object &self, const std::vector<FigureCall> &calls) {
  std::vector<py::object> results;
  // The font is looked for here, afresh when an earlier run found none; the
  // workers inherit what was found (or the one warning that nothing was).
  ensure_figure_font(/*look_again=*/true);
  long limit = glue::utils().attr("figure_workers")().cast<long>();
  const auto in_workers =
      std::count_if(calls.begin(), calls.end(), [](const FigureCall &c) { return !c.in_parent; });
  if (limit <= 1 || in_workers == 0) {
    for (const FigureCall &call : calls) {
      results.push_back(self.attr(call.method)(*call.args));
      glue::check_signals();
    }
    return results;
  }
  glue::require_waitable_children();
  const double timeout = glue::utils().attr("figure_timeout")().cast<double>();
  Workers workers(self, calls, std::min(limit, static_cast<long>(in_workers)), timeout);
  // The workers draw in turns; meanwhile the calls of this process are drawn
  // ahead, in order, up to the first that raises.
  workers.start_all();
  std::map<size_t, HeldCall> ahead;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!calls[i].in_parent) continue;
    const HeldCall &held = ahead.emplace(i, draw_ahead(self, calls[i])).first->second;
    if (held.error) break;
  }
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!calls[i].in_parent) {
      results.push_back(take_outcome(self, workers.outcome(i)));
    } else if (auto held = ahead.find(i); held != ahead.end()) {
      // Made the caller's own at its turn as a worker's outcome is, then its exception raised.
      results.push_back(take_outcome(self, held->second.outcome));
      if (held->second.error) throw py::error_already_set(*held->second.error);
    } else {
      results.push_back(self.attr(calls[i].method)(*calls[i].args));
    }
    glue::check_signals();  // a signal lost while drawing ends the stage here
  }
  return results;
}

}  // namespace quorvel::selvane::visual
