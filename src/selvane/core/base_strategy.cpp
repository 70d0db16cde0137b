// baseStrategy: the constructor, its pickling hooks and the stock-name lookup.
#include <string>

#include "glue/args.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"

namespace quorvel::selvane {

namespace {

py::dict exclude_concepts() {
  py::dict d;
  d["BK1050"] = "昨日涨停_含一字";
  d["BK0815"] = "昨日涨停";
  d["BK1051"] = "昨日连板_含一字";
  d["BK0816"] = "昨日连板";
  d["BK0817"] = "昨日触板";
  return d;
}

py::dict exclude_indexes() {
  // The B of the first and the last name is the full-width letter.
  py::dict d;
  d["1.000003"] = "Ｂ股指数";
  d["1.000012"] = "国债指数";
  d["1.000013"] = "企债指数";
  d["0.399003"] = "成份Ｂ指";
  return d;
}

void base_strategy_init(py::object self, py::object save_json, py::object strategy_date) {
  glue::require_str(strategy_date, "strategy_date");
  py::module_ utils = glue::utils();

  py::object tabu = global("tabu").attr("tabulon")();
  glue::set_attr(self, "tabu", tabu);
  glue::set_attr(self, "stock_code_name", tabu.attr("getStockSimpleInfo")());
  glue::set_attr(self, "stock_code_name_all",
                 tabu.attr("getStockSimpleInfo")(py::arg("mode") = "all"));

  glue::set_attr(self, "use_date", strategy_date);
  glue::set_attr(self, "use_datetime", parse_trade_date(self.attr("use_date")));
  glue::set_attr(self, "save_json", save_json);
  glue::set_attr(self, "use_st_stock", py::bool_(false));
  glue::set_attr(self, "exclude_concepts", exclude_concepts());
  glue::set_attr(self, "exclude_indexes", exclude_indexes());

  glue::set_attr(self, "new_stock_dict", self.attr("getAllNewStock")(py::arg("new_thr") = 60));
  glue::set_attr(self, "st_stock_dict", self.attr("getAllStStock")());
  glue::set_attr(self, "delist_stock_dict", self.attr("getAllDelistStock")());
  glue::set_attr(self, "suspended_stock_list", utils.attr("getSuspendedStocks")());

  glue::set_attr(self, "strategy_json", py::dict());
  glue::set_attr(self, "has_strategy_file", py::bool_(false));
  if (truthy(save_json)) {
    // use_date has parsed as a date above, so it can name a file.
    load_strategy_log(self, self.attr("use_date"));
    py::object log = self.attr("strategy_json");
    if (!contains(log, py::str("updated"))) {
      // A default, not a result: the log's own value wins when another
      // writer stores one before this object writes the log.
      if (py::hasattr(log, "set_default")) log.attr("set_default")(py::str("updated"), py::bool_(false));
      else log[py::str("updated")] = py::bool_(false);
    }
  }

  glue::set_attr(self, "non_serializable_attrs", utils.attr("check_serializability")(self));
  py::object non_serializable = self.attr("non_serializable_attrs");
  if (truthy(non_serializable)) glue::print("baseStrategy 不可序列化的属性:", non_serializable);
  glue::print("baseStrategy.__init__");
}

py::object getstate(py::object self) {
  // Every attribute travels, the database object included (it drops and
  // reopens its own cursor).
  return self.attr("__dict__").attr("copy")();
}

void setstate(py::object self, py::object state) {
  self.attr("__dict__").attr("update")(state);
}

// First row of the all-stocks frame whose code equals `code`, or -1.  The
// column is scanned in place (one comparison per row) rather than through a
// boolean mask, because the limit tests call this once per daily bar.
py::ssize_t first_row_of(const py::object &frame, const py::object &code) {
  py::object column = frame[py::str("code")];
  py::array values = py::array::ensure(column.attr("to_numpy")());
  if (values && values.dtype().kind() == 'O' && values.ndim() == 1) {
    const py::ssize_t n = values.shape(0);
    const py::ssize_t stride = values.strides(0) / static_cast<py::ssize_t>(sizeof(PyObject *));
    auto *items = static_cast<PyObject *const *>(values.data());
    for (py::ssize_t i = 0; i < n; ++i) {
      int eq = PyObject_RichCompareBool(items[i * stride], code.ptr(), Py_EQ);
      if (eq < 0) throw py::error_already_set();
      if (eq) return i;
    }
    return -1;
  }
  // Other column types: the same test through pandas.
  py::object hits = column.attr("__eq__")(code).attr("to_numpy")();
  py::object nonzero = py::module_::import("numpy").attr("flatnonzero")(hits);
  if (py::len(nonzero) == 0) return -1;
  return nonzero[py::int_(0)].cast<py::ssize_t>();
}

py::object get_stock_name_by_code(py::object self, py::object stock_code) {
  glue::require_str(stock_code, "stock_code");
  py::object frame = self.attr("stock_code_name_all");
  py::ssize_t row = first_row_of(frame, stock_code);
  if (row >= 0) {
    py::object name = frame[py::str("name")].attr("iloc")[py::int_(row)];
    if (PyUnicode_Check(name.ptr()) && PyUnicode_GetLength(name.ptr()) > 0) return name;
  }
  glue::log_error("cant get stock name for " + stock_code.cast<std::string>() + ".");
  return stock_code;
}

// The constructor's default trade date is utils.latest_trade_day, which may
// take the trading calendar to find: an import of the module does not pay for
// it.  Until the first object made without a date it is `...`; that object
// reads it, and it stays the constructor's default from then on.
py::object settle_default_date(const py::object &init_function) {
  py::object latest = glue::utils().attr("latest_trade_day");
  if (!latest.is_none() && !PyUnicode_CheckExact(latest.ptr())) {
    std::string type_name = Py_TYPE(latest.ptr())->tp_name;
    if (type_name.size() > 200) type_name.resize(200);
    throw py::type_error("Expected str, got " + type_name);
  }
  py::tuple defaults = init_function.attr("__defaults__");
  init_function.attr("__defaults__") = py::make_tuple(defaults[0], latest);
  return latest;
}

}  // namespace

void register_base_object(py::object cls) {
  glue::def_method(
      cls, "__init__",
      [cls](py::object self, py::object save_json, py::object strategy_date) {
        if (strategy_date.is(py::ellipsis())) strategy_date = settle_default_date(cls.attr("__init__"));
        base_strategy_init(self, save_json, strategy_date);
      },
      py::arg("save_json") = true, py::arg("strategy_date") = py::ellipsis());
  glue::def_method(cls, "__getstate__", &getstate);
  glue::def_method(cls, "__setstate__", &setstate, py::arg("state"));
  py::object str_type = py::module_::import("builtins").attr("str");
  annotate(cls, "__init__", py::dict(py::arg("strategy_date") = str_type));
}

void register_name_lookup(py::object cls) {
  glue::def_method(cls, "getStockNameByCode", &get_stock_name_by_code, py::arg("stock_code"));
  py::object str_type = py::module_::import("builtins").attr("str");
  annotate(cls, "getStockNameByCode",
           py::dict(py::arg("stock_code") = str_type, py::arg("return") = str_type));
}

void register_baseStrategy(py::module_ &m, py::object cls) {
  (void)m;
  register_base_object(cls);
  register_strategy_log(cls);
  register_name_lookup(cls);
  register_status_sets(cls);
  register_limit_tests(cls);
  register_list_helpers(cls);
}

}  // namespace quorvel::selvane
