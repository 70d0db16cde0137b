// Price waves of one stock: the largest rise (or fall) of its closes between
// a start session and a later one, searched again on the sessions before the
// wave's start and after its end for further, smaller waves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel::kernels {

struct Wave {
  std::size_t start = 0;  // row of the start close
  std::size_t end = 0;    // row of the extreme close after it
  double ratio = 0.0;     // close[end] / close[start], rounded to 4 decimals
};

// Waves of one direction over n closes in date order (`day` holds each row's
// calendar day, used to find a wave's rows again as the first rows of the
// part that fall on its start and end days).
//
// In a part of the rows, each start row i is paired with the earliest row of
// the largest (fall: smallest) close after it; the part's wave is the pair of
// the best ratio above (fall: below) 1, where a later start replaces the best
// one only when its unrounded ratio is strictly better than the best one's
// ratio rounded to 4 decimals.  With max_depth > 1 the rows before the wave's
// start and those after its end are searched the same way one level deeper,
// up to max_depth levels.  Waves are returned in the order found: a part's
// wave, then the waves of its left part, then those of its right part.
// A close that is not a positive finite number (missing, infinite, zero or
// negative) is never an extreme and never starts a wave.
std::vector<Wave> find_waves(const std::int64_t *day, const double *close, std::size_t n,
                             long long max_depth, bool up);

// Rows whose close cannot take part in a wave search (1) over n closes in
// date order: a close that is not a positive finite number, and one so small
// that a later close divided by it (the ratio of a rise starting there) is
// not a finite number.  A rise's ratio is the only one that can overflow: a
// fall's lies between 0 and 1.
std::vector<std::uint8_t> unbounded_wave_rows(const double *close, std::size_t n);

// The search as the wave tables take it: with max_depth > 1 the waves are
// ordered by ratio (rises descending, falls ascending; equal ratios keep the
// order found) and cut to max_depth; with max_depth 1 the single wave, if any.
std::vector<Wave> ranked_waves(const std::int64_t *day, const double *close, std::size_t n,
                               long long max_depth, bool up);

}  // namespace quorvel::kernels
