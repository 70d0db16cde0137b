/*
 * Converts trade-date texts, range bounds and fetched date values into the forms statements and
 * frames need. date_bound reduces text bounds, and naive midnight date-times on DATE columns, to
 * plain dates and passes everything else back unchanged. date_value_ns gives nanosecond ticks,
 * which to_datetime_column packs into a datetime64[ns] array when every value qualifies and leaves
 * to pandas.to_datetime otherwise. init_dates must run first, because the PyDateTime macros read
 * PyDateTimeAPI.
 */
#include "tabulon/dates.hpp"

#include <pybind11/numpy.h>
#include <datetime.h>

#include <limits>

#include "glue/pyutil.hpp"
#include "kernels/dates.hpp"
#include "tabulon/state.hpp"

namespace quorvel::tabulon {

namespace {

using kernels::days_from_civil;
using kernels::kNsPerDay;

// Only the length and the two dashes are tested, so '2024-ab-01' passes here and strptime raises
// for it. The code-point length is checked first, so other texts are never converted.
bool is_iso_date_text(const py::handle &text) {
  if (PyUnicode_GET_LENGTH(text.ptr()) != 10) return false;
  const std::string s = text.cast<std::string>();
  return s.size() == 10 && s[4] == '-' && s[7] == '-';
}

}  // namespace

void init_dates() {
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
  }
}

py::object parse_trade_date(const py::handle &text, const char *what) {
  return glue::utils().attr("parse_trade_date")(text, what);
}

py::object date_bound(const py::handle &value, const char *what, const py::handle &column) {
  PyObject *v = value.ptr();
  py::object day;
  if (PyUnicode_Check(v)) {
    day = is_iso_date_text(value) ? refs().datetime.attr("strptime")(value, "%Y-%m-%d")
                                  : parse_trade_date(value, what);
  } else if (PyDateTime_Check(v)) {
    const bool naive = !reinterpret_cast<PyDateTime_DateTime *>(v)->hastzinfo ||
                       PyDateTime_DATE_GET_TZINFO(v) == Py_None;
    const bool midnight = PyDateTime_DATE_GET_HOUR(v) == 0 && PyDateTime_DATE_GET_MINUTE(v) == 0 &&
                          PyDateTime_DATE_GET_SECOND(v) == 0 &&
                          PyDateTime_DATE_GET_MICROSECOND(v) == 0;
    const bool nanos = py::hasattr(value, "nanosecond") && py::int_(value.attr("nanosecond")).cast<long>() != 0;
    // Example: datetime(2024, 3, 1) on a DATE column becomes date(2024, 3, 1); at 09:30, tz-aware,
    // with nanoseconds, or on a column of another type, it is returned as given.
    if (!naive || !midnight || nanos || !py::isinstance(column.attr("type"), refs().DateType)) {
      return py::reinterpret_borrow<py::object>(value);
    }
    day = py::reinterpret_borrow<py::object>(value);
  } else {
    return py::reinterpret_borrow<py::object>(value);
  }
  PyObject *d = day.ptr();
  PyObject *out = PyDate_FromDate(PyDateTime_GET_YEAR(d), PyDateTime_GET_MONTH(d), PyDateTime_GET_DAY(d));
  if (!out) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(out);
}

bool date_value_ns(PyObject *v, std::int64_t &out) {
  if (v == Py_None) {
    out = kernels::kNaT;
    return true;
  }
  // Exact checks: subclasses such as pandas timestamps are refused, and the caller falls back.
  const bool datetime = PyDateTime_CheckExact(v);
  if (!datetime && !PyDate_CheckExact(v)) return false;
  out = days_from_civil(PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v)) *
        kNsPerDay;
  if (datetime) {
    if (reinterpret_cast<PyDateTime_DateTime *>(v)->hastzinfo &&
        PyDateTime_DATE_GET_TZINFO(v) != Py_None) {
      return false;
    }
    const std::int64_t secs = PyDateTime_DATE_GET_HOUR(v) * 3600LL +
                              PyDateTime_DATE_GET_MINUTE(v) * 60LL + PyDateTime_DATE_GET_SECOND(v);
    // Example: date(1970, 1, 2) gives 86,400,000,000,000; one second and five microseconds past
    // the epoch gives 1,000,005,000.
    out += secs * 1000000000LL + PyDateTime_DATE_GET_MICROSECOND(v) * 1000LL;
  }
  return true;
}

py::object to_datetime_column(const py::object &column) {
  // Plain dates and naive date-times (what the drivers return for DATE
  // columns) within the nanosecond range are converted here; anything else
  // goes to pandas.
  py::object values = column.attr("to_numpy")();
  if (glue::text_of(values.attr("dtype")) == "object") {
    py::list items = values.attr("tolist")();
    const py::ssize_t n = py::len(items);
    py::array_t<std::int64_t> ns(n);
    std::int64_t *out = ns.mutable_data();
    bool fast = true;
    for (py::ssize_t i = 0; i < n && fast; ++i) {
      PyObject *v = PyList_GET_ITEM(items.ptr(), i);
      fast = date_value_ns(v, out[i]);
      if (fast && v != Py_None) {
        const int year = PyDateTime_GET_YEAR(v);
        // Only years 1678 to 2261: the datetime64[ns] range ends inside 1677 and 2262, so a value
        // from either year sends the whole column to pandas.
        fast = year > 1677 && year < 2262;
      }
    }
    // The int64 ticks are reinterpreted as they are, so INT64_MIN from a None reads as NaT; the
    // result is an array, not a Series.
    if (fast) return ns.attr("view")("datetime64[ns]");
  }
  return refs().to_datetime(column);
}

}  // namespace quorvel::tabulon
