// The module set-up: names bound in order, the star import of models, the
// candle-chart style and the process-wide matplotlib settings.
#include <string>

#include "selvane/selvane.hpp"

namespace quorvel::selvane {

namespace {

// `from <module_name> import <attr>`: an attribute of the module, or else its
// submodule of that name.
py::object import_attr(const char *module_name, const char *attr) {
  py::module_ mod = py::module_::import(module_name);
  if (py::hasattr(mod, attr)) return mod.attr(attr);
  return py::module_::import((std::string(module_name) + "." + attr).c_str());
}

}  // namespace

py::module_ module() { return py::module_::import(kModuleName); }

py::object global(const char *name) { return module().attr(name); }

void bind_library_names(py::module_ &m) {
  m.attr("os") = py::module_::import("os");
  m.attr("sys") = py::module_::import("sys");
  m.attr("time") = py::module_::import("time");
  m.attr("math") = py::module_::import("math");
  m.attr("deepcopy") = import_attr("copy", "deepcopy");
  m.attr("datetime") = import_attr("datetime", "datetime");  // the class, not the module
  py::module_ futures = py::module_::import("concurrent.futures");
  m.attr("ThreadPoolExecutor") = futures.attr("ThreadPoolExecutor");
  m.attr("as_completed") = futures.attr("as_completed");
  m.attr("ProcessPoolExecutor") = futures.attr("ProcessPoolExecutor");
  m.attr("plt") = py::module_::import("matplotlib.pyplot");
  m.attr("matplotlib") = py::module_::import("matplotlib");
  m.attr("pd") = py::module_::import("pandas");
  m.attr("talib") = py::module_::import("talib");
  m.attr("tqdm") = import_attr("tqdm", "tqdm");
  m.attr("Counter") = import_attr("collections", "Counter");
}

void bind_package_modules(py::module_ &m) {
  m.attr("tabu") = py::module_::import("quorvel.dataManagement.tabulon");
  m.attr("utils") = import_attr("quorvel.utils", "utils");
}

void star_import_models(py::module_ &m) {
  py::module_ models = py::module_::import("quorvel.dataAcquisition.models");
  // The names of __all__ when the module declares it, otherwise every public
  // name; copied as they are now, replacing any equal name bound before.
  if (py::hasattr(models, "__all__")) {
    for (py::handle name : py::iter(models.attr("__all__"))) {
      py::str key = py::reinterpret_borrow<py::str>(name);
      m.attr(key) = models.attr(key);
    }
    return;
  }
  py::dict ns = models.attr("__dict__");
  for (auto item : ns) {
    std::string key = py::str(item.first);
    if (key.empty() || key[0] == '_') continue;
    m.attr(item.first) = item.second;
  }
}

void bind_plotting_names(py::module_ &m) {
  m.attr("and_") = import_attr("sqlalchemy", "and_");
  // The module's browser is Chromium under chromedriver.
  m.attr("Options") = import_attr("selenium.webdriver.chrome.options", "Options");
  m.attr("Service") = import_attr("selenium.webdriver.chrome.service", "Service");
  m.attr("webdriver") = import_attr("selenium", "webdriver");
  m.attr("fun_driver") = import_attr("snapshot_selenium", "snapshot");
  m.attr("make_snapshot") = import_attr("pyecharts.render", "make_snapshot");
  m.attr("opts") = import_attr("pyecharts", "options");
  m.attr("JsCode") = import_attr("pyecharts.commons.utils", "JsCode");
  py::module_ charts = py::module_::import("pyecharts.charts");
  for (const char *name : {"Kline", "Line", "Bar", "Grid"}) m.attr(name) = charts.attr(name);
  m.attr("ThemeType") = import_attr("pyecharts.globals", "ThemeType");
  m.attr("ColDef") = import_attr("plottable", "ColDef");
  m.attr("Table") = import_attr("plottable", "Table");
  m.attr("normed_cmap") = import_attr("plottable.cmap", "normed_cmap");
  m.attr("mpf") = py::module_::import("mplfinance");
}

void build_candle_style(py::module_ &m) {
  py::object mpf = m.attr("mpf");
  m.attr("my_color") = mpf.attr("make_marketcolors")(
      py::arg("up") = "r", py::arg("down") = "g", py::arg("edge") = "inherit",
      py::arg("wick") = "inherit", py::arg("volume") = "inherit");
  // Both colours are handed over as this text, not as a tuple of numbers.
  m.attr("my_style") = mpf.attr("make_mpf_style")(
      py::arg("marketcolors") = m.attr("my_color"), py::arg("figcolor") = "(0.82, 0.83, 0.85)",
      py::arg("gridcolor") = "(0.82, 0.83, 0.85)");
}

void apply_matplotlib_settings(py::module_ &m) {
  py::object plt = m.attr("plt");
  plt.attr("rc")("font", py::arg("family") = "AR PL UKai CN");
  plt.attr("rcParams")["axes.unicode_minus"] = false;
}

}  // namespace quorvel::selvane
