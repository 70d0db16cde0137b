#include "glue/module.hpp"
#include "testing/testing.hpp"

QUORVEL_MODULE(_testing, m) {
  m.doc() =
      "Test and benchmark hooks of quorvel, built only for its tests (QUORVEL_BUILD_TESTING).";
  quorvel::selvane::define_selvane_probes(m);
  quorvel::testing::define_kernel_hooks(m);
  quorvel::testing::define_call_probe(m);
}
