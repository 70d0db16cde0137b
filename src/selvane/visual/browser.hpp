// The browser of a visualStock: headless Chromium under chromedriver, started
// by getWebDriver and ended by closeDriver.  Each browser gets a private
// temporary folder (its profile, its temporary files and the chart pages it
// photographs), and it never outlives the process that started it.
#pragma once

#include <pybind11/pybind11.h>

namespace quorvel::selvane::visual {

namespace py = pybind11;

// The private folder of the object's browser (None when it has none, for an
// object made without its constructor: the system's temporary folder then
// serves).
py::object browser_folder(const py::object &self);

}  // namespace quorvel::selvane::visual
