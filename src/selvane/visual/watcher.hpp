// The watcher of a browser: a child forked from the process that starts the
// browser, which makes the browser's private folder and removes it.
//
// The folder is always the watcher's to remove, so that its removal survives
// the starting process being killed at any moment: the watcher makes it
// itself (there is no moment when the folder exists without it); when the
// starting process has ended the browser, it sends kWatchFinish and waits for
// the watcher to exit; when it dies first, the watcher ends the browser's
// groups itself.  The watcher holds a lock on the folder for its whole life,
// so a folder whose lock is free is a leftover (its watcher killed with the
// whole run: by the memory limit, say), which the next browser's start in that
// temporary folder removes.
//
// It also ends a browser that cannot go on: a command to the driver still
// waiting kStuckSeconds after Chromium or chromedriver reported, during that
// command, a process or thread refused for the process limit
// (glue::RefusalScan on the driver's log) waits for what never started; the
// command then fails at once.  A refusal the browser gets past stops nothing.
#pragma once

#include <sys/types.h>

#include <string>

namespace quorvel::selvane::visual {

// What the starting process tells its watcher through the channel, besides
// the id of each driver's process group ("<id>\n").
constexpr char kWatchFinish = 'x';    // the groups have been ended: remove the folder and exit
constexpr char kWatchCommand = 'c';   // a command to the driver is sent
constexpr char kWatchAnswered = 'd';  // its answer came, or it failed

constexpr double kStuckSeconds = 10.0;

// The driver's log in the folder; Chromium's messages go there too.
constexpr const char *kDriverLog = "chromedriver.log";

struct Watcher {
  pid_t pid;
  int channel;  // the starting process's end of the socket pair
  std::string folder;
};

// Removes the leftover folders of this user's browsers in the temporary
// folder, then forks the watcher of a new folder there.  Raises RunStop when
// the fork is refused, OSError when the folder cannot be made.
Watcher start_watcher();

// Sends `what` to the watcher (a lost watcher is noticed by the close).
void tell_watcher(int channel, const std::string &what);

void sleep_ms(long ms);

}  // namespace quorvel::selvane::visual
