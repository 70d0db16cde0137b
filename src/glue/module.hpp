// The entry point of every quorvel extension module.
//
//   QUORVEL_MODULE(selvane, m) { ... set-up of module m ... }
//
// The module is initialised in two phases, the interpreter's documented way
// for extension modules (PEP 489): the interpreter creates the module object
// and puts it into sys.modules, then runs the body on it, as it runs the body
// of a Python module.  So, as for a Python module:
// - an error of the set-up reaches the importer as itself (a TypeError stays
//   a TypeError; it is not turned into ImportError), and the half-made module
//   is removed from sys.modules again;
// - code run by the set-up that imports the module gets the module being set
//   up, and module globals can be looked up by name while it is set up.
#pragma once

#include <pybind11/pybind11.h>

namespace quorvel::glue::detail {

// Runs `body` on `module`; returns 0, or -1 with the body's error set.
int run_module_body(PyObject *module, void (*body)(pybind11::module_ &));

}  // namespace quorvel::glue::detail

#if PY_VERSION_HEX >= 0x030C0000
// pybind11 keeps process-wide state: one interpreter only.
#define QUORVEL_MODULE_INTERPRETER_SLOT \
  {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define QUORVEL_MODULE_INTERPRETER_SLOT
#endif

#define QUORVEL_MODULE(name, variable)                                                     \
  static void quorvel_module_body_##name(::pybind11::module_ &);                           \
  static int quorvel_module_exec_##name(PyObject *module) {                                \
    return ::quorvel::glue::detail::run_module_body(module, &quorvel_module_body_##name);  \
  }                                                                                        \
  PyMODINIT_FUNC PyInit_##name() {                                                         \
    static PyModuleDef_Slot slots[] = {                                                    \
        {Py_mod_exec, reinterpret_cast<void *>(&quorvel_module_exec_##name)},              \
        QUORVEL_MODULE_INTERPRETER_SLOT{0, nullptr}};                                      \
    static PyModuleDef def = {PyModuleDef_HEAD_INIT, #name, nullptr, 0,      nullptr,      \
                              slots,                 nullptr, nullptr, nullptr};            \
    return PyModuleDef_Init(&def);                                                         \
  }                                                                                        \
  void quorvel_module_body_##name(::pybind11::module_ &variable)
