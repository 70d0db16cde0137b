#include "glue/pyfunction.hpp"

namespace quorvel::glue {

namespace {

// The callable type of C++ module functions, created once and kept for the
// life of the process (never released, so nothing is torn down after the
// interpreter has finalised).
PyObject *function_type() {
  static PyObject *type = nullptr;
  if (type) return type;
  py::module_ builtins = py::module_::import("builtins");
  py::dict ns;
  ns["__module__"] = "quorvel";
  ns["__qualname__"] = "cppfunction";
  ns["__doc__"] = "A module function whose body is a C++ function.";
  ns["__slots__"] = py::make_tuple("__dict__");
  py::object cls = builtins.attr("type")("cppfunction", py::make_tuple(builtins.attr("object")), ns);
  py::setattr(cls, "__call__",
              py::cpp_function(
                  [](py::object self, py::args args, py::kwargs kwargs) {
                    return self.attr("__wrapped__")(*args, **kwargs);
                  },
                  py::name("__call__"), py::is_method(cls)));
  py::setattr(cls, "__repr__",
              py::cpp_function(
                  [](py::object self) {
                    return py::str("<function {}>").format(self.attr("__qualname__"));
                  },
                  py::name("__repr__"), py::is_method(cls)));
  type = cls.release().ptr();
  return type;
}

}  // namespace

namespace detail {

void attach_function(py::module_ &m, const char *name, py::cpp_function fn,
                     const std::vector<ParamInfo> &params, const py::dict &annotations,
                     const char *doc) {
  py::module_ inspect = py::module_::import("inspect");
  py::object param_cls = inspect.attr("Parameter");
  py::object kind = param_cls.attr("POSITIONAL_OR_KEYWORD");
  py::object empty = param_cls.attr("empty");

  py::list sig_params;
  std::vector<py::object> defaults;
  for (const auto &p : params) {
    py::dict kw;
    kw["default"] = p.default_value ? p.default_value : empty;
    py::str key(p.name);
    kw["annotation"] = annotations.contains(key) ? py::object(annotations[key]) : empty;
    sig_params.append(param_cls(p.name, kind, **kw));
    if (p.default_value) defaults.push_back(p.default_value);
  }
  py::str ret("return");
  py::object signature = inspect.attr("Signature")(
      sig_params, py::arg("return_annotation") =
                      annotations.contains(ret) ? py::object(annotations[ret]) : empty);

  py::object wrapper = py::reinterpret_borrow<py::object>(function_type())();
  py::setattr(wrapper, "__wrapped__", fn);
  py::setattr(wrapper, "__name__", py::str(name));
  py::setattr(wrapper, "__qualname__", py::str(name));
  py::setattr(wrapper, "__module__", m.attr("__name__"));
  py::setattr(wrapper, "__doc__", doc ? py::object(py::str(doc)) : py::object(py::none()));
  py::tuple defs(defaults.size());
  for (size_t i = 0; i < defaults.size(); ++i) defs[i] = defaults[i];
  py::setattr(wrapper, "__defaults__", defaults.empty() ? py::object(py::none()) : py::object(defs));
  py::setattr(wrapper, "__kwdefaults__", py::none());
  py::setattr(wrapper, "__annotations__", py::dict(annotations));
  py::setattr(wrapper, "__signature__", signature);
  m.attr(name) = wrapper;
}

}  // namespace detail

}  // namespace quorvel::glue
