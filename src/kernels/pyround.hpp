// Python's float rounding and formatting rules, in plain C++.
#pragma once

#include <string>

namespace quorvel::kernels {

// round(x, ndigits) exactly as Python computes it for a float: the decimal
// value nearest to x's exact binary value, ties to even, read back as the
// nearest double.  NaN and infinities come back unchanged.
double py_round(double x, int ndigits);

}  // namespace quorvel::kernels
