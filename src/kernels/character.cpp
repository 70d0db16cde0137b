/*
 * Computes one stock's character figures: per-bar amplitudes and their mean, summed as numpy sums
 * so the mean matches pandas, plus limit-up counts and flags taken from the limit tests. A
 * previous close of 0 is replaced by the bar's own close before any amplitude or limit test uses
 * it.
 */
#include "kernels/character.hpp"

#include <cmath>
#include <vector>

#include "kernels/limits.hpp"

namespace quorvel::kernels {

namespace {

constexpr std::size_t kBlock = 128;

inline double value_at(const double *v, std::size_t i) { return std::isnan(v[i]) ? 0.0 : v[i]; }

// Fewer than 8 values are added in a plain loop; up to 128 go into eight running partial sums
// combined in a fixed tree, then a tail; larger ranges split near the middle at a multiple of 8
// and recurse. Example: n = 300 gives n2 = 144, so halves of 144 and 156.
double pairwise(const double *v, std::size_t n) {
  if (n < 8) {
    double res = 0.0;
    for (std::size_t i = 0; i < n; ++i) res += value_at(v, i);
    return res;
  }
  if (n <= kBlock) {
    double r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = value_at(v, j);
    std::size_t i = 8;
    // n - n % 8 stops after the last full group of eight; the leftover values are added one by one
    // after the tree.
    for (; i < n - (n % 8); i += 8) {
      for (std::size_t j = 0; j < 8; ++j) r[j] += value_at(v, i + j);
    }
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += value_at(v, i);
    return res;
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise(v, n2) + pairwise(v + n2, n - n2);
}

inline double previous_close(double close, double pre_close) {
  return pre_close == 0.0 ? close : pre_close;
}

}  // namespace

double numpy_sum(const double *values, std::size_t n) { return pairwise(values, n); }

double amplitude(double high, double low, double close, double pre_close) {
  return (high - low) / previous_close(close, pre_close) * 100.0;
}

void amplitudes(const double *high, const double *low, const double *close,
                const double *pre_close, std::size_t n, double *out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = amplitude(high[i], low[i], close[i], pre_close[i]);
}

StockProperty stock_property(const double *close, const double *pre_close, const double *high,
                             const double *low, std::size_t n, double ratio) {
  StockProperty out;
  if (n == 0) return out;
  std::vector<double> amplitude(n), previous(n);
  amplitudes(high, low, close, pre_close, n, amplitude.data());
  for (std::size_t i = 0; i < n; ++i) previous[i] = previous_close(close[i], pre_close[i]);
  out.up_limit_times = count_up_limits(close, previous.data(), n, ratio);
  const double count = static_cast<double>(n);
  const double sum = numpy_sum(amplitude.data(), n);
  // A finite or NaN sum is divided directly; only an infinite sum takes the rescaled path below.
  if (std::isfinite(sum) || std::isnan(sum)) {
    out.average_amplitude = sum / count;
  } else {
    // Finite amplitudes whose sum overflows still have a finite mean: the
    // sum of each one's share.
    for (double &a : amplitude) a /= count;
    out.average_amplitude = numpy_sum(amplitude.data(), n);
  }
  return out;
}

void up_limit_flags_each(const double *close, const double *pre_close, const double *ratio,
                         std::size_t n, std::uint8_t *flags) {
  for (std::size_t i = 0; i < n; ++i) {
    flags[i] = is_up_limit(close[i], previous_close(close[i], pre_close[i]), ratio[i]) ? 1 : 0;
  }
}

}  // namespace quorvel::kernels
