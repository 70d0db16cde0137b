// date_ticks: the glue's date-column transfer, for checks of how it treats
// what it is given.
#include <cstdint>
#include <vector>

#include <pybind11/stl.h>

#include "glue/pyfunction.hpp"
#include "glue/pyutil.hpp"
#include "testing/testing.hpp"

namespace quorvel::testing {

void register_glue_hooks(py::module_ &m) {
  glue::def_pyfunction(
      m, "date_ticks",
      "The int64 nanosecond ticks of a date column, as the builders read dates.",
      py::dict(), [](py::object column) { return glue::date_ticks(column); }, py::arg("column"));
}

}  // namespace quorvel::testing
