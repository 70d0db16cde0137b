// The moving-average backtest module: strategy class, bar loader and driver.
#pragma once

#include <pybind11/pybind11.h>

#include "glue/pyutil.hpp"

namespace quorvel::rewindle {

namespace py = pybind11;

// Full name of the module; its globals (bt, pd, my_tabu, getStockTradeData,
// myStrategy) are looked up here at call time, so callers may rebind them.
inline constexpr const char *kModuleName = "quorvel.dataBacktest.rewindle";

// A global of the module, looked up now.
inline py::object global(const char *name) { return glue::module_global(kModuleName, name); }

// Defines the strategy class `myStrategy` in `m` (needs `bt` bound in `m`).
void register_strategy(py::module_ &m);

// Defines the bar loader `getStockTradeData` in `m` (loader.cpp).
void register_loader(py::module_ &m);

// Defines the fixed backtest `rewindle` in `m` (driver.cpp).
void register_driver(py::module_ &m);

}  // namespace quorvel::rewindle
