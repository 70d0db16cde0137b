// publishStrategy, daily trading tables: what the method groups of this
// concern share.  Each group keeps its methods in its own source file:
//   publish/distribution.cpp  getTradeDistributionTable, updateRateHist_
//   publish/ladder.cpp        getStockLadderTable, __getStockLadder
//   publish/holders.cpp       getStockHoldNumberChangeTable
//   publish/ranks.cpp         getTradeDayChangeRankBetweenDate, cumulative_product
// publish/trading.cpp defines them on the class in their order.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::selvane {

namespace py = pybind11;

void register_trade_distribution(py::object cls);  // getTradeDistributionTable, updateRateHist_
void register_stock_ladder_table(py::object cls);  // getStockLadderTable
void register_hold_number_table(py::object cls);   // getStockHoldNumberChangeTable
void register_stock_ladder_step(py::object cls);   // __getStockLadder (stored mangled)
void register_change_ranks(py::object cls);        // getTradeDayChangeRankBetweenDate, cumulative_product

// The columns of `table_name` getTradeDayChangeRankBetweenDate reads from a
// window (the rest it only carries into its result); empty for a table it
// does not rank.  Keep in step with the ranking's own column reads.
std::vector<std::string> change_rank_columns(const std::string &table_name);

// The eleven labels of the change distribution, in their order.
const std::vector<std::string> &change_labels();

// --- column helpers ----------------------------------------------------------

// A date column (date-times, plain dates or anything pandas.to_datetime reads)
// as int64 nanosecond ticks; missing dates give kernels::kMissingDate.
std::vector<std::int64_t> date_ticks(const py::handle &column);
// pandas.Timestamp(value).value, or that of its calendar date at midnight.
std::int64_t timestamp_ticks(const py::handle &value, bool calendar_date);
// An index array for DataFrame.take.
py::array_t<std::int64_t> positions(const std::vector<std::size_t> &rows);
// The str items of an iterable (other items cannot equal a code text).
std::vector<std::string> str_items(const py::handle &items);

}  // namespace quorvel::selvane
