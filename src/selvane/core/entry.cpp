// Entry functions of the module.
#include <string>

#include "glue/pyclass.hpp"
#include "glue/pyfunction.hpp"
#include "glue/pyutil.hpp"
#include "glue/signals.hpp"
#include "selvane/core/selvane.hpp"
#include "selvane/visual/browser.hpp"

namespace quorvel::selvane {

namespace {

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

double wall_clock() { return global("time").attr("time")().cast<double>(); }

void print_time_cost(double start, double end) {
  glue::print("time cost = " + glue::float_repr(end - start) + " s.");
}

// The publication run: compute and store the day's tables, draw every figure
// of the day's log, close the browser, print the duration.  A signal whose
// exception got lost on the way ends the run at the next of its stage
// boundaries: after each builder, after the tables, after each figure (the
// figure dispatch's), after the close (glue/signals.hpp).
void publication_run() {
  double start = wall_clock();
  py::object publish_class = require_class("publishStrategy");
  py::object visual_class = require_class("visualStock");
  py::object publish_strategy = publish_class(py::arg("save_json") = true);
  publish_strategy.attr("getStrategyDataAndImg")();
  glue::check_signals();
  py::object my_plot = visual_class();
  // The browser is closed whatever happens while drawing; the drawing's own
  // error is the one that reaches the caller.
  try {
    my_plot.attr("plotStrategyFigure")(publish_strategy.attr("load_json_file"));
  } catch (py::error_already_set &e) {
    try {
      my_plot.attr("closeDriver")();
    } catch (py::error_already_set &) {
    }
    throw;
  }
  // The day is drawn: closing the browser is clean-up, whose failure (a
  // browser that died after its snapshot) does not fail the day.
  try {
    my_plot.attr("closeDriver")();
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_Exception)) throw;
    glue::log_warning("Closing the browser failed after every figure was drawn: " + visual::reason_of(e.value()));
  }
  glue::check_signals();
  print_time_cost(start, wall_clock());
}

void get_strategy_data_and_img_new() {
  glue::recording_signals([]() {
    publication_run();
    return py::none();
  });
}

void print_matches(const py::dict &my_dict) {
  glue::print("总共找到" + std::to_string(py::len(my_dict)) + "个匹配：");
  for (auto item : my_dict) {
    glue::print(glue::text_of(item.first) + ": " + glue::text_of(item.second));
  }
}

// The name and product screens of a fundamental strategy, printed.
void test_select_stock() {
  py::object my_method = global("fundamentalSelvane")(py::arg("save_json") = false);
  glue::print("use_date = ", my_method.attr("use_date"));
  double start = wall_clock();
  print_matches(my_method.attr("selectByNameWord")("福建"));
  print_matches(my_method.attr("selectByKeyProduct")("面膜"));
  print_time_cost(start, wall_clock());
}

// The market-wide and the single-stock price-quantile screens of a composite
// strategy, printed.
void simple_test() {
  py::object my_method = global("tamselSelectStrategy")(py::arg("save_json") = true);
  glue::print("use_date = ", my_method.attr("use_date"));
  double start = wall_clock();
  py::dict quantile_amplitude_tr(py::arg("quantile_tr_min") = 0.5, py::arg("quantile_tr_max") = 1.0,
                                 py::arg("amplitude_tr_min") = 0.0, py::arg("amplitude_tr_max") = 0.1);
  py::object select_df = my_method.attr("selectByStockPriceQuantile")(
      py::arg("day_len") = 30, py::arg("quantile_amplitude_tr") = quantile_amplitude_tr,
      py::arg("use_st_stock") = false);
  glue::print(select_df);
  glue::print(my_method.attr("getSingleStockPriceQuantile")("300416", 60));
  print_time_cost(start, wall_clock());
}

}  // namespace

void register_entry_functions(py::module_ &m) {
  glue::def_pyfunction(m, "getStrategyDataAndImg_new",
                       "The daily publication run: compute, store and draw the day's result tables.",
                       py::dict(), &get_strategy_data_and_img_new);
  glue::def_pyfunction(m, "test_select_stock",
                       "Prints the listed stocks whose name holds 福建 and those whose business or "
                       "products hold 面膜.",
                       py::dict(), &test_select_stock);
  glue::def_pyfunction(m, "simple_test",
                       "Prints the price-quantile selection of the market and the figures of stock "
                       "300416.",
                       py::dict(), &simple_test);
}

}  // namespace quorvel::selvane
