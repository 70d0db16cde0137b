// publishStrategy: the sector rotation tables.
#include "selvane/rotation/rotation.hpp"
#include "selvane/core/selvane.hpp"

namespace quorvel::selvane {

void register_publish_rotation(py::object cls) {
  register_hot_calendar(cls);
  register_hot_frequency(cls);
  register_hot_builders(cls);
}

}  // namespace quorvel::selvane
