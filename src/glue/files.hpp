// Files are written whole: a reader never finds half of a file under its
// final name, and a failed write leaves the earlier file as it was.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace quorvel::glue {

namespace py = pybind11;

// Writes the file at `path` (str, bytes or path-like) whole through
// utils.write_whole, the one whole-file writer of the package.  `write` gets
// the path (str) of a new, empty temporary file in the same folder, named
// ".<stem>.tmp-<random><ext>" (".<stem>-tmp-<random>" when `path` has no
// extension): the extension is kept, so a writer that picks its format from
// the file name picks the same one as for `path`.  Once `write` returns, the
// content is flushed to disk and the temporary file is moved onto `path`
// with os.replace.  On any error (of `write`, the flush or the move) the
// temporary file is removed, the file under `path` is left untouched and the
// error goes on.  Temporary files of `path` that a killed writer left are
// removed first.  A full disk stops the run, naming `path` (see writing).
void write_whole(const py::handle &path, const std::function<void(const py::object &)> &write);

// Runs `write`, a write of the file at `path` that is not written whole
// (one that nobody else reads): a full disk (ENOSPC, EDQUOT) stops the run
// with RunStop naming `path`, through utils.writing, the one place every
// write of a run takes that way; any other error goes on as it is.
void writing(const py::handle &path, const std::function<void()> &write);

// That stop for `path`, whose disk another process found full (`error`:
// ENOSPC or EDQUOT).
[[noreturn]] void raise_full_disk(const py::handle &path, int error);

}  // namespace quorvel::glue
