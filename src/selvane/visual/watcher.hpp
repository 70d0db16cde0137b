// The watcher of a browser: a child forked from the process that starts the
// browser.  It makes the browser's private folder (so the folder never exists
// without its remover) and holds a lock on it for life; it removes the folder
// when told the browser has ended (kWatchFinish), or when the starting
// process dies first, however, after ending the browser's groups.  A folder
// whose lock is free is a leftover (its watcher killed with the whole run),
// which the next start in that temporary folder removes.  It also ends a
// browser whose command still waits kStuckSeconds after Chromium or
// chromedriver reported, while that command waited, a process or thread
// refused for the process limit or a full disk (glue::RefusalScan on the
// driver's log): it waits for what never started or was never written.  A
// report the browser gets past, or one from before the command, stops
// nothing.  Its command line is its name, not the run's.
#pragma once

#include <sys/types.h>

#include <string>

namespace quorvel::selvane::visual {

// What the starting process tells its watcher, besides each driver's process
// group ("<id>\n"): the groups have ended, a command is sent, it has ended.
constexpr char kWatchFinish = 'x';
constexpr char kWatchCommand = 'c';
constexpr char kWatchAnswered = 'd';

constexpr double kStuckSeconds = 10.0;

// The driver's log in the folder; Chromium's messages go there too.
constexpr const char *kDriverLog = "chromedriver.log";

struct Watcher {
  pid_t pid;
  int channel;  // the starting process's end of the socket pair
  std::string folder;
};

// Removes this user's leftover folders in the temporary folder, then forks the
// watcher of a new folder there.  RunStop when the fork is refused, OSError
// when the folder cannot be made.
Watcher start_watcher();

// False when the watcher cannot be told (gone); never SIGPIPE.
bool tell_watcher(int channel, const std::string &what);

void sleep_ms(long ms);

}  // namespace quorvel::selvane::visual
