// publishStrategy: the sector rotation tables and the daily publication
// pipeline getStrategyDataAndImg.
#include "selvane/publish_rotation.hpp"
#include "selvane/selvane.hpp"

namespace quorvel::selvane {

void define_publish_rotation(py::object cls) {
  define_publish_pipeline(cls);
  define_hot_calendar(cls);
  define_hot_frequency(cls);
  define_hot_builders(cls);
}

}  // namespace quorvel::selvane
