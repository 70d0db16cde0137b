// The working parts of quorvel's C++ function objects, declared in
// function.hpp (the type itself is in function_type.cpp).
#include "glue/function.hpp"

#include <pybind11/detail/exception_translation.h>

#include <cstring>

#include "glue/args.hpp"

namespace quorvel::glue::detail {

namespace {

// The interpreter's binding errors name a function by its qualified name.
void set_type_error(const FunctionObject *fn, const std::string &tail) {
  PyErr_Format(PyExc_TypeError, "%U()%s", fn->qualname, tail.c_str());
}

std::string text(PyObject *str) {
  Py_ssize_t size = 0;
  const char *data = PyUnicode_AsUTF8AndSize(str, &size);
  if (!data) {
    PyErr_Clear();
    return "?";
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": how the interpreter lists
// missing parameters.
std::string quoted_list(const std::vector<std::string> &names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

void set_too_many_positional(const FunctionObject *fn, Py_ssize_t n_params, Py_ssize_t n_defaults,
                             Py_ssize_t given) {
  std::string takes = n_defaults ? "from " + std::to_string(n_params - n_defaults) + " to " +
                                       std::to_string(n_params)
                                 : std::to_string(n_params);
  bool plural = n_defaults || n_params != 1;
  set_type_error(fn, " takes " + takes + " positional argument" + (plural ? "s" : "") + " but " +
                         std::to_string(given) + (given == 1 ? " was" : " were") + " given");
}

// Small fixed storage for the bound values, on the heap only for functions
// with many parameters.
class ValueSlots {
 public:
  explicit ValueSlots(std::size_t n) : n_(n) {
    if (n > kInline) heap_.assign(n, nullptr);
    std::fill(data(), data() + n, nullptr);
  }
  PyObject **data() { return n_ > kInline ? heap_.data() : inline_; }

 private:
  static constexpr std::size_t kInline = 16;
  std::size_t n_;
  PyObject *inline_[kInline];
  std::vector<PyObject *> heap_;
};

// Position of keyword `key` among the parameter names, or -1.
Py_ssize_t find_keyword(PyObject *params, PyObject *key) {
  const Py_ssize_t n = PyTuple_GET_SIZE(params);
  for (Py_ssize_t j = 0; j < n; ++j) {
    if (PyTuple_GET_ITEM(params, j) == key) return j;
  }
  for (Py_ssize_t j = 0; j < n; ++j) {
    int eq = PyUnicode_Compare(PyTuple_GET_ITEM(params, j), key);
    if (eq == 0) return j;
    if (eq == -1 && PyErr_Occurred()) PyErr_Clear();
  }
  return -1;
}

// Name of the parameter at C++ position `index` of `fn` (for error texts).
std::string parameter_name(const FunctionObject *fn, std::size_t index) {
  const auto n = static_cast<std::size_t>(PyTuple_GET_SIZE(fn->params));
  if (index < n) return text(PyTuple_GET_ITEM(fn->params, index));
  if (index == n && fn->varargs) return text(fn->varargs);
  if (fn->varkw) return text(fn->varkw);
  return "?";
}

// When one of the named str arguments cannot be encoded as UTF-8, sets the
// UnicodeEncodeError naming it and returns true.
bool explain_unencodable(PyObject *const *values, std::size_t count, const FunctionObject *fn) {
  const auto n = std::min(count, static_cast<std::size_t>(PyTuple_GET_SIZE(fn->params)));
  for (std::size_t i = 0; i < n; ++i) {
    if (set_unencodable_error(values[i], parameter_name(fn, i))) return true;
  }
  return false;
}

}  // namespace

PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, std::size_t nargsf,
                              PyObject *kwnames) {
  auto *fn = reinterpret_cast<FunctionObject *>(callable);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  const Py_ssize_t n = PyTuple_GET_SIZE(fn->params);
  const bool has_varargs = fn->varargs != nullptr;
  const bool has_varkw = fn->varkw != nullptr;

  // The common call: every parameter given by position.
  if (nkw == 0 && nargs == n && !has_varargs && !has_varkw) return fn->body->call(args, fn);

  // The defaults in force for this call (kept alive even if the function's
  // __defaults__ is replaced meanwhile).
  py::object defaults = py::reinterpret_borrow<py::object>(fn->defaults);
  const std::size_t total = static_cast<std::size_t>(n) + has_varargs + has_varkw;
  ValueSlots slots(total);
  PyObject **values = slots.data();
  for (Py_ssize_t i = 0; i < nargs && i < n; ++i) values[i] = args[i];

  py::object varargs, varkw;
  if (has_varargs) {
    const Py_ssize_t extra = nargs > n ? nargs - n : 0;
    PyObject *tuple = PyTuple_New(extra);
    if (!tuple) return nullptr;
    varargs = py::reinterpret_steal<py::object>(tuple);
    for (Py_ssize_t i = 0; i < extra; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[n + i]));
  }
  if (has_varkw) {
    PyObject *dict = PyDict_New();
    if (!dict) return nullptr;
    varkw = py::reinterpret_steal<py::object>(dict);
  }

  // Keywords first, then too many positional arguments, then missing ones:
  // the order in which the interpreter reports them.
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject *key = PyTuple_GET_ITEM(kwnames, k);
    PyObject *value = args[nargs + k];
    const Py_ssize_t j = find_keyword(fn->params, key);
    if (j < 0) {
      if (has_varkw) {
        if (PyDict_SetItem(varkw.ptr(), key, value) < 0) return nullptr;
        continue;
      }
      PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", fn->qualname, key);
      return nullptr;
    }
    if (values[j]) {
      PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'", fn->qualname, key);
      return nullptr;
    }
    values[j] = value;
  }

  const Py_ssize_t n_defaults = defaults ? PyTuple_GET_SIZE(defaults.ptr()) : 0;
  if (nargs > n && !has_varargs) {
    set_too_many_positional(fn, n, n_defaults, nargs);
    return nullptr;
  }
  const Py_ssize_t first_default = n - n_defaults;
  std::vector<std::string> missing;
  for (Py_ssize_t j = 0; j < n; ++j) {
    if (values[j]) continue;
    if (j >= first_default) {
      values[j] = PyTuple_GET_ITEM(defaults.ptr(), j - first_default);
    } else {
      missing.push_back(text(PyTuple_GET_ITEM(fn->params, j)));
    }
  }
  if (!missing.empty()) {
    set_type_error(fn, " missing " + std::to_string(missing.size()) +
                           " required positional argument" + (missing.size() == 1 ? "" : "s") +
                           ": " + quoted_list(missing));
    return nullptr;
  }
  std::size_t next = static_cast<std::size_t>(n);
  if (has_varargs) values[next++] = varargs.ptr();
  if (has_varkw) values[next++] = varkw.ptr();
  return fn->body->call(values, fn);
}

void set_conversion_error(const FunctionObject *fn, std::size_t index, PyObject *value,
                          const char *expected) {
  const std::string param = parameter_name(fn, index);
  if (set_unencodable_error(value, param)) return;
  std::string msg = "Argument '" + param + "' has incorrect type (expected " + expected +
                    ", got " + Py_TYPE(value)->tp_name + ")";
  PyErr_SetString(PyExc_TypeError, msg.c_str());
}

void set_error_from_current_exception(PyObject *const *values, std::size_t count,
                                      const FunctionObject *fn) {
  try {
    throw;
  } catch (const py::cast_error &) {
    // A body that converts a str argument holding a lone surrogate to C++
    // text fails here; the error names the argument instead.
    if (explain_unencodable(values, count, fn)) return;
    py::detail::try_translate_exceptions();
  } catch (...) {
    py::detail::try_translate_exceptions();
  }
}

std::string expected_type_text(const char *caster_name) {
  // pybind11 writes "@<input type>@<output type>@" where the two differ;
  // the output form is the plain one ("int", "float").
  std::string name(caster_name);
  if (!name.empty() && name[0] == '@') {
    const std::size_t mid = name.find('@', 1);
    const std::size_t end = mid == std::string::npos ? std::string::npos : name.find('@', mid + 1);
    if (end != std::string::npos) name = name.substr(mid + 1, end - mid - 1);
  }
  if (name.find('%') != std::string::npos || name.empty()) return "a C++ object";
  return name;
}

PyTypeObject *function_type() {
  static PyTypeObject *type = nullptr;
  if (type) return type;
  py::object capsule = py::module_::import("quorvel._glue").attr("_C_API");
  auto *api = static_cast<FunctionTypeApi *>(PyCapsule_GetPointer(capsule.ptr(), kFunctionCapsule));
  if (!api) throw py::error_already_set();
  if (api->abi != kFunctionAbi || api->object_size != sizeof(FunctionObject)) {
    throw py::import_error(
        "quorvel._glue comes from another build of quorvel than this module; reinstall quorvel");
  }
  type = api->type;
  return type;
}

py::object new_function(std::unique_ptr<Body> body, const FunctionSpec &spec) {
  // Python's own rule: a parameter without a default cannot follow one with.
  bool seen_default = false;
  py::tuple params(spec.params.size());
  py::list defaults;
  for (std::size_t i = 0; i < spec.params.size(); ++i) {
    const ParamInfo &p = spec.params[i];
    if (p.default_value) {
      seen_default = true;
      defaults.append(p.default_value);
    } else if (seen_default) {
      throw std::logic_error(spec.qualname + ": parameter '" + p.name +
                             "' without a default follows one with a default");
    }
    PyObject *name = PyUnicode_InternFromString(p.name.c_str());
    if (!name) throw py::error_already_set();
    params[i] = py::reinterpret_steal<py::object>(name);
  }

  PyTypeObject *type = function_type();
  auto *fn = PyObject_GC_New(FunctionObject, type);
  if (!fn) throw py::error_already_set();
  // Every field after the object header starts empty.
  std::memset(reinterpret_cast<char *>(fn) + offsetof(FunctionObject, vectorcall), 0,
              sizeof(FunctionObject) - offsetof(FunctionObject, vectorcall));
  fn->vectorcall = &function_vectorcall;
  fn->body = body.release();
  py::object owner = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(fn));
  PyObject_GC_Track(fn);

  fn->name = py::str(spec.name).release().ptr();
  fn->qualname = py::str(spec.qualname).release().ptr();
  fn->module = (spec.module ? py::object(spec.module) : py::object(py::none())).release().ptr();
  fn->doc = (spec.doc ? py::object(py::str(spec.doc)) : py::object(py::none())).release().ptr();
  fn->params = params.release().ptr();
  if (!defaults.empty()) fn->defaults = py::tuple(defaults).release().ptr();
  if (spec.varargs) fn->varargs = py::str(spec.varargs).release().ptr();
  if (spec.varkw) fn->varkw = py::str(spec.varkw).release().ptr();
  return owner;
}

}  // namespace quorvel::glue::detail
