/*
 * Builds the module's strategy classes from the class table and gives their methods the
 * cooperative super() step. create_classes walks the table in order, creating each class and then
 * running its body to attach its methods, so a base must come earlier in the table than any class
 * deriving from it. super_next and init_next look the class up on the module by name at each call.
 */
#include "selvane/core/classes.hpp"

#include <string>

#include "glue/pyclass.hpp"

namespace quorvel::selvane {

py::object create_class(py::module_ &target, const StrategyClass &spec) {
  // With no bases the tuple holds one slot, filled with builtins.object.
  py::tuple bases(spec.bases.empty() ? 1 : spec.bases.size());
  if (spec.bases.empty()) {
    bases[0] = py::module_::import("builtins").attr("object");
  } else {
    for (size_t i = 0; i < spec.bases.size(); ++i) {
      // A base that is not bound yet fails like an unbound name in a class
      // statement would.
      if (!py::hasattr(target, spec.bases[i])) {
        throw py::value_error(std::string("class ") + spec.name + " needs its base " +
                              spec.bases[i] + ", which is not created yet");
      }
      bases[i] = target.attr(spec.bases[i]);
    }
  }
  return glue::make_class(target, spec.name, bases, spec.doc);
}

void create_classes(py::module_ &target, const std::vector<StrategyClass> &table) {
  for (const auto &spec : table) {
    py::object cls = create_class(target, spec);
    spec.body(target, cls);
  }
}

// Looking the class up at call time lets super() follow the method resolution order of the running
// instance.
py::object super_next(const py::handle &module, const char *class_name, const py::handle &self) {
  py::object cls = py::getattr(module, class_name);
  return py::module_::import("builtins").attr("super")(cls, self);
}

void init_next(const py::handle &module, const char *class_name, const py::handle &self,
               const py::handle &save_json) {
  super_next(module, class_name, self).attr("__init__")(py::arg("save_json") = save_json);
}

}  // namespace quorvel::selvane
