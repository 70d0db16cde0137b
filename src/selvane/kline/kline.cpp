// visualStock's K-line methods: the interactive three-panel page of one stock
// (plotKline, splitStockData, drawKlineChart) and the static candle chart
// (plotKlineMpl).
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "glue/args.hpp"
#include "glue/files.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "selvane/core/selvane.hpp"
#include "selvane/visual/figure.hpp"

namespace quorvel::selvane {

namespace {

constexpr const char *kUpColor = "#ef232a";
constexpr const char *kDownColor = "#14b143";

// Colour of a volume bar: up when the day's close (item 1 of its bar data)
// is above its open (item 0).  Single quotes only: the chart library escapes
// double quotes inside a JavaScript function text.
constexpr const char *kVolumeColorJs =
    "\n"
    "                        function(params) {\n"
    "                            var colorList;\n"
    "                            if (barData[params.dataIndex][1] > barData[params.dataIndex][0]) {\n"
    "                                colorList = '#ef232a';\n"
    "                            } else {\n"
    "                                colorList = '#14b143';\n"
    "                            }\n"
    "                            return colorList;\n"
    "                        }\n"
    "                        ";

// Colour of a MACD bar: up for a value of zero or more.
constexpr const char *kMacdColorJs =
    "\n"
    "                        function(params) {\n"
    "                            var colorList;\n"
    "                            if (params.data >= 0) {\n"
    "                              colorList = '#ef232a';\n"
    "                            } else {\n"
    "                              colorList = '#14b143';\n"
    "                            }\n"
    "                            return colorList;\n"
    "                        }\n"
    "                        ";

py::object opt(const char *name) { return global("opts").attr(name); }

py::object label_hidden() { return opt("LabelOpts")(py::arg("is_show") = false); }

py::object legend_hidden() { return opt("LegendOpts")(py::arg("is_show") = false); }

// A category x axis in grid `grid_index` with its labels hidden.
py::object hidden_category_axis(int grid_index) {
  return opt("AxisOpts")(py::arg("type_") = "category", py::arg("grid_index") = grid_index,
                         py::arg("axislabel_opts") = label_hidden());
}

// The value axis of a lower panel: no axis line at zero, no ticks, no split
// lines, labels shown.
py::object panel_value_axis(int grid_index, int split_number) {
  return opt("AxisOpts")(
      py::arg("grid_index") = grid_index, py::arg("split_number") = split_number,
      py::arg("axisline_opts") = opt("AxisLineOpts")(py::arg("is_on_zero") = false),
      py::arg("axistick_opts") = opt("AxisTickOpts")(py::arg("is_show") = false),
      py::arg("splitline_opts") = opt("SplitLineOpts")(py::arg("is_show") = false),
      py::arg("axislabel_opts") = opt("LabelOpts")(py::arg("is_show") = true));
}

// The page's file name: the code's text form and "_kline.html", kept a plain
// name in the working directory whatever the code holds.
std::string page_file_name(const py::handle &stock_code) {
  std::string name = glue::text_of(stock_code) + "_kline.html";
  py::object path = py::module_::import("os.path");
  if (name.find('\0') != std::string::npos ||
      !py::str(path.attr("basename")(name)).equal(py::str(name)) ||
      name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
    throw py::value_error("stock_code " + py::repr(stock_code).cast<std::string>() +
                          " does not make a plain file name for the K-line page");
  }
  return name;
}

// The bar data as page script.  JSON keeps it a JavaScript value whatever the
// numbers are: a missing price is written NaN, not Python's "nan".
std::string bar_data_script(const py::handle &datas) {
  py::object json = py::module_::import("json");
  py::object plain = py::module_::import("builtins").attr("float");
  py::cpp_function to_float([plain](py::handle value) -> py::object {
    return plain(value);
  });
  py::str text = json.attr("dumps")(datas, py::arg("default") = to_float);
  return "var barData = " + glue::text_of(text);
}

template <typename... Items>
py::list list_of(Items &&...items) {
  py::list out;
  (out.append(std::forward<Items>(items)), ...);
  return out;
}

// The candle panel's own chart: candles with the day's highest and lowest
// marked, the shared category axis and the three zoom controls.
py::object candle_chart(const py::object &data, const py::object &stock_code) {
  py::object chart = global("Kline")();
  chart = chart.attr("add_xaxis")(py::arg("xaxis_data") = data["times"]);
  chart = chart.attr("add_yaxis")(
      py::arg("series_name") = "", py::arg("y_axis") = data["datas"],
      py::arg("itemstyle_opts") =
          opt("ItemStyleOpts")(py::arg("color") = kUpColor, py::arg("color0") = kDownColor,
                               py::arg("border_color") = kUpColor,
                               py::arg("border_color0") = kDownColor),
      py::arg("markpoint_opts") = opt("MarkPointOpts")(
          py::arg("data") =
              list_of(opt("MarkPointItem")(py::arg("type_") = "max", py::arg("name") = "最大值"),
                      opt("MarkPointItem")(py::arg("type_") = "min", py::arg("name") = "最小值"))));
  py::list zooms = list_of(
      opt("DataZoomOpts")(py::arg("is_show") = false, py::arg("type_") = "inside",
                          py::arg("xaxis_index") = list_of(0, 0), py::arg("range_end") = 100),
      opt("DataZoomOpts")(py::arg("is_show") = true, py::arg("xaxis_index") = list_of(0, 1),
                          py::arg("pos_top") = "97%", py::arg("range_end") = 100),
      opt("DataZoomOpts")(py::arg("is_show") = false, py::arg("xaxis_index") = list_of(0, 2),
                          py::arg("range_end") = 100));
  std::string title = glue::text_of(stock_code) + "_Kline";
  return chart.attr("set_global_opts")(
      py::arg("title_opts") = opt("TitleOpts")(py::arg("title") = title, py::arg("pos_left") = "0"),
      py::arg("xaxis_opts") = opt("AxisOpts")(
          py::arg("type_") = "category", py::arg("is_scale") = true,
          py::arg("boundary_gap") = false,
          py::arg("axisline_opts") = opt("AxisLineOpts")(py::arg("is_on_zero") = false),
          py::arg("splitline_opts") = opt("SplitLineOpts")(py::arg("is_show") = false),
          py::arg("split_number") = 20, py::arg("min_") = "dataMin", py::arg("max_") = "dataMax"),
      py::arg("yaxis_opts") = opt("AxisOpts")(
          py::arg("is_scale") = true,
          py::arg("splitline_opts") = opt("SplitLineOpts")(py::arg("is_show") = true)),
      py::arg("tooltip_opts") =
          opt("TooltipOpts")(py::arg("trigger") = "axis", py::arg("axis_pointer_type") = "line"),
      py::arg("datazoom_opts") = zooms);
}

// The five exponential averages drawn over the candles.
py::object average_chart(const py::object &data) {
  py::object chart = global("Line")();
  chart = chart.attr("add_xaxis")(py::arg("xaxis_data") = data["times"]);
  const char *series[][2] = {{"MA5", "ma_5"}, {"MA10", "ma_10"}, {"MA20", "ma_20"},
                             {"MA30", "ma_30"}, {"MA60", "ma_60"}};
  for (const auto &s : series) {
    chart = chart.attr("add_yaxis")(
        py::arg("series_name") = s[0], py::arg("y_axis") = data[s[1]],
        py::arg("is_smooth") = true, py::arg("symbol") = "none",
        py::arg("linestyle_opts") = opt("LineStyleOpts")(py::arg("opacity") = 0.5),
        py::arg("label_opts") = label_hidden());
  }
  return chart.attr("set_global_opts")(py::arg("xaxis_opts") = hidden_category_axis(1),
                                       py::arg("yaxis_opts") = panel_value_axis(1, 3));
}

// A bar panel (volume or MACD histogram) on axis pair `index`, each bar
// coloured by `color_js`.
py::object bar_chart(const py::object &data, const char *series_name, const char *key,
                     int index, const char *color_js) {
  py::object chart = global("Bar")();
  chart = chart.attr("add_xaxis")(py::arg("xaxis_data") = data["times"]);
  return chart.attr("add_yaxis")(
      py::arg("series_name") = series_name, py::arg("y_axis") = data[key],
      py::arg("xaxis_index") = index, py::arg("yaxis_index") = index,
      py::arg("label_opts") = label_hidden(),
      py::arg("itemstyle_opts") = opt("ItemStyleOpts")(py::arg("color") = global("JsCode")(color_js)));
}

py::object dif_dea_chart(const py::object &data) {
  py::object chart = global("Line")();
  chart = chart.attr("add_xaxis")(py::arg("xaxis_data") = data["times"]);
  const char *series[][2] = {{"DIF", "difs"}, {"DEA", "deas"}};
  for (const auto &s : series) {
    chart = chart.attr("add_yaxis")(py::arg("series_name") = s[0], py::arg("y_axis") = data[s[1]],
                                    py::arg("xaxis_index") = 2, py::arg("yaxis_index") = 2,
                                    py::arg("symbol") = "none",
                                    py::arg("label_opts") = label_hidden());
  }
  return chart.attr("set_global_opts")(py::arg("legend_opts") = legend_hidden());
}

py::object grid_opts(const char *top, const char *height) {
  py::kwargs kw;
  kw["pos_left"] = "3%";
  kw["pos_right"] = "1%";
  if (top) kw["pos_top"] = top;
  kw["height"] = height;
  return opt("GridOpts")(**kw);
}

py::object draw_kline_chart(py::object self, py::object data, py::object stock_code) {
  (void)self;
  py::object kline = candle_chart(data, stock_code);
  py::object kline_line = average_chart(data);
  py::object overlap_kline_line = kline.attr("overlap")(kline_line);
  py::object bar_1 = bar_chart(data, "Volumn", "vols", 1, kVolumeColorJs)
                         .attr("set_global_opts")(py::arg("xaxis_opts") = hidden_category_axis(1),
                                                  py::arg("legend_opts") = legend_hidden());
  py::object bar_2 = bar_chart(data, "MACD", "macds", 2, kMacdColorJs)
                         .attr("set_global_opts")(py::arg("xaxis_opts") = hidden_category_axis(2),
                                                  py::arg("yaxis_opts") = panel_value_axis(2, 4),
                                                  py::arg("legend_opts") = legend_hidden());
  py::object line_2 = dif_dea_chart(data);
  py::object overlap_bar_line = bar_2.attr("overlap")(line_2);
  // The file name is checked before anything is written.
  std::string file_name = page_file_name(stock_code);
  visual::use_echarts_host();
  py::object grid_chart = global("Grid")();
  grid_chart.attr("add_js_funcs")(bar_data_script(data["datas"]));
  grid_chart.attr("add")(overlap_kline_line, py::arg("grid_opts") = grid_opts(nullptr, "60%"));
  grid_chart.attr("add")(bar_1, py::arg("grid_opts") = grid_opts("71%", "10%"));
  grid_chart.attr("add")(overlap_bar_line, py::arg("grid_opts") = grid_opts("82%", "14%"));
  glue::write_whole(py::str(file_name), [&](const py::object &tmp) { grid_chart.attr("render")(tmp); });
  return py::none();
}

// As float64 rounded to 2 decimals (halves to even).  An empty or untyped
// column counts as numbers too, so an empty table gives empty lists.
py::object rounded(const py::object &columns) {
  return columns.attr("astype")("float64").attr("round")(2);
}

py::object rounded_list(const py::object &column) { return rounded(column).attr("tolist")(); }

py::object split_stock_data(py::object self, py::object origin_df) {
  (void)self;
  py::dict data;
  py::object prices = origin_df[py::cast(std::vector<std::string>{"open", "close", "low", "high"})];
  data["datas"] = rounded(prices).attr("values").attr("tolist")();
  data["times"] = origin_df["date"].attr("tolist")();
  data["vols"] = rounded_list(origin_df["volume"].attr("__truediv__")(1000000));
  data["macds"] = rounded_list(origin_df["macdhist"]);
  data["difs"] = rounded_list(origin_df["macd"]);
  data["deas"] = rounded_list(origin_df["macdsignal"]);
  for (const char *n : {"5", "10", "20", "30", "60"}) {
    data[py::str(std::string("ma_") + n)] = rounded_list(origin_df[py::str(std::string("ema_") + n)]);
  }
  return std::move(data);
}

// The reader's result for the K-line methods: the table, or None when the
// reader reports failure.
py::object read_qfq_bars(const py::object &self, const py::object &stock_code,
                         const py::object &start_date, const py::object &end_date) {
  py::object result =
      self.attr("my_tabu").attr("getStockTradeDayInfoFq")(stock_code, "qfq", start_date, end_date);
  auto [flag, table] = glue::unpack_pair(result);
  if (!glue::truthy(flag)) return py::none();
  return table;
}

py::object plot_kline(py::object self, py::object stock_code, py::object start_date,
                      py::object end_date) {
  py::object bars = read_qfq_bars(self, stock_code, start_date, end_date);
  if (bars.is_none()) return py::none();
  py::object ind = global("stockTechInd")(bars);
  py::object macd = ind.attr("MACD")();
  py::object ema = ind.attr("EMA")();
  py::object pd = global("pd");
  py::list parts = list_of(
      bars, macd[py::cast(std::vector<std::string>{"macd", "macdsignal", "macdhist"})],
      ema[py::cast(std::vector<std::string>{"ema_5", "ema_10", "ema_20", "ema_30", "ema_60"})]);
  py::object all_data = pd.attr("concat")(parts, py::arg("axis") = 1);
  // assign, not item assignment: pandas takes an item assignment on an object
  // held only by C++ for a chained one and warns.
  all_data = all_data.attr("assign")(
      py::arg("date") = pd.attr("to_datetime")(all_data["date"]).attr("dt").attr("date"));
  py::object data = self.attr("splitStockData")(all_data);
  self.attr("drawKlineChart")(data, stock_code);
  return py::none();
}

py::object plot_kline_mpl(py::object self, py::object stock_code, py::object start_date,
                          py::object end_date) {
  py::object bars = read_qfq_bars(self, stock_code, start_date, end_date);
  if (bars.is_none()) return py::none();
  py::object chart = bars[py::cast(
                              std::vector<std::string>{"date", "open", "high", "low", "close", "volume"})]
                         .attr("copy")();
  chart.attr("set_index")("date", py::arg("inplace") = true);
  // The first row read, by position: the reader's labels need not start at 0.
  std::string title = glue::text_of(bars["code"].attr("iloc")[py::int_(0)]) +
                      " Candle Chart";
  // mplfinance changes process-wide matplotlib settings (font family, minus
  // signs) while it draws; the module's own settings must hold for every
  // later figure, so the chart is drawn inside a settings context.
  py::object plt = global("plt");
  ensure_figure_font();
  glue::ContextGuard settings(global("matplotlib").attr("rc_context")());
  py::object result = global("mpf").attr("plot")(
      chart, py::arg("type") = "candle", py::arg("style") = global("my_style"),
      py::arg("title") = title, py::arg("volume") = true, py::arg("mav") = py::make_tuple(5, 10),
      py::arg("returnfig") = true);
  auto [fig, axes] = glue::unpack_pair(result);
  (void)axes;
  fig.attr("set_dpi")(500);
  fig.attr("set_figwidth")(14);
  fig.attr("set_figheight")(8);
  plt.attr("show")();
  settings.exit();
  return py::none();
}

}  // namespace

void register_visual_kline(py::object cls) {
  glue::def_method(cls, "plotKline", &plot_kline, py::arg("stock_code") = "601360",
                   py::arg("start_date") = "20240101", py::arg("end_date") = "20240625");
  glue::def_method(cls, "splitStockData", &split_stock_data, py::arg("origin_df"));
  glue::def_method(cls, "drawKlineChart", &draw_kline_chart, py::arg("data"),
                   py::arg("stock_code"));
  glue::def_method(cls, "plotKlineMpl", &plot_kline_mpl, py::arg("stock_code") = "601360",
                   py::arg("start_date") = "20240101", py::arg("end_date") = "20240813");
}

}  // namespace quorvel::selvane
