// Module initialisation of quorvel's tabulon extension: the database access
// object `tabulon` and the module function `test`.
#include <pybind11/pybind11.h>

#include "glue/module.hpp"

#include "glue/pyclass.hpp"
#include "tabulon/tabulon.hpp"

namespace py = pybind11;
namespace tb = quorvel::tabulon;

QUORVEL_MODULE(tabulon, m) {
  tb::init_module_state(m);
  py::object cls = quorvel::glue::make_class(
      m, "tabulon", py::make_tuple(py::module_::import("builtins").attr("object")));
  tb::register_object(m, cls);
  tb::register_bars(m, cls);
  tb::register_factors(m, cls);
  tb::register_lists(m, cls);
  tb::register_membership(m, cls);
  tb::register_table_reads(m, cls);
  tb::register_schema(m, cls);
  tb::register_rows(m, cls);
}
