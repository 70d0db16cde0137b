// publishStrategy.getStockHoldNumberChangeTable: the stocks whose shareholder
// count has come down to the low end of its range over a window of sessions.
//
// One query reads the window for every stock; the per-stock figures (latest
// over oldest count, position of the latest count within the stock's range)
// come from the grouped kernels over the rows ordered by code and, within a
// code, latest record first.
#include <cmath>
#include <string>
#include <unordered_set>
#include <vector>

#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "kernels/dates.hpp"
#include "kernels/grouped.hpp"
#include "selvane/core/builder.hpp"
#include "selvane/core/bar_sources.hpp"
#include "selvane/publish/trading.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"

namespace quorvel::selvane {

namespace {

constexpr const char *kHoldKey = "hold_number_decrease";
// A stock needs more than two records in the window.
constexpr std::size_t kMinRecords = 3;

template <typename T>
std::vector<T> pick(const std::vector<T> &values, const std::vector<std::size_t> &rows) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (std::size_t r : rows) out.push_back(values[r]);
  return out;
}

py::object get_hold_number_change_table(py::object self, py::object day_len,
                                        py::object new_date_len, py::object quantile_tr,
                                        py::object save_file, py::object input_codes) {
  BuilderFrame::check_input_codes(input_codes);
  BuilderFrame::check_ints({{"day_len", day_len}, {"new_date_len", new_date_len}});
  BuilderFrame::check_numbers({{"quantile_tr", quantile_tr}});
  BuilderFrame frame(self, "getStockHoldNumberChangeTable");
  const bool save = truthy(save_file);
  if (auto early = frame.begin(save, {"stock_hold_number"}, {kHoldKey})) return *early;

  // day_len sessions ending on the trade date itself, as date-times.
  const Window window = frame.window(day_len, WindowEnd::kUseDate);
  py::object start = parse_trade_date(py::str(window.start_date));
  py::object end = parse_trade_date(self.attr("use_date"));
  py::object rows = read_table_span(self, "stock_hold_number", start, end,
                                    {"code", "name", "date", "holder_num", "avg_amount_pa"});

  // Input filter, then the exclusions (which apply to input codes too).
  const bool explicit_codes = !input_codes.is_none() && truthy(input_codes);
  std::unordered_set<std::string> wanted, excluded;
  if (explicit_codes) {
    for (auto &code : glue::str_items(input_codes)) wanted.insert(code);
  }
  for (const char *set : {"delist_stock_dict", "st_stock_dict", "new_stock_dict"}) {
    for (auto &code : glue::str_items(self.attr(set))) excluded.insert(code);
  }
  const std::vector<std::string> codes = glue::to_str_vector(rows[py::str("code")]);
  const std::vector<std::int64_t> all_dates = glue::date_ticks(rows[py::str("date")]);
  const std::vector<double> all_holders = glue::to_f64_vector(rows[py::str("holder_num")]);
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (explicit_codes && !wanted.count(codes[i])) continue;
    if (excluded.count(codes[i])) continue;
    // The ratios divide by counts: a record without a positive count would
    // make them infinite or undefined, so it takes no part.
    if (!(std::isfinite(all_holders[i]) && all_holders[i] > 0)) {
      const std::string day = all_dates[i] == kernels::kNaT ? std::string("an unknown date")
                                                            : kernels::ymd_of_ns(all_dates[i]);
      glue::log_warning(codes[i] + ": a shareholder count on " + day +
                        " is not a positive number; that record takes no part in the table.");
      continue;
    }
    kept.push_back(i);
  }
  const std::vector<std::string> kept_codes = pick(codes, kept);
  const std::vector<std::int64_t> kept_dates = pick(all_dates, kept);

  std::vector<std::size_t> chosen;  // rows of `rows`, in table order
  std::vector<double> decrease_ratio, num_quantile;
  {
    py::gil_scoped_release nogil;
    const auto order = kernels::order_by_key_and_date(kept_codes, kept_dates.data(),
                                                      /*dates_descending=*/true);
    const auto starts = kernels::group_starts(kept_codes, order);
    std::vector<double> holders;
    holders.reserve(order.size());
    for (std::size_t r : order) holders.push_back(all_holders[kept[r]]);
    for (const auto &head : kernels::group_heads(holders.data(), starts.data(), holders.size(),
                                                 kMinRecords)) {
      chosen.push_back(kept[order[head.row]]);
      decrease_ratio.push_back(head.ratio_first_last);
      num_quantile.push_back(head.position_first);
    }
  }

  // Recency: the latest record must be dated after the session new_date_len - 1
  // sessions back (off for -1).
  std::vector<std::size_t> keep;
  if (py::int_(-1).not_equal(new_date_len)) {
    const Window recent = frame.window(new_date_len, WindowEnd::kUseDate);
    const std::int64_t threshold = glue::timestamp_ticks(py::str(recent.start_date), true);
    for (std::size_t k = 0; k < chosen.size(); ++k) {
      const std::int64_t d = all_dates[chosen[k]];
      if (d != kernels::kNaT && d > threshold) keep.push_back(k);
    }
  } else {
    for (std::size_t k = 0; k < chosen.size(); ++k) keep.push_back(k);
  }

  if (!explicit_codes) {
    std::vector<std::size_t> low;
    for (std::size_t k : keep) {
      if (py::float_(num_quantile[k]) < quantile_tr) low.push_back(k);
    }
    const std::vector<double> amounts = glue::to_f64_vector(
        rows[py::str("avg_amount_pa")].attr("take")(glue::positions(pick(chosen, low))));
    const auto by_amount = kernels::order_descending(amounts.data(), amounts.size());
    keep = pick(low, by_amount);
  }

  // The table is built whole from its columns (no column is set on a frame
  // that shares its data with the rows read).
  py::object pd = global("pd");
  py::object latest = rows.attr("take")(glue::positions(pick(chosen, keep)));
  py::dict columns;
  columns["code"] = latest[py::str("code")].attr("to_numpy")();
  columns["date"] = pd.attr("to_datetime")(latest[py::str("date")])
                        .attr("dt").attr("strftime")("%Y%m%d").attr("to_numpy")();
  columns["holder_num"] = latest[py::str("holder_num")].attr("to_numpy")();
  columns["avg_amount_pa"] = latest[py::str("avg_amount_pa")].attr("to_numpy")();
  columns["decrease_ratio"] = glue::f64_array(pick(decrease_ratio, keep));
  columns["num_quantile"] = glue::f64_array(pick(num_quantile, keep));
  py::object index = pd.attr("Index")(latest[py::str("name")].attr("to_numpy")(),
                                      py::arg("name") = "name");
  py::object table = pd.attr("DataFrame")(columns, py::arg("index") = index);

  frame.store_tables(save, {{kHoldKey, table}}, {{"updated", py::bool_(true)}, {"day_len", day_len}});
  return table;
}

}  // namespace

void register_hold_number_table(py::object cls) {
  glue::def_method(cls, "getStockHoldNumberChangeTable", &get_hold_number_change_table,
                   py::arg("day_len") = 90, py::arg("new_date_len") = -1,
                   py::arg("quantile_tr") = 0.1, py::arg("save_file") = true,
                   py::arg("input_codes") = py::none());
  py::object list_type = py::module_::import("builtins").attr("list");
  annotate(cls, "getStockHoldNumberChangeTable", py::dict(py::arg("input_codes") = list_type));
}

}  // namespace quorvel::selvane
