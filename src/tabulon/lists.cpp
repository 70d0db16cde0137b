// Stock lists and name lookups.
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "tabulon/tabulon.hpp"

namespace quorvel::tabulon {

namespace {

// Returns a Python str unchanged and passes anything else through str(), so an integer 1 becomes
// "1" and matches only a stored code of exactly "1".
py::object as_text_code(const py::object &code) {
  return PyUnicode_Check(code.ptr()) ? code : py::object(py::str(code));
}

// The names stored for a code, in database order.
py::list names_of_code(const py::object &t, const py::object &code) {
  // Runs through session_rows, so the lookup reads outside the caller's session transaction and
  // never sees its uncommitted rows.
  return session_rows(refs().select(t.attr("name")).attr("where")(t.attr("code").attr("__eq__")(code)));
}

py::object board_name(const char *table_name, const py::object &code_arg) {
  py::object code = as_text_code(code_arg);
  py::list rows = names_of_code(table_class(py::str(table_name)), code);
  // Raises the same IndexError that indexing an empty Python list would, so callers see no
  // difference from `rows[0]`.
  if (py::len(rows) == 0) throw py::index_error("list index out of range");
  return rows[0][py::int_(0)];
}

}  // namespace

void register_lists(py::module_ &, py::object cls) {
  glue::def_method(
      cls, "getStockSimpleInfo",
      [](py::object, py::object mode) {
        py::object table = table_class(py::str("stock_simple_info"));
        py::object statement = refs().select(table);
        // RichCompareBool gives -1 when the comparison itself raises, so that Python error is
        // rethrown; only a mode equal to "list" drops delisted rows, and any other mode returns
        // every row.
        const int is_list = PyObject_RichCompareBool(mode.ptr(), py::str("list").ptr(), Py_EQ);
        if (is_list < 0) throw py::error_already_set();
        if (is_list == 1) {
          statement = statement.attr("where")(table.attr("is_delist").attr("__eq__")(false));
        }
        py::object frame = session_frame(statement);
        // Discards the old index and renumbers the rows 0..n-1 in place.
        frame.attr("reset_index")(py::arg("drop") = true, py::arg("inplace") = true);
        return frame;
      },
      py::arg("mode") = "list");

  glue::def_method(
      cls, "getStockNameByCode",
      [](py::object self, py::object stock_code) -> py::object {
        py::object code = as_text_code(stock_code);
        // Uses the default "list" mode, so a delisted stock finds no name and falls back to its
        // code.
        py::object frame = self.attr("getStockSimpleInfo")();
        py::object names =
            frame["name"][frame["code"].attr("__eq__")(code)].attr("tolist")();
        if (py::len(names) > 0) {
          py::object first = py::list(names)[0];
          // Only the first match counts, and only when it is a non-empty str; a missing, empty or
          // non-text name is logged and the code text is returned.
          if (PyUnicode_Check(first.ptr()) && PyUnicode_GetLength(first.ptr()) > 0) return first;
        }
        glue::log_error("cant get stock name for " + glue::text_of(code) + ".");
        return code;
      },
      py::arg("stock_code"));

  glue::def_method(cls, "getStockNameInfo", [](py::object) {
    py::object table = table_class(py::str("stock_simple_info"));
    py::object frame = session_frame(refs().select(table.attr("name")));
    return frame["name"].attr("tolist")();
  });

  glue::def_method(
      cls, "getNameByTableCode",
      [](py::object, py::object table_name, py::object code_arg) -> py::object {
        py::object code = as_text_code(code_arg);
        py::list rows = names_of_code(table_class(table_name), code);
        // Unlike board_name, an unknown code or a stored "-" yields the code itself instead of an
        // error.
        if (py::len(rows) == 0) return code;
        py::object name = rows[0][py::int_(0)];
        if (PyUnicode_Check(name.ptr()) && name.cast<std::string>() == "-") return code;
        return name;
      },
      py::arg("table_name"), py::arg("code"));

  glue::def_method(
      cls, "getIndustyNameBycode",
      [](py::object, py::object industry_code) {
        // Raises IndexError when no industry row has this code.
        return board_name("stock_industry_basic_info", industry_code);
      },
      py::arg("industry_code"));

  glue::def_method(
      cls, "getConceptNameBycode",
      [](py::object, py::object concept_code) {
        return board_name("stock_concept_basic_info", concept_code);
      },
      py::arg("concept_code"));
}

}  // namespace quorvel::tabulon
