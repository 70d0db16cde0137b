// Limit-up and limit-down closes.
//
// A close counts as a limit close when it lies within one cent of the limit
// price: the previous close times (1 + ratio) for limit-up, (1 - ratio) for
// limit-down.  Both prices are rounded to cents with Python's own round(), and
// the arithmetic is plain binary double (the factor is formed first, then
// multiplied, never fused), because the limit-up counts and the ladder built
// on them must agree bit for bit with the values the rest of the system keeps.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel::kernels {

// |round(close, 2) - round(pre_close * (1 + ratio), 2)| <= 0.01
bool is_up_limit(double close, double pre_close, double ratio);
// |round(close, 2) - round(pre_close * (1 - ratio), 2)| <= 0.01
bool is_down_limit(double close, double pre_close, double ratio);

// The same tests over n bars with one ratio (one stock's window).  `flags`
// receives 1 or 0 per bar; NaN prices give 0.  Safe to call without the GIL.
void up_limit_flags(const double *close, const double *pre_close, std::size_t n,
                    double ratio, std::uint8_t *flags);
void down_limit_flags(const double *close, const double *pre_close, std::size_t n,
                      double ratio, std::uint8_t *flags);

// Number of limit-up (limit-down) closes among n bars.
std::size_t count_up_limits(const double *close, const double *pre_close, std::size_t n,
                            double ratio);
std::size_t count_down_limits(const double *close, const double *pre_close, std::size_t n,
                              double ratio);

}  // namespace quorvel::kernels
