// Small Python operations the strategy methods share.
#pragma once

#include <pybind11/pybind11.h>

#include "glue/args.hpp"
#include "glue/pyutil.hpp"

#include <string>
#include <utility>

namespace quorvel::selvane {

namespace py = pybind11;

// a + b with Python semantics (string concatenation of a directory prefix and
// a file name, list concatenation, ...).
py::object concat(const py::handle &a, const py::handle &b);

// str(value) as text.
using glue::text_of;

// Python truth value (raising what the object's truth test raises).
using glue::truthy;

// `key in container`
bool contains(const py::handle &container, const py::handle &key);

// Sets `cls.<method>.__annotations__`, as a def with annotated parameters
// would: {parameter: type, ..., "return": type}.
void annotate(const py::object &cls, const char *method, const py::dict &annotations);

// A 'YYYYMMDD' trade date as a date-time, by the package's one date parser
// (utils.parse_trade_date: exactly eight digits, a real day).
py::object parse_trade_date(const py::handle &text);

}  // namespace quorvel::selvane
