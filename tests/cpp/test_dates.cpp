#include <doctest/doctest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/dates.hpp"

using quorvel::kernels::day_of_ns;
using quorvel::kernels::days_from_civil;
using quorvel::kernels::kNaT;
using quorvel::kernels::kNsPerDay;
using quorvel::kernels::ymd_of_ns;

namespace {

constexpr std::int64_t kHour = 3600LL * 1000000000LL;

}  // namespace

TEST_CASE("a date as YYYYMMDD text, as pandas writes Timestamp(ns).strftime('%Y%m%d')") {
  struct Case {
    std::int64_t ns;
    const char *text;
  };
  const std::vector<Case> cases = {
      {0, "19700101"},
      {1, "19700101"},
      {-1, "19691231"},                                         // before the epoch: the day before
      {19723 * kNsPerDay + kHour, "20240101"},                  // a time of day stays on its day
      {19783 * kNsPerDay - 1, "20240229"},                      // the last tick of a leap day
      {days_from_civil(2024, 6, 28) * kNsPerDay, "20240628"},
      {days_from_civil(2000, 2, 29) * kNsPerDay, "20000229"},   // a leap year of 400
      {days_from_civil(1900, 3, 1) * kNsPerDay - 1, "19000228"},  // 1900 is no leap year
      {kNaT + 1, "16770921"},                                   // the earliest date
      {std::numeric_limits<std::int64_t>::max(), "22620411"},  // the latest date
  };
  for (const auto &c : cases) {
    CAPTURE(c.ns);
    CHECK(ymd_of_ns(c.ns) == c.text);
  }
}

TEST_CASE("the missing date has no text") {
  CHECK_THROWS_WITH_AS(ymd_of_ns(kNaT), "NaTType does not support strftime", std::invalid_argument);
}

TEST_CASE("calendar day numbers round down to the day, also before the epoch") {
  CHECK(day_of_ns(0) == 0);
  CHECK(day_of_ns(kNsPerDay - 1) == 0);
  CHECK(day_of_ns(-1) == -1);
  CHECK(day_of_ns(-kNsPerDay) == -1);
  CHECK(day_of_ns(-kNsPerDay - 1) == -2);
  CHECK(day_of_ns(days_from_civil(2024, 2, 29) * kNsPerDay + kHour) == days_from_civil(2024, 2, 29));
}
