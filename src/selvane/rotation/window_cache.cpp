// Reads of a calendar's daily table served from one read of the whole span.
//
// Building a hot-cold calendar ranks many overlapping windows of one daily
// table (every session's day, every closed week and month, the five rolling
// windows): each ranking reads its window through the strategy's tabulon
// object.  For the length of one builder call the object's window reader
// for that table is replaced by one that reads the whole span once and hands
// each ranking the rows of its window; the member-name lookups are kept for
// the call as well.  Requests outside the span, for other tables, or whose
// window holds no rows (so that the reader reports it as it always does) go
// to the database as before.
//
// When the calendar steps and the ranking are the strategy's own and the
// reader is tabulon's, the span is read with only the columns the rankings
// use (a year of every stock's bars costs several times less that way); each
// column is the one the full read gives, and the rankings, which carry the
// other columns without reading them, give the same calendar.
#include <memory>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "glue/pyutil.hpp"
#include "selvane/core/builder.hpp"
#include "selvane/rotation/rotation.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"

namespace quorvel::selvane {

namespace {

constexpr const char *kLoader = "loadTableContentByDate";
constexpr const char *kNames = "getNameByTableCode";

struct SpanState {
  py::object tabu;
  std::string table_name;
  py::object lo, hi;  // normalised timestamps, both included
  std::vector<std::string> columns;  // those the span is read with; empty: all
  bool loaded = false;
  bool usable = false;
  py::object frame;
  py::object dates;  // the frame's dates as datetime64 values
  py::dict names;
};

py::object day_of(const py::handle &value) {
  return global("pd").attr("Timestamp")(value).attr("normalize")();
}

bool between(const py::object &x, const py::object &lo, const py::object &hi) {
  int a = PyObject_RichCompareBool(x.ptr(), lo.ptr(), Py_GE);
  if (a < 0) throw py::error_already_set();
  int b = PyObject_RichCompareBool(x.ptr(), hi.ptr(), Py_LE);
  if (b < 0) throw py::error_already_set();
  return a == 1 && b == 1;
}

// The reader of the tabulon class itself (the instance's own attribute is
// the replacement).
py::object class_method(const py::object &tabu, const char *name) {
  return py::type::handle_of(tabu).attr(name).attr("__get__")(tabu, py::type::handle_of(tabu));
}

py::object load_window(const std::shared_ptr<SpanState> &state, const py::object &table_name,
                       const py::object &start, const py::object &end) {
  py::object read = class_method(state->tabu, kLoader);
  if (!PyUnicode_Check(table_name.ptr()) || table_name.cast<std::string>() != state->table_name) {
    return read(table_name, start, end);
  }
  py::object s = day_of(start), e = day_of(end);
  if (!between(s, state->lo, state->hi) || !between(e, state->lo, state->hi)) {
    return read(table_name, start, end);
  }
  if (!state->loaded) {
    state->loaded = true;
    state->frame = state->columns.empty()
                       ? read(table_name, state->lo, state->hi)
                       : read(table_name, state->lo, state->hi, py::arg("columns") = py::cast(state->columns));
    state->usable = py::len(state->frame) > 0;
    if (state->usable) {
      state->dates = global("pd").attr("to_datetime")(state->frame[py::str("date")]).attr("to_numpy")();
    }
  }
  if (!state->usable) return read(table_name, start, end);
  py::object mask = state->dates.attr("__ge__")(s.attr("to_datetime64")())
                        .attr("__and__")(state->dates.attr("__le__")(e.attr("to_datetime64")()));
  py::object rows = state->frame.attr("loc")[mask].attr("reset_index")(py::arg("drop") = true);
  if (py::len(rows) == 0) return read(table_name, start, end);
  return rows;
}

}  // namespace

WindowReadCache::WindowReadCache(const py::object &self, const std::string &table_name,
                                 const py::object &lo, const py::object &hi) {
  py::object tabu = self.attr("tabu");
  if (!py::hasattr(tabu, "__dict__")) return;
  auto state = std::make_shared<SpanState>();
  state->tabu = tabu;
  state->table_name = table_name;
  state->lo = day_of(lo);
  state->hi = day_of(hi);
  if (!own_method(self, "update_hot_table").is_none() &&
      !own_method(self, "getTradeDayChangeRankBetweenDate").is_none() &&
      !own_method(tabu, kLoader).is_none()) {
    state->columns = calendar_read_columns(table_name);
  }
  py::cpp_function load(
      [state](py::object table_name, py::object start, py::object end) {
        return load_window(state, table_name, start, end);
      },
      py::name(kLoader), py::arg("table_name"), py::arg("date_start"), py::arg("date_end"));
  py::cpp_function names(
      [state](py::object name_table, py::object code) {
        py::tuple key = py::make_tuple(name_table, py::str(code));
        if (contains(state->names, key)) return py::object(state->names[key]);
        py::object name = class_method(state->tabu, kNames)(name_table, code);
        state->names[key] = name;
        return name;
      },
      py::name(kNames), py::arg("table_name"), py::arg("code"));
  py::object own = tabu.attr("__dict__");
  if (contains(own, py::str(kLoader)) || contains(own, py::str(kNames))) return;  // replaced already
  if (py::hasattr(py::type::handle_of(tabu), kLoader)) own[py::str(kLoader)] = load;
  if (py::hasattr(py::type::handle_of(tabu), kNames)) own[py::str(kNames)] = names;
  tabu_ = tabu;
}

WindowReadCache::~WindowReadCache() {
  if (!tabu_) return;
  try {
    py::object own = tabu_.attr("__dict__");
    for (const char *name : {kLoader, kNames}) {
      if (contains(own, py::str(name))) own.attr("pop")(py::str(name));
    }
  } catch (py::error_already_set &) {
    // Leaving a builder must not hide the builder's own error.
  }
}

}  // namespace quorvel::selvane
