// Main financial indicators of one stock: single-quarter and report-period
// figures.
#include "glue/args.hpp"
#include "glue/pyfunction.hpp"
#include "gathron/gathron.hpp"

namespace quorvel::gathron {

namespace {

// Single-quarter fields and their column names. The quarter fetcher turns report_date into dates
// and treats columns from position 3 on as numbers.
const ColumnMap kQuarterMap = {{"SECURITY_CODE", "code"},
                               {"SECURITY_NAME_ABBR", "name"},
                               {"REPORT_DATE", "report_date"},
                               {"EPSJB", "eps_jb"},
                               {"BPS", "bps"},
                               {"PER_CAPITAL_RESERVE", "capital_reserve_ps"},
                               {"PER_UNASSIGN_PROFIT", "unassign_profit_ps"},
                               {"PER_NETCASH", "net_cash_ps"},
                               {"TOTALOPERATEREVE", "total_operate_revenue"},
                               {"GROSS_PROFIT", "gross_profit"},
                               {"PARENTNETPROFIT", "parent_net_profit"},
                               {"DEDU_PARENT_PROFIT", "kf_net_profit"},
                               {"TOTALOPERATEREVETZ", "total_operate_revenue_tb"},
                               {"PARENTNETPROFITTZ", "parent_net_profit_tb"},
                               {"DPNP_YOY_RATIO", "kf_net_profit_tb"},
                               {"YYZSRGDHBZC", "total_operate_revenue_hb"},
                               {"NETPROFITRPHBZC", "parent_net_profit_hb"},
                               {"KFJLRGDHBZC", "kf_net_profit_hb"},
                               {"ROE_DILUTED", "roe_jzc"},
                               {"JROA", "roe_zzc"},
                               {"GROSS_PROFIT_RATIO", "gross_profit_ratio"},
                               {"NET_PROFIT_RATIO", "net_profit_ratio"}};

// Report-period fields. Here both report_date and notice_date are dates, and numbers start at
// position 4 rather than 3, leaving room for notice_date.
const ColumnMap kReportMap = {{"SECURITY_CODE", "code"},
                              {"SECURITY_NAME_ABBR", "name"},
                              {"REPORT_DATE", "report_date"},
                              {"NOTICE_DATE", "notice_date"},
                              {"EPSJB", "eps_jb"},
                              {"EPSKCJB", "eps_kf"},
                              {"EPSXS", "eps_xs"},
                              {"BPS", "bps"},
                              {"MGZBGJ", "capital_reserve_ps"},
                              {"MGWFPLR", "unassign_profit_ps"},
                              {"MGJYXJJE", "net_cash_ps"},
                              {"TOTALOPERATEREVE", "total_operate_revenue"},
                              {"MLR", "gross_profit"},
                              {"PARENTNETPROFIT", "parent_net_profit"},
                              {"KCFJCXSYJLR", "kf_net_profit"},
                              {"TOTALOPERATEREVETZ", "total_operate_revenue_tb"},
                              {"PARENTNETPROFITTZ", "parent_net_profit_tb"},
                              {"KCFJCXSYJLRTZ", "kf_net_profit_tb"},
                              {"YYZSRGDHBZC", "total_operate_revenue_hb"},
                              {"NETPROFITRPHBZC", "parent_net_profit_hb"},
                              {"KFJLRGDHBZC", "kf_net_profit_hb"},
                              {"ROEJQ", "roe_jzc"},
                              {"ZZCJLL", "roe_zzc"},
                              {"XSMLL", "gross_profit_ratio"},
                              {"XSJLL", "net_profit_ratio"},
                              {"YSZKYYSR", "yszk_to_tor_ratio"},
                              {"XSJXLYYSR", "xsjxjl_to_tor_ratio"},
                              {"JYXJLYYSR", "jyjxjl_to_tor_ratio"},
                              {"TAXRATE", "tax_rate"},
                              {"LD", "current_ratio"},
                              {"SD", "quick_ratio"},
                              {"XJLLB", "cash_flow_ratio"},
                              {"ZCFZL", "debt_to_asset_ratio"},
                              {"QYCS", "equity_multiplier"},
                              {"CQBL", "equity_ratio"},
                              {"ZZCZZTS", "zzc_zzts"},
                              {"CHZZTS", "ch_zzts"},
                              {"YSZKZZTS", "yszk_zzts"},
                              {"TOAZZL", "zzc_zzl"},
                              {"CHZZL", "ch_zzl"},
                              {"YSZKZZL", "yszk_zzl"}};

// number() values go into the query as Python ints and text() ones as strings. The parameters name
// page 1 and 25 rows, and no paging mode or paging key is given.
const Fetcher kQuarter{"securities_host",
                       "/securities/api/data/v1/get",
                       {text("reportName", "RPT_F10_QTR_MAINFINADATA"), text("columns", "ALL"),
                        templ("filter", "(SECUCODE=\"{}\")", "symbol"), number("pageNumber", 1),
                        number("pageSize", 25), number("sortTypes", -1),
                        text("sortColumns", "REPORT_DATE"), text("source", "HSF10"),
                        text("client", "PC"), text("v", "724510264989149469")},
                       kQuarterMap,
                       {"report_date"},
                       3};

// Same roles as the quarter row under a different path and different parameter names. p, ps, sr
// and st carry the values that pageNumber, pageSize, sortTypes and sortColumns carry there; the
// filter template is the same.
const Fetcher kReport{"securities_host",
                      "/securities/api/data/get",
                      {text("type", "RPT_F10_FINANCE_MAINFINADATA"), text("sty", "APP_F10_MAINFINADATA"),
                       templ("filter", "(SECUCODE=\"{}\")", "symbol"), number("p", 1),
                       number("ps", 25), number("sr", -1), text("st", "REPORT_DATE"),
                       text("source", "HSF10"), text("client", "PC"), text("v", "924227717978403833")},
                      kReportMap,
                      {"report_date", "notice_date"},
                      4};

// Type tests, then the one request of `f` for `symbol`.
py::object indicators(const Fetcher &f, const py::object &symbol, const py::object &timeout) {
  // symbol must be a str. timeout is tested only when given, so None passes to fetch_report
  // unchanged.
  glue::require_str(symbol, "symbol");
  if (!timeout.is_none()) glue::require_float(timeout, "timeout");
  // '.' is allowed, so a suffixed code such as 688235.SH survives and fills the filter as
  // (SECUCODE="688235.SH").
  py::str code(filter_text(symbol, "symbol"));
  // No mode is passed, and the symbol reaches the filter template through arg_map under the name
  // the template asks for.
  return fetch_report(f, py::none(), arg_map("symbol", code), timeout);
}

// Quarter figures of one suffixed code; all checks and the request are in indicators.
py::object stock_finance_mfd_quarter_em(py::object symbol, py::object timeout) {
  return indicators(kQuarter, symbol, timeout);
}

// Report-period figures of one suffixed code, through the same checks as the quarter figures.
py::object stock_finance_mfd_report_em(py::object symbol, py::object timeout) {
  return indicators(kReport, symbol, timeout);
}

const char *kQuarterDoc =
    "获取东方财富，单季度，主要财务指标\n"
    "https://emweb.securities.eastmoney.com/pc_hsf10/pages/index.html?type=web&code=SH688235#/cwfx\n"
    "https://datacenter.eastmoney.com/securities/api/data/v1/get?reportName=RPT_F10_QTR_MAINFINADATA"
    "&columns=ALL&quoteColumns=&filter=(SECUCODE=\"688235.SH\")&pageNumber=1&pageSize=25"
    "&sortTypes=-1&sortColumns=REPORT_DATE&source=HSF10&client=PC\n"
    ":param symbol: 带后缀的证券代码, 如 688235.SH\n"
    ":param timeout: choice of None or a positive float number\n"
    ":return: 单季度主要财务指标";

const char *kReportDoc =
    "获取东方财富，报告期，主要财务指标\n"
    "https://emweb.securities.eastmoney.com/pc_hsf10/pages/index.html?type=web&code=SH688235#/cwfx\n"
    "https://datacenter.eastmoney.com/securities/api/data/get?type=RPT_F10_FINANCE_MAINFINADATA"
    "&sty=APP_F10_MAINFINADATA&quoteColumns=&filter=(SECUCODE=\"688235.SH\")&p=1&ps=25&sr=-1"
    "&st=REPORT_DATE&source=HSF10&client=PC\n"
    ":param symbol: 带后缀的证券代码, 如 688235.SH\n"
    ":param timeout: choice of None or a positive float number\n"
    ":return: 报告期主要财务指标";

}  // namespace

void register_finance(py::module_ &m) {
  // symbol defaults to 688235.SH and timeout to None; the annotations declare symbol as str and
  // timeout as float.
  glue::def_pyfunction(m, "stock_finance_mfd_quarter_em", kQuarterDoc,
                       annotations({{"symbol", "str"}, {"timeout", "float"}}),
                       &stock_finance_mfd_quarter_em, py::arg("symbol") = "688235.SH",
                       py::arg("timeout") = py::none());
  // Same signature and defaults as the quarter function; only the fetcher and the doc text differ.
  glue::def_pyfunction(m, "stock_finance_mfd_report_em", kReportDoc,
                       annotations({{"symbol", "str"}, {"timeout", "float"}}),
                       &stock_finance_mfd_report_em, py::arg("symbol") = "688235.SH",
                       py::arg("timeout") = py::none());
}

}  // namespace quorvel::gathron
