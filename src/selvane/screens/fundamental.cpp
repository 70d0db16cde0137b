// fundamentalSelvane: value, board, name, product, membership and
// price-quantile screens.
#include <cmath>
#include <string>
#include <vector>

#include "glue/args.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "selvane/core/builder.hpp"
#include "selvane/core/bar_sources.hpp"
#include "selvane/core/classes.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/screens/common.hpp"
#include "selvane/core/selvane.hpp"

namespace quorvel::selvane {

namespace {

using namespace screen;

// Delegates set-up to init_next with the module, this class's name and save_json, and prints the
// marker line only once that returns.
void fundamental_init(py::object self, py::object save_json) {
  init_next(module(), "fundamentalSelvane", self, save_json);
  glue::print("fundamentalSelvane.__init__");
}

// --- value screens -----------------------------------------------------------

enum class Value { kMarketCap, kClose };

// Shared body of both value screens: it reads one day (use_date as both start and end) for every
// stock, drops excluded codes, keeps rows whose value lies strictly between low and high, and
// returns their codes sorted by that value.
py::list value_screen(const py::object &self, py::object low, py::object high,
                      py::object use_st_stock, Value value) {
  // Both bounds are exclusive, so with the defaults of 0 and positive infinity every positive
  // finite value stays and a value of exactly 0 is dropped.
  if (low.is_none()) low = py::int_(0);
  if (high.is_none()) high = glue::utils().attr("positive_infinity");
  if (use_st_stock.is_none()) use_st_stock = self.attr("use_st_stock");
  py::object use_date = self.attr("use_date");
  auto read = glue::unpack_pair(
      self.attr("tabu").attr("getStockTradeDayInfoSqlalchemy")("", use_date, use_date));
  // A failed read is logged and answered with an empty list, not an exception, so callers cannot
  // tell it from a screen that matched nothing.
  if (!truthy(read.first)) {
    std::string day = text_of(use_date);
    glue::log_error("Cant getStockTradeDayInfoFq for all stocks between " + day + " to " + day);
    return py::list();
  }
  // Only the fourth flag follows the caller: it is set when use_st_stock is falsy; the other three
  // are fixed for this screen.
  Exclusions sets{false, false, true, !truthy(use_st_stock)};
  py::object day = drop_codes(read.second, excluded(self, sets));
  py::object tested = day[py::str("close")];
  // Market cap is close times outstand_share divided by 1e8: a close of 12.5 and 4e8 shares give
  // 5e9 / 1e8 = 50.
  if (value == Value::kMarketCap) {
    tested = tested.attr("__mul__")(day[py::str("outstand_share")]).attr("__truediv__")(100000000);
  }
  py::object inside = tested.attr("__gt__")(low).attr("__and__")(tested.attr("__lt__")(high));
  // Close sorts ascending (cheapest first), market cap descending (largest first); the stable kind
  // keeps equal values in their row order.
  py::object kept = tested[inside].attr("sort_values")(
      py::arg("ascending") = value == Value::kClose, py::arg("kind") = "stable");
  // Codes are picked by the kept rows' index labels, so they come out in sorted order: closes 8.0
  // at label 3 and 5.0 at label 1 return the code at label 1 first.
  return day[py::str("code")].attr("loc")[kept.attr("index")].attr("tolist")();
}

py::list select_by_market_cap(py::object self, py::object cal_min_th, py::object cal_max_th,
                              py::object use_st_stock) {
  return value_screen(self, cal_min_th, cal_max_th, use_st_stock, Value::kMarketCap);
}

py::list select_by_stock_price(py::object self, py::object min_price, py::object max_price,
                               py::object use_st_stock) {
  return value_screen(self, min_price, max_price, use_st_stock, Value::kClose);
}

// --- board screen --------------------------------------------------------------

struct Board {
  const char *name;
  std::vector<const char *> prefixes;
};

// Built once on first call; board order has no effect on results, since every matching board's
// prefixes are gathered.
const std::vector<Board> &boards() {
  static const std::vector<Board> table = {
      {"沪深主板", {"60", "00"}},
      {"科创板", {"68"}},
      {"创业板", {"30"}},
      {"北交所", {"4", "8"}},
  };
  return table;
}

// market_type must be a list or None; None means 沪深主板 and 创业板. Entries naming no board add no
// prefix, so a list of only unknown names gives an empty list, not an error.
py::list select_by_market(py::object self, py::object market_type) {
  glue::require_list(market_type, "market_type", /*allow_none=*/true);
  if (market_type.is_none()) market_type = py::list(py::make_tuple("沪深主板", "创业板"));
  py::object stocks = self.attr("tabu").attr("getStockSimpleInfo")();
  std::vector<std::string> prefixes;
  for (auto entry : market_type) {
    for (const auto &board : boards()) {
      if (py::str(board.name).equal(entry)) {
        for (const char *p : board.prefixes) prefixes.emplace_back(p);
      }
    }
  }
  py::list out;
  // Codes keep getStockSimpleInfo's order; the break after the first matching prefix appends each
  // code at most once, even when market_type repeats a board.
  for (auto code : stocks[py::str("code")].attr("tolist")()) {
    // The first two characters or the first one form a prefix of the list.
    std::string text = text_of(code);
    for (const auto &p : prefixes) {
      // A code matches when it starts with the prefix: 601234 matches 60, while 688001 fails 60
      // and is picked up only through 科创板's 68.
      if (text.compare(0, p.size(), p) == 0 &&
          (p.size() == 2 ? text.size() >= 2 : !text.empty())) {
        out.append(code);
        break;
      }
    }
  }
  return out;
}

// --- name, product and membership screens ------------------------------------

py::dict select_by_name_word(py::object self, py::object key_word) {
  // Returns name -> code for each name containing key_word; index i pairs names and codes from the
  // same frame, and a repeated name keeps its last row's code.
  py::object stocks = self.attr("stock_code_name");
  py::list codes = stocks[py::str("code")].attr("tolist")();
  py::list names = stocks[py::str("name")].attr("tolist")();
  py::dict out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (contains(names[i], key_word)) out[names[i]] = codes[i];
  }
  return out;
}

// Matches product_name in main_business or key_products; rows sharing a name overwrite one
// another, so the last one is kept.
py::dict select_by_key_product(py::object self, py::object product_name) {
  py::object table = self.attr("tabu").attr("loadTable")("stock_basic_info");
  py::list codes = table[py::str("code")].attr("tolist")();
  py::list names = table[py::str("name")].attr("tolist")();
  py::list business = table[py::str("main_business")].attr("tolist")();
  py::list products = table[py::str("key_products")].attr("tolist")();
  py::dict out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (contains(business[i], product_name) || contains(products[i], product_name)) {
      out[names[i]] = py::dict(py::arg("code") = codes[i], py::arg("main_business") = business[i],
                               py::arg("key_products") = products[i]);
    }
  }
  return out;
}

// Calls the tabu method named by lookup with the names as passed, None included, and lets through
// only None or a list; anything else raises TypeError naming the lookup and the type received.
py::object member_codes(const py::object &self, const char *lookup, const py::object &names) {
  py::object codes = self.attr("tabu").attr(lookup)(names);
  if (!codes.is_none() && !PyList_Check(codes.ptr())) {
    throw py::type_error(std::string(lookup) + " must give a list of codes, got " +
                         glue::type_name(codes));
  }
  return codes;
}

py::object select_by_area(py::object self, py::object area_list) {
  return member_codes(self, "getAreaStockCodes", area_list);
}

py::object select_by_industry(py::object self, py::object industry_list) {
  return member_codes(self, "getIndustryStockCodes", industry_list);
}

py::object select_by_concept(py::object self, py::object concept_list) {
  return member_codes(self, "getConceptStockCodes", concept_list);
}

// --- price-quantile screen ----------------------------------------------------

py::dict quantile_record(const py::object &code, const py::object &name, const py::object &quantile,
                         const py::object &amplitude) {
  // Keys match, in order, the columns record_frame builds in select_by_stock_price_quantile.
  return py::dict(py::arg("code") = code, py::arg("name") = name, py::arg("price_quantile") = quantile,
                  py::arg("price_amplitude") = amplitude);
}

// Returns (ok, record): ok is false with quantile and amplitude 0 when the read fails or gives too
// few rows; otherwise the record places the newest close between the window's extremes.
py::tuple get_single_stock_price_quantile(py::object self, py::object stock_code,
                                          py::object day_len, py::object stock_name,
                                          py::object start_date, py::object end_date,
                                          py::object multi_type) {
  // Passed values are checked before any default is filled in, so a wrong type fails before the
  // name or date lookup.
  require_text_or_none(stock_name, "stock_name");
  require_text_or_none(start_date, "start_date");
  require_text_or_none(end_date, "end_date");
  if (stock_name.is_none()) stock_name = self.attr("getStockNameByCode")(stock_code);
  if (end_date.is_none()) end_date = self.attr("use_date");
  // The window ends at end_date and starts 1 - day_len sessions away: day_len 30 gives an offset
  // of -29.
  if (start_date.is_none()) {
    // -(day_len - 1), in the interpreter's arithmetic
    PyObject *offset = PyNumber_Subtract(py::int_(1).ptr(), day_len.ptr());
    if (!offset) throw py::error_already_set();
    start_date = py::str(
        session_offset_text(end_date, py::reinterpret_steal<py::object>(offset)));
  }
  // Defaults that are no text are refused like passed values.
  glue::require_str(stock_name, "stock_name");
  glue::require_str(start_date, "start_date");
  glue::require_str(end_date, "end_date");

  py::object zero = quantile_record(stock_code, stock_name, py::int_(0), py::int_(0));
  py::object tabu = self.attr("tabu");
  const std::string mode =
      PyUnicode_Check(multi_type.ptr()) ? multi_type.cast<std::string>() : std::string();
  // read_bars decides the session; the reader passes it as a fifth argument only when one is
  // given.
  py::object read = read_bars(mode, [&](const py::object &session) {
    py::object reader = tabu.attr("getStockTradeDayInfoFq");
    if (session.is_none()) return reader(stock_code, "qfq", start_date, end_date);
    return reader(stock_code, "qfq", start_date, end_date, session);
  });
  auto result = glue::unpack_pair(read);
  if (!truthy(result.first)) {
    glue::log_error(joined_text({stock_code, py::str(":"), stock_name,
                                 py::str(" failed to getStockTradeDayInfoFq.")}));
    return py::make_tuple(false, zero);
  }
  py::object bars = result.second;
  // need = int(day_len * 0.8): day_len 30 needs 24 rows, 31 gives 24.8 and also 24; 23 rows fail
  // with the zero record and no log line.
  const long long rows = static_cast<long long>(py::len(bars));
  // int(day_len * 0.8): the product truncated toward zero.
  PyObject *product = PyNumber_Multiply(day_len.ptr(), py::float_(0.8).ptr());
  if (!product) throw py::error_already_set();
  const long long need = py::int_(py::reinterpret_steal<py::object>(product)).cast<long long>();
  if (rows < need) return py::make_tuple(false, zero);

  // Newest first with a fresh 0-based index, so iloc[0] below is the newest close.
  py::object newest_first =
      bars.attr("sort_values")("date", py::arg("ascending") = false, py::arg("kind") = "stable")
          .attr("reset_index")(py::arg("drop") = true);
  py::object close = newest_first[py::str("close")];
  const double max_price = close.attr("max")().cast<double>();
  const double min_price = close.attr("min")().cast<double>();
  const double now_price = close.attr("iloc")[py::int_(0)].cast<double>();
  // A window of equal closes gives 0/0: NaN, and the stock still counts as measured.
  const double quantile = (now_price - min_price) / (max_price - min_price);
  const double amplitude = (max_price - min_price) / min_price;
  return py::make_tuple(true, quantile_record(stock_code, stock_name, py::float_(quantile),
                                              py::float_(amplitude)));
}

// Both ranges run from 0 to 0.5 inclusive; a caller's dict replaces all four values, not just
// those it names.
py::dict default_quantile_thresholds() {
  return py::dict(py::arg("quantile_tr_min") = 0.0, py::arg("quantile_tr_max") = 0.5,
                  py::arg("amplitude_tr_min") = 0.0, py::arg("amplitude_tr_max") = 0.5);
}

// Fans getSingleStockPriceQuantile out over the screened universe, gathers the records into a
// frame indexed by name and keeps rows whose quantile and amplitude both lie within the
// thresholds.
py::object select_by_stock_price_quantile(py::object self, py::object day_len,
                                          py::object quantile_amplitude_tr,
                                          py::object use_st_stock, py::object multi_type,
                                          py::object workers, py::object input_codes) {
  // A passed dict must hold all four threshold keys; a missing one fails only when the filter
  // reads it, after the per-stock work.
  glue::require_dict(quantile_amplitude_tr, "quantile_amplitude_tr", /*allow_none=*/true);
  if (use_st_stock.is_none()) use_st_stock = self.attr("use_st_stock");
  if (quantile_amplitude_tr.is_none()) quantile_amplitude_tr = default_quantile_thresholds();
  BuilderFrame frame(self, "selectByStockPriceQuantile");
  frame.log_start();
  Window window = frame.window(day_len);
  // Unlike the value screens the first flag is set too; the fourth again follows use_st_stock.
  Exclusions sets{true, false, true, !truthy(use_st_stock)};
  py::list update_range = frame.universe(input_codes, sets);
  py::dict update_range_dict = frame.stock_names(update_range);
  // The mode is joined into the progress label, so it must be a text; any
  // other text runs no per-stock work.
  std::string mode = joined_text({py::str(""), multi_type});
  std::vector<py::object> pairs;
  // When the mode is not accepted pairs stays empty and record_frame gets no rows.
  if (BuilderFrame::is_multi_type(mode)) {
    pairs = frame.fan_out(
        "getSingleStockPriceQuantile", update_range_dict, mode, workers, frame.desc(mode),
        [&](const py::handle &code, const py::handle &name) {
          // Order follows getSingleStockPriceQuantile's parameters, with the window's dates, so
          // every stock shares one window.
          return py::make_tuple(code, day_len, name, window.start_date, window.end_date, mode);
        });
  }
  py::object stock_tmp = BuilderFrame::record_frame(
      {"code", "name", "price_quantile", "price_amplitude"}, BuilderFrame::hits_only(pairs));
  // Names become the index, so the masks below keep name labels and the result is keyed by name.
  stock_tmp.attr("set_index")(py::arg("keys") = "name", py::arg("inplace") = true);

  // Bounds are inclusive, and stock_tmp is reassigned so the amplitude filter runs on what the
  // quantile filter kept; a NaN quantile from a flat window fails both >= and <= and is dropped.
  auto between = [&](const char *col, const char *lo, const char *hi) {
    py::object values = stock_tmp[py::str(col)];
    py::object mask = values.attr("__ge__")(quantile_amplitude_tr[py::str(lo)])
                          .attr("__and__")(values.attr("__le__")(quantile_amplitude_tr[py::str(hi)]));
    stock_tmp = stock_tmp[mask];
  };
  between("price_quantile", "quantile_tr_min", "quantile_tr_max");
  between("price_amplitude", "amplitude_tr_min", "amplitude_tr_max");
  return stock_tmp;
}

}  // namespace

// m is unused; selectByStockPriceQuantile defaults to process workers, getSingleStockPriceQuantile
// to single, while the fan-out passes its own mode.
void register_fundamentalSelvane(py::module_ &m, py::object cls) {
  (void)m;
  py::object list_type = py::module_::import("builtins").attr("list");
  py::object dict_type = py::module_::import("builtins").attr("dict");
  py::object str_type = py::module_::import("builtins").attr("str");
  glue::def_method(cls, "__init__", &fundamental_init, py::arg("save_json") = false);
  glue::def_method(cls, "selectByMarketCap", &select_by_market_cap,
                   py::arg("cal_min_th") = py::none(), py::arg("cal_max_th") = py::none(),
                   py::arg("use_st_stock") = py::none());
  annotate(cls, "selectByMarketCap", py::dict(py::arg("return") = list_type));
  glue::def_method(cls, "selectByKeyProduct", &select_by_key_product, py::arg("product_name"));
  glue::def_method(cls, "selectByNameWord", &select_by_name_word, py::arg("key_word"));
  glue::def_method(cls, "selectByArea", &select_by_area, py::arg("area_list") = py::none());
  glue::def_method(cls, "selectByIndustry", &select_by_industry,
                   py::arg("industry_list") = py::none());
  glue::def_method(cls, "selectByConcept", &select_by_concept,
                   py::arg("concept_list") = py::none());
  for (const char *name : {"selectByArea", "selectByIndustry", "selectByConcept"}) {
    annotate(cls, name, py::dict(py::arg("return") = list_type));
  }
  glue::def_method(cls, "selectByMarket", &select_by_market, py::arg("market_type") = py::none());
  annotate(cls, "selectByMarket",
           py::dict(py::arg("market_type") = list_type, py::arg("return") = list_type));
  glue::def_method(cls, "selectByStockPrice", &select_by_stock_price,
                   py::arg("min_price") = py::none(), py::arg("max_price") = py::none(),
                   py::arg("use_st_stock") = py::none());
  annotate(cls, "selectByStockPrice", py::dict(py::arg("return") = list_type));
  glue::def_method(cls, "selectByStockPriceQuantile", &select_by_stock_price_quantile,
                   py::arg("day_len") = 30, py::arg("quantile_amplitude_tr") = py::none(),
                   py::arg("use_st_stock") = py::none(), py::arg("multi_type") = "process",
                   py::arg("workers") = 12, py::arg("input_codes") = py::none());
  annotate(cls, "selectByStockPriceQuantile", py::dict(py::arg("quantile_amplitude_tr") = dict_type));
  glue::def_method(cls, "getSingleStockPriceQuantile", &get_single_stock_price_quantile,
                   py::arg("stock_code"), py::arg("day_len"), py::arg("stock_name") = py::none(),
                   py::arg("start_date") = py::none(), py::arg("end_date") = py::none(),
                   py::arg("multi_type") = "single");
  annotate(cls, "getSingleStockPriceQuantile",
           py::dict(py::arg("stock_name") = str_type, py::arg("start_date") = str_type,
                    py::arg("end_date") = str_type));
}

}  // namespace quorvel::selvane
