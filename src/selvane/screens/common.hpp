// Steps the screens of the fundamental, capital, technical, financial and
// composite strategy classes share (the other files of screens/).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "selvane/core/builder.hpp"

namespace quorvel::selvane::screen {

namespace py = pybind11;

// The rows of `frame` whose `code` is not in `codes` / is in `codes`.
py::object drop_codes(const py::object &frame, const py::handle &codes);
py::object keep_codes(const py::object &frame, const py::handle &codes);

// The codes of the object's status sets, joined in the frame's order
// (delisting, new, suspended, ST) for the sets named.
py::list excluded(const py::object &self, const Exclusions &sets);

// utils.sh_calendar.session_offset(date, offset) as 'YYYYMMDD'.
std::string session_offset_text(const py::handle &date, long long offset);
std::string session_offset_text(const py::handle &date, const py::handle &offset);

// `value` must be a str or None: TypeError naming the parameter otherwise.
void require_text_or_none(const py::handle &value, const char *param);

// a + b with the interpreter's rules (str + non-str raises its TypeError).
std::string joined_text(std::initializer_list<py::handle> parts);

// The financial range [low, utils.positive_infinity]: above `low`, no upper bound.
py::list open_above(double low);

// A financial filter: the report date(s), then revenue and recurring-profit
// growth above the given figures, then (when `margin` is not negative) gross
// margin above it.
py::dict growth_filter(const py::object &report_date, double revenue, double profit,
                       double margin = -1.0);

// datetime.date(y, m, d)
py::object date_of(int y, int m, int d);

// The screen table layout: an empty frame with `columns`, indexed by `name`.
py::object empty_name_table(std::initializer_list<const char *> columns);

}  // namespace quorvel::selvane::screen
