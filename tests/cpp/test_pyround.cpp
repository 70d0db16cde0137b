#include <doctest/doctest.h>

#include <cmath>
#include <limits>

#include "kernels/pyround.hpp"

using quorvel::kernels::py_round;

TEST_CASE("py_round matches Python's round on binary halves and ties") {
  // Values whose decimal text looks like a tie but whose binary value is not.
  CHECK(py_round(2.675, 2) == 2.67);   // 2.67499999...
  CHECK(py_round(1.005, 2) == 1.0);    // 1.00499999...
  CHECK(py_round(0.125, 2) == 0.12);   // exact tie -> even
  CHECK(py_round(0.375, 2) == 0.38);   // exact tie -> even
  CHECK(py_round(11.0 * 1.1, 2) == 12.1);
  CHECK(py_round(-2.5, 0) == -2.0);
  CHECK(std::signbit(py_round(-0.001, 2)));
  CHECK(std::isnan(py_round(std::numeric_limits<double>::quiet_NaN(), 2)));
  CHECK(py_round(1e300, 2) == 1e300);
}
