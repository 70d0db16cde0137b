/*
 * Connects C++ file writes to the Python helpers in utils: write_whole hands a wrapped callback to
 * utils.write_whole, while writing and raise_full_disk drive the utils.writing context manager by
 * calling __enter__ and __exit__ themselves.
 */
#include "glue/files.hpp"

#include <cstring>
#include <stdexcept>

#include "glue/pyutil.hpp"

namespace quorvel::glue {

void write_whole(const py::handle &path, const std::function<void(const py::object &)> &write) {
  // The wrapper captures `write` by reference, so it must not be called after write_whole returns.
  py::cpp_function writer([&write](const py::object &tmp) { write(tmp); });
  utils().attr("write_whole")(path, writer);
}

void writing(const py::handle &path, const std::function<void()> &write) {
  py::object guard = utils().attr("writing")(path);
  guard.attr("__enter__")();
  try {
    write();
  } catch (py::error_already_set &e) {
    // Only Python errors reach __exit__; if it returns instead of raising, the original error is
    // rethrown.
    guard.attr("__exit__")(e.type(), e.value(), e.trace());  // raises the stop of a full disk
    throw;
  }
  guard.attr("__exit__")(py::none(), py::none(), py::none());
}

void raise_full_disk(const py::handle &path, int error) {
  py::object guard = utils().attr("writing")(path);
  guard.attr("__enter__")();
  py::object full = py::module_::import("builtins").attr("OSError")(error, std::strerror(error));
  guard.attr("__exit__")(py::type::of(full), full, py::none());  // raises the stop
  throw std::logic_error("a full disk that utils.writing did not stop");
}

}  // namespace quorvel::glue
