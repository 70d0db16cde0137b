// The class table of quorvel's strategy module.
//
// The set-up (module.cpp) runs in its fixed order.  Strategy classes are created
// from the class table below, in this order and with these bases; a class is
// added by writing its body function in its own source file and naming it in
// its row.
#include <pybind11/pybind11.h>

#include "selvane/core/classes.hpp"
#include "selvane/core/selvane.hpp"

namespace py = pybind11;

namespace quorvel::selvane {

const std::vector<StrategyClass> &class_table() {
  static const std::vector<StrategyClass> table = {
      // Table rendering, result figures and K-line charts.
      {"visualStock", {}, &register_visualStock,
       "可视化股票数据\n    1. 可视化K线图\n    2. 可视化均线图\n    3. 可视化技术指标\n    "},
      // Technical indicators.
      {"stockTechInd", {}, &register_stockTechInd},
      // Strategy base.
      {"baseStrategy", {}, &register_baseStrategy},
      // Fundamental, technical, financial and capital screens.
      {"fundamentalSelvane", {"baseStrategy"}, &register_fundamentalSelvane},
      {"technicalSelvane", {"baseStrategy"}, &register_technicalSelvane,
       "\n"
       "    技术面选股：\n"
       "    1. K线组合形态选股\n"
       "    2. 当前价格和均线系统关系选股\n"
       "    3. 量价组合选股\n"
       "    4. 技术指标选股MACD\\KDJ\\RSI\\BOLL\\BBI等\n"
       "    "},
      {"financialSelvane", {"baseStrategy"}, &register_financialSelvane,
       "\n"
       "    财务面选股：\n"
       "    1. 根据营业收入、净利润同比环比排名选股\n"
       "    2. 根据负债率、流动比率、速动比率选股\n"
       "    3. 根据分红股息率选股\n"
       "    4. 选取固定报告期quarter，符合指定财务数据范围的全部股票 finished\n"
       "    4. 选取固定报告期report，符合指定财务数据范围的全部股票 finished\n"
       "    5. 选取连续几个季度，符合指定财务数据范围的全部股票\n"
       "    "},
      {"capitalSelvane", {"baseStrategy"}, &register_capitalSelvane},
      // The publication tables.
      {"publishStrategy", {"baseStrategy"}, &register_publishStrategy,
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
       &register_tamselSelectStrategy},
  };
  return table;
}

}  // namespace quorvel::selvane
