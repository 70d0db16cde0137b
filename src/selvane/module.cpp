// Module initialisation of quorvel's selvane extension.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(selvane, m) {
  (void)m;
}
