#include "kernels/pyround.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quorvel::kernels {

double py_round(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  // Beyond 2**53 every double is a whole number: nothing to round.
  if (ndigits >= 0 && std::fabs(x) >= 9007199254740992.0) return x;
  if (ndigits < 0 || ndigits > 300) {
    // Not used by the package; fall back to scaling.
    double p = std::pow(10.0, ndigits);
    return std::nearbyint(x * p) / p;
  }
  // glibc formats the exact binary value, rounding half to even in the default
  // rounding mode: the same correctly rounded decimal that Python's round()
  // builds with its own dtoa, read back with a correctly rounded strtod.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
  double out = std::strtod(buf, nullptr);
  if (out == 0.0) out = std::copysign(0.0, x);
  return out;
}

}  // namespace quorvel::kernels
