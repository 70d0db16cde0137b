// visualStock: the day's change distribution as a bar chart, rendered as a
// page by pyecharts and photographed into a PNG by the object's browser.  The
// page the browser loads is private to the drawing; a copy goes to the
// working folder as trade_distribution_len.html.
#include <string>

#include "glue/args.hpp"
#include "glue/files.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"
#include "selvane/visual/browser.hpp"
#include "selvane/visual/figure.hpp"

namespace quorvel::selvane {

namespace {

constexpr const char *kDistributionLenKey = "trade_distribution_len";
constexpr const char *kPage = "trade_distribution_len.html";

// Bars 0-4 (falling side) dark green, bar 5 (flat) grey, bars 6-10 (rising
// side) dark red.  Single quotes only: pyecharts escapes double quotes inside
// a JsCode text into the page script, which breaks it.
constexpr const char *kColorFunction =
    "function (params) {"
    " if (params.dataIndex < 5) { return '#006400'; }"
    " else if (params.dataIndex == 5) { return 'gray'; }"
    " return '#8B0000'; }";

// A missing count (a stored null) takes no part in a sum and is drawn as
// nothing: as a number it is "", and its bar is not drawn.
py::object sum_of(const py::list &values, int first, int last) {
  py::object total;
  for (int i = first; i <= last; ++i) {
    if (visual::is_missing(values[i])) continue;
    total = total ? concat(total, values[i]) : py::object(values[i]);
  }
  return total ? total : py::str("");
}

std::string shown_count(const py::object &count) {
  return visual::is_missing(count) ? std::string() : text_of(count);
}

py::object hidden_axis(const py::object &opts) {
  return opts.attr("AxisOpts")(
      py::arg("axisline_opts") = opts.attr("AxisLineOpts")(py::arg("is_show") = false),
      py::arg("axistick_opts") = opts.attr("AxisTickOpts")(py::arg("is_show") = false),
      py::arg("splitline_opts") = opts.attr("SplitLineOpts")(py::arg("is_show") = false));
}

// The page also goes to the working folder under its fixed name, for whoever
// opens it there.  The image does not depend on it: a working folder that
// cannot be written is reported and the drawing goes on (a full disk stops
// the run, as everywhere).
void publish_page(const py::object &page) {
  try {
    glue::write_whole(py::str(kPage), [&](const py::object &tmp) {
      py::module_::import("shutil").attr("copyfile")(page, tmp);
    });
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_OSError)) throw;
    glue::log_warning(std::string("The chart page ") + kPage + " was not written in the working folder (" +
                      text_of(e.value()) + "); the image is drawn from a page of its own.");
  }
}

// Photographs `page` into `output` in the object's browser.  The page load
// (the ECharts scripts included) is bounded by utils.page_load_timeout: a
// host that does not answer, or answers without ECharts, fails the figure
// with RunStop naming it.
void snapshot(const py::object &self, const py::object &page, const py::object &output) {
  py::object driver = self.attr("driver");
  try {
    driver.attr("set_page_load_timeout")(glue::utils().attr("page_load_timeout"));
    global("make_snapshot")(global("fun_driver"), py::arg("file_name") = page, py::arg("output_name") = output,
                            py::arg("driver") = driver);
  } catch (py::error_already_set &e) {
    visual::explain_missing_echarts(self, e);
    throw;
  }
}

py::object plot_trade_distribution_len(py::object self) {
  if (!visual::entry_ready(self, kDistributionLenKey)) return py::bool_(false);
  py::object data = visual::entry_copy(self, kDistributionLenKey);
  visual::drop_meta(data, {"updated"});

  py::list key_list(data.attr("keys")());
  py::list value_list;
  for (py::handle count : data.attr("values")()) {
    value_list.append(visual::is_missing(count) ? py::object(py::none())
                                                : py::reinterpret_borrow<py::object>(count));
  }
  // Positions: 0 limit-down, 1-4 falling, 5 flat, 6-9 rising, last limit-up.
  py::object up_num = sum_of(value_list, 6, 9);
  py::object zero_num = value_list[5];
  py::object down_num = sum_of(value_list, 1, 4);
  py::object uplimt_num = value_list[py::len(value_list) - 1];
  py::object downlimt_num = value_list[0];

  py::object table_save_path = visual::image_path(self, kDistributionLenKey);
  std::string table_title = text_of(self.attr("datetime_str")) + "-涨幅分布图";
  std::string sub_table_title =
      "上涨:平盘:下跌 = " + shown_count(up_num) + ":" + shown_count(zero_num) + ":" +
      shown_count(down_num) + ", 涨停:跌停 = " + shown_count(uplimt_num) + ":" +
      shown_count(downlimt_num);

  visual::use_echarts_host();
  py::object opts = global("opts");
  py::object init_opts = opts.attr("InitOpts")(
      py::arg("theme") = global("ThemeType").attr("LIGHT"), py::arg("bg_color") = "#ffffff",
      py::arg("is_fill_bg_color") = true);
  py::object fig_bar = global("Bar")(py::arg("init_opts") = init_opts);
  fig_bar = fig_bar.attr("add_xaxis")(key_list);
  fig_bar = fig_bar.attr("add_yaxis")(
      "", value_list,
      py::arg("itemstyle_opts") =
          opts.attr("ItemStyleOpts")(py::arg("color") = global("JsCode")(kColorFunction)));
  fig_bar = fig_bar.attr("set_global_opts")(
      py::arg("title_opts") =
          opts.attr("TitleOpts")(py::arg("title") = table_title, py::arg("subtitle") = sub_table_title),
      py::arg("xaxis_opts") = hidden_axis(opts), py::arg("yaxis_opts") = hidden_axis(opts));
  // The browser photographs a page of this drawing's own, in a private
  // folder removed afterwards: another drawing from the same working folder
  // (another run) cannot swap its page in before the snapshot.
  glue::ContextGuard private_folder(py::module_::import("tempfile").attr("TemporaryDirectory")(
      py::arg("prefix") = "quorvel-page-", py::arg("dir") = visual::browser_folder(self)));
  py::object page = global("os").attr("path").attr("join")(private_folder.value(), kPage);
  glue::writing(page, [&]() { fig_bar.attr("render")(page); });
  publish_page(page);
  // make_snapshot picks the image format from the output name's extension,
  // which the temporary name keeps.
  visual::write_image_whole(table_save_path, [&](const py::object &tmp) { snapshot(self, page, tmp); });
  private_folder.exit();

  visual::record_image(self, kDistributionLenKey, py::str(table_title + ", " + sub_table_title), table_save_path);
  return py::none();
}

}  // namespace

void register_visual_distribution(py::object cls) {
  glue::def_method(cls, "plotTradeDistributionLen", &plot_trade_distribution_len);
}

}  // namespace quorvel::selvane
