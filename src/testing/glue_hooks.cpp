// date_ticks: the glue's date-column transfer, for checks of how it treats
// what it is given.  refuse_process_descriptors: a kernel (or a container)
// without process descriptors, for the checks of the ways a process ends
// its children without them.  refusal_reported: the browser log's scan for a
// process or thread refused for the process limit.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "glue/processes.hpp"
#include "glue/pyfunction.hpp"
#include "glue/pyutil.hpp"
#include "testing/testing.hpp"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace quorvel::testing {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kArch = 0;  // unknown here: refused below
#endif

// A seccomp filter, in this thread and in the threads and processes it starts
// from now on: pidfd_open fails with `open_errno`, and waitid on a process
// descriptor (P_PIDFD) with `waitid_errno` (0: the call is let through).
void refuse_process_descriptors(int open_errno, int waitid_errno) {
  if (kArch == 0) {
    PyErr_SetString(PyExc_OSError, "no seccomp filter for this architecture");
    throw py::error_already_set();
  }
  auto refused = [](int error) -> std::uint32_t {
    return error == 0 ? SECCOMP_RET_ALLOW : SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA);
  };
  constexpr std::uint32_t kByPidfd = 3;  // P_PIDFD
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),  // another calling convention: left alone
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, refused(open_errno)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_waitid, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kByPidfd, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, refused(waitid_errno)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
  }
}

}  // namespace

void register_glue_hooks(py::module_ &m) {
  glue::def_pyfunction(
      m, "date_ticks",
      "The int64 nanosecond ticks of a date column, as the builders read dates.",
      py::dict(), [](py::object column) { return glue::date_ticks(column); }, py::arg("column"));
  glue::def_pyfunction(
      m, "refuse_process_descriptors",
      "Installs a seccomp filter in the calling thread, inherited by the threads and processes it "
      "starts later: pidfd_open fails with errno open_errno, and waitid on a process descriptor with "
      "waitid_errno (0: allowed).  For a process of its own: it cannot be undone.",
      py::dict(), &refuse_process_descriptors, py::arg("open_errno"), py::arg("waitid_errno") = 0);
  glue::def_pyfunction(
      m, "refusal_reported",
      "The error number of the first report in the log text, fed in pieces of `piece` bytes, of a "
      "process or thread refused for the process limit or of a full disk, else 0 (glue::RefusalScan).",
      py::dict(),
      [](py::bytes text, std::size_t piece) {
        const std::string data = text;
        glue::RefusalScan scan;
        for (std::size_t at = 0; at < data.size(); at += piece) {
          scan.feed(data.data() + at, std::min(piece, data.size() - at));
        }
        return scan.seen();
      },
      py::arg("text"), py::arg("piece") = 4096);
}

}  // namespace quorvel::testing
