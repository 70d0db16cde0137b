// The sector rotation tables of publishStrategy.
//
// A hot-cold calendar ranks the members of one daily market table (industry
// boards, concept boards, stocks, futures, indexes) by compounded change per
// day, week, month and year and over rolling windows; it lives in the day's
// strategy log and is carried from one session's log to the next.  The
// frequency tables condense the latest day rankings of the industry and
// concept calendars.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace quorvel::selvane {

namespace py = pybind11;

// The columns of `table_name` a calendar ranking uses: what the change
// ranking reads and the member names the calendar takes from the rows;
// empty for a table without a calendar (rotation/hot_calendar.cpp).
std::vector<std::string> calendar_read_columns(const std::string &table_name);

// update_hot_table (rotation/hot_calendar.cpp)
void register_hot_calendar(py::object cls);
// getIndustryConceptHotFrequency (rotation/hot_frequency.cpp)
void register_hot_frequency(py::object cls);
// getIndustryHotTable ... getIndexHotTable (rotation/hot_builders.cpp)
void register_hot_builders(py::object cls);

}  // namespace quorvel::selvane
