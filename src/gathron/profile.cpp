// The profile of one stock (code, name, shares, industry, market value,
// region, listing date) as labelled item/value rows.
#include "glue/args.hpp"
#include "glue/pyfunction.hpp"
#include "glue/pyutil.hpp"
#include "gathron/gathron.hpp"

namespace quorvel::gathron {

namespace {

// Many more fields are asked for than kept: code_name_map labels nine of them, and every other row
// is dropped after the reply is shaped.
const char *kFields =
    "f120,f121,f122,f174,f175,f59,f163,f43,f57,f58,f169,f170,f46,f44,f51,f168,f47,f164,f116,"
    "f60,f45,f52,f50,f48,f167,f117,f71,f161,f49,f530,f135,f136,f137,f138,f139,f141,f142,f144,"
    "f145,f147,f148,f140,f143,f146,f149,f55,f62,f162,f92,f173,f104,f105,f84,f85,f183,f184,f185,"
    "f186,f187,f188,f189,f190,f191,f192,f107,f111,f86,f177,f78,f110,f262,f263,f264,f267,f268,"
    "f255,f256,f257,f258,f127,f199,f128,f198,f259,f260,f261,f171,f277,f278,f279,f288,f152,f250,"
    "f251,f252,f253,f254,f269,f270,f271,f272,f273,f274,f275,f276,f265,f266,f289,f290,f286,f285,"
    "f292,f293,f294,f295";

// Keys are reply field names and values are the item labels of the table; a field absent from this
// map maps to a missing value.
py::dict code_name_map() {
  py::dict m;
  m["f57"] = "股票代码";
  m["f58"] = "股票简称";
  m["f84"] = "总股本";
  m["f85"] = "流通股";
  m["f127"] = "行业";
  m["f116"] = "总市值";
  m["f117"] = "流通市值";
  m["f128"] = "地域板块";
  m["f189"] = "上市时间";
  return m;
}

const Fetcher kQuote{"quote_host",
                     "/api/qt/stock/get",
                     {from_setting("ut", "quote_ut"), text("fltt", "2"), text("invt", "2"),
                      text("fields", kFields), arg("secid", "secid"), text("_", "1640157544804")}};

py::object stock_individual_info_em(py::object symbol_obj, py::object timeout) {
  std::string symbol = glue::require_str(symbol_obj, "symbol");
  if (!timeout.is_none()) glue::require_float(timeout, "timeout");
  py::object pd = global("pd");

  // The map is fetched again on each call and looked up with the argument as given, so a code it
  // lacks fails here, before the quote request.
  py::object code_id_dict = global("code_id_map_em")();
  py::object market = code_id_dict[symbol_obj];
  // The market number prefixes the code; e.g. market 1 and "688235" give secid "1.688235".
  py::str secid(glue::text_of(market) + "." + symbol);

  std::string url = url_of(kQuote);
  py::dict params = query_of(kQuote, arg_map("secid", secid));
  // An explicit timeout replaces settings["timeout"] for this one request.
  py::object data_json = get_json(url, params, timeout);

  // A null `data` is the service's answer for a code it does not quote.
  if (data_json[py::str("data")].is_none()) {
    return pd.attr("DataFrame")(py::arg("columns") = py::make_tuple("item", "value"));
  }
  // The top-level members become columns and the keys of data become the index; reset_index then
  // moves the field names into a column named index beside the data column.
  py::object df = pd.attr("DataFrame")(data_json);
  df = df.attr("reset_index")();
  // Deleting a member the reply lacks raises KeyError, so all five are required.
  for (const char *c : {"rc", "rt", "svr", "lt", "full"}) df.attr("__delitem__")(c);
  df = df.attr("assign")(py::arg("index") = df[py::str("index")].attr("map")(code_name_map()));
  // Keeps only the rows whose field got a label, at most nine.
  df = df[df[py::str("index")].attr("notna")()];
  // dlmkts is removed only when present, leaving exactly index and data for the two new names.
  if (df.attr("columns").attr("__contains__")("dlmkts").cast<bool>()) {
    df.attr("__delitem__")("dlmkts");
  }
  df.attr("columns") = py::make_tuple("item", "value");
  return df.attr("reset_index")(py::arg("drop") = true);
}

const char *kProfileDoc =
    "东方财富-个股-股票信息\n"
    "https://quote.eastmoney.com/concept/sh603777.html?from=classic\n"
    ":param symbol: 股票代码\n"
    ":type symbol: str\n"
    ":param timeout: choice of None or a positive float number\n"
    ":type timeout: float\n"
    ":return: 股票信息\n"
    ":rtype: pandas.DataFrame";

}  // namespace

void register_profile(py::module_ &m) {
  glue::def_pyfunction(m, "stock_individual_info_em", kProfileDoc,
                       annotations({{"symbol", "str"}, {"timeout", "float"}}),
                       &stock_individual_info_em, py::arg("symbol") = "688235",
                       py::arg("timeout") = py::none());
}

}  // namespace quorvel::gathron
