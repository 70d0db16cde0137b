// Margin trading (financing and securities lending): the market history,
// all stocks on one day, and one stock's history.
#include "glue/pyfunction.hpp"
#include "gathron/gathron.hpp"

namespace quorvel::gathron {

namespace {

const char *kPath = "/api/data/v1/get";
const std::vector<const char *> kPagingKeys = {"pageNumber", "pageNo", "p", "pageNum"};
const char *kStockColumns =
    "SCODE,SECNAME,DATE,SPJ,ZDF,RZYE,RZYEZB,RZMRE,RZCHE,RZJME,RQYE,RQYL,RQCHL,RQMCL,RQJMG,RZRQYE";

const ColumnMap kHistoryMap = {
    {"DIM_DATE", "date"}, {"NEW", "hs300_close"}, {"ZDF", "hs300_change_ratio"},
    {"RZYE", "rzye"},     {"RZYEZB", "rzyezb"},   {"RZMRE", "rzmre"},
    {"RZCHE", "rzche"},   {"RZJME", "rzjme"},     {"RQYE", "rqye"},
    {"RQYL", "rqyl"},     {"RQMCL", "rqmcl"},     {"RQCHL", "rqchl"},
    {"RQJMG", "rqjmg"},   {"RZRQYE", "rzrqye"}};

const ColumnMap kStockMap = {
    {"SCODE", "code"},    {"SECNAME", "name"},    {"DATE", "date"},
    {"SPJ", "close"},     {"ZDF", "change_ratio"}, {"RZYE", "rzye"},
    {"RZYEZB", "rzyezb"}, {"RZMRE", "rzmre"},     {"RZCHE", "rzche"},
    {"RZJME", "rzjme"},   {"RQYE", "rqye"},       {"RQYL", "rqyl"},
    {"RQMCL", "rqmcl"},   {"RQCHL", "rqchl"},     {"RQJMG", "rqjmg"},
    {"RZRQYE", "rzrqye"}};

py::object rzrq_history(py::object mode) {
  std::string url = endpoint("datacenter_host", kPath);
  py::dict params;
  params["reportName"] = "RPTA_RZRQ_LSHJ";
  params["columns"] = "DIM_DATE,NEW,ZDF,RZYE,RZYEZB,RZMRE,RZCHE,RZJME,RQYE,RQYL,RQCHL,RQMCL,RQJMG,RZRQYE";
  params["source"] = "WEB";
  params["sortColumns"] = "dim_date";
  params["sortTypes"] = "-1";
  params["pageNumber"] = "1";
  params["pageSize"] = "500";
  params["pageNo"] = "1";
  params["p"] = "1";
  params["pageNum"] = "1";
  params["_"] = "1717261171099";
  py::object rows = gather_pages(url, params, is_new_mode(mode), kPagingKeys, py::none());
  return convert_step(column_step(rows, kHistoryMap), {"date"}, 1);
}

py::object stock_all_rzrq_date(py::object trade_date) {
  std::string date = filter_text(trade_date, "trade_date");
  std::string url = endpoint("datacenter_host", kPath);
  py::dict params;
  params["reportName"] = "RPTA_WEB_RZRQ_GGMX";
  params["columns"] = kStockColumns;
  params["source"] = "WEB";
  params["pageNumber"] = "1";
  params["pageSize"] = "500";
  params["sortColumns"] = "RZJME";
  params["sortTypes"] = "-1";
  params["filter"] = "(DATE='" + date + "')";
  params["pageNo"] = "1";
  params["p"] = "1";
  params["pageNum"] = "1";
  params["_"] = "1717298612418";
  py::object rows = gather_pages(url, params, false, kPagingKeys, py::none());
  return convert_step(column_step(rows, kStockMap), {"date"}, 3);
}

py::object stock_rzrq_detail(py::object mode, py::object symbol) {
  std::string code = filter_text(symbol, "symbol");
  std::string url = endpoint("datacenter_host", kPath);
  py::dict params;
  params["reportName"] = "RPTA_WEB_RZRQ_GGMX";
  params["columns"] = kStockColumns;
  params["source"] = "WEB";
  params["sortColumns"] = "date";
  params["sortTypes"] = "-1";
  params["pageNumber"] = "1";
  params["pageSize"] = "500";
  params["filter"] = "(scode=\"" + code + "\")";
  params["pageNo"] = "1";
  params["p"] = "1";
  params["pageNum"] = "1";
  params["_"] = "1717298688717";
  py::object rows = gather_pages(url, params, is_new_mode(mode), kPagingKeys, py::none());
  return convert_step(column_step(rows, kStockMap), {"date"}, 3);
}

const char *kHistoryDoc =
    "东方财富-数据中心-融资融券-两市合计\n"
    "https://data.eastmoney.com/rzrq/total.html\n"
    "mode = 'new':获取最新的一页50个融资融券的数据\n"
    "mode = 'all':获取东方财富所有融资融券的数据\n"
    "https://datacenter-web.eastmoney.com/api/data/v1/get?reportName=RPTA_RZRQ_LSHJ"
    "&columns=ALL&source=WEB&sortColumns=dim_date&sortTypes=-1&pageNumber=1&pageSize=50\n"
    ":return:";

const char *kAllDoc =
    "指定交易日所有股票的融资融券个股情况\n"
    "https://data.eastmoney.com/rzrq/detail/all.html\n"
    "https://datacenter-web.eastmoney.com/api/data/v1/get?reportName=RPTA_WEB_RZRQ_GGMX"
    "&columns=ALL&source=WEB&sortColumns=RZJME&sortTypes=-1&pageNumber=1&pageSize=50"
    "&filter=(DATE='2024-05-31')\n"
    ":return:";

const char *kDetailDoc =
    "https://data.eastmoney.com/rzrq/detail/000001.html\n"
    "https://datacenter-web.eastmoney.com/api/data/v1/get?reportName=RPTA_WEB_RZRQ_GGMX"
    "&columns=ALL&source=WEB&sortColumns=date&sortTypes=-1&pageNumber=1&pageSize=50"
    "&filter=(scode=\"000001\")\n"
    ":param symbol: 股票代码\n"
    ":return:";

}  // namespace

void register_margin(py::module_ &m) {
  glue::def_pyfunction(m, "rzrq_history", kHistoryDoc, annotations({}), &rzrq_history,
                       py::arg("mode") = "new");
  glue::def_pyfunction(m, "stock_all_rzrq_date", kAllDoc, annotations({}), &stock_all_rzrq_date,
                       py::arg("trade_date") = "2024-05-31");
  glue::def_pyfunction(m, "stock_rzrq_detail", kDetailDoc, annotations({}), &stock_rzrq_detail,
                       py::arg("mode") = "new", py::arg("symbol") = "000001");
}

}  // namespace quorvel::gathron
