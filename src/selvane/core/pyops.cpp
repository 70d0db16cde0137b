/*
 * Wraps Python operations for the strategy methods. A failing C API call, shown by a null result
 * or a negative status, is raised as py::error_already_set, so the original Python exception
 * reaches the caller.
 */
#include "selvane/core/pyops.hpp"

#include <string>

#include "glue/pyutil.hpp"
#include "selvane/core/selvane.hpp"

namespace quorvel::selvane {

// PyNumber_Add returns a new reference; stealing it gives the object one owner.
py::object concat(const py::handle &a, const py::handle &b) {
  PyObject *out = PyNumber_Add(a.ptr(), b.ptr());
  if (!out) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(out);
}

// PySequence_Contains gives -1 on error, otherwise 0 or 1.
bool contains(const py::handle &container, const py::handle &key) {
  int r = PySequence_Contains(container.ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The function is read from cls.__dict__ itself, not through attribute lookup, and a name missing
// there raises KeyError.
void annotate(const py::object &cls, const char *method, const py::dict &annotations) {
  py::object function = py::reinterpret_borrow<py::dict>(cls.attr("__dict__"))[method];
  glue::set_attr(function, "__annotations__", annotations);
}

py::object parse_trade_date(const py::handle &text) {
  return glue::utils().attr("parse_trade_date")(text);
}

}  // namespace quorvel::selvane
