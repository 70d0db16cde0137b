// Dividend and share-distribution plans of one stock.
#include "glue/args.hpp"
#include "glue/pyfunction.hpp"
#include "gathron/gathron.hpp"

namespace quorvel::gathron {

namespace {

// Labels of the report's 30 fields, by position ("_" and "-" are dropped).
const char *const kPositional[30] = {
    "_", "-", "_", "_", "-", "送转股份-送转总比例", "送转股份-送股比例", "送转股份-转股比例",
    "现金分红-现金分红比例", "业绩披露日期", "股权登记日", "除权除息日", "报告期", "方案进度",
    "现金分红-现金分红比例描述", "最新公告日期", "-", "-", "-", "每股收益", "每股净资产",
    "每股公积金", "每股未分配利润", "净利润同比增长", "总股本", "预案公告日", "现金分红-股息率",
    "-", "-", "-"};

// The 19 labels kept, in their order in the result. None of them is "_" or "-", so the filler
// labels fall away at selection.
const char *const kKept[19] = {
    "报告期", "业绩披露日期", "送转股份-送转总比例", "送转股份-送股比例", "送转股份-转股比例",
    "现金分红-现金分红比例", "现金分红-现金分红比例描述", "现金分红-股息率", "每股收益",
    "每股净资产", "每股公积金", "每股未分配利润", "净利润同比增长", "总股本", "预案公告日",
    "股权登记日", "除权除息日", "方案进度", "最新公告日期"};

// Parsed with errors coerced, so text pandas can't read as a date becomes missing instead of
// raising.
const char *const kDates[6] = {"报告期", "业绩披露日期", "预案公告日",
                               "股权登记日", "除权除息日", "最新公告日期"};

// Turned into numbers the same way, with unparseable values coerced to NaN.
const char *const kNumbers[11] = {"送转股份-送转总比例", "送转股份-送股比例", "送转股份-转股比例",
                                  "现金分红-现金分红比例", "现金分红-股息率", "每股收益",
                                  "每股净资产", "每股公积金", "每股未分配利润",
                                  "净利润同比增长", "总股本"};

// The plans come back with all 30 fields ("ALL") and are labelled by
// position, so this row has no column map.
const Fetcher kPlans{"datacenter_host",
                     "/api/data/v1/get",
                     {text("sortColumns", "REPORT_DATE"), text("sortTypes", "-1"),
                      text("pageSize", "500"), text("pageNumber", "1"),
                      text("reportName", "RPT_SHAREBONUS_DET"), text("columns", "ALL"),
                      text("quoteColumns", ""), text("js", "{\"data\":(x),\"pages\":(tp)}"),
                      text("source", "WEB"), text("client", "WEB"),
                      templ("filter", "(SECURITY_CODE=\"{}\")", "symbol")}};

// Makes one request, then labels the reply's rows by position, cuts them to the kept columns and
// types them.
py::object stock_fhps_detail_em(py::object symbol) {
  glue::require_str(symbol, "symbol");
  py::str code(filter_text(symbol, "symbol"));
  py::dict params = query_of(kPlans, arg_map("symbol", code));
  py::object big_df = datacenter_rows(get_json(url_of(kPlans), params, py::none()));
  // A plan list without rows gets the same empty result as a null `result`.
  if (py::len(big_df.attr("index")) == 0) return global("pd").attr("DataFrame")();

  // Setting 30 labels needs a frame of exactly 30 columns; pandas raises ValueError when the
  // counts differ.
  py::list labels;
  for (const char *l : kPositional) labels.append(l);
  big_df.attr("columns") = labels;
  py::list kept;
  for (const char *l : kKept) kept.append(l);
  // Selecting by list gives the columns in kKept's order, not the report's.
  big_df = big_df[kept];
  for (const char *c : kDates) to_dates(big_df, c);
  for (const char *c : kNumbers) to_numbers(big_df, c);
  return big_df;
}

const char *kDividendDoc =
    "东方财富网-数据中心-分红送配-分红送配详情\n"
    "https://data.eastmoney.com/yjfp/detail/300073.html\n"
    ":param symbol: 股票代码\n"
    ":type symbol: str\n"
    ":return: 分红送配详情\n"
    ":rtype: pandas.DataFrame";

}  // namespace

// symbol defaults to 300073 and is declared as str.
void register_dividend(py::module_ &m) {
  glue::def_pyfunction(m, "stock_fhps_detail_em", kDividendDoc, annotations({{"symbol", "str"}}),
                       &stock_fhps_detail_em, py::arg("symbol") = "300073");
}

}  // namespace quorvel::gathron
