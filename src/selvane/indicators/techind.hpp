// Shared steps of stockTechInd's indicator methods (techind.cpp) and its
// candlestick-pattern methods (indicators/patterns.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace quorvel::selvane {

namespace py = pybind11;

// The candlestick-pattern methods, in their order on the class.
void register_candle_patterns(py::object cls);

namespace techind {

// The named columns of the object's stock_data, copied, in date order (a
// stable sort, row labels kept; no sort when already in order).
py::object columns_in_date_order(const py::object &self, const py::list &cols);
py::object columns_in_date_order(const py::object &self, std::initializer_list<const char *> cols);

// A column as float64, as a Series on the frame's index (TA-Lib then returns
// a Series on that index) or as its plain values.
py::object as_double(const py::object &df, const char *col);
py::object double_values(const py::object &df, const char *col);

// The object's figure switch, tested for truth now; when it is on, the
// figures' font is first made known to matplotlib (ensure_figure_font).
bool figure_on(const py::object &self);

// A TA-Lib function, looked up through the module's `talib` at call time.
py::object talib(const char *function);

}  // namespace techind

}  // namespace quorvel::selvane
