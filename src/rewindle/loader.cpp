// The bar loader `getStockTradeData`: one stock's backward-adjusted daily bars
// in the shape the backtest engine's pandas feed takes.
#include <pybind11/pybind11.h>

#include <string>

#include "glue/args.hpp"
#include "glue/pyfunction.hpp"
#include "glue/pyutil.hpp"
#include "rewindle/rewindle.hpp"

namespace quorvel::rewindle {

namespace {

using glue::truthy;

// The reader returned its failure flag: say which stock and range gave no
// usable bars.  The reader hands back the (empty) frame of its raw read when
// the range holds no bars, and a frame without columns when it could not
// adjust the prices (no adjustment factors for the stock).
[[noreturn]] void raise_no_bars(const py::object &stock_code, const py::object &start_date,
                                const py::object &end_date, const py::object &frame) {
  std::string code = glue::text_of(stock_code);
  std::string range = glue::text_of(start_date) + " and " + glue::text_of(end_date);
  if (py::hasattr(frame, "columns") && py::len(frame.attr("columns")) > 0) {
    throw py::value_error("No daily bars for stock " + code + " between " + range + ".");
  }
  throw py::value_error("No backward-adjusted daily bars for stock " + code + " between " + range +
                        ": the stock has no usable adjustment factors or no bars in this range"
                        " (the database reader logged the cause).");
}

py::object get_stock_trade_data(py::object stock_code, py::object start_date,
                                py::object end_date) {
  py::object reader = global("my_tabu").attr("getStockTradeDayInfoFq");
  py::object result = reader(py::arg("stock_code") = stock_code, py::arg("fq") = "hfq",
                             py::arg("date_start") = start_date,
                             py::arg("date_end") = end_date);
  auto [res, frame] = glue::unpack_pair(result);

  // An empty frame would reach the engine as a feed without bars, and a
  // frame without columns would fail on the selection below with a message
  // that names neither the stock nor the range.
  if (!truthy(res)) raise_no_bars(stock_code, start_date, end_date, frame);

  py::list columns;
  for (const char *name : {"date", "open", "high", "low", "close", "volume"}) columns.append(name);
  py::object bars = frame[columns];
  glue::set_attr(bars, "index", global("pd").attr("to_datetime")(bars[py::str("date")]));
  return bars;
}

}  // namespace

void register_loader(py::module_ &m) {
  py::dict loader_annotations(py::arg("return") = "pd.DataFrame");
  glue::def_pyfunction(
      m, "getStockTradeData",
      "One stock's backward-adjusted daily bars for the backtest engine: the columns\n"
      "date, open, high, low, close, volume, indexed by trading day. The dates are\n"
      "'YYYYMMDD' texts, both ends included. Raises ValueError naming the stock and\n"
      "the range when the database holds no bars or no adjustment factors for them.",
      loader_annotations, &get_stock_trade_data, py::arg("stock_code"),
      py::arg("start_date"), py::arg("end_date"));
}

}  // namespace quorvel::rewindle
