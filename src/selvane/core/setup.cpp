// The module set-up: names bound in order, the star import of models, the
// candle-chart style and the process-wide matplotlib settings, and the check
// that matplotlib can find the figures' font.
#include <string>

#include "glue/processes.hpp"
#include "glue/pyutil.hpp"
#include "selvane/core/selvane.hpp"

namespace quorvel::selvane {

py::module_ module() { return glue::module_of(kModuleName); }

py::object global(const char *name) { return glue::module_global(kModuleName, name); }

void bind_library_names(py::module_ &m) {
  m.attr("os") = py::module_::import("os");
  m.attr("sys") = py::module_::import("sys");
  m.attr("time") = py::module_::import("time");
  m.attr("math") = py::module_::import("math");
  m.attr("deepcopy") = glue::import_from("copy", "deepcopy");
  m.attr("datetime") = glue::import_from("datetime", "datetime");  // the class, not the module
  py::module_ futures = py::module_::import("concurrent.futures");
  m.attr("ThreadPoolExecutor") = futures.attr("ThreadPoolExecutor");
  m.attr("as_completed") = futures.attr("as_completed");
  m.attr("ProcessPoolExecutor") = futures.attr("ProcessPoolExecutor");
  m.attr("plt") = py::module_::import("matplotlib.pyplot");
  m.attr("matplotlib") = py::module_::import("matplotlib");
  m.attr("pd") = py::module_::import("pandas");
  m.attr("talib") = py::module_::import("talib");
  m.attr("tqdm") = glue::import_from("tqdm", "tqdm");
  m.attr("Counter") = glue::import_from("collections", "Counter");
}

void bind_package_modules(py::module_ &m) {
  m.attr("tabu") = py::module_::import("quorvel.dataManagement.tabulon");
  m.attr("utils") = glue::import_from("quorvel.utils", "utils");
}

void star_import_models(py::module_ &m) { glue::star_import(m, "quorvel.dataAcquisition.models"); }

void bind_plotting_names(py::module_ &m) {
  m.attr("and_") = glue::import_from("sqlalchemy", "and_");
  // The module's browser is Chromium under chromedriver.
  m.attr("Options") = glue::import_from("selenium.webdriver.chrome.options", "Options");
  m.attr("Service") = glue::import_from("selenium.webdriver.chrome.service", "Service");
  m.attr("webdriver") = glue::import_from("selenium", "webdriver");
  m.attr("fun_driver") = glue::import_from("snapshot_selenium", "snapshot");
  m.attr("make_snapshot") = glue::import_from("pyecharts.render", "make_snapshot");
  m.attr("opts") = glue::import_from("pyecharts", "options");
  m.attr("JsCode") = glue::import_from("pyecharts.commons.utils", "JsCode");
  py::module_ charts = py::module_::import("pyecharts.charts");
  for (const char *name : {"Kline", "Line", "Bar", "Grid"}) m.attr(name) = charts.attr(name);
  m.attr("ThemeType") = glue::import_from("pyecharts.globals", "ThemeType");
  m.attr("ColDef") = glue::import_from("plottable", "ColDef");
  m.attr("Table") = glue::import_from("plottable", "Table");
  m.attr("normed_cmap") = glue::import_from("plottable.cmap", "normed_cmap");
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
  plt.attr("rc")("font", py::arg("family") = kFigureFontFamily);
  plt.attr("rcParams")["axes.unicode_minus"] = false;
}

namespace {

enum class FontState { Unchecked, Found, Missing };
// A forked figure worker inherits the answer (and the font manager) of the
// process that forked it.
FontState g_figure_font = FontState::Unchecked;

bool font_manager_knows_family(const py::object &manager) {
  py::str family(kFigureFontFamily);
  for (py::handle font : manager.attr("ttflist")) {
    if (py::str(font.attr("name")).equal(family)) return true;
  }
  return false;
}

// The file fontconfig holds for the family, or None.  fc-match always
// answers with its nearest font, so its answer counts only when its family
// names (one or more, comma-separated) include ours.
py::object fontconfig_file_of_family() {
  py::module_ subprocess = py::module_::import("subprocess");
  py::list command(py::make_tuple("fc-match", "--format=%{family}\n%{file}", kFigureFontFamily));
  py::object done;
  try {
    done = subprocess.attr("run")(command, py::arg("capture_output") = true, py::arg("text") = true,
                                  py::arg("timeout") = 5);
  } catch (py::error_already_set &e) {
    // A lookup the process limit refuses is no missing font.
    if (const int refused = glue::refused_start(e)) {
      glue::raise_run_stop(glue::not_started("The font lookup (fc-match)", refused));
    }
    // No fontconfig on this machine, or one that does not answer.
    if (e.matches(PyExc_OSError) || e.matches(subprocess.attr("SubprocessError"))) return py::none();
    throw;
  }
  if (py::int_(done.attr("returncode")).cast<long>() != 0) return py::none();
  py::tuple answer = done.attr("stdout").attr("partition")("\n");
  for (py::handle name : answer[0].attr("split")(",")) {
    if (py::str(name).equal(py::str(kFigureFontFamily))) {
      py::object file = answer[2];
      return py::len(file) > 0 ? file : py::object(py::none());
    }
  }
  return py::none();
}

}  // namespace

// matplotlib lists the fonts it knows in a cache written once (fontlist-*.json
// in its cache folder) and never rescans the system: a font installed after
// matplotlib first ran stays unknown to it, and every Chinese character falls
// back to a font without Chinese glyphs.  So the installed file is asked of
// fontconfig and added to the font manager of this process.  A font found
// missing is looked for again by each run's figures (`look_again`): the
// lookup may have failed for a moment, or the font been installed since.
bool ensure_figure_font(bool look_again) {
  if (g_figure_font == FontState::Found || (g_figure_font == FontState::Missing && !look_again)) {
    return g_figure_font == FontState::Found;
  }
  py::object manager = py::module_::import("matplotlib.font_manager").attr("fontManager");
  bool found = font_manager_knows_family(manager);
  if (!found) {
    py::object file = fontconfig_file_of_family();
    if (!file.is_none()) {
      try {
        manager.attr("addfont")(file);
      } catch (py::error_already_set &e) {
        // A file FreeType cannot read counts as no font.
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_RuntimeError)) throw;
      }
      found = font_manager_knows_family(manager);
    }
  }
  g_figure_font = found ? FontState::Found : FontState::Missing;
  if (!found) {
    glue::log_warning(std::string("The figures' font '") + kFigureFontFamily +
                      "' is not installed: their Chinese text is drawn as empty boxes. Install it with "
                      "the Debian package " + kFigureFontPackage + " (apt-get install " +
                      kFigureFontPackage + ").");
  }
  return found;
}

}  // namespace quorvel::selvane
