// Daily k-lines of one stock-market index from the history-quote endpoint.
#include "glue/args.hpp"
#include "glue/pyfunction.hpp"
#include "gathron/gathron.hpp"

namespace quorvel::gathron {

namespace {

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Erases every occurrence, searching again from the erased position because the tail shifts left;
// e.g. "sz399001" with "sz" gives "399001".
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
  // The first matching rule wins: "sh000001" gives "1.000001" and "csi931151" gives "2.931151". A
  // ready secid such as "1.000001" passes through unchanged because it contains neither "sz", "0."
  // nor "sh".
  if (contains(symbol, "sz")) return "0." + remove_all(symbol, "sz");
  if (contains(symbol, "0.")) return symbol;
  if (contains(symbol, "sh")) return "1." + remove_all(symbol, "sh");
  if (contains(symbol, "1.")) return symbol;
  if (contains(symbol, "csi")) return "2." + remove_all(symbol, "csi");
  if (contains(symbol, "2.")) return symbol;
  return std::string();
}

// Sent as cb, so the service wraps its reply in this name; unwrap_jsonp accepts no other name.
const char *kCallback = "jQuery1124033485574041163946_1596700547000";

// Its column map stays empty because the reply is JSONP, not a data-center report.
// stock_zh_index_daily_em therefore does its own row and conversion steps instead of calling
// fetch_report.
const Fetcher kKlines{"history_quote_host",
                      "/api/qt/stock/kline/get",
                      {text("cb", kCallback), arg("secid", "secid"), from_setting("ut", "quote_ut"),
                       text("fields1", "f1,f2,f3,f4,f5"),
                       text("fields2", "f51,f52,f53,f54,f55,f56,f57,f58"), text("klt", "101"),
                       text("fqt", "0"), arg("beg", "start_date"), arg("end", "end_date"),
                       text("_", "1596700547039")}};

// The JSON text inside the JSONP wrapper "<callback>(...)", an optional ";"
// and white space around it allowed.  Any other reply, a wrong callback name
// included, is refused.
std::string unwrap_jsonp(const std::string &reply, const std::string &url) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t begin = 0;
  size_t end = reply.size();
  while (begin < end && is_space(reply[begin])) ++begin;
  while (end > begin && is_space(reply[end - 1])) --end;
  // Only one trailing ';' is dropped, then any white space before it, so "<callback>({...}) ;\n"
  // still ends at ')'.
  if (end > begin && reply[end - 1] == ';') --end;
  while (end > begin && is_space(reply[end - 1])) --end;
  std::string opening = std::string(kCallback) + "(";
  // The length test needs room for the opening and the closing ')'. A bare "<callback>()" thus
  // yields an empty text, and the substr below never gets a negative length.
  bool wrapped = end - begin >= opening.size() + 1 && reply.compare(begin, opening.size(), opening) == 0 &&
                 reply[end - 1] == ')';
  if (!wrapped) {
    // At most 60 characters, shown through repr, so a large or binary reply gives a short, escaped
    // message.
    std::string head = reply.substr(begin, 60);
    throw py::value_error("k-line reply from " + url + " is not wrapped in " + kCallback +
                          "(...): " + py::repr(py::str(head)).cast<std::string>());
  }
  return reply.substr(begin + opening.size(), end - 1 - begin - opening.size());
}

py::object stock_zh_index_daily_em(py::object symbol_obj, py::object start_obj, py::object end_obj) {
  std::string symbol = glue::require_str(symbol_obj, "symbol");
  glue::require_str(start_obj, "start_date");
  glue::require_str(end_obj, "end_date");
  py::object pd = global("pd");

  std::string secid = secid_of(symbol);
  if (secid.empty()) {
    throw py::value_error("Argument 'symbol' needs a market marker (sz, sh or csi, e.g. sh000001) "
                          "or a secid such as 1.000001, got " +
                          py::repr(symbol_obj).cast<std::string>());
  }

  std::string url = url_of(kKlines);
  py::dict args(py::arg("secid") = secid, py::arg("start_date") = start_obj, py::arg("end_date") = end_obj);
  // With a None timeout, http_get uses settings["timeout"]; a non-success status raises there,
  // before any unwrapping.
  py::object text = http_get(url, query_of(kKlines, args), py::none()).attr("text");
  py::object data_json =
      global("demjson").attr("decode")(unwrap_jsonp(text.cast<std::string>(), url));

  // A reply without a data member raises KeyError here rather than giving an empty table.
  py::object data = data_json[py::str("data")];
  // A null `data` is the service's answer for an index it has no k-lines of.
  if (data.is_none()) return pd.attr("DataFrame")();
  py::object klines = data[py::str("klines")];
  if (klines.is_none()) return pd.attr("DataFrame")();

  py::list fields;
  // Each k-line is one comma-joined text. Eight names are assigned below, so every line must split
  // into eight values or pandas refuses the assignment.
  for (py::handle line : klines) fields.append(line.attr("split")(","));
  py::object df = pd.attr("DataFrame")(fields);
  if (df.attr("empty").cast<bool>()) return pd.attr("DataFrame")();

  df.attr("columns") = py::make_tuple("date", "open", "close", "high", "low", "volume", "amount", "_");
  py::list keep;
  for (const char *c : {"date", "open", "close", "high", "low", "volume", "amount"}) keep.append(c);
  df = df[keep];
  // date stays text; only the six value columns become numbers, with unparsable entries missing.
  for (const char *c : {"open", "close", "high", "low", "volume", "amount"}) to_numbers(df, c);
  return df;
}

const char *kIndexKlineDoc =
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
      m, "stock_zh_index_daily_em", kIndexKlineDoc,
      annotations({{"symbol", "str"}, {"start_date", "str"}, {"end_date", "str"}}),
      &stock_zh_index_daily_em, py::arg("symbol") = "csi931151",
      py::arg("start_date") = "19900101", py::arg("end_date") = "20500101");
}

}  // namespace quorvel::gathron
