// Stock status sets: new, ST and delisting stocks.
#include "glue/args.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"

namespace quorvel::selvane {

namespace {

// The window covers n sessions ending at use_date. With new_thr 90, session_offset gets -89, so
// the span holds 90 sessions counting use_date. The result maps code to name for the
// stock_basic_info rows in that span.
py::object get_all_new_stock(py::object self, py::object new_thr) {
  long long n = glue::require_int(new_thr, "new_thr");
  py::object use_date = self.attr("use_date");
  // An invalid use_date fails here, before any table is read.
  py::object window_end = parse_trade_date(use_date);
  py::object window_start =
      glue::utils().attr("sh_calendar").attr("session_offset")(use_date, py::int_(-(n - 1)));
  py::object rows = self.attr("tabu").attr("loadTableContentByDate")("stock_basic_info",
                                                                     window_start, window_end);
  return rows.attr("set_index")("code")[py::str("name")].attr("to_dict")();
}

bool is_new_stock(py::object self, py::object stock_code, py::object new_thr) {
  glue::require_str(stock_code, "stock_code");
  glue::require_int(new_thr, "new_thr");
  // Called once per stock by the screens: the attribute names are interned.
  py::handle dict_name = QUORVEL_NAME("new_stock_dict");
  // The dict is built on the first call and kept on the object. While it is non-empty, later calls
  // ignore their new_thr; an empty dict is rebuilt on every call.
  if (!truthy(self.attr(dict_name))) {
    glue::set_attr(self, dict_name, self.attr(QUORVEL_NAME("getAllNewStock"))(new_thr));
  }
  return contains(self.attr(dict_name), stock_code);
}

// The name a tag stands for: a tag that begins with a digit is a code.
py::object resolve_name(const py::object &self, const py::object &stock_tag) {
  // A tag such as "600000" starts with a digit and is looked up as a code. A tag like "ST abc" is
  // used as the name itself.
  if (truthy(glue::utils().attr("startWithDigit")(stock_tag))) {
    return self.attr("getStockNameByCode")(stock_tag);
  }
  return stock_tag;
}

bool is_st_stock(py::object self, py::object stock_tag) {
  // This is a substring test, so any name containing ST counts, "*ST" names included.
  return contains(resolve_name(self, stock_tag), py::str("ST"));
}

bool is_delist_stock(py::object self, py::object stock_tag) {
  glue::require_str(stock_tag, "stock_tag");
  py::object name = resolve_name(self, stock_tag);
  // Both are substring tests on the resolved name, so any name containing 退 passes.
  return contains(name, py::str("退市")) || contains(name, py::str("退"));
}

// {code: name} of the rows of stock_simple_info whose name passes `test`,
// in table order (a repeated code keeps its first place and its last name).
py::dict stocks_whose_name(const py::object &self, const char *test) {
  // The whole table is read, and the test is fetched from self by name. An override on the class
  // or the object is therefore the one called for each row.
  py::object table = self.attr("tabu").attr("loadTable")("stock_simple_info");
  py::list codes = table[py::str("code")].attr("tolist")();
  py::list names = table[py::str("name")].attr("tolist")();
  py::object name_test = self.attr(test);
  py::dict out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (truthy(name_test(names[i]))) out[codes[i]] = names[i];
  }
  return out;
}

py::dict get_all_st_stock(py::object self) { return stocks_whose_name(self, "isStStock"); }
py::dict get_all_delist_stock(py::object self) { return stocks_whose_name(self, "isDelistStock"); }

}  // namespace

// Each annotate call reads the function from cls.__dict__, so it must come after the def_method
// that puts it there. Both new_thr defaults are 90.
void register_status_sets(py::object cls) {
  glue::def_method(cls, "getAllDelistStock", &get_all_delist_stock);
  glue::def_method(cls, "getAllStStock", &get_all_st_stock);
  glue::def_method(cls, "getAllNewStock", &get_all_new_stock, py::arg("new_thr") = 90);
  glue::def_method(cls, "isNewStock", &is_new_stock, py::arg("stock_code"),
                   py::arg("new_thr") = 90);
  glue::def_method(cls, "isDelistStock", &is_delist_stock, py::arg("stock_tag"));
  glue::def_method(cls, "isStStock", &is_st_stock, py::arg("stock_tag"));
  py::module_ builtins = py::module_::import("builtins");
  py::object str_type = builtins.attr("str"), int_type = builtins.attr("int");
  annotate(cls, "getAllNewStock", py::dict(py::arg("new_thr") = int_type));
  annotate(cls, "isNewStock",
           py::dict(py::arg("stock_code") = str_type, py::arg("new_thr") = int_type));
  annotate(cls, "isDelistStock", py::dict(py::arg("stock_tag") = str_type));
}

}  // namespace quorvel::selvane
