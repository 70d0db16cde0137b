#include "glue/files.hpp"

#include <cstdio>
#include <random>
#include <string>

namespace quorvel::glue {

namespace {

// Longest file name (one path component, in bytes) the common file systems take.
constexpr size_t kNameMax = 255;
constexpr int kAttempts = 100;
constexpr size_t kTokenLength = 10;  // hex digits of the random part

std::string random_token() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(engine()));
  return std::string(text, kTokenLength);
}

// Makes the temporary file: created new (never an existing file or link),
// with the permissions a plain write would give it (0666 less the umask).
py::str make_temporary(const py::module_ &os, const py::str &final_path) {
  py::object ospath = os.attr("path");
  py::tuple parts = ospath.attr("split")(final_path);
  py::tuple name = ospath.attr("splitext")(parts[1]);
  py::str stem = name[0];
  py::str ext = name[1];
  // A long final name must not make the temporary one too long to create:
  // the stem gives way (by whole characters), the extension stays.
  // ".<stem>.tmp-<token><ext>"; without an extension the temporary name must
  // not seem to have one either (".tmp-<token>" would read as one), so a
  // writer falls back to its default format as it would for `path`.
  py::str shape(py::len(ext) > 0 ? ".{}.tmp-{}{}" : ".{}-tmp-{}{}");
  py::str token_room(std::string(kTokenLength, 'x'));
  size_t fixed = py::len(os.attr("fsencode")(shape.format("", token_room, ext)));
  while (py::len(stem) > 0 && fixed + py::len(os.attr("fsencode")(stem)) > kNameMax) {
    stem = stem[py::slice(0, static_cast<py::ssize_t>(py::len(stem)) - 1, 1)];
  }
  int flags = os.attr("O_WRONLY").cast<int>() | os.attr("O_CREAT").cast<int>() |
              os.attr("O_EXCL").cast<int>() | py::getattr(os, "O_CLOEXEC", py::int_(0)).cast<int>();
  for (int attempt = 1;; ++attempt) {
    py::str tmp = ospath.attr("join")(parts[0], shape.format(stem, random_token(), ext));
    try {
      os.attr("close")(os.attr("open")(tmp, flags, 0666));
      return tmp;
    } catch (py::error_already_set &e) {
      if (!e.matches(PyExc_FileExistsError) || attempt == kAttempts) throw;
    }
  }
}

}  // namespace

void write_whole(const py::handle &path, const std::function<void(const py::object &)> &write) {
  py::module_ os = py::module_::import("os");
  py::str final_path = os.attr("fsdecode")(path);
  py::str tmp = make_temporary(os, final_path);
  try {
    write(tmp);
    os.attr("replace")(tmp, final_path);
  } catch (...) {
    // The write's own error is what the caller needs to see; a temporary
    // file that cannot be removed either changes nothing about it.
    try {
      os.attr("remove")(tmp);
    } catch (py::error_already_set &) {
    }
    throw;
  }
}

}  // namespace quorvel::glue
