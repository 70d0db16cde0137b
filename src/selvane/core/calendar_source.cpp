// The spans of one calendar builder run (calendar_source.hpp).
#include "selvane/core/calendar_source.hpp"

#include <pybind11/stl.h>

#include <utility>

#include "selvane/core/bar_sources.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/span_reads.hpp"

namespace quorvel::selvane {

namespace {

const char *const kNames = "getNameByTableCode";

}  // namespace

std::vector<std::string> change_rank_columns(const std::string &table_name) {
  if (table_name == "stock_industry_trade_day" || table_name == "stock_concept_trade_day") {
    return {"code", "date", "change_ratio"};
  }
  if (table_name.rfind("stock_trade_day", 0) == 0 || table_name == "future_trade_day" ||
      table_name == "index_trade_day") {
    return {"code", "date", "close", "pre_close"};
  }
  return {};
}

struct CalendarSource::State {
  py::object tabu;
  std::string table_name;
  py::object lo, hi;                 // days, both included
  std::vector<std::string> columns;  // those the span is read with; empty: all
  bool serve_windows = false;
  bool loaded = false;
  py::object reader;  // the window reader as the object gives it
  SpanRows rows;      // the span's usable rows
  bool own_names = false;
  py::dict names;  // name table -> {code: name}, or (table, code) -> name
};

namespace {

// {code: name} of a name table in one query, as getNameByTableCode finds
// each: the first row of a code, a name of "-" standing for the code itself.
py::dict names_of_table(const py::object &tabu, const std::string &name_table) {
  py::object rows = tabu.attr("loadTable")(name_table);
  py::dict out;
  if (py::len(rows) == 0) return out;
  py::list codes = rows[py::str("code")].attr("tolist")();
  py::list names = rows[py::str("name")].attr("tolist")();
  for (size_t i = 0; i < codes.size(); ++i) {
    py::str code(codes[i]);
    if (out.contains(code)) continue;
    py::object name = names[i];
    if (PyUnicode_Check(name.ptr()) && name.cast<std::string>() == "-") name = code;
    out[code] = name;
  }
  return out;
}

// The span's rows, read once: the stock calendar's span with the compiled
// ranking's columns from the publication run's read when it holds it, else
// through the window reader.
void load_span(CalendarSource::State &state, const py::object &table_name) {
  state.loaded = true;
  const auto &columns = state.columns;
  const py::object &read = state.reader;
  const bool stock_table = state.table_name.rfind("stock_trade_day", 0) == 0;
  py::object frame = py::none();
  if (stock_table && columns.size() > 2 && columns[0] == "code" && columns[1] == "date") {
    frame = publication_rows(state.tabu, state.lo, state.hi,
                             std::vector<std::string>(columns.begin() + 2, columns.end()));
  }
  if (frame.is_none()) {
    frame = columns.empty() ? read(table_name, state.lo, state.hi)
                            : read(table_name, state.lo, state.hi, py::arg("columns") = py::cast(columns));
  }
  // A bar whose figures cannot form its day's ratio takes no place in the
  // rankings; left out here, it is reported once for the whole span rather
  // than by each ranking that reads it.
  std::vector<std::string> figures;
  for (const auto &name : change_rank_columns(state.table_name)) {
    if (name != "code" && name != "date") figures.push_back(name);
  }
  bool held = !figures.empty();
  for (const auto &name : figures) held = held && contains(frame.attr("columns"), py::str(name));
  if (held) frame = usable_bars(frame, figures);
  state.rows.hold(frame);
}

}  // namespace

CalendarSource::CalendarSource(const py::object &self, const std::string &table_name,
                               const py::object &lo, const py::object &hi,
                               std::vector<std::string> columns)
    : state_(std::make_shared<State>()), current_(state_.get()) {
  State &s = *state_;
  s.tabu = self.attr("tabu");
  s.table_name = table_name;
  s.lo = day_of(lo);
  s.hi = day_of(hi);
  // A window reader replaced on the object itself reads every window; one
  // replaced on its class reads the span once, whole rows; the compiled one
  // reads only the columns a compiled ranking uses.
  s.serve_windows = py::hasattr(s.tabu, kWindowReader) && !replaced_on_object(s.tabu, kWindowReader);
  if (s.serve_windows) s.reader = py::getattr(s.tabu, kWindowReader);
  if (own_method(self, "update_hot_table") && own_method(self, "getTradeDayChangeRankBetweenDate") &&
      own_method(s.tabu, kWindowReader)) {
    s.columns = std::move(columns);
  }
  s.own_names = own_method(s.tabu, kNames) && own_method(s.tabu, "loadTable");
}

CalendarSource::~CalendarSource() = default;

py::object read_calendar_window(const py::object &self, const py::object &table_name,
                                const py::object &start, const py::object &end) {
  py::object tabu = self.attr("tabu");
  CalendarSource::State *state = Current<CalendarSource::State>::get();
  if (!state || !state->serve_windows || !tabu.is(state->tabu) || !PyUnicode_Check(table_name.ptr()) ||
      table_name.cast<std::string>() != state->table_name) {
    return tabu.attr(kWindowReader)(table_name, start, end);
  }
  const py::object &read = state->reader;
  py::object s = day_of(start), e = day_of(end);
  if (!between(s, state->lo, state->hi) || !between(e, state->lo, state->hi)) {
    return read(table_name, start, end);
  }
  if (!state->loaded) load_span(*state, table_name);
  // A window without rows is read by the reader, which reports it as it does.
  py::object rows = state->rows.within(s, e);
  if (rows.is_none()) return read(table_name, start, end);
  return rows;
}

py::object calendar_member_name(const py::object &self, const std::string &name_table,
                                const py::object &code) {
  py::object tabu = self.attr("tabu");
  CalendarSource::State *state = Current<CalendarSource::State>::get();
  if (!state || !tabu.is(state->tabu)) return tabu.attr(kNames)(name_table, code);
  if (state->own_names) {
    py::str table(name_table);
    if (!state->names.contains(table)) state->names[table] = names_of_table(tabu, name_table);
    py::dict names = state->names[table];
    py::str key(code);
    return names.contains(key) ? py::object(names[key]) : py::object(key);
  }
  py::tuple key = py::make_tuple(name_table, py::str(code));
  if (state->names.contains(key)) return state->names[key];
  py::object name = tabu.attr(kNames)(name_table, code);
  state->names[key] = name;
  return name;
}

}  // namespace quorvel::selvane
