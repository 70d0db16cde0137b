// The spans of one calendar builder run.
//
// A hot-cold calendar ranks many overlapping windows of one daily table.  The
// calendar builder opens a CalendarSource for its run: the rankings of the
// run read their windows through read_calendar_window(), served from one read
// of the whole span, and the member names through calendar_member_name(),
// one query per name table.  Opening it decides once whether the object's
// window reader, name lookup, calendar step and ranking are the compiled
// ones: with the compiled reader and rankings the span is read with only the
// columns a ranking uses; with a replaced reader the span is read once
// through it, whole rows; a replaced name lookup is called once per member.
// The source is current in the builder's thread for the length of the run (a
// scope, no attribute of any object), and requests outside it go to the
// object's reader as they would without it.  The stock calendar's span comes
// from the publication run's read when one is open and holds it
// (core/bar_sources.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "selvane/core/current.hpp"

namespace quorvel::selvane {

namespace py = pybind11;

// The columns of `table_name` that the change ranking
// (getTradeDayChangeRankBetweenDate) reads from a window: code, date and the
// figures the day's ratio is formed from (the rest it only carries into its
// result); empty for a table it does not rank.  Keep in step with the
// ranking's own column reads (publish/ranks.cpp).
std::vector<std::string> change_rank_columns(const std::string &table_name);

class CalendarSource {
 public:
  // The span lo..hi (both included) of `table_name`; `columns` are those the
  // span is read with when the reader and the rankings are the compiled ones
  // (empty: whole rows).
  CalendarSource(const py::object &self, const std::string &table_name, const py::object &lo,
                 const py::object &hi, std::vector<std::string> columns);
  ~CalendarSource();
  CalendarSource(const CalendarSource &) = delete;
  CalendarSource &operator=(const CalendarSource &) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
  Current<State> current_;
};

// tabu.loadTableContentByDate(table_name, start, end), served from the
// current CalendarSource when it holds that window of that object's table.
py::object read_calendar_window(const py::object &self, const py::object &table_name,
                                const py::object &start, const py::object &end);
// tabu.getNameByTableCode(name_table, code), from the current
// CalendarSource's names of that table when one is open.
py::object calendar_member_name(const py::object &self, const std::string &name_table,
                                const py::object &code);

}  // namespace quorvel::selvane
