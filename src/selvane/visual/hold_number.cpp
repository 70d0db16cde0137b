// visualStock: the shareholder-count decrease table as a table image.
#include <string>
#include <utility>

#include "glue/args.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"
#include "selvane/visual/figure.hpp"

namespace quorvel::selvane {

namespace {

// One key names this table's strategy entry for the readiness check, the copy, the image path and
// the recorded title, so they all refer to the same entry.
constexpr const char *kHoldNumberKey = "hold_number_decrease";

struct Column {
  const char *name;
  const char *title;
  const char *formatter;  // null: the table's default
};

// Column order here is the drawn order. decrease_ratio, after assign turns it into 1 minus the
// stored value, is shown as a percentage (a stored 0.8 shows as 20.00%), and num_quantile is shown
// with two decimals.
const Column kColumns[] = {
    {"index", "股票名称", nullptr},        {"code", "股票代码", nullptr},
    {"date", "公告日期", nullptr},         {"holder_num", "股东人数", nullptr},
    {"avg_amount_pa", "人均金额", nullptr}, {"decrease_ratio", "下降比例", "{:.2%}"},
    {"num_quantile", "当前分位数", "{:.2f}"},
};

py::object plot_hold_number_decrease(py::object self, py::object table_rows) {
  // An entry that is not ready yields False and nothing is drawn; a drawn table yields None.
  if (!visual::entry_ready(self, kHoldNumberKey)) return py::bool_(false);
  py::object data = visual::entry_copy(self, kHoldNumberKey);
  // day_len is read before drop_meta removes it, because both title lines quote it.
  py::object day_len = data[py::str("day_len")];
  visual::drop_meta(data, {"day_len", "updated"});

  py::object frame = global("pd").attr("DataFrame")(data);
  // Only the first table_rows rows are kept; with 40 stored rows and the default of 25, rows 0 to
  // 24 remain, and fewer stored rows are all kept.
  frame = frame.attr("iloc")[py::slice(py::int_(0), table_rows, py::none())];
  // Drawn: the share by which the count fell, and whole shareholder counts;
  // a missing value (a stored null) is an empty cell.
  frame = frame.attr("assign")(
      py::arg("decrease_ratio") = visual::as_floats(frame[py::str("decrease_ratio")]).attr("__rsub__")(1),
      py::arg("holder_num") = visual::whole_numbers(frame[py::str("holder_num")]),
      py::arg("num_quantile") = visual::as_floats(frame[py::str("num_quantile")]));

  visual::Figure figure{py::int_(8), py::int_(8)};
  std::string days = text_of(day_len);
  py::object table_title = concat(self.attr("datetime_str"),
                                  py::str("-近" + days + "交易日股东人数下降排名表"));
  figure.ax().attr("set_title")(concat(
      table_title, py::str("\n\n当前分位数:=当前人数在近" + days +
                           "交易日中的位置,=0表示人数最少,=1表示人数最多")));
  py::object path = visual::image_path(self, kHoldNumberKey);
  py::object col_def = global("ColDef");
  py::list defs;
  for (const Column &c : kColumns) {
    py::dict column(py::arg("name") = c.name, py::arg("title") = c.title);
    // A null formatter leaves the key out, so the table's default formatting applies.
    if (c.formatter) column["formatter"] = c.formatter;
    defs.append(col_def(**column));
  }
  visual::fit_names(visual::table(py::dict(py::arg("df") = frame, py::arg("ax") = figure.ax(),
                                           py::arg("textprops") = visual::centred(),
                                           py::arg("column_definitions") = defs)));
  // The short title without the quantile explanation is what gets recorded for the image path.
  visual::save_and_record(self, figure, kHoldNumberKey, table_title, path, 500);
  return py::none();
}

}  // namespace

void register_visual_hold_number(py::object cls) {
  glue::def_method(cls, "plotHoldNumberDecrease", &plot_hold_number_decrease,
                   py::arg("table_rows") = 25);
}

}  // namespace quorvel::selvane
