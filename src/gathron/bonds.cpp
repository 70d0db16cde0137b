// Convertible bonds: the day quotes of each market and of both, the bond
// list, and the module's main job `test`.
#include "glue/pyfunction.hpp"
#include "glue/pyutil.hpp"
#include "gathron/gathron.hpp"

namespace quorvel::gathron {

namespace {

// Quote fields asked for and their column names. market_quotes selects the reply's columns in this
// map's key order and then renames them with its values in the same order, so each key stays
// paired with the name beside it.
const ColumnMap kQuoteMap = {{"f12", "bond_code"}, {"f14", "bond_name"}, {"f4", "price_change"},
                             {"f3", "price_ratio"}, {"f17", "open"},     {"f15", "high"},
                             {"f16", "low"},        {"f2", "close"},     {"f18", "pre_close"},
                             {"f5", "volume"},      {"f6", "amount"}};

// Columns of the bond list. The list fetcher names pub_date as its date column and 5 as the
// position from which columns count as numbers.
const ColumnMap kListMap = {{"SECURITY_CODE", "bond_code"},
                            {"SECURITY_NAME_ABBR", "bond_name"},
                            {"PUBLIC_START_DATE", "pub_date"},
                            {"CONVERT_STOCK_CODE", "stock_code"},
                            {"SECURITY_SHORT_NAME", "stock_name"},
                            {"ACTUAL_ISSUE_SCALE", "bond_scale"},
                            {"TRANSFER_PRICE", "transfer_price"},
                            {"TRANSFER_VALUE", "transfer_value"}};

// Page size as text. It goes into the pz query value and is also parsed back to an int to divide
// the row total, so it must stay a plain decimal number.
const char *kBondPageSize = "200";

// The quote list of one market's convertible bonds: host prefix, board
// filter and the stamp the service's page sends.
Fetcher market(const char *prefix, const char *board, const char *stamp) {
  // The quote list row shared by both markets. It has no date columns, and 3 is the first position
  // convert_step turns into numbers. After the date insert, the first three columns are left as
  // they are.
  Fetcher f{"quote_list_host",
            "/api/qt/clist/get",
            {text("pn", "1"), text("pz", kBondPageSize), text("po", "1"), text("np", "1"),
             from_setting("ut", "quote_list_ut"), text("fltt", "2"), text("invt", "2"),
             text("dect", "1"), text("wbp2u", "|0|0|0|web"), text("fid", "f3"), text("fs", board),
             text("fields", "f12,f14,f2,f4,f3,f17,f15,f16,f18,f5,f6"), text("_", stamp)},
            kQuoteMap,
            {},
            3};
  // Set after construction. url_of swaps it in for the "{prefix}" mark of the host setting and
  // ignores it when the host holds no such mark.
  f.prefix = prefix;
  return f;
}

// The two markets differ only in host prefix, board filter and stamp; every other query value
// comes from market().
const Fetcher kShanghai = market("89", "m:1 b:MK0354", "1721047529031");
const Fetcher kShenzhen = market("38", "m:0 b:MK0354", "1721051595125");

const Fetcher kList{
    "datacenter_host",
    "/api/data/v1/get",
    {text("sortColumns", "PUBLIC_START_DATE,SECURITY_CODE"), text("sortTypes", "-1,-1"),
     text("pageSize", "250"), text("pageNumber", "1"), text("reportName", "RPT_BOND_CB_LIST"),
     text("columns", "ALL"),
     text("quoteColumns",
          "f2~01~CONVERT_STOCK_CODE~CONVERT_STOCK_PRICE,f235~10~SECURITY_CODE~TRANSFER_PRICE,"
          "f236~10~SECURITY_CODE~TRANSFER_VALUE,f2~10~SECURITY_CODE~CURRENT_BOND_PRICE,"
          "f237~10~SECURITY_CODE~TRANSFER_PREMIUM_RATIO,f239~10~SECURITY_CODE~RESALE_TRIG_PRICE,"
          "f240~10~SECURITY_CODE~REDEEM_TRIG_PRICE,f23~01~CONVERT_STOCK_CODE~PBV_RATIO"),
     text("quoteType", "0"), text("source", "WEB"), text("client", "WEB")},
    kListMap,
    {"pub_date"},
    5,
    Paging::All,
    {"pageNumber"},
    true};

// Drops rows whose value in col is missing. dropna takes a list-like for subset, hence the
// one-item list.
py::object drop_missing(const py::object &frame, const char *col) {
  py::list subset;
  subset.append(col);
  return frame.attr("dropna")(py::arg("subset") = subset);
}

// Reads every page of one market's quote list into one frame with renamed, typed columns and the
// trade day added. Page 1 is requested twice: once for the row total, then again in the loop for
// its rows.
py::object market_quotes(const Fetcher &f) {
  py::object pd = global("pd");
  std::string url = url_of(f);
  py::dict params = query_of(f);

  // Count request: the row total gives the page count.  A null `data` is the
  // service's answer for a market without bonds.
  py::object data = get_json(url, params, py::none())[py::str("data")];
  // Stays 0 when data is null, so the loop below is skipped and the empty-frame branch runs.
  long long total_pages = 0;
  if (!data.is_none()) {
    py::object total = py::int_(data[py::str("total")]);
    // True division, then math.ceil. A total of 450 gives 450 / 200 = 2.25 and so 3 pages, and
    // that count is passed through checked_page_count together with the url.
    py::object ratio = total.attr("__truediv__")(py::int_(py::str(kBondPageSize)));
    total_pages = checked_page_count(global("math").attr("ceil")(ratio), url);
  }
  py::list keys = map_keys(f.columns);
  py::list frames;
  for (long long page = 1; page <= total_pages; ++page) {
    // Each pass overwrites pn in the one params dict; the other query values stay as query_of
    // built them.
    params["pn"] = py::str(py::int_(page));
    py::object page_data = get_json(url, params, py::none())[py::str("data")];
    // A page inside the counted range that comes back null or without rows is handed to
    // missing_page, since the total promised rows there.
    if (page_data.is_none()) missing_page(page, total_pages, url);
    py::object rows = rows_frame(page_data[py::str("diff")]);
    if (py::len(rows.attr("index")) == 0) missing_page(page, total_pages, url);
    // Keeping only the mapped keys, in map order, gives every page's frame the same shape before
    // the frames are joined.
    frames.append(rows[keys]);
  }
  // With no pages the frame is empty but still has one column per key, so the rename on the next
  // line finds the same column count.
  py::object df = frames.empty() ? pd.attr("DataFrame")(py::arg("columns") = keys)
                                 : concat_rows(frames);
  // Renames by position, from reply field names to the map's names.
  df.attr("columns") = map_values(f.columns);

  // The day is the utils module's latest_trade_day, parsed as year, month and day digits with no
  // separators. insert at position 2 puts that one date into every row.
  py::object day = global("utils").attr("latest_trade_day");
  py::object date = global("datetime").attr("strptime")(day, "%Y%m%d").attr("date")();
  df.attr("insert")(2, "date", date);
  df = convert_step(df, f.dates, f.first_number);
  // Rows without a close price are dropped last, after the conversion step.
  return drop_missing(df, "close");
}

py::object kzz_sh_trade_day_info_em() { return market_quotes(kShanghai); }

py::object kzz_sz_trade_day_info_em() { return market_quotes(kShenzhen); }

// Calls the two market functions through the module's globals, so whatever those names are bound
// to in Python is what runs.
py::object kzz_trade_day_info_em() {
  py::object sh = global("kzz_sh_trade_day_info_em")();
  py::object sz = global("kzz_sz_trade_day_info_em")();
  // A market without bonds adds nothing; the other keeps its rows.
  py::list frames;
  for (const py::object &f : {sh, sz}) {
    if (py::len(f.attr("index")) > 0) frames.append(f);
  }
  // When both markets are empty, the Shanghai frame is returned with a fresh index, still carrying
  // its columns.
  if (frames.empty()) return sh.attr("reset_index")(py::arg("drop") = true);
  // ignore_index renumbers rows from 0 across both markets, so Shenzhen rows don't repeat
  // Shanghai's index values.
  return global("pd").attr("concat")(frames, py::arg("ignore_index") = true);
}

// The full bond list from the shared report fetch, without rows that lack a transfer_value.
py::object kzz_basic_info_em() { return drop_missing(fetch_report(kList), "transfer_value"); }

// Prints the combined quotes of both markets, looked up through the module globals like the rest.
void test() { glue::print(global("kzz_trade_day_info_em")()); }

const char *kShDoc =
    "https://quote.eastmoney.com/center/gridlist.html#bond_sh_cb\n"
    "https://89.push2.eastmoney.com/api/qt/clist/get\n"
    "pn=1&pz=20&po=1&np=1&fltt=2&invt=2&dect=1&wbp2u=|0|0|0|web&fid=f3&fs=m:1+b:MK0354"
    "&fields=f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f12,f13,f14,f15,f16,f17,f18,f20,f21,f23,f24,f25,f22,f11,f62,f128,f136,f115,f152\n"
    ":return:";

const char *kSzDoc =
    "https://quote.eastmoney.com/center/gridlist.html#bond_sz_cb\n"
    "https://38.push2.eastmoney.com/api/qt/clist/get\n"
    "pn=1&pz=20&po=1&np=1&fltt=2&invt=2&dect=1&wbp2u=|0|0|0|web&fid=f3&fs=m:0+b:MK0354"
    "&fields=f1,f2,f3,f4,f5,f6,f7,f8,f9,f10,f12,f13,f14,f15,f16,f17,f18,f20,f21,f23,f24,f25,f22,f11,f62,f128,f136,f115,f152\n"
    ":return:";

const char *kListDoc =
    "东方财富-可转债\n"
    "https://datacenter-web.eastmoney.com/api/data/v1/get\n"
    "sortColumns=PUBLIC_START_DATE&sortTypes=-1&pageSize=50&pageNumber=1&reportName=RPT_BOND_CB_LIST"
    "&columns=ALL&quoteColumns=f2~01~CONVERT_STOCK_CODE~CONVERT_STOCK_PRICE,f235~10~SECURITY_CODE~TRANSFER_PRICE,"
    "f236~10~SECURITY_CODE~TRANSFER_VALUE&quoteType=0&source=WEB&client=WEB\n"
    ":return:";

}  // namespace

// Each function gets the same empty annotations dict; the combined quotes and test are registered
// with no doc text.
void register_bonds(py::module_ &m) {
  py::dict none;
  glue::def_pyfunction(m, "kzz_sh_trade_day_info_em", kShDoc, none, &kzz_sh_trade_day_info_em);
  glue::def_pyfunction(m, "kzz_sz_trade_day_info_em", kSzDoc, none, &kzz_sz_trade_day_info_em);
  glue::def_pyfunction(m, "kzz_trade_day_info_em", nullptr, none, &kzz_trade_day_info_em);
  glue::def_pyfunction(m, "kzz_basic_info_em", kListDoc, none, &kzz_basic_info_em);
  glue::def_pyfunction(m, "test", nullptr, none, &test);
}

}  // namespace quorvel::gathron
