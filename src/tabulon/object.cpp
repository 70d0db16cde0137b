// Construction and pickling: the object keeps one raw cursor on the shared
// connection; a pickled copy leaves it behind and opens its own.
#include "glue/args.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "tabulon/tabulon.hpp"

namespace quorvel::tabulon {

namespace {

py::object new_cursor() { return module_global("conn").attr("cursor")(); }

}  // namespace

void register_object(py::module_ &, py::object cls) {
  glue::def_method(cls, "__init__", [](py::object self) {
    glue::set_attr(self, "cursor", new_cursor());
    py::object bad = glue::utils().attr("check_serializability")(self);
    glue::set_attr(self, "non_serializable_attrs", bad);
    if (glue::truthy(bad)) glue::print("tabulon 不可序列化的属性:", bad);
  });

  glue::def_method(cls, "__getstate__", [](py::object self) {
    py::dict state = py::reinterpret_borrow<py::dict>(self.attr("__dict__")).attr("copy")();
    for (auto name : self.attr("non_serializable_attrs")) {
      if (state.contains(name)) PyDict_DelItem(state.ptr(), name.ptr());
    }
    return state;
  });

  glue::def_method(
      cls, "__setstate__",
      [](py::object self, py::object state) {
        self.attr("__dict__").attr("update")(state);
        glue::set_attr(self, "cursor", new_cursor());
      },
      py::arg("state"));
}

}  // namespace quorvel::tabulon
