// The browser of a visualStock: headless Chromium under chromedriver, started
// by getWebDriver and ended by closeDriver.
//
// Each browser gets a private temporary folder: the browser's profile and
// temporary files (chromedriver and Chromium are given it as TMPDIR) and the
// chart pages it photographs live there, and it is removed with the browser.
// chromedriver runs in a process group of its own, which Chromium joins, so
// the whole browser ends with one signal to the group, sent only while
// chromedriver, the group's leader, is not reaped (its pid, the group's id,
// cannot then name another process); chromedriver is reaped right after.
// The browser never outlives the process that started it:
// - closeDriver (and an object collected or left at interpreter exit without
//   it) ends the group and removes the folder;
// - a command the driver leaves unanswered for QUORVEL_PAGE_LOAD_TIMEOUT and
//   5 s more, or that fails because the driver, Chromium or the page's
//   renderer ended, ends the group at once and stops the run (RunStop, one
//   line); every later command, the close's included, fails the same way;
// - SIGTERM, while a browser runs and no other handler is set, raises
//   SystemExit(143) in the main thread, so it closes the browser on the way
//   out as any exception does (and records the signal first, so that a run
//   ends by it even where Python drops the exception: glue/signals.hpp);
// - its watcher process (watcher.hpp) removes the folder.
// Ctrl-C and SIGTERM during the close wait until it is done, then end the
// caller as they would have (KeyboardInterrupt, SystemExit(143)).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace quorvel::selvane::visual {

namespace py = pybind11;

// Starts the browser of `self` and returns its selenium driver.  A driver
// executable (utils.driver_path()) the system refuses to execute is a
// SettingError.  Each try of the start takes at most QUORVEL_PAGE_LOAD_TIMEOUT
// and 5 s more: a driver not ready by then is a RunStop, not tried again.  A
// start that fails otherwise is tried once more, then raises the selenium
// exception's class naming the executable and the setting.  Nothing of the
// tries is left.
py::object start_browser(const py::object &self);

// Ends the browser of `self` and removes its folder: whatever of its process
// group is still running is killed.  Does nothing for an object without a
// browser or one already ended.  Raises only what a signal during the close
// made (KeyboardInterrupt, SystemExit), once the close is done; other
// failures are reported as unraisable.
void end_browser(const py::object &self);

// True when a command of the object's browser stopped the run (RunStop): the
// browser is gone, and every command fails the same way.
bool browser_lost(const py::object &self);

// When `error` says that ECharts did not reach the chart page (the page load
// timed out, or ECharts is undefined on it: the host answered 404, say),
// raises RunStop naming the host and QUORVEL_ECHARTS_HOST, chained to
// `error`; returns otherwise.
void explain_missing_echarts(const py::object &self, const py::error_already_set &error);

// What `error` says, in one line: the first line of a selenium exception's
// message (without the driver's stack, which its text holds), or of its text.
std::string reason_of(const py::object &error);

// The private folder of the object's browser; None when it has none (an
// object made without its constructor, or whose browser has ended): the
// system's temporary folder then serves.
py::object browser_folder(const py::object &self);

}  // namespace quorvel::selvane::visual
