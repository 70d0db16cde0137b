/*
 * These tests check the grouped kernels on small worked inputs. grouped_cumprod reads a start flag
 * per row, where 1 opens a group, and writes running products that skip NaN. order_by_key_and_date
 * returns a stable index order, sorted by key and then by date, with kNaT last. group_starts and
 * repeated_key_dates then read rows in that order. order_descending ranks values with NaN last,
 * and group_heads sums up each group from its first row.
 */
#include <doctest/doctest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kernels/grouped.hpp"

using namespace quorvel::kernels;

TEST_CASE("running product per group, NaN passed over") {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> values;
    std::vector<std::uint8_t> starts;
    std::vector<double> expected;
  };
  // A NaN row gives NaN and leaves the running product as it was, so {1.02, nan, 1.03} ends at
  // 1.02 * 1.03. A leading NaN makes the product start at the next value: 2.0, then 6.0.
  const Case cases[] = {
      {{1.05}, {1}, {1.05}},                       // one row: its own factor
      {{1.1, 0.9}, {1, 0}, {1.1, 1.1 * 0.9}},      // +10 % then -10 %: 0.99 (as doubles)
      {{1.02, nan, 1.03}, {1, 0, 0}, {1.02, nan, 1.02 * 1.03}},
      {{nan, 2.0, 3.0}, {1, 0, 0}, {nan, 2.0, 6.0}},
      {{2.0, 3.0, 5.0, 7.0}, {1, 0, 1, 0}, {2.0, 6.0, 5.0, 35.0}},  // groups restart
      {{1.025, 0.98}, {1, 0}, {1.025, 1.025 * 0.98}},
  };
  for (const auto &c : cases) {
    std::vector<double> out(c.values.size());
    grouped_cumprod(c.values.data(), c.starts.data(), c.values.size(), out.data());
    for (std::size_t i = 0; i < out.size(); ++i) {
      CAPTURE(i);
      if (std::isnan(c.expected[i])) {
        CHECK(std::isnan(out[i]));
      } else {
        // An exact match is possible because each expected value is the same product in the same
        // order, for example 1.1 * 0.9 rather than 0.99.
        CHECK(out[i] == c.expected[i]);  // bit for bit
      }
    }
  }
  // These lines only bound how far the products lie from their decimal values, while the exact
  // checks above use the products themselves.
  const double two_day = 1.025 * 0.98;
  CHECK(std::fabs(two_day - 1.0045) < 1e-12);
  CHECK(std::fabs(1.1 * 0.9 - 0.99) < 1e-12);
}

TEST_CASE("order by key then date, stable, missing dates last") {
  const std::vector<std::string> keys = {"600001", "000001", "600001", "000001", "600001",
                                         "000001"};
  const std::int64_t dates[] = {3, 2, kNaT, 1, 1, 2};
  const auto asc = order_by_key_and_date(keys, dates, false);
  // Key 000001 holds row 3 (date 1), then rows 1 and 5 (both date 2, kept in input order). Key
  // 600001 holds row 4, then row 0, then row 2, whose kNaT date sorts last.
  CHECK(asc == std::vector<std::size_t>{3, 1, 5, 4, 0, 2});  // equal (key, date): input order
  const auto desc = order_by_key_and_date(keys, dates, true);
  // Descending order reverses only the dates: keys stay ascending and kNaT stays last.
  CHECK(desc == std::vector<std::size_t>{1, 5, 3, 0, 4, 2});
  CHECK(group_starts(keys, asc) == std::vector<std::uint8_t>{1, 0, 0, 1, 0, 0});
  // Both flag vectors are indexed by position in the order, not by row. Position 2 holds row 5,
  // the second (000001, 2).
  CHECK(repeated_key_dates(keys, dates, asc) == std::vector<std::uint8_t>{0, 0, 1, 0, 0, 0});
}

TEST_CASE("repeated (key, date): every row after the first of its pair, never a missing date") {
  const std::vector<std::string> keys = {"BK1", "BK2", "BK1", "BK1", "BK2", "BK2", "BK2"};
  const std::int64_t dates[] = {5, 5, 5, 6, kNaT, kNaT, 5};
  const auto order = order_by_key_and_date(keys, dates, false);
  CHECK(order == std::vector<std::size_t>{0, 2, 3, 1, 6, 4, 5});
  // BK1 on 5 twice (rows 0 and 2, row 0 kept first); BK2 on 5 twice (rows 1 and 6);
  // the two BK2 rows without a date are not one day.
  CHECK(repeated_key_dates(keys, dates, order) == std::vector<std::uint8_t>{0, 1, 0, 0, 1, 0, 0});
  CHECK(repeated_key_dates({}, dates, {}).empty());
}

TEST_CASE("descending order: ties keep input order, NaN last") {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double v[] = {1.0, nan, 3.0, 1.0, 2.0, 3.0};
  CHECK(order_descending(v, 6) == std::vector<std::size_t>{2, 5, 4, 0, 3, 1});
  CHECK(order_descending(v, 0).empty());
}

TEST_CASE("group heads: latest over oldest and position within the range") {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Groups (latest first): [80000, 95000, 100000], [82000, 100000, 80000],
  // [5, 5] (too short), [7, 7, 7] (flat), [nan, 4, 2].
  const std::vector<double> v = {80000, 95000, 100000, 82000, 100000, 80000, 5, 5,
                                 7,     7,     7,      nan,   4,      2};
  const std::vector<std::uint8_t> s = {1, 0, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1, 0, 0};
  // The last argument is a minimum group length, so [5, 5] gives no head. For the first group,
  // 80000 / 100000 = 0.8, and its first value's position is (80000 - 80000) / (100000 - 80000) =
  // 0. The second group gives (82000 - 80000) / 20000 = 0.1.
  const auto heads = group_heads(v.data(), s.data(), v.size(), 3);
  REQUIRE(heads.size() == 4);
  CHECK(heads[0].row == 0);
  CHECK(heads[0].ratio_first_last == 0.8);
  CHECK(heads[0].position_first == 0.0);
  CHECK(heads[1].row == 3);
  CHECK(heads[1].ratio_first_last == 82000.0 / 80000.0);
  CHECK(heads[1].position_first == 0.1);
  CHECK(heads[2].row == 8);
  CHECK(heads[2].ratio_first_last == 1.0);
  CHECK(std::isnan(heads[2].position_first));  // 0 / 0
  CHECK(heads[3].row == 11);
  CHECK(std::isnan(heads[3].ratio_first_last));
  CHECK(std::isnan(heads[3].position_first));
  CHECK(group_heads(v.data(), s.data(), v.size(), 4).empty());
}
