#include "glue/processes.hpp"
#include "glue/pyutil.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>

namespace quorvel::glue {

namespace py = pybind11;

namespace {

// The held scopes of the process, per signal.  `noting_state`: 0 no scope
// holds (the noting handler, should it still run, passes the signal on),
// 1 holding, 2 the signal was noted.
struct Held {
  int scopes = 0;                 // guarded by scopes_mutex
  bool replaced = false;          // guarded by scopes_mutex
  struct sigaction interpreter;   // the action the scopes replaced
  std::atomic<int> noting_state{0};
};
static_assert(std::atomic<int>::is_always_lock_free, "the noting handler needs a lock-free flag");

Held &held_of(int signum) {
  static auto *all = new Held[NSIG];  // never destroyed: scopes may end at exit
  return all[signum];
}

std::mutex &scopes_mutex() {
  static auto *held = new std::mutex();
  return *held;
}

bool is_function(const struct sigaction &action) {
  if (action.sa_flags & SA_SIGINFO) return action.sa_sigaction != nullptr;
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

void pass_on(int signum, siginfo_t *info, void *context) {
  const struct sigaction &action = held_of(signum).interpreter;
  if (action.sa_flags & SA_SIGINFO) {
    siginfo_t made;
    if (info == nullptr) {
      std::memset(&made, 0, sizeof made);
      made.si_signo = signum;
      made.si_code = SI_USER;
      info = &made;
    }
    action.sa_sigaction(signum, info, context);
  } else {
    action.sa_handler(signum);
  }
}

void note_signal(int signum, siginfo_t *info, void *context) {
  int holding = 1;
  std::atomic<int> &state = held_of(signum).noting_state;
  if (state.compare_exchange_strong(holding, 2) || holding == 2) return;
  // Delivered while the last scope was ending: the interpreter's own.
  pass_on(signum, info, context);
}

}  // namespace

SignalHeld::SignalHeld(int signum) : signum_(signum) {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, signum);
  held_ = pthread_sigmask(SIG_BLOCK, &blocked, &previous_) == 0;
  Held &held = held_of(signum);
  std::lock_guard<std::mutex> lock(scopes_mutex());
  if (held.scopes++ > 0) return;
  struct sigaction current;
  if (sigaction(signum, nullptr, &current) != 0 || !is_function(current)) return;
  held.interpreter = current;
  struct sigaction noting;
  std::memset(&noting, 0, sizeof noting);
  noting.sa_sigaction = &note_signal;
  noting.sa_flags = SA_SIGINFO | SA_RESTART | (current.sa_flags & SA_ONSTACK);
  sigemptyset(&noting.sa_mask);
  held.noting_state.store(1);
  held.replaced = sigaction(signum, &noting, nullptr) == 0;
  if (!held.replaced) held.noting_state.store(0);
}

bool SignalHeld::release() {
  if (!open_) return false;
  open_ = false;
  bool noted = false;
  {
    Held &held = held_of(signum_);
    std::lock_guard<std::mutex> lock(scopes_mutex());
    if (--held.scopes == 0 && held.replaced) {
      sigaction(signum_, &held.interpreter, nullptr);
      held.replaced = false;
      noted = held.noting_state.exchange(0) == 2;
    }
  }
  if (held_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  // As if it came now: the interpreter's handler notes it for the main
  // thread, whose next check of signals runs the Python handler.
  if (noted) pass_on(signum_, nullptr, nullptr);
  return noted;
}

SignalHeld::~SignalHeld() { release(); }

namespace {

// A joined Python thread is done with the interpreter, but its system
// thread ends a moment later: a fork in between would still be the fork of
// a process of two threads.  So the system thread is waited for, at most a
// second (it leaves /proc/self/task when it has ended).
void wait_thread_gone(long native_id) {
  const std::string task = "/proc/self/task/" + std::to_string(native_id);
  py::gil_scoped_release release;
  for (int waited = 0; waited < 1000 && ::access(task.c_str(), F_OK) == 0; ++waited) ::usleep(1000);
}

// Ends tqdm's monitor thread if one runs (see ForkingScope).
void end_progress_monitor() {
  // Only a process that imported tqdm can have its monitor.
  py::object modules = py::module_::import("sys").attr("modules");
  py::object tqdm_module = modules.attr("get")("tqdm.std");
  if (tqdm_module.is_none()) return;
  py::object bar_class = glue::attr_or_none(tqdm_module, "tqdm");
  if (bar_class.is_none()) return;
  py::object monitor = glue::attr_or_none(bar_class, "monitor");
  if (monitor.is_none()) return;
  py::object native_id = glue::attr_or_none(monitor, "native_id");
  // exit() wakes the thread and joins it; a finished monitor is forgotten
  // all the same, so the next bar makes a new one.
  monitor.attr("exit")();
  bar_class.attr("monitor") = py::none();
  if (!native_id.is_none()) wait_thread_gone(native_id.cast<long>());
}

}  // namespace

ForkingScope::ForkingScope() { end_progress_monitor(); }

int refused_start(const py::error_already_set &error) {
  if (error.matches(PyExc_OSError)) {
    const py::object number = error.value().attr("errno");
    const int code = number.is_none() ? 0 : number.cast<int>();
    return code == EAGAIN || code == ENOMEM ? code : 0;
  }
  return thread_refused(error.value()) ? EAGAIN : 0;
}

bool thread_refused(py::handle error) {
  const std::string line = "RuntimeError: can't start new thread";   // as a traceback ends
  if (py::isinstance<py::str>(error)) return error.attr("rstrip")("'\n").attr("endswith")(line).cast<bool>();
  return Py_TYPE(error.ptr()) == reinterpret_cast<PyTypeObject *>(PyExc_RuntimeError) &&
         "RuntimeError: " + py::str(error).cast<std::string>() == line;
}

std::string not_started(const std::string &what, int error) {
  return what + " could not be started: " +
         (error == EAGAIN ? "the processes this user or container may run are used up (RLIMIT_NPROC, a pids limit)"
                          : std::strerror(error));
}

namespace {

// The sum of `key`'s counter in this process's cgroups of `controller`
// (cgroup v1, or v2 where `controller` is enabled), every level, each read
// from the first of `files` it has.
long long cgroup_count(const std::string &controller, std::initializer_list<const char *> files,
                       const std::string &key) {
  long long total = 0;
  std::ifstream cgroups("/proc/self/cgroup");
  for (std::string line; std::getline(cgroups, line);) {
    const std::size_t first = line.find(':'), second = line.find(':', first + 1);
    const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    if (controllers != ",," && controllers.find("," + controller + ",") == std::string::npos) continue;
    const std::string root = controllers == ",," ? "/sys/fs/cgroup" : "/sys/fs/cgroup/" + controller;
    for (std::string path = line.substr(second + 1); !path.empty(); path.resize(path.rfind('/'))) {
      for (const char *file : files) {
        std::ifstream counters(root + path + "/" + file);
        if (!counters) continue;
        std::string word;
        for (long long count = 0; counters >> word >> count;) {
          if (word == key) total += count;
        }
        break;
      }
    }
  }
  return total;
}

}  // namespace

long long memory_limit_kills() {
  return cgroup_count("memory", {"memory.events.local", "memory.events", "memory.oom_control"}, "oom_kill");
}

const char *const kMemoryKillSeen = "the memory cgroup counted an out-of-memory kill meanwhile";

int logged_report(const std::string &path, long long from) {
  std::ifstream file(path, std::ios::binary);
  file.seekg(from);
  const std::string logged((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  RefusalScan scan;
  scan.feed(logged.data(), logged.size());
  return scan.seen();
}

static_assert(EAGAIN == 11 && ENOSPC == 28 && EDQUOT == 122, "the error numbers RefusalScan looks for");

void RefusalScan::feed(const char *data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != '\n') {
      if (length_ < sizeof line_) line_[length_] = data[i];
      if (length_ <= sizeof line_) ++length_;
      continue;
    }
    if (length_ <= sizeof line_ && seen_ == 0) seen_ = report(std::string_view(line_, length_));
    length_ = 0;
  }
}

int RefusalScan::report(std::string_view line) {
  if (line.empty() || line[0] != '[') return 0;
  // The message: after chromedriver's "][SEVERE]: ", or after the "] " that
  // ends a Chromium header of severity ERROR or FATAL.
  std::size_t at = line.find("][SEVERE]: ");
  if (at != line.npos) {
    at += sizeof "][SEVERE]: " - 1;
  } else {
    at = line.find("] ");
    const std::string_view header = line.substr(0, at);
    if (at == line.npos || (header.find(":ERROR:") == line.npos && header.find(":FATAL:") == line.npos)) return 0;
    at += 2;
  }
  std::string_view said = line.substr(at);
  if (said.empty() || said[0] == '"') return 0;  // a page's console message, its text quoted
  // A failed check reports the call after its condition: "Check failed: <condition>. <call>: ...".
  if (said.substr(0, 14) == "Check failed: ") said = said.substr(std::min(said.find(". "), said.size() - 2) + 2);
  const auto ends = [said](std::string_view end) {
    return said.size() > end.size() && said.substr(said.size() - end.size()) == end;
  };
  if (ends(" (28)")) return ENOSPC;
  if (ends(" (122)")) return EDQUOT;
  if (!ends(" (11)")) return 0;
  for (std::string_view call : {"pthread_create", "fork", "clone", "vfork", "posix_spawn"}) {
    const char after = said.size() > call.size() ? said[call.size()] : '\0';
    if (said.substr(0, call.size()) == call && (after == ':' || after == ' ')) return EAGAIN;
  }
  return 0;
}

void require_waitable_children() {
  struct sigaction action;
  if (sigaction(SIGCHLD, nullptr, &action) != 0) return;
  if (action.sa_handler != SIG_IGN && !(action.sa_flags & SA_NOCLDWAIT)) return;
  raise_run_stop(
      "SIGCHLD is ignored in this process, so its child processes cannot be waited for; "
      "give SIGCHLD its default action before the job (signal.signal(signal.SIGCHLD, signal.SIG_DFL))");
}

void become_worker_of(pid_t parent, int orphaned_status) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before the death signal was asked for.
  if (getppid() != parent) _exit(orphaned_status);
  // Through the signal module, so that the interpreter's own view of the
  // handlers stays true.
  py::module_ signal_module = py::module_::import("signal");
  signal_module.attr("signal")(SIGINT, signal_module.attr("SIG_IGN"));
  signal_module.attr("signal")(SIGTERM, signal_module.attr("SIG_DFL"));
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
}

double steady_seconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

TaskClock::TaskClock(std::size_t tasks, double limit)
    : bytes_(std::max<std::size_t>(tasks, 1) * sizeof(std::int64_t)),
      marks_(static_cast<std::int64_t *>(  // zero-filled: none started
          ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0))),
      limit_(limit),
      last_wake_(steady_seconds()),
      seen_(tasks, kNotYet) {
  if (marks_ == MAP_FAILED) throw std::runtime_error("cannot map the clock of the worker tasks");
}

TaskClock::~TaskClock() { ::munmap(marks_, bytes_); }

void TaskClock::mark(std::uintptr_t address, std::size_t task, std::int64_t what) {
  __atomic_store_n(&reinterpret_cast<std::int64_t *>(address)[task], what, __ATOMIC_RELEASE);
}

bool TaskClock::tick() {
  const double wake = steady_seconds();
  counted_ += std::clamp(wake - last_wake_, 0.0, kLongestGap);
  last_wake_ = wake;
  bool news = false;
  for (std::size_t task = 0; task < seen_.size(); ++task) {
    const std::int64_t marked = __atomic_load_n(&marks_[task], __ATOMIC_ACQUIRE);
    if (marked == kEnded && seen_[task] != kDone) {
      seen_[task] = kDone;
      news = true;
    } else if (marked == kStarted && seen_[task] == kNotYet) {
      seen_[task] = counted_;
      news = true;
    }
  }
  return news;
}

bool TaskClock::overdue(std::size_t task) const {
  return seen_[task] >= 0 && counted_ - seen_[task] > limit_;
}

static constexpr int kLookUnreaped = WEXITED | WNOHANG | WNOWAIT;  // a look that leaves the child unreaped

bool unreaped_child(pid_t pid, bool *exited) {
  siginfo_t info{};
  if (pid <= 0 || ::waitid(P_PID, static_cast<id_t>(pid), &info, kLookUnreaped) != 0) return false;
  if (exited != nullptr) *exited = info.si_pid != 0;
  return true;
}

bool signal_child(pid_t pid, int sig, bool group) {
  if (pid <= 0) return false;
#ifdef SYS_pidfd_open
  const int pidfd = group ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (!group && pidfd == -1 && errno == ESRCH) return false;  // reaped
  if (pidfd != -1) {
    siginfo_t info{};
    // ECHILD unless the descriptor's process is a child not yet reaped.
    const auto by_pidfd = static_cast<idtype_t>(3);  // P_PIDFD
    const int looked = ::waitid(by_pidfd, static_cast<id_t>(pidfd), &info, kLookUnreaped) == 0 ? 0 : errno;
    const bool sent = looked == 0 && ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
    ::close(pidfd);
    if (looked != EINVAL) return sent;
  }
#endif
  return unreaped_child(pid) && ::kill(group ? -pid : pid, sig) == 0;
}

bool read_stat(pid_t pid, long long *fields, int count) {
  if (pid <= 0) return false;
  char path[32] = "/proc/";
  int digits = 1;
  for (long rest = pid; rest >= 10; rest /= 10) ++digits;
  for (long rest = pid, at = 5 + digits; at > 5; rest /= 10) path[at--] = static_cast<char>('0' + rest % 10);
  std::memcpy(path + 6 + digits, "/stat", 6);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd == -1) return false;
  char text[2048];
  const ssize_t got = ::read(fd, text, sizeof text);
  ::close(fd);
  // "pid (name) state ppid pgrp ...": the name may hold anything, so the
  // fields are counted from the last ')', which ends the second.
  ssize_t i = got - 1;
  while (i >= 0 && text[i] != ')') --i;
  if (i < 0) return false;
  std::fill(fields, fields + count, 0LL);
  for (int field = 2; ++i < got && field < count;) {
    if (text[i] == ' ') {
      ++field;
    } else if (text[i] >= '0' && text[i] <= '9') {
      fields[field] = fields[field] * 10 + (text[i] - '0');
    }
  }
  return true;
}

long long group_leader_start(pid_t pid, pid_t parent) {
  long long fields[23];
  if (!read_stat(pid, fields, 23)) return 0;
  return fields[5] == pid && (parent == 0 || fields[4] == parent) ? fields[22] : 0;
}

bool signal_group_led(pid_t leader, long long start, int sig) {
  return start != 0 && group_leader_start(leader, 0) == start && ::kill(-leader, sig) == 0;
}

namespace {

// A process pool's worker processes and manager thread, which it forgets when
// it is shut down.
struct PoolProcesses {
  py::list workers;
  py::object manager = py::none();
};

PoolProcesses processes_of(const py::object &executor) {
  PoolProcesses found;
  py::object processes = glue::attr_or_none(executor, "_processes");
  if (!processes.is_none()) found.workers = py::list(processes.attr("values")());
  found.manager = glue::attr_or_none(executor, "_executor_manager_thread");
  return found;
}

bool started(const py::object &thread) { return !thread.is_none() && !thread.attr("ident").is_none(); }

constexpr const char *kEndingWorkers = "ending the workers of a process pool";

// Kills the workers, then joins the manager thread for at most `seconds`:
// with its workers gone, it marks the running tasks failed, reaps the
// workers and ends.  It alone reaps them: a join here would race its own
// signals to them.  Without it (never started) they are reaped here.
// Ctrl-C is held back meanwhile; an error is reported as unraisable.
void kill_and_reap(const PoolProcesses &pool, double seconds) {
  SignalHeld held(SIGINT);
  try {
    for (py::handle worker : pool.workers) signal_child(worker.attr("pid").cast<pid_t>(), SIGKILL);
    if (started(pool.manager)) {
      pool.manager.attr("join")(seconds);
      return;
    }
    for (py::handle worker : pool.workers) worker.attr("join")();
  } catch (py::error_already_set &e) {
    e.discard_as_unraisable(kEndingWorkers);
  }
}

}  // namespace

void kill_pool_workers(const py::object &executor, double seconds) {
  SignalHeld held(SIGINT);
  try {
    const PoolProcesses pool = processes_of(executor);
    executor.attr("shutdown")(py::arg("wait") = false, py::arg("cancel_futures") = true);
    kill_and_reap(pool, seconds);
  } catch (py::error_already_set &e) {
    e.discard_as_unraisable(kEndingWorkers);
  }
}

bool leave_pool_within(const py::object &executor, bool cancel, TaskClock &clock, double seconds) {
  const PoolProcesses pool = processes_of(executor);
  executor.attr("shutdown")(py::arg("wait") = false, py::arg("cancel_futures") = cancel);
  if (!started(pool.manager)) {
    kill_and_reap(pool, seconds);
    return py::len(pool.workers) > 0;
  }
  const double since = clock.now();
  auto alive = [&]() { return pool.manager.attr("is_alive")().cast<bool>(); };
  try {
    while (alive() && clock.now() - since <= clock.limit()) {
      pool.manager.attr("join")(TaskClock::kWakeSeconds);
      clock.tick();
    }
  } catch (...) {
    kill_and_reap(pool, seconds);
    throw;
  }
  if (!alive()) return false;
  kill_and_reap(pool, seconds);
  return true;
}

bool pool_stranded(const py::object &executor, const py::object &pending) {
  const py::object manager = processes_of(executor).manager;
  if (!started(manager) || manager.attr("is_alive")().cast<bool>()) return false;
  for (py::handle future : pending) {
    if (!future.attr("done")().cast<bool>()) return true;
  }
  return false;
}

}  // namespace quorvel::glue
