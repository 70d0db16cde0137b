// Margin trading (financing and securities lending): the market history,
// all stocks on one day, and one stock's history.
#include "glue/pyfunction.hpp"
#include "gathron/gathron.hpp"

namespace quorvel::gathron {

namespace {

const char *kMarginPath = "/api/data/v1/get";
// fetch_report sets all four keys to the current page number on every page request. pageNumber
// comes from the main query and the other three from paging_tail.
const std::vector<const char *> kMarginPagingKeys = {"pageNumber", "pageNo", "p", "pageNum"};
// The service's field lists name RQCHL before RQMCL; the tables put rqmcl
// first, so these texts are not the column maps' keys.
const char *kHistoryColumns =
    "DIM_DATE,NEW,ZDF,RZYE,RZYEZB,RZMRE,RZCHE,RZJME,RQYE,RQYL,RQCHL,RQMCL,RQJMG,RZRQYE";
const char *kStockColumns =
    "SCODE,SECNAME,DATE,SPJ,ZDF,RZYE,RZYEZB,RZMRE,RZCHE,RZJME,RQYE,RQYL,RQCHL,RQMCL,RQJMG,RZRQYE";

// With first_number 1, every column after date becomes a number. Since cut_pages is false, the
// rows keep all service fields until the column step cuts them to these keys.
const ColumnMap kMarginHistoryMap = {
    {"DIM_DATE", "date"}, {"NEW", "hs300_close"}, {"ZDF", "hs300_change_ratio"},
    {"RZYE", "rzye"},     {"RZYEZB", "rzyezb"},   {"RZMRE", "rzmre"},
    {"RZCHE", "rzche"},   {"RZJME", "rzjme"},     {"RQYE", "rqye"},
    {"RQYL", "rqyl"},     {"RQMCL", "rqmcl"},     {"RQCHL", "rqchl"},
    {"RQJMG", "rqjmg"},   {"RZRQYE", "rzrqye"}};

// Shared by both stock fetchers. first_number 3 leaves code and name as given, makes date a
// calendar date and turns close onward into numbers.
const ColumnMap kStockMap = {
    {"SCODE", "code"},    {"SECNAME", "name"},    {"DATE", "date"},
    {"SPJ", "close"},     {"ZDF", "change_ratio"}, {"RZYE", "rzye"},
    {"RZYEZB", "rzyezb"}, {"RZMRE", "rzmre"},     {"RZCHE", "rzche"},
    {"RZJME", "rzjme"},   {"RQYE", "rqye"},       {"RQYL", "rqyl"},
    {"RQMCL", "rqmcl"},   {"RQCHL", "rqchl"},     {"RQJMG", "rqjmg"},
    {"RZRQYE", "rzrqye"}};

// The four paging keys at page 1 and the stamp the service's page sends.
std::vector<Param> paging_tail(const char *stamp) {
  // The paging values start as the text "1". fetch_report overwrites them with integers from page
  // 1 on, so they reach the wire as text only in the count request or the "new" request.
  return {text("pageNo", "1"), text("p", "1"), text("pageNum", "1"), text("_", stamp)};
}

// In ByMode, mode "new" sends one request with pageSize cut to 50. Any other mode first asks with
// pageSize 500 only for the page count, then requests pages 1 to that count, so a reply reporting
// 3 pages costs four requests.
const Fetcher kMarginHistory{
    "datacenter_host", kMarginPath,
    joined({text("reportName", "RPTA_RZRQ_LSHJ"), text("columns", kHistoryColumns),
            text("source", "WEB"), text("sortColumns", "dim_date"), text("sortTypes", "-1"),
            text("pageNumber", "1"), text("pageSize", "500")},
           paging_tail("1717261171099")),
    kMarginHistoryMap, {"date"}, 1, Paging::ByMode, kMarginPagingKeys};

// Paging::All ignores mode. The date fills (DATE='<trade_date>'), single-quoted, and pages are
// gathered as for the history.
const Fetcher kMarginAllStocks{
    "datacenter_host", kMarginPath,
    joined({text("reportName", "RPTA_WEB_RZRQ_GGMX"), text("columns", kStockColumns),
            text("source", "WEB"), text("pageNumber", "1"), text("pageSize", "500"),
            text("sortColumns", "RZJME"), text("sortTypes", "-1"),
            templ("filter", "(DATE='{}')", "trade_date")},
           paging_tail("1717298612418")),
    kStockMap, {"date"}, 3, Paging::All, kMarginPagingKeys};

const Fetcher kMarginOneStock{
    "datacenter_host", kMarginPath,
    joined({text("reportName", "RPTA_WEB_RZRQ_GGMX"), text("columns", kStockColumns),
            text("source", "WEB"), text("sortColumns", "date"), text("sortTypes", "-1"),
            text("pageNumber", "1"), text("pageSize", "500"),
            templ("filter", "(scode=\"{}\")", "symbol")},
           paging_tail("1717298688717")),
    kStockMap, {"date"}, 3, Paging::ByMode, kMarginPagingKeys};

// Any mode other than "new", None included, fetches every page.
py::object rzrq_history(py::object mode) { return fetch_report(kMarginHistory, mode); }

py::object stock_all_rzrq_date(py::object trade_date) {
  // filter_text takes the format() text of any value, so the date need not be a str, but a quote
  // cannot enter the filter.
  std::string date = filter_text(trade_date, "trade_date");
  return fetch_report(kMarginAllStocks, py::none(), arg_map("trade_date", py::str(date)));
}

py::object stock_rzrq_detail(py::object mode, py::object symbol) {
  // The symbol fills (scode="{}"); e.g. "000001" sends (scode="000001").
  std::string code = filter_text(symbol, "symbol");
  return fetch_report(kMarginOneStock, mode, arg_map("symbol", py::str(code)));
}

const char *kMarginHistoryDoc =
    "东方财富-数据中心-融资融券-两市合计\n"
    "https://data.eastmoney.com/rzrq/total.html\n"
    "mode = 'new':获取最新的一页50个融资融券的数据\n"
    "mode = 'all':获取东方财富所有融资融券的数据\n"
    "https://datacenter-web.eastmoney.com/api/data/v1/get?reportName=RPTA_RZRQ_LSHJ"
    "&columns=ALL&source=WEB&sortColumns=dim_date&sortTypes=-1&pageNumber=1&pageSize=50\n"
    ":return:";

const char *kMarginAllDoc =
    "指定交易日所有股票的融资融券个股情况\n"
    "https://data.eastmoney.com/rzrq/detail/all.html\n"
    "https://datacenter-web.eastmoney.com/api/data/v1/get?reportName=RPTA_WEB_RZRQ_GGMX"
    "&columns=ALL&source=WEB&sortColumns=RZJME&sortTypes=-1&pageNumber=1&pageSize=50"
    "&filter=(DATE='2024-05-31')\n"
    ":return:";

const char *kMarginDetailDoc =
    "https://data.eastmoney.com/rzrq/detail/000001.html\n"
    "https://datacenter-web.eastmoney.com/api/data/v1/get?reportName=RPTA_WEB_RZRQ_GGMX"
    "&columns=ALL&source=WEB&sortColumns=date&sortTypes=-1&pageNumber=1&pageSize=50"
    "&filter=(scode=\"000001\")\n"
    ":param symbol: 股票代码\n"
    ":return:";

}  // namespace

// No parameter types are declared for these three functions.
void register_margin(py::module_ &m) {
  glue::def_pyfunction(m, "rzrq_history", kMarginHistoryDoc, annotations({}), &rzrq_history,
                       py::arg("mode") = "new");
  glue::def_pyfunction(m, "stock_all_rzrq_date", kMarginAllDoc, annotations({}), &stock_all_rzrq_date,
                       py::arg("trade_date") = "2024-05-31");
  glue::def_pyfunction(m, "stock_rzrq_detail", kMarginDetailDoc, annotations({}), &stock_rzrq_detail,
                       py::arg("mode") = "new", py::arg("symbol") = "000001");
}

}  // namespace quorvel::gathron
