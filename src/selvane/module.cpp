// The class table of quorvel's strategy module.
//
// The set-up (init.cpp) runs in its fixed order.  Strategy classes are created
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
      {"publishStrategy", {"baseStrategy"}, &define_publishStrategy,
       "网络发布策略：市场情况表\n"
       "\n"
       "一、个股特征：涨停次数与平均振幅排行（近一年、近一季、近一月），\n"
       "    个股前复权收盘价的最大涨幅与最大跌幅波段排行；\n"
       "二、每日交易：连板天梯，股东户数减少排行，涨跌分布与区间涨幅排行；\n"
       "三、板块轮动：行业、概念、个股、期货与指数的冷热榜及热门行业与概念的出现频次。\n"},
      // The composite strategy.
      {"tamselSelectStrategy",
       {"publishStrategy", "fundamentalSelvane", "technicalSelvane", "financialSelvane",
        "capitalSelvane"},
       nullptr},
  };
  return table;
}

}  // namespace quorvel::selvane
