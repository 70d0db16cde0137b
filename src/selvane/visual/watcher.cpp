#include "selvane/visual/watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "glue/processes.hpp"
#include "glue/pyutil.hpp"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

namespace quorvel::selvane::visual {

namespace py = pybind11;

namespace {

constexpr const char *kFolderPrefix = "quorvel-browser-";
constexpr int kNameLetters = 8;  // the folder's name ends in this many random letters
constexpr int kMaxGroups = 8;

// Between fork and exec the child of a threaded process may only make
// async-signal-safe calls, so the watcher works with plain system calls on
// data prepared before the fork, and removes the folder by executing rm.
struct WatcherPlan {
  pid_t parent;
  int channel;  // the watcher's end of the socket pair it shares with the parent
  long max_fd;
  const char *made;  // the folder's name while it is made and locked, which no sweep takes
  const char *log;
  const char *rm_argv[5];
};

// Makes the folder under the lock that its watcher holds for life, at
// `*lock` (3 or above); gives 0 or the error.
int make_locked_folder(const WatcherPlan &plan, int *lock) {
  if (mkdir(plan.made, 0700) == -1) return errno;
  const int folder = open(plan.made, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  *lock = folder == -1 ? -1 : fcntl(folder, F_DUPFD_CLOEXEC, 3);
  if (*lock == -1 || flock(*lock, LOCK_EX) == -1 || rename(plan.made, plan.rm_argv[3]) == -1) {
    const int error = errno;
    rmdir(plan.made);
    return error;
  }
  return 0;
}

// The command line a fork shares with the starting process, in memory the
// kernel reads it from, is overwritten with the watcher's name: a search for
// the run by its command line (pgrep -f "quorvel[ -]publish") must not find
// the watcher too, which outlives the run to clean up after it.
void rename_command_line(const char *name) {
  long long fields[50];
  if (!glue::read_stat(getpid(), fields, 50) || fields[49] <= fields[48]) return;
  char *line = reinterpret_cast<char *>(fields[48]);
  const std::size_t size = static_cast<std::size_t>(fields[49] - fields[48]);
  std::memset(line, 0, size);
  std::memcpy(line, name, std::min(std::strlen(name), size - 1));
}

[[noreturn]] void watcher_main(const WatcherPlan &plan) {
  prctl(PR_SET_NAME, "quorvel-browser-watch", 0, 0, 0);  // its name in ps and top
  rename_command_line("quorvel-browser-watch");
  // A session of its own: signals to the parent's process group (Ctrl-C, the
  // end of a shell job) do not reach the watcher, which must outlive the
  // parent to clean up after it.
  setsid();
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  struct sigaction ign = dfl;
  ign.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaction(sig, &ign, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // The parent is told the folder is made, or why not (a parent gone by now
  // is noticed below, and the folder removed).
  int lock = -1;
  const int made = make_locked_folder(plan, &lock);
  while (write(plan.channel, &made, sizeof made) == -1 && errno == EINTR) {
  }
  if (made != 0) _exit(1);

  // Nothing of the parent's open files stays open here (a pipe the parent's
  // reader waits on would otherwise not end with the parent); the folder's
  // lock moves to fd 3.
  dup2(plan.channel, 0);
  if (lock != 3) dup3(lock, 3, O_CLOEXEC);
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 1);
    dup2(null_fd, 2);
  }
  if (syscall(SYS_close_range, 4u, ~0u, 0) == -1) {
    for (long fd = 4; fd < plan.max_fd; ++fd) close(static_cast<int>(fd));
  }

  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, plan.parent, 0));
  struct {
    pid_t id;
    long long leader_start;
  } groups[kMaxGroups];
  int group_count = 0, groups_ended = 0;
  long number = 0;
  bool reading = true, finish = false;
  glue::RefusalScan refusals;
  int log = -1;
  double command_since = -1, refused_at = -1;  // -1: no command waits, no report since it began
  auto read_log = [&]() {
    if (log == -1) log = open(plan.log, O_RDONLY | O_CLOEXEC);
    char text[4096];
    for (ssize_t got; log != -1 && (got = read(log, text, sizeof text)) > 0;) refusals.feed(text, got);
  };
  while (!finish && getppid() == plan.parent) {
    read_log();
    if (refusals.seen() && refused_at < 0) refused_at = glue::steady_seconds();
    if (command_since >= 0 && refused_at >= 0 && glue::steady_seconds() - refused_at > kStuckSeconds) {
      for (; groups_ended < group_count; ++groups_ended) {
        glue::signal_group_led(groups[groups_ended].id, groups[groups_ended].leader_start, SIGKILL);
      }
    }
    struct pollfd fds[2];
    nfds_t count = 0;
    if (pidfd >= 0) fds[count++] = {pidfd, POLLIN, 0};
    int pipe_slot = -1;
    if (reading) {
      pipe_slot = static_cast<int>(count);
      fds[count++] = {0, POLLIN, 0};
    }
    // Without a process descriptor (an old kernel) the parent is looked for
    // with the log.
    int ready = poll(fds, count, 500);
    if (ready == -1 && errno != EINTR) sleep_ms(500);
    if (ready <= 0) continue;
    if (pidfd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) break;
    if (pipe_slot >= 0 && fds[pipe_slot].revents) {
      char buffer[64];
      ssize_t got = read(0, buffer, sizeof buffer);
      if (got <= 0) {
        if (got == 0 || errno != EINTR) reading = false;
        continue;
      }
      for (ssize_t i = 0; i < got; ++i) {
        char c = buffer[i];
        if (c >= '0' && c <= '9') {
          number = number * 10 + (c - '0');
        } else if (c == kWatchFinish) {
          finish = true;
        } else if (c == kWatchCommand) {
          // Only what is reported while the command waits can stall it.
          read_log();
          refusals.clear();
          refused_at = -1;
          command_since = glue::steady_seconds();
        } else if (c == kWatchAnswered) {
          command_since = -1;
        } else if (c == '\n') {
          const pid_t group = static_cast<pid_t>(number);
          const long long start = group_count < kMaxGroups ? glue::group_leader_start(group, plan.parent) : 0;
          if (start != 0) groups[group_count++] = {group, start};
          number = 0;
        }
      }
    }
  }
  for (int i = 0; i < group_count && !finish; ++i) {
    if (!glue::signal_group_led(groups[i].id, groups[i].leader_start, SIGKILL)) continue;
    // The group's processes go to a reaper of the system's once the parent is
    // gone: a moment, so that none writes into the folder while it is removed
    // (a folder that rm could not remove goes with the next start).
    for (int waited = 0; waited < 10 && kill(-groups[i].id, 0) == 0; ++waited) sleep_ms(50);
  }
  execv("/bin/rm", const_cast<char *const *>(plan.rm_argv));
  execv("/usr/bin/rm", const_cast<char *const *>(plan.rm_argv));
  _exit(0);
}

[[noreturn]] void raise_os_error(int error, const std::string &path) {
  errno = error;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw py::error_already_set();
}

// Removes the folders in `base` that this user's browsers left, their
// watchers gone: those whose lock is free.
void remove_leftovers(const std::string &base) {
  DIR *folder = opendir(base.c_str());
  if (folder == nullptr) return;
  while (const struct dirent *entry = readdir(folder)) {
    if (std::strncmp(entry->d_name, kFolderPrefix, std::strlen(kFolderPrefix)) != 0) continue;
    const std::string path = base + "/" + entry->d_name;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) continue;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1) continue;
    std::error_code ignored;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) std::filesystem::remove_all(path, ignored);
    close(fd);
  }
  closedir(folder);
}

// Where the browser's private folder goes: the temporary folder.  Chromium
// puts its instance socket at
// <TMPDIR>/org.chromium.Chromium.XXXXXX/SingletonSocket, and a socket's path
// is limited to 107 bytes: under a temporary folder with a longer path than
// that leaves room for, the folder goes to /tmp.
std::string folder_base() {
  py::object base = py::module_::import("tempfile").attr("gettempdir")();
  constexpr size_t kSocketPathMax = 107;
  constexpr size_t kBelowFolder = sizeof("/org.chromium.Chromium.XXXXXX/SingletonSocket") - 1;
  const size_t kFolderName = 1 + std::strlen(kFolderPrefix) + kNameLetters;
  if (py::len(py::module_::import("os").attr("fsencode")(base)) + kFolderName + kBelowFolder >
          kSocketPathMax &&
      access("/tmp", W_OK | X_OK) == 0) {
    return "/tmp";
  }
  return base.cast<std::string>();
}

}  // namespace

void sleep_ms(long ms) {
  struct timespec ts {
    ms / 1000, (ms % 1000) * 1000000L
  };
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

bool tell_watcher(int channel, const std::string &what) {
  ssize_t sent;
  while ((sent = send(channel, what.data(), what.size(), MSG_NOSIGNAL)) == -1 && errno == EINTR) {
  }
  return sent == static_cast<ssize_t>(what.size());
}

Watcher start_watcher() {
  const std::string base = folder_base();
  remove_leftovers(base);
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  std::random_device noise;
  std::string name = kFolderPrefix;
  for (int i = 0; i < kNameLetters; ++i) name += kLetters[noise() % (sizeof kLetters - 1)];
  const std::string folder = base + "/" + name, made = base + "/." + name;
  struct rlimit limit;
  long max_fd = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    max_fd = static_cast<long>(limit.rlim_cur);
  }
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == -1) raise_os_error(errno, folder);
  const std::string log = folder + "/" + kDriverLog;
  WatcherPlan plan{getpid(), fds[1], max_fd, made.c_str(), log.c_str(), {"rm", "-rf", "--", folder.c_str(), nullptr}};
  const pid_t pid = fork();
  if (pid == 0) watcher_main(plan);
  int error = errno;  // the fork's error, else the folder's
  close(fds[1]);
  if (pid == -1) {
    close(fds[0]);
    glue::raise_run_stop(glue::not_started("The browser's watcher process", error));
  }
  ssize_t got;
  while ((got = read(fds[0], &error, sizeof error)) == -1 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof error)) error = ECHILD;  // the watcher died first
  if (error == 0) return {pid, fds[0], folder};
  close(fds[0]);
  while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
  }
  raise_os_error(error, folder);
}

}  // namespace quorvel::selvane::visual
