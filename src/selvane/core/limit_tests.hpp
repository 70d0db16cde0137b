// The daily limit of a stock, as the limit tests find it.
#pragma once

#include <pybind11/pybind11.h>

namespace quorvel::selvane {

namespace py = pybind11;

// The stock's daily limit ratio (utils.getStockLimitUp); a stock_name of "0"
// stands for the name looked up by code.
double limit_ratio(const py::object &self, const py::object &stock_code,
                   py::object stock_name = py::str("0"));

}  // namespace quorvel::selvane
