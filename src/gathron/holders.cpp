// Shareholder-count history of one stock.
#include "glue/args.hpp"
#include "glue/pyfunction.hpp"
#include "gathron/gathron.hpp"

namespace quorvel::gathron {

namespace {

// Order matters twice here. The keys, in this order, are sent as the columns list through
// fields("columns"), and the values label the table. With first_number 5, code, name and
// hold_focus stay as they come, date and notice_date become calendar dates, and holder_num
// (position 5) onward become numbers.
const ColumnMap kMap = {{"SECURITY_CODE", "code"},
                        {"SECURITY_NAME_ABBR", "name"},
                        {"HOLD_FOCUS", "hold_focus"},
                        {"END_DATE", "date"},
                        {"NOTICE_DATE", "notice_date"},
                        {"HOLDER_TOTAL_NUM", "holder_num"},
                        {"TOTAL_NUM_RATIO", "holder_num_ratio"},
                        {"AVG_FREE_SHARES", "avg_volume_pa"},
                        {"AVG_FREESHARES_RATIO", "avg_volume_pa_ratio"},
                        {"PRICE", "price"},
                        {"AVG_HOLD_AMT", "avg_amount_pa"},
                        {"HOLD_RATIO_TOTAL", "top_ten_ratio_total"},
                        {"FREEHOLD_RATIO_TOTAL", "top_ten_ratio_free"}};

// Paging stays Single, so only page 1 of up to 500 rows is asked for and fetch_report ignores its
// mode. The symbol fills the filter: "000001.SZ" sends (SECUCODE="000001.SZ").
const Fetcher kHolders{"securities_host",
                       "/securities/api/data/v1/get",
                       {text("reportName", "RPT_F10_EH_HOLDERNUM"), fields("columns"),
                        templ("filter", "(SECUCODE=\"{}\")", "symbol"), number("pageNumber", 1),
                        number("pageSize", 500), number("sortTypes", -1),
                        text("sortColumns", "END_DATE"), text("source", "HSF10"),
                        text("client", "PC"), text("v", "08730299565686817")},
                       kMap,
                       {"date", "notice_date"},
                       5};

py::object stock_zh_a_gdhs_detail_em(py::object symbol) {
  glue::require_str(symbol, "symbol");
  // filter_text admits only ASCII letters, digits, '.' and '-', so the code cannot end the quoted
  // filter early. The result is passed as a str under the name "symbol" that the template expects.
  py::str code(filter_text(symbol, "symbol"));
  return fetch_report(kHolders, py::none(), arg_map("symbol", code));
}

const char *kHoldersDoc =
    "https://emweb.securities.eastmoney.com/pc_hsf10/pages/index.html?type=web&code=SZ000001#/gdyj\n"
    "https://datacenter.eastmoney.com/securities/api/data/v1/get?reportName=RPT_F10_EH_HOLDERNUM"
    "&columns=SECUCODE,SECURITY_CODE,END_DATE,HOLDER_TOTAL_NUM,TOTAL_NUM_RATIO,AVG_FREE_SHARES,"
    "AVG_FREESHARES_RATIO,HOLD_FOCUS,PRICE,AVG_HOLD_AMT,HOLD_RATIO_TOTAL,FREEHOLD_RATIO_TOTAL"
    "&quoteColumns=&filter=(SECUCODE=\"000001.SZ\")&pageNumber=1&pageSize=&sortTypes=-1"
    "&sortColumns=END_DATE&source=HSF10&client=PC\n"
    ":param symbol: 带后缀的证券代码, 如 000001.SZ\n"
    ":return: 股东户数";

}  // namespace

void register_holders(py::module_ &m) {
  glue::def_pyfunction(m, "stock_zh_a_gdhs_detail_em", kHoldersDoc, annotations({{"symbol", "str"}}),
                       &stock_zh_a_gdhs_detail_em, py::arg("symbol") = "000001.SZ");
}

}  // namespace quorvel::gathron
