// tamselSelectStrategy: the composite strategy.  Chains the board,
// membership, turnover and financial screens with the publication tables
// into shareholder-count tables of candidate stocks.
#include <string>

#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "selvane/core/classes.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/screens/common.hpp"
#include "selvane/core/selvane.hpp"

namespace quorvel::selvane {

namespace {

using namespace screen;

constexpr const char *kEmpty = "intersect_stock_list is empty";

py::list text_list(std::initializer_list<const char *> items) {
  py::list out;
  for (const char *s : items) out.append(s);
  return out;
}

// The shareholder-count table of no stock, with the limit-up column the board
// methods add: what they give when no member qualifies.
py::object empty_board_table() {
  return empty_name_table({"name", "code", "date", "holder_num", "avg_amount_pa", "decrease_ratio",
                           "num_quantile", "upLimit_times"});
}

bool is_false(const py::handle &value) { return PyBool_Check(value.ptr()) && !truthy(value); }

py::object hold_number_table(const py::object &self, double quantile_tr, const py::list &codes) {
  return self.attr("getStockHoldNumberChangeTable")(
      py::arg("day_len") = 252, py::arg("new_date_len") = 100, py::arg("quantile_tr") = quantile_tr,
      py::arg("save_file") = false, py::arg("input_codes") = codes);
}

void composite_init(py::object self, py::object save_json) {
  init_next(module(), "tamselSelectStrategy", self, save_json);
  glue::print("tamselSelectStrategy.__init__");
}

py::object get_potential_limit_up_stock_near_day(py::object self, py::object near_day) {
  (void)near_day;  // the window is fixed by the screens below
  // Candidates: the growth-board codes, each once.
  py::object marker_stock_list = self.attr("selectByMarket")(text_list({"创业板"}));
  py::list intersect_stock_list = self.attr("listIntersection")(marker_stock_list);
  if (py::len(intersect_stock_list) == 0) throw py::value_error(kEmpty);

  py::list traded;
  py::object is_low = self.attr("isLowAmountStock");
  for (auto code : intersect_stock_list) {
    if (!truthy(is_low(code))) traded.append(code);
  }
  // An empty list would mean "no restriction" to the financial screen: the
  // whole market would pass for these candidates.
  if (py::len(traded) == 0) throw py::value_error(kEmpty);

  py::list report_dates(py::make_tuple(date_of(2024, 6, 30), date_of(2024, 3, 31)));
  py::dict filter_dict = growth_filter(report_dates, 30.0, 30.0);
  py::object selection_df =
      self.attr("getStockMultiFinancialData")("quarter", filter_dict, false, false, traded);
  if (is_false(selection_df)) return selection_df;  // the financial table is not updated

  py::list codes = selection_df[py::str("code")].attr("tolist")();
  glue::print("getStockMultiFinancialData quarter: " + text_of(codes));
  if (py::len(codes) == 0) throw py::value_error(kEmpty);
  return hold_number_table(self, 0.3, codes);
}

// The members of the named boards that closed at the limit-up price in the
// last 50 sessions, as their shareholder-count table with their limit-up count.
py::object potential_board_stock(const py::object &self, py::object board_list,
                                 std::initializer_list<const char *> defaults,
                                 const char *member_lookup) {
  if (board_list.is_none()) board_list = text_list(defaults);
  py::list members = self.attr("tabu").attr(member_lookup)(board_list);
  // No member, or no member with a limit-up day: no stock, rather than the
  // whole market that an empty code list stands for in the builders.
  if (py::len(members) == 0) return empty_board_table();
  py::object property = self.attr("getStockProperty")(50, false, -1, false, "process",
                                                      py::arg("input_codes") = members);
  if (is_false(property)) return property;
  py::object top_up_limit = glue::unpack_pair(property).first;
  py::object name_up_limit_times = top_up_limit[py::str("upLimit_times")].attr("to_dict")();
  py::list limit_up_code_list = top_up_limit[py::str("code")].attr("tolist")();
  if (py::len(limit_up_code_list) == 0) return empty_board_table();

  py::object stock_hold_num_table = hold_number_table(self, 0.2, limit_up_code_list);
  if (is_false(stock_hold_num_table)) return stock_hold_num_table;
  glue::set_column(stock_hold_num_table, "upLimit_times",
                      stock_hold_num_table.attr("index").attr("map")(name_up_limit_times));
  return stock_hold_num_table;
}

py::object get_potential_concept_stock(py::object self, py::object concept_list) {
  return potential_board_stock(self, concept_list, {"DRG/DIP"}, "getConceptStockCodes");
}

py::object get_potential_industry_stock(py::object self, py::object industry_list) {
  return potential_board_stock(self, industry_list, {"能源金属", "光伏设备", "化学制药", "医疗服务"},
                               "getIndustryStockCodes");
}

constexpr const char *kNearDayDoc =
    "\n"
    "        获取最近near_day个交易日，涨停过，存在购买条件的股票\n"
    "        筛选条件：\n"
    "        1.股东人数\n"
    "        2.股票成交额\n"
    "\n"
    "        :param near_day:\n"
    "        :return:\n"
    "        ";

}  // namespace

void register_tamselSelectStrategy(py::module_ &m, py::object cls) {
  (void)m;
  glue::def_method(cls, "__init__", &composite_init, py::arg("save_json") = false);
  glue::def_method_doc(cls, "getPotentialLimitUpStockNearDay", kNearDayDoc,
                       &get_potential_limit_up_stock_near_day, py::arg("near_day") = 30);
  glue::def_method(cls, "getPotentialConceptStock", &get_potential_concept_stock,
                   py::arg("concept_list") = py::none());
  glue::def_method(cls, "getPotentialIndustryStock", &get_potential_industry_stock,
                   py::arg("industry_list") = py::none());
}

}  // namespace quorvel::selvane
