#include "kernels/adjust.hpp"

#include <cmath>
#include <limits>

namespace quorvel::kernels {

namespace {

// Pandas semantics: any comparison with a missing date is false.
inline bool le(std::int64_t a, std::int64_t b) { return a != kNaT && b != kNaT && a <= b; }
inline bool lt(std::int64_t a, std::int64_t b) { return a != kNaT && b != kNaT && a < b; }

std::ptrdiff_t scan(const FactorRows &rows, std::int64_t t) {
  for (std::size_t r = 0; r < rows.n; ++r) {
    const std::int64_t upper = r == 0 ? kFactorHorizonNs : rows.dates[r - 1];
    if (le(rows.dates[r], t) && lt(t, upper)) return static_cast<std::ptrdiff_t>(r);
  }
  return static_cast<std::ptrdiff_t>(rows.n) - 1;  // the oldest row, or -1 with none
}

std::ptrdiff_t bisect(const FactorRows &rows, std::int64_t t) {
  const std::ptrdiff_t fallback = static_cast<std::ptrdiff_t>(rows.n) - 1;
  if (t == kNaT) return fallback;
  // Rows with a date come first, newest first.
  std::size_t m = rows.n;
  while (m > 0 && rows.dates[m - 1] == kNaT) --m;
  // k = number of leading rows dated after t.
  std::size_t lo = 0, hi = m;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (rows.dates[mid] > t) lo = mid + 1; else hi = mid;
  }
  const std::size_t k = lo;
  if (k == m) return fallback;                 // older than every dated row
  if (k == 0) return t < kFactorHorizonNs ? 0 : fallback;
  return static_cast<std::ptrdiff_t>(k);       // dates[k] <= t < dates[k-1]
}

inline double nan() { return std::numeric_limits<double>::quiet_NaN(); }

}  // namespace

bool factor_rows_sorted(const FactorRows &rows) {
  bool seen_nat = false;
  for (std::size_t r = 0; r < rows.n; ++r) {
    const std::int64_t d = rows.dates[r];
    if (d == kNaT) { seen_nat = true; continue; }
    if (seen_nat) return false;
    if (r > 0 && rows.dates[r - 1] < d) return false;
  }
  return true;
}

std::ptrdiff_t factor_row_in_force(const FactorRows &rows, std::int64_t t, bool sorted) {
  return sorted ? bisect(rows, t) : scan(rows, t);
}

std::ptrdiff_t factor_row_in_force(const FactorRows &rows, std::int64_t t) {
  return factor_row_in_force(rows, t, factor_rows_sorted(rows));
}

std::ptrdiff_t adjust_prices(AdjustMode mode, const std::int64_t *bar_dates, std::size_t n,
                             const PriceColumns &raw, const FactorRows &rows,
                             const AdjustedColumns &backward, const AdjustedColumns &forward) {
  const bool sorted = factor_rows_sorted(rows);
  const bool want_back = mode != AdjustMode::Forward;
  const bool want_fwd = mode != AdjustMode::Backward;
  for (std::size_t i = 0; i < n; ++i) {
    const std::ptrdiff_t r = factor_row_in_force(rows, bar_dates[i], sorted);
    const double q = r < 0 ? -1.0 : rows.qfq[r];
    const double h = r < 0 ? -1.0 : rows.hfq[r];
    if (q == -1.0 || h == -1.0) return static_cast<std::ptrdiff_t>(i);
    if (want_back) {
      backward.open[i] = raw.open[i] * h;
      backward.high[i] = raw.high[i] * h;
      backward.low[i] = raw.low[i] * h;
      backward.close[i] = raw.close[i] * h;
    }
    if (want_fwd) {
      forward.open[i] = raw.open[i] / q;
      forward.high[i] = raw.high[i] / q;
      forward.low[i] = raw.low[i] / q;
      forward.close[i] = raw.close[i] / q;
    }
  }
  return kAdjustOk;
}

std::size_t adjust_prices_batch(AdjustMode mode, const std::int64_t *bar_dates,
                                const PriceColumns &raw, const std::size_t *bar_offsets,
                                const FactorRows &all_rows, const std::size_t *factor_offsets,
                                std::size_t n_stocks, const AdjustedColumns &backward,
                                const AdjustedColumns &forward) {
  auto shift = [](const AdjustedColumns &c, std::size_t o) {
    if (!c.open) return c;
    return AdjustedColumns{c.open + o, c.high + o, c.low + o, c.close + o};
  };
  std::size_t failed = 0;
  for (std::size_t s = 0; s < n_stocks; ++s) {
    const std::size_t b0 = bar_offsets[s], b1 = bar_offsets[s + 1];
    const std::size_t f0 = factor_offsets[s], f1 = factor_offsets[s + 1];
    const FactorRows rows{all_rows.dates + f0, all_rows.qfq + f0, all_rows.hfq + f0, f1 - f0};
    const PriceColumns p{raw.open + b0, raw.high + b0, raw.low + b0, raw.close + b0};
    if (adjust_prices(mode, bar_dates + b0, b1 - b0, p, rows, shift(backward, b0),
                      shift(forward, b0)) != kAdjustOk) {
      ++failed;
    }
  }
  return failed;
}

void inverse_cumprod_factors(const double *qfq, const double *hfq, std::size_t n, double *q_out,
                             double *h_out) {
  for (std::size_t r = 0; r + 1 < n; ++r) {
    q_out[r] = qfq[r + 1] / qfq[r];
    h_out[r] = hfq[r] / hfq[r + 1];
  }
  if (n > 0) {
    q_out[n - 1] = nan();
    h_out[n - 1] = hfq[n - 1];
  }
}

}  // namespace quorvel::kernels
