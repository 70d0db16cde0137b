// visualStock.plotStrategyFigure: draws every figure of one strategy log and
// writes the log back with the image paths.
#include "glue/args.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "glue/signals.hpp"
#include "selvane/core/publication.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"
#include "selvane/visual/workers.hpp"

#include <vector>

namespace quorvel::selvane {

namespace {

void plot_strategy_figure(py::object self, py::object strategy_json_file) {
  self.attr("setStrategyJsonFile")(strategy_json_file);
  py::object log = self.attr("strategy_json");
  py::str figured("figured");
  if (contains(log, figured) && truthy(log[figured])) {
    glue::log_info("Strategy figure has generated.");
    return;
  }
  // The figures in the publication's order; a method that finds its entry
  // missing or not updated answers False and the others still draw.  All but
  // the change-distribution chart, which photographs its page in this
  // object's one browser, are drawn in worker processes; every outcome is
  // taken in this order.
  std::vector<visual::FigureCall> calls;
  for (const publication::Table &table : publication::tables()) {
    for (const publication::Figure &figure : table.figures) {
      calls.push_back({figure.method, publication::to_args(figure.args), figure.in_parent});
    }
  }
  const std::vector<py::object> results = visual::run_figure_calls(self, calls);
  // The log counts as figured only when every figure was drawn, so a log
  // completed later (an entry stored after this call) is drawn again; the
  // image paths of this call are written either way.
  bool all_drawn = true;
  for (const py::object &result : results) {
    if (py::isinstance<py::bool_>(result) && !truthy(result)) all_drawn = false;
  }
  if (all_drawn) log[figured] = py::bool_(true);
  self.attr("dumpJsonToFile")();
}

}  // namespace

void register_visual_dispatch(py::object cls) {
  // A signal whose exception got lost while drawing ends the call at the
  // next figure (glue/signals.hpp).
  glue::def_method(
      cls, "plotStrategyFigure",
      [](py::object self, py::object strategy_json_file) {
        return glue::recording_signals([&]() {
          plot_strategy_figure(self, strategy_json_file);
          return py::none();
        });
      },
      py::arg("strategy_json_file"));
}

}  // namespace quorvel::selvane
