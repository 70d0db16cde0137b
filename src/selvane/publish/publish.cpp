// publishStrategy: the publication object, bound to one trade date.  Its
// constructor refuses a date whose database update is not logged; its result
// builders live in their own files (character tables, daily trading tables,
// the pipeline, rotation tables), defined after the constructor and reset.
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "selvane/core/classes.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"

namespace quorvel::selvane {

namespace {

void publish_init(py::object self, py::object save_json) {
  // The cooperative chain: for a composite strategy the other strategy
  // classes' constructors (and the base constructor, once) run first.
  init_next(module(), "publishStrategy", self, save_json);
  self.attr("checkDatabaseTableUpdate")();
  glue::set_attr(self, "non_serializable_attrs",
                 glue::utils().attr("check_serializability")(self));
  py::object non_serializable = self.attr("non_serializable_attrs");
  if (truthy(non_serializable)) glue::print("publishStrategy 不可序列化的属性:", non_serializable);
  glue::print("publishStrategy.__init__");
}

void publish_reset(py::object self, py::object use_date) {
  super_next(module(), "publishStrategy", self).attr("reset")(use_date);
  self.attr("checkDatabaseTableUpdate")();
}

}  // namespace

void register_publishStrategy(py::module_ &m, py::object cls) {
  (void)m;
  glue::def_method(cls, "__init__", &publish_init, py::arg("save_json") = true);
  glue::def_method(cls, "reset", &publish_reset, py::arg("use_date"));
  register_publish_character(cls);
  register_publish_trading(cls);
  register_publish_pipeline(cls);
  register_publish_rotation(cls);
}

}  // namespace quorvel::selvane
