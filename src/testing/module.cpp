#include "glue/module.hpp"
#include "testing/testing.hpp"

QUORVEL_MODULE(_testing, m) {
  m.doc() =
      "Test and benchmark hooks of quorvel, built only for its tests (QUORVEL_BUILD_TESTING).";
  quorvel::selvane::register_selvane_probes(m);
  quorvel::testing::register_kernel_hooks(m);
  quorvel::testing::register_call_probe(m);
  quorvel::testing::register_glue_hooks(m);
}
