// The stock code -> market number map that the stock profile needs for the
// quote service's secid.
//
// Older akshare releases export it as stock_hist_em.code_id_map_em.  Newer
// ones keep only private helpers: one covers Shanghai and Shenzhen but not
// Beijing stocks and sleeps about a second between its ~50 pages.  This is
// the same map, read from the A-share quote list in one pass: every listed
// A share of the three exchanges with the market number the service itself
// reports for it (field f13).
#include "gathron/gathron.hpp"

namespace quorvel::gathron {

namespace {

// Shanghai main board and STAR market, Shenzhen main board and ChiNext,
// Beijing exchange.
const char *kAShareBoards = "m:1 t:2,m:1 t:23,m:0 t:6,m:0 t:80,m:0 t:81 s:2048";
// Rows asked for per page; the page count follows from the rows the first
// page actually holds, so a service that serves fewer still pages correctly.
const char *kCodePageSize = "100";

const Fetcher kAShares = [] {
  Fetcher f{"quote_list_host",
            "/api/qt/clist/get",
            {text("pn", "1"), text("pz", kCodePageSize), text("po", "1"), text("np", "1"),
             from_setting("ut", "code_map_ut"), text("fltt", "2"), text("invt", "2"),
             text("fid", "f12"), text("fs", kAShareBoards), text("fields", "f12,f13")}};
  f.prefix = "80";
  return f;
}();

}  // namespace

py::dict code_id_map() {
  std::string url = url_of(kAShares);
  py::dict params = query_of(kAShares);

  py::dict out;
  long long pages = 1;
  for (long long page = 1; page <= pages; ++page) {
    params["pn"] = py::str(py::int_(page));
    py::object data = get_json(url, params, py::none())[py::str("data")];
    if (data.is_none()) {
      if (page == 1) break;  // nothing listed
      missing_page(page, pages, url);
    }
    py::object diff = data[py::str("diff")];
    // Older replies key the rows of a page "0", "1", ...; newer ones list them.
    if (py::isinstance<py::dict>(diff)) diff = diff.attr("values")();
    py::list rows(diff);
    if (page == 1) {
      long long total = py::int_(data[py::str("total")]).cast<long long>();
      long long per_page = static_cast<long long>(rows.size());
      pages = checked_page_count(py::int_(per_page > 0 ? (total + per_page - 1) / per_page : 0), url);
    } else if (rows.empty()) {
      missing_page(page, pages, url);
    }
    for (py::handle row : rows) out[row[py::str("f12")]] = row[py::str("f13")];
  }
  return out;
}

}  // namespace quorvel::gathron
