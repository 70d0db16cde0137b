// visualStock: the consecutive limit-up ladder as a table image, one row per
// level with the names of that level wrapped onto lines.
#include <algorithm>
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

constexpr const char *kLadderEntryKey = "stock_uplimt_ladder";

// The names of one level joined by ",", with a line break before every
// per_row_num-th name, so each line holds per_row_num names.  Each name as
// `shown` gives it; a missing one (a stored null) is empty.
template <typename Shown>
std::string wrap_names(const py::object &level, long per_row_num, const Shown &shown) {
  std::string text;
  long position = 0;
  for (py::handle name : level.attr("values")()) {
    if (position > 0) text += ",";
    if (per_row_num > 0 && position > 0 && position % per_row_num == 0) text += "\n";
    if (!visual::is_missing(name)) text += text_of(shown(name));
    ++position;
  }
  return text;
}

py::object plot_stock_uplimt_ladder(py::object self) {
  if (!visual::entry_ready(self, kLadderEntryKey)) return py::bool_(false);
  py::object data = visual::entry_copy(self, kLadderEntryKey);
  py::object max_level = data[py::str("max_level")];
  visual::drop_meta(data, {"updated", "max_level"});

  // Layout: data rows of foot_size points; the level-1 cell is wrapped into
  // at most max_rows lines, and the figure widens with its names per line.
  const int foot_size = 7;
  const long max_rows = static_cast<long>(1.0 / (foot_size * 2 / 72.0));
  const long first_uplimit_num = static_cast<long>(py::len(data[py::str("1")]));
  const long per_row_num = static_cast<long>(
      std::ceil(static_cast<double>(first_uplimit_num) / static_cast<double>(max_rows)));
  const double width_per_name = 4 * foot_size * 1.5 / 72;
  const long pre_fig_row = static_cast<long>(std::floor(per_row_num * width_per_name)) + 2;

  py::list levels;
  py::list texts;
  auto whole = [](const py::handle &name) { return py::reinterpret_borrow<py::object>(name); };
  for (py::handle key : data.attr("keys")()) {
    levels.append(key);
    texts.append(py::str(wrap_names(data[key], per_row_num, whole)));
  }
  // The figure is one inch per level up to the top level; without a stored
  // top level, the levels there are.
  if (visual::is_missing(max_level)) max_level = py::int_(std::max<size_t>(1, py::len(levels)));
  py::object frame = global("pd").attr("DataFrame")(py::dict(py::arg("名称") = texts), py::arg("index") = levels);

  visual::Figure figure{py::int_(pre_fig_row), max_level};
  py::object title = concat(self.attr("datetime_str"), py::str("-连续涨停天梯表"));
  figure.ax().attr("set_title")(title);
  py::object col_def = global("ColDef");
  py::list defs;
  defs.append(col_def(py::arg("name") = "名称", py::arg("width") = 50, py::arg("title") = "股票名称"));
  defs.append(col_def(py::arg("name") = "index", py::arg("width") = 3, py::arg("title") = "连板数",
                      py::arg("cmap") = global("matplotlib").attr("cm").attr("Reds")));
  py::object tab = visual::table(py::dict(py::arg("df") = frame, py::arg("ax") = figure.ax(),
                                          py::arg("textprops") = visual::centred(),
                                          py::arg("column_definitions") = defs));
  for (py::handle row : tab.attr("rows").attr("values")()) row.attr("set_fontsize")(foot_size);
  // Each name fits its share of its level's cell (a line holds per_row_num
  // names), in the rows' font.
  for (py::handle cell : tab.attr("columns")[py::str("index")].attr("cells")) visual::fit_cell(cell);
  py::list name_cells(tab.attr("columns")[py::str("名称")].attr("cells"));
  for (size_t i = 0; i < name_cells.size(); ++i) {
    py::object text = name_cells[i].attr("text");
    const double room = visual::cell_room(name_cells[i]) / static_cast<double>(std::max(1L, per_row_num));
    py::object font = text.attr("get_fontproperties")();
    std::string fitted = wrap_names(data[levels[i]], per_row_num, [&](const py::handle &name) {
      return visual::shown_name(name, room, font);
    });
    if (fitted != text_of(texts[i])) text.attr("set_text")(py::str(fitted));
  }
  py::object path = visual::image_path(self, kLadderEntryKey);
  visual::save_and_record(self, figure, kLadderEntryKey, title, path, 300);
  return py::none();
}

}  // namespace

void register_visual_ladder(py::object cls) {
  glue::def_method(cls, "plotStockUplimtLadder", &plot_stock_uplimt_ladder);
}

}  // namespace quorvel::selvane
