// isUpLimit / isDownLimit: the price tests themselves are the kernel's.
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "kernels/limits.hpp"
#include "selvane/core/limit_tests.hpp"
#include "selvane/core/selvane.hpp"

namespace quorvel::selvane {

namespace {

// A price as a double, refusing what round() would refuse (None with
// round()'s own words).
double price(const py::handle &value) {
  // None is refused with the words round() uses. Any other value goes through glue::as_double.
  if (value.is_none()) throw py::type_error("type NoneType doesn't define __round__ method");
  return glue::as_double(value);
}

}  // namespace

double limit_ratio(const py::object &self, const py::object &stock_code, py::object stock_name) {
  // The default "0" means the name is looked up by code. Any other value is passed on as given.
  if (stock_name.equal(py::str("0"))) stock_name = self.attr("getStockNameByCode")(stock_code);
  // The ratio goes through price(), so a None from getStockLimitUp is refused like a None price.
  return price(glue::utils().attr("getStockLimitUp")(stock_code, stock_name));
}

namespace {

bool is_up_limit(py::object self, py::object stock_code, py::object close, py::object pre_close,
                 py::object stock_name) {
  const double ratio = limit_ratio(self, stock_code, stock_name);
  // The ratio is looked up before the prices are converted, so a lookup error is raised ahead of a
  // bad close or pre_close.
  return kernels::is_up_limit(price(close), price(pre_close), ratio);
}

bool is_down_limit(py::object self, py::object stock_code, py::object close, py::object pre_close,
                   py::object stock_name) {
  const double ratio = limit_ratio(self, stock_code, stock_name);
  return kernels::is_down_limit(price(close), price(pre_close), ratio);
}

}  // namespace

void register_limit_tests(py::object cls) {
  // The stock_name default of "0" makes both tests look the name up themselves.
  glue::def_method(cls, "isUpLimit", &is_up_limit, py::arg("stock_code"), py::arg("close"),
                   py::arg("pre_close"), py::arg("stock_name") = "0");
  glue::def_method(cls, "isDownLimit", &is_down_limit, py::arg("stock_code"), py::arg("close"),
                   py::arg("pre_close"), py::arg("stock_name") = "0");
}

}  // namespace quorvel::selvane
