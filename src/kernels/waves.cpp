#include "kernels/waves.hpp"

#include <algorithm>
#include <cmath>

#include "kernels/pyround.hpp"

namespace quorvel::kernels {

namespace {

// A close that can start or end a wave: a positive finite number.  Any other
// value (missing, infinite, zero or negative) is no price of the stock.
inline bool usable_close(double v) { return std::isfinite(v) && v > 0.0; }

class WaveSearch {
 public:
  WaveSearch(const std::int64_t *day, const double *close, long long max_depth, bool up)
      : day_(day), close_(close), max_depth_(max_depth), up_(up) {}

  void search(std::size_t lo, std::size_t hi, long long depth) {
    const std::size_t n = hi - lo;
    if (n == 1 || depth >= max_depth_) return;
    bool found = false;
    Wave best;
    std::size_t extreme = 0;  // relative to lo; 0 means "not located yet"
    double extreme_close = 0.0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const double current = close_[lo + i];
      if (extreme == 0 || i >= extreme) {
        extreme = locate_extreme(lo, i + 1, n);
        extreme_close = close_[lo + extreme];
      }
      if (!usable_close(current) || !usable_close(extreme_close)) continue;
      const double ratio = extreme_close / current;
      const bool better = up_ ? (ratio > 1.0 && (!found || ratio > best.ratio))
                              : (ratio < 1.0 && (!found || ratio < best.ratio));
      if (better) {
        found = true;
        best.start = lo + i;
        best.end = lo + extreme;
        best.ratio = py_round(ratio, 4);
      }
    }
    if (!found) return;
    waves_.push_back(best);
    if (max_depth_ <= 1) return;
    const std::size_t left = first_row_on(lo, hi, day_[best.start]);
    const std::size_t right = first_row_on(lo, hi, day_[best.end]);
    search(lo, left, depth + 1);
    search(right + 1, hi, depth + 1);
  }

  std::vector<Wave> take() { return std::move(waves_); }

 private:
  // Earliest row of the largest (smallest) close among rows from..n-1 of the
  // part, relative to lo; closes that are no price are skipped, and a run of
  // them only gives its first row.
  std::size_t locate_extreme(std::size_t lo, std::size_t from, std::size_t n) const {
    std::size_t at = from;
    bool have = false;
    for (std::size_t r = from; r < n; ++r) {
      const double v = close_[lo + r];
      if (!usable_close(v)) continue;
      if (!have || (up_ ? v > close_[lo + at] : v < close_[lo + at])) {
        at = r;
        have = true;
      }
    }
    return at;
  }

  std::size_t first_row_on(std::size_t lo, std::size_t hi, std::int64_t day) const {
    for (std::size_t r = lo; r < hi; ++r) {
      if (day_[r] == day) return r;
    }
    return hi;  // not reached: the wave's own rows lie in the part
  }

  const std::int64_t *day_;
  const double *close_;
  long long max_depth_;
  bool up_;
  std::vector<Wave> waves_;
};

}  // namespace

std::vector<Wave> find_waves(const std::int64_t *day, const double *close, std::size_t n,
                             long long max_depth, bool up) {
  WaveSearch search(day, close, max_depth, up);
  search.search(0, n, 0);
  return search.take();
}

std::vector<std::uint8_t> unbounded_wave_rows(const double *close, std::size_t n) {
  std::vector<std::uint8_t> out(n, 0);
  bool have = false;
  double later_max = 0.0;  // the largest usable close after row i
  for (std::size_t i = n; i-- > 0;) {
    const double v = close[i];
    if (!usable_close(v)) {
      out[i] = 1;
      continue;
    }
    if (have && !std::isfinite(later_max / v)) out[i] = 1;
    if (!have || v > later_max) later_max = v;
    have = true;
  }
  return out;
}

std::vector<Wave> ranked_waves(const std::int64_t *day, const double *close, std::size_t n,
                               long long max_depth, bool up) {
  std::vector<Wave> waves = find_waves(day, close, n, max_depth, up);
  if (max_depth > 1) {
    std::stable_sort(waves.begin(), waves.end(), [up](const Wave &a, const Wave &b) {
      return up ? a.ratio > b.ratio : a.ratio < b.ratio;
    });
  }
  const std::size_t keep =
      max_depth <= 0 ? 0 : std::min<std::size_t>(waves.size(), static_cast<std::size_t>(max_depth));
  waves.resize(keep);
  return waves;
}

}  // namespace quorvel::kernels
