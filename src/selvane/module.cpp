// Module initialisation of quorvel's strategy module.
//
// The set-up runs in its fixed order.  Strategy classes are created
// from the class table below, in this order and with these bases; a class is
// added by writing its body function in its own source file and naming it in
// its row.
#include <pybind11/pybind11.h>

#include "selvane/classes.hpp"
#include "selvane/selvane.hpp"

namespace py = pybind11;

namespace quorvel::selvane {

const std::vector<StrategyClass> &class_table() {
  static const std::vector<StrategyClass> table = {
      // Table rendering, result figures and K-line charts.
      {"visualStock", {}, nullptr},
      // Technical indicators.
      {"stockTechInd", {}, nullptr},
      // Strategy base.
      {"baseStrategy", {}, &define_baseStrategy},
      // Fundamental, technical, financial and capital screens.
      {"fundamentalSelvane", {"baseStrategy"}, nullptr},
      {"technicalSelvane", {"baseStrategy"}, nullptr},
      {"financialSelvane", {"baseStrategy"}, nullptr},
      {"capitalSelvane", {"baseStrategy"}, nullptr},
      // The publication tables.
      {"publishStrategy", {"baseStrategy"}, nullptr},
      // The composite strategy.
      {"tamselSelectStrategy",
       {"publishStrategy", "fundamentalSelvane", "technicalSelvane", "financialSelvane",
        "capitalSelvane"},
       nullptr},
  };
  return table;
}

}  // namespace quorvel::selvane
