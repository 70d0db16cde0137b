// Python classes whose methods are C++ functions.
//
// The public classes of the package are ordinary Python classes (metaclass
// `type`, or another metaclass where a library asks for one), created at
// module initialisation with `type(name, bases, namespace)`.  Their state lives
// in the instance `__dict__`, so inheritance, cooperative `super()` chains,
// dynamic attributes and pickling behave exactly as for classes written in
// Python.
//
// Each method is a `quorvel._glue.cppfunction` (glue/function.hpp): it binds
// like a Python function (so `obj.method` is a bound method that pickles as
// `getattr(obj, name)`), binds its arguments with the interpreter's own
// texts, and reports `__name__`, `__qualname__` (`<class>.<method>`),
// `__module__`, `__doc__`, `__defaults__`, `__annotations__` and
// `__signature__` as Python functions do.  The C++ body receives `self` as
// its first argument.
#pragma once

#include <pybind11/pybind11.h>

#include "glue/function.hpp"
#include "glue/pyutil.hpp"

#include <string>
#include <utility>
#include <vector>

namespace quorvel::glue {

namespace py = pybind11;

// Creates `name` (metaclass `type`) in module `m` with the given bases (a
// tuple of classes) and binds it there.  `doc` may be null (the class then
// has no docstring).
py::object make_class(py::module_ &m, const char *name, py::tuple bases,
                      const char *doc = nullptr);

// The module-level name under which `cls` was created.
std::string class_name(const py::handle &cls);

namespace detail {

// "<class qualified name>.<name>"
std::string qualified_name(const py::handle &cls, const char *name);

// Binds the method `name` (body `f`, self first) on `cls`.
template <typename F, typename... Extra>
void bind_method(const py::object &cls, const char *name, const char *doc, F &&f,
                 const Extra &...extra) {
  py::object fn = make_function(std::forward<F>(f), /*method=*/true, name,
                                qualified_name(cls, name), py::getattr(cls, "__module__"), doc,
                                extra...);
  set_attr(cls, name, fn);
}

}  // namespace detail

// Defines method `name` on `cls`.  `f` takes `py::object self` first; the
// extras are the usual pybind11 annotations for the remaining parameters
// (py::arg("x"), py::arg("y") = default, ...).  `self` needs no annotation.
template <typename F, typename... Extra>
void def_method(py::object cls, const char *name, F &&f, const Extra &...extra) {
  detail::bind_method(cls, name, nullptr, std::forward<F>(f), extra...);
}

// Same as def_method, with a docstring.
template <typename F, typename... Extra>
void def_method_doc(py::object cls, const char *name, const char *doc, F &&f,
                    const Extra &...extra) {
  detail::bind_method(cls, name, doc, std::forward<F>(f), extra...);
}

// Defines a static method (no self) on `cls`: a function of the same type
// as the methods, stored as a staticmethod.  The extras may hold a
// docstring besides the py::arg annotations.
template <typename F, typename... Extra>
void def_static(py::object cls, const char *name, F &&f, const Extra &...extra) {
  py::object fn = detail::make_function(std::forward<F>(f), /*method=*/false, name,
                                        detail::qualified_name(cls, name),
                                        py::getattr(cls, "__module__"), nullptr, extra...);
  set_attr(cls, name, py::module_::import("builtins").attr("staticmethod")(fn));
}

}  // namespace quorvel::glue
