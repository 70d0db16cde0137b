// Module initialisation of quorvel's rewindle extension.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(rewindle, m) {
  (void)m;
}
