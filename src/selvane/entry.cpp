// Entry functions of the module.
#include <string>

#include "glue/pyclass.hpp"
#include "glue/pyfunction.hpp"
#include "glue/pyutil.hpp"
#include "selvane/selvane.hpp"

namespace quorvel::selvane {

namespace {

// Looks up the class on the module at call time. When it is absent, the Python caller sees a
// NotImplementedError naming the class.
py::object require_class(const char *name) {
  py::module_ m = module();
  if (!py::hasattr(m, name)) {
    PyErr_SetString(PyExc_NotImplementedError,
                    (std::string("getStrategyDataAndImg_new needs the class ") + name +
                     ", which this build of quorvel.tradeStrategy.selvane does not provide yet")
                        .c_str());
    throw py::error_already_set();
  }
  return m.attr(name);
}

// The publication run: compute and store the day's tables, draw every figure
// of the day's log, close the browser, print the duration.
void get_strategy_data_and_img_new() {
  // Wall-clock seconds from Python's time.time(). The printed cost therefore covers construction,
  // computation, drawing and closing.
  py::object time = global("time");
  double start = time.attr("time")().cast<double>();
  // Both classes are looked up before anything is built, so a missing one fails before any
  // computation runs.
  py::object publish_class = require_class("publishStrategy");
  py::object visual_class = require_class("visualStock");
  py::object publish_strategy = publish_class(py::arg("save_json") = true);
  publish_strategy.attr("getStrategyDataAndImg")();
  py::object my_plot = visual_class();
  // Uses the log path the publisher holds after getStrategyDataAndImg has run, so the drawing must
  // follow that call.
  my_plot.attr("plotStrategyFigure")(publish_strategy.attr("load_json_file"));
  // Runs only when plotting returned normally; an exception from plotStrategyFigure propagates
  // past it.
  my_plot.attr("closeDriver")();
  double end = time.attr("time")().cast<double>();
  glue::print("time cost = " + glue::float_repr(end - start) + " s.");
}

}  // namespace

void define_entry_functions(py::module_ &m) {
  glue::def_pyfunction(m, "getStrategyDataAndImg_new",
                       "The daily publication run: compute, store and draw the day's result tables.",
                       py::dict(), &get_strategy_data_and_img_new);
}

}  // namespace quorvel::selvane
