// Member stock codes of named concept boards, industry boards and provinces.
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "tabulon/tabulon.hpp"

namespace quorvel::tabulon {

namespace {

py::list default_list(std::initializer_list<const char *> names) {
  py::list out;
  for (const char *n : names) out.append(py::str(n));
  return out;
}

// The rows of `column` of `table` where `key` equals `value`.
py::list rows_where(const py::object &table, const char *column, const char *key,
                    const py::handle &value) {
  return session_rows(
      refs().select(table.attr(column)).attr("where")(table.attr(key).attr("__eq__")(value)));
}

// Members of the boards named in `names`: the first matching row's member
// text, split at every comma, board after board.
py::list board_members(const char *table_name, const py::object &names) {
  py::object table = table_class(py::str(table_name));
  py::list stock_list;
  for (auto name : names) {
    py::list rows = rows_where(table, "cons_stocks", "name", name);
    if (py::len(rows) == 0) continue;
    py::object members = rows[0][py::int_(0)];
    stock_list.attr("extend")(members.attr("split")(","));
  }
  return stock_list;
}

}  // namespace

void register_membership(py::module_ &, py::object cls) {
  glue::def_method(
      cls, "getConceptStockCodes",
      [](py::object, py::object concept_list) {
        if (concept_list.is_none())
          concept_list = default_list({"深股通", "沪股通", "融资融券"});
        return board_members("stock_concept_basic_info", concept_list);
      },
      py::arg("concept_list") = py::none());

  glue::def_method(
      cls, "getIndustryStockCodes",
      [](py::object, py::object industry_list) {
        if (industry_list.is_none()) industry_list = default_list({"化学制药"});
        return board_members("stock_industry_basic_info", industry_list);
      },
      py::arg("industry_list") = py::none());

  glue::def_method(
      cls, "getAreaStockCodes",
      [](py::object, py::object area_list) {
        if (area_list.is_none()) area_list = default_list({"四川"});
        py::object table = table_class(py::str("stock_basic_info"));
        py::list stock_list;
        for (auto name : area_list) {
          for (auto row : rows_where(table, "code", "province", name)) {
            stock_list.append(row[py::int_(0)]);
          }
        }
        return stock_list;
      },
      py::arg("area_list") = py::none());
}

}  // namespace quorvel::tabulon
