// publishStrategy: the daily trading tables (consecutive limit-up ladder,
// shareholder-count decrease table, trade distribution and change ranking).
#include "selvane/selvane.hpp"

namespace quorvel::selvane {

void define_publish_trading(py::object cls) {
  (void)cls;
}

}  // namespace quorvel::selvane
