#include <doctest/doctest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <cstdint>
#include <random>
#include <vector>

#include "kernels/adjust.hpp"

using namespace quorvel::kernels;

namespace {

constexpr std::int64_t kDay = kNsPerDay;

std::int64_t ns(int y, int m, int d) { return days_from_civil(y, m, d) * kDay; }

// The reference: visit the rows from the newest, first window that holds t.
std::ptrdiff_t reference(const std::vector<std::int64_t> &d, std::int64_t t) {
  auto le = [](std::int64_t a, std::int64_t b) { return a != kNaT && b != kNaT && a <= b; };
  auto lt = [](std::int64_t a, std::int64_t b) { return a != kNaT && b != kNaT && a < b; };
  for (std::size_t r = 0; r < d.size(); ++r) {
    const std::int64_t upper = r == 0 ? ns(2100, 1, 1) : d[r - 1];
    if (le(d[r], t) && lt(t, upper)) return static_cast<std::ptrdiff_t>(r);
  }
  return static_cast<std::ptrdiff_t>(d.size()) - 1;
}

FactorRows rows_of(const std::vector<std::int64_t> &d, const std::vector<double> &q,
                   const std::vector<double> &h) {
  return FactorRows{d.data(), q.data(), h.data(), d.size()};
}

}  // namespace

TEST_CASE("factor row in force: windows, fallbacks and the 2100 horizon") {
  const std::vector<std::int64_t> d{ns(2023, 7, 5), ns(2020, 6, 10)};
  const std::vector<double> q{2.0, 1.0}, h{1.0, 2.0};
  const FactorRows rows = rows_of(d, q, h);
  struct Case { std::int64_t t; std::ptrdiff_t row; };
  const Case cases[] = {
      {ns(2023, 7, 5), 0},    // the newest row's own date
      {ns(2024, 1, 2), 0},
      {ns(2099, 12, 31), 0},
      {ns(2100, 1, 1), 1},    // from 2100 on: the oldest row
      {ns(2023, 7, 4), 1},    // the day before the newer row
      {ns(2020, 6, 10), 1},
      {ns(2019, 1, 2), 1},    // older than every row: the oldest row
      {kNaT, 1},              // a missing date: the oldest row
  };
  for (const Case &c : cases) {
    CHECK(factor_row_in_force(rows, c.t) == c.row);
    CHECK(reference(d, c.t) == c.row);
  }
  CHECK(factor_row_in_force(FactorRows{}, ns(2024, 1, 2)) == -1);
}

TEST_CASE("bisection equals the newest-first scan on sorted and unsorted rows") {
  std::mt19937_64 gen(12345);
  std::uniform_int_distribution<int> nrows(0, 7), day(0, 400), coin(0, 9);
  for (int trial = 0; trial < 4000; ++trial) {
    std::vector<std::int64_t> d(static_cast<std::size_t>(nrows(gen)));
    for (auto &x : d) x = ns(2023, 1, 1) + day(gen) / 4 * 4 * kDay;  // some equal dates
    const bool keep_unsorted = coin(gen) == 0;
    if (!keep_unsorted) std::sort(d.begin(), d.end(), std::greater<>());
    if (!d.empty() && coin(gen) == 0) d.back() = kNaT;  // missing date, sorted last
    if (keep_unsorted && d.size() > 1 && coin(gen) < 3) d.front() = kNaT;
    std::vector<double> q(d.size(), 1.0), h(d.size(), 1.0);
    const FactorRows rows = rows_of(d, q, h);
    for (int k = 0; k < 30; ++k) {
      const std::int64_t t = k == 0 ? kNaT : ns(2022, 12, 1) + day(gen) * kDay + (k == 1 ? ns(2100, 1, 1) : 0);
      REQUIRE(factor_row_in_force(rows, t) == reference(d, t));
    }
  }
}

TEST_CASE("adjust_prices: one multiply or divide per value, modes and the -1 check") {
  const std::vector<std::int64_t> d{ns(2024, 3, 1), ns(2018, 1, 1)};
  const std::vector<double> q{1.25, 1.0}, h{1.0, 0.8};
  const FactorRows rows = rows_of(d, q, h);
  const std::vector<std::int64_t> bars{ns(2024, 3, 4), ns(2024, 2, 29), ns(2024, 3, 1)};
  const std::vector<double> o{10.1, 9.7, 10.0}, hi{10.5, 9.9, 10.3}, lo{9.9, 9.5, 9.8},
      cl{10.2, 9.8, 10.1};
  const PriceColumns raw{o.data(), hi.data(), lo.data(), cl.data()};
  std::vector<double> bo(3), bh(3), bl(3), bc(3), fo(3), fh(3), fl(3), fc(3);
  const AdjustedColumns back{bo.data(), bh.data(), bl.data(), bc.data()};
  const AdjustedColumns fwd{fo.data(), fh.data(), fl.data(), fc.data()};

  REQUIRE(adjust_prices(AdjustMode::Both, bars.data(), 3, raw, rows, back, fwd) == kAdjustOk);
  const double hf[] = {1.0, 0.8, 1.0}, qf[] = {1.25, 1.0, 1.25};
  for (int i = 0; i < 3; ++i) {
    CHECK(bo[i] == o[i] * hf[i]);
    CHECK(bc[i] == cl[i] * hf[i]);
    CHECK(fo[i] == o[i] / qf[i]);
    CHECK(fl[i] == lo[i] / qf[i]);
    CHECK(fh[i] == hi[i] / qf[i]);
  }

  // Forward only: the backward outputs are not touched (may be null).
  std::vector<double> g(3, -7.0);
  const AdjustedColumns fwd2{g.data(), g.data(), g.data(), g.data()};
  REQUIRE(adjust_prices(AdjustMode::Forward, bars.data(), 3, raw, rows, AdjustedColumns{}, fwd2) == kAdjustOk);
  CHECK(g[2] == cl[2] / 1.25);

  // A stored -1 in force on the second bar stops at that bar.
  const std::vector<double> qbad{1.25, -1.0};
  CHECK(adjust_prices(AdjustMode::Backward, bars.data(), 3, raw, rows_of(d, qbad, h), back,
                      AdjustedColumns{}) == 1);
  // No factor rows at all: the pair is (-1, -1) from the first bar.
  CHECK(adjust_prices(AdjustMode::Forward, bars.data(), 3, raw, FactorRows{}, AdjustedColumns{},
                      fwd) == 0);
  // A missing (NaN) factor is no error: the values come out NaN.
  const std::vector<double> qnan{std::nan(""), 1.0};
  REQUIRE(adjust_prices(AdjustMode::Forward, bars.data(), 3, raw, rows_of(d, qnan, h),
                        AdjustedColumns{}, fwd) == kAdjustOk);
  CHECK(std::isnan(fo[0]));
  CHECK(fo[1] == o[1]);
}

TEST_CASE("adjust_prices_batch equals one call per stock") {
  const std::vector<std::int64_t> d{ns(2024, 3, 1), ns(2018, 1, 1), ns(2023, 5, 5)};
  const std::vector<double> q{2.0, 1.0, -1.0}, h{1.0, 0.5, 1.0};
  const std::vector<std::size_t> foff{0, 2, 3, 3};
  const std::vector<std::int64_t> bars{ns(2024, 3, 4), ns(2024, 2, 29), ns(2024, 1, 2), ns(2024, 1, 3)};
  const std::vector<std::size_t> boff{0, 2, 3, 4};
  const std::vector<double> p{8.0, 6.0, 5.0, 4.0};
  const PriceColumns raw{p.data(), p.data(), p.data(), p.data()};
  std::vector<double> fo(4, 0.0), fh(4), fl(4), fc(4);
  const AdjustedColumns fwd{fo.data(), fh.data(), fl.data(), fc.data()};
  // Stock 1 has a -1 factor, stock 2 has no factor rows.
  CHECK(adjust_prices_batch(AdjustMode::Forward, bars.data(), raw, boff.data(),
                            rows_of(d, q, h), foff.data(), 3, AdjustedColumns{}, fwd) == 2);
  CHECK(fo[0] == 4.0);
  CHECK(fo[1] == 6.0);
}

TEST_CASE("inverse_cumprod_factors: ratios of neighbours, NaN at the end") {
  const std::vector<double> q{1.0, 1.1, 1.32}, h{2.0, 1.6, 1.0};
  std::vector<double> qo(3), ho(3);
  inverse_cumprod_factors(q.data(), h.data(), 3, qo.data(), ho.data());
  CHECK(qo[0] == 1.1 / 1.0);
  CHECK(qo[1] == 1.32 / 1.1);
  CHECK(std::isnan(qo[2]));
  CHECK(ho[0] == 2.0 / 1.6);
  CHECK(ho[1] == 1.6 / 1.0);
  CHECK(ho[2] == 1.0);
}

TEST_CASE("adjust_prices_batch on threads equals the single-threaded run") {
  const std::size_t stocks = 97, per = 13;
  std::vector<std::int64_t> bars(stocks * per), fdates;
  std::vector<double> p(stocks * per), q, h;
  std::vector<std::size_t> boff{0}, foff{0};
  for (std::size_t s = 0; s < stocks; ++s) {
    for (std::size_t i = 0; i < per; ++i) {
      bars[s * per + i] = ns(2024, 1, 1) + static_cast<std::int64_t>(i) * kDay;
      p[s * per + i] = 3.0 + static_cast<double>(s) * 0.1 + static_cast<double>(i) * 0.01;
    }
    boff.push_back((s + 1) * per);
    for (std::size_t r = 0; r < s % 3; ++r) {
      fdates.push_back(ns(2024, 1, 10) - static_cast<std::int64_t>(r) * 5 * kDay);
      q.push_back(1.0 + 0.3 * static_cast<double>(r + 1));
      h.push_back(s == 50 ? -1.0 : 2.0 - 0.2 * static_cast<double>(r));
    }
    foff.push_back(fdates.size());
  }
  const PriceColumns raw{p.data(), p.data(), p.data(), p.data()};
  const FactorRows rows{fdates.data(), q.data(), h.data(), fdates.size()};
  std::vector<double> one(4 * stocks * per, 0.0);
  const std::size_t n = stocks * per;
  const AdjustedColumns a{one.data(), one.data() + n, one.data() + 2 * n, one.data() + 3 * n};
  const std::size_t f1 = adjust_prices_batch(AdjustMode::Backward, bars.data(), raw, boff.data(), rows,
                                             foff.data(), stocks, a, AdjustedColumns{}, 1);
  CHECK(f1 == 34);  // 33 stocks without factor rows (s % 3 == 0) and the one with a -1
  // 0 means one thread per core; a count far beyond the machine is capped.
  for (unsigned threads : {4u, 0u, 100000u}) {
    CAPTURE(threads);
    std::vector<double> many(4 * stocks * per, 0.0);
    const AdjustedColumns b{many.data(), many.data() + n, many.data() + 2 * n, many.data() + 3 * n};
    const std::size_t fn = adjust_prices_batch(AdjustMode::Backward, bars.data(), raw, boff.data(),
                                               rows, foff.data(), stocks, b, AdjustedColumns{}, threads);
    CHECK(fn == f1);
    CHECK(one == many);
  }
}

TEST_CASE("arranging one stock's factor rows: unit factors only, newest first, missing dates last") {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::int64_t a = ns(2020, 6, 10), b = ns(2023, 7, 5), c = ns(2024, 1, 2);
  struct Case {
    const char *what;
    std::vector<std::int64_t> dates;
    std::vector<double> qfq, hfq;
    FactorStatus status;
    // With kArranged: the given rows by position, in the arranged order.
    std::vector<std::size_t> order;
  };
  const Case cases[] = {
      {"no row", {}, {}, {}, FactorStatus::kNoRows, {}},
      {"one unit row", {a}, {1.0}, {1.0}, FactorStatus::kUnitOnly, {}},
      {"two unit rows", {b, a}, {1.0, 1.0}, {1.0, 1.0}, FactorStatus::kUnitOnly, {}},
      {"two unit rows, one undated", {kNaT, a}, {1.0, 1.0}, {1.0, 1.0}, FactorStatus::kUnitOnly, {}},
      {"three unit rows are no shortcut", {a, b, c}, {1.0, 1.0, 1.0}, {1.0, 1.0, 1.0},
       FactorStatus::kArranged, {2, 1, 0}},
      {"a missing factor is no 1.0", {a}, {1.0}, {nan}, FactorStatus::kArranged, {0}},
      {"one factor besides 1.0", {a, b}, {1.0, 1.0}, {1.0, 1.5}, FactorStatus::kArranged, {1, 0}},
      {"newest first", {a, c, b}, {3.0, 1.0, 2.0}, {1.0, 3.0, 2.0}, FactorStatus::kArranged, {1, 2, 0}},
      {"missing dates last, in the order given", {kNaT, a, kNaT, c}, {4.0, 3.0, 2.0, 1.0},
       {1.0, 2.0, 3.0, 4.0}, FactorStatus::kArranged, {3, 1, 0, 2}},
      {"rows of one date in the order given", {b, c, b, a}, {2.0, 1.0, 2.5, 3.0},
       {2.0, 3.0, 2.5, 1.0}, FactorStatus::kArranged, {1, 0, 2, 3}},
      {"every date missing", {kNaT, kNaT}, {2.0, 3.0}, {1.0, 1.0}, FactorStatus::kArranged, {0, 1}},
  };
  for (const Case &k : cases) {
    CAPTURE(k.what);
    const ArrangedFactors got =
        arrange_factor_rows(k.dates.data(), k.qfq.data(), k.hfq.data(), k.dates.size());
    CHECK(got.status == k.status);
    std::vector<std::int64_t> dates;
    std::vector<double> q, h;
    for (std::size_t i : k.order) {
      dates.push_back(k.dates[i]);
      q.push_back(k.qfq[i]);
      h.push_back(k.hfq[i]);
    }
    CHECK(got.dates == dates);
    // NaN equals NaN here: the rows are moved, never computed.
    auto same = [](const std::vector<double> &x, const std::vector<double> &y) {
      return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](double u, double v) {
        return u == v || (std::isnan(u) && std::isnan(v));
      });
    };
    CHECK(same(got.qfq, q));
    CHECK(same(got.hfq, h));
    // What the adjusters take is in the order they bisect.
    CHECK(factor_rows_sorted(got.rows()));
    CHECK(unit_factors_only(k.qfq.data(), k.hfq.data(), k.dates.size()) ==
          (k.status == FactorStatus::kUnitOnly));
  }
}

TEST_CASE("the error lines of a stock without a usable factor") {
  CHECK(no_factor_rows_text("600000") == "Cant find fq factor for code = 600000");
  CHECK(no_factor_in_force_text("000001", "2024-01-02 00:00:00") ==
        "Cant find the right fq factor for code = 000001, date = 2024-01-02 00:00:00");
}
