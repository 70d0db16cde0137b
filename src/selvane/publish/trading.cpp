/*
 * Registers the daily trading-table method groups on a Python class and supplies the
 * change-distribution labels they share.
 */
#include "selvane/publish/trading.hpp"

#include "selvane/core/selvane.hpp"

namespace quorvel::selvane {

const std::vector<std::string> &change_labels() {
  // A function-local static, built once on first call; every caller gets a reference to the same
  // vector.
  static const std::vector<std::string> labels = {
      "跌停", "(~,-9.85)", "[-9.85,-5)", "[-5,-1)", "[-1,0)", "0",
      "(0,1]", "(1,5]",    "(5,9.85]",   "(9.85,~]", "涨停"};
  return labels;
}

// Each group defines its methods on `cls` in turn, in this order.
void register_publish_trading(py::object cls) {
  register_trade_distribution(cls);
  register_stock_ladder_table(cls);
  register_hold_number_table(cls);
  register_stock_ladder_step(cls);
  register_change_ranks(cls);
}

}  // namespace quorvel::selvane
