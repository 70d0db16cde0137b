// The web data fetchers: module functions that call the East Money JSON
// endpoints and return pandas data frames.
//
// Shared fetch frame (frame.cpp) and one register_* function per family.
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
// The quote-list endpoint with "{prefix}" of the host setting replaced by
// the numeric prefix (89 Shanghai, 38 Shenzhen, 80 the A-share list).
std::string quote_list_endpoint(const char *prefix);
// The time limit of a request: the explicit `timeout` when it is not None,
// otherwise settings["timeout"].
py::object request_timeout(const py::object &timeout = py::none());

// Fills the settings dict from the environment (at import).
py::dict default_settings();

// ---- argument checks ----

// The text form of a filter argument (format(value, "")), refused with
// ValueError when it holds anything but ASCII letters, digits, '.' and '-'.
std::string filter_text(const py::object &value, const char *param);

// ---- fetch frame ----

// Request step: requests.get(url, params=params, timeout=<limit>).
py::object http_get(const std::string &url, const py::dict &params, const py::object &timeout);
// Request step with the reply decoded by r.json().
py::object get_json(const std::string &url, const py::dict &params, const py::object &timeout);

// Ordered column map: service field -> output column.
using ColumnMap = std::vector<std::pair<const char *, const char *>>;
py::list map_keys(const ColumnMap &map);
py::list map_values(const ColumnMap &map);

// pd.DataFrame(records); null records give an empty frame.
py::object rows_frame(const py::object &records);
// pd.concat(frames, ignore_index=True), or an empty frame for no frames.
py::object concat_rows(const py::list &frames);

// Rows of a data-center reply: reply["result"]["data"] as a frame.  A null
// `result` or `data` (the service's answer for "no rows") gives an empty
// frame; a missing member raises KeyError.
py::object datacenter_rows(const py::object &reply);

// Paging rule of the data-center reports.  `single_page` is the "new" mode
// (pageSize 50, one request); otherwise a count request reads
// result.pages and pages 1..N are fetched with every key of `paging_keys`
// set to the page number.  With `cut` non-empty every page is cut to those
// columns before it is appended.  Returns the gathered rows.
py::object gather_pages(const std::string &url, py::dict params, bool single_page,
                        const std::vector<const char *> &paging_keys,
                        const py::object &timeout, const py::list &cut = py::list());

// Column step: the gathered rows cut to the keys of `map` and relabelled
// with its values.  A table without rows becomes an empty table with the
// result's columns.
py::object column_step(const py::object &frame, const ColumnMap &map);

// Conversion step: each of `date_cols` to calendar dates, then the columns
// from position `k` to the end to numbers (unparsable values missing).
py::object convert_step(py::object frame, const std::vector<const char *> &date_cols, int k);
void to_dates(py::object &frame, const char *col);
void to_numbers(py::object &frame, const char *col);

// True when `mode` == "new" by Python equality.
bool is_new_mode(const py::object &mode);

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
// `code_id_map_em` where akshare no longer exports its own.
py::dict code_id_map();

// Annotation dicts of the declared types.
py::dict annotations(std::initializer_list<std::pair<const char *, const char *>> items,
                     bool frame_result = true);

}  // namespace quorvel::gathron
