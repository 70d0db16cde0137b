/*
 * Rescales OHLC price columns by the adjustment factor row in force on each bar's date:
 * multiplying by hfq for backward-adjusted prices and dividing by qfq for forward-adjusted ones.
 * Factor rows are expected newest first, with missing dates last. `arrange_factor_rows` puts them
 * in that order, and `lookup` finds the row for a date together with the span of dates that share
 * it. `adjust_runs` uses that span to process each run of bars with one factor pair in a single
 * pass. The batch entry splits the stocks into thread shares by their offsets.
 */
#include "kernels/adjust.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "kernels/parallel.hpp"

namespace quorvel::kernels {

namespace {

// Pandas semantics: any comparison with a missing date is false.
inline bool le(std::int64_t a, std::int64_t b) { return a != kNaT && b != kNaT && a <= b; }
inline bool lt(std::int64_t a, std::int64_t b) { return a != kNaT && b != kNaT && a < b; }

// Row r covers [dates[r], upper), where upper is the next newer row's date, or kFactorHorizonNs
// for the newest. The first row whose span holds t wins, so overlapping spans from unsorted rows
// resolve to the earlier row.
std::ptrdiff_t scan(const FactorRows &rows, std::int64_t t) {
  for (std::size_t r = 0; r < rows.n; ++r) {
    const std::int64_t upper = r == 0 ? kFactorHorizonNs : rows.dates[r - 1];
    if (le(rows.dates[r], t) && lt(t, upper)) return static_cast<std::ptrdiff_t>(r);
  }
  return static_cast<std::ptrdiff_t>(rows.n) - 1;  // the oldest row, or -1 with none
}

}  // namespace

// Sorted means dates are non-increasing, with all NaT rows after every real date. Equal dates are
// allowed.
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

namespace {

// The row in force on t and, for rows sorted newest first, the half-open
// span of dates [lo, hi) that share it (lo > hi when the span is unknown).
// Sorted rows are searched by bisection, any other order is scanned.
struct Lookup {
  // The index of the row in force, or -1 when there are no rows.
  std::ptrdiff_t row;
  std::int64_t lo;
  std::int64_t hi;
};

Lookup lookup(const FactorRows &rows, std::int64_t t, bool sorted) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The first date above kNaT, so a span starting here still excludes NaT bar dates in the range
  // test of `adjust_runs`.
  constexpr std::int64_t kMinDate = kNaT + 1;
  const std::ptrdiff_t fallback = static_cast<std::ptrdiff_t>(rows.n) - 1;
  // The span {1, 0} is empty, so every bar is looked up on its own.
  if (!sorted) return {scan(rows, t), 1, 0};
  if (t == kNaT) return {fallback, 1, 0};
  std::size_t m = rows.n;
  while (m > 0 && rows.dates[m - 1] == kNaT) --m;
  std::size_t lo = 0, hi = m;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    // This finds the first row dated on or before t. For example, with dates [300, 200, 100] and t
    // = 250, it gives k = 1 and the span [200, 300).
    if (rows.dates[mid] > t) lo = mid + 1; else hi = mid;
  }
  const std::size_t k = lo;
  if (m == 0) return {fallback, kMinDate, kMax};
  // t is older than every dated row. It falls back to the last row, and the span runs up to the
  // oldest date.
  if (k == m) return {fallback, kMinDate, rows.dates[m - 1]};
  if (k == 0) {
    if (t < kFactorHorizonNs) return {0, rows.dates[0], kFactorHorizonNs};
    // At or past the horizon, the last row applies rather than the newest.
    return {fallback, std::max(rows.dates[0], kFactorHorizonNs), kMax};
  }
  return {static_cast<std::ptrdiff_t>(k), rows.dates[k], rows.dates[k - 1]};
}

}  // namespace

// True only for one or two rows whose factors are all exactly 1.0. A NaN factor fails the test.
bool unit_factors_only(const double *qfq, const double *hfq, std::size_t n) {
  if (n < 1 || n > 2) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(qfq[i] == 1.0 && hfq[i] == 1.0)) return false;
  }
  return true;
}

ArrangedFactors arrange_factor_rows(const std::int64_t *dates, const double *qfq, const double *hfq,
                                    std::size_t n) {
  ArrangedFactors out;
  // With no rows, `out` keeps its default status and empty vectors.
  if (n == 0) return out;
  if (unit_factors_only(qfq, hfq, n)) {
    out.status = FactorStatus::kUnitOnly;
    return out;
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The sort is stable, newest first, with NaT rows last. Rows with equal dates keep their input
  // order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (dates[b] == kNaT) return dates[a] != kNaT;
    if (dates[a] == kNaT) return false;
    return dates[a] > dates[b];
  });
  out.status = FactorStatus::kArranged;
  out.dates.reserve(n);
  out.qfq.reserve(n);
  out.hfq.reserve(n);
  for (std::size_t i : order) {
    out.dates.push_back(dates[i]);
    out.qfq.push_back(qfq[i]);
    out.hfq.push_back(hfq[i]);
  }
  return out;
}

std::string no_factor_rows_text(const std::string &code) {
  return "Cant find fq factor for code = " + code;
}

std::string no_factor_in_force_text(const std::string &code, const std::string &date) {
  return "Cant find the right fq factor for code = " + code + ", date = " + date;
}

std::ptrdiff_t factor_row_in_force(const FactorRows &rows, std::int64_t t) {
  return lookup(rows, t, factor_rows_sorted(rows)).row;
}

namespace {

// Column-wise over a run of bars that share one factor pair, so that the
// compiler can vectorise the multiplies and divides.
inline void scale(const double *in, double *out, std::size_t b, std::size_t e, double f) {
  for (std::size_t i = b; i < e; ++i) out[i] = in[i] * f;
}
inline void divide(const double *in, double *out, std::size_t b, std::size_t e, double f) {
  for (std::size_t i = b; i < e; ++i) out[i] = in[i] / f;
}

template <bool Back, bool Fwd>
std::ptrdiff_t adjust_runs(const std::int64_t *bar_dates, std::size_t n, const PriceColumns &raw,
                           const FactorRows &rows, const AdjustedColumns &backward,
                           const AdjustedColumns &forward) {
  const bool sorted = factor_rows_sorted(rows);
  std::size_t i = 0;
  while (i < n) {
    const Lookup found = lookup(rows, bar_dates[i], sorted);
    // A factor of -1.0 marks a missing factor, as does having no row at all.
    const double q = found.row < 0 ? -1.0 : rows.qfq[found.row];
    const double h = found.row < 0 ? -1.0 : rows.hfq[found.row];
    // The failed bar's index is returned. Bars before it have already been written.
    if (q == -1.0 || h == -1.0) return static_cast<std::ptrdiff_t>(i);
    std::size_t j = i + 1;
    while (j < n && bar_dates[j] >= found.lo && bar_dates[j] < found.hi) ++j;
    if (Back) {
      scale(raw.open, backward.open, i, j, h);
      scale(raw.high, backward.high, i, j, h);
      scale(raw.low, backward.low, i, j, h);
      scale(raw.close, backward.close, i, j, h);
    }
    if (Fwd) {
      divide(raw.open, forward.open, i, j, q);
      divide(raw.high, forward.high, i, j, q);
      divide(raw.low, forward.low, i, j, q);
      divide(raw.close, forward.close, i, j, q);
    }
    i = j;
  }
  return kAdjustOk;
}

}  // namespace

std::ptrdiff_t adjust_prices(AdjustMode mode, const std::int64_t *bar_dates, std::size_t n,
                             const PriceColumns &raw, const FactorRows &rows,
                             const AdjustedColumns &backward, const AdjustedColumns &forward) {
  switch (mode) {
    case AdjustMode::Forward: return adjust_runs<false, true>(bar_dates, n, raw, rows, backward, forward);
    case AdjustMode::Backward: return adjust_runs<true, false>(bar_dates, n, raw, rows, backward, forward);
    default: return adjust_runs<true, true>(bar_dates, n, raw, rows, backward, forward);
  }
}

std::size_t adjust_prices_batch(AdjustMode mode, const std::int64_t *bar_dates,
                                const PriceColumns &raw, const std::size_t *bar_offsets,
                                const FactorRows &all_rows, const std::size_t *factor_offsets,
                                std::size_t n_stocks, const AdjustedColumns &backward,
                                const AdjustedColumns &forward, unsigned threads) {
  auto shift = [](const AdjustedColumns &c, std::size_t o) {
    // A null side stays null, so a mode that never writes that side can pass empty columns.
    if (!c.open) return c;
    return AdjustedColumns{c.open + o, c.high + o, c.low + o, c.close + o};
  };
  auto run = [&](std::size_t first, std::size_t last) {
    std::size_t failed = 0;
    for (std::size_t s = first; s < last; ++s) {
      // Both offset arrays hold n_stocks + 1 entries. Stock s owns [offsets[s], offsets[s + 1]).
      const std::size_t b0 = bar_offsets[s], b1 = bar_offsets[s + 1];
      const std::size_t f0 = factor_offsets[s], f1 = factor_offsets[s + 1];
      const FactorRows rows{all_rows.dates + f0, all_rows.qfq + f0, all_rows.hfq + f0, f1 - f0};
      const PriceColumns p{raw.open + b0, raw.high + b0, raw.low + b0, raw.close + b0};
      if (adjust_prices(mode, bar_dates + b0, b1 - b0, p, rows, shift(backward, b0),
                        shift(forward, b0)) != kAdjustOk) {
        ++failed;
      }
    }
    // The count of stocks whose adjustment stopped at a missing factor.
    return failed;
  };
  threads = thread_budget(threads);
  // Work runs serially unless every thread would get at least two stocks.
  if (threads <= 1 || n_stocks < 2 * static_cast<std::size_t>(threads)) return run(0, n_stocks);
  // Each share writes only its own counter, so no lock is needed.
  std::vector<std::size_t> failed(threads, 0);
  run_shares(n_stocks, threads, [&](unsigned share, std::size_t first, std::size_t last) {
    failed[share] = run(first, last);
  });
  return std::accumulate(failed.begin(), failed.end(), std::size_t{0});
}

// The ratios between consecutive rows. For qfq [1, 2] and hfq [4, 2], this gives q_out [2, NaN]
// and h_out [2, 2]. The last hfq ratio is the factor itself, while the last qfq ratio is NaN.
void inverse_cumprod_factors(const double *qfq, const double *hfq, std::size_t n, double *q_out,
                             double *h_out) {
  for (std::size_t r = 0; r + 1 < n; ++r) {
    q_out[r] = qfq[r + 1] / qfq[r];
    h_out[r] = hfq[r] / hfq[r + 1];
  }
  if (n > 0) {
    q_out[n - 1] = std::numeric_limits<double>::quiet_NaN();
    h_out[n - 1] = hfq[n - 1];
  }
}

}  // namespace quorvel::kernels
