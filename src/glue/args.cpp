/*
 * Checks Python argument values against an expected type and converts them to C++ values. Each
 * require_ function tests the type before converting, so a wrong type raises the TypeError text of
 * raise_arg_type. A failing conversion of an accepted type throws py::error_already_set with its
 * own Python error.
 */
#include "glue/args.hpp"

namespace quorvel::glue {

namespace detail {

bool set_unencodable_error(PyObject *value, const std::string &param) {
  // ASCII text always encodes, so only non-ASCII str values are tried.
  if (!PyUnicode_Check(value) || PyUnicode_IS_ASCII(value)) return false;
  if (PyUnicode_AsUTF8AndSize(value, nullptr)) return false;
  // A failure other than an encode error, such as running out of memory, stays set and still
  // counts as handled.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return true;  // that error stands
  PyObject *type, *exc, *tb;
  PyErr_Fetch(&type, &exc, &tb);
  PyErr_NormalizeException(&type, &exc, &tb);
  Py_ssize_t start = 0, end = 1;
  // The range of the offending characters is carried into the new error; when it cannot be read,
  // the first error is put back.
  if (PyUnicodeEncodeError_GetStart(exc, &start) < 0 || PyUnicodeEncodeError_GetEnd(exc, &end) < 0) {
    PyErr_Restore(type, exc, tb);
    return true;
  }
  Py_XDECREF(type);
  Py_XDECREF(exc);
  Py_XDECREF(tb);
  std::string reason = "surrogates not allowed in argument '" + param + "'";
  // The replacement keeps the codec, string and range but names the parameter in its reason; if
  // building it fails, that failure is what stays set.
  PyObject *error = PyObject_CallFunction(PyExc_UnicodeEncodeError, "sOnns", "utf-8", value,
                                          start, end, reason.c_str());
  if (error) {
    PyErr_SetObject(PyExc_UnicodeEncodeError, error);
    Py_DECREF(error);
  }
  return true;
}

}  // namespace detail

std::string type_name(const py::handle &value) { return Py_TYPE(value.ptr())->tp_name; }

void raise_arg_type(const char *param, const char *expected, const py::handle &value) {
  // For param "n", expected "int" and a str value the text is: Argument 'n' has incorrect type
  // (expected int, got str).
  std::string msg = std::string("Argument '") + param + "' has incorrect type (expected " +
                    expected + ", got " + type_name(value) + ")";
  throw py::type_error(msg);
}

std::string require_str(const py::handle &value, const char *param) {
  if (!PyUnicode_CheckExact(value.ptr())) raise_arg_type(param, "str", value);
  Py_ssize_t size = 0;
  const char *data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (!data) {
    // Cleared so that set_unencodable_error can encode again and build the error naming the
    // parameter.
    PyErr_Clear();
    detail::set_unencodable_error(value.ptr(), param);
    throw py::error_already_set();
  }
  return std::string(data, static_cast<std::size_t>(size));
}

long long require_int(const py::handle &value, const char *param) {
  if (!PyLong_CheckExact(value.ptr())) raise_arg_type(param, "int", value);
  long long out = PyLong_AsLongLong(value.ptr());
  // -1 is also a valid value, so only a set error marks failure; an int beyond long long raises
  // OverflowError.
  if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
  return out;
}

double require_float(const py::handle &value, const char *param) {
  if (!PyFloat_CheckExact(value.ptr())) raise_arg_type(param, "float", value);
  return PyFloat_AS_DOUBLE(value.ptr());
}

long long require_integer(const py::handle &value, const char *param) {
  // bool has __index__, so it must be refused explicitly.
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) raise_arg_type(param, "int", value);
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  long long out = PyLong_AsLongLong(index.ptr());
  if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
  return out;
}

double require_number(const py::handle &value, const char *param) {
  // A number converts to float by its own slot (a numpy float32 is no float);
  // a str never does here.
  const PyNumberMethods *number = Py_TYPE(value.ptr())->tp_as_number;
  if (PyBool_Check(value.ptr()) || !number || !(number->nb_float || number->nb_index)) {
    raise_arg_type(param, "float", value);
  }
  double out = PyFloat_AsDouble(value.ptr());
  // An int beyond the double range raises OverflowError here, and that error passes through
  // unchanged.
  if (out == -1.0 && PyErr_Occurred()) {
    // A type whose conversion refuses itself (complex) is no real number.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    raise_arg_type(param, "float", value);
  }
  return out;
}

bool require_list(const py::handle &value, const char *param, bool allow_none) {
  if (allow_none && value.is_none()) return false;
  if (!PyList_CheckExact(value.ptr())) raise_arg_type(param, "list", value);
  return true;
}

bool require_dict(const py::handle &value, const char *param, bool allow_none) {
  if (allow_none && value.is_none()) return false;
  if (!PyDict_CheckExact(value.ptr())) raise_arg_type(param, "dict", value);
  return true;
}

}  // namespace quorvel::glue
