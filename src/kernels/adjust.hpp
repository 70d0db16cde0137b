// Price adjustment with cumulative ex-rights factors.
//
// A stock's factor rows are given newest first (dates descending, missing
// dates last), each row holding the cumulative forward factor `qfq` and the
// cumulative backward factor `hfq`.  Row r is in force from its own date
// (inclusive) up to the day before the next newer row's date; the newest row
// is in force up to 2099-12-31.  A date that no row covers (older than every
// row, from 2100 on, or a missing date) takes the oldest row, and with no rows
// at all the pair is (-1, -1), which the adjusters treat as "no factor".
//
// Dates are int64 nanoseconds since the epoch (numpy datetime64[ns]); the
// missing date (NaT) is INT64_MIN and compares false with everything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace quorvel::kernels {

inline constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kNsPerDay = 86400LL * 1000000000LL;

// Days since 1970-01-01 of a civil date (proleptic Gregorian); times
// kNsPerDay, the date as the adjusters take it.
constexpr std::int64_t days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
// 2100-01-01 00:00:00 in ns: the newest factor row is in force before it.
inline constexpr std::int64_t kFactorHorizonNs = 4102444800LL * 1000000000LL;

// Factor rows of one stock, newest first.
struct FactorRows {
  const std::int64_t *dates = nullptr;
  const double *qfq = nullptr;
  const double *hfq = nullptr;
  std::size_t n = 0;
};

// Position of the row in force on date `t`, or -1 when there are no rows.
// Rows sorted newest first (missing dates last) are searched by bisection;
// any other order is scanned from the newest, first match wins, with the same
// fallbacks.
std::ptrdiff_t factor_row_in_force(const FactorRows &rows, std::int64_t t);

// True when the rows are sorted newest first with missing dates last, the
// order that allows bisection.
bool factor_rows_sorted(const FactorRows &rows);

// Same as factor_row_in_force, with the sortedness already known.
std::ptrdiff_t factor_row_in_force(const FactorRows &rows, std::int64_t t, bool sorted);

enum class AdjustMode { Forward, Backward, Both };

// The four raw price columns of n bars.
struct PriceColumns {
  const double *open = nullptr;
  const double *high = nullptr;
  const double *low = nullptr;
  const double *close = nullptr;
};

// Output columns (open, high, low, close); unused sets may be null.
struct AdjustedColumns {
  double *open = nullptr;
  double *high = nullptr;
  double *low = nullptr;
  double *close = nullptr;
};

inline constexpr std::ptrdiff_t kAdjustOk = -1;

// Adjusts n bars: backward values are raw * hfq, forward values raw / qfq,
// with the pair in force on each bar's date.  Writes `backward` for Backward
// and Both, `forward` for Forward and Both.  Returns kAdjustOk, or the
// position of the first bar whose pair holds -1 (no factor row, or a stored
// -1); the outputs are then incomplete and must be discarded.
std::ptrdiff_t adjust_prices(AdjustMode mode, const std::int64_t *bar_dates, std::size_t n,
                             const PriceColumns &raw, const FactorRows &rows,
                             const AdjustedColumns &backward, const AdjustedColumns &forward);

// Many stocks at once: the bars of stock s are positions
// [bar_offsets[s], bar_offsets[s+1]) of the bar arrays, its factor rows
// [factor_offsets[s], factor_offsets[s+1]) of the factor arrays.  Stocks whose
// adjustment fails keep whatever was written; returns how many failed.
// With threads > 1 (0: one per core) the stocks are split into contiguous
// shares adjusted on threads of their own (the stocks write disjoint ranges);
// the count is capped by thread_budget (kernels/parallel.hpp).
std::size_t adjust_prices_batch(AdjustMode mode, const std::int64_t *bar_dates,
                                const PriceColumns &raw, const std::size_t *bar_offsets,
                                const FactorRows &all_rows, const std::size_t *factor_offsets,
                                std::size_t n_stocks, const AdjustedColumns &backward,
                                const AdjustedColumns &forward, unsigned threads = 1);

// Per-event factors from cumulative ones, in the order given (n rows).
// q_out[r] = qfq[r+1] / qfq[r] and h_out[r] = hfq[r] / hfq[r+1] for r < n-1;
// q_out[n-1] is NaN and h_out[n-1] keeps hfq[n-1].  (The caller keeps the
// first n-2 rows.)
void inverse_cumprod_factors(const double *qfq, const double *hfq, std::size_t n, double *q_out,
                             double *h_out);

}  // namespace quorvel::kernels
