// quorvel._glue: the one home of the callable type that every quorvel module
// uses for its C++ methods and functions (glue/function.hpp).  The other
// modules import it from here through the capsule `_C_API`.
#include "glue/function.hpp"
#include "glue/module.hpp"

namespace py = pybind11;
namespace gd = quorvel::glue::detail;

QUORVEL_MODULE(_glue, m) {
  m.doc() = "Shared runtime of quorvel's extension modules: the type of their C++ functions.";
  PyTypeObject *type = gd::ready_function_type();
  m.attr("cppfunction") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(type));
  static gd::FunctionTypeApi api{gd::kFunctionAbi, sizeof(gd::FunctionObject), type};
  m.attr("_C_API") = py::capsule(&api, gd::kFunctionCapsule);
}
