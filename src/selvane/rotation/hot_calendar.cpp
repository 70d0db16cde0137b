// update_hot_table: advances one hot-cold calendar by one trading date.
#include <string>
#include <unordered_map>
#include <vector>

#include "glue/args.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "selvane/core/builder.hpp"
#include "selvane/core/calendar_source.hpp"
#include "selvane/rotation/rotation.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"

namespace quorvel::selvane {

namespace {

// Where the member names of a daily table come from, and whether the table
// gets one ranking per session.
struct NameSource {
  bool known = false;
  std::string code_name_table;  // empty: the ranked row carries its own name
  bool day_rankings = false;
};

NameSource name_source(const std::string &table_name) {
  if (table_name == "stock_industry_trade_day") return {true, "stock_industry_basic_info", true};
  if (table_name == "stock_concept_trade_day") return {true, "stock_concept_basic_info", true};
  if (table_name.rfind("stock_trade_day", 0) == 0) return {true, "stock_simple_info", false};
  if (table_name == "future_trade_day" || table_name == "index_trade_day") return {true, "", false};
  return {};
}

}  // namespace

std::vector<std::string> calendar_read_columns(const std::string &table_name) {
  NameSource source = name_source(table_name);
  std::vector<std::string> columns = change_rank_columns(table_name);
  if (!source.known || columns.empty()) return {};
  if (source.code_name_table.empty()) columns.push_back("name");
  return columns;
}

namespace {

// (is_last, start, end) of a utils period test, taken apart as Python does.
struct PeriodEnd {
  bool is_last;
  py::object start;
  py::object end;
};

PeriodEnd period_end(const char *test, const py::object &trade_date) {
  py::object result = glue::utils().attr(test)(trade_date);
  py::list items(result);
  if (items.size() != 3) {
    throw py::value_error(std::string("utils.") + test + " must give three values (is_last, start, end)");
  }
  return {truthy(items[0]), items[1], items[2]};
}

class CalendarStep {
 public:
  CalendarStep(py::object self, std::string table_name, NameSource source, py::dict hot_table)
      : self_(std::move(self)),
        table_name_(std::move(table_name)),
        source_(std::move(source)),
        hot_table_(std::move(hot_table)) {}

  // {member name: compounded ratio} over the sessions start..end: the best
  // members first, the worst last, as the change ranking lists them.
  py::dict ranking(const py::object &start, const py::object &end) {
    py::object ranked = self_.attr("getTradeDayChangeRankBetweenDate")(
        table_name_, start, end, hot_table_[py::str("num_tr")]);
    py::dict out;
    const py::ssize_t rows = py::len(ranked);
    if (rows == 0) return out;
    py::list codes = has_column(ranked, "code") ? py::list(ranked[py::str("code")].attr("tolist")())
                                                 : py::list();
    py::list ratios(ranked[py::str("cumprod_change_ratio")].attr("tolist")());
    py::list own_names;
    if (source_.code_name_table.empty()) own_names = py::list(ranked[py::str("name")].attr("tolist")());

    // name -> code of the member that took the name first
    py::dict taken_by;
    for (py::ssize_t i = 0; i < rows; ++i) {
      py::object code = codes.empty() ? py::object(py::none()) : py::object(codes[i]);
      py::object name = source_.code_name_table.empty() ? py::object(own_names[i]) : name_of(code);
      if (contains(out, name)) {
        // The same member listed among the best and the worst (fewer members
        // than both halves ask for) has the same ratio in both rows.  Two
        // members of one name are different boards or stocks: the first keeps
        // the entry, so the ranking never shows a ratio under a name it does
        // not belong to at that position.
        py::object first = taken_by[name];
        if (!first.equal(code)) {
          glue::log_warning("Two members of " + table_name_ + " share the name " + text_of(name) +
                            " between " + glue::ymd(start) + " and " + glue::ymd(end) + ": " +
                            text_of(first) + " and " + text_of(code) +
                            "; the ranking keeps the value of " + text_of(first) + ".");
        }
        continue;
      }
      out[name] = ratios[i];
      taken_by[name] = code;
    }
    return out;
  }

  // One period entry: its flag first, then one label per period, oldest
  // first.  `move_to_end` re-inserts a label met again, so that the newest
  // period is always the last one (month labels carry no year).
  void store_period(const char *period, const PeriodEnd &test, const std::string &label,
                    bool move_to_end) {
    py::object entry = hot_table_[py::str(period)];
    entry[py::str("updated")] = py::bool_(false);
    if (!test.is_last) return;
    py::dict rank = ranking(test.start, test.end);
    py::str key(label);
    if (move_to_end && contains(entry, key)) entry.attr("pop")(key);
    entry[key] = rank;
    entry[py::str("updated")] = py::bool_(true);
  }

 private:
  static bool has_column(const py::object &frame, const char *column) {
    return contains(frame.attr("columns"), py::str(column));
  }

  py::object name_of(const py::object &code) {
    // Names do not change within one call; a member met in several
    // rankings of the same date is looked up once.
    py::str key{py::str(code)};
    if (contains(names_, key)) return names_[key];
    py::object name = calendar_member_name(self_, source_.code_name_table, code);
    names_[key] = name;
    return name;
  }

  py::object self_;
  std::string table_name_;
  NameSource source_;
  py::dict hot_table_;
  py::dict names_;
};

py::object update_hot_table(py::object self, py::object table_name_arg, py::object trade_date,
                            py::object hot_table_arg) {
  const std::string table_name = glue::require_str(table_name_arg, "table_name");
  glue::require_dict(hot_table_arg, "hot_table");
  py::dict hot_table = py::reinterpret_borrow<py::dict>(hot_table_arg);

  NameSource source = name_source(table_name);
  if (!source.known) return py::none();
  CalendarStep step(self, table_name, source, hot_table);

  // Rolling windows end on the run date and are recomputed only for it.
  if (trade_date.equal(self.attr("use_datetime"))) {
    py::object calendar = glue::utils().attr("sh_calendar");
    py::list keys(hot_table.attr("keys")());
    for (auto key_handle : keys) {
      py::object key = py::reinterpret_borrow<py::object>(key_handle);
      if (!PyUnicode_Check(key.ptr()) || !truthy(key.attr("startswith")("near"))) continue;
      py::object days = py::module_::import("builtins").attr("int")(key[py::slice(5, PY_SSIZE_T_MAX, 1)]);
      py::object offset = -(days - py::int_(1));
      py::object start = calendar.attr("session_offset")(trade_date, offset);
      hot_table[key] = step.ranking(start, trade_date);
    }
  }

  if (source.day_rankings) {
    std::string label = glue::ymd(trade_date);
    py::object day = hot_table[py::str("day")];
    day[py::str("updated")] = py::bool_(false);
    py::dict rank = step.ranking(trade_date, trade_date);
    day[py::str(label)] = rank;
    day[py::str("updated")] = py::bool_(true);
  }

  PeriodEnd week = period_end("isWeekLastTradeDay", trade_date);
  step.store_period("week", week,
                    week.is_last ? glue::ymd(week.start) + "-" + glue::ymd(week.end) : "", false);

  PeriodEnd month = period_end("isMonthLastTradeDay", trade_date);
  step.store_period("month", month, text_of(trade_date.attr("month")), true);

  PeriodEnd year = period_end("isYearLastTradeDay", trade_date);
  step.store_period("year", year, text_of(trade_date.attr("year")), false);
  return py::none();
}

}  // namespace

void register_hot_calendar(py::object cls) {
  glue::def_method(cls, "update_hot_table", &update_hot_table, py::arg("table_name"),
                   py::arg("trade_date"), py::arg("hot_table"));
}

}  // namespace quorvel::selvane
