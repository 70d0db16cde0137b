// publishStrategy: the sector rotation tables and the daily publication
// pipeline getStrategyDataAndImg.
#include "selvane/selvane.hpp"

namespace quorvel::selvane {

void define_publish_rotation(py::object cls) {
  (void)cls;
}

}  // namespace quorvel::selvane
