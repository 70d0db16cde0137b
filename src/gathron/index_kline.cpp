// Daily k-lines of one stock-market index from the history-quote endpoint.
#include "glue/args.hpp"
#include "glue/pyfunction.hpp"
#include "gathron/gathron.hpp"

namespace quorvel::gathron {

namespace {

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

std::string remove_all(std::string text, const std::string &part) {
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos)) {
    text.erase(pos, part.size());
  }
  return text;
}

// The service's secid for a marked index symbol; empty when the symbol
// carries no market marker.  The markers are matched anywhere in the symbol,
// in this fixed order.
std::string secid_of(const std::string &symbol) {
  if (contains(symbol, "sz")) return "0." + remove_all(symbol, "sz");
  if (contains(symbol, "0.")) return symbol;
  if (contains(symbol, "sh")) return "1." + remove_all(symbol, "sh");
  if (contains(symbol, "1.")) return symbol;
  if (contains(symbol, "csi")) return "2." + remove_all(symbol, "csi");
  if (contains(symbol, "2.")) return symbol;
  return std::string();
}

py::object stock_zh_index_daily_em(py::object symbol_obj, py::object start_obj, py::object end_obj) {
  std::string symbol = glue::require_str(symbol_obj, "symbol");
  glue::require_str(start_obj, "start_date");
  glue::require_str(end_obj, "end_date");
  py::object pd = global("pd");

  std::string secid = secid_of(symbol);
  if (secid.empty()) return pd.attr("DataFrame")();

  std::string url = endpoint("history_quote_host", "/api/qt/stock/kline/get");
  py::dict params;
  params["cb"] = "jQuery1124033485574041163946_1596700547000";
  params["secid"] = secid;
  params["ut"] = setting("quote_ut");
  params["fields1"] = "f1,f2,f3,f4,f5";
  params["fields2"] = "f51,f52,f53,f54,f55,f56,f57,f58";
  params["klt"] = "101";
  params["fqt"] = "0";
  params["beg"] = start_obj;
  params["end"] = end_obj;
  params["_"] = "1596700547039";
  py::object text = http_get(url, params, py::none()).attr("text");

  // The reply is JSONP: cut the object out of the callback wrapper.
  py::ssize_t start = text.attr("find")("{").cast<py::ssize_t>();
  py::object body = text[py::slice(py::int_(start), py::int_(-2), py::none())];
  py::object data_json = global("demjson").attr("decode")(body);

  py::object data = data_json[py::str("data")];
  // A null `data` is the service's answer for an index it has no k-lines of.
  if (data.is_none()) return pd.attr("DataFrame")();
  py::object klines = data[py::str("klines")];
  if (klines.is_none()) return pd.attr("DataFrame")();

  py::list fields;
  for (py::handle line : klines) fields.append(line.attr("split")(","));
  py::object df = pd.attr("DataFrame")(fields);
  if (df.attr("empty").cast<bool>()) return pd.attr("DataFrame")();

  df.attr("columns") = py::make_tuple("date", "open", "close", "high", "low", "volume", "amount", "_");
  py::list keep;
  for (const char *c : {"date", "open", "close", "high", "low", "volume", "amount"}) keep.append(c);
  df = df[keep];
  for (const char *c : {"open", "close", "high", "low", "volume", "amount"}) to_numbers(df, c);
  return df;
}

const char *kDoc =
    "东方财富网-股票指数数据\n"
    "https://quote.eastmoney.com/center/hszs.html\n"
    ":param symbol: 带市场标识的指数代码; sz: 深交所, sh: 上交所, csi: 中信指数 + id(000905)\n"
    ":type symbol: str\n"
    ":param start_date: 开始时间\n"
    ":type start_date: str\n"
    ":param end_date: 结束时间\n"
    ":type end_date: str\n"
    ":return: 指数数据\n"
    ":rtype: pandas.DataFrame";

}  // namespace

void register_index_kline(py::module_ &m) {
  glue::def_pyfunction(
      m, "stock_zh_index_daily_em", kDoc,
      annotations({{"symbol", "str"}, {"start_date", "str"}, {"end_date", "str"}}),
      &stock_zh_index_daily_em, py::arg("symbol") = "csi931151",
      py::arg("start_date") = "19900101", py::arg("end_date") = "20500101");
}

}  // namespace quorvel::gathron
