/*
 * Keeps the publication table as a function-local static vector of rows and turns it into a
 * read-only Python view. tables() builds the rows on its first call and then returns that same
 * vector to every caller. bind_publication_table walks each row and its figures, converting their
 * Values through to_args and to_kwargs, and wraps each dict in types.MappingProxyType. It then
 * stores the tuple of rows on the module as _publication.
 */
#include "selvane/core/publication.hpp"

#include <pybind11/stl.h>

namespace quorvel::selvane::publication {

const std::vector<Table> &tables() {
  // Each row lists, in order, the keys, builder, positional args, kwargs, needs, values and
  // figures. For example, the first row calls getStockProperty(30, False, 15, True, "process"). It
  // needs stock_trade_day and yields 2 values. The rows with nullptr for needs reach Python as
  // None.
  static const std::vector<Table> rows = {
      // The day's base: the run stops when one of these gives no tables.
      {{"top_10_up_limit", "top_10_amplitude"},
       "getStockProperty",
       {30, false, 15, true, "process"},
       {},
       "stock_trade_day",
       2,
       {{"plotTop10UpLimit", {}, "top_10_up_limit"}, {"plotTop10Amplitude", {}, "top_10_amplitude"}}},
      {{"stock_wave_up", "stock_wave_down"},
       "getStockWavePriceRatio",
       {},
       {{"trade_day_len", 60}, {"use_st_stock", false}, {"num_tr", 20}, {"save_file", true},
        {"multi_type", "process"}},
       "stock_trade_day",
       2,
       {{"plotWaveUpRank", {}, "stock_wave_up"}, {"plotWaveDownRank", {}, "stock_wave_down"}}},
      {{"trade_distribution_code", "trade_distribution_len"},
       "getTradeDistributionTable",
       {},
       {{"multi_thread", true}, {"workers", 12}, {"save_file", true}},
       "stock_trade_day",
       3,
       {{"plotTradeDistributionLen", {}, "trade_distribution_len", true}}},
      {{"stock_uplimt_ladder"},
       "getStockLadderTable",
       {},
       {{"use_st_stock", false}, {"ladder_max", 7}, {"save_file", true}},
       "stock_trade_day",
       2,
       {{"plotStockUplimtLadder", {}, "stock_uplimt_ladder"}}},
      // Sector rotation and shareholders: the others go on without one.
      {{"hot_cold_industry_table"},
       "getIndustryHotTable",
       {},
       {{"num_tr", 6}, {"save_file", true}},
       "stock_industry_trade_day",
       0,
       {{"plotHotColdIndustryTable", {}, "hot_cold_industry_table"}}},
      {{"hot_industry_frequency"},
       "getIndustryConceptHotFrequency",
       {},
       {{"mode", "industry"}, {"near_day", 7}, {"save_file", true}},
       nullptr,
       0,
       {{"plotHotColdIndustryConceptFrequency", {"industry"}, "hot_industry_frequency"}}},
      {{"hot_cold_concept_table"},
       "getConceptHotTable",
       {},
       {{"num_tr", 6}, {"save_file", true}},
       "stock_concept_trade_day",
       0,
       {{"plotHotColdConceptTable", {}, "hot_cold_concept_table"}}},
      {{"hot_concept_frequency"},
       "getIndustryConceptHotFrequency",
       {},
       {{"mode", "concept"}, {"near_day", 7}, {"save_file", true}},
       nullptr,
       0,
       {{"plotHotColdIndustryConceptFrequency", {"concept"}, "hot_concept_frequency"}}},
      {{"hot_cold_stock_table"},
       "getStockHotTable",
       {},
       {{"num_tr", 5}, {"save_file", true}},
       "stock_trade_day",
       0,
       {{"plotHotColdStockTable", {}, "hot_cold_stock_table"}}},
      {{"hot_cold_future_table"},
       "getFutureHotTable",
       {},
       {{"num_tr", 5}, {"save_file", true}},
       "future_trade_day",
       0,
       {{"plotHotColdFutureTable", {}, "hot_cold_future_table"}}},
      {{"hot_cold_index_table"},
       "getIndexHotTable",
       {},
       {{"num_tr", 5}, {"save_file", true}},
       "index_trade_day",
       0,
       {{"plotHotColdIndexTable", {}, "hot_cold_index_table"}}},
      {{"hold_number_decrease"},
       "getStockHoldNumberChangeTable",
       {},
       {{"day_len", 252}, {"new_date_len", 30}, {"quantile_tr", 0.1}, {"save_file", true}},
       "stock_hold_number",
       0,
       {{"plotHoldNumberDecrease", {}, "hold_number_decrease"}}},
  };
  return rows;
}

// Converts by the kind recorded at construction, so {"quantile_tr", 0.1} becomes a Python float
// and {"workers", 12} becomes an int.
py::object Value::to_python() const {
  switch (kind_) {
    case Kind::kBool:
      // A bool is kept in the long field as 0 or 1, so True comes back from any non-zero value.
      return py::bool_(int_ != 0);
    case Kind::kInt:
      return py::int_(int_);
    case Kind::kReal:
      return py::float_(real_);
    case Kind::kText:
      // Text leaves the switch and is returned after it, which also gives the function a return on
      // every path.
      break;
  }
  return py::str(text_);
}

// The tuple is sized first and filled by index, so an empty vector gives ().
py::tuple to_args(const std::vector<Value> &values) {
  py::tuple out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = values[i].to_python();
  return out;
}

// Names are inserted in table order, and a repeated name would keep its later value.
py::dict to_kwargs(const Keywords &keywords) {
  py::dict out;
  for (const auto &[name, value] : keywords) out[py::str(name)] = value.to_python();
  return out;
}

void bind_publication_table(py::module_ &m) {
  // MappingProxyType lets Python read a dict but not assign through the proxy. Every container
  // around the proxies is a tuple, so no level of the view can be changed through _publication.
  py::object frozen = py::module_::import("types").attr("MappingProxyType");
  const std::vector<Table> &rows = tables();
  py::tuple view(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Table &table = rows[i];
    py::tuple figures(table.figures.size());
    for (size_t k = 0; k < table.figures.size(); ++k) {
      const Figure &figure = table.figures[k];
      py::dict item;
      item["method"] = py::str(figure.method);
      item["args"] = to_args(figure.args);
      item["key"] = py::str(figure.key);
      item["in_parent"] = py::bool_(figure.in_parent);
      // Each figure dict is frozen before it goes into its row's tuple.
      figures[k] = frozen(item);
    }
    py::dict row;
    // The vector of C strings is cast to a list of str, then made a tuple so the keys cannot be
    // changed either.
    row["keys"] = py::tuple(py::cast(table.keys));
    row["builder"] = py::str(table.builder);
    row["args"] = to_args(table.args);
    row["kwargs"] = frozen(to_kwargs(table.kwargs));
    // A null needs becomes None, as in both frequency rows; any other value becomes its name as a
    // str.
    row["needs"] = table.needs ? py::object(py::str(table.needs)) : py::object(py::none());
    row["values"] = py::int_(table.values);
    row["figures"] = figures;
    view[i] = frozen(row);
  }
  m.attr("_publication") = view;
}

}  // namespace quorvel::selvane::publication
