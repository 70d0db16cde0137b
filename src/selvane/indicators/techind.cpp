// stockTechInd: one stock's daily bars and its indicator methods.
//
// Every indicator method copies the few columns it reads (date first) into a
// new frame, puts that frame in date order, appends the columns TA-Lib
// computes, draws when the figure switch is on and returns the frame.  The
// caller's bar table is never written.  Row labels travel with the rows, so a
// result joins column-wise onto the bar table whatever order the bars came in.
//
// TA-Lib accepts nothing but double arrays: price and volume columns read
// from the database may be integers or objects (decimals), so each input is
// converted to float64 on its way to TA-Lib; the copied columns of the result
// keep the values and types of the bar table.
#include <string>
#include <vector>

#include "glue/args.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"
#include "selvane/indicators/techind.hpp"

namespace quorvel::selvane {

namespace {

py::list names(std::initializer_list<const char *> items) {
  py::list out;
  for (const char *s : items) out.append(s);
  return out;
}

}  // namespace

namespace techind {

py::object columns_in_date_order(const py::object &self, const py::list &cols) {
  py::object df = self.attr("stock_data")[cols].attr("copy")();
  // The reader does not sort; indicators and "the last row" need the bars
  // oldest first.  A stable sort keeps bars of equal dates in their order.
  if (truthy(df[py::str("date")].attr("is_monotonic_increasing"))) return df;
  return df.attr("sort_values")("date", py::arg("kind") = "stable");
}

py::object columns_in_date_order(const py::object &self, std::initializer_list<const char *> cols) {
  return columns_in_date_order(self, names(cols));
}

py::object as_double(const py::object &df, const char *col) {
  return df[py::str(col)].attr("astype")("float64");
}

py::object double_values(const py::object &df, const char *col) {
  return as_double(df, col).attr("to_numpy")();
}

bool figure_on(const py::object &self) {
  if (!truthy(self.attr("show_figure"))) return false;
  // Before the first figure: the font may be unknown to matplotlib's cache.
  ensure_figure_font();
  return true;
}

py::object talib(const char *function) { return global("talib").attr(function); }

void line_figure(const py::object &frame, const py::tuple &figsize, const char *title,
                 const py::object &x, const py::object &y, const py::object &ylabel, bool show) {
  py::dict kw;
  kw["figsize"] = figsize;
  kw["title"] = title;
  if (!x.is_none()) kw["x"] = x;
  if (!y.is_none()) kw["y"] = y;
  kw["xlabel"] = "date";
  kw["ylabel"] = ylabel;
  frame.attr("plot")(**kw);
  if (show) global("plt").attr("show")();
}

}  // namespace techind

namespace {

using namespace techind;

const std::vector<long long> kDefaultPeriods = {5, 10, 20, 30, 60, 120, 250};

void techind_init(py::object self, py::object stock_data, py::object figure) {
  glue::set_attr(self, "stock_data", stock_data);
  glue::set_attr(self, "show_figure", figure);
}

void set_stock_data_df(py::object self, py::object stock_data_df) {
  glue::set_attr(self, "stock_data", stock_data_df);
}

void set_figure_show(py::object self, py::object figure) {
  glue::set_attr(self, "show_figure", figure);
}

// MA and EMA: one TA-Lib call per period over the column's values.
py::object moving_averages(const py::object &self, const py::object &ma_column,
                           py::object ma_time, const char *prefix, const char *function,
                           const char *title) {
  if (ma_time.is_none()) {
    py::list periods;
    for (long long p : kDefaultPeriods) periods.append(p);
    ma_time = periods;
  }
  // The names first: a ma_time that cannot be iterated fails before any read.
  py::list periods, ma_name;
  for (auto time : py::iter(ma_time)) {
    periods.append(time);
    ma_name.append(concat(py::str(prefix), py::str(time)));
  }
  py::object df = columns_in_date_order(self, py::list(py::make_tuple("date", ma_column)));
  py::object values = df[ma_column].attr("astype")("float64").attr("to_numpy")();
  py::object fn = talib(function);
  for (size_t i = 0; i < periods.size(); ++i) {
    glue::set_column(df, ma_name[i], fn(values, py::arg("timeperiod") = periods[i]));
  }
  if (figure_on(self)) {
    py::list y;
    y.append(ma_column);
    for (auto n : ma_name) y.append(n);
    line_figure(df, py::make_tuple(16, 6), title, py::str("date"), y, ma_column, true);
  }
  return df;
}

py::object ma(py::object self, py::object ma_column, py::object ma_time) {
  return moving_averages(self, ma_column, ma_time, "ma_", "MA", "Moving average(MA) lines");
}

py::object ema(py::object self, py::object ma_column, py::object ma_time) {
  return moving_averages(self, ma_column, ma_time, "ema_", "EMA",
                         "Exponential Moving Average(EMA) lines");
}

py::object ma_all(py::object self) {
  py::object df_ma = columns_in_date_order(self, {"date", "close"});
  static const char *const types[] = {"SMA", "EMA", "WMA", "DEMA", "TEMA",
                                      "TRIMA", "KAMA", "MAMA", "T3"};
  py::object close = as_double(df_ma, "close");
  py::object fn = talib("MA");
  for (int i = 0; i < 9; ++i) {
    glue::set_column(df_ma, types[i], fn(close, py::arg("timeperiod") = 5, py::arg("matype") = i));
  }
  if (figure_on(self)) {
    line_figure(df_ma, py::make_tuple(16, 6), "Moving average(MA) lines", py::none(), py::none(),
                py::str("price"), true);
  }
  return df_ma;
}

void price_figure(const py::object &self, const py::object &df, int height, const char *title,
                  std::initializer_list<const char *> y) {
  if (!figure_on(self)) return;
  line_figure(df, py::make_tuple(16, height), title, py::str("date"), names(y), py::str("price"),
              true);
}

py::object macd(py::object self) {
  py::object df = columns_in_date_order(self, {"date", "close"});
  auto out = talib("MACD")(as_double(df, "close"), py::arg("fastperiod") = 12,
                           py::arg("slowperiod") = 26, py::arg("signalperiod") = 9);
  py::tuple parts = py::tuple(out);
  glue::set_column(df, "macd", parts[0]);
  glue::set_column(df, "macdsignal", parts[1]);
  glue::set_column(df, "macdhist", parts[2]);
  price_figure(self, df, 8, "MACD", {"close", "macd", "macdsignal", "macdhist"});
  return df;
}

py::object rsi(py::object self) {
  py::object df = columns_in_date_order(self, {"date", "close"});
  glue::set_column(df, "rsi", talib("RSI")(as_double(df, "close"), py::arg("timeperiod") = 14));
  if (figure_on(self)) {
    py::dict kw;
    kw["figsize"] = py::make_tuple(16, 8);
    kw["title"] = "RSI";
    kw["secondary_y"] = names({"rsi"});
    kw["xlabel"] = "date";
    kw["ylabel"] = "price";
    py::object ax = df[names({"close", "rsi"})].attr("plot")(**kw);
    // Reference lines at 80 and 20 on the right (rsi) axis; the figure is
    // left open for a later show().
    py::object right = ax.attr("right_ax");
    py::object index = df.attr("index");
    const py::ssize_t n = py::len(df);
    for (int level : {80, 20}) {
      py::list ys;
      for (py::ssize_t i = 0; i < n; ++i) ys.append(level);
      right.attr("plot")(index, ys, "-", py::arg("color") = "r");
    }
    right.attr("set_ylabel")("%");
  }
  return df;
}

py::object boll(py::object self) {
  py::object df = columns_in_date_order(self, {"date", "close"});
  py::tuple bands = py::tuple(talib("BBANDS")(as_double(df, "close"), py::arg("timeperiod") = 20,
                                              py::arg("nbdevup") = 2, py::arg("nbdevdn") = 2,
                                              py::arg("matype") = 0));
  glue::set_column(df, "H_line", bands[0]);
  glue::set_column(df, "M_line", bands[1]);
  glue::set_column(df, "L_line", bands[2]);
  price_figure(self, df, 6, "Bollinger Bands", {"close", "H_line", "M_line", "L_line"});
  return df;
}

py::object kdj(py::object self) {
  py::object df = columns_in_date_order(self, {"date", "high", "low", "close"});
  py::tuple kd = py::tuple(talib("STOCH")(
      as_double(df, "high"), as_double(df, "low"), as_double(df, "close"),
      py::arg("fastk_period") = 9, py::arg("slowk_period") = 3, py::arg("slowk_matype") = 0,
      py::arg("slowd_period") = 3, py::arg("slowd_matype") = 0));
  glue::set_column(df, "K", kd[0]);
  glue::set_column(df, "D", kd[1]);
  // The warm-up rows read 0, not NaN.
  glue::set_column(df, "K", df[py::str("K")].attr("fillna")(0));
  glue::set_column(df, "D", df[py::str("D")].attr("fillna")(0));
  py::object k = df[py::str("K")], d = df[py::str("D")];
  glue::set_column(df, "J", k.attr("__mul__")(3).attr("__sub__")(d.attr("__mul__")(2)));
  price_figure(self, df, 6, "KDJ", {"close", "K", "D", "J"});
  return df;
}

py::object willr(py::object self) {
  py::object df = columns_in_date_order(self, {"date", "high", "low", "close"});
  glue::set_column(df, "WR", talib("WILLR")(double_values(df, "high"), double_values(df, "low"),
                            double_values(df, "close"), py::arg("timeperiod") = 14));
  price_figure(self, df, 6, "WILLR", {"close", "WR"});
  return df;
}

py::object dmi(py::object self) {
  py::object df = columns_in_date_order(self, {"date", "high", "low", "close"});
  static const char *const calls[][2] = {
      {"ADX", "ADX"}, {"ADXR", "ADXR"}, {"PLUS_DI", "+DI"}, {"MINUS_DI", "-DI"}};
  for (const auto &call : calls) {
    glue::set_column(df, call[1],
               talib(call[0])(double_values(df, "high"), double_values(df, "low"),
                              double_values(df, "close"), py::arg("timeperiod") = 14));
  }
  price_figure(self, df, 6, "DMI", {"close", "ADX", "ADXR", "+DI", "-DI"});
  return df;
}

py::object obv(py::object self) {
  py::object df = columns_in_date_order(self, {"date", "close", "volume"});
  glue::set_column(df, "OBV", talib("OBV")(double_values(df, "close"), double_values(df, "volume")));
  price_figure(self, df, 6, "OBV", {"close", "OBV"});
  return df;
}

}  // namespace

void register_stockTechInd(py::module_ &m, py::object cls) {
  (void)m;
  glue::def_method(cls, "__init__", &techind_init, py::arg("stock_data"), py::arg("figure") = false);
  glue::def_method(cls, "setStockDataDf", &set_stock_data_df, py::arg("stock_data_df"));
  glue::def_method(cls, "setFigureShow", &set_figure_show, py::arg("figure"));
  glue::def_method(cls, "MaAll", &ma_all);
  glue::def_method(cls, "MA", &ma, py::arg("ma_column") = "close", py::arg("ma_time") = py::none());
  glue::def_method(cls, "EMA", &ema, py::arg("ma_column") = "close",
                   py::arg("ma_time") = py::none());
  glue::def_method(cls, "MACD", &macd);
  glue::def_method(cls, "RSI", &rsi);
  glue::def_method(cls, "BOLL", &boll);
  glue::def_method(cls, "KDJ", &kdj);
  glue::def_method(cls, "WILLR", &willr);
  glue::def_method(cls, "DMI", &dmi);
  glue::def_method(cls, "OBV", &obv);
  register_candle_patterns(cls);
}

}  // namespace quorvel::selvane
