// Stock character figures over one stock's window of daily bars: how many
// days closed at the limit-up price and how wide the days' ranges were.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel::kernels {

// The sum of n doubles as numpy adds a float64 array (pairwise summation in
// blocks of eight), so that a mean taken here equals the one pandas takes
// with Series.sum() / len to the last bit.  NaN values count as 0, as in
// pandas' NaN-skipping sum.
double numpy_sum(const double *values, std::size_t n);

// One bar's amplitude: (high - low) / pre_close * 100.0, with a previous
// close of 0 taken as the bar's own close.  Finite figures may still give an
// amplitude that is not (a range far beyond its divisor overflows).
double amplitude(double high, double low, double close, double pre_close);

// amplitude() per bar.  `out` receives n values.
void amplitudes(const double *high, const double *low, const double *close,
                const double *pre_close, std::size_t n, double *out);

struct StockProperty {
  std::size_t up_limit_times = 0;   // bars closing at the limit-up price
  double average_amplitude = 0.0;   // sum of the amplitudes / n (0 for no bars); when
                                    // that sum overflows, the sum of amplitude / n
};

// Both figures of one stock's window, with its limit ratio `ratio`: the
// limit-up test of every bar uses the previous close, or the bar's own close
// where the previous close is 0.  Safe to call without the GIL.
StockProperty stock_property(const double *close, const double *pre_close, const double *high,
                             const double *low, std::size_t n, double ratio);

// Limit-up flags of n bars of many stocks, each bar with its own stock's
// ratio; a previous close of 0 is taken as the bar's own close.
void up_limit_flags_each(const double *close, const double *pre_close, const double *ratio,
                         std::size_t n, std::uint8_t *flags);

}  // namespace quorvel::kernels
