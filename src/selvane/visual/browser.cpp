#include "selvane/visual/browser.hpp"

#include "glue/pyutil.hpp"

namespace quorvel::selvane::visual {

namespace {

constexpr const char *kFolderAttr = "_browser_folder";

}  // namespace

py::object browser_folder(const py::object &self) {
  return py::getattr(self, kFolderAttr, py::none());
}

}  // namespace quorvel::selvane::visual
