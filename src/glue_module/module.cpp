// quorvel._glue: the one home of the callable type that every quorvel module
// uses for its C++ methods and functions (glue/function.hpp), and of the
// process's record of the signals a run received (glue/signals.hpp).  The
// other modules import them from here through the capsules `_C_API` and
// `_signals`.  It also gives Python the one way to signal a child process
// (glue/processes.hpp), for the tests' harness and the launchers, its check
// that child processes can be waited for, its line for a process or thread
// the system would not start and its look at a thread refused.
#include "glue/function.hpp"
#include "glue/module.hpp"
#include "glue/processes.hpp"
#include "glue/pyfunction.hpp"
#include "glue/signals.hpp"

namespace py = pybind11;
namespace gd = quorvel::glue::detail;

QUORVEL_MODULE(_glue, m) {
  m.doc() =
      "Shared runtime of quorvel's extension modules: the type of their C++ functions, the "
      "record of the signals a run received and the one way to signal a child process.";
  PyTypeObject *type = gd::ready_function_type();
  m.attr("cppfunction") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(type));
  static gd::FunctionTypeApi api{gd::kFunctionAbi, sizeof(gd::FunctionObject), type};
  m.attr("_C_API") = py::capsule(&api, gd::kFunctionCapsule);
  static gd::SignalRecord record{gd::kSignalRecordAbi, 0, 0, nullptr};
  m.attr("_signals") = py::capsule(&record, gd::kSignalCapsule);
  quorvel::glue::def_pyfunction(
      m, "recording_signals",
      "Calls job() as a run that records SIGINT and SIGTERM: a signal received meanwhile whose "
      "exception got lost (raised in a finalizer, say) or was replaced by another ends the call "
      "as the signal says, with KeyboardInterrupt or SystemExit(143).  Returns job's result.",
      py::dict(),
      [](py::object job) { return quorvel::glue::recording_signals([&job]() { return job(); }); },
      py::arg("job"));
  quorvel::glue::def_pyfunction(
      m, "signal_child",
      "Sends signal signum to the process pid, or with group to the process group it leads, only while pid "
      "is a child of this process not yet reaped (never to a process that took its number since).  True "
      "when the signal was sent.",
      py::dict(), [](pid_t pid, int signum, bool group) { return quorvel::glue::signal_child(pid, signum, group); },
      py::arg("pid"), py::arg("signum"), py::arg("group") = false);
  quorvel::glue::def_pyfunction(
      m, "not_started",
      "The one line of a stop when the system would not start a process or thread: \"<what> could not be "
      "started: <why>\", for errno EAGAIN that the processes this user or container may run are used up.",
      py::dict(), [](const std::string &what, int error) { return quorvel::glue::not_started(what, error); },
      py::arg("what"), py::arg("errno"));
  quorvel::glue::def_pyfunction(
      m, "memory_limit_kills",
      "How many processes the kernel has killed so far for the memory limits of this process's cgroups, "
      "each level counting its own (oom_kill of memory.events.local, or memory.oom_control on v1).  A "
      "neighbour in the group raises it too: it tells what was seen, not why a process died.",
      py::dict(), []() { return quorvel::glue::memory_limit_kills(); });
  m.attr("MEMORY_KILL_SEEN") = quorvel::glue::kMemoryKillSeen;
  quorvel::glue::def_pyfunction(
      m, "thread_refused", "True for the interpreter's \"can't start new thread\", or a traceback's text ending so.",
      py::dict(), [](py::handle error) { return quorvel::glue::thread_refused(error); }, py::arg("error"));
  quorvel::glue::def_pyfunction(
      m, "require_waitable_children",
      "Raises RunStop when SIGCHLD is ignored in this process (by Python or by C: SIG_IGN or "
      "SA_NOCLDWAIT), as the kernel then reaps its children before they can be waited for.",
      py::dict(), []() { quorvel::glue::require_waitable_children(); });
}
