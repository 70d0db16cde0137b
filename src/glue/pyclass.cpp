#include "glue/pyclass.hpp"

namespace quorvel::glue {

namespace {

// The descriptor type of C++ methods, created once per extension module and
// kept for the life of the process (never released, so nothing is torn down
// after the interpreter has finalised).
PyObject *method_type() {
  static PyObject *type = nullptr;
  if (type) return type;
  py::module_ builtins = py::module_::import("builtins");
  py::object cls = detail::make_forwarding_type("cppmethod", "A method whose body is a C++ function.");
  py::object method_type_ctor = py::module_::import("types").attr("MethodType");
  py::setattr(cls, "__get__",
              py::cpp_function(
                  [method_type_ctor](py::object self, py::object obj, py::object /*owner*/) -> py::object {
                    if (obj.is_none()) return self;
                    return method_type_ctor(self, obj);
                  },
                  py::name("__get__"), py::is_method(cls), py::arg("obj"),
                  py::arg("owner") = py::none()));
  // The signature `inspect` reports: self, then the declared parameters with
  // their defaults and whatever `__annotations__` the method carries.
  py::setattr(cls, "__signature__",
              builtins.attr("property")(py::cpp_function(
                  [](py::object self) {
                    py::module_ inspect = py::module_::import("inspect");
                    py::object param_cls = inspect.attr("Parameter");
                    py::object kind = param_cls.attr("POSITIONAL_OR_KEYWORD");
                    py::object empty = param_cls.attr("empty");
                    py::dict annotations;
                    if (py::hasattr(self, "__annotations__")) annotations = self.attr("__annotations__");
                    py::list params;
                    params.append(param_cls("self", kind));
                    for (auto entry : self.attr("__params__")) {
                      py::tuple item = py::reinterpret_borrow<py::tuple>(entry);
                      py::dict kw;
                      kw["default"] = item.size() > 1 ? py::object(item[1]) : empty;
                      kw["annotation"] = annotations.contains(item[0]) ? py::object(annotations[item[0]]) : empty;
                      params.append(param_cls(item[0], kind, **kw));
                    }
                    py::str ret("return");
                    return inspect.attr("Signature")(
                        params, py::arg("return_annotation") =
                                    annotations.contains(ret) ? py::object(annotations[ret]) : empty);
                  },
                  py::name("__signature__"), py::is_method(cls))));
  py::setattr(cls, "__repr__",
              py::cpp_function(
                  [](py::object self) {
                    return py::str("<cppmethod {}>").format(self.attr("__qualname__"));
                  },
                  py::name("__repr__"), py::is_method(cls)));
  type = cls.release().ptr();
  return type;
}

}  // namespace

py::object make_class(py::module_ &m, const char *name, py::tuple bases,
                      const char *doc, py::object metaclass) {
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = name;
  if (doc) ns["__doc__"] = doc;
  if (!metaclass) metaclass = py::module_::import("builtins").attr("type");
  py::object cls = metaclass(name, bases, ns);
  m.attr(name) = cls;
  return cls;
}

std::string class_name(const py::handle &cls) {
  return py::getattr(cls, "__name__").cast<std::string>();
}

namespace detail {

py::object make_forwarding_type(const char *name, const char *doc) {
  py::module_ builtins = py::module_::import("builtins");
  py::dict ns;
  ns["__module__"] = "quorvel";
  ns["__qualname__"] = name;
  ns["__doc__"] = doc;
  ns["__slots__"] = py::make_tuple("__dict__");
  py::object cls = builtins.attr("type")(name, py::make_tuple(builtins.attr("object")), ns);
  py::setattr(cls, "__call__",
              py::cpp_function(
                  [](py::object self, py::args args, py::kwargs kwargs) {
                    return self.attr("__wrapped__")(*args, **kwargs);
                  },
                  py::name("__call__"), py::is_method(cls)));
  return cls;
}

void attach_method(py::object cls, const char *name, py::cpp_function fn,
                   const std::vector<ParamInfo> &params, const char *doc) {
  std::vector<py::object> defaults;
  py::list declared;
  for (const auto &p : params) {
    if (p.default_value) {
      defaults.push_back(p.default_value);
      declared.append(py::make_tuple(p.name, p.default_value));
    } else {
      declared.append(py::make_tuple(p.name));
    }
  }
  py::object wrapper = py::reinterpret_borrow<py::object>(method_type())();
  std::string cls_name = class_name(cls);
  py::setattr(wrapper, "__wrapped__", fn);
  py::setattr(wrapper, "__name__", py::str(name));
  py::setattr(wrapper, "__qualname__", py::str(cls_name + "." + name));
  py::setattr(wrapper, "__module__", py::getattr(cls, "__module__"));
  py::setattr(wrapper, "__doc__", doc ? py::object(py::str(doc)) : py::object(py::none()));
  py::tuple defs(defaults.size());
  for (size_t i = 0; i < defaults.size(); ++i) defs[i] = defaults[i];
  py::setattr(wrapper, "__defaults__", defaults.empty() ? py::object(py::none()) : py::object(defs));
  py::setattr(wrapper, "__kwdefaults__", py::none());
  py::setattr(wrapper, "__params__", py::tuple(declared));
  py::setattr(cls, name, wrapper);
}

}  // namespace detail

py::object super_of(const char *module_name, const char *class_name,
                    const py::handle &self) {
  py::object cls = py::module_::import(module_name).attr(class_name);
  return py::module_::import("builtins").attr("super")(cls, self);
}

}  // namespace quorvel::glue
