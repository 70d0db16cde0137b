// The strategy class hierarchy of selvane.
//
// Classes are created from one table, in its order, each with its bases looked
// up by their module-level names at that moment (so a base must be created
// before the classes that derive from it).  A class's methods are attached by
// its body function, kept in one source file per class.
//
// Adding a class, e.g. publishStrategy:
//   - publish/publish.cpp:  void register_publishStrategy(py::module_ &m, py::object cls) {
//                     glue::def_method(cls, "__init__",
//                         [](py::object self, py::object save_json) {
//                           init_next(module(), "publishStrategy", self, save_json);
//                           ... the class's own attributes and console line ...
//                         }, py::arg("save_json") = true);
//                     ... the other methods, in their order ...
//                   }
//   - core/selvane.hpp:  declare register_publishStrategy;
//   - core/class_table.cpp: name it in the class's row of class_table(), with the
//                   class docstring as the row's last field when it has one.
// The constructor finds its class through the module at call time, so the
// cooperative chain follows the method resolution order of whatever instance
// it runs on (baseStrategy.__init__ runs once for tamselSelectStrategy).
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace quorvel::selvane {

namespace py = pybind11;

using ClassBody = void (*)(py::module_ &m, py::object cls);

struct StrategyClass {
  const char *name;
  std::vector<const char *> bases;  // module-level names; empty means `object`
  ClassBody body;                   // attaches the class's methods
  const char *doc = nullptr;        // the class docstring; null: none
};

// The classes of the module in creation order (class_table.cpp).
const std::vector<StrategyClass> &class_table();

// Creates `name` in `target` with the bases named (looked up in `target` now)
// and binds it there.  The class's module is `target.__name__` and its
// qualified name its plain name.
py::object create_class(py::module_ &target, const StrategyClass &spec);

// Creates every class of `table`, in table order, and runs its body.
void create_classes(py::module_ &target, const std::vector<StrategyClass> &table);

// The cooperative constructor step every strategy subclass takes:
//   super(<module>.<class_name>, self).__init__(save_json=save_json)
// with the class looked up in `module` at call time, as a Python method body
// finds its own class through the module global.
void init_next(const py::handle &module, const char *class_name, const py::handle &self,
               const py::handle &save_json);

// The same for any other cooperative method (for example `reset`).
py::object super_next(const py::handle &module, const char *class_name, const py::handle &self);

}  // namespace quorvel::selvane
