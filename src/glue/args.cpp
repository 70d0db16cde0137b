#include "glue/args.hpp"

namespace quorvel::glue {

std::string type_name(const py::handle &value) { return Py_TYPE(value.ptr())->tp_name; }

void raise_arg_type(const char *param, const char *expected, const py::handle &value) {
  std::string msg = std::string("Argument '") + param + "' has incorrect type (expected " +
                    expected + ", got " + type_name(value) + ")";
  throw py::type_error(msg);
}

std::string require_str(const py::handle &value, const char *param) {
  if (!PyUnicode_CheckExact(value.ptr())) raise_arg_type(param, "str", value);
  return value.cast<std::string>();
}

long long require_int(const py::handle &value, const char *param) {
  if (!PyLong_CheckExact(value.ptr())) raise_arg_type(param, "int", value);
  long long out = PyLong_AsLongLong(value.ptr());
  if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
  return out;
}

double require_float(const py::handle &value, const char *param) {
  if (!PyFloat_CheckExact(value.ptr())) raise_arg_type(param, "float", value);
  return PyFloat_AS_DOUBLE(value.ptr());
}

bool require_bool(const py::handle &value, const char *param) {
  if (!PyBool_Check(value.ptr())) raise_arg_type(param, "bool", value);
  return value.ptr() == Py_True;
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

void require_tuple(const py::handle &value, const char *param) {
  if (!PyTuple_CheckExact(value.ptr())) raise_arg_type(param, "tuple", value);
}

}  // namespace quorvel::glue
