#include "glue/files.hpp"

#include "glue/pyutil.hpp"

namespace quorvel::glue {

void write_whole(const py::handle &path, const std::function<void(const py::object &)> &write) {
  py::cpp_function writer([&write](const py::object &tmp) { write(tmp); });
  utils().attr("write_whole")(path, writer);
}

}  // namespace quorvel::glue
