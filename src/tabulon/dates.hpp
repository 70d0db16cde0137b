// Dates of `tabulon`: trade-date texts, date bounds bound into statements,
// and the date columns of the frames.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace quorvel::tabulon {

namespace py = pybind11;

// Sets up the C API of datetime (called once by the module initialiser).
void init_dates();

// A 'YYYYMMDD' trade date as a date-time at midnight, by the package's one
// date parser (utils.parse_trade_date): exactly eight digits, a real day;
// ValueError naming `what` otherwise.
py::object parse_trade_date(const py::handle &text, const char *what);

// A bound of a date range on `column` (a table class attribute), as it is to
// be bound into the statement.  A date text ('YYYYMMDD', or ISO
// 'YYYY-MM-DD') becomes a date; on a DATE column so does a naive date-time at
// midnight (a pandas timestamp included).  Otherwise SQLite would compare its
// stored ISO texts with the text, or with a date-time text that sorts after
// the day itself, and miss rows MariaDB finds.  Any other value is passed on
// unchanged.  `what` names the bound in the ValueError of a bad text.
py::object date_bound(const py::handle &value, const char *what, const py::handle &column);

// A date or naive date-time (or None) as nanoseconds since the epoch (None:
// INT64_MIN); false for any other object.
bool date_value_ns(PyObject *value, std::int64_t &out);

// The values of pandas.to_datetime(column) for a column of dates, to be
// stored back into the column's frame: plain dates and naive date-times are
// converted directly into a datetime64[ns] array of the same length; any
// other content is left to pandas (which returns a Series).
py::object to_datetime_column(const py::object &column);

}  // namespace quorvel::tabulon
