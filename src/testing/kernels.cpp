// adjust_batch: the price-adjustment kernel over many stocks at once, on plain
// arrays, for the kernel's checks and benchmarks.
#include <pybind11/numpy.h>

#include <cstdint>
#include <string>

#include "glue/pyfunction.hpp"
#include "kernels/adjust.hpp"
#include "testing/testing.hpp"

namespace quorvel::testing {

namespace {

namespace k = quorvel::kernels;

using i64_array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using f64_array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using offsets_array = py::array_t<std::size_t, py::array::c_style | py::array::forcecast>;

py::tuple four_columns(py::ssize_t n, k::AdjustedColumns &cols) {
  py::array_t<double> a(n), b(n), c(n), d(n);
  cols = {a.mutable_data(), b.mutable_data(), c.mutable_data(), d.mutable_data()};
  return py::make_tuple(a, b, c, d);
}

py::dict adjust_batch(const std::string &fq, i64_array bar_dates, f64_array open, f64_array high,
                      f64_array low, f64_array close, offsets_array bar_offsets,
                      i64_array factor_dates, f64_array qfq, f64_array hfq,
                      offsets_array factor_offsets, unsigned threads) {
  if (fq != "qfq" && fq != "hfq" && fq != "all") throw py::value_error("fq must be 'qfq', 'hfq' or 'all'");
  const py::ssize_t n = bar_dates.size();
  if (open.size() != n || high.size() != n || low.size() != n || close.size() != n)
    throw py::value_error("price columns and dates differ in length");
  if (qfq.size() != factor_dates.size() || hfq.size() != factor_dates.size())
    throw py::value_error("factor columns differ in length");
  if (bar_offsets.size() < 1 || bar_offsets.size() != factor_offsets.size())
    throw py::value_error("offsets must have one entry per stock plus one");
  const std::size_t stocks = static_cast<std::size_t>(bar_offsets.size() - 1);
  const std::size_t *bo = bar_offsets.data();
  const std::size_t *fo = factor_offsets.data();
  for (std::size_t s = 0; s < stocks; ++s) {
    if (bo[s] > bo[s + 1] || fo[s] > fo[s + 1]) throw py::value_error("offsets must not decrease");
  }
  if (bo[stocks] > static_cast<std::size_t>(n) ||
      fo[stocks] > static_cast<std::size_t>(factor_dates.size()))
    throw py::value_error("offsets run past the arrays");

  const k::AdjustMode mode = fq == "qfq"   ? k::AdjustMode::Forward
                             : fq == "hfq" ? k::AdjustMode::Backward
                                           : k::AdjustMode::Both;
  py::dict out;
  k::AdjustedColumns back, fwd;
  if (mode != k::AdjustMode::Forward) out["hfq"] = four_columns(n, back);
  if (mode != k::AdjustMode::Backward) out["qfq"] = four_columns(n, fwd);
  const k::PriceColumns prices{open.data(), high.data(), low.data(), close.data()};
  const k::FactorRows rows{factor_dates.data(), qfq.data(), hfq.data(),
                           static_cast<std::size_t>(factor_dates.size())};
  std::size_t failed;
  {
    py::gil_scoped_release unlocked;
    failed = k::adjust_prices_batch(mode, bar_dates.data(), prices, bo, rows, fo, stocks, back,
                                    fwd, threads);
  }
  out["failed"] = failed;
  return out;
}

}  // namespace

void register_kernel_hooks(py::module_ &m) {
  glue::def_pyfunction(
      m, "adjust_batch",
      "Adjusts the bars of many stocks in one kernel call: stock s owns bars\n"
      "[bar_offsets[s], bar_offsets[s+1]) and factor rows [factor_offsets[s],\n"
      "factor_offsets[s+1]).  Returns {'hfq': (open, high, low, close), 'qfq': (...),\n"
      "'failed': n} with the sets that fq asks for.  threads=0: one per core.",
      py::dict(), &adjust_batch, py::arg("fq"), py::arg("bar_dates"), py::arg("open"),
      py::arg("high"), py::arg("low"), py::arg("close"), py::arg("bar_offsets"),
      py::arg("factor_dates"), py::arg("qfq"), py::arg("hfq"), py::arg("factor_offsets"),
      py::arg("threads") = 1u);
}

}  // namespace quorvel::testing
