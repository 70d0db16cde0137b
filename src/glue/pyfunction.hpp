// Module-level functions whose bodies are C++ but which look like Python
// functions to their callers: instances of the shared function type
// (glue/function.hpp), which binds arguments with the interpreter's own
// texts and reports `__name__`, `__qualname__`, `__module__`, `__doc__`,
// `__defaults__`, `__kwdefaults__`, `__annotations__` and `__signature__`
// as a Python function would, and pickles by name.
#pragma once

#include <pybind11/pybind11.h>

#include "glue/function.hpp"
#include "glue/pyutil.hpp"

#include <utility>

namespace quorvel::glue {

namespace py = pybind11;

// Defines the module function `name` in `m`.  `annotations` maps parameter
// names (and "return") to their annotation objects, in the order Python
// would report them; pass an empty dict for an unannotated function.  The
// extras are the usual pybind11 argument annotations (py::arg("x") = default).
template <typename F, typename... Extra>
void def_pyfunction(py::module_ &m, const char *name, const char *doc,
                    const py::dict &annotations, F &&f, const Extra &...extra) {
  py::object fn = detail::make_function(std::forward<F>(f), /*method=*/false, name, name,
                                        m.attr("__name__"), doc, extra...);
  set_attr(fn, "__annotations__", py::dict(annotations));
  m.attr(name) = fn;
}

}  // namespace quorvel::glue
