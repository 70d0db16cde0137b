// visualStock: the K-line chart methods.
#include "selvane/selvane.hpp"

namespace quorvel::selvane {

void define_visual_kline(py::object cls) { (void)cls; }

}  // namespace quorvel::selvane
