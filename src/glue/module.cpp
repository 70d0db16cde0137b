/*
 * Runs a module's set-up body, turning any C++ exception into a set Python error and -1, as an
 * exec slot must report failure.
 */
#include "glue/module.hpp"

#include <pybind11/detail/exception_translation.h>

namespace quorvel::glue::detail {

int run_module_body(PyObject *module, void (*body)(pybind11::module_ &)) {
  try {
    auto m = pybind11::reinterpret_borrow<pybind11::module_>(module);
    body(m);
    return 0;
  } catch (pybind11::error_already_set &e) {
    e.restore();
  } catch (...) {
    // Any other C++ exception goes through pybind11's registered translators, which set the Python
    // error.
    pybind11::detail::try_translate_exceptions();
  }
  return -1;
}

}  // namespace quorvel::glue::detail
