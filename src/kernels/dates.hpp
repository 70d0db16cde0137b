// Dates as the kernels take them: int64 nanoseconds since the epoch (numpy
// datetime64[ns]), the missing date (NaT) being INT64_MIN.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace quorvel::kernels {

// The missing date.  It compares false with every date where pandas would;
// each kernel says where it places missing dates.
inline constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kNsPerDay = 86400LL * 1000000000LL;

// Days since 1970-01-01 of a civil date (proleptic Gregorian); times
// kNsPerDay, the date as the kernels take it.
constexpr std::int64_t days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Calendar day number (days since 1970-01-01) of a date.
std::int64_t day_of_ns(std::int64_t ns);

// A date as 'YYYYMMDD' text, as pandas.Timestamp(ns).strftime("%Y%m%d")
// writes it (every date other than NaT has a four-digit year).  The missing
// date has no text: std::invalid_argument, with pandas' text for it.
std::string ymd_of_ns(std::int64_t ns);

}  // namespace quorvel::kernels
