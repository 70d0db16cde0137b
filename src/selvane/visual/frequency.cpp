// visualStock: the industry or concept frequency table (how often each board
// was among a day's biggest gainers or losers) as a table image.
#include <cmath>
#include <string>

#include "glue/args.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"
#include "selvane/visual/figure.hpp"

namespace quorvel::selvane {

namespace {

// Checks `mode`, gates on the log entry, then draws a copy of it as a table, one column per
// session plus the label column. It returns False when the entry is not ready and None once the
// image is saved and recorded.
py::object plot_frequency(py::object self, py::object mode, py::object show_fig) {
  py::str industry("industry"), concept("concept");
  const bool is_industry = mode.equal(industry);
  if (!is_industry && !mode.equal(concept)) {
    throw py::value_error("mode must switch in ['industry','concept']");
  }
  const char *key = is_industry ? "hot_industry_frequency" : "hot_concept_frequency";
  if (!visual::entry_ready(self, key)) return py::bool_(false);
  py::object data = visual::entry_copy(self, key);
  // Read before drop_meta deletes it; drop_meta raises KeyError when "near_day" or "updated" is
  // absent.
  py::object near_day = data[py::str("near_day")];
  visual::drop_meta(data, {"near_day", "updated"});

  // Session columns YYYYMMDD are headed by their MMDD.
  py::dict short_day;
  for (auto item : py::reinterpret_borrow<py::dict>(data)) {
    py::object column = py::reinterpret_borrow<py::object>(item.first);
    // Only an 8-character key keeps its last four characters. "index" has five, so it passes
    // unchanged and set_index below still finds it.
    if (py::len(column) == 8) column = column[py::slice(py::int_(-4), py::none(), py::none())];
    short_day[column] = item.second;
  }
  py::object frame = global("pd").attr("DataFrame")(short_day);
  frame.attr("set_index")("index", py::arg("inplace") = true);
  py::list column_name_list(frame.attr("columns"));
  py::list index_list(data[py::str("index")].attr("values")());
  // list.index raises ValueError when a label is absent; the positions are used to grey those two
  // rows after drawing.
  py::object up_row_index = index_list.attr("index")("涨幅频次");
  py::object down_row_index = index_list.attr("index")("跌幅频次");

  const int foot_size = 7;
  // Each row is 14 points high. For example, 30 rows give 30 × 14/72 ≈ 5.83 in, plus 1 is 6.83,
  // rounded up to 7 inches.
  const double row_height = foot_size * 2 / 72.0;
  const long row_num = static_cast<long>(py::len(index_list));
  const long row_inch = static_cast<long>(std::ceil(row_num * row_height + 1));
  // len(data) counts the "index" key too, so the label column also gets one inch.
  const long col_inch = static_cast<long>(py::len(data));
  glue::print("row_inch = " + std::to_string(row_inch) + ", col_inch = " + std::to_string(col_inch));

  visual::Figure figure{py::int_(col_inch), py::int_(row_inch)};
  py::object table_title =
      concat(self.attr("datetime_str"),
             concat(concat(py::str("-最近"), py::str(near_day)),
                    concat(concat(py::str("个交易日热点"), mode.attr("upper")()), py::str("频次表"))));
  figure.ax().attr("set_title")(
      concat(table_title, concat(concat(py::str("\n\n选取每天"), mode), py::str("涨跌前6名进行统计"))),
      py::arg("fontsize") = 10);
  py::object col_def = global("ColDef");
  py::object normed_cmap = global("normed_cmap");
  py::object cm = global("matplotlib").attr("cm");
  py::list defs;
  defs.append(col_def(py::arg("name") = "index", py::arg("title") = mode));
  const size_t columns = py::len(column_name_list);
  for (size_t i = 0; i < columns; ++i) {
    py::object column = column_name_list[i];
    // Every session column is coloured with bwr_r except the last, which uses autumn_r.
    py::object cmap = cm.attr(i + 1 < columns ? "bwr_r" : "autumn_r");
    defs.append(col_def(py::arg("name") = column,
                        py::arg("text_cmap") = normed_cmap(frame[column], py::arg("cmap") = cmap)));
  }
  py::object tab = visual::table(py::dict(py::arg("df") = frame,
                                          py::arg("textprops") = visual::centred(),
                                          py::arg("column_definitions") = defs));
  // Runs once the column definitions are applied, so the cell widths and fonts are final; headers
  // are cut as well.
  visual::fit_names(tab, true);
  tab.attr("rows")[up_row_index].attr("set_facecolor")("silver");
  tab.attr("rows")[down_row_index].attr("set_facecolor")("silver");
  py::object path = visual::image_path(self, key);
  // The recorded title omits the second, explanatory line of the drawn title.
  visual::save_and_record(self, figure, key, table_title, path, 300, truthy(show_fig));
  return py::none();
}

}  // namespace

void register_visual_frequency(py::object cls) {
  glue::def_method(cls, "plotHotColdIndustryConceptFrequency", &plot_frequency,
                   py::arg("mode") = "industry", py::arg("show_fig") = false);
}

}  // namespace quorvel::selvane
