/*
 * Creates Python classes with the builtin type() and binds them in a module, and builds the
 * `<qualname>.<method>` names that methods defined on those classes report.
 */
#include "glue/pyclass.hpp"

namespace quorvel::glue {

py::object make_class(py::module_ &m, const char *name, py::tuple bases, const char *doc) {
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = name;
  if (doc) ns["__doc__"] = doc;
  // The namespace carries `__module__` and `__qualname__` so the class reports the module it is
  // bound in rather than builtins.
  py::object cls = py::module_::import("builtins").attr("type")(name, bases, ns);
  m.attr(name) = cls;
  return cls;
}

std::string class_name(const py::handle &cls) {
  return py::getattr(cls, "__name__").cast<std::string>();
}

namespace detail {

std::string qualified_name(const py::handle &cls, const char *name) {
  return py::getattr(cls, "__qualname__").cast<std::string>() + "." + name;
}

}  // namespace detail

}  // namespace quorvel::glue
