#include <doctest/doctest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/changes.hpp"

using namespace quorvel::kernels;

namespace {

struct EdgeCase {
  double close;
  double pre_close;
  ChangeLabel expected;
};

}  // namespace

TEST_CASE("changes on the bucket edges fall on the side their bracket names") {
  // Each pair gives the edge exactly in double arithmetic, except the two
  // marked "just inside", whose change misses the edge by a few ulps.
  const EdgeCase cases[] = {
      {378.63, 420.0, kMinus985ToMinus5},  // exactly -9.85
      {9.015, 10.0, kMinus985ToMinus5},    // -9.849999999999994: just inside
      {378.62, 420.0, kBelowMinus985},
      {4.75, 5.0, kMinus5ToMinus1},        // exactly -5
      {24.75, 25.0, kMinus1ToZero},        // exactly -1
      {1.0, 1.0, kZeroChange},             // exactly 0
      {25.25, 25.0, kZeroTo1},             // exactly 1
      {5.25, 5.0, k1To5},                  // exactly 5
      {461.37, 420.0, k5To985},            // exactly 9.85
      {10.985, 10.0, k5To985},             // 9.849999999999994: just inside
      {461.38, 420.0, kAbove985},
      {11.0, 10.0, kAbove985},             // 10.0
      {9.0, 10.0, kBelowMinus985},         // -10.0
  };
  for (const auto &c : cases) {
    CAPTURE(c.close);
    CAPTURE(c.pre_close);
    CHECK(change_interval(change_percent(c.close, c.pre_close)) == c.expected);
  }
  CHECK(change_percent(378.63, 420.0) == -9.85);
  CHECK(change_percent(461.37, 420.0) == 9.85);
  CHECK(change_interval(std::numeric_limits<double>::quiet_NaN()) == kNoInterval);
}

TEST_CASE("limit band: the tests apply within the margin of either limit or beyond it") {
  struct Band {
    double r, ratio, margin;
    bool tested;
  };
  const Band cases[] = {
      {7.9, 0.1, 2.0, false},  {8.0, 0.1, 2.0, true},   {-8.0, 0.1, 2.0, true},
      {-7.9, 0.1, 2.0, false}, {9.5, 0.1, 0.4, false}, {9.6, 0.1, 0.4, true},
      {-9.6, 0.1, 0.4, true},  {10.0, 0.2, 0.4, false}, {19.6, 0.2, 0.4, true},
      {4.6, 0.05, 0.4, true},  {3.0, 0.05, 2.0, true},  {2.9, 0.05, 2.0, false},
      {std::numeric_limits<double>::quiet_NaN(), 0.1, 2.0, true},
  };
  for (const auto &b : cases) {
    CAPTURE(b.r);
    CAPTURE(b.ratio);
    CAPTURE(b.margin);
    CHECK(near_limit(b.r, b.ratio, b.margin) == b.tested);
  }
  // 10.8 over 10.0 is 8.000000000000007, inside the band of a 10 % stock.
  CHECK(near_limit(change_percent(10.8, 10.0), 0.1, 2.0));
  CHECK_FALSE(near_limit(change_percent(10.79, 10.0), 0.1, 2.0));
}

TEST_CASE("classify_changes over arrays") {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> close = {11.0, 10.0, 5.0, nan, 9.0, 10.5};
  const std::vector<double> pre = {10.0, 10.0, 0.0, 10.0, 10.0, 10.0};
  const std::vector<double> ratio = {0.1, 0.1, 0.1, 0.1, 0.1, 0.05};
  std::vector<std::int8_t> interval(close.size());
  std::vector<std::uint8_t> test(close.size());
  classify_changes(close.data(), pre.data(), ratio.data(), close.size(), 2.0, interval.data(),
                   test.data());
  CHECK(interval == std::vector<std::int8_t>{kAbove985, kZeroChange, kZeroPreClose, kNoInterval,
                                             kBelowMinus985, k1To5});
  CHECK(test == std::vector<std::uint8_t>{1, 0, 0, 1, 1, 1});
}
