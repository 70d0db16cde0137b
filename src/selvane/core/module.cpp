// The entry point of quorvel's strategy module: the set-up steps in their
// fixed order (the class table they create from is in class_table.cpp).
#include <pybind11/pybind11.h>

#include "glue/module.hpp"
#include "selvane/core/builder.hpp"
#include "selvane/core/classes.hpp"
#include "selvane/core/publication.hpp"
#include "selvane/core/selvane.hpp"

namespace py = pybind11;

// The set-up runs in its fixed order.  An error of any step reaches the
// importer as itself (for example TypeError for a default trade date that is
// no str).
QUORVEL_MODULE(selvane, m) {
  using namespace quorvel::selvane;
  bind_library_names(m);
  bind_package_modules(m);
  star_import_models(m);
  bind_plotting_names(m);
  build_candle_style(m);
  apply_matplotlib_settings(m);
  create_classes(m, class_table());
  register_entry_functions(m);
  register_fan_out_functions(m);
  publication::bind_publication_table(m);
}
