// visualStock.plotStrategyFigure: draws every figure of one strategy log and
// writes the log back with the image paths; of a log already drawn, only the
// figures whose recorded images its image folder lacks are drawn again.
#include "glue/args.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "glue/signals.hpp"
#include "selvane/core/publication.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"
#include "selvane/visual/workers.hpp"

#include <string>
#include <vector>

namespace quorvel::selvane {

namespace {

// The figures of the publication that `wanted` picks, in its order.
template <typename Wanted>
std::vector<visual::FigureCall> figures_where(Wanted wanted) {
  std::vector<visual::FigureCall> calls;
  for (const publication::Table &table : publication::tables()) {
    for (const publication::Figure &figure : table.figures) {
      if (wanted(figure)) calls.push_back({figure.method, publication::to_args(figure.args), figure.in_parent});
    }
  }
  return calls;
}

// How many of the images the log records for `figure` this object's image
// folder lacks: deleted since they were drawn, their folder removed, or
// recorded in another folder (the log of a home copied or moved elsewhere).
size_t missing_images(const py::object &self, const py::object &log, const publication::Figure &figure) {
  py::str key(figure.key);
  py::str img("strategy_img_path");
  if (!contains(log, key)) return 0;
  py::object entry = log[key];
  if (!py::isinstance<py::dict>(entry) || !contains(entry, img)) return 0;
  py::object record = entry[img];
  if (!py::isinstance<py::dict>(record)) return 0;
  py::object path = global("os").attr("path");
  py::object folder = path.attr("realpath")(self.attr("img_save_path_root"));
  size_t gone = 0;
  for (auto item : py::reinterpret_borrow<py::dict>(record)) {
    if (!py::isinstance<py::str>(item.second)) continue;
    if (!truthy(path.attr("isfile")(item.second)) ||
        !path.attr("realpath")(path.attr("dirname")(item.second)).equal(folder)) {
      ++gone;
    }
  }
  return gone;
}

void plot_strategy_figure(py::object self, py::object strategy_json_file) {
  self.attr("setStrategyJsonFile")(strategy_json_file);
  py::object log = self.attr("strategy_json");
  py::str figured("figured");
  if (contains(log, figured) && truthy(log[figured])) {
    // A figured log whose images are all in this object's image folder
    // draws nothing; the figures of the images it lacks are drawn again,
    // from the log as it is, which is written back only when a record
    // changed (an image folder other than the one recorded).
    size_t missing = 0;
    const std::vector<visual::FigureCall> calls = figures_where([&](const publication::Figure &figure) {
      const size_t gone = missing_images(self, log, figure);
      missing += gone;
      return gone > 0;
    });
    if (calls.empty()) {
      glue::log_info("Strategy figure has generated.");
      return;
    }
    glue::log_info(std::to_string(missing) + " image" + (missing == 1 ? "" : "s") +
                   " recorded in the log " + (missing == 1 ? "is" : "are") +
                   " missing; drawing " + (missing == 1 ? "it" : "them") + " again.");
    py::object before = global("deepcopy")(log);
    visual::run_figure_calls(self, calls);
    if (!log.equal(before)) self.attr("dumpJsonToFile")();
    return;
  }
  // The figures in the publication's order; a method that finds its entry
  // missing or not updated answers False and the others still draw.  All but
  // the change-distribution chart, which photographs its page in this
  // object's one browser, are drawn in worker processes; every outcome is
  // taken in this order.
  const std::vector<py::object> results =
      visual::run_figure_calls(self, figures_where([](const publication::Figure &) { return true; }));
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
