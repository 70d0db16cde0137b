// The web data fetchers: module functions that call the East Money JSON
// endpoints and return pandas data frames.
//
// The fetch routine every fetcher shares (fetch.cpp, request.cpp) and one
// register_* function per family.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvel::gathron {

namespace py = pybind11;

inline constexpr const char *kModuleName = "quorvel.dataAcquisition.gathron";

// ---- module globals and settings, looked up at call time ----

// A module global of gathron (pd, requests, utils, code_id_map_em, demjson,
// datetime, math, settings, or one of the module's own functions).
py::object global(const char *name);
// settings[key]
py::object setting(const char *key);
// settings[<role>] without a trailing "/", followed by `path`.
std::string endpoint(const char *role, const char *path);

// Fills the settings dict from the environment (at import).
py::dict default_settings();

// ---- argument checks ----

// The text form of a filter argument (format(value, "")), refused with
// ValueError when it holds anything but ASCII letters, digits, '.' and '-'.
std::string filter_text(const py::object &value, const char *param);

// ---- fetcher rows ----

// Ordered column map: service field -> output column.
using ColumnMap = std::vector<std::pair<const char *, const char *>>;
py::list map_keys(const ColumnMap &map);
py::list map_values(const ColumnMap &map);

// One parameter of a fetcher's query: its key and how its value is made.
struct Param {
  enum class Kind {
    Text,      // the literal `text`
    Number,    // the integer `number` (sent as its decimal text)
    Arg,       // the call's argument `text` names, as given
    Template,  // `text` with "{}" replaced by the call's argument `arg`
    Setting,   // settings[`text`] (access tokens)
    Fields,    // the keys of the fetcher's column map joined by ","
  };
  Kind kind;
  const char *key;
  const char *text = nullptr;
  const char *arg = nullptr;
  long long number = 0;
};
inline Param text(const char *key, const char *value) { return {Param::Kind::Text, key, value}; }
inline Param number(const char *key, long long n) { return {Param::Kind::Number, key, nullptr, nullptr, n}; }
inline Param arg(const char *key, const char *name) { return {Param::Kind::Arg, key, name}; }
inline Param templ(const char *key, const char *pattern, const char *name) {
  return {Param::Kind::Template, key, pattern, name};
}
inline Param from_setting(const char *key, const char *name) { return {Param::Kind::Setting, key, name}; }
inline Param fields(const char *key) { return {Param::Kind::Fields, key}; }
// `head` followed by `tail`: a query made of a shared part and a fetcher's own.
inline std::vector<Param> joined(std::vector<Param> head, const std::vector<Param> &tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// How a data-center report is paged.
enum class Paging {
  Single,  // one request
  ByMode,  // mode "new": one page of 50 rows; otherwise every page
  All,     // every page
};

// One row per fetcher: where it asks, what it asks and how the rows of the
// reply become its table.
struct Fetcher {
  const char *role;              // settings key of the host
  const char *path;
  std::vector<Param> query;      // in wire order
  ColumnMap columns = {};        // service field -> output column
  std::vector<const char *> dates = {};  // output columns made calendar dates
  int first_number = 0;          // output columns from here on made numbers
  Paging paging = Paging::Single;
  std::vector<const char *> paging_keys = {};  // set to the page number
  bool cut_pages = false;        // cut every page to the map's fields
  const char *prefix = nullptr;  // quote-list hosts: the numeric host prefix
};

// Scheme, host and path of `f` ("{prefix}" of the host setting replaced by
// the fetcher's prefix).
std::string url_of(const Fetcher &f);
// The query of `f` for one call; `args` maps argument names to values.
py::dict query_of(const Fetcher &f, const py::dict &args = py::dict());
// {name: value}, the arguments of a call with one.
py::dict arg_map(const char *name, const py::object &value);

// ---- request step ----

// requests.get(url, params=params, timeout=<limit>, stream=True) with the
// body read under one total deadline of <limit> seconds from the start of the
// request (requests' own limit applies to each read only).  A reply whose
// status is not a success raises requests.HTTPError naming the status and
// `url` (no query: it carries access tokens).
py::object http_get(const std::string &url, const py::dict &params, const py::object &timeout);
// Request step with the reply decoded by r.json().
py::object get_json(const std::string &url, const py::dict &params, const py::object &timeout);

// ---- rows, paging, column and conversion steps ----

// pd.DataFrame(records); null records give an empty frame.
py::object rows_frame(const py::object &records);
// pd.concat(frames, ignore_index=True), or an empty frame for no frames.
py::object concat_rows(const py::list &frames);

// Rows of a data-center reply: reply["result"]["data"] as a frame.  A null
// `result` or `data` (the service's answer for "no rows") gives an empty
// frame; a missing member raises KeyError.
py::object datacenter_rows(const py::object &reply);

// A page count taken from a reply, refused with ValueError above
// settings["max_pages"].
long long checked_page_count(const py::object &count, const std::string &url);
// Raises ValueError: page `page` of `pages` came back without rows, so the
// table would lack rows.
[[noreturn]] void missing_page(long long page, long long pages, const std::string &url);

// Runs a data-center fetcher: its request(s) by its paging rule, then the
// column and conversion steps.  `mode` matters only for Paging::ByMode.
py::object fetch_report(const Fetcher &f, const py::object &mode = py::none(),
                        const py::dict &args = py::dict(),
                        const py::object &timeout = py::none());

// Column step: the gathered rows cut to the keys of `map` and relabelled
// with its values.  A table without rows becomes an empty table with the
// result's columns.
py::object column_step(const py::object &frame, const ColumnMap &map);

// Conversion step: each of `date_cols` to calendar dates, then the columns
// from position `k` to the end to numbers (unparsable values missing).
py::object convert_step(py::object frame, const std::vector<const char *> &date_cols, int k);
void to_dates(py::object &frame, const char *col);
void to_numbers(py::object &frame, const char *col);

// ---- families, registered in the module's function order ----
void register_index_kline(py::module_ &m);   // stock_zh_index_daily_em
void register_margin(py::module_ &m);        // rzrq_*
void register_connect(py::module_ &m);       // hsgt_*
void register_holders(py::module_ &m);       // stock_zh_a_gdhs_detail_em
void register_finance(py::module_ &m);       // stock_finance_mfd_*
void register_profile(py::module_ &m);       // stock_individual_info_em
void register_dividend(py::module_ &m);      // stock_fhps_detail_em
void register_bonds(py::module_ &m);         // kzz_* and test

// The stock code -> market number map of the quote service, fetched from the
// A-share quote list (Shanghai 1; Shenzhen and Beijing 0).  Bound as
// `code_id_map_em` where akshare does not export its own.
py::dict code_id_map();

// Annotation dicts of the declared types.
py::dict annotations(std::initializer_list<std::pair<const char *, const char *>> items,
                     bool frame_result = true);

}  // namespace quorvel::gathron
