#include "kernels/limits.hpp"

#include <cmath>

#include "kernels/pyround.hpp"

namespace quorvel::kernels {

namespace {

// One cent as the double literal 0.01; the comparison is <=, so a difference
// that lands exactly on it passes and one a few ulps above it does not.
constexpr double kCent = 0.01;

inline bool within_cent(double close, double limit_price) {
  const double a = py_round(close, 2);
  const double b = py_round(limit_price, 2);
  return std::fabs(a - b) <= kCent;  // false for NaN
}

// The factor first, then the product, each a
// separately rounded double (the build forbids contraction).
inline double limit_price(double pre_close, double factor) { return pre_close * factor; }

}  // namespace

bool is_up_limit(double close, double pre_close, double ratio) {
  const double factor = 1.0 + ratio;
  return within_cent(close, limit_price(pre_close, factor));
}

bool is_down_limit(double close, double pre_close, double ratio) {
  const double factor = 1.0 - ratio;
  return within_cent(close, limit_price(pre_close, factor));
}

namespace {

using LimitTest = bool (*)(double close, double pre_close, double ratio);

void flags_of(LimitTest test, const double *close, const double *pre_close, std::size_t n,
              double ratio, std::uint8_t *flags) {
  for (std::size_t i = 0; i < n; ++i) flags[i] = test(close[i], pre_close[i], ratio) ? 1 : 0;
}

std::size_t count_of(LimitTest test, const double *close, const double *pre_close, std::size_t n,
                     double ratio) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += test(close[i], pre_close[i], ratio) ? 1 : 0;
  return count;
}

}  // namespace

void up_limit_flags(const double *close, const double *pre_close, std::size_t n, double ratio,
                    std::uint8_t *flags) {
  flags_of(&is_up_limit, close, pre_close, n, ratio, flags);
}

void down_limit_flags(const double *close, const double *pre_close, std::size_t n, double ratio,
                      std::uint8_t *flags) {
  flags_of(&is_down_limit, close, pre_close, n, ratio, flags);
}

std::size_t count_up_limits(const double *close, const double *pre_close, std::size_t n,
                            double ratio) {
  return count_of(&is_up_limit, close, pre_close, n, ratio);
}

std::size_t count_down_limits(const double *close, const double *pre_close, std::size_t n,
                              double ratio) {
  return count_of(&is_down_limit, close, pre_close, n, ratio);
}

}  // namespace quorvel::kernels
