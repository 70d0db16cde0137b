#include "glue/signals.hpp"

#include <signal.h>

#include <optional>

#include "glue/function.hpp"
#include "glue/pyutil.hpp"

namespace quorvel::glue {

namespace py = pybind11;

namespace {

using detail::SignalRecord;

// The record of quorvel._glue, found once per module: every handler that
// records has run through a scope or a module set-up first, so the handler
// itself never imports.
SignalRecord &shared_record() {
  static SignalRecord *record = nullptr;
  if (record) return *record;
  py::object capsule = py::module_::import("quorvel._glue").attr("_signals");
  auto *found = static_cast<SignalRecord *>(PyCapsule_GetPointer(capsule.ptr(), detail::kSignalCapsule));
  if (!found) throw py::error_already_set();
  if (found->abi != detail::kSignalRecordAbi) {
    throw py::import_error(
        "quorvel._glue comes from another build of quorvel than this module; reinstall quorvel");
  }
  record = found;
  return *record;
}

constexpr unsigned bit(int signum) { return 1u << signum; }

// The run's SIGINT handler: the record first, then Python's default.
void record_and_interrupt(py::object signum, py::object frame) {
  record_signal(SIGINT);
  py::module_::import("signal").attr("default_int_handler")(signum, frame);
}

// Raises the exception of a recorded signal, unless none was recorded or
// `current` (the exception on its way out, or null) is that signal's own.
void raise_recorded(const py::object &current) {
  const unsigned received = shared_record().received;
  if (received == 0) return;
  const bool term = received & bit(SIGTERM);
  const bool interrupt = received & bit(SIGINT);
  if (current) {
    if (interrupt && PyErr_GivenExceptionMatches(current.ptr(), PyExc_KeyboardInterrupt)) return;
    if (term && PyErr_GivenExceptionMatches(current.ptr(), PyExc_SystemExit)) {
      py::object code = attr_or_none(current, "code");
      if (py::isinstance<py::int_>(code) && code.cast<long>() == 128 + SIGTERM) return;
    }
  }
  // A termination request outranks Ctrl-C when both went missing.
  py::object exception = term ? py::reinterpret_borrow<py::object>(PyExc_SystemExit)(128 + SIGTERM)
                              : py::reinterpret_borrow<py::object>(PyExc_KeyboardInterrupt)();
  // The lost signal's exception comes out "during the handling" of the
  // other, as if it had been raised where it was lost.
  if (current) PyException_SetContext(exception.ptr(), current.inc_ref().ptr());
  raise_instance(exception);
}

}  // namespace

SignalsRecorded::SignalsRecorded() {
  SignalRecord &record = shared_record();
  outermost_ = record.scopes++ == 0;
  if (!outermost_) return;
  record.received = 0;
  try {
    if (!in_main_thread()) return;
    py::module_ signal = py::module_::import("signal");
    py::object sigint = signal.attr("SIGINT");
    if (!signal.attr("getsignal")(sigint).is(signal.attr("default_int_handler"))) return;
    py::object handler = detail::make_function(
        &record_and_interrupt, /*method=*/false, "record_and_interrupt", "record_and_interrupt",
        py::str("quorvel._glue"), "Records SIGINT, then raises KeyboardInterrupt.", py::arg("signum"),
        py::arg("frame"));
    signal.attr("signal")(sigint, handler);
    record.handler = handler.release().ptr();
  } catch (...) {
    record.scopes--;
    open_ = false;
    throw;
  }
}

void SignalsRecorded::end() {
  if (!open_) return;
  open_ = false;
  SignalRecord &record = shared_record();
  record.scopes--;
  if (!outermost_ || record.handler == nullptr) return;
  py::object handler = py::reinterpret_steal<py::object>(record.handler);
  record.handler = nullptr;
  // Python's default handler goes back in place of `handler`, unless a
  // caller has set another meanwhile.  Each try runs the handlers of the
  // signals pending by then; a signal's exception cuts that try short, and
  // is raised once the handler is back.
  std::optional<py::error_already_set> interrupted;
  for (;;) {
    try {
      py::module_ signal = py::module_::import("signal");
      py::object sigint = signal.attr("SIGINT");
      if (signal.attr("getsignal")(sigint).is(handler)) {
        signal.attr("signal")(sigint, signal.attr("default_int_handler"));
      }
      break;
    } catch (py::error_already_set &error) {
      if (!error.matches(PyExc_KeyboardInterrupt) && !error.matches(PyExc_SystemExit)) throw;
      if (!interrupted) interrupted.emplace(error);
    }
  }
  if (interrupted) throw *interrupted;
}

SignalsRecorded::~SignalsRecorded() {
  if (!open_) return;
  // Whatever is on its way out stays as it is.
  py::error_scope on_its_way;
  try {
    end();
  } catch (py::error_already_set &error) {
    error.discard_as_unraisable("putting back the default SIGINT handler");
  } catch (...) {
  }
}

void record_signal(int signum) { shared_record().received |= bit(signum); }

void check_signals() {
  if (shared_record().scopes > 0) raise_recorded(py::object());
}

py::object recording_signals(const std::function<py::object()> &body) {
  SignalsRecorded scope;
  py::object result;
  // What comes out: the body's exception, else the scope end's (a signal
  // received as it ends); one from the end after one from the body is
  // raised during its handling, as Python chains them.
  std::optional<py::error_already_set> raised;
  try {
    result = body();
  } catch (py::error_already_set &error) {
    raised.emplace(error);
  } catch (...) {
    // A C++ error on its way to becoming a Python one: the record decides.
    try {
      scope.end();
    } catch (py::error_already_set &) {
      // A signal's exception, which the record holds; anything else gives
      // way to the error on its way.
    }
    raise_recorded(py::object());
    throw;
  }
  try {
    scope.end();
  } catch (py::error_already_set &error) {
    if (raised) PyException_SetContext(error.value().ptr(), raised->value().inc_ref().ptr());
    raised.emplace(error);
  }
  // The last look at the record, once nothing of the scope's own is left.
  if (raised) {
    raise_recorded(raised->value());
    throw *raised;
  }
  raise_recorded(py::object());
  return result;
}

}  // namespace quorvel::glue
