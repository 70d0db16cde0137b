// visualStock: renders the used cell range of a spreadsheet's first worksheet
// to an image through Spire.XLS (the optional extra "spreadsheet").  The
// library is imported at each call, so the module loads without it.
#include "glue/files.hpp"
#include "glue/pyclass.hpp"
#include "selvane/core/selvane.hpp"

namespace quorvel::selvane {

namespace {

void save_to_img(py::object /*self*/, py::object table_save_excel_path, py::object table_save_png_path) {
  py::module_ xls = py::module_::import("spire.xls");
  py::module_::import("spire.xls.common");
  py::object workbook = xls.attr("Workbook")();
  workbook.attr("LoadFromFile")(table_save_excel_path);
  py::object sheet = workbook.attr("Worksheets").attr("get_Item")(0);
  py::object first_row = sheet.attr("FirstRow");
  py::object first_column = sheet.attr("FirstColumn");
  py::object last_row = sheet.attr("LastRow");
  py::object last_column = sheet.attr("LastColumn");
  py::object image = sheet.attr("ToImage")(first_row, first_column, last_row, last_column);
  glue::write_whole(table_save_png_path, [&](const py::object &tmp) { image.attr("Save")(tmp); });
  workbook.attr("Dispose")();
}

}  // namespace

void register_visual_spreadsheet(py::object cls) {
  glue::def_method(cls, "_saveToImg", &save_to_img, py::arg("table_save_excel_path"),
                   py::arg("table_save_png_path"));
}

}  // namespace quorvel::selvane
