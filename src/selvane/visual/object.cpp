// visualStock: the result figure object.  Its constructor opens its own
// database object and starts the browser that snapshots chart pages
// (visual/browser.cpp); it loads one strategy log at a time into its own copy
// and writes that copy back.  The figure methods live in the other files of
// visual/ and in kline/kline.cpp.
#include <string>

#include "glue/args.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"
#include "selvane/visual/browser.hpp"

namespace quorvel::selvane {

namespace {

void visual_init(py::object self) {
  glue::set_attr(self, "my_tabu", global("tabu").attr("tabulon")());
  glue::set_attr(self, "img_save_path_root", py::object(glue::utils().attr("img_save_path_root")));
  glue::set_attr(self, "lock_time", py::bool_(true));
  self.attr("getWebDriver")();
}

// Headless Chromium under chromedriver (the executable named by
// utils.edge_driver_path), with a private folder, ended with this process
// (visual/browser.hpp).
void get_web_driver(py::object self) { glue::set_attr(self, "driver", visual::start_browser(self)); }

// Closes the window, ends the driver and the browser, then removes what is
// left of them (processes of the browser's group, its folder), also when
// closing fails; the driver's error goes on (named when it stopped answering).
// After a stop the browser is gone: the stop was raised once, by the command
// that met it, and the close only removes what is left.
void close_driver(py::object self) {
  py::object driver = self.attr("driver");
  try {
    if (visual::browser_lost(self)) return visual::end_browser(self);
    driver.attr("close")();
    driver.attr("quit")();
  } catch (py::error_already_set &) {
    visual::end_browser(self);
    throw;
  }
  visual::end_browser(self);
}

void set_plot_time_lock(py::object self) { glue::set_attr(self, "lock_time", py::bool_(false)); }

void set_strategy_json_file(py::object self, py::object strategy_json_file) {
  py::object path = global("os").attr("path");
  glue::set_attr(self, "filename", path.attr("basename")(strategy_json_file));
  glue::set_attr(self, "base_filename",
                 py::object(path.attr("splitext")(self.attr("filename"))[py::int_(0)]));
  glue::set_attr(self, "datetime_str",
                 py::object(self.attr("base_filename")[py::slice(py::none(), py::int_(8), py::none())]));
  glue::set_attr(self, "strategy_json_file", strategy_json_file);
  glue::set_attr(self, "strategy_json", py::dict());
  glue::set_attr(self, "has_strategy_file", py::bool_(false));
  auto loaded = glue::unpack_pair(glue::utils().attr("loadJsonData")(strategy_json_file));
  glue::set_attr(self, "has_strategy_file", loaded.first);
  glue::set_attr(self, "strategy_json", loaded.second);
  if (!truthy(self.attr("has_strategy_file"))) {
    PyErr_SetObject(PyExc_RuntimeError,
                    concat(concat(py::str("导入"), py::str(strategy_json_file)), py::str("不成功."))
                        .ptr());
    throw py::error_already_set();
  }
}

void visual_dump_json_to_file(py::object self) {
  glue::utils().attr("dumpJsonToFile")(self.attr("strategy_json_file"),
                                       self.attr("strategy_json"), self.attr("filename"), false);
}

}  // namespace

void register_visual_object(py::object cls) {
  glue::def_method(cls, "__init__", &visual_init);
  glue::def_method(cls, "getWebDriver", &get_web_driver);
  glue::def_method(cls, "closeDriver", &close_driver);
  glue::def_method(cls, "setPlotTimeLock", &set_plot_time_lock);
  glue::def_method(cls, "setStrategyJsonFile", &set_strategy_json_file,
                   py::arg("strategy_json_file"));
  glue::def_method(cls, "dumpJsonToFile", &visual_dump_json_to_file);
}

void register_visualStock(py::module_ & /*m*/, py::object cls) {
  register_visual_object(cls);
  register_visual_rankings(cls);
  register_visual_distribution(cls);
  register_visual_ladder(cls);
  register_visual_hold_number(cls);
  register_visual_spreadsheet(cls);
  register_visual_hot_cold(cls);
  register_visual_frequency(cls);
  register_visual_dispatch(cls);
  register_visual_kline(cls);
}

}  // namespace quorvel::selvane
