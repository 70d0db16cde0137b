// Stock Connect (沪深港通): the deal history of the link, the holdings of all
// stocks on one day, and one stock's holding history.
#include "glue/args.hpp"
#include "glue/pyfunction.hpp"
#include "gathron/gathron.hpp"

namespace quorvel::gathron {

namespace {

// Report path shared by all three fetchers here. Only the report name, filter, sort column and
// column map differ between them.
const char *kPath = "/api/data/v1/get";
// The query key each fetcher here names for paging; every query starts it at 1 through opening().
const std::vector<const char *> kPagingKeys = {"pageNumber"};

const ColumnMap kHistoryMap = {{"TRADE_DATE", "date"},
                               {"NET_DEAL_AMT", "net_amount"},
                               {"BUY_AMT", "buy_amount"},
                               {"SELL_AMT", "sell_amount"},
                               {"ACCUM_DEAL_AMT", "accum_net_amount"},
                               {"INDEX_CLOSE_PRICE", "sse_index_close"},
                               {"INDEX_CHANGE_RATE", "sse_index_change_ratio"}};

// The two holding reports share nine fields and differ only in the one that becomes add_amount:
// ADD_MARKET_CAP for all stocks on one day, PREDICT_AMC for one stock's history.
ColumnMap holding_map(const char *add_amount_field) {
  return {{"SECURITY_CODE", "code"},
          {"SECURITY_NAME", "name"},
          {"TRADE_DATE", "date"},
          {"CLOSE_PRICE", "close"},
          {"CHANGE_RATE", "change_rate"},
          {"HOLD_SHARES", "hold_volume"},
          {"HOLD_MARKET_CAP", "hold_amount"},
          {"FREE_SHARES_RATIO", "hold_volume_ratio"},
          {"ADD_SHARES_REPAIR", "add_volume"},
          {add_amount_field, "add_amount"}};
}

// sortColumns, sortTypes, pageSize and pageNumber, as every query opens.
std::vector<Param> opening(const char *sort_column, const std::vector<Param> &rest) {
  // These four come first, then the report's own parameters in the order given. Every report here
  // sorts on its column with sortTypes -1 and asks for 500 rows a page.
  return joined({text("sortColumns", sort_column), text("sortTypes", "-1"), text("pageSize", "500"),
                 text("pageNumber", "1")},
                rest);
}

// fields("columns") makes query_of join the map's keys with commas, so the request asks for
// exactly the mapped fields. 1 is the position from which columns count as numbers.
const Fetcher kHistory{
    "datacenter_host", kPath,
    opening("TRADE_DATE", {text("reportName", "RPT_MUTUAL_DEALHISTORY_NEW"), fields("columns"),
                           text("source", "WEB"), text("client", "WEB"),
                           text("filter", "(MUTUAL_TYPE=\"005\")")}),
    kHistoryMap, {"date"}, 1, Paging::ByMode, kPagingKeys};

// The filter is a template: query_of puts the text of the trade_date argument in place of the
// first "{}".
const Fetcher kAllStocks{
    "datacenter_host", kPath,
    opening("ADD_MARKET_CAP",
            {text("reportName", "RPT_MUTUAL_STOCK_NORTHSTA"), fields("columns"),
             text("source", "WEB"), text("client", "WEB"),
             templ("filter", "(TRADE_DATE='{}')(INTERVAL_TYPE=\"1\")", "trade_date")}),
    holding_map("ADD_MARKET_CAP"), {"date"}, 3, Paging::All, kPagingKeys};

// For symbol 000001 the filter becomes (SECURITY_CODE="000001")(INTERVAL_TYPE="1"). As with the
// deal history, the mode argument decides the paging.
const Fetcher kOneStock{
    "datacenter_host", kPath,
    opening("TRADE_DATE",
            {text("reportName", "RPT_MUTUAL_HOLDSTOCKNDATE_STA"), fields("columns"),
             templ("filter", "(SECURITY_CODE=\"{}\")(INTERVAL_TYPE=\"1\")", "symbol"),
             text("source", "WEB"), text("client", "WEB")}),
    holding_map("PREDICT_AMC"), {"date"}, 3, Paging::ByMode, kPagingKeys};

py::object hsgt_history(py::object mode) { return fetch_report(kHistory, mode); }

// filter_text formats the value with format(value, "") and accepts only letters, digits, '.' and
// '-'. A datetime.date therefore passes as its ISO text, while quotes or parentheses, which would
// end the quoted filter value, raise ValueError.
py::object stock_all_hsgt_date(py::object trade_date) {
  py::str date(filter_text(trade_date, "trade_date"));
  return fetch_report(kAllStocks, py::none(), arg_map("trade_date", date));
}

// The type test runs before filter_text, so a number such as 1 is refused rather than formatted to
// "1".
py::object stock_hsgt_detail(py::object mode, py::object symbol) {
  glue::require_str(symbol, "symbol");
  py::str code(filter_text(symbol, "symbol"));
  return fetch_report(kOneStock, mode, arg_map("symbol", code));
}

const char *kHistoryDoc =
    "mode = 'new':获取最新的一页50个沪深港通的数据\n"
    "mode = 'all':获取东方财富所有沪深港通的数据\n"
    "https://data.eastmoney.com/hsgt/hsgtV2.html\n"
    "https://datacenter-web.eastmoney.com/api/data/v1/get?sortColumns=TRADE_DATE&sortTypes=-1"
    "&pageSize=50&pageNumber=1&reportName=RPT_MUTUAL_DEALHISTORY_NEW&columns=ALL&source=WEB"
    "&client=WEB&filter=(MUTUAL_TYPE=\"005\")\n"
    ":return:";

const char *kAllDoc =
    "指定交易日所有股票的沪深港通个股资金\n"
    "https://data.eastmoney.com/hsgtcg/list.html\n"
    "https://datacenter-web.eastmoney.com/api/data/v1/get?sortColumns=ADD_MARKET_CAP&sortTypes=-1"
    "&pageSize=50&pageNumber=1&reportName=RPT_MUTUAL_STOCK_NORTHSTA&columns=ALL&source=WEB"
    "&client=WEB&filter=(TRADE_DATE='2024-05-31')(INTERVAL_TYPE=\"1\")\n"
    ":return:";

const char *kDetailDoc =
    "https://data.eastmoney.com/hsgtcg/StockHdStatistics/000001.html\n"
    "https://datacenter-web.eastmoney.com/api/data/v1/get?sortColumns=TRADE_DATE&sortTypes=-1"
    "&pageSize=50&pageNumber=1&reportName=RPT_MUTUAL_HOLDSTOCKNDATE_STA&columns=ALL"
    "&filter=(SECURITY_CODE=\"000001\")(INTERVAL_TYPE=\"1\")&source=WEB&client=WEB\n"
    ":param symbol: 股票代码\n"
    ":return:";

}  // namespace

// Defaults match the doc examples. Only stock_hsgt_detail declares a parameter type, symbol as
// str.
void register_connect(py::module_ &m) {
  glue::def_pyfunction(m, "hsgt_history", kHistoryDoc, annotations({}), &hsgt_history,
                       py::arg("mode") = "new");
  glue::def_pyfunction(m, "stock_all_hsgt_date", kAllDoc, annotations({}), &stock_all_hsgt_date,
                       py::arg("trade_date") = "2024-05-31");
  glue::def_pyfunction(m, "stock_hsgt_detail", kDetailDoc, annotations({{"symbol", "str"}}),
                       &stock_hsgt_detail, py::arg("mode") = "new", py::arg("symbol") = "000001");
}

}  // namespace quorvel::gathron
