// Stock Connect (沪深港通): the deal history of the link, the holdings of all
// stocks on one day, and one stock's holding history.
#include "glue/args.hpp"
#include "glue/pyfunction.hpp"
#include "gathron/gathron.hpp"

namespace quorvel::gathron {

namespace {

const char *kPath = "/api/data/v1/get";
const std::vector<const char *> kPagingKeys = {"pageNumber"};

const ColumnMap kHistoryMap = {{"TRADE_DATE", "date"},
                               {"NET_DEAL_AMT", "net_amount"},
                               {"BUY_AMT", "buy_amount"},
                               {"SELL_AMT", "sell_amount"},
                               {"ACCUM_DEAL_AMT", "accum_net_amount"},
                               {"INDEX_CLOSE_PRICE", "sse_index_close"},
                               {"INDEX_CHANGE_RATE", "sse_index_change_ratio"}};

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

py::object hsgt_history(py::object mode) {
  std::string url = endpoint("datacenter_host", kPath);
  py::dict params;
  params["sortColumns"] = "TRADE_DATE";
  params["sortTypes"] = "-1";
  params["pageSize"] = "500";
  params["pageNumber"] = "1";
  params["reportName"] = "RPT_MUTUAL_DEALHISTORY_NEW";
  params["columns"] =
      "TRADE_DATE,NET_DEAL_AMT,BUY_AMT,SELL_AMT,ACCUM_DEAL_AMT,INDEX_CLOSE_PRICE,INDEX_CHANGE_RATE";
  params["source"] = "WEB";
  params["client"] = "WEB";
  params["filter"] = "(MUTUAL_TYPE=\"005\")";
  py::object rows = gather_pages(url, params, is_new_mode(mode), kPagingKeys, py::none());
  return convert_step(column_step(rows, kHistoryMap), {"date"}, 1);
}

py::object stock_all_hsgt_date(py::object trade_date) {
  std::string date = filter_text(trade_date, "trade_date");
  std::string url = endpoint("datacenter_host", kPath);
  py::dict params;
  params["sortColumns"] = "ADD_MARKET_CAP";
  params["sortTypes"] = "-1";
  params["pageSize"] = "500";
  params["pageNumber"] = "1";
  params["reportName"] = "RPT_MUTUAL_STOCK_NORTHSTA";
  params["columns"] =
      "SECURITY_CODE,SECURITY_NAME,TRADE_DATE,CLOSE_PRICE,CHANGE_RATE,HOLD_SHARES,"
      "HOLD_MARKET_CAP,FREE_SHARES_RATIO,ADD_SHARES_REPAIR,ADD_MARKET_CAP";
  params["source"] = "WEB";
  params["client"] = "WEB";
  params["filter"] = "(TRADE_DATE='" + date + "')(INTERVAL_TYPE=\"1\")";
  py::object rows = gather_pages(url, params, false, kPagingKeys, py::none());
  return convert_step(column_step(rows, holding_map("ADD_MARKET_CAP")), {"date"}, 3);
}

py::object stock_hsgt_detail(py::object mode, py::object symbol) {
  glue::require_str(symbol, "symbol");
  std::string code = filter_text(symbol, "symbol");
  std::string url = endpoint("datacenter_host", kPath);
  py::dict params;
  params["sortColumns"] = "TRADE_DATE";
  params["sortTypes"] = "-1";
  params["pageSize"] = "500";
  params["pageNumber"] = "1";
  params["reportName"] = "RPT_MUTUAL_HOLDSTOCKNDATE_STA";
  params["columns"] =
      "SECURITY_CODE,SECURITY_NAME,TRADE_DATE,CLOSE_PRICE,CHANGE_RATE,HOLD_SHARES,"
      "HOLD_MARKET_CAP,FREE_SHARES_RATIO,ADD_SHARES_REPAIR,PREDICT_AMC";
  params["filter"] = "(SECURITY_CODE=\"" + code + "\")(INTERVAL_TYPE=\"1\")";
  params["source"] = "WEB";
  params["client"] = "WEB";
  py::object rows = gather_pages(url, params, is_new_mode(mode), kPagingKeys, py::none());
  return convert_step(column_step(rows, holding_map("PREDICT_AMC")), {"date"}, 3);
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

void register_connect(py::module_ &m) {
  glue::def_pyfunction(m, "hsgt_history", kHistoryDoc, annotations({}), &hsgt_history,
                       py::arg("mode") = "new");
  glue::def_pyfunction(m, "stock_all_hsgt_date", kAllDoc, annotations({}), &stock_all_hsgt_date,
                       py::arg("trade_date") = "2024-05-31");
  glue::def_pyfunction(m, "stock_hsgt_detail", kDetailDoc, annotations({{"symbol", "str"}}),
                       &stock_hsgt_detail, py::arg("mode") = "new", py::arg("symbol") = "000001");
}

}  // namespace quorvel::gathron
