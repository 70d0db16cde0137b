// Worker processes forked by a call: they belong to that call's process.
//
// Ctrl-C is the caller's to handle (it reaches the caller as
// KeyboardInterrupt; a worker killed half way through a queue operation could
// leave the caller waiting for ever), a termination handler the caller
// installed (one that closes its browser, say) is the caller's alone, and a
// worker never outlives its caller, however the caller ends.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <pybind11/pybind11.h>

namespace quorvel::glue {

// A signal held back for the scope, so that what the scope does is never
// cut in half by it:
// - the signal is blocked in this thread (processes forked here start with
//   it blocked);
// - the interpreter's handler, which another thread may run (its flag then
//   raises in whatever the main thread is doing), is replaced for the scope
//   by one that only notes the signal.  Under SIG_IGN or SIG_DFL nothing is
//   replaced: the signal is then ignored, or ends the process, as before.
// A signal noted meanwhile is delivered again when the scope ends, to the
// handler that was there before: the interpreter's next check of signals
// runs its Python handler (KeyboardInterrupt for Ctrl-C).  Scopes of one
// signal may nest and overlap across threads; the last one to end restores.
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

// Ctrl-C held back around the code that starts workers, so that the start is
// never cut in half (a worker forked but not yet known to its pool would be
// neither fed nor ended) and no worker can die of Ctrl-C before it ignores it.
class SigintHeld : public SignalHeld {
 public:
  SigintHeld() : SignalHeld(SIGINT) {}
};

// The scope of code that forks worker processes (the interpreter lock held);
// every place of the package that forks a process running Python opens one.
// - Ctrl-C and SIGTERM are held back (SignalHeld), so that no interpreter
//   handler runs inside the fork hooks of the interpreter and its libraries
//   (logging's, say), where its exception would only be reported and lost;
//   a signal that came meanwhile is delivered when the scope ends.
// - No other thread of the process is alive at the fork: a fork copies only
//   the forking thread, and a lock another thread held at that moment stays
//   held for ever in the child.  The one thread the run keeps alive between
//   its steps is tqdm's monitor (started by the first progress bar, it lives
//   until the process exits); it is ended here and the next progress bar
//   starts it again.  A pool's own threads (a thread pool, a process pool's
//   manager) have ended when the pool is left.
class ForkingScope {
 public:
  ForkingScope();
  ForkingScope(const ForkingScope &) = delete;
  ForkingScope &operator=(const ForkingScope &) = delete;

 private:
  SigintHeld sigint_;
  SignalHeld sigterm_{SIGTERM};
};

// The first step of a forked worker (the interpreter lock held): ends the
// process at once with `orphaned_status` when `parent` is gone already, asks
// to be killed when the parent ends (Linux), ignores SIGINT, puts SIGTERM
// back to its default action, and lets both signals through again (a
// ForkingScope held them at the fork).
void become_worker_of(pid_t parent, int orphaned_status);

// Ends the worker processes of a concurrent.futures.ProcessPoolExecutor at
// once, for a caller that is stopping (Ctrl-C, SystemExit): the tasks not
// started are cancelled, the workers are killed (none is left waiting for
// work that will never come), then joined, and the pool's manager thread
// too, for at most `seconds` in all.  Ctrl-C is held back meanwhile.  The
// pool is shut down afterwards; leaving it again returns at once.
void kill_pool_workers(const pybind11::object &executor, double seconds);

// Leaves a ProcessPoolExecutor as leaving its `with` block does (the tasks
// not started are cancelled first when `cancel`: after a failed task), but
// gives its workers at most `grace` seconds to finish their tasks and leave:
// those still there then (stopped, say), or when the wait is interrupted, are
// killed and reaped as kill_pool_workers does.  True when some were.
bool leave_pool_within(const pybind11::object &executor, bool cancel, double grace, double seconds);

}  // namespace quorvel::glue
