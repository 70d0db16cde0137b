/*
 * Small helpers shared by the glue code: logging and stream writes through Python, raising Python
 * exceptions from C++, module and attribute lookups that bypass or mirror the import machinery, a
 * C++ scope for a Python context manager, and conversions between pandas or numpy values and C++
 * vectors. Each helper expects the interpreter lock to be held and reports Python failures by
 * throwing pybind11 errors.
 */
#include "glue/pyutil.hpp"

#include <algorithm>

namespace quorvel::glue {

namespace {
// `level` names a method of the logger object, so "info", "warning" and "error" map onto the
// logging levels of the same name.
void log_at(const char *level, const std::string &text) {
  utils().attr("logger").attr(level)(text);
}
}  // namespace

void log_info(const std::string &text) { log_at("info", text); }
void log_warning(const std::string &text) { log_at("warning", text); }
void log_error(const std::string &text) { log_at("error", text); }

void write_to(const char *stream, const py::handle &text) {
  py::object target = py::module_::import("sys").attr(stream);
  // A stream set to None is skipped, and so is empty text, so nothing is written in either case.
  if (!target.is_none() && py::len(text) > 0) target.attr("write")(text);
}

void raise_run_stop(const std::string &text) {
  py::object stop = py::module_::import("quorvel.utils.errors").attr("RunStop");
  // The error indicator is set before throwing, so error_already_set carries a RunStop with `text`
  // as its message back to Python.
  PyErr_SetObject(stop.ptr(), py::str(text).ptr());
  throw py::error_already_set();
}

void raise_instance(const py::object &error, const py::object &cause) {
  // A null or None cause leaves any `__cause__` the instance already has.
  if (cause && !cause.is_none()) error.attr("__cause__") = cause;
  // The exception is raised with the instance's own type, so subclasses are kept.
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

PyObject *intern(const char *text) {
  // The reference returned is new and belongs to the caller.
  PyObject *name = PyUnicode_InternFromString(text);
  if (!name) throw py::error_already_set();
  return name;
}

py::module_ module_of(const char *module_name) {
  // sys.modules is consulted first, so a module that is already loaded is found without the import
  // machinery; an absent entry, or one that is not a module object, falls back to a real import.
  PyObject *loaded = PyDict_GetItemString(PyImport_GetModuleDict(), module_name);  // borrowed
  if (loaded && PyModule_Check(loaded)) return py::reinterpret_borrow<py::module_>(loaded);
  return py::module_::import(module_name);
}

py::object module_global(const char *module_name, const char *name) {
  py::module_ mod = module_of(module_name);
  // Reading the module dict directly skips any module-level `__getattr__`, and a missing name
  // raises the interpreter's own NameError text.
  PyObject *value = PyDict_GetItemString(PyModule_GetDict(mod.ptr()), name);  // borrowed
  if (!value) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(value);
}

py::object import_from(const char *module_name, const char *name) {
  py::module_ mod = py::module_::import(module_name);
  // Behaves like `from module import name`: an attribute is taken first, and otherwise the
  // submodule of that name is imported.
  if (py::hasattr(mod, name)) return mod.attr(name);
  return py::module_::import((std::string(module_name) + "." + name).c_str());
}

void star_import(py::module_ &target, const char *module_name) {
  py::module_ source = py::module_::import(module_name);
  // With `__all__`, every listed name is copied, underscored ones included, and a listed name that
  // the module lacks raises AttributeError.
  if (py::hasattr(source, "__all__")) {
    for (py::handle name : py::iter(source.attr("__all__"))) {
      py::str key = py::reinterpret_borrow<py::str>(name);
      target.attr(key) = source.attr(key);
    }
    return;
  }
  // A copy, so that binding into the target never changes what is iterated.
  py::dict ns = py::dict(source.attr("__dict__"));
  for (auto item : ns) {
    if (!PyUnicode_Check(item.first.ptr())) continue;
    std::string key = py::str(item.first);
    // Without `__all__`, only public names are copied, and keys of the module dict that are not
    // strings are skipped.
    if (key.empty() || key[0] == '_') continue;
    target.attr(item.first) = item.second;
  }
}

ContextGuard::ContextGuard(const py::object &manager) {
  // `__exit__` is looked up before `__enter__` runs, as a `with` statement does, and is stored
  // only after `__enter__` succeeds, so a failed enter never calls exit.
  py::object exit_method = py::getattr(manager, "__exit__");
  value_ = manager.attr("__enter__")();
  exit_ = std::move(exit_method);
}

void ContextGuard::exit() {
  if (!exit_) return;
  // Moving the method out first means the destructor will not call `__exit__` a second time; an
  // error raised by `__exit__` propagates from here.
  py::object exit_method = std::move(exit_);
  exit_method(py::none(), py::none(), py::none());
}

ContextGuard::~ContextGuard() {
  if (!exit_) return;
  // The pending exception is saved and later restored around the call, so a failure in `__exit__`
  // cannot replace it.
  py::error_scope first;  // the exception leaving the block goes on
  PyObject *result = PyObject_CallFunctionObjArgs(exit_.ptr(), Py_None, Py_None, Py_None, nullptr);
  if (result) {
    Py_DECREF(result);
  } else {
    // A destructor must not throw, so a failing `__exit__` goes to the unraisable hook instead.
    PyErr_WriteUnraisable(exit_.ptr());
  }
}

void set_column(const py::object &frame, const py::handle &key, const py::handle &value) {
  py::object columns = frame.attr("columns");
  if (columns.attr("__contains__")(key).cast<bool>()) {
    py::object loc = columns.attr("get_loc")(key);
    // get_loc gives an int only for a unique label; for duplicate labels it gives a slice or mask,
    // and __setitem__ then handles the assignment.
    if (PyLong_CheckExact(loc.ptr())) {
      frame.attr("isetitem")(loc, value);
      return;
    }
    frame.attr("__setitem__")(key, value);
    return;
  }
  // A new column is appended at the end: with columns a and b, key c is inserted at position 2.
  frame.attr("insert")(py::len(columns), key, value);
}

void set_column(const py::object &frame, const char *key, const py::handle &value) {
  set_column(frame, py::str(key), value);
}

py::array_t<double, py::array::c_style | py::array::forcecast> as_f64(const py::handle &obj) {
  py::object arr = py::reinterpret_borrow<py::object>(obj);
  if (py::hasattr(obj, "to_numpy")) {
    // Objects with to_numpy (pandas Series or Index) are converted with missing values as NaN
    // before ensure forces a C-contiguous float64 array.
    arr = obj.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = py::float_(NAN));
  }
  return py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(arr);
}

std::vector<double> to_f64_vector(const py::handle &obj) {
  auto arr = as_f64(obj);
  if (!arr) throw py::error_already_set();
  const double *p = arr.data();
  return std::vector<double>(p, p + arr.size());
}

std::vector<std::string> to_str_vector(const py::handle &obj) {
  // tolist is required; items that are not strings, such as None or NaN, become empty strings, so
  // each output position matches an input row.
  py::list items = py::list(obj.attr("tolist")());
  std::vector<std::string> out;
  out.reserve(items.size());
  for (auto item : items) {
    if (PyUnicode_Check(item.ptr())) {
      out.push_back(item.cast<std::string>());
    } else {
      out.emplace_back();
    }
  }
  return out;
}

py::array_t<double> f64_array(const std::vector<double> &values) {
  // The values are copied into a new one-dimensional array that the vector does not own.
  return py::array_t<double>(static_cast<py::ssize_t>(values.size()), values.data());
}

std::vector<std::int64_t> date_ticks(const py::handle &column) {
  // A column of naive nanosecond date-times already holds the ticks
  // (to_datetime would give it back as it is, after sampling its values).
  py::object dtype = glue::attr_or_none(column, "dtype");
  const bool ready = !dtype.is_none() && text_of(dtype) == "datetime64[ns]";
  py::object dates = ready ? py::reinterpret_borrow<py::object>(column)
                           : py::module_::import("pandas").attr("to_datetime")(column);
  py::array ns = dates.attr("to_numpy")(py::arg("dtype") = "datetime64[ns]");
  // view reinterprets the nanosecond date-times as int64 without copying or rounding.
  py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> ticks =
      ns.attr("view")("int64");
  const std::int64_t *p = ticks.data();
  // NaT is int64's minimum, which is kernels::kNaT.
  return std::vector<std::int64_t>(p, p + ticks.size());
}

std::int64_t timestamp_ticks(const py::handle &value, bool calendar_date) {
  py::object stamp = py::module_::import("pandas").attr("Timestamp")(value);
  // With calendar_date, normalize moves the stamp to midnight, so only the date counts.
  if (calendar_date) stamp = stamp.attr("normalize")();
  // The value is in nanoseconds since the epoch, the same ticks that date_ticks returns.
  return stamp.attr("value").cast<std::int64_t>();
}

py::array_t<std::int64_t> positions(const std::vector<std::size_t> &rows) {
  py::array_t<std::int64_t> out(static_cast<py::ssize_t>(rows.size()));
  std::copy(rows.begin(), rows.end(), out.mutable_data());
  return out;
}

std::vector<std::string> str_items(const py::handle &items) {
  std::vector<std::string> out;
  for (auto item : py::iter(items)) {
    // Unlike to_str_vector, items that are not strings are dropped, so positions are not kept.
    if (PyUnicode_Check(item.ptr())) out.push_back(item.cast<std::string>());
  }
  return out;
}

double as_double(const py::handle &value) {
  const double out = PyFloat_AsDouble(value.ptr());
  // -1.0 is also a valid result, so only a pending error marks a failure.
  if (out == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return out;
}

std::vector<py::object> unpack(const py::handle &value, size_t expected) {
  PyObject *it = PyObject_GetIter(value.ptr());
  if (!it) {
    // Only a TypeError is turned into the interpreter's unpack message; any other error from
    // iter() propagates unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    throw py::type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name +
                         " object");
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> items;
  // At most expected + 1 items are read, so an endless iterator still ends: with expected 2, a
  // third item is enough to raise "too many values".
  while (items.size() <= expected) {
    PyObject *item = PyIter_Next(it);
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    items.push_back(py::reinterpret_steal<py::object>(item));
  }
  if (items.size() > expected) {
    throw py::value_error("too many values to unpack (expected " + std::to_string(expected) + ")");
  }
  if (items.size() < expected) {
    throw py::value_error("not enough values to unpack (expected " + std::to_string(expected) +
                          ", got " + std::to_string(items.size()) + ")");
  }
  return items;
}

std::pair<py::object, py::object> unpack_pair(const py::handle &value) {
  std::vector<py::object> items = unpack(value, 2);
  return {items[0], items[1]};
}

std::string float_repr(double value) {
  // Python's repr gives the shortest text that round-trips, such as 0.1, nan or inf.
  return py::repr(py::float_(value)).cast<std::string>();
}

py::object attr_or_none(const py::handle &obj, const char *name) {
  PyObject *value = PyObject_GetAttrString(obj.ptr(), name);
  if (value) return py::reinterpret_steal<py::object>(value);
  // Only AttributeError becomes None, so a missing attribute looks the same as one whose value is
  // None.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

bool in_main_thread() {
  py::module_ threading = py::module_::import("threading");
  // The thread objects are compared by identity.
  return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

}  // namespace quorvel::glue
