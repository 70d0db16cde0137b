#include <doctest/doctest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "kernels/character.hpp"

using quorvel::kernels::numpy_sum;
using quorvel::kernels::stock_property;

TEST_CASE("numpy_sum adds in numpy's pairwise blocks") {
  // 0.1 ten times: a plain left-to-right loop gives 0.9999999999999999, the
  // eight-lane block gives 1.0 (numpy's answer).
  std::vector<double> tenth(10, 0.1);
  CHECK(numpy_sum(tenth.data(), tenth.size()) == 1.0);
  // Seven values still go left to right.
  std::vector<double> seven(7, 0.1);
  double plain = 0.0;
  for (double v : seven) plain += v;
  CHECK(numpy_sum(seven.data(), seven.size()) == plain);
  // NaN counts as 0.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> with_nan = {1.5, nan, 2.5};
  CHECK(numpy_sum(with_nan.data(), with_nan.size()) == 4.0);
  CHECK(numpy_sum(nullptr, 0) == 0.0);
  // Above one block the halves are split at a multiple of eight.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1000.0);
  std::vector<double> many(300);
  for (double &v : many) v = u(rng);
  const double whole = numpy_sum(many.data(), many.size());
  CHECK(whole == numpy_sum(many.data(), 144) + numpy_sum(many.data() + 144, 156));
}

TEST_CASE("stock_property: limit-up days and the mean amplitude") {
  // Previous closes 10, 0 (taken as the close), 11; ratio 10 %.
  const std::vector<double> close = {11.0, 12.0, 12.1};
  const std::vector<double> pre = {10.0, 0.0, 11.0};
  const std::vector<double> high = {11.0, 12.5, 12.1};
  const std::vector<double> low = {10.0, 11.5, 11.0};
  auto p = stock_property(close.data(), pre.data(), high.data(), low.data(), 3, 0.1);
  CHECK(p.up_limit_times == 2);  // 11.0 = 10 * 1.1 and 12.1 = 11 * 1.1; 12 vs 13.2 is not
  const double expected =
      (((11.0 - 10.0) / 10.0 * 100.0 + (12.5 - 11.5) / 12.0 * 100.0) + (12.1 - 11.0) / 11.0 * 100.0) /
      3.0;
  CHECK(p.average_amplitude == expected);
  // Two finite amplitudes near 1e308 whose sum overflows: the mean is still
  // finite, the sum of each one's third.
  const std::vector<double> wide_close = {100.0, 100.0, 100.0};
  const std::vector<double> wide_pre = {100.0, 100.0, 100.0};
  const std::vector<double> wide_high = {1e308, 1e308, 100.0};
  const std::vector<double> wide_low = {0.0, 0.0, 100.0};
  auto wide = stock_property(wide_close.data(), wide_pre.data(), wide_high.data(), wide_low.data(), 3,
                             0.1);
  const double a = (1e308 - 0.0) / 100.0 * 100.0;
  REQUIRE(std::isfinite(a));
  REQUIRE_FALSE(std::isfinite(a + a));
  CHECK(wide.average_amplitude == ((0.0 + a / 3.0) + a / 3.0) + 0.0 / 3.0);
  auto none = stock_property(nullptr, nullptr, nullptr, nullptr, 0, 0.1);
  CHECK(none.up_limit_times == 0);
  CHECK(none.average_amplitude == 0.0);
}

TEST_CASE("amplitude: one bar's range over its previous close, and when it overflows") {
  using quorvel::kernels::amplitude;
  using quorvel::kernels::amplitudes;
  struct Case {
    double high, low, close, pre_close;
    double expected;  // NaN: not a finite number
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {11.0, 10.0, 11.0, 10.0, (11.0 - 10.0) / 10.0 * 100.0},
      // no previous close: the bar's own close divides
      {12.5, 11.5, 12.0, 0.0, (12.5 - 11.5) / 12.0 * 100.0},
      // finite figures whose amplitude overflows
      {1e308, 10.0, 11.0, 10.0, nan},
      {10.0, 1e308, 11.0, 10.0, nan},
      {11.0, 10.0, 11.0, 5e-324, nan},
      {11.0, 10.0, 5e-324, 0.0, nan},
  };
  std::vector<double> high, low, close, pre;
  for (const auto &c : cases) {
    CAPTURE(c.high);
    CAPTURE(c.low);
    CAPTURE(c.pre_close);
    const double a = amplitude(c.high, c.low, c.close, c.pre_close);
    if (std::isnan(c.expected)) {
      CHECK_FALSE(std::isfinite(a));
    } else {
      CHECK(a == c.expected);
    }
    high.push_back(c.high);
    low.push_back(c.low);
    close.push_back(c.close);
    pre.push_back(c.pre_close);
  }
  // The per-bar loop gives the same values bit for bit.
  std::vector<double> out(cases.size());
  amplitudes(high.data(), low.data(), close.data(), pre.data(), cases.size(), out.data());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const double one = amplitude(high[i], low[i], close[i], pre[i]);
    CHECK((out[i] == one || (std::isnan(out[i]) && std::isnan(one))));
  }
}
