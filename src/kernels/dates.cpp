/*
 * Converts epoch-nanosecond dates to calendar day numbers and to 'YYYYMMDD' text, using floor
 * division and a civil-from-days conversion in 400-year eras.
 */
#include "kernels/dates.hpp"

#include <cstdio>
#include <stdexcept>

namespace quorvel::kernels {

std::int64_t day_of_ns(std::int64_t ns) {
  // Floors instead of truncating: ns = -1 gives d = 0 with remainder -1, so d becomes -1,
  // 1969-12-31.
  std::int64_t d = ns / kNsPerDay;
  if (ns % kNsPerDay < 0) --d;
  return d;
}

namespace {

// The day as the integer YYYYMMDD.
std::int64_t yyyymmdd_of_day(std::int64_t z) {
  // Days since 1970-01-01 to the proleptic Gregorian civil date.
  z += 719468;
  // The shift counts days from 0000-03-01, so each leap day ends its year; the era is floored so
  // negative day counts work.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return y * 10000 + m * 100 + d;
}

}  // namespace

std::string ymd_of_ns(std::int64_t ns) {
  // The missing date is rejected before any arithmetic.
  if (ns == kNaT) throw std::invalid_argument("NaTType does not support strftime");
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08lld",
                static_cast<long long>(yyyymmdd_of_day(day_of_ns(ns))));
  return buf;
}

}  // namespace quorvel::kernels
