#include "selvane/visual/browser.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "glue/files.hpp"
#include "glue/processes.hpp"
#include "glue/pyutil.hpp"
#include "glue/signals.hpp"
#include "selvane/core/selvane.hpp"
#include "selvane/visual/watcher.hpp"

namespace quorvel::selvane::visual {

namespace {

constexpr const char *kFolderAttr = "_browser_folder";
constexpr const char *kSetting = "QUORVEL_CHROMEDRIVER";
constexpr int kStartTries = 2;

// --------------------------------------------------------------------------- SIGTERM

// Browsers running in this process, and the SIGTERM handler the first one
// set until the last one ends.
int live_browsers = 0;
PyObject *term_handler = nullptr;  // a strong reference while installed
long handler_owner = 0;            // the process that installed it

void on_term(int signum, py::object /*frame*/) {
  py::module_ signal = py::module_::import("signal");
  py::module_ os = py::module_::import("os");
  // A second SIGTERM (during the clean-up, say) ends the process at once.
  signal.attr("signal")(signum, signal.attr("SIG_DFL"));
  if (os.attr("getpid")().cast<long>() != handler_owner) {
    // A child forked from this process (a pool worker) ends as it would
    // without the handler.
    os.attr("kill")(os.attr("getpid")(), signum);
    return;
  }
  // Recorded before it raises: should the SystemExit be raised where Python
  // drops exceptions (a finalizer, a fork hook), the run still ends by it.
  glue::record_signal(signum);
  PyErr_SetObject(PyExc_SystemExit, py::int_(128 + signum).ptr());
  throw py::error_already_set();
}

void hold_term_handler() {
  if (live_browsers++ > 0 || !glue::in_main_thread()) return;
  py::module_ signal = py::module_::import("signal");
  py::object sigterm = signal.attr("SIGTERM");
  // A handler someone else set stays: it decides what SIGTERM does.
  if (!signal.attr("getsignal")(sigterm).is(signal.attr("SIG_DFL"))) return;
  py::object handler = py::cpp_function(&on_term, py::arg("signum"), py::arg("frame"));
  signal.attr("signal")(sigterm, handler);
  term_handler = handler.release().ptr();
  handler_owner = py::module_::import("os").attr("getpid")().cast<long>();
}

// `term_pending`: a SIGTERM has just been delivered to the interpreter and
// waits for its Python handler, which is then left in place to raise
// SystemExit (and put the default action back itself).
void release_term_handler(bool term_pending) {
  if (live_browsers == 0 || --live_browsers > 0 || term_handler == nullptr) return;
  py::object handler = py::reinterpret_steal<py::object>(term_handler);
  term_handler = nullptr;
  if (term_pending || !glue::in_main_thread()) return;
  py::module_ signal = py::module_::import("signal");
  py::object sigterm = signal.attr("SIGTERM");
  if (signal.attr("getsignal")(sigterm).is(handler)) signal.attr("signal")(sigterm, signal.attr("SIG_DFL"));
}

// --------------------------------------------------------------------------- the browser's state
//
// A dict shared by the object's finalizer, the service hooks, the driver's
// command hook and the start: owner (pid), folder, watcher (pid), pipe (fd),
// drivers (the Popen of each try), handlers (pids of Chromium's crash
// handlers, this process's children), ended,
// lost (the stop of the first command the driver did not answer, or None),
// watcher_wait (seconds), oom_kills (the memory cgroups' count at the start),
// try_from (the driver log's size as the start's last try began).

long current_pid() { return static_cast<long>(getpid()); }

// How long the close waits for what it ended to be reaped: processes killed
// end at once, but one in the middle of a write to a slow disk may take a
// moment, and a close must never wait for ever.
constexpr int kReapMs = 5000;

// Reaps this process's children of `id` (a pid, or with P_PGID a group) as
// they end, for kReapMs at the most.
void reap(idtype_t type, pid_t id) {
  py::gil_scoped_release unlocked;
  siginfo_t info;
  for (int waited = 0; waited < kReapMs; waited += 10) {
    info.si_pid = 0;
    const int looked = waitid(type, static_cast<id_t>(id), &info, WEXITED | WNOHANG);
    if (looked == -1 && errno == ECHILD) return;
    if (looked != 0 || info.si_pid == 0) sleep_ms(10);
  }
}

// Ends a driver's process group and reaps the driver, its leader (a
// subprocess.Popen), signalled only while not yet reaped: its pid, the
// group's id, cannot then name another group.  Selenium's own look (poll)
// would reap it first, so the service's check and stop go through here
// (try_start).  Where this process is a child subreaper (quorvel.__main__),
// the group's other processes (Chromium's), orphaned as it ends, come to it
// and are reaped here, also where PID 1 reaps no orphan.
void end_driver(const py::object &process) {
  const pid_t group = process.attr("pid").cast<pid_t>();
  if (!process.attr("returncode").is_none() || !glue::signal_child(group, SIGKILL, true)) return;
  try {
    process.attr("wait")(kReapMs / 1000.0);
  } catch (py::error_already_set &e) {
    if (!e.matches(py::module_::import("subprocess").attr("TimeoutExpired"))) throw;
  }
  reap(P_PGID, group);
}

// Chromium's crash handlers start in sessions of their own, outside the
// driver's group; this browser's are those whose crash database lies in its
// folder (its HOME).  Where this process is a subreaper they are its
// children, noted as the browser starts and ended and reaped with it (their
// pids name them till then); elsewhere they end by themselves with Chromium.
void find_handlers(const py::dict &state) {
  const std::string mark = "--database=" + state["folder"].cast<std::string>() + "/";
  py::list handlers = state["handlers"];
  std::ifstream children("/proc/self/task/" + std::to_string(getpid()) + "/children");
  for (pid_t pid; children >> pid;) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (line.find(mark) != std::string::npos && !handlers.contains(pid)) handlers.append(pid);
  }
}

// Ends the browser: its drivers' groups, then its crash handlers.
void end_drivers(const py::dict &state) {
  for (py::handle process : py::list(state["drivers"])) {
    end_driver(py::reinterpret_borrow<py::object>(process));
  }
  find_handlers(state);
  for (py::handle handler : py::list(state["handlers"])) {
    if (glue::signal_child(handler.cast<pid_t>(), SIGKILL)) reap(P_PID, handler.cast<pid_t>());
  }
  state["handlers"] = py::list();
}

// A driver just started: kept in the state, and its group id sent to the
// watcher while the driver is certainly unreaped.
void send_group(const py::dict &state, const py::object &process) {
  py::list drivers = state["drivers"];
  if (drivers.contains(process)) return;
  drivers.append(process);
  tell_watcher(state["pipe"].cast<int>(), std::to_string(process.attr("pid").cast<long>()) + "\n");
}

// How long the close waits for the watcher to remove the folder (a fraction
// of a second) before it ends the watcher and removes it itself; a test
// shortens the state's "watcher_wait".
constexpr double kWatcherWait = 10.0;

// The object's finalizer: ends the browser's process groups, then has the
// watcher remove the folder and waits for it.  Runs once, in the process that
// started the browser only (a forked child holds a copy of the object, not
// the browser).  Ctrl-C and SIGTERM wait until the close is done: then they
// raise (KeyboardInterrupt, SystemExit) as they would have.
void end_state(py::dict state) {
  if (state["ended"].cast<bool>() || state["owner"].cast<long>() != current_pid()) return;
  state["ended"] = true;
  glue::SignalHeld held_int(SIGINT);
  glue::SignalHeld held_term(SIGTERM);
  try {
    end_drivers(state);
    const pid_t watcher = state["watcher"].cast<pid_t>();
    const int pipe_fd = state["pipe"].cast<int>();
    const long wait_ms = static_cast<long>(state["watcher_wait"].cast<double>() * 1000);
    state["pipe"] = -1;  // no command tells the watcher any more
    {
      py::gil_scoped_release unlocked;
      const bool sent = tell_watcher(pipe_fd, std::string(1, kWatchFinish));
      close(pipe_fd);
      // A watcher that cannot be told (gone already) is not waited for, nor
      // one that does not end in time (stopped, say): the folder is then
      // removed here.
      if (!sent) kill(watcher, SIGKILL);
      bool reaped = false;
      for (long waited = 0; !reaped && waited < wait_ms; waited += 50) {
        const pid_t done = waitpid(watcher, nullptr, WNOHANG);
        reaped = done == watcher || (done == -1 && errno != EINTR);
        if (!reaped) sleep_ms(50);
      }
      // Killed, it is reaped as it ends; one that cannot end (in a write to
      // a stuck file system, say) stays an unreaped child of no harm.
      if (!reaped) {
        kill(watcher, SIGKILL);
        for (int waited = 0; waited < kReapMs && waitpid(watcher, nullptr, WNOHANG) == 0; waited += 10) sleep_ms(10);
      }
    }
    // Whatever the watcher could not remove.
    py::module_::import("shutil").attr("rmtree")(state["folder"], py::arg("ignore_errors") = true);
  } catch (py::error_already_set &e) {
    e.discard_as_unraisable("ending the browser");
  }
  release_term_handler(held_term.release());
  held_int.release();
}

// The finalizer of each object's browser, kept out of the object's own
// attributes (which stay plain data): a weak-key dict, object -> finalizer.
py::object finalizers() {
  static PyObject *registry =
      py::module_::import("weakref").attr("WeakKeyDictionary")().release().ptr();
  return py::reinterpret_borrow<py::object>(registry);
}

// --------------------------------------------------------------------------- a driver that stops answering
//
// Every command waits for the driver's answer at most QUORVEL_PAGE_LOAD_TIMEOUT
// and kAnswerSlack more (not selenium's 120 s).  A driver that did not answer
// in time would keep every later command waiting as long (the close, the
// quit, the service's stop 70 s more, each retried by urllib3), so the first
// read time-out ends the driver and the browser and stops the run (RunStop,
// one line); every later command then fails at once the same way.

// What a command may take beyond the page-load limit: the driver's own
// time-out answer after a page load, or a new session's start.
constexpr int kAnswerSlack = 5;
constexpr const char *kLimitSetting = "QUORVEL_PAGE_LOAD_TIMEOUT";

double answer_limit() { return glue::utils().attr("page_load_timeout").cast<double>() + kAnswerSlack; }

// "35.0 s (QUORVEL_PAGE_LOAD_TIMEOUT and 5 s more)"
std::string answer_limit_text() {
  return glue::float_repr(answer_limit()) + " s (" + kLimitSetting + " and " + std::to_string(kAnswerSlack) +
         " s more)";
}

// The same limit bounds each try of the start as a whole: the wait for the
// driver to be ready and the new session.  The state's "start_by" (seconds of
// the steady clock) is the end of the try under way.
constexpr const char *kStartBy = "start_by";

// What the next command may wait for its answer: the answer limit, and during
// the start what is left of the try (a second at least, for the command's
// own connection).
double command_limit(const py::dict &state) {
  if (!state.contains(kStartBy)) return answer_limit();
  return std::min(answer_limit(), std::max(state[kStartBy].cast<double>() - glue::steady_seconds(), 1.0));
}

py::object run_stop(const std::string &what) {
  return py::module_::import("quorvel.utils.errors").attr("RunStop")(what);
}

std::string log_path(const py::dict &state) { return state["folder"].cast<std::string>() + "/" + kDriverLog; }

// The size of the driver's log now: what the browser reports from here on
// is what the try about to begin saw.
long long log_size(const py::dict &state) {
  struct stat info;
  return stat(log_path(state).c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
}

// Chromium that cannot start its own processes or threads (zygote, renderer,
// GPU), or write its files, fails in many ways, none naming the cause.  Where
// a command or a try of the start failed, the run stops naming the process
// limit, or the full disk of the temporary folder, when the browser's own log
// reports it (with its error number) since the start's last try began.
void stop_on_browser_report(const py::error_already_set &error, const py::dict &state) {
  if (!error.matches(PyExc_Exception)) return;
  const int reported = glue::logged_report(log_path(state), state["try_from"].cast<long long>());
  if (reported == EAGAIN) {
    glue::raise_instance(run_stop(glue::not_started("The browser's processes (headless Chromium)", EAGAIN)),
                         error.value());
  }
  if (reported != 0) {
    glue::raise_full_disk(py::module_::import("os").attr("path").attr("dirname")(state["folder"]), reported);
  }
}

std::string driver_text(const std::string &who = "The browser driver") {
  return who + " " + py::repr(glue::utils().attr("edge_driver_path")).cast<std::string>() +
         " (named by " + kSetting + ")";
}

// "; <what the count showed>" where the memory cgroup counted an
// out-of-memory kill since the browser started, else "".
std::string memory_kills_seen(const py::dict &state) {
  if (glue::memory_limit_kills() <= state["oom_kills"].cast<long long>()) return "";
  return std::string("; ") + glue::kMemoryKillSeen;
}

// "<what> has ended: <how>", and what the memory count showed meanwhile.
std::string ended(const py::dict &state, const std::string &what, const std::string &how) {
  return what + " has ended: " + how + memory_kills_seen(state);
}

// The run's stop when `error`, from a command, says that the browser or its
// driver is gone or stopped answering; None otherwise:
// - urllib3's error: the driver did not answer within the limit (a
//   ReadTimeoutError, itself or the reason of a MaxRetryError), or is gone
//   (its status, when it has exited);
// - the driver's word that Chromium, or the page's renderer, has ended.
py::object lost_browser_stop(const py::error_already_set &error, const py::dict &state) {
  py::module_ exceptions = py::module_::import("urllib3.exceptions");
  if (error.matches(exceptions.attr("HTTPError"))) {
    py::object why = error.value();
    if (error.matches(exceptions.attr("MaxRetryError")) && !why.attr("reason").is_none()) why = why.attr("reason");
    for (py::handle process : py::list(state["drivers"])) {
      siginfo_t info{};
      const pid_t pid = process.attr("pid").cast<pid_t>();
      if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid) continue;
      return run_stop(ended(state, driver_text(),
                            info.si_code == CLD_EXITED
                                ? "it exited with status " + std::to_string(info.si_status)
                                : "it was killed by SIG" + std::string(sigabbrev_np(info.si_status))));
    }
    const bool timed_out = py::isinstance(why, exceptions.attr("ReadTimeoutError"));
    return run_stop(driver_text("The browser (headless Chromium) or its driver") + " stopped answering" +
                    (timed_out ? " within " + answer_limit_text() : std::string()) + ": " + reason_of(why));
  }
  if (!error.matches(py::module_::import("selenium.common.exceptions").attr("WebDriverException"))) return py::none();
  const std::string said = reason_of(error.value());
  if (said.find("tab crashed") != std::string::npos) {
    return run_stop(ended(state, "The renderer of the browser's page (headless Chromium)", said));
  }
  for (const char *gone : {"invalid session id", "chrome not reachable", "disconnected:"}) {
    if (said.find(gone) != std::string::npos) return run_stop(ended(state, "The browser (headless Chromium)", said));
  }
  return py::none();
}

// The driver's `execute`, through which selenium sends every command (the new
// session included): the command's connection takes no read retry and waits
// at most command_limit; a driver that does not answer in time, or is gone,
// or a browser short of processes, ends the browser and stops the run; after
// that, a command fails the same way without being sent.
py::cpp_function guarded_execute(const py::dict &state, const py::object &driver_ref) {
  py::dict pool_args;
  pool_args["retries"] = py::module_::import("urllib3.util").attr("Retry")(3, py::arg("read") = 0);
  // Selenium reads the pool manager's arguments under this key of its own.
  py::dict init_args;
  init_args["init_args_for_pool_manager"] = pool_args;
  return py::cpp_function([state, driver_ref, init_args](py::args args, py::kwargs kwargs) -> py::object {
    py::object driver = driver_ref();
    py::object first = state["lost"];
    if (!first.is_none()) glue::raise_instance(py::type::of(first)(*first.attr("args")), first.attr("__cause__"));
    // The connection's client configuration holds the time limit of each
    // command; without one a command would wait selenium's 120 s, or for ever.
    py::object config = driver.attr("command_executor").attr("client_config");
    glue::set_attr(config, "init_args_for_pool_manager", init_args);
    glue::set_attr(config, "timeout", py::float_(command_limit(state)));
    // The watcher ends a browser that cannot go on while the command waits
    // (told by the browser's own process, not a forked copy's).
    const int watcher = state["owner"].cast<long>() == current_pid() ? state["pipe"].cast<int>() : -1;
    if (watcher != -1) tell_watcher(watcher, std::string(1, kWatchCommand));
    try {
      py::object answer = py::type::of(driver).attr("execute")(driver, *args, **kwargs);
      if (watcher != -1) tell_watcher(watcher, std::string(1, kWatchAnswered));
      return answer;
    } catch (py::error_already_set &e) {
      if (watcher != -1) tell_watcher(watcher, std::string(1, kWatchAnswered));
      // Looked at before selenium's clean-up after a failed start ends the driver.
      stop_on_browser_report(e, state);
      py::object stop = lost_browser_stop(e, state);
      if (stop.is_none()) throw;
      state["lost"] = stop;
      if (state["owner"].cast<long>() == current_pid()) end_drivers(state);  // not a forked child's copy
      glue::raise_instance(stop, e.value());
    }
  });
}

// selenium's Chrome driver with `guarded_execute` in place before its new
// session.  The connection is made anew for each command (no keep-alive), so
// that it is made with the pool arguments set on the way.
py::object make_driver(const py::dict &state, const py::object &service, const py::object &options) {
  py::object chrome = global("webdriver").attr("Chrome");
  py::object driver = chrome.attr("__new__")(chrome);
  py::object driver_ref = py::module_::import("weakref").attr("ref")(driver);
  glue::set_attr(driver, "execute", guarded_execute(state, driver_ref));
  driver.attr("__init__")(py::arg("options") = options, py::arg("service") = service,
                          py::arg("keep_alive") = false);
  return driver;
}

// --------------------------------------------------------------------------- starting

// The run stops in one line (RunStop); what the driver said is chained.
[[noreturn]] void raise_start_error(const std::string &path, const std::string &reason, const py::object &cause) {
  glue::raise_instance(
      run_stop("The browser driver " + path + " (named by " + kSetting + ") could not be started: " + reason), cause);
}

py::object chrome_options(const std::string &profile) {
  py::object options = global("Options")();
  options.attr("add_argument")("--headless=new");
  // Chromium refuses to start its sandbox as root, so only then is the
  // sandbox switched off; the browser loads nothing but the pages this
  // object writes itself.
  if (geteuid() == 0) options.attr("add_argument")("--no-sandbox");
  options.attr("add_argument")("--user-data-dir=" + profile);
  return options;
}

// One try: a service in a process group of its own, whose group id reaches
// the watcher as soon as the process exists.  Selenium's start looks at the
// process (assert_process_still_running) right after starting it, then asks
// whether the driver is ready (is_connectable) until it is: that wait is
// bounded here by the try's end (selenium's own gives up after 70 looks,
// which take from half a minute to minutes, whatever the setting).  A driver
// not ready by then stops the run (RunStop): a second try would wait as long.
py::object try_start(const py::dict &state, const py::object &path, const py::dict &env,
                     const std::string &profile) {
  py::dict popen_kw;
  popen_kw["start_new_session"] = true;
  // A second try's driver adds to the log (by default it would begin it
  // anew), so that what the first try's Chromium wrote there stays.
  py::object service = global("Service")(py::arg("executable_path") = path, py::arg("env") = env,
                                         py::arg("popen_kw") = popen_kw,
                                         py::arg("service_args") = py::list(py::make_tuple("--append-log")),
                                         py::arg("log_output") =
                                             state["folder"].cast<std::string>() + "/" + kDriverLog);
  py::object service_ref = py::module_::import("weakref").attr("ref")(service);
  py::object check = py::getattr(service, "assert_process_still_running");
  py::object connectable = py::getattr(service, "is_connectable");
  py::object stop = py::getattr(service, "stop");
  glue::set_attr(service, "assert_process_still_running", py::cpp_function([state, service_ref, check]() {
    py::object process = service_ref().attr("process");
    send_group(state, process);
    // A driver that exited takes its group with it before it is reaped.
    bool exited = false;
    if (glue::unreaped_child(process.attr("pid").cast<pid_t>(), &exited) && exited) end_driver(process);
    check();
    // That check passes a driver that exited with status 0: it is not waited for either.
    py::object status = process.attr("returncode");
    if (!status.is_none()) {
      glue::raise_instance(py::module_::import("selenium.common.exceptions")
                               .attr("WebDriverException")("Service " + glue::text_of(service_ref().attr("path")) +
                                                           " exited. Status code was: " + glue::text_of(status)));
    }
  }));
  glue::set_attr(service, "is_connectable", py::cpp_function([state, service_ref, connectable]() {
    if (!state.contains(kStartBy)) return connectable();  // after the start: selenium's own look
    py::object sleep = py::module_::import("time").attr("sleep");
    for (int count = 0;; ++count) {
      if (connectable().cast<bool>()) return py::object(py::bool_(true));
      const double left = state[kStartBy].cast<double>() - glue::steady_seconds();
      if (left <= 0) {
        raise_start_error(py::repr(service_ref().attr("path")).cast<std::string>(),
                          "it was not ready to take a session within " + answer_limit_text(), py::none());
      }
      sleep(std::min({0.01 + 0.05 * count, 0.5, left}));
      service_ref().attr("assert_process_still_running")();
    }
  }));
  glue::set_attr(service, "stop", py::cpp_function([service_ref, stop]() {
    py::object process = glue::attr_or_none(service_ref(), "process");
    if (!process.is_none()) end_driver(process);
    return stop();
  }));
  return make_driver(state, service, chrome_options(profile));
}

py::object start_driver(const py::dict &state) {
  py::module_ os = py::module_::import("os");
  py::module_ exceptions = py::module_::import("selenium.common.exceptions");
  py::object path = glue::utils().attr("driver_path")();  // SettingError when it names no program
  std::string path_text = py::repr(path).cast<std::string>();
  // All that Chromium writes goes into the folder (its crash database too,
  // under HOME), and it draws the same in any locale: the locale decides
  // which fonts it picks for the chart's digits.
  py::dict env(os.attr("environ").attr("copy")());
  for (const char *name : {"TMPDIR", "HOME"}) env[name] = state["folder"];
  for (const char *name : {"LC_ALL", "LANG"}) env[name] = "C.UTF-8";
  for (const char *name : {"LANGUAGE", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
    env.attr("pop")(name, py::none());
  }
  std::string profile =
      os.attr("path").attr("join")(state["folder"], "profile").cast<std::string>();
  py::object web_driver_exception = exceptions.attr("WebDriverException");
  py::object last = py::none();
  for (int attempt = 1; attempt <= kStartTries; ++attempt) {
    state[kStartBy] = glue::steady_seconds() + answer_limit();
    state["try_from"] = log_size(state);
    try {
      py::object driver = try_start(state, path, env, profile);
      state.attr("pop")(kStartBy);
      find_handlers(state);
      return driver;
    } catch (py::error_already_set &e) {
      // Not tried again: the next try would be refused as well.
      if (const int refused = glue::refused_start(e)) {
        glue::raise_instance(
            run_stop(glue::not_started("The browser driver " + path_text + " (named by " + kSetting + ")", refused)),
            e.value());
      }
      // A file the system refuses to execute (of no known format, say, or
      // naming an interpreter that is not there) is the setting's fault.
      if (e.matches(PyExc_OSError) && !glue::attr_or_none(e.value(), "filename").is_none()) {
        glue::raise_instance(py::module_::import("quorvel.utils.errors")
                                 .attr("SettingError")(kSetting, std::string(kSetting) + " names " + path_text +
                                                                     ", which the system cannot run: " +
                                                                     glue::text_of(e.value().attr("strerror"))),
                             e.value());
      }
      if (!e.matches(web_driver_exception)) throw;
      stop_on_browser_report(e, state);
      last = e.value();
      // Nothing of the failed try stays: its processes end, its profile goes.
      end_drivers(state);
      py::module_::import("shutil").attr("rmtree")(profile, py::arg("ignore_errors") = true);
      if (attempt < kStartTries) {
        glue::log_warning("The browser driver " + path_text + " did not start (" + reason_of(last) +
                          "); trying once more.");
      }
    }
  }
  raise_start_error(path_text, reason_of(last) + memory_kills_seen(state), last);
}

}  // namespace

py::object start_browser(const py::object &self) {
  // SIGTERM raises SystemExit from here on (any thread of the process may
  // take the signal), and Ctrl-C and SIGTERM wait until the folder has its
  // watcher and the object its finalizer: no moment between leaves the
  // folder behind.
  hold_term_handler();
  glue::SignalHeld held_int(SIGINT);
  glue::SignalHeld held_term(SIGTERM);
  py::dict state;
  try {
    Watcher watcher = start_watcher();
    state["folder"] = watcher.folder;
    state["watcher"] = static_cast<long>(watcher.pid);
    state["pipe"] = watcher.channel;
  } catch (py::error_already_set &) {
    release_term_handler(held_term.release());
    throw;
  }
  state["owner"] = current_pid();
  state["drivers"] = py::list();
  state["ended"] = false;
  state["lost"] = py::none();
  state["watcher_wait"] = kWatcherWait;
  state["handlers"] = py::list();
  state["oom_kills"] = glue::memory_limit_kills();
  py::object finalizer =
      py::module_::import("weakref").attr("finalize")(self, py::cpp_function(&end_state), state);
  held_term.release();
  held_int.release();
  py::object driver;
  try {
    driver = start_driver(state);
  } catch (py::error_already_set &) {
    finalizer();
    throw;
  }
  glue::set_attr(self, kFolderAttr, state["folder"]);
  finalizers()[self] = finalizer;
  return driver;
}

void end_browser(const py::object &self) {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  try {
    py::object finalizer = finalizers().attr("pop")(self, py::none());
    if (!finalizer.is_none()) finalizer();
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_Exception)) {
      // A signal that came during the close: it ends the caller.
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(trace);
      throw;
    }
    e.discard_as_unraisable("ending the browser");
  }
  PyErr_Restore(type, value, trace);
}

namespace {

// The state of the object's browser (the finalizer's argument); empty when
// it has none or it has ended.
py::dict state_of(const py::object &self) {
  py::object finalizer = finalizers().attr("get")(self);
  py::object held = finalizer.is_none() ? py::object(py::none()) : finalizer.attr("peek")();
  return held.is_none() ? py::dict() : py::dict(held[py::int_(2)][py::int_(0)]);
}

// The zygote's report in this try of a process it could not fork, which
// names no reason; "" when there is none.
std::string unforked_report(const py::dict &state) {
  if (!state.contains("try_from")) return "";
  std::ifstream file(log_path(state), std::ios::binary);
  file.seekg(state["try_from"].cast<long long>());
  for (std::string line; std::getline(file, line);) {
    const std::size_t at = line.find("] Zygote could not fork");
    if (at != std::string::npos && line.find(":ERROR:") < at) return line.substr(at + 2);
  }
  return "";
}

}  // namespace

bool browser_lost(const py::object &self) {
  const py::dict state = state_of(self);
  return state.contains("lost") && !state["lost"].is_none();
}

namespace {

// True when ECharts is undefined on the browser's page (asked of the page).
bool echarts_undefined(const py::object &self) {
  py::object loaded;
  try {
    loaded = self.attr("driver").attr("execute_script")("return typeof echarts;");
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_Exception)) throw;  // Ctrl-C meanwhile
    return false;  // the page cannot be asked: selenium's error stands
  }
  return py::isinstance<py::str>(loaded) && loaded.cast<std::string>() == "undefined";
}

}  // namespace

void explain_missing_echarts(const py::object &self, const py::error_already_set &error) {
  py::module_ exceptions = py::module_::import("selenium.common.exceptions");
  std::string host = glue::text_of(
      py::module_::import("pyecharts.globals").attr("CurrentConfig").attr("ONLINE_HOST"));
  std::string what;
  if (error.matches(exceptions.attr("TimeoutException"))) {
    // A renderer Chromium could not fork is said as it was, not as the host's fault.
    const std::string unforked = unforked_report(state_of(self));
    what = "The chart page did not load within " + glue::text_of(glue::utils().attr("page_load_timeout")) +
           " s (" + kLimitSetting + "): " +
           (unforked.empty() ? "the ECharts host " + host + " did not answer (QUORVEL_ECHARTS_HOST)"
                             : "Chromium reported \"" + unforked + "\", with no reason given");
  } else if (error.matches(exceptions.attr("JavascriptException")) && echarts_undefined(self)) {
    what = "The chart page did not get ECharts from the host " + host +
           " (QUORVEL_ECHARTS_HOST): its script is not there or could not be loaded";
  } else {
    return;
  }
  glue::raise_instance(run_stop(what), error.value());
}

std::string reason_of(const py::object &error) {
  py::object msg = glue::attr_or_none(error, "msg");
  std::string text = glue::text_of(msg.is_none() ? error : msg);
  return text.substr(0, text.find('\n'));
}

py::object browser_folder(const py::object &self) {
  py::object folder = glue::attr_or_none(self, kFolderAttr);
  if (folder.is_none() || !py::module_::import("os").attr("path").attr("isdir")(folder).cast<bool>()) {
    return py::none();
  }
  return folder;
}

}  // namespace quorvel::selvane::visual
