/*
 * Turns a close and previous close into a percent change, puts it in an interval label and decides
 * whether the limit tests apply; classify_changes does this per stock and skips the division when
 * the previous close is 0.
 */
#include "kernels/changes.hpp"

#include <cmath>

namespace quorvel::kernels {

double change_percent(double close, double pre_close) {
  // Subtract, divide, then scale, each a separate rounding; another order can change the last bit
  // and so move a change across a bucket edge.
  const double diff = close - pre_close;
  const double ratio = diff / pre_close;
  return ratio * 100.0;
}

ChangeLabel change_interval(double r) {
  // Tried in the labels' order; each test as its bracket reads.
  if (r < -9.85) return kBelowMinus985;
  if (r >= -9.85 && r < -5.0) return kMinus985ToMinus5;
  if (r >= -5.0 && r < -1.0) return kMinus5ToMinus1;
  if (r >= -1.0 && r < 0.0) return kMinus1ToZero;
  // Both signed zeros land here; NaN fails every test and falls through to kNoInterval.
  if (r == 0.0) return kZeroChange;
  if (r > 0.0 && r <= 1.0) return kZeroTo1;
  if (r > 1.0 && r <= 5.0) return k1To5;
  if (r > 5.0 && r <= 9.85) return k5To985;
  if (r > 9.85) return kAbove985;
  return kNoInterval;  // NaN
}

bool near_limit(double r, double limit_ratio, double margin) {
  const double limit = limit_ratio * 100.0;
  // Example: limit_ratio 0.1 and margin 0.5 give the open band (-9.5, 9.5); r = 9.6 or NaN returns
  // true.
  return !(r < limit - margin && r > -limit + margin);
}

void classify_changes(const double *close, const double *pre_close, const double *limit_ratio,
                      std::size_t n, double margin, std::int8_t *interval,
                      std::uint8_t *test_limits) {
  for (std::size_t i = 0; i < n; ++i) {
    // Tested before dividing, so these rows never form an infinite or NaN change.
    if (pre_close[i] == 0.0) {
      interval[i] = kZeroPreClose;
      test_limits[i] = 0;
      continue;
    }
    const double r = change_percent(close[i], pre_close[i]);
    interval[i] = change_interval(r);
    test_limits[i] = near_limit(r, limit_ratio[i], margin) ? 1 : 0;
  }
}

}  // namespace quorvel::kernels
