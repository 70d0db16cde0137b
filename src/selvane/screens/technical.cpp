// technicalSelvane: recent signals of a candlestick pattern or indicator of
// stockTechInd, for one stock and market-wide.
#include <set>
#include <string>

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

// The methods of stockTechInd that a screen may call by name: its indicator
// and pattern methods, never the setters or anything else the object holds.
const std::set<std::string> &indicator_methods() {
  // Built once; checked_indicator accepts exactly these 21 names and nothing else that
  // stockTechInd holds.
  static const std::set<std::string> names = {
      "MaAll", "MA", "EMA", "MACD", "RSI", "BOLL", "KDJ", "WILLR", "DMI", "OBV",
      "CDL2CROWS", "CDL3WHITESOLDIERS", "CDL3STARSINSOUTH", "CDLHARAMI",
      "CDLRISEFALL3METHODS", "CDLXSIDEGAP3METHODS", "CDL3INSIDE", "CDLPIERCING",
      "CDLHAMMER", "CDLMORNINGSTAR", "CDLENGULFING"};
  return names;
}

// A non-text name raises TypeError; a name stockTechInd has but the set lacks raises TypeError; a
// name it lacks raises AttributeError. Only a listed name such as MACD is returned.
std::string checked_indicator(const py::handle &tech_name) {
  if (!PyUnicode_Check(tech_name.ptr())) {
    throw py::type_error("tech_name must be the name of an indicator method of stockTechInd, got " +
                         glue::type_name(tech_name));
  }
  std::string name = tech_name.cast<std::string>();
  if (indicator_methods().count(name)) return name;
  if (py::hasattr(global("stockTechInd"), name.c_str())) {
    throw py::type_error("'" + name + "' is not an indicator method of stockTechInd");
  }
  throw py::attribute_error("'stockTechInd' object has no indicator method '" + name + "'");
}

// The indicator a market-wide screen looks for: the worker reads the column
// named after the method, which only the candlestick patterns and OBV give.
std::string screened_indicator(const py::handle &tech_name) {
  // Nine of the 21 are refused with KeyError, leaving the 11 CDL patterns and OBV, whose own
  // column the worker compares with 100.
  static const std::set<std::string> no_own_column = {"MaAll", "MA",   "EMA", "MACD", "RSI",
                                                      "BOLL",  "KDJ",  "WILLR", "DMI"};
  std::string name = checked_indicator(tech_name);
  if (no_own_column.count(name)) {
    throw py::key_error("tech_name '" + name + "': the indicator " + name +
                        " gives no column named " + name +
                        " to screen; name a candlestick pattern (CDL...) or OBV");
  }
  return name;
}

// checkDatabaseTableUpdate runs only after init_next returns, and the marker line after both.
void technical_init(py::object self, py::object save_json) {
  init_next(module(), "technicalSelvane", self, save_json);
  self.attr("checkDatabaseTableUpdate")();
  glue::print("technicalSelvane.__init__");
}

// Reads bars from 59 sessions before use_date through use_date and runs CDL3WHITESOLDIERS on them;
// a failed read returns quietly.
void select_by_tech_indicator(py::object self, py::object stock_code) {
  py::object date_end = self.attr("use_date");
  py::str date_start(session_offset_text(date_end, -59));
  auto read = glue::unpack_pair(self.attr("tabu").attr("getStockTradeDayInfoFq")(
      stock_code, "qfq", py::arg("date_start") = date_start, py::arg("date_end") = date_end));
  if (!truthy(read.first)) return;
  global("stockTechInd")(read.second, true).attr("CDL3WHITESOLDIERS")();
}

// Returns (true, {code, name, trigger_date}) when the indicator column equals 100 on a date after
// the session 5 before end_date; a failed read or no such date both give (false, {}).
py::tuple judge_single_stock(py::object self, py::object tech_name, py::object stock_code,
                             py::object stock_name, py::object start_date, py::object end_date,
                             py::object multi_type) {
  // Checked first, so an unknown name fails before any bars are read.
  const std::string method = checked_indicator(tech_name);
  const std::string mode =
      PyUnicode_Check(multi_type.ptr()) ? multi_type.cast<std::string>() : std::string();
  py::object tabu = self.attr("tabu");
  auto read = glue::unpack_pair(read_bars(mode, [&](const py::object &session) {
    py::dict kwargs(py::arg("date_start") = start_date, py::arg("date_end") = end_date);
    // The session key goes in only when read_bars hands one over.
    if (!session.is_none()) kwargs["session"] = session;
    return tabu.attr("getStockTradeDayInfoFq")(stock_code, "qfq", **kwargs);
  }));
  if (!truthy(read.first)) return py::make_tuple(false, py::dict());

  // The indicator frame comes in date order (stockTechInd sorts the bars).
  py::object df = global("stockTechInd")(read.second, false).attr(method.c_str())();
  // The comparison is strictly greater, so the session exactly 5 before end_date is not searched;
  // a hit must fall in the later ones.
  py::object near_datetime = global("pd").attr("Timestamp")(
      glue::utils().attr("sh_calendar").attr("session_offset")(end_date, -5));
  py::object hits = df[py::str("date")].attr("__gt__")(near_datetime)
                        .attr("__and__")(df[py::str(method)].attr("__eq__")(100));
  py::object dates = df[hits][py::str("date")];
  if (py::len(dates) == 0) return py::make_tuple(false, py::dict());
  // Hit dates become %Y%m%d texts joined by commas, oldest first since the frame is in date order.
  py::list texts = dates.attr("dt").attr("strftime")("%Y%m%d").attr("tolist")();
  return py::make_tuple(true, py::dict(py::arg("code") = stock_code, py::arg("name") = stock_name,
                                       py::arg("trigger_date") = py::str(",").attr("join")(texts)));
}

// Validates input_codes and tech_name before any work, lets frame.begin end the call early, then
// fans judgeSingleStockByTechIndicator out over the universe, keys the hits by name and stores
// them under the indicator's name.
py::object get_stock_by_tech_indicator(py::object self, py::object tech_name,
                                       py::object trade_day_len, py::object use_st_stock,
                                       py::object save_file_obj, py::object multi_type,
                                       py::object workers, py::object input_codes) {
  BuilderFrame::check_input_codes(input_codes);
  const std::string key = screened_indicator(tech_name);
  BuilderFrame frame(self, "getStockByTechIndicator");
  const bool save_file = truthy(save_file_obj);
  BuilderFrame::Opening opening;
  opening.tables = {"stock_trade_day"};
  opening.keys = {key};
  opening.order = BuilderFrame::Order::kStoredBeforeStorable;
  opening.text = ShortcutText::kScreen;
  opening.detail = key;
  // An early result is returned as is: no window, no fan-out and no store.
  if (auto early = frame.begin(save_file, opening)) return *early;
  Window window = frame.window(trade_day_len);
  py::list update_range = frame.universe(input_codes, Exclusions::standard(truthy(use_st_stock)));
  py::dict update_range_dict = frame.stock_names(update_range);
  std::string desc_name = joined_text({py::str(frame.fun_name() + "-"), tech_name, py::str(": "),
                                       multi_type});
  // desc_name only labels progress; mode decides whether any per-stock work runs.
  const std::string mode = joined_text({py::str(""), multi_type});
  // Any other text runs no per-stock work.
  std::vector<py::object> pairs;
  if (BuilderFrame::is_multi_type(mode)) {
    pairs = frame.fan_out("judgeSingleStockByTechIndicator", update_range_dict, mode, workers,
                          desc_name, [&](const py::handle &code, const py::handle &name) {
                            // The tuple follows judgeSingleStockByTechIndicator's order after
                            // self; multi_type goes on as passed, not as the joined mode.
                            return py::make_tuple(tech_name, code, name, window.start_date,
                                                  window.end_date, multi_type);
                          });
  }
  py::object stock_tmp =
      BuilderFrame::record_frame({"code", "name", "trigger_date"}, BuilderFrame::hits_only(pairs));
  stock_tmp.attr("set_index")(py::arg("keys") = "name", py::arg("inplace") = true);
  // save_file is handed on; the table goes under the indicator's name with day_len and an updated
  // flag.
  frame.store_tables(save_file, {{key, stock_tmp}},
                     {{"day_len", trade_day_len}, {"updated", py::bool_(true)}}, /*warn_names=*/false);
  return stock_tmp;
}

}  // namespace

// getStockByTechIndicator defaults to trade_day_len 60, threads and 12 workers;
// judgeSingleStockByTechIndicator to single.
void register_technicalSelvane(py::module_ &m, py::object cls) {
  (void)m;
  glue::def_method(cls, "__init__", &technical_init, py::arg("save_json") = false);
  glue::def_method(cls, "selectByTechIndicator", &select_by_tech_indicator,
                   py::arg("stock_code") = "300416");
  glue::def_method(cls, "judgeSingleStockByTechIndicator", &judge_single_stock,
                   py::arg("tech_name"), py::arg("stock_code"), py::arg("stock_name"),
                   py::arg("start_date"), py::arg("end_date"), py::arg("multi_type") = "single");
  glue::def_method(cls, "getStockByTechIndicator", &get_stock_by_tech_indicator,
                   py::arg("tech_name"), py::arg("trade_day_len") = 60,
                   py::arg("use_st_stock") = false, py::arg("save_file") = false,
                   py::arg("multi_type") = "thread", py::arg("workers") = 12,
                   py::arg("input_codes") = py::none());
  annotate(cls, "getStockByTechIndicator",
           py::dict(py::arg("input_codes") = py::module_::import("builtins").attr("list")));
}

}  // namespace quorvel::selvane
