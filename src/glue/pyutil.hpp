// Small helpers every module uses: console output through Python's print (so
// pytest and tqdm capture it), the utils logger, call-time module lookups and
// pandas/numpy column transfer.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvel::glue {

namespace py = pybind11;

// builtins.print(*args)
template <typename... Args>
void print(Args &&...args) {
  py::module_::import("builtins").attr("print")(std::forward<Args>(args)...);
}

// Module lookups made at call time, so tests can patch attributes.
inline py::module_ utils() { return py::module_::import("quorvel.utils.utils"); }
inline py::module_ models() { return py::module_::import("quorvel.dataAcquisition.models"); }

// utils.logger.<level>(text), with the logger looked up at call time.
void log_info(const std::string &text);
void log_warning(const std::string &text);
void log_error(const std::string &text);

// A module-global of the module named `module_name`, looked up now.
py::object module_global(const char *module_name, const char *name);

// Column of a frame (or any array-like) as contiguous float64 values.
py::array_t<double, py::array::c_style | py::array::forcecast> as_f64(const py::handle &obj);
std::vector<double> to_f64_vector(const py::handle &obj);
// Column of strings (object dtype) as std::string values; None/NaN become "".
std::vector<std::string> to_str_vector(const py::handle &obj);

// numpy array from a vector (copied).
py::array_t<double> f64_array(const std::vector<double> &values);

// `a, b = value` as Python does it, with Python's error texts
// ("cannot unpack non-iterable X object", "too many values to unpack
// (expected 2)", "not enough values to unpack (expected 2, got N)").
std::pair<py::object, py::object> unpack_pair(const py::handle &value);
// The same for `expected` names on the left ("... (expected 3)").
std::vector<py::object> unpack(const py::handle &value, size_t expected);

// Python's float repr ("shortest text form"), e.g. for "time cost = ".
std::string float_repr(double value);

}  // namespace quorvel::glue
