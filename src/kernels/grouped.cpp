/*
 * Builds stable row orders over parallel key, date and value arrays, marks group starts and
 * repeated (key, date) rows in such an order, and computes per-group running products and head
 * figures. The order functions return index permutations; group_starts turns one into flags, and
 * grouped_cumprod and group_heads read values and flags at the same positions, so their values
 * must already be laid out in that order.
 */
#include "kernels/grouped.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quorvel::kernels {

std::vector<std::size_t> order_by_key_and_date(const std::vector<std::string> &keys,
                                               const std::int64_t *dates, bool dates_descending) {
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const int c = keys[a].compare(keys[b]);
    if (c != 0) return c < 0;
    const std::int64_t da = dates[a], db = dates[b];
    const bool ma = da == kNaT, mb = db == kNaT;
    // Two missing dates compare equal and keep input order; a missing date never precedes a
    // present one in either direction.
    if (ma || mb) return !ma && mb;  // missing dates last
    return dates_descending ? da > db : da < db;
  });
  return order;
}

std::vector<std::uint8_t> group_starts(const std::vector<std::string> &keys,
                                       const std::vector<std::size_t> &order) {
  std::vector<std::uint8_t> out(order.size(), 0);
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Only neighbours are compared, so a key split across the order would open several groups; an
    // order from order_by_key_and_date keeps each key together.
    out[i] = (i == 0 || keys[order[i]] != keys[order[i - 1]]) ? 1 : 0;
  }
  return out;
}

std::vector<std::uint8_t> repeated_key_dates(const std::vector<std::string> &keys,
                                             const std::int64_t *dates,
                                             const std::vector<std::size_t> &order) {
  std::vector<std::uint8_t> out(order.size(), 0);
  for (std::size_t i = 1; i < order.size(); ++i) {
    const std::size_t a = order[i - 1], b = order[i];
    // Only neighbours are compared, which finds every repeat when the order sorts by key and date;
    // a missing date is never a repeat, even of another missing date.
    out[i] = (dates[b] != kNaT && dates[a] == dates[b] && keys[a] == keys[b]) ? 1 : 0;
  }
  return out;
}

void grouped_cumprod(const double *values, const std::uint8_t *group_start, std::size_t n,
                     double *out) {
  double product = 1.0;
  bool empty = true;  // no factor taken yet in this group
  for (std::size_t i = 0; i < n; ++i) {
    if (group_start[i]) {
      product = 1.0;
      empty = true;
    }
    const double x = values[i];
    // NaN leaves product and empty untouched, so after a NaN first row the next valid factor still
    // starts the group.
    if (std::isnan(x)) {
      out[i] = x;
      continue;
    }
    // The first factor of a group is the product itself (1 * x == x).
    product = empty ? x : product * x;
    empty = false;
    out[i] = product;
  }
}

std::vector<std::size_t> order_descending(const double *values, std::size_t n) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [values](std::size_t a, std::size_t b) {
    const double x = values[a], y = values[b];
    const bool nx = std::isnan(x), ny = std::isnan(y);
    // NaN sorts after every number and two NaNs compare equal, keeping input order.
    if (nx || ny) return !nx && ny;
    return x > y;
  });
  return order;
}

std::vector<GroupHead> group_heads(const double *values, const std::uint8_t *group_start,
                                   std::size_t n, std::size_t min_rows) {
  std::vector<GroupHead> out;
  std::size_t begin = 0;
  while (begin < n) {
    std::size_t end = begin + 1;
    while (end < n && !group_start[end]) ++end;
    if (end - begin >= min_rows) {
      // Both start as NaN and take the first non-NaN value; an all-NaN group keeps them NaN, so
      // position_first is NaN.
      double lo = NAN, hi = NAN;
      for (std::size_t i = begin; i < end; ++i) {
        const double v = values[i];
        if (std::isnan(v)) continue;
        if (std::isnan(lo) || v < lo) lo = v;
        if (std::isnan(hi) || v > hi) hi = v;
      }
      const double first = values[begin];
      const double last = values[end - 1];
      const double span = hi - lo;
      const double offset = first - lo;
      // Example: values 10, 8, 12, 9 give ratio 10 / 9 and position (10 - 8) / (12 - 8) = 0.5.
      out.push_back({begin, first / last, offset / span});
    }
    begin = end;
  }
  return out;
}

}  // namespace quorvel::kernels
