// Daily change buckets of the change distribution.
//
// A stock's change on a day is r = (close - pre_close) / pre_close * 100,
// evaluated in binary double in exactly this order and compared at full
// precision with the bucket edges written as double literals (-9.85, -5, -1,
// 0, 1, 5, 9.85), so a change that lands exactly on an edge falls on the side
// the edge's bracket names.  The limit tests (limits.hpp) are applied only to
// a change that lies within a margin of either price limit, or beyond it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel::kernels {

// Positions of the eleven labels of the change distribution, in their order:
// "跌停", "(~,-9.85)", "[-9.85,-5)", "[-5,-1)", "[-1,0)", "0", "(0,1]",
// "(1,5]", "(5,9.85]", "(9.85,~]", "涨停".
enum ChangeLabel : std::int8_t {
  kLimitDown = 0,
  kBelowMinus985 = 1,
  kMinus985ToMinus5 = 2,
  kMinus5ToMinus1 = 3,
  kMinus1ToZero = 4,
  kZeroChange = 5,
  kZeroTo1 = 6,
  k1To5 = 7,
  k5To985 = 8,
  kAbove985 = 9,
  kLimitUp = 10,
  // No interval: the change is not a number.
  kNoInterval = -1,
  // No change at all: the previous close is 0.
  kZeroPreClose = -2,
};

// (close - pre_close) / pre_close * 100
double change_percent(double close, double pre_close);

// The interval label (kBelowMinus985 .. kAbove985) of a change in percent,
// kNoInterval for NaN.
ChangeLabel change_interval(double r);

// Whether the limit tests apply to a change r (percent) of a stock whose
// price limit is `limit_ratio` (a fraction): false only when
// r < L - margin and r > -L + margin with L = limit_ratio * 100.  NaN is not
// inside the band, so it is tested (and fails the tests).
bool near_limit(double r, double limit_ratio, double margin);

// Classifies n stocks' day bars.  For each i: interval[i] is the interval
// label of the change, kZeroPreClose when pre_close[i] == 0 (then no change is
// formed and test_limits[i] is 0); test_limits[i] is 1 when the limit tests
// apply with `margin` (near_limit).  Safe to call without the GIL.
void classify_changes(const double *close, const double *pre_close, const double *limit_ratio,
                      std::size_t n, double margin, std::int8_t *interval,
                      std::uint8_t *test_limits);

}  // namespace quorvel::kernels
