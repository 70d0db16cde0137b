// Worker processes forked by a call: they belong to that call's process.
//
// Ctrl-C is the caller's to handle (it reaches the caller as
// KeyboardInterrupt; a worker killed half way through a queue operation could
// leave the caller waiting for ever), a termination handler the caller
// installed (one that closes its browser, say) is the caller's alone, and a
// worker never outlives its caller, however the caller ends.
#pragma once

#include <errno.h>
#include <signal.h>
#include <sys/types.h>

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::glue {

// A signal held back for the scope, so that what the scope does is never
// cut in half by it: it is blocked in this thread (processes forked here
// start with it blocked), and the interpreter's handler, which another
// thread may run (its flag then raises in whatever the main thread is
// doing), is replaced by one that only notes the signal (under SIG_IGN or
// SIG_DFL nothing is replaced).  A signal noted meanwhile is delivered again
// to the previous handler when the scope ends (KeyboardInterrupt for
// Ctrl-C).  Scopes of one signal may nest and overlap across threads; the
// last one to end restores.
class SignalHeld {
 public:
  explicit SignalHeld(int signum);
  ~SignalHeld();
  SignalHeld(const SignalHeld &) = delete;
  SignalHeld &operator=(const SignalHeld &) = delete;

  // Ends the hold before the scope does; true when the signal was noted
  // meanwhile (and so has just been delivered again).
  bool release();

 private:
  int signum_;
  sigset_t previous_;
  bool held_ = false;
  bool open_ = true;
};

// A worker process or thread, or a process of the browser, that the system
// would not start.  `refused_start` gives the errno of such a refusal from the
// error of a start: an OSError of a fork (EAGAIN, ENOMEM); a thread refused
// counts as EAGAIN, a thread being a process to the limits that refuse both.
// 0 for any other error.  `thread_refused`: the interpreter's "can't start new
// thread" (no cause told), as the error or a traceback's text ending with it.
int refused_start(const pybind11::error_already_set &error);
bool thread_refused(pybind11::handle error);

// The one line of such a stop: "<what> could not be started: <why>", for
// EAGAIN that the processes this user or container may run are used up.
std::string not_started(const std::string &what, int error);

// How many processes the kernel has killed so far for the memory limits of
// this process's cgroups, each level counting only its own processes
// (oom_kill of memory.events.local, v2, or of memory.oom_control, v1).  Any
// process of the group may raise it, a neighbour too: it tells what was seen
// beside a process of the run that died, never why that one died.
long long memory_limit_kills();

// What a rise of that count is, beside how a process ended: "the memory
// cgroup counted an out-of-memory kill meanwhile".
extern const char *const kMemoryKillSeen;

// A report of Chromium or chromedriver in its log, fed as it grows: one of
// their own error lines whose message (or failed check) ends with an error
// number the run can name:
// - EAGAIN for a process or thread it could not create for a process limit,
//   the message being a call that creates one:
//   [5755:5771:1216/181526.205740:ERROR:base/threading/platform_thread_posix.cc:162] pthread_create: <words> (11)
//   [1797444903.054][SEVERE]: pthread_create: <words> (11)
// - ENOSPC or EDQUOT for any call: a full disk ("write: <words> (28)").
// A report that names no error number ("Zygote could not fork: ...") tells
// no cause, nor does a page's console message (an INFO or ERROR line of
// CONSOLE, its text quoted), wherever it ends.  Plain code only, for a
// forked child before it executes.
class RefusalScan {
 public:
  void feed(const char *data, std::size_t size);
  // The error number of the first report since the scan began or was
  // cleared, else 0.
  int seen() const { return seen_; }
  void clear() { seen_ = 0; }

 private:
  static int report(std::string_view line);
  char line_[256];
  std::size_t length_ = 0;  // more than sizeof line_: a longer line, no report
  int seen_ = 0;
};

// The first report in the log at `path` from byte `from` on (RefusalScan).
int logged_report(const std::string &path, long long from);

// Stops the run (RunStop, one line) when SIGCHLD is ignored in this process
// (SIG_IGN, also inherited across exec, or SA_NOCLDWAIT): its children are
// then reaped by the kernel as they end, and a wait for a worker either never
// ends or cannot tell how it ended.  Called before any worker starts.
void require_waitable_children();

// The scope of code that forks worker processes (the interpreter lock held);
// every place of the package that forks a process running Python opens one.
// - Ctrl-C and SIGTERM are held back (SignalHeld): the start is never cut in
//   half (a worker forked but not yet known to its pool would be neither fed
//   nor ended), no worker dies of Ctrl-C before it ignores it, and no
//   interpreter handler runs inside the fork hooks of the interpreter and its
//   libraries (logging's, say), where its exception would be lost.
// - No other thread is alive at the fork, as a lock it held would stay held
//   for ever in the child: the run is a process of one thread (the launchers
//   give each job a process of its own), but for tqdm's monitor, which is
//   ended here; the next progress bar starts it again.
class ForkingScope {
 public:
  ForkingScope();
  ForkingScope(const ForkingScope &) = delete;
  ForkingScope &operator=(const ForkingScope &) = delete;

 private:
  SignalHeld sigint_{SIGINT};
  SignalHeld sigterm_{SIGTERM};
};

// The first step of a forked worker (the interpreter lock held): ends the
// process at once with `orphaned_status` when `parent` is gone already, asks
// to be killed when the parent ends (Linux), ignores SIGINT, puts SIGTERM
// back to its default action, and lets both signals through again (a
// ForkingScope held them at the fork).
void become_worker_of(pid_t parent, int orphaned_status);

// Seconds on the steady clock, for the limits of waits (a plain system
// call: a forked child may ask it before it executes).
double steady_seconds();

// How long the tasks of a call's worker processes have run, counted only
// while the call itself runs: a pause of the whole run (Ctrl-Z) is no
// worker's fault.  A task marks its start and end in memory shared with the
// workers forked after the clock was made, at address(), which a task can
// carry.  The caller's wait wakes at least every kWakeSeconds and calls
// tick(): the time since the last wake-up counts, at most kLongestGap of it
// (more means the caller itself was stopped).  A task counts from the
// wake-up that first sees it started, so a worker stopped alone while the
// caller waits is still past the limit after it.
class TaskClock {
 public:
  static constexpr double kWakeSeconds = 0.2;
  static constexpr double kLongestGap = 1.0;

  TaskClock(std::size_t tasks, double limit);
  ~TaskClock();
  TaskClock(const TaskClock &) = delete;
  TaskClock &operator=(const TaskClock &) = delete;

  // In a worker: task `task` of the clock at `address` starts, or ends, now.
  std::uintptr_t address() const { return reinterpret_cast<std::uintptr_t>(marks_); }
  static void start(std::uintptr_t address, std::size_t task) { mark(address, task, kStarted); }
  static void end(std::uintptr_t address, std::size_t task) { mark(address, task, kEnded); }

  // A wake-up of the caller's wait; true when a task was seen to start or
  // end since the last one.
  bool tick();
  // The seconds counted up to the last tick.
  double now() const { return counted_; }
  double limit() const { return limit_; }
  bool started(std::size_t task) const { return seen_[task] != kNotYet; }
  // Seen started, not seen ended, and counted longer than the limit since.
  bool overdue(std::size_t task) const;

 private:
  static constexpr std::int64_t kStarted = 1;
  static constexpr std::int64_t kEnded = 2;
  static constexpr double kNotYet = -1.0;
  static constexpr double kDone = -2.0;
  static void mark(std::uintptr_t address, std::size_t task, std::int64_t what);

  std::size_t bytes_;
  std::int64_t *marks_;
  double limit_;
  double counted_ = 0.0;
  double last_wake_;
  std::vector<double> seen_;  // when each task was seen started (counted), kNotYet, kDone
};

// Signals by process number, which names another process once its process
// is reaped.  Plain system calls only: they also serve a child forked from a
// threaded process, before it executes.

// True while `pid` is a child of this process not yet reaped (the look leaves
// it so); `exited`, when given, says whether it has ended.
bool unreaped_child(pid_t pid, bool *exited = nullptr);

// Sends `sig` to `pid`, or with `group` to the group it leads, only while
// `pid` is a child of this process not yet reaped.  Through a process
// descriptor where the kernel gives one (the signal then reaches that very
// process); where it does not (pidfd_open refused: ENOSYS before Linux 5.3,
// EPERM from a container's seccomp profile; waitid refusing it: 5.3), and for
// a group, unreaped_child right before a plain kill.  True when sent.
bool signal_child(pid_t pid, int sig, bool group = false);

// Fields 0 to `count` - 1 of /proc/<pid>/stat, numbered from 1 as proc(5)
// numbers them, those that are not numbers 0; false when it cannot be read.
bool read_stat(pid_t pid, long long *fields, int count);

// For a process that is not the leader's parent: the start time of `pid`
// (/proc/<pid>/stat) while it leads the group of its number and, unless
// `parent` is 0, is a child of `parent`; else 0.  signal_group_led signals
// that group only while its leader still has that start time: not reaped.
long long group_leader_start(pid_t pid, pid_t parent);
bool signal_group_led(pid_t leader, long long start, int sig);

// Ends the worker processes of a concurrent.futures.ProcessPoolExecutor at
// once, for a caller that is stopping (Ctrl-C, SystemExit), Ctrl-C held back:
// cancels the tasks not started, kills the workers (signal_child; none is
// left waiting for work that will never come) and joins the pool's manager
// thread, which reaps them, for at most `seconds`.  The pool is shut down:
// leaving it again returns at once.
void kill_pool_workers(const pybind11::object &executor, double seconds);

// Leaves a ProcessPoolExecutor as leaving its `with` block does (the tasks
// not started are cancelled first when `cancel`: after a failed task), but
// gives its workers the clock's limit, counted by `clock`, to finish their
// tasks and leave: those still there then (stopped, say), or when the wait is
// interrupted, are ended as kill_pool_workers does.  So are, at once, the
// workers of a pool whose manager thread never started (that start, or a
// worker's, failed): nothing would lead them out.  True when some were.
bool leave_pool_within(const pybind11::object &executor, bool cancel, TaskClock &clock, double seconds);

// True when the pool's manager thread has ended while a future of `pending` is not
// done, as Python 3.11's does that cannot start its call queue's feeder thread.
bool pool_stranded(const pybind11::object &executor, const pybind11::object &pending);

}  // namespace quorvel::glue
