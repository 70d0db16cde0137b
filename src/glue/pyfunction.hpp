// Module-level functions whose bodies are C++ but which look like Python
// functions to their callers.
//
// pybind11 functions are builtins: they carry no `__defaults__`, no
// `__annotations__` and no signature that `inspect` can read.  The helper
// below wraps the pybind11 function in a small callable object (`cppfunction`)
// that forwards every call unchanged (argument binding and its TypeErrors
// stay pybind11's) and reports `__name__`, `__qualname__`, `__module__`,
// `__doc__`, `__defaults__`, `__kwdefaults__`, `__annotations__` and
// `__signature__` as a Python function would.
#pragma once

#include <pybind11/pybind11.h>

#include "glue/params.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvel::glue {

namespace py = pybind11;

namespace detail {

// Wraps `fn` as a cppfunction bound in `m` under `name`.
void attach_function(py::module_ &m, const char *name, py::cpp_function fn,
                     const std::vector<ParamInfo> &params, const py::dict &annotations,
                     const char *doc);

}  // namespace detail

// Defines the module function `name` in `m`.  `annotations` maps parameter
// names (and "return") to their annotation objects, in the order Python
// would report them; pass an empty dict for an unannotated function.  The
// extras are the usual pybind11 argument annotations (py::arg("x") = default).
template <typename F, typename... Extra>
void def_pyfunction(py::module_ &m, const char *name, const char *doc,
                    const py::dict &annotations, F &&f, const Extra &...extra) {
  std::vector<detail::ParamInfo> params;
  detail::collect_params(params, extra...);
  py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
  detail::attach_function(m, name, std::move(fn), params, annotations, doc);
}

}  // namespace quorvel::glue
