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
#include <string>
#include <vector>

#include "kernels/dates.hpp"

namespace quorvel::kernels {

// 2100-01-01 00:00:00 in ns: the newest factor row is in force before it.
inline constexpr std::int64_t kFactorHorizonNs = 4102444800LL * 1000000000LL;

// Factor rows of one stock, newest first.
struct FactorRows {
  const std::int64_t *dates = nullptr;
  const double *qfq = nullptr;
  const double *hfq = nullptr;
  std::size_t n = 0;
};

// --- one stock's factor rows as the database gives them ----------------------

// What the rows of one stock make of its adjustment; the numbers are those
// the factor reader reports.
enum class FactorStatus {
  kNoRows = 0,    // no row: the stock cannot be adjusted
  kArranged = 1,  // rows to adjust with
  kUnitOnly = 2,  // one or two rows whose factors are all exactly 1.0: raw bars
};

// True for one or two rows whose factors are all exactly 1.0 (a missing
// factor, NaN, is no 1.0).
bool unit_factors_only(const double *qfq, const double *hfq, std::size_t n);

// A stock's rows in the order the adjusters take them.
struct ArrangedFactors {
  FactorStatus status = FactorStatus::kNoRows;
  // With kArranged only: newest first, missing dates last, rows of one date
  // in the order given.
  std::vector<std::int64_t> dates;
  std::vector<double> qfq, hfq;

  FactorRows rows() const { return FactorRows{dates.data(), qfq.data(), hfq.data(), dates.size()}; }
};

// The n rows of one stock, in any order, arranged.
ArrangedFactors arrange_factor_rows(const std::int64_t *dates, const double *qfq, const double *hfq,
                                    std::size_t n);

// The error lines of a stock the adjustment cannot serve: no factor row at
// all, and no usable factor on a bar's date (`date` as the caller shows it).
std::string no_factor_rows_text(const std::string &code);
std::string no_factor_in_force_text(const std::string &code, const std::string &date);

// Position of the row in force on date `t`, or -1 when there are no rows.
// Rows sorted newest first (missing dates last) are searched by bisection;
// any other order is scanned from the newest, first match wins, with the same
// fallbacks.
std::ptrdiff_t factor_row_in_force(const FactorRows &rows, std::int64_t t);

// True when the rows are sorted newest first with missing dates last, the
// order that allows bisection.
bool factor_rows_sorted(const FactorRows &rows);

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
