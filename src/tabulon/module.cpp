// Module initialisation of quorvel's tabulon extension.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(tabulon, m) {
  (void)m;
}
