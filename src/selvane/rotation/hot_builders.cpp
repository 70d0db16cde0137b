// The five hot-cold calendar builders: industry boards, concept boards,
// stocks, futures and indexes.  One family of steps with per-member constants.
#include <string>

#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "selvane/core/builder.hpp"
#include "selvane/core/calendar_source.hpp"
#include "selvane/rotation/rotation.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"

namespace quorvel::selvane {

namespace {

struct HotMember {
  const char *method;
  const char *strategy_key_name;
  const char *need_database_table;  // the update-log entry the member depends on
  const char *trade_day_table_name;  // handed to update_hot_table
  bool day_period;
  bool initially_updated;
};

constexpr HotMember kIndustry{"getIndustryHotTable", "hot_cold_industry_table",
                              "stock_industry_trade_day", "stock_industry_trade_day", true, true};
constexpr HotMember kConcept{"getConceptHotTable", "hot_cold_concept_table",
                             "stock_concept_trade_day", "stock_concept_trade_day", true, false};
// Any name beginning with stock_trade_day selects the per-year bar tables
// that cover each requested range; the year in it plays no part.
constexpr HotMember kStock{"getStockHotTable", "hot_cold_stock_table", "stock_trade_day",
                           "stock_trade_day_2024", false, false};
constexpr HotMember kFuture{"getFutureHotTable", "hot_cold_future_table", "future_trade_day",
                            "future_trade_day", false, false};
constexpr HotMember kIndex{"getIndexHotTable", "hot_cold_index_table", "index_trade_day",
                           "index_trade_day", false, false};

constexpr const char *kWindowKeys[] = {"near_5", "near_10", "near_20", "near_30", "near_60"};

py::dict new_calendar(const HotMember &member, const py::object &num_tr) {
  py::dict calendar;
  calendar["updated"] = py::bool_(member.initially_updated);
  calendar["num_tr"] = num_tr;
  if (member.day_period) calendar["day"] = py::dict();
  calendar["week"] = py::dict();
  calendar["month"] = py::dict();
  calendar["year"] = py::dict();
  for (const char *key : kWindowKeys) calendar[key] = py::dict();
  return calendar;
}

// The first day of the utils period (week, month) holding `date`.
py::object period_start(const char *test, const py::object &date) {
  return py::list(glue::utils().attr(test)(date))[1];
}

py::object global_min(const py::list &values) {
  return py::module_::import("builtins").attr("min")(values);
}

py::object build_hot_table(const HotMember &member, py::object self, py::object num_tr,
                           py::object save_file_arg) {
  BuilderFrame::check_ints({{"num_tr", num_tr}});
  const bool save_file = truthy(save_file_arg);
  BuilderFrame frame(self, member.method);
  // num_tr members at each end of every ranking: none would give empty rankings.
  if ((PyLong_Check(num_tr.ptr()) || PyFloat_Check(num_tr.ptr())) && num_tr <= py::int_(0)) {
    throw py::value_error(std::string(member.method) + ": num_tr must be at least 1, got " +
                          py::repr(num_tr).cast<std::string>());
  }
  BuilderFrame::Opening opening;
  opening.tables = {member.need_database_table};
  opening.keys = {member.strategy_key_name};
  opening.order = BuilderFrame::Order::kUpdateLogFirst;
  if (auto early = frame.begin(save_file, opening)) return *early;

  py::object calendar = new_calendar(member, num_tr);
  py::module_ utils = glue::utils();
  py::object sessions = utils.attr("sh_calendar");
  py::object use_date_now = parse_trade_date(self.attr("use_date"));
  const std::string use_date_previous = glue::ymd(sessions.attr("previous_session")(use_date_now));

  // The calendar travels from one session's log to the next: the previous
  // session's log is read (never written) and its calendar carried over.
  py::str json_file_name(use_date_previous + "_strategylog.json");
  py::object load_json_file = concat(utils.attr("update_strategy_logs_dir"), json_file_name);
  glue::print("load_json_file = ", load_json_file);
  auto loaded = glue::unpack_pair(utils.attr("loadJsonData")(load_json_file, json_file_name));
  const bool found = truthy(loaded.first);
  py::object previous = loaded.second;
  py::str key(member.strategy_key_name);
  const bool has_previous = found && contains(previous, key);
  const bool repeat_compute = has_previous && py::object(previous[key][py::str("num_tr")]).not_equal(num_tr);

  py::object update = self.attr("update_hot_table");
  py::str table_name(member.trade_day_table_name);
  // The earliest day any ranking of this call reads: the longest rolling
  // window, the run date's week and month and, on a rebuild, the first week
  // of the year.
  py::list span_starts;
  span_starts.append(sessions.attr("session_offset")(use_date_now, -59));
  span_starts.append(period_start("isWeekLastTradeDay", use_date_now));
  span_starts.append(period_start("isMonthLastTradeDay", use_date_now));
  if (has_previous && !repeat_compute) {
    calendar = previous[key];
    // The previous day's image records name its images, not this day's.
    calendar.attr("pop")("strategy_img_path", py::none());
    CalendarSource source(self, member.trade_day_table_name, global_min(span_starts), use_date_now,
                          calendar_read_columns(member.trade_day_table_name));
    update(table_name, use_date_now, calendar);
  } else {
    // Rebuilt from the first session of the run date's year, one session at a
    // time, oldest first; the last call is the run date's.
    py::object year_text = py::str(use_date_now.attr("year"));
    py::object year_start = glue::unpack_pair(utils.attr("getYearStartEndDate")(year_text)).first;
    span_starts.append(year_start);
    span_starts.append(period_start("isWeekLastTradeDay", year_start));
    CalendarSource source(self, member.trade_day_table_name, global_min(span_starts), use_date_now,
                          calendar_read_columns(member.trade_day_table_name));
    while (use_date_now >= year_start) {
      glue::print(std::string(member.strategy_key_name) + ": compute_date = " +
                  text_of(year_start));
      update(table_name, year_start, calendar);
      year_start = sessions.attr("next_session")(year_start);
    }
  }

  if (save_file) {
    calendar[py::str("updated")] = py::bool_(true);
    frame.store(true, {{member.strategy_key_name, calendar}});
  }
  return calendar;
}

template <const HotMember &member>
py::object hot_table_method(py::object self, py::object num_tr, py::object save_file) {
  return build_hot_table(member, std::move(self), std::move(num_tr), std::move(save_file));
}

template <const HotMember &member>
void def_hot_builder(const py::object &cls) {
  glue::def_method(cls, member.method, &hot_table_method<member>, py::arg("num_tr") = 5,
                   py::arg("save_file") = true);
}

}  // namespace

void register_hot_builders(py::object cls) {
  def_hot_builder<kIndustry>(cls);
  def_hot_builder<kConcept>(cls);
  def_hot_builder<kStock>(cls);
  def_hot_builder<kFuture>(cls);
  def_hot_builder<kIndex>(cls);
}

}  // namespace quorvel::selvane
