// The parameters of a C++ function as its pybind11 argument annotations
// declare them: names in order, with their defaults.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <vector>

namespace quorvel::glue {

namespace py = pybind11;

namespace detail {

struct __attribute__((visibility("hidden"))) ParamInfo {
  std::string name;
  py::object default_value;  // null when the parameter has no default
};

inline void collect_params(std::vector<ParamInfo> &) {}

template <typename T, typename... Rest>
void collect_params(std::vector<ParamInfo> &out, const T &first, const Rest &...rest) {
  if constexpr (std::is_same_v<std::decay_t<T>, py::arg_v>) {
    out.push_back({first.name, first.value
                                   ? py::reinterpret_borrow<py::object>(first.value)
                                   : py::object()});
  } else if constexpr (std::is_same_v<std::decay_t<T>, py::arg>) {
    out.push_back({first.name, py::object()});
  }
  collect_params(out, rest...);
}

}  // namespace detail

}  // namespace quorvel::glue
