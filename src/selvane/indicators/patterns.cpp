// stockTechInd's candlestick-pattern methods: one TA-Lib pattern function
// each, over the open, high, low and close of the bars, its signal (100
// bullish, -100 bearish, 0 elsewhere) added as a column named like the
// method; with the figure switch on, a candle chart of the bars.
#include <string>

#include "glue/pyclass.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"
#include "selvane/indicators/techind.hpp"

namespace quorvel::selvane {

namespace {

// name is the TA-Lib function called, the method's name and the added column's name. title and
// summary go only into the docstring.
struct Pattern {
  const char *name;
  const char *title;
  const char *summary;
};

// Order here is the order of registration. A name TA-Lib lacks fails only when its method is
// called, because talib() resolves the function on each call.
const Pattern kPatterns[] = {
    {"CDL2CROWS", "Two Crows 两只乌鸦",
     "三日K线模式，第一天长阳，第二天高开收阴，第三天再次高开继续收阴， "
     "收盘比前一日收盘价低，预示股价下跌。"},
    {"CDL3WHITESOLDIERS", "Three Advancing White Soldiers 三个白兵",
     "三日K线模式，三日K线皆阳， 每日收盘价变高且接近最高价，开盘价在前一日实体上半部，"
     "预示股价上升。"},
    {"CDL3STARSINSOUTH", "Three Stars In The South 南方三星",
     "三日K线模式，与大敌当前相反，三日K线皆阴，第一日有长下影线， "
     "第二日与第一日类似，K线整体小于第一日，第三日无下影线实体信号， "
     "成交价格都在第一日振幅之内，预示下跌趋势反转，股价上升。"},
    {"CDLHARAMI", "Harami Pattern 母子线",
     "二日K线模式，分多头母子与空头母子，两者相反，以多头母子为例，在下跌趋势中，第一日K线长阴， "
     "第二日开盘价收盘价在第一日价格振幅之内，为阳线，预示趋势反转，股价上升。"},
    {"CDLRISEFALL3METHODS", "Rising/Falling Three Methods 上升/下降三法",
     "五日K线模式，以上升三法为例，上涨趋势中， 第一日长阳线，中间三日价格在第一日范围内小幅震荡， "
     "第五日长阳线，收盘价高于第一日收盘价，预示股价上升"},
    {"CDLXSIDEGAP3METHODS", "Upside/Downside Gap Three Methods 上升/下降跳空三法",
     "五日K线模式，以上升跳空三法为例，上涨趋势中，第一日长阳线，第二日短阳线，第三日跳空阳线，"
     "第四日阴线，开盘价与收盘价于前两日实体内， 第五日长阳线，收盘价高于第一日收盘价，预示股价上升。"},
    {"CDL3INSIDE", "Three Inside Up/Down 三内部上涨和下跌",
     "三日K线模式，母子信号+长K线，以三内部上涨为例，K线为阴阳阳， "
     "第三天收盘价高于第一天开盘价，第二天K线在第一天K线内部，预示着股价上涨。"},
    {"CDLPIERCING", "Piercing Pattern 刺透形态",
     "由两根K线组成。第一根是长阴线，第二根是阳线，阳线的收盘价至少超过前一根阴线的实体中点，"
     "预示着可能的反转向上。"},
    {"CDLHAMMER", "Hammer 锤头",
     "一日K线模式，实体较短，无上影线， 下影线大于实体长度两倍，处于下跌趋势底部，预示反转。"},
    {"CDLMORNINGSTAR", "Morning Star 晨星",
     "三日K线模式，下跌趋势，第一日阴线， 第二日价格振幅较小，第三天阳线，预示底部反转。"},
    {"CDLENGULFING", "Engulfing Pattern 吞噬模式",
     "两日K线模式，分多头吞噬和空头吞噬，以多头吞噬为例，第一日为阴线， "
     "第二日阳线，第一日的开盘价和收盘价在第二日开盘价收盘价之内，但不能完全相同。"},
};

// Each line is indented by eight spaces, and the text ends with a ":return:" line plus a trailing
// indent, in the layout of a Python method docstring.
std::string doc_of(const Pattern &p) {
  const std::string indent = "        ";
  return "\n" + indent + "函数名：" + p.name + "\n" + indent + "名称：" + p.title + "\n" + indent +
         "简介：" + p.summary + "\n" + indent + ":return:\n" + indent;
}

// volume is copied but never passed to TA-Lib; it stays in the returned frame. The signal column
// is set before the figure switch is tested, so both paths return it.
py::object pattern_signal(const py::object &self, const char *name) {
  using namespace techind;
  py::object df =
      columns_in_date_order(self, {"date", "open", "high", "low", "close", "volume"});
  glue::set_column(df, name, talib(name)(as_double(df, "open"), as_double(df, "high"), as_double(df, "low"),
                         as_double(df, "close")));
  if (!figure_on(self)) return df;

  // In place, so with figures on the returned frame is indexed by date and its original row labels
  // are dropped.
  df.attr("set_index")("date", py::arg("inplace") = true);
  // The code of the bar labelled 0 in the caller's table (one stock: every
  // row carries the same code).
  py::object code = self.attr("stock_data").attr("loc")[py::make_tuple(0, "code")];
  std::string title = text_of(code) + " Candle Chart";
  // Candles without a volume panel, overlaid with 5- and 10-bar moving averages.
  global("mpf").attr("plot")(df, py::arg("type") = "candle", py::arg("style") = global("my_style"),
                             py::arg("title") = title, py::arg("volume") = false,
                             py::arg("mav") = py::make_tuple(5, 10));
  return df;
}

}  // namespace

void register_candle_patterns(py::object cls) {
  for (const Pattern &p : kPatterns) {
    const char *name = p.name;
    std::string doc = doc_of(p);
    // The lambda captures the name pointer by value. The pointer refers to a string literal in
    // kPatterns, so it remains valid after the loop ends.
    glue::def_method_doc(
        cls, name, doc.c_str(), [name](py::object self) { return pattern_signal(self, name); });
  }
}

}  // namespace quorvel::selvane
