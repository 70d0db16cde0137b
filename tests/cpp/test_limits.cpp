/*
 * These tests check is_up_limit and is_down_limit, which decide whether a close sits at the price
 * limit set by the previous close and a ratio. They also check the array flag forms and the count
 * forms. The cases show that the close and the limit price are both rounded to cents, and that a
 * one-cent gap still counts. Only the binary value of the gap decides, so 0.009999999999999787
 * passes and 0.010000000000001563 fails. A NaN in either price never counts as a limit.
 */
#include <doctest/doctest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/limits.hpp"

using quorvel::kernels::count_down_limits;
using quorvel::kernels::count_up_limits;
using quorvel::kernels::down_limit_flags;
using quorvel::kernels::is_down_limit;
using quorvel::kernels::is_up_limit;
using quorvel::kernels::up_limit_flags;

namespace {

// up picks is_up_limit or is_down_limit, and expected is the answer that test must give.
struct LimitCase {
  bool up;
  double close;
  double pre_close;
  double ratio;
  bool expected;
};

}  // namespace

TEST_CASE("limit tests on the documented one-cent boundaries") {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Down limits use pre_close * (1 - ratio). For example, 10.00 * 0.9 gives 9.00 and 5.00 * 0.95
  // gives 4.75, so closes one cent either side of these still count.
  const LimitCase cases[] = {
      // ratio 0.1, previous close 10.00: 10.99 and 11.01 are 0.009999999999999787 away.
      {true, 11.00, 10.00, 0.1, true},
      {true, 10.99, 10.00, 0.1, true},
      {true, 11.01, 10.00, 0.1, true},
      {true, 10.98, 10.00, 0.1, false},
      // 11.01 * 1.1 = 12.111 -> 12.11
      {true, 12.11, 11.01, 0.1, true},
      {true, 12.10, 11.01, 0.1, true},
      {true, 12.12, 11.01, 0.1, true},
      {true, 12.09, 11.01, 0.1, false},
      // 18.18 * 1.1 = 19.998 -> 20.00; 20.01 and 19.99 are 0.010000000000001563 away.
      {true, 20.00, 18.18, 0.1, true},
      {true, 20.01, 18.18, 0.1, false},
      {true, 19.99, 18.18, 0.1, false},
      {false, 9.00, 10.00, 0.1, true},
      {false, 8.99, 10.00, 0.1, true},
      {false, 9.01, 10.00, 0.1, true},
      {false, 8.98, 10.00, 0.1, false},
      {false, 4.75, 5.00, 0.05, true},
      {false, 4.74, 5.00, 0.05, true},
      {false, 4.76, 5.00, 0.05, true},
      // A close off the cent grid is rounded first.
      {true, 10.996, 10.00, 0.1, true},
      {true, 12.00, 10.00, 0.2, true},
      {true, 13.00, 10.00, 0.3, true},
      {true, nan, 10.00, 0.1, false},
      {true, 11.00, nan, 0.1, false},
      {false, nan, 10.00, 0.1, false},
  };
  for (const auto &c : cases) {
    CAPTURE(c.up);
    CAPTURE(c.close);
    CAPTURE(c.pre_close);
    CAPTURE(c.ratio);
    // The same table covers both directions, and this line picks the test by the case's up flag.
    const bool got = c.up ? is_up_limit(c.close, c.pre_close, c.ratio)
                          : is_down_limit(c.close, c.pre_close, c.ratio);
    CHECK(got == c.expected);
  }
}

// Each close here lies exactly one cent from its rounded limit price, so every expected value
// depends only on whether the binary difference is at most 0.01.
TEST_CASE("limit tests agree with Python on closes one cent from the limit price") {
  // Generated with Python: abs(round(c, 2) - round(p * (1 +/- r), 2)) <= 0.01
  // for closes exactly one cent above or below the rounded limit price, where
  // only the binary value of the difference decides.
  const LimitCase cases[] = {
    {true, 234.53, 213.22, 0.1, true},
    {true, 50.88, 48.47, 0.05, true},
    {true, 366.92, 333.55, 0.1, true},
    {true, 288.81, 275.05, 0.05, true},
    {false, 37.73, 39.73, 0.05, false},
    {true, 492.96, 379.21, 0.3, false},
    {true, 34.66, 31.52, 0.1, false},
    {false, 337.56, 355.34, 0.05, true},
    {true, 75.37, 68.53, 0.1, true},
    {false, 352.33, 370.86, 0.05, true},
    {false, 244.63, 349.46, 0.3, true},
    {true, 500.17, 384.75, 0.3, true},
    {true, 130.7, 118.81, 0.1, true},
    {false, 241.64, 345.19, 0.3, true},
    {true, 199.2, 189.7, 0.05, true},
    {true, 130.93, 109.1, 0.2, false},
    {false, 263.48, 277.36, 0.05, true},
    {true, 440.1, 366.74, 0.2, false},
    {false, 273.37, 390.52, 0.3, true},
    {false, 43.77, 46.06, 0.05, false},
    {false, 41.42, 43.59, 0.05, false},
    {true, 493.7, 379.76, 0.3, true},
    {false, 217.0, 228.41, 0.05, true},
    {true, 116.68, 111.13, 0.05, true},
    {false, 170.44, 189.37, 0.1, true},
    {true, 334.38, 257.21, 0.3, true},
    {false, 211.39, 264.22, 0.2, true},
    {false, 289.28, 361.59, 0.2, true},
    {true, 275.34, 250.32, 0.1, false},
    {false, 90.13, 100.15, 0.1, false},
    {true, 350.69, 318.82, 0.1, true},
    {false, 67.54, 96.47, 0.3, false},
    {true, 87.41, 83.24, 0.05, true},
    {true, 340.44, 261.87, 0.3, true},
    {true, 276.59, 263.43, 0.05, false},
    {true, 63.02, 57.28, 0.1, false},
    {false, 92.23, 97.07, 0.05, false},
    {false, 132.46, 147.17, 0.1, false},
    {false, 19.0, 19.99, 0.05, false},
    {false, 153.77, 170.85, 0.1, false},
    {true, 59.17, 53.78, 0.1, false},
    {false, 252.17, 315.22, 0.2, false},
    {true, 345.72, 314.28, 0.1, false},
    {true, 75.19, 57.85, 0.3, false},
    {false, 94.58, 105.1, 0.1, false},
    {false, 70.02, 100.05, 0.3, false},
    {false, 119.67, 170.97, 0.3, false},
    {true, 125.32, 113.94, 0.1, false},
  };
  for (const auto &c : cases) {
    CAPTURE(c.up);
    CAPTURE(c.close);
    CAPTURE(c.pre_close);
    CAPTURE(c.ratio);
    const bool got = c.up ? is_up_limit(c.close, c.pre_close, c.ratio)
                          : is_down_limit(c.close, c.pre_close, c.ratio);
    CHECK(got == c.expected);
  }
}

TEST_CASE("array forms match the scalar tests") {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> close = {11.00, 10.99, 10.98, nan, 9.00, 12.10};
  const std::vector<double> pre = {10.00, 10.00, 10.00, 10.00, 10.00, 11.01};
  // The array forms write one uint8_t flag per row into a buffer that the caller has sized.
  std::vector<std::uint8_t> up(close.size()), down(close.size());
  up_limit_flags(close.data(), pre.data(), close.size(), 0.1, up.data());
  down_limit_flags(close.data(), pre.data(), close.size(), 0.1, down.data());
  for (std::size_t i = 0; i < close.size(); ++i) {
    CHECK(static_cast<bool>(up[i]) == is_up_limit(close[i], pre[i], 0.1));
    CHECK(static_cast<bool>(down[i]) == is_down_limit(close[i], pre[i], 0.1));
  }
  // Up flags are set for 11.00, 10.99 and 12.10 (limit 12.11). 10.98 is two cents off, NaN never
  // counts, and 9.00 is far below. The only down flag is 9.00 against 10.00.
  CHECK(count_up_limits(close.data(), pre.data(), close.size(), 0.1) == 3);
  CHECK(count_down_limits(close.data(), pre.data(), close.size(), 0.1) == 1);
  // With a length of zero, the count is 0.
  CHECK(count_up_limits(close.data(), pre.data(), 0, 0.1) == 0);
}
