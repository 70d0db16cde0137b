// publishStrategy.getTradeDayChangeRankBetweenDate: the members of one daily
// market table ranked by their compounded change over a window, the strongest
// and the weakest few; and cumulative_product, the running product of one
// member's daily ratios.
//
// One read fetches the window of every member; a member's day counts once
// however many rows with the same figures the table holds for it, and not at
// all when its rows give it different figures or its figures cannot form the
// day's ratio (a missing or infinite figure, a price that is
// not positive, a change that is not a finite number); a member whose
// compounded change overflows takes no part in that ranking, so a ranking
// holds finite ratios only.  The daily ratios, the row
// order (code, then date), the running products per member and the ranking
// order are formed on arrays in the kernels; pandas only carries the rows.
#include <cmath>
#include <string>
#include <unordered_set>
#include <vector>

#include "glue/pyclass.hpp"
#include "selvane/core/builder.hpp"
#include "selvane/core/bar_sources.hpp"
#include "selvane/core/calendar_source.hpp"
#include "glue/pyutil.hpp"
#include "kernels/dates.hpp"
#include "kernels/grouped.hpp"
#include "selvane/publish/trading.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"

namespace quorvel::selvane {

namespace {

constexpr const char *kCumprod = "cumprod_change_ratio";

enum class RatioRule { kPercent, kClose };

py::object get_trade_day_change_rank(py::object self, py::object table_name, py::object start_date,
                                     py::object end_date, py::object rank_level) {
  py::object trade_day_df = read_calendar_window(self, table_name, start_date, end_date);
  const std::string name = text_of(table_name);

  // Which rows take part, and how their daily ratio is formed.
  RatioRule rule;
  std::unordered_set<std::string> excluded;
  bool drop_zero_pre_close = false;
  if (name == "stock_industry_trade_day") {
    rule = RatioRule::kPercent;
  } else if (name == "stock_concept_trade_day") {
    rule = RatioRule::kPercent;
    for (auto &code : glue::str_items(self.attr("exclude_concepts"))) excluded.insert(code);
  } else if (name.rfind("stock_trade_day", 0) == 0) {
    rule = RatioRule::kClose;
    for (auto &code : glue::str_items(self.attr("delist_stock_dict"))) excluded.insert(code);
    for (auto &code : glue::str_items(self.attr("st_stock_dict"))) excluded.insert(code);
    drop_zero_pre_close = true;
  } else if (name == "future_trade_day" || name == "index_trade_day") {
    rule = RatioRule::kClose;
    drop_zero_pre_close = true;
    if (name == "index_trade_day") {
      for (auto &code : glue::str_items(self.attr("exclude_indexes"))) excluded.insert(code);
    }
  } else {
    return global("pd").attr("DataFrame")();
  }

  const std::size_t n = py::len(trade_day_df);
  py::object prepared;
  // The rows that take part (positions in `prepared`), their members, dates
  // and daily ratios, and their order by member, then date.
  std::vector<double> ratio;
  std::vector<std::string> codes;
  std::vector<std::int64_t> dates;
  std::vector<std::size_t> order;
  if (n == 0) {
    // An empty window: no member to rank, the columns of a ranking all the same.
    prepared = trade_day_df.attr("copy")();
    prepared[py::str("change_ratio")] = glue::f64_array({});
  } else {
    const std::vector<std::string> all_codes = glue::to_str_vector(trade_day_df[py::str("code")]);
    std::vector<double> first, second;  // percent, or close and pre_close
    if (rule == RatioRule::kPercent) {
      first = glue::to_f64_vector(trade_day_df[py::str("change_ratio")]);
    } else {
      first = glue::to_f64_vector(trade_day_df[py::str("close")]);
      second = glue::to_f64_vector(trade_day_df[py::str("pre_close")]);
    }
    const std::vector<std::int64_t> all_dates = glue::date_ticks(trade_day_df[py::str("date")]);
    // A row whose figures cannot form the day's ratio (a missing or infinite
    // figure, a price that is not positive) takes no place, and is logged.
    std::vector<BarFigures> figures;
    if (rule == RatioRule::kPercent) {
      figures.push_back({first.data(), BarFigures::Kind::kChangeRatio});
    } else {
      figures.push_back({first.data(), BarFigures::Kind::kClose});
      figures.push_back({second.data(), BarFigures::Kind::kPreviousClose});
    }
    const std::vector<bool> usable = usable_rows(all_codes, all_dates, figures, n);
    std::vector<std::size_t> candidates;
    std::vector<std::string> candidate_codes;
    std::vector<std::int64_t> candidate_dates;
    for (std::size_t i = 0; i < n; ++i) {
      if (!excluded.empty() && excluded.count(all_codes[i])) continue;
      if (!usable[i]) continue;
      // No previous close: the day has no change to compound.
      if (drop_zero_pre_close && second[i] == 0.0) continue;
      candidates.push_back(i);
      candidate_codes.push_back(all_codes[i]);
      candidate_dates.push_back(all_dates[i]);
    }
    std::vector<std::size_t> candidate_order;
    std::vector<std::uint8_t> repeated;
    {
      py::gil_scoped_release nogil;
      candidate_order = kernels::order_by_key_and_date(candidate_codes, candidate_dates.data(), false);
      repeated = kernels::repeated_key_dates(candidate_codes, candidate_dates.data(), candidate_order);
    }

    // One row per member and day.  A day's ratio stored twice would be
    // compounded twice; the board, futures and index tables do not refuse a
    // second row of a (code, date) as the stock bar tables do.  Repeats that
    // give the day the same figures are counted once (the first row read
    // stays); rows that give it different figures leave the day's change
    // unknown, and none of them takes part.  Either is one warning naming the
    // member and the day (given once in a publication run, however many
    // rankings read that day: warn_left_out).
    std::vector<std::uint8_t> dropped(candidates.size(), 0);
    auto same_day = [&](std::size_t a, std::size_t b) {
      return first[a] == first[b] && (rule == RatioRule::kPercent || second[a] == second[b]);
    };
    auto figures_of = [&](std::size_t i) {
      return rule == RatioRule::kPercent ? "change_ratio " + glue::float_repr(first[i])
                                         : "close " + glue::float_repr(first[i]) + ", pre_close " +
                                               glue::float_repr(second[i]);
    };
    for (std::size_t begin = 0, end = 0; begin < candidate_order.size(); begin = end) {
      // The rows of one member's day: `begin` and the repeats after it.
      for (end = begin + 1; end < candidate_order.size() && repeated[end]; ++end) {
      }
      if (end - begin == 1) continue;
      const std::size_t a = candidates[candidate_order[begin]];
      std::size_t other = a;
      for (std::size_t k = begin + 1; k < end && other == a; ++k) {
        const std::size_t b = candidates[candidate_order[k]];
        if (!same_day(a, b)) other = b;
      }
      const std::string day = kernels::ymd_of_ns(all_dates[a]);
      const std::string &code = all_codes[a];
      if (other != a) {
        for (std::size_t k = begin; k < end; ++k) dropped[candidate_order[k]] = 1;
        warn_left_out(name + ' ' + code, day,
                      code + ": " + name + " holds two different rows on " + day + " (" + figures_of(a) +
                          "; " + figures_of(other) + "); that day takes no part in the rankings.");
      } else {
        for (std::size_t k = begin + 1; k < end; ++k) dropped[candidate_order[k]] = 1;
        warn_left_out(name + ' ' + code, day,
                      code + ": " + name + " holds " + std::to_string(end - begin) +
                          " rows with the same figures on " + day + "; that day is counted once.");
      }
    }

    // Candidate -> position among the rows kept.
    std::vector<std::size_t> kept, kept_at(candidates.size());
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      if (dropped[c]) continue;
      kept_at[c] = kept.size();
      const std::size_t i = candidates[c];
      kept.push_back(i);
      codes.push_back(all_codes[i]);
      dates.push_back(all_dates[i]);
      ratio.push_back(rule == RatioRule::kPercent ? first[i] / 100.0 + 1.0 : first[i] / second[i]);
    }
    for (std::size_t c : candidate_order) {
      if (!dropped[c]) order.push_back(kept_at[c]);
    }
    prepared = trade_day_df.attr("take")(glue::positions(kept));
    prepared[py::str("change_ratio")] = glue::f64_array(ratio);
  }

  // Running products per member over its rows in date order, then the rows
  // dated end_date, strongest first (ties in code order).
  const bool date_times = n > 0 && global("pd").attr("api").attr("types").attr(
                                       "is_datetime64_any_dtype")(prepared[py::str("date")])
                                       .cast<bool>();
  // A member whose product of finite daily ratios overflows takes no part in
  // the ranking.
  std::vector<std::size_t> ranked;
  std::vector<double> ranked_products;
  std::vector<std::size_t> unbounded;
  if (!codes.empty()) {
    const std::int64_t end_ticks = glue::timestamp_ticks(end_date, /*calendar_date=*/!date_times);
    py::gil_scoped_release nogil;
    const auto starts = kernels::group_starts(codes, order);
    std::vector<double> ordered(order.size()), products(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) ordered[i] = ratio[order[i]];
    kernels::grouped_cumprod(ordered.data(), starts.data(), ordered.size(), products.data());
    std::vector<std::size_t> on_end;
    std::vector<double> end_products;
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (dates[order[i]] != end_ticks) continue;
      if (!std::isfinite(products[i])) {
        unbounded.push_back(order[i]);
        continue;
      }
      on_end.push_back(order[i]);
      end_products.push_back(products[i]);
    }
    for (std::size_t k : kernels::order_descending(end_products.data(), end_products.size())) {
      ranked.push_back(on_end[k]);
      ranked_products.push_back(end_products[k]);
    }
  }
  if (!unbounded.empty()) {
    py::object timestamp = global("pd").attr("Timestamp");
    const std::string from = glue::ymd(timestamp(start_date)), to = glue::ymd(timestamp(end_date));
    for (std::size_t row : unbounded) {
      warn_left_out(codes[row], from + "-" + to,
                    codes[row] + ": the compounded change from " + from + " to " + to +
                        " is not a finite number; that member takes no part in that ranking.");
    }
  }
  py::object result_df = prepared.attr("take")(glue::positions(ranked));
  result_df[py::str(kCumprod)] = glue::f64_array(ranked_products);

  py::list halves(py::make_tuple(result_df.attr("head")(rank_level), result_df.attr("tail")(rank_level)));
  return global("pd").attr("concat")(halves).attr("reset_index")(py::arg("drop") = true);
}

py::object cumulative_product(py::object group) {
  const std::vector<double> values = glue::to_f64_vector(group[py::str("change_ratio")]);
  std::vector<double> products(values.size());
  std::vector<std::uint8_t> starts(values.size(), 0);
  if (!starts.empty()) starts[0] = 1;
  {
    py::gil_scoped_release nogil;
    kernels::grouped_cumprod(values.data(), starts.data(), values.size(), products.data());
  }
  group[py::str(kCumprod)] = glue::f64_array(products);
  return group;
}

}  // namespace

void register_change_ranks(py::object cls) {
  glue::def_method(cls, "getTradeDayChangeRankBetweenDate", &get_trade_day_change_rank,
                   py::arg("table_name"), py::arg("start_date"), py::arg("end_date"),
                   py::arg("rank_level") = 3);
  glue::def_static(cls, "cumulative_product", &cumulative_product, py::arg("group"));
}

}  // namespace quorvel::selvane
