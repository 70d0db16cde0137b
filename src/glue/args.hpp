// Exact-type argument checks.
//
// A parameter declared with a type refuses any value that is not exactly of
// that type, with the message
//   Argument '<parameter>' has incorrect type (expected <type>, got <type>)
// str and int refuse None and subclasses, int refuses bool; list and dict
// parameters whose default is None accept None.  The counts and thresholds of
// the result builders take any integer (require_integer) or real number type
// (require_number), numpy's too, and refuse bool.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace quorvel::glue {

namespace py = pybind11;

// The name Python reports for the value's type ("int", "NoneType", "numpy.int64").
std::string type_name(const py::handle &value);

[[noreturn]] void raise_arg_type(const char *param, const char *expected,
                                 const py::handle &value);

namespace detail {
// When `value` is a str that cannot be encoded as UTF-8 (it holds a lone
// surrogate), sets UnicodeEncodeError naming the argument `param` and returns
// true; returns false when it encodes (or is no str).
bool set_unencodable_error(PyObject *value, const std::string &param);
}  // namespace detail

// Exactly str: returns its UTF-8 text; a str holding a lone surrogate raises
// UnicodeEncodeError naming the argument.
std::string require_str(const py::handle &value, const char *param);
// Exactly int (bool refused): returns its value.
long long require_int(const py::handle &value, const char *param);
// Exactly float.
double require_float(const py::handle &value, const char *param);
// A whole number of any integer type (int, a numpy integer: anything with
// __index__), bool refused; TypeError "... (expected int, got <type>)".
long long require_integer(const py::handle &value, const char *param);
// A real number (an integer as above, float, a numpy float), bool refused;
// TypeError "... (expected float, got <type>)".
double require_number(const py::handle &value, const char *param);
// Exactly list; with allow_none, None passes (returns false when None).
bool require_list(const py::handle &value, const char *param, bool allow_none = false);
// Exactly dict; with allow_none, None passes (returns false when None).
bool require_dict(const py::handle &value, const char *param, bool allow_none = false);

// Python truth value of any object; an object whose truth test raises (a
// numpy array, a pandas frame) raises that error here.
inline bool truthy(const py::handle &value) {
  int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

}  // namespace quorvel::glue
