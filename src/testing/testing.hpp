// quorvel._testing: hooks for the tests and benchmarks, built only with
// QUORVEL_BUILD_TESTING (never part of a normal install).  Each file adds one
// family of functions to the module.
#pragma once

#include <pybind11/pybind11.h>

namespace quorvel {

namespace py = pybind11;

namespace selvane {
// build_test_hierarchy, attach_probe_builder (selvane_probes.cpp).
void register_selvane_probes(py::module_ &m);
}  // namespace selvane

namespace testing {
// adjust_batch: the adjustment kernel over many stocks (kernels.cpp).
void register_kernel_hooks(py::module_ &m);
// make_call_probe: a class with C++ methods for the method-call benchmark
// (call_probe.cpp).
void register_call_probe(py::module_ &m);
// date_ticks, refuse_process_descriptors: the glue's date-column transfer and
// a seccomp filter against process descriptors (glue_hooks.cpp).
void register_glue_hooks(py::module_ &m);
}  // namespace testing

}  // namespace quorvel
