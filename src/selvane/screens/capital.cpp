// capitalSelvane: the traded-amount screen.  The constructor keeps the
// high-amount list of the trade date, so that testing one stock is a
// membership test.
#include <string>

#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "selvane/core/classes.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/screens/common.hpp"
#include "selvane/core/selvane.hpp"

namespace quorvel::selvane {

namespace {

using namespace screen;

// Sessions in the amount window: reads start kWindow-1 = 4 sessions before use_date, so five
// sessions count with use_date itself; isLowAmountStock reads the "ma_5" column, which matches
// only while this is 5.
constexpr long long kWindow = 5;

// getAllHighAmountStock reads use_date and tabu, so it runs after the base initialisation with its
// defaults (50,000,000, moving average, no ST stocks); isLowAmountStock answers from this list
// whenever it is non-empty.
void capital_init(py::object self, py::object save_json) {
  init_next(module(), "capitalSelvane", self, save_json);
  glue::set_attr(self, "high_amount_stock_list", self.attr("getAllHighAmountStock")());
  glue::print("capitalSelvane.__init__");
}

py::object get_all_high_amount_stock(py::object self, py::object amount_th, py::object use_ma,
                                     py::object use_st_stock) {
  py::object use_date = self.attr("use_date");
  const bool ma = truthy(use_ma);
  py::object start = ma ? py::str(session_offset_text(use_date, -(kWindow - 1))) : use_date;
  // An empty code asks for every stock's bars; the reader gives a (success, frame) pair, and on
  // failure the screen logs and yields an empty list.
  auto read = glue::unpack_pair(self.attr("tabu").attr("getStockTradeDayInfoSqlalchemy")("", start, use_date));
  if (!truthy(read.first)) {
    glue::log_error(joined_text({py::str("Cant getStockTradeDayInfoFq for all stocks between "),
                                 start, py::str(" to "), use_date}));
    return py::list();
  }
  // Suspended codes are always dropped and ST codes unless use_st_stock is true; delisting and new
  // codes stay.
  Exclusions sets{false, false, true, !truthy(use_st_stock)};
  py::list cols(py::make_tuple("date", "code", "amount"));
  py::object bars = drop_codes(read.second, excluded(self, sets))[cols];
  py::object tested = bars[py::str("amount")];
  // Each code's mean covers all its rows in the window before the frame is cut to use_date, so a
  // stock with no bar on use_date drops out however high its mean; mean[on_day] keeps the cut
  // rows' index.
  if (ma) {
    // Mean over the stock's rows in the window, however many there are.
    py::object mean = bars.attr("groupby")("code")[py::str("amount")].attr("transform")("mean");
    py::object on_day = bars[py::str("date")].attr("__eq__")(
        global("pd").attr("Timestamp")(parse_trade_date(use_date)));
    bars = bars[on_day];
    tested = mean[on_day];
  }
  // The test is strict: bars of 40M, 60M, 70M, 30M and 50M average 50,000,000, which does not pass
  // the default threshold.
  return bars[py::str("code")][tested.attr("__gt__")(amount_th)].attr("tolist")();
}

py::bool_ is_low_amount_stock(py::object self, py::object stock_code, py::object amount_th,
                              py::object use_ma) {
  py::object high = self.attr("high_amount_stock_list");
  // A non-empty high list decides alone, whatever amount_th and use_ma are passed; only an empty
  // list falls through to this stock's bars.
  if (truthy(high)) return py::bool_(!contains(high, stock_code));

  py::object use_date = self.attr("use_date");
  py::str start(session_offset_text(use_date, -(kWindow - 1)));
  auto read = glue::unpack_pair(
      self.attr("tabu").attr("getStockTradeDayInfoSqlalchemy")(stock_code, start, use_date));
  if (!truthy(read.first)) {
    glue::log_error(joined_text({py::str("Cant getStockTradeDayInfoFq for stock "), stock_code,
                                 py::str(" between "), start, py::str(" to "), use_date}));
    // A failed read counts as not low.
    return py::bool_(false);
  }
  // The last row must be the latest bar, whatever order the reader gave.
  py::object bars = read.second.attr("sort_values")("date", py::arg("kind") = "stable");
  py::object amount;
  if (truthy(use_ma)) {
    py::list periods(py::make_tuple(kWindow));
    py::object ma = global("stockTechInd")(bars, false)
                        .attr("MA")(py::arg("ma_column") = "amount", py::arg("ma_time") = periods);
    amount = ma[py::str("ma_5")].attr("iloc")[py::int_(-1)];
  } else {
    amount = bars[py::str("amount")].attr("iloc")[py::int_(-1)];
  }
  // A missing amount compares false.
  PyObject *less = PyObject_RichCompare(amount.ptr(), amount_th.ptr(), Py_LT);
  if (!less) throw py::error_already_set();
  return py::bool_(truthy(py::reinterpret_steal<py::object>(less)));
}

}  // namespace

void register_capitalSelvane(py::module_ &m, py::object cls) {
  (void)m;
  glue::def_method(cls, "__init__", &capital_init, py::arg("save_json") = false);
  glue::def_method(cls, "isLowAmountStock", &is_low_amount_stock, py::arg("stock_code"),
                   py::arg("amount_th") = 50000000, py::arg("use_ma") = true);
  glue::def_method(cls, "getAllHighAmountStock", &get_all_high_amount_stock,
                   py::arg("amount_th") = 50000000, py::arg("use_ma") = true,
                   py::arg("use_st_stock") = false);
}

}  // namespace quorvel::selvane
