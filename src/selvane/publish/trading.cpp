// publishStrategy: the daily trading tables (change distribution, consecutive
// limit-up ladder, shareholder-count decrease table, compounded change
// ranks), and the column helpers they share.
#include "selvane/publish/trading.hpp"

#include <cstring>

#include "glue/pyutil.hpp"
#include "kernels/grouped.hpp"
#include "selvane/core/selvane.hpp"

namespace quorvel::selvane {

const std::vector<std::string> &change_labels() {
  static const std::vector<std::string> labels = {
      "跌停", "(~,-9.85)", "[-9.85,-5)", "[-5,-1)", "[-1,0)", "0",
      "(0,1]", "(1,5]",    "(5,9.85]",   "(9.85,~]", "涨停"};
  return labels;
}

std::vector<std::int64_t> date_ticks(const py::handle &column) {
  // A column of naive nanosecond date-times already holds the ticks
  // (to_datetime would give it back as it is, after sampling its values).
  py::object dtype = py::getattr(column, "dtype", py::none());
  const bool ready = !dtype.is_none() && py::str(dtype).cast<std::string>() == "datetime64[ns]";
  py::object dates = ready ? py::reinterpret_borrow<py::object>(column)
                           : global("pd").attr("to_datetime")(column);
  py::array ns = dates.attr("to_numpy")(py::arg("dtype") = "datetime64[ns]");
  py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> ticks =
      ns.attr("view")("int64");
  const std::int64_t *p = ticks.data();
  // NaT is int64's minimum, which is kernels::kMissingDate.
  return std::vector<std::int64_t>(p, p + ticks.size());
}

std::int64_t timestamp_ticks(const py::handle &value, bool calendar_date) {
  py::object stamp = global("pd").attr("Timestamp")(value);
  if (calendar_date) stamp = stamp.attr("normalize")();
  return stamp.attr("value").cast<std::int64_t>();
}

py::array_t<std::int64_t> positions(const std::vector<std::size_t> &rows) {
  py::array_t<std::int64_t> out(static_cast<py::ssize_t>(rows.size()));
  std::int64_t *p = out.mutable_data();
  for (std::size_t i = 0; i < rows.size(); ++i) p[i] = static_cast<std::int64_t>(rows[i]);
  return out;
}

std::vector<std::string> str_items(const py::handle &items) {
  std::vector<std::string> out;
  for (auto item : py::iter(items)) {
    if (PyUnicode_Check(item.ptr())) out.push_back(item.cast<std::string>());
  }
  return out;
}

void register_publish_trading(py::object cls) {
  register_trade_distribution(cls);
  register_stock_ladder_table(cls);
  register_hold_number_table(cls);
  register_stock_ladder_step(cls);
  register_change_ranks(cls);
}

}  // namespace quorvel::selvane
