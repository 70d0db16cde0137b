// financialSelvane: stocks whose financial-report figures lie in given ranges,
// for one report period or for several at once.
#include <string>

#include "glue/args.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "selvane/core/builder.hpp"
#include "selvane/core/classes.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/screens/common.hpp"
#include "selvane/core/selvane.hpp"

namespace quorvel::selvane {

namespace {

using namespace screen;

// The result key a screen stores under and the models table it queries, chosen together by
// mode_of.
struct Mode {
  std::string strategy_key_name;
  std::string table;
};

Mode mode_of(const py::handle &financial_mode) {
  // Only the exact string "quarter" picks the quarter table; any other value, misspellings
  // included, falls to the report table.
  if (py::str("quarter").equal(financial_mode)) {
    return {"financial_quarter_selection", "stock_financial_quarter"};
  }
  return {"financial_report_selection", "stock_financial_report"};
}

// A tuple is no list here, so a (low, high) tuple in a filter is compared for equality rather than
// as a range.
bool is_list(const py::handle &value) { return PyList_Check(value.ptr()); }

void financial_init(py::object self, py::object save_json) {
  init_next(module(), "financialSelvane", self, save_json);
  self.attr("checkDatabaseTableUpdate")();
  glue::print("financialSelvane.__init__");
}

// The column of the table class a filter key names.  Only columns of the
// table may be named: the key picks an attribute of a database class, which
// must not reach its other attributes (metadata, registry, methods).
py::object filter_column(const py::object &table_class, const Mode &mode, const py::handle &key) {
  // A key that is not a str, or not a column name of the mapped table, raises AttributeError
  // before any query is built.
  py::object columns = table_class.attr("__table__").attr("columns").attr("keys")();
  if (!PyUnicode_Check(key.ptr()) || !contains(columns, key)) {
    throw py::attribute_error("filter_dict key " + py::repr(key).cast<std::string>() +
                              " is no column of table " + mode.table);
  }
  return table_class.attr(key);
}

py::object get_stock_by_financial_data(py::object self, py::object financial_mode,
                                       py::object filter_dict, py::object use_st_stock,
                                       py::object save_file_obj, py::object input_codes) {
  BuilderFrame::check_input_codes(input_codes);
  // Without a filter the screen asks for report date 2024-06-30, revenue and recurring-profit
  // growth above 50 and 25 and gross margin above 10; a given filter must carry report_date
  // (KeyError otherwise) as one value, since several dates belong to getStockMultiFinancialData.
  if (filter_dict.is_none()) {
    filter_dict = growth_filter(date_of(2024, 6, 30), 50.0, 25.0, 10.0);
  } else if (is_list(filter_dict[py::str("report_date")])) {
    throw py::value_error("filter_dict['report_date'] should not be a list.");
  }
  const Mode mode = mode_of(financial_mode);
  BuilderFrame frame(self, "getStockByFinancialData");
  const bool save_file = truthy(save_file_obj);
  BuilderFrame::Opening opening;
  opening.tables = {mode.table};
  opening.keys = {mode.strategy_key_name};
  opening.order = BuilderFrame::Order::kStoredBeforeStorable;
  opening.text = ShortcutText::kScreen;
  opening.detail = text_of(financial_mode);
  // When begin gives a value, it is returned as it is and no query runs; otherwise the screen is
  // built and stored under the mode's key at the end.
  if (auto early = frame.begin(save_file, opening)) return *early;

  py::module_ utils = glue::utils();
  py::object negative = utils.attr("negative_infinity");
  py::object positive = utils.attr("positive_infinity");
  py::object table_class = glue::models().attr(mode.table.c_str());
  py::list filter_list;
  py::list col_list(py::make_tuple("code", "name"));
  // Each key adds its column to the output and one or two conditions: a list [low, high] gives
  // column > low and column < high, both strict, and an infinity bound adds nothing, so [25, inf]
  // yields only column > 25; any other value gives column == value.
  for (auto item : py::reinterpret_borrow<py::dict>(filter_dict.attr("copy")())) {
    py::object column = filter_column(table_class, mode, item.first);
    // A filter on code or name keeps one column of that name.
    if (!contains(col_list, item.first)) col_list.append(item.first);
    py::object value = py::reinterpret_borrow<py::object>(item.second);
    if (is_list(value)) {
      py::object low = value[py::int_(0)];
      if (!low.equal(negative)) filter_list.append(column.attr("__gt__")(low));
      py::object high = value[py::int_(1)];
      if (!high.equal(positive)) filter_list.append(column.attr("__lt__")(high));
    } else {
      filter_list.append(column.attr("__eq__")(value));
    }
  }
  py::object session = glue::models().attr("session");
  py::object sql_query =
      session.attr("query")(table_class).attr("filter")(global("and_")(*filter_list));
  py::object stock_tmp = global("pd").attr("read_sql")(sql_query.attr("statement"),
                                                        session.attr("bind"))[col_list];
  // Delisting and suspended codes are always dropped, ST codes unless use_st_stock is true.
  Exclusions sets{true, false, true, !truthy(use_st_stock)};
  stock_tmp = drop_codes(stock_tmp, excluded(self, sets));
  // None or an empty input_codes keeps every code.
  if (!input_codes.is_none() && truthy(input_codes)) stock_tmp = keep_codes(stock_tmp, input_codes);
  // Indexed by stock name, so to_dict maps each column to {name: value}.
  stock_tmp = stock_tmp.attr("set_index")(py::arg("keys") = "name");
  frame.store(save_file, {{mode.strategy_key_name,
                           BuilderFrame::with_meta(stock_tmp.attr("to_dict")(),
                                                   {{"updated", py::bool_(true)}})}});
  return stock_tmp;
}

py::object get_stock_multi_financial_data(py::object self, py::object financial_mode,
                                          py::object filter_dict, py::object use_st_stock,
                                          py::object save_file_obj, py::object input_codes) {
  // input_codes is checked here as well, before any delegation.
  BuilderFrame::check_input_codes(input_codes);
  if (filter_dict.is_none()) {
    py::list dates(py::make_tuple(date_of(2024, 6, 30), date_of(2024, 3, 31), date_of(2023, 12, 31)));
    filter_dict = growth_filter(dates, 100.0, 100.0, 10.0);
  }
  // report_date must be a non-empty list; a single date hands the whole call, storing included, to
  // getStockByFinancialData under its own key.
  py::object report_dates = filter_dict[py::str("report_date")];
  if (!is_list(report_dates)) {
    throw py::value_error("filter_dict['report_date'] should be a list.");
  }
  if (py::len(report_dates) == 0) {
    throw py::value_error("filter_dict['report_date'] should not be an empty list.");
  }
  py::object screen = self.attr("getStockByFinancialData");
  if (py::len(report_dates) == 1) {
    py::dict item = py::reinterpret_borrow<py::dict>(filter_dict.attr("copy")());
    item["report_date"] = report_dates[py::int_(0)];
    return screen(financial_mode, item, use_st_stock, save_file_obj, input_codes);
  }

  // Several dates: each date's screen neither stores nor serves a stored
  // entry (they would all share one key); the joined table is stored once.
  const bool save_file = truthy(save_file_obj);
  BuilderFrame frame(self, "getStockMultiFinancialData");
  // The storing check runs before any date is screened.
  frame.require_storable(save_file);
  py::dict query_stock_df_dict;
  py::list suffixes;
  // A date listed twice is screened twice but kept once, as its key repeats; each key is '_' plus
  // the date as YYYYMMDD and later serves as a merge suffix.
  for (auto query_date : report_dates) {
    py::dict item = py::reinterpret_borrow<py::dict>(filter_dict.attr("copy")());
    item["report_date"] = query_date;
    py::str query_date_str("_" + glue::ymd(query_date));
    py::object stock_query_df = screen(financial_mode, item, use_st_stock, false, input_codes);
    // A date whose financial table is not updated ends the screen with its False.
    if (PyBool_Check(stock_query_df.ptr())) return py::bool_(false);
    query_stock_df_dict[query_date_str] = stock_query_df;
  }
  py::object merged_df;
  py::object date_str;
  // The dict keeps insertion order, so the first date's frame is the left side of every merge.
  for (auto item : query_stock_df_dict) {
    py::object key = py::reinterpret_borrow<py::object>(item.first);
    py::object value = py::reinterpret_borrow<py::object>(item.second);
    if (!merged_df) {
      merged_df = value;
      date_str = key;
      continue;
    }
    // Later frames lose code so it appears once; the inner merge on the name index keeps only
    // stocks passing every date, and shared columns take both dates' suffixes, e.g.
    // kf_net_profit_tb_20240630 and kf_net_profit_tb_20240331.
    value = value.attr("drop")(py::arg("columns") = "code");
    merged_df = global("pd").attr("merge")(merged_df, value, py::arg("how") = "inner",
                                           py::arg("left_index") = true,
                                           py::arg("right_index") = true,
                                           py::arg("suffixes") = py::make_tuple(date_str, key));
    date_str = key;
  }
  const Mode mode = mode_of(financial_mode);
  // The joined table is stored once, under the mode's key plus "_multi", apart from the
  // single-date key.
  frame.store(save_file, {{mode.strategy_key_name + "_multi",
                           BuilderFrame::with_meta(merged_df.attr("to_dict")(),
                                                   {{"updated", py::bool_(true)}})}});
  return merged_df;
}

}  // namespace

void register_financialSelvane(py::module_ &m, py::object cls) {
  (void)m;
  py::object list_type = py::module_::import("builtins").attr("list");
  glue::def_method(cls, "__init__", &financial_init, py::arg("save_json") = false);
  glue::def_method(cls, "getStockMultiFinancialData", &get_stock_multi_financial_data,
                   py::arg("financial_mode") = "quarter", py::arg("filter_dict") = py::none(),
                   py::arg("use_st_stock") = false, py::arg("save_file") = false,
                   py::arg("input_codes") = py::none());
  glue::def_method(cls, "getStockByFinancialData", &get_stock_by_financial_data,
                   py::arg("financial_mode") = "quarter", py::arg("filter_dict") = py::none(),
                   py::arg("use_st_stock") = false, py::arg("save_file") = false,
                   py::arg("input_codes") = py::none());
  for (const char *name : {"getStockMultiFinancialData", "getStockByFinancialData"}) {
    // Both methods advertise input_codes as list in their annotations.
    annotate(cls, name, py::dict(py::arg("input_codes") = list_type));
  }
}

}  // namespace quorvel::selvane
