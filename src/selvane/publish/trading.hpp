// publishStrategy, daily trading tables: what the method groups of this
// concern share.  Each group keeps its methods in its own source file:
//   publish/distribution.cpp  getTradeDistributionTable, updateRateHist_
//   publish/ladder.cpp        getStockLadderTable, __getStockLadder
//   publish/holders.cpp       getStockHoldNumberChangeTable
//   publish/ranks.cpp         getTradeDayChangeRankBetweenDate, cumulative_product
// publish/trading.cpp defines them on the class in their order.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace quorvel::selvane {

namespace py = pybind11;

void register_trade_distribution(py::object cls);  // getTradeDistributionTable, updateRateHist_
void register_stock_ladder_table(py::object cls);  // getStockLadderTable
void register_hold_number_table(py::object cls);   // getStockHoldNumberChangeTable
void register_stock_ladder_step(py::object cls);   // __getStockLadder (stored mangled)
void register_change_ranks(py::object cls);        // getTradeDayChangeRankBetweenDate, cumulative_product

// The eleven labels of the change distribution, in their order.
const std::vector<std::string> &change_labels();

}  // namespace quorvel::selvane
