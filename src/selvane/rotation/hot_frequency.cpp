// getIndustryConceptHotFrequency: on how many of the latest days each board
// was among the day's best (hot block) or worst (cold block) boards.
#include <algorithm>
#include <string>

#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "selvane/core/builder.hpp"
#include "selvane/rotation/rotation.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"

namespace quorvel::selvane {

namespace {

constexpr const char *kFunName = "getIndustryConceptHotFrequency";

bool day_period_ready(const py::object &log, const py::str &calendar_key) {
  if (!contains(log, calendar_key)) return false;
  py::object calendar = log[calendar_key];
  py::str day("day");
  if (!contains(calendar, day)) return false;
  py::object period = calendar[day];
  py::str updated("updated");
  return contains(period, updated) && truthy(period[updated]);
}

// list[:n] and list[-n:] as Python slices them.
py::list head(const py::list &items, py::ssize_t n) {
  PyObject *out = PySequence_GetSlice(items.ptr(), 0, std::max<py::ssize_t>(n, 0));
  if (!out) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(out);
}

py::list tail(const py::list &items, py::ssize_t n) {
  const py::ssize_t size = py::len(items);
  const py::ssize_t from = n == 0 ? 0 : std::max<py::ssize_t>(size - n, 0);
  PyObject *out = PySequence_GetSlice(items.ptr(), from, size);
  if (!out) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(out);
}

// The count table of one block (equal sums in order of first appearance: days
// oldest first, each list in order), cut to the rows the block keeps.
py::object block_rows(const py::object &self, const py::dict &lists, py::ssize_t num_tr) {
  py::object count = self.attr("strategyCount")(lists);
  // Every name counted on two days or more stays; fewer than N of them are
  // filled up to N rows with names seen on one day.
  py::object sums = count[py::str("sum")];
  const py::ssize_t recurring = sums.attr("gt")(1).attr("sum")().cast<py::ssize_t>();
  const py::ssize_t keep = num_tr > recurring ? num_tr : recurring;
  // Object columns like the separator rows', so that joining them keeps the
  // cells as they are (floats 1.0/0.0, integer sums).
  return count.attr("head")(keep).attr("astype")("object");
}

py::object separator(const py::object &pd, const py::list &columns, const char *label) {
  py::list cells;
  for (size_t i = 0; i < py::len(columns); ++i) cells.append(pd.attr("NA"));
  py::list rows(py::make_tuple(cells)), index(py::make_tuple(py::str(label)));
  return pd.attr("DataFrame")(rows, py::arg("columns") = columns, py::arg("index") = index,
                               py::arg("dtype") = "object");
}

py::object hot_frequency(py::object self, py::object mode, py::object near_day_arg,
                         py::object save_file_arg) {
  const bool industry = mode.equal(py::str("industry"));
  py::str calendar_key(industry ? "hot_cold_industry_table" : "hot_cold_concept_table");
  const char *frequency_key = industry ? "hot_industry_frequency" : "hot_concept_frequency";

  py::object log = self.attr("strategy_json");
  if (!day_period_ready(log, calendar_key)) {
    glue::log_warning("Need to update strategy " + calendar_key.cast<std::string>() +
                      " day info firstly.");
    return py::bool_(false);
  }
  const bool save_file = truthy(save_file_arg);
  BuilderFrame frame(self, kFunName);
  // Its gate is the calendar's day entry above, not the update log.
  if (auto early = frame.begin(save_file, {}, {frequency_key})) return *early;

  // The calendar in the log is only read, never changed.
  py::object calendar = log[calendar_key];
  const py::ssize_t num_tr = py::int_(calendar[py::str("num_tr")]).cast<py::ssize_t>();
  const py::ssize_t near_day = PyNumber_AsSsize_t(near_day_arg.ptr(), PyExc_OverflowError);
  if (near_day == -1 && PyErr_Occurred()) throw py::error_already_set();
  py::list labels;
  py::object day = calendar[py::str("day")];
  for (auto label : day) {
    if (!py::reinterpret_borrow<py::object>(label).equal(py::str("updated"))) labels.append(label);
  }
  py::list counted = near_day > 0 ? tail(labels, near_day) : labels;

  py::dict hot_lists, cold_lists;
  for (auto label : counted) {
    py::list names(day[label]);
    hot_lists[label] = head(names, num_tr);
    cold_lists[label] = tail(names, num_tr);
  }
  py::object pd = global("pd");
  py::list columns;
  for (auto label : counted) columns.append(label);
  columns.append(py::str("sum"));

  py::list parts;
  parts.append(separator(pd, columns, "涨幅频次"));
  parts.append(block_rows(self, hot_lists, num_tr));
  parts.append(separator(pd, columns, "跌幅频次"));
  parts.append(block_rows(self, cold_lists, num_tr));
  py::object table = pd.attr("concat")(parts).attr("reset_index")();

  if (save_file) {
    py::dict entry = BuilderFrame::with_meta(
        table.attr("to_dict")(), {{"updated", py::bool_(true)}, {"near_day", near_day_arg}});
    frame.store(true, {{frequency_key, entry}});
  }
  return table;
}

}  // namespace

void register_hot_frequency(py::object cls) {
  glue::def_method(cls, kFunName, &hot_frequency, py::arg("mode") = "industry",
                   py::arg("near_day") = 5, py::arg("save_file") = true);
}

}  // namespace quorvel::selvane
