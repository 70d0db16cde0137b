#include "glue/signals.hpp"

#include <signal.h>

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

bool in_main_thread() {
  py::module_ threading = py::module_::import("threading");
  return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

// The run's SIGINT handler: the record first, then Python's default.
void record_and_interrupt(py::object signum, py::object frame) {
  record_signal(SIGINT);
  py::module_::import("signal").attr("default_int_handler")(signum, frame);
}

py::object make_sigint_handler() {
  return detail::make_function(&record_and_interrupt, /*method=*/false, "record_and_interrupt",
                               "record_and_interrupt", py::str("quorvel._glue"),
                               "Records SIGINT, then raises KeyboardInterrupt.", py::arg("signum"),
                               py::arg("frame"));
}

// The exception of a recorded signal, or null when none was recorded or
// `current` (the exception on its way out, or null) is that signal's own.
py::object signal_exception(const py::object &current) {
  const unsigned received = shared_record().received;
  if (received == 0) return py::object();
  const bool term = received & bit(SIGTERM);
  const bool interrupt = received & bit(SIGINT);
  if (current) {
    if (interrupt && PyErr_GivenExceptionMatches(current.ptr(), PyExc_KeyboardInterrupt)) {
      return py::object();
    }
    if (term && PyErr_GivenExceptionMatches(current.ptr(), PyExc_SystemExit)) {
      py::object code = attr_or_none(current, "code");
      if (py::isinstance<py::int_>(code) && code.cast<long>() == 128 + SIGTERM) return py::object();
    }
  }
  // A termination request outranks Ctrl-C when both went missing.
  if (term) return py::reinterpret_borrow<py::object>(PyExc_SystemExit)(128 + SIGTERM);
  return py::reinterpret_borrow<py::object>(PyExc_KeyboardInterrupt)();
}

[[noreturn]] void raise_exception(const py::object &exception, const py::object &replaced) {
  if (replaced) {
    // The lost signal's exception comes out "during the handling" of the
    // other, as if it had been raised where it was lost.
    PyException_SetContext(exception.ptr(), replaced.inc_ref().ptr());
  }
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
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
    py::object handler = make_sigint_handler();
    signal.attr("signal")(sigint, handler);
    record.handler = handler.release().ptr();
  } catch (...) {
    record.scopes--;
    throw;
  }
}

SignalsRecorded::~SignalsRecorded() {
  SignalRecord &record = shared_record();
  record.scopes--;
  if (!outermost_ || record.handler == nullptr) return;
  py::object handler = py::reinterpret_steal<py::object>(record.handler);
  record.handler = nullptr;
  // Whatever is on its way out stays as it is.
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  try {
    py::module_ signal = py::module_::import("signal");
    py::object sigint = signal.attr("SIGINT");
    if (signal.attr("getsignal")(sigint).is(handler)) {
      signal.attr("signal")(sigint, signal.attr("default_int_handler"));
    }
  } catch (py::error_already_set &e) {
    e.discard_as_unraisable("putting back the default SIGINT handler");
  }
  PyErr_Restore(type, value, trace);
}

void record_signal(int signum) { shared_record().received |= bit(signum); }

void check_signals() {
  if (shared_record().scopes == 0) return;
  py::object exception = signal_exception(py::object());
  if (exception) raise_exception(exception, py::object());
}

py::object recording_signals(const std::function<py::object()> &body) {
  SignalsRecorded scope;
  py::object result;
  try {
    result = body();
  } catch (py::error_already_set &e) {
    py::object exception = signal_exception(e.value());
    if (exception) raise_exception(exception, e.value());
    throw;
  } catch (...) {
    // A C++ error on its way to becoming a Python one.
    py::object exception = signal_exception(py::object());
    if (exception) raise_exception(exception, py::object());
    throw;
  }
  check_signals();
  return result;
}

}  // namespace quorvel::glue
