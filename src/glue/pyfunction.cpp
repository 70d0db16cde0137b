#include "glue/pyfunction.hpp"
#include "glue/pyclass.hpp"

#include <string>
#include <vector>

namespace quorvel::glue {

namespace {

// The callable type of C++ module functions, created once and kept for the
// life of the process (never released, so nothing is torn down after the
// interpreter has finalised).
PyObject *function_type() {
  static PyObject *type = nullptr;
  if (type) return type;
  py::object cls =
      detail::make_forwarding_type("cppfunction", "A module function whose body is a C++ function.");
  py::setattr(cls, "__repr__",
              py::cpp_function(
                  [](py::object self) {
                    return py::str("<function {}>").format(self.attr("__qualname__"));
                  },
                  py::name("__repr__"), py::is_method(cls)));
  // Pickled (and copied) by reference, like a Python function: the name is
  // looked up in the module again, so process pools can take the functions
  // as tasks.
  py::setattr(cls, "__reduce__",
              py::cpp_function([](py::object self) { return self.attr("__qualname__"); },
                               py::name("__reduce__"), py::is_method(cls)));
  type = cls.release().ptr();
  return type;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": how the interpreter lists
// missing parameters.
std::string quoted_list(const std::vector<std::string> &names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

// Binds a call the way the interpreter binds one to a Python function with
// these positional-or-keyword parameters, and raises its TypeError (same
// text) for an unknown keyword, a parameter given twice, too many positional
// arguments or a missing required one.  pybind11 would refuse the same calls,
// but with its own overload listing.
void check_call(const std::string &name, const std::vector<detail::ParamInfo> &params,
                const py::args &args, const py::kwargs &kwargs) {
  const size_t n_params = params.size();
  const size_t n_pos = args.size();
  std::vector<bool> given(n_params, false);
  for (size_t i = 0; i < n_pos && i < n_params; ++i) given[i] = true;
  for (auto item : kwargs) {
    std::string key = py::str(item.first).cast<std::string>();
    size_t j = 0;
    while (j < n_params && params[j].name != key) ++j;
    if (j == n_params) {
      throw py::type_error(name + "() got an unexpected keyword argument '" + key + "'");
    }
    if (given[j]) throw py::type_error(name + "() got multiple values for argument '" + key + "'");
    given[j] = true;
  }
  if (n_pos > n_params) {
    size_t n_defaults = 0;
    for (const auto &p : params) n_defaults += p.default_value ? 1 : 0;
    std::string takes = n_defaults ? "from " + std::to_string(n_params - n_defaults) + " to " +
                                         std::to_string(n_params)
                                   : std::to_string(n_params);
    bool plural = n_defaults || n_params != 1;
    throw py::type_error(name + "() takes " + takes + " positional argument" + (plural ? "s" : "") +
                         " but " + std::to_string(n_pos) + (n_pos == 1 ? " was" : " were") +
                         " given");
  }
  std::vector<std::string> missing;
  for (size_t j = 0; j < n_params; ++j) {
    if (!given[j] && !params[j].default_value) missing.push_back(params[j].name);
  }
  if (!missing.empty()) {
    throw py::type_error(name + "() missing " + std::to_string(missing.size()) +
                         " required positional argument" + (missing.size() == 1 ? "" : "s") +
                         ": " + quoted_list(missing));
  }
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
  // The call goes through the interpreter's binding checks first, then to
  // the pybind11 function unchanged.
  std::string fn_name(name);
  py::object inner = std::move(fn);
  py::cpp_function checked(
      [fn_name, params, inner](py::args args, py::kwargs kwargs) {
        check_call(fn_name, params, args, kwargs);
        return inner(*args, **kwargs);
      },
      py::name(name));
  py::setattr(wrapper, "__wrapped__", checked);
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
