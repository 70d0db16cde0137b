// SIGINT and SIGTERM received during a run, recorded so that none is lost.
//
// Python drops an exception raised where it cannot propagate: in a
// finalizer, a weakref callback, a fork hook.  A signal handler runs at the
// interpreter's next check of signals, wherever that is, so the
// KeyboardInterrupt of Ctrl-C or the SystemExit of a SIGTERM handler can be
// raised in such a place and vanish, and the run would carry on.  So the
// handlers of a run record the signal before they raise, and the run looks
// at the record at its stage boundaries: a recorded signal ends the run as
// the signal says (KeyboardInterrupt; SystemExit(128 + SIGTERM)), also when
// some other exception came out instead of the signal's.
//
// The record is one per process, kept by quorvel._glue, so the checks of
// every module (and the launchers, through `_glue.recording_signals`) see
// what any handler recorded.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace quorvel::glue {

namespace py = pybind11;

// A run recording its signals.  The outermost scope clears the record when
// it opens (a caller that caught the KeyboardInterrupt of one run can run
// again) and, in the main thread, replaces Python's default SIGINT handler
// by one that records, then raises KeyboardInterrupt as the default does; a
// handler a caller set is left alone.  SIGTERM is recorded by the handler
// that turns it into SystemExit (the browser's); without one it keeps its
// default action.
//
// `end()` puts the default SIGINT handler back.  Setting a handler runs the
// handlers of signals still pending, the recording one included, so the
// signal's exception can come out of it: the handler is then set once more,
// and `end()` raises that exception (the record holds it too).  The scope
// ends by itself when `end()` was not called (a C++ error on its way out):
// an exception of that end is reported as unraisable, and the record
// remains for the caller's look.
class SignalsRecorded {
 public:
  SignalsRecorded();
  ~SignalsRecorded();
  SignalsRecorded(const SignalsRecorded &) = delete;
  SignalsRecorded &operator=(const SignalsRecorded &) = delete;

  void end();

 private:
  bool outermost_ = false;
  bool open_ = true;
};

// Records that `signum` was received (a handler's first step).
void record_signal(int signum);

// A stage boundary of a run: when a signal was recorded (inside a
// SignalsRecorded scope only), raises its exception.
void check_signals();

// Runs `body` in a SignalsRecorded scope, ends the scope and then checks
// the record, whether `body` returned or raised: a recorded signal whose
// exception is not the one that came out raises its own instead (chained to
// the one it replaces).  A signal received at any moment of the call, its
// end included, so ends it as the signal says, and the SIGINT handler after
// the call is the one before it.
py::object recording_signals(const std::function<py::object()> &body);

}  // namespace quorvel::glue

namespace quorvel::glue::detail {

// The process-wide record, owned by quorvel._glue and reached by the other
// modules through its capsule `_signals`.
struct SignalRecord {
  int abi;
  unsigned received;  // bit (1 << signum) per signal recorded
  int scopes;         // SignalsRecorded scopes open
  PyObject *handler;  // the recording SIGINT handler while installed
};

inline constexpr int kSignalRecordAbi = 1;
inline constexpr const char *kSignalCapsule = "quorvel._glue._signals";

}  // namespace quorvel::glue::detail
