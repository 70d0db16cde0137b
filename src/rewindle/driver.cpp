// The fixed backtest `rewindle`: the engine run on stock 000001, its printed
// result and its plot.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "glue/args.hpp"
#include "glue/files.hpp"
#include "glue/pyfunction.hpp"
#include "glue/pyutil.hpp"
#include "rewindle/rewindle.hpp"

namespace quorvel::rewindle {

namespace {

using glue::truthy;

// --- plotting ----------------------------------------------------------------

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Whether figure windows can be opened: macOS and Windows always have a
// screen; elsewhere an X11 or Wayland display must be named.
bool display_available() {
  std::string platform = py::module_::import("sys").attr("platform").cast<std::string>();
  if (platform == "darwin" || platform.rfind("win", 0) == 0) return true;
  py::object environ = py::module_::import("os").attr("environ");
  for (const char *var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (truthy(environ.attr("get")(var, ""))) return true;
  }
  return false;
}

bool backend_is_interactive(const py::object &matplotlib) {
  static const char *const kFileBackends[] = {"agg", "cairo", "pdf", "pgf", "ps", "svg", "template"};
  std::string backend = lower(glue::text_of(matplotlib.attr("get_backend")()));
  for (const char *name : kFileBackends) {
    if (backend == name) return false;
  }
  return true;
}

// Writes each figure of the run as a PNG under the image directory
// (`rewindle_<code>.png`, then `rewindle_<code>_2.png`, ... if the engine
// split the run over several figures), each file written whole through a
// temporary file and renamed, and closes the figures.  Returns the paths.
std::vector<std::string> save_figures(const py::object &figs, const std::string &stock_code) {
  py::module_ os = py::module_::import("os");
  py::object plt = global("plt");

  std::vector<py::object> figures;
  if (!figs.is_none()) {
    for (py::handle group : figs) {
      if (group.is_none()) continue;
      if (py::hasattr(group, "savefig")) {
        figures.push_back(py::reinterpret_borrow<py::object>(group));
        continue;
      }
      for (py::handle fig : group) {
        if (!fig.is_none()) figures.push_back(py::reinterpret_borrow<py::object>(fig));
      }
    }
  }

  std::vector<std::string> paths;
  if (figures.empty()) return paths;

  py::object directory = glue::utils().attr("img_save_path_root");
  glue::utils().attr("make_image_folder")(directory);
  for (size_t i = 0; i < figures.size(); ++i) {
    const py::object &fig = figures[i];
    const std::string name =
        "rewindle_" + stock_code + (i > 0 ? "_" + std::to_string(i + 1) : "") + ".png";
    py::object path = os.attr("path").attr("join")(directory, name);

    try {
      glue::write_whole(path, [&fig](const py::object &tmp) {
        fig.attr("set_size_inches")(16, 9);
        fig.attr("savefig")(tmp, py::arg("format") = "png", py::arg("dpi") = 150,
                            py::arg("bbox_inches") = "tight");
      });
    } catch (...) {
      // This figure and the ones not saved yet: none is left open.
      for (size_t j = i; j < figures.size(); ++j) plt.attr("close")(figures[j]);
      throw;
    }
    plt.attr("close")(fig);
    paths.push_back(glue::text_of(path));
  }
  return paths;
}

// The engine's candlestick plot: in a window where there is a display, else
// (or with a file-only matplotlib back end) as PNG files in the image
// directory, whose paths are printed.
void plot_run(const py::object &cerebro, const std::string &stock_code) {
  py::module_ matplotlib = py::module_::import("matplotlib");
  if (!display_available() && backend_is_interactive(matplotlib)) {
    global("plt").attr("switch_backend")("Agg");
  }
  if (backend_is_interactive(matplotlib)) {
    cerebro.attr("plot")(py::arg("style") = "candlestick");
    return;
  }

  // The engine ends its plot with pyplot's show, which a file-only back end
  // answers with a warning; here the figures are saved instead.
  py::module_ warnings = py::module_::import("warnings");
  glue::ContextGuard quiet(warnings.attr("catch_warnings")());
  warnings.attr("filterwarnings")(
      "ignore", py::arg("message") = ".*non-interactive, and thus cannot be shown",
      py::arg("category") = py::module_::import("builtins").attr("UserWarning"));
  py::object figs = cerebro.attr("plot")(py::arg("style") = "candlestick");
  quiet.exit();
  for (const std::string &path : save_figures(figs, stock_code)) {
    glue::print(py::str("Backtest plot saved to: " + path));
  }
}

void run_backtest() {
  py::object bt = global("bt");
  py::object datetime = global("datetime");
  py::object cerebro = bt.attr("Cerebro")();

  py::object start_date = datetime(2018, 1, 1);
  py::object end_date = datetime(2024, 6, 20);
  const std::string start_ymd = glue::ymd(start_date);
  const std::string end_ymd = glue::ymd(end_date);
  py::str stock_code("000001");

  // Bars missing for the range (no table for a year of it, say): an expected
  // stop, in the loader's words.
  py::object stock_hfq_df;
  try {
    stock_hfq_df = global("getStockTradeData")(stock_code, py::str(start_ymd), py::str(end_ymd));
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_ValueError)) throw;
    glue::raise_run_stop(glue::text_of(e.value()));
  }
  py::object data = bt.attr("feeds").attr("PandasData")(
      py::arg("dataname") = stock_hfq_df, py::arg("fromdate") = start_date,
      py::arg("todate") = end_date);
  cerebro.attr("adddata")(data);
  cerebro.attr("addstrategy")(global("myStrategy"));

  py::int_ start_cash(1000000);
  py::object broker = cerebro.attr("broker");
  broker.attr("setcash")(start_cash);
  broker.attr("setcommission")(py::arg("commission") = 0.0003);

  cerebro.attr("run")();

  py::object port_value = cerebro.attr("broker").attr("getvalue")();
  py::object pnl = port_value - start_cash;

  py::object round = py::module_::import("builtins").attr("round");
  glue::print(py::str("初始资金: " + glue::text_of(start_cash) + "\n回测期间：" + start_ymd + ":" +
                      end_ymd));
  glue::print(py::str("总资金: " + glue::text_of(round(port_value, 2))));
  glue::print(py::str("净收益: " + glue::text_of(round(pnl, 2))));

  plot_run(cerebro, glue::text_of(stock_code));
}

}  // namespace

void register_driver(py::module_ &m) {
  glue::def_pyfunction(
      m, "rewindle",
      "Backtests the 20-day moving-average strategy on stock 000001 from 2018-01-01\n"
      "to 2024-06-20 with 1000000 of cash and a commission rate of 0.0003, prints the\n"
      "result and plots the run (in a window, or as PNG files in the image directory\n"
      "when there is no display). RunStop: no bars for the range.",
      py::dict(), &run_backtest);
}

}  // namespace quorvel::rewindle
