// Module initialisation of quorvel's gathron extension.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(gathron, m) {
  (void)m;
}
