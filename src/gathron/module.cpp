// Module initialisation of quorvel's gathron extension: the web data
// fetchers of the East Money service.
//
// Module globals, bound in this order and looked up by the functions at call
// time (so tests and callers may replace them): pd, requests, utils,
// code_id_map_em, demjson, datetime, math; then `settings` (hosts, tokens and
// the default time limit, see fetch.cpp) and the seventeen functions.
#include <pybind11/pybind11.h>

#include "glue/module.hpp"
#include "glue/pyfunction.hpp"

#include "gathron/gathron.hpp"

namespace py = pybind11;
using namespace quorvel::gathron;

namespace {

// akshare's stock code -> market number map where the installed akshare
// exports it; otherwise the module's own reading of the same map
// (code_map.cpp).  akshare's private helper for the map is not used: it lacks
// the Beijing stocks and takes about a minute per call.
void bind_code_id_map(py::module_ &m) {
  py::module_ hist = py::module_::import("akshare.stock_feature.stock_hist_em");
  if (py::hasattr(hist, "code_id_map_em")) {
    m.attr("code_id_map_em") = hist.attr("code_id_map_em");
    return;
  }
  quorvel::glue::def_pyfunction(m, "code_id_map_em",
                                "East Money stock code -> market number (1 Shanghai, 0 Shenzhen "
                                "and Beijing) of every listed A share.",
                                py::dict(), &code_id_map);
}

}  // namespace

QUORVEL_MODULE(gathron, m) {
  m.doc() =
      "Web data fetchers of the East Money service: margin trading, Stock Connect, index\n"
      "k-lines, stock profiles, shareholder counts, financial indicators, dividends and\n"
      "convertible bonds, each returned as a pandas DataFrame.\n\n"
      "Settings live in the module dict `settings`, read at every call and filled at\n"
      "import from the environment:\n"
      "  datacenter_host     QUORVEL_EM_DATACENTER_HOST     https://datacenter-web.eastmoney.com\n"
      "  securities_host     QUORVEL_EM_SECURITIES_HOST     https://datacenter.eastmoney.com\n"
      "  quote_host          QUORVEL_EM_QUOTE_HOST          http://push2.eastmoney.com\n"
      "  quote_list_host     QUORVEL_EM_QUOTE_LIST_HOST     https://{prefix}.push2.eastmoney.com\n"
      "  history_quote_host  QUORVEL_EM_HISTORY_QUOTE_HOST  https://push2his.eastmoney.com\n"
      "  quote_ut            QUORVEL_EM_QUOTE_UT            token of the quote services\n"
      "  quote_list_ut       QUORVEL_EM_QUOTE_LIST_UT       token of the quote-list service\n"
      "  code_map_ut         QUORVEL_EM_CODE_MAP_UT         token of the A-share list (code map)\n"
      "  timeout             QUORVEL_EM_TIMEOUT             30.0 seconds ('none': no limit)\n"
      "  max_pages           QUORVEL_EM_MAX_PAGES           500\n"
      "Each host value holds scheme and host (optionally a port); \"{prefix}\" in the\n"
      "quote-list host is replaced by 89 (Shanghai) or 38 (Shenzhen).  `timeout` is the\n"
      "total time a request may take, reply body included, for every request not given\n"
      "an explicit `timeout` argument.  A reply whose HTTP status is not a success raises\n"
      "requests.HTTPError.  A paged fetch whose reply reports more pages than `max_pages`,\n"
      "or one of whose pages comes back without rows, raises ValueError.";

  m.attr("pd") = py::module_::import("pandas");
  m.attr("requests") = py::module_::import("requests");
  m.attr("utils") = py::module_::import("quorvel.utils.utils");
  bind_code_id_map(m);
  m.attr("demjson") = py::module_::import("akshare.utils.demjson");
  m.attr("datetime") = py::module_::import("datetime").attr("datetime");
  m.attr("math") = py::module_::import("math");
  m.attr("settings") = default_settings();

  register_index_kline(m);
  register_margin(m);
  register_connect(m);
  register_holders(m);
  register_finance(m);
  register_profile(m);
  register_dividend(m);
  register_bonds(m);
}
