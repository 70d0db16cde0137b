#include "glue/files.hpp"

#include "glue/pyutil.hpp"

namespace quorvel::glue {

void write_whole(const py::handle &path, const std::function<void(const py::object &)> &write) {
  py::cpp_function writer([&write](const py::object &tmp) { write(tmp); });
  utils().attr("write_whole")(path, writer);
}

void writing(const py::handle &path, const std::function<void()> &write) {
  py::object guard = utils().attr("writing")(path);
  guard.attr("__enter__")();
  try {
    write();
  } catch (py::error_already_set &e) {
    guard.attr("__exit__")(e.type(), e.value(), e.trace());  // raises the stop of a full disk
    throw;
  }
  guard.attr("__exit__")(py::none(), py::none(), py::none());
}

}  // namespace quorvel::glue
