#include "glue/processes.hpp"

#include <pthread.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <pybind11/pybind11.h>

namespace quorvel::glue {

namespace py = pybind11;

SigintHeld::SigintHeld() {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  held_ = pthread_sigmask(SIG_BLOCK, &blocked, &previous_) == 0;
}

SigintHeld::~SigintHeld() {
  if (held_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void become_worker_of(pid_t parent, int orphaned_status) {
#ifdef __linux__
  prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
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
  pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
}

}  // namespace quorvel::glue
