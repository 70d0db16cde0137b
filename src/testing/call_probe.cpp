// callProbe: a class whose methods are C++ with the smallest possible bodies,
// so that a benchmark can set the cost of a call of quorvel's methods against
// the same call of a Python method.
#include "glue/pyclass.hpp"
#include "testing/testing.hpp"

namespace quorvel::testing {

void register_call_probe(py::module_ &m) {
  py::object cls = glue::make_class(
      m, "callProbe", py::make_tuple(py::module_::import("builtins").attr("object")),
      "C++ methods with trivial bodies, for the method-call benchmark.");
  glue::def_method(
      cls, "echo", [](py::object, py::object value, py::object) { return value; },
      py::arg("value"), py::arg("extra") = 1);
  glue::def_method(cls, "nothing", [](py::object) {});
}

}  // namespace quorvel::testing
