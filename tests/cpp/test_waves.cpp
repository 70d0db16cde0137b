#include <doctest/doctest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "kernels/waves.hpp"

using quorvel::kernels::ranked_waves;
using quorvel::kernels::Wave;

namespace {

// Waves as "D<start>-D<end>:<ratio>" with 1-based session numbers.
std::vector<std::string> waves_of(const std::vector<double> &closes, long long depth, bool up) {
  std::vector<std::int64_t> days(closes.size());
  for (std::size_t i = 0; i < days.size(); ++i) days[i] = 19700 + static_cast<std::int64_t>(i);
  std::vector<std::string> out;
  for (const Wave &w : ranked_waves(days.data(), closes.data(), closes.size(), depth, up)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "D%zu-D%zu:%.4f", w.start + 1, w.end + 1, w.ratio);
    out.emplace_back(buf);
  }
  return out;
}

struct WaveCase {
  std::vector<double> closes;
  long long depth;
  std::vector<std::string> rises;
  std::vector<std::string> falls;
};

}  // namespace

TEST_CASE("wave search: rises and falls of the documented series") {
  const std::vector<double> zigzag = {10, 8, 16, 12, 10, 15, 11, 13};
  const std::vector<WaveCase> cases = {
      {{10}, 1, {}, {}},
      {{10, 10, 10}, 1, {}, {}},
      {{10, 11, 12, 13}, 1, {"D1-D4:1.3000"}, {}},
      {{13, 12, 11, 10}, 1, {}, {"D1-D4:0.7692"}},
      // of two equal maxima the earlier is the end
      {{10, 12, 11, 12}, 1, {"D1-D2:1.2000"}, {"D2-D3:0.9167"}},
      // a later start with an equal ratio does not replace the first
      {{10, 12, 10, 12}, 1, {"D1-D2:1.2000"}, {"D2-D3:0.8333"}},
      // the later start beats the stored, rounded ratio of the first
      {{10.0, 12.3454, 10.0, 12.3452}, 1, {"D3-D4:1.2345"}, {"D2-D3:0.8100"}},
      {{10.0, 10.0004}, 1, {"D1-D2:1.0000"}, {}},
      {zigzag, 1, {"D2-D3:2.0000"}, {"D3-D5:0.6250"}},
      {zigzag, 2, {"D2-D3:2.0000", "D5-D6:1.5000"}, {"D3-D5:0.6250", "D6-D7:0.7333"}},
      {zigzag, 3, {"D2-D3:2.0000", "D5-D6:1.5000", "D7-D8:1.1818"},
       {"D3-D5:0.6250", "D6-D7:0.7333", "D1-D2:0.8000"}},
      {zigzag, 0, {}, {}},
      {{}, 3, {}, {}},
  };
  for (const auto &c : cases) {
    CAPTURE(c.closes.size());
    CAPTURE(c.depth);
    CHECK(waves_of(c.closes, c.depth, true) == c.rises);
    CHECK(waves_of(c.closes, c.depth, false) == c.falls);
  }
}

TEST_CASE("wave search: the order found before the ranking") {
  const std::vector<double> zigzag = {10, 8, 16, 12, 10, 15, 11, 13};
  std::vector<std::int64_t> days(zigzag.size());
  for (std::size_t i = 0; i < days.size(); ++i) days[i] = static_cast<std::int64_t>(i);
  auto falls = quorvel::kernels::find_waves(days.data(), zigzag.data(), zigzag.size(), 2, false);
  REQUIRE(falls.size() == 3);
  CHECK(falls[0].start == 2);  // D3 -> D5, then the left part D1 -> D2, then D6 -> D7
  CHECK(falls[1].start == 0);
  CHECK(falls[2].start == 5);
}

TEST_CASE("wave search: a close that is no price neither starts nor ends a wave") {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<WaveCase> cases = {
      // a zero close would give an infinite rise from it and a fall to 0
      {{10, 0, 12}, 1, {"D1-D3:1.2000"}, {}},
      {{10, -5, 12}, 1, {"D1-D3:1.2000"}, {}},
      // an infinite close would give an infinite rise to it and a fall to 0 from it
      {{10, inf, 12}, 1, {"D1-D3:1.2000"}, {}},
      {{10, 0, 8}, 1, {}, {"D1-D3:0.8000"}},
      {{10, nan, 8, 12}, 1, {"D3-D4:1.5000"}, {"D1-D3:0.8000"}},
      // nothing but such closes after a start: no wave at all
      {{10, 0, nan, -inf}, 2, {}, {}},
  };
  for (const auto &c : cases) {
    CAPTURE(c.closes.size());
    CHECK(waves_of(c.closes, c.depth, true) == c.rises);
    CHECK(waves_of(c.closes, c.depth, false) == c.falls);
  }
}

TEST_CASE("wave search: the closes that form no finite wave ratio") {
  using quorvel::kernels::unbounded_wave_rows;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double tiny = 5e-324;  // the smallest positive double
  struct Case {
    std::vector<double> closes;
    std::vector<std::uint8_t> unbounded;
  };
  const std::vector<Case> cases = {
      {{10, 8, 16, 12}, {0, 0, 0, 0}},
      {{}, {}},
      // a rise from the tiny close overflows; a fall to it does not (its
      // ratio is 0), and the last close starts nothing
      {{10, tiny, 12}, {0, 1, 0}},
      {{10, 12, tiny}, {0, 0, 0}},
      // the divisor is the close that is too small for the later maximum
      {{0.5, 1e308, 0.4}, {1, 0, 0}},
      {{2.0, 1e308, 0.4}, {0, 0, 0}},
      // closes that are no price
      {{10, 0, nan, -1, inf, 12}, {0, 1, 1, 1, 1, 0}},
  };
  for (const auto &c : cases) {
    CAPTURE(c.closes.size());
    CHECK(unbounded_wave_rows(c.closes.data(), c.closes.size()) == c.unbounded);
  }
}
