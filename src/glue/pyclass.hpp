// Python classes whose methods are C++ functions.
//
// The public classes of the package are ordinary Python classes (metaclass
// `type`, or another metaclass where a library asks for one), created at
// module initialisation with `type(name, bases, namespace)`.  Their state lives
// in the instance `__dict__`, so inheritance, cooperative `super()` chains,
// dynamic attributes and pickling behave exactly as for classes written in
// Python.
//
// Each method is stored on the class as a `cppmethod` object: a small
// descriptor that binds like a Python function (so `obj.method` is a bound
// method that pickles as `getattr(obj, name)`), and that reports
// `__name__`, `__qualname__` (`<class>.<method>`), `__module__`, `__doc__`,
// `__defaults__` (the positional defaults, in order) and `__signature__`
// (with any `__annotations__` set on it) as Python functions do.  The C++ body receives `self` as its first argument.
#pragma once

#include <pybind11/pybind11.h>

#include "glue/params.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvel::glue {

namespace py = pybind11;

// Creates `name` in module `m` with the given bases (a tuple of classes) and
// binds it there.  `doc` may be null (the class then has no docstring).
// `metaclass` defaults to `type`.
py::object make_class(py::module_ &m, const char *name, py::tuple bases,
                      const char *doc = nullptr,
                      py::object metaclass = py::object());

// The module-level name under which `cls` was created.
std::string class_name(const py::handle &cls);

namespace detail {

// A plain Python class `name` (module "quorvel") whose instances keep their
// state in `__dict__` and forward calls to their `__wrapped__` callable: the
// common base of the method and function wrappers.
py::object make_forwarding_type(const char *name, const char *doc);

template <typename... Extra>
constexpr bool has_arg_annotations() {
  return (... || (std::is_same_v<std::decay_t<Extra>, py::arg> ||
                  std::is_same_v<std::decay_t<Extra>, py::arg_v>));
}

template <typename F, typename... Extra>
py::cpp_function build_inner(const char *name, F &&f, const Extra &...extra) {
  // The inner function is a plain function (not a pybind11 method), so a
  // dunder name such as `__init__` never triggers pybind11's own constructor
  // handling.
  std::string inner = std::string(name) + "_impl";
  if constexpr (has_arg_annotations<Extra...>()) {
    return py::cpp_function(std::forward<F>(f), py::name(inner.c_str()),
                            py::arg("self"), extra...);
  } else {
    return py::cpp_function(std::forward<F>(f), py::name(inner.c_str()), extra...);
  }
}

// Wraps an already built callable (taking self first) as a cppmethod and
// stores it on `cls` under `name`.
void attach_method(py::object cls, const char *name, py::cpp_function fn,
                   const std::vector<ParamInfo> &params, const char *doc);

}  // namespace detail

// Defines method `name` on `cls`.  `f` takes `py::object self` first; the
// extras are the usual pybind11 annotations for the remaining parameters
// (py::arg("x"), py::arg("y") = default, ...).  `self` needs no annotation.
template <typename F, typename... Extra>
void def_method(py::object cls, const char *name, F &&f, const Extra &...extra) {
  std::vector<detail::ParamInfo> params;
  detail::collect_params(params, extra...);
  py::cpp_function fn = detail::build_inner(name, std::forward<F>(f), extra...);
  detail::attach_method(std::move(cls), name, std::move(fn), params, nullptr);
}

// Same as def_method, with a docstring.
template <typename F, typename... Extra>
void def_method_doc(py::object cls, const char *name, const char *doc, F &&f,
                    const Extra &...extra) {
  std::vector<detail::ParamInfo> params;
  detail::collect_params(params, extra...);
  py::cpp_function fn = detail::build_inner(name, std::forward<F>(f), extra...);
  detail::attach_method(std::move(cls), name, std::move(fn), params, doc);
}

// Defines a static method (no self) on `cls`.
template <typename F, typename... Extra>
void def_static(py::object cls, const char *name, F &&f, const Extra &...extra) {
  py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
  py::setattr(cls, name,
              py::module_::import("builtins").attr("staticmethod")(fn));
}

// Defines a module-level function that also reports `__defaults__` and a
// plain `__qualname__`.
template <typename F, typename... Extra>
void def_function(py::module_ &m, const char *name, F &&f, const Extra &...extra) {
  m.def(name, std::forward<F>(f), extra...);
}

// `super(cls, self)` with `cls` looked up in module `m` at call time, the way
// a Python method body finds its own class through the module global.
py::object super_of(const char *module_name, const char *class_name,
                    const py::handle &self);

// Instance attributes, read and written through normal attribute access so
// that subclasses and dynamic attributes behave as in Python.
template <typename T>
T get_attr(const py::handle &self, const char *name) {
  return py::getattr(self, name).cast<T>();
}
inline py::object get_attr_obj(const py::handle &self, const char *name) {
  return py::getattr(self, name);
}
template <typename T>
void set_attr(const py::handle &self, const char *name, T &&value) {
  if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>) {
    py::setattr(self, name, value);
  } else {
    py::setattr(self, name, py::cast(std::forward<T>(value)));
  }
}

}  // namespace quorvel::glue
