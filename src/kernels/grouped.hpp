// Row orders and per-group figures over the columns of a daily table.
//
// A table is given as parallel arrays, one value per row.  The orders are
// stable (rows that compare equal keep their input order), so a result never
// depends on the order in which the database happened to return its rows
// beyond what the sort keys leave open.  Groups are runs of consecutive rows
// in such an order; `group_start[i]` is 1 on the first row of each run.
// Nothing here touches Python; everything may run without the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/dates.hpp"

namespace quorvel::kernels {

// Rows ordered by key ascending (byte order of the UTF-8 text, i.e. code
// point order), then by date ascending or descending; missing dates come
// after the other rows of their key in both directions.
std::vector<std::size_t> order_by_key_and_date(const std::vector<std::string> &keys,
                                               const std::int64_t *dates, bool dates_descending);

// 1 where the key of row order[i] differs from that of order[i - 1] (and at
// i = 0): the group starts of the ordered rows.
std::vector<std::uint8_t> group_starts(const std::vector<std::string> &keys,
                                       const std::vector<std::size_t> &order);

// 1 where row order[i] has the key and the date of row order[i - 1] (and
// neither date is missing): the second and later rows of one (key, date)
// in an order from order_by_key_and_date, whose first row comes first in
// input order.
std::vector<std::uint8_t> repeated_key_dates(const std::vector<std::string> &keys,
                                             const std::int64_t *dates,
                                             const std::vector<std::size_t> &order);

// Running product of `values` within each group, in row order.  A NaN factor
// gives NaN on its own row and is passed over by the product, which goes on
// as if the factor were 1.  Products are formed left to right, one rounding
// per step, as a sequential cumprod does.
void grouped_cumprod(const double *values, const std::uint8_t *group_start, std::size_t n,
                     double *out);

// Rows ordered by value descending, NaN last, ties in input order.
std::vector<std::size_t> order_descending(const double *values, std::size_t n);

// The first row of each group that has at least `min_rows` rows, with two
// figures of the group's values:
//   ratio_first_last = value[first] / value[last]
//   position_first   = (value[first] - min) / (max - min)
// min and max skip NaN (NaN when every value is NaN); 0 / 0 gives NaN.
struct GroupHead {
  std::size_t row;  // index into the arrays of the first row of the group
  double ratio_first_last;
  double position_first;
};
std::vector<GroupHead> group_heads(const double *values, const std::uint8_t *group_start,
                                   std::size_t n, std::size_t min_rows);

}  // namespace quorvel::kernels
