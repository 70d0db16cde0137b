// The one callable type of quorvel's C++ methods and module functions.
//
// Every method of the package's classes and every module function is an
// instance of one C-level type, `quorvel._glue.cppfunction`, created once by
// the small extension module `quorvel._glue` and shared by all modules (they
// import it from there).  It behaves as a Python function does:
//
// - it is a method descriptor: `obj.method` is a bound method
//   (`types.MethodType`), `Class.method` is the function itself, and
//   `obj.method(...)` calls straight through (vectorcall), with no bound
//   object made in between;
// - it binds its arguments as the interpreter binds them to a Python function
//   with the same parameters (positional or keyword, defaults, `*args`,
//   `**kwargs`) and raises the interpreter's own TypeError texts for an
//   unknown keyword, a value given twice, too many positional arguments or a
//   missing one, under its own `__qualname__`;
// - it reports `__name__`, `__qualname__`, `__module__`, `__doc__`,
//   `__defaults__`, `__kwdefaults__`, `__annotations__`, `__signature__` and
//   `__dict__`, and pickles by reference (its qualified name in its module),
//   so unbound methods and module functions can be task arguments of a
//   process pool.
//
// The C++ body is any function or lambda; its parameters are converted with
// pybind11's casters after the binding step.  A value that cannot be
// converted raises
//   TypeError: Argument '<parameter>' has incorrect type (expected <type>, got <type>)
// and a str argument holding a lone surrogate, which no C++ text can carry,
// raises UnicodeEncodeError naming the argument (also when the body itself
// fails to convert such an argument).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace quorvel::glue {

namespace py = pybind11;

namespace detail {

struct FunctionObject;

// The C++ body of one function object.  `values` holds one borrowed value
// per parameter, in the order of the C++ parameters: the named parameters
// (self first for a method), then the `*args` tuple and the `**kwargs` dict
// when the body takes them.  Returns a new reference, or null with a Python
// error set.
struct Body {
  virtual ~Body() = default;
  virtual PyObject *call(PyObject *const *values, const FunctionObject *fn) = 0;
};

// The instance layout, shared by every module built from these sources.
struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject *dict;         // __dict__ (null until first used)
  PyObject *weakrefs;
  PyObject *name;         // str
  PyObject *qualname;     // str
  PyObject *module;       // __module__
  PyObject *doc;          // __doc__
  PyObject *params;       // tuple of str: the named parameters in order
  PyObject *defaults;     // tuple of the defaults of the last parameters, or null
  PyObject *annotations;  // dict, or null until asked for
  PyObject *varargs;      // name of the *args parameter, or null
  PyObject *varkw;        // name of the **kwargs parameter, or null
  Body *body;             // owned
};

// What quorvel._glue hands to the other modules (capsule `_C_API`).  The
// version changes with the layout above.
inline constexpr int kFunctionAbi = 1;
struct FunctionTypeApi {
  int abi;
  std::size_t object_size;
  PyTypeObject *type;
};
inline constexpr const char *kFunctionCapsule = "quorvel._glue._C_API";

// The shared type (imported from quorvel._glue on first use, checked).
PyTypeObject *function_type();

// Readies the type itself; only quorvel._glue calls it.
PyTypeObject *ready_function_type();

// Calls through the binding step (the vectorcall entry of every instance).
PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, std::size_t nargsf,
                              PyObject *kwnames);

// Sets TypeError "Argument '<p>' has incorrect type (expected <e>, got <t>)",
// or the UnicodeEncodeError naming the parameter when `value` is a str that
// cannot be encoded.
void set_conversion_error(const FunctionObject *fn, std::size_t index, PyObject *value,
                          const char *expected);

// Translates the C++ exception being handled into the Python error.
void set_error_from_current_exception(PyObject *const *values, std::size_t count,
                                      const FunctionObject *fn);

// The Python name of a caster's type for error texts ("int", "str", ...).
std::string expected_type_text(const char *caster_name);

// The parameters as the annotations declare them.
struct __attribute__((visibility("hidden"))) ParamInfo {
  std::string name;
  py::object default_value;  // null when the parameter has no default
};

struct __attribute__((visibility("hidden"))) FunctionSpec {
  std::string name;
  std::string qualname;
  py::object module;
  const char *doc = nullptr;
  std::vector<ParamInfo> params;  // named parameters, self first for a method
  const char *varargs = nullptr;  // name of *args when the body takes it
  const char *varkw = nullptr;    // name of **kwargs when the body takes it
};

// A new function object owning `body`.
py::object new_function(std::unique_ptr<Body> body, const FunctionSpec &spec);

// --- compile-time view of a C++ callable ------------------------------------

template <typename... T>
struct type_list {};

template <typename T>
struct callable_traits : callable_traits<decltype(&std::decay_t<T>::operator())> {};
template <typename R, typename... A>
struct callable_traits<R (*)(A...)> {
  using result = R;
  using args = type_list<A...>;
};
template <typename R, typename... A>
struct callable_traits<R (*)(A...) noexcept> : callable_traits<R (*)(A...)> {};
template <typename R, typename... A>
struct callable_traits<R(A...)> : callable_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...)> : callable_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...) const> : callable_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...) noexcept> : callable_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...) const noexcept> : callable_traits<R (*)(A...)> {};

template <typename A>
constexpr bool is_varargs_v = std::is_same_v<py::detail::intrinsic_t<A>, py::args>;
template <typename A>
constexpr bool is_varkw_v = std::is_same_v<py::detail::intrinsic_t<A>, py::kwargs>;

template <typename E>
constexpr bool is_arg_annotation_v =
    std::is_same_v<std::decay_t<E>, py::arg> || std::is_same_v<std::decay_t<E>, py::arg_v>;
template <typename E>
constexpr bool is_doc_annotation_v =
    std::is_same_v<std::decay_t<E>, const char *> || std::is_same_v<std::decay_t<E>, char *> ||
    std::is_same_v<std::decay_t<E>, py::doc>;

inline void collect_params(std::vector<ParamInfo> &) {}
template <typename T, typename... Rest>
void collect_params(std::vector<ParamInfo> &out, const T &first, const Rest &...rest) {
  if constexpr (std::is_same_v<std::decay_t<T>, py::arg_v>) {
    out.push_back({first.name, first.value ? py::reinterpret_borrow<py::object>(first.value)
                                           : py::object()});
  } else if constexpr (std::is_same_v<std::decay_t<T>, py::arg>) {
    out.push_back({first.name, py::object()});
  }
  collect_params(out, rest...);
}

inline const char *collect_doc() { return nullptr; }
template <typename T, typename... Rest>
const char *collect_doc(const T &first, const Rest &...rest) {
  if constexpr (std::is_same_v<std::decay_t<T>, py::doc>) {
    return first.value;
  } else if constexpr (is_doc_annotation_v<T>) {
    return first;
  } else {
    return collect_doc(rest...);
  }
}

// The body of a C++ callable F whose parameters are Args.
template <typename F, typename R, typename... Args>
struct TypedBody final : Body {
  F f;
  explicit TypedBody(F fn) : f(std::move(fn)) {}

  template <std::size_t... Is>
  PyObject *invoke(PyObject *const *values, const FunctionObject *fn,
                   std::index_sequence<Is...>) {
    (void)values;
    (void)fn;
    std::tuple<py::detail::make_caster<Args>...> casters;
    bool ok = true;
    // Loads in order and stops at the first value that does not convert.
    ((ok = ok && load_one<Args>(std::get<Is>(casters), values, fn, Is)), ...);
    if (!ok) return nullptr;
    if constexpr (std::is_void_v<R>) {
      f(py::detail::cast_op<Args>(std::move(std::get<Is>(casters)))...);
      Py_RETURN_NONE;
    } else {
      py::handle out = py::detail::make_caster<R>::cast(
          f(py::detail::cast_op<Args>(std::move(std::get<Is>(casters)))...),
          py::return_value_policy::move, py::handle());
      if (!out && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_TypeError, "Unable to convert the function's result to a Python object");
      }
      return out.ptr();
    }
  }

  template <typename A>
  static bool load_one(py::detail::make_caster<A> &caster, PyObject *const *values,
                       const FunctionObject *fn, std::size_t index) {
    if (caster.load(py::handle(values[index]), true)) return true;
    if (PyErr_Occurred()) return false;
    set_conversion_error(fn, index, values[index],
                         expected_type_text(py::detail::make_caster<A>::name.text).c_str());
    return false;
  }

  PyObject *call(PyObject *const *values, const FunctionObject *fn) override {
    try {
      return invoke(values, fn, std::index_sequence_for<Args...>{});
    } catch (py::error_already_set &e) {
      e.restore();
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind &) {
      throw;
#endif
    } catch (...) {
      set_error_from_current_exception(values, sizeof...(Args), fn);
    }
    return nullptr;
  }
};

template <typename F, typename R, typename... Args>
std::unique_ptr<Body> make_body(F &&f, type_list<Args...>) {
  return std::make_unique<TypedBody<std::decay_t<F>, R, Args...>>(std::forward<F>(f));
}

template <typename... Args>
constexpr std::size_t count_varargs(type_list<Args...>) {
  return (std::size_t{0} + ... + (is_varargs_v<Args> ? 1 : 0));
}
template <typename... Args>
constexpr std::size_t count_varkw(type_list<Args...>) {
  return (std::size_t{0} + ... + (is_varkw_v<Args> ? 1 : 0));
}
template <typename... Args>
constexpr std::size_t count_args(type_list<Args...>) {
  return sizeof...(Args);
}
// Whether *args and **kwargs, when taken, are the last C++ parameters, in
// that order.
template <typename... Args>
constexpr bool variadics_trail(type_list<Args...>) {
  constexpr bool va[] = {false, is_varargs_v<Args>...};
  constexpr bool kw[] = {false, is_varkw_v<Args>...};
  constexpr std::size_t n = sizeof...(Args);
  std::size_t named_end = n;
  if (n >= 1 && kw[n]) named_end = n - 1;
  if (named_end >= 1 && va[named_end]) named_end -= 1;
  for (std::size_t i = 1; i <= named_end; ++i) {
    if (va[i] || kw[i]) return false;
  }
  return true;
}

// Builds the function object of `f`.  With `method`, the first C++
// parameter is `self` and needs no annotation.
template <typename F, typename... Extra>
py::object make_function(F &&f, bool method, std::string name, std::string qualname,
                         py::object module, const char *doc, const Extra &...extra) {
  using traits = callable_traits<std::decay_t<F>>;
  using args = typename traits::args;
  constexpr std::size_t n_args = count_args(args{});
  constexpr std::size_t n_varargs = count_varargs(args{});
  constexpr std::size_t n_varkw = count_varkw(args{});
  static_assert(n_varargs <= 1 && n_varkw <= 1, "at most one py::args and one py::kwargs");
  static_assert(variadics_trail(args{}),
                "py::args and py::kwargs must be the last parameters, in that order");
  constexpr std::size_t n_annotated =
      (std::size_t{0} + ... + (is_arg_annotation_v<Extra> ? 1 : 0));
  static_assert(((is_arg_annotation_v<Extra> || is_doc_annotation_v<Extra>) && ...),
                "only py::arg annotations and a docstring are supported");

  FunctionSpec spec;
  spec.name = std::move(name);
  spec.qualname = std::move(qualname);
  spec.module = std::move(module);
  spec.doc = doc ? doc : collect_doc(extra...);
  const std::size_t n_named = n_args - n_varargs - n_varkw;
  if (method) {
    if (n_named == 0) throw std::logic_error(spec.qualname + ": a method takes self first");
    spec.params.push_back({"self", py::object()});
  }
  collect_params(spec.params, extra...);
  if (n_annotated == 0) {
    // Unannotated parameters are named as pybind11 names them.
    for (std::size_t i = spec.params.size(); i < n_named; ++i) {
      spec.params.push_back({"arg" + std::to_string(i - (method ? 1 : 0)), py::object()});
    }
  } else if (spec.params.size() != n_named) {
    throw std::logic_error(spec.qualname + ": every parameter needs its py::arg annotation");
  }
  if (n_varargs) spec.varargs = "args";
  if (n_varkw) spec.varkw = "kwargs";
  return new_function(
      make_body<F, typename traits::result>(std::forward<F>(f), args{}), spec);
}

}  // namespace detail

}  // namespace quorvel::glue
