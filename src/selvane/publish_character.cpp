// publishStrategy: the stock character tables (limit-up counts, average
// amplitudes and the price-wave rankings).
#include "selvane/selvane.hpp"

namespace quorvel::selvane {

void define_publish_character(py::object cls) {
  (void)cls;
}

}  // namespace quorvel::selvane
