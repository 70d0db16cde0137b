// What the bar sources and the calendar source share (core/bar_sources.cpp,
// core/calendar_source.cpp): whether a reader is the compiled one, dates as
// days, and one read of a daily table over a span served by window.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace quorvel::selvane {

namespace py = pybind11;

// The database object's window reader: loadTableContentByDate(table_name,
// start, end, columns=...).
inline constexpr const char *kWindowReader = "loadTableContentByDate";

// Whether the object's `name` is still the compiled method of its class (not
// one replaced by a Python function, on the class or on the object itself).
// The sources ask this once when a builder opens them; nothing else does.
bool own_method(const py::object &obj, const char *name);
// Whether `name` is replaced on the object itself (its own attribute).
bool replaced_on_object(const py::object &obj, const char *name);

// pandas.Timestamp(value) at midnight of its day.
py::object day_of(const py::handle &value);
// lo <= x <= hi
bool between(const py::object &x, const py::object &lo, const py::object &hi);

// The rows of one read of a daily table over a span, served by window.
class SpanRows {
 public:
  // Holds `frame` (a date column and others); nothing when it has no row.
  void hold(const py::object &frame);
  bool holds() const { return static_cast<bool>(frame_); }
  // The rows held dated lo..hi (days, both included), with `columns` (every
  // column when empty), index 0..n-1, in the order read; None when no row is.
  py::object within(const py::object &lo, const py::object &hi,
                    const std::vector<std::string> &columns = {}) const;

 private:
  py::object frame_;  // null: nothing held
  py::object dates_;  // the frame's dates as datetime64 values
};

// The current publication run's rows of `tabu`'s stock bars dated lo..hi,
// with `columns` after code and date (core/bar_sources.hpp,
// PublicationReads); None when no run is open, or the run does not hold that
// window or those columns.
py::object publication_rows(const py::object &tabu, const py::object &lo_arg,
                            const py::object &hi_arg, const std::vector<std::string> &columns);

}  // namespace quorvel::selvane
