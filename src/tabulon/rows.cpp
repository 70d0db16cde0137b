// Row maintenance: one column set in every row, rows deleted in bulk.
#include "glue/args.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "tabulon/tabulon.hpp"

namespace quorvel::tabulon {

namespace {

// Bulk delete of the rows the criteria select, then commit.  The session's
// default synchronisation keeps its loaded objects in step (SQLAlchemy 2
// evaluates the criteria in Python where it can and otherwise fetches the
// keys of the rows it deletes); the rows deleted are those of the criteria.
void delete_rows(const py::object &table, const py::tuple &criteria) {
  // The module's session is looked up at each call, so a session rebound on the module after
  // import is the one whose objects are kept in step and that commits.
  py::object session = current_session();
  // The delete and the commit form one unit: an error in either rolls the session back and is
  // raised again, so no partial delete stays pending.
  commit_or_roll_back(session, [&] {
    py::object query = session.attr("query")(table);
    // The criteria go to filter as separate arguments and are joined with AND; an empty tuple adds
    // no filter, so every row of the table is deleted.
    if (py::len(criteria) > 0) query = query.attr("filter")(*criteria);
    query.attr("delete")();
  });
}

// Builds `date BETWEEN start AND end` on the table's date column, each bound converted by
// date_bound against that column and named by its argument for error messages.
py::object dates_between(const py::object &table, const py::object &start_date,
                         const py::object &end_date) {
  py::object dates = table.attr("date");
  return dates.attr("between")(date_bound(start_date, "start_date", dates),
                               date_bound(end_date, "end_date", dates));
}

}  // namespace

void register_rows(py::module_ &, py::object cls) {
  glue::def_method(
      cls, "setTableColumnValue",
      [](py::object, py::object table_name, py::object column_name, py::object new_value) {
        // An unknown table name raises KeyError here, before any statement is built.
        py::object table = table_class(table_name);
        py::dict values;
        values[column_name] = new_value;
        // The update has no WHERE clause, so the one column is set to the same value in every row
        // of the table.
        py::object statement = glue::models().attr("update")(table).attr("values")(values);
        py::object session = current_session();
        commit_or_roll_back(session, [&] { session.attr("execute")(statement); });
      },
      py::arg("table_name"), py::arg("column_name"), py::arg("new_value"));

  glue::def_method(
      cls, "clearTableContent",
      [](py::object, py::object table_name) {
        py::object table = table_class(table_name);
        py::object session = current_session();
        commit_or_roll_back(session, [&] {
          // With synchronize_session off, objects the session already holds are not refreshed; the
          // auto-increment reset runs in the same unit of work, before the commit.
          session.attr("query")(table).attr("delete")(py::arg("synchronize_session") = false);
          reset_auto_increment(session, glue::text_of(table_name));
        });
      },
      py::arg("table_name") = "stock_simple_info");

  glue::def_method(
      cls, "clearTableContentByCode",
      [](py::object, py::object table_name, py::object code) {
        // Both arguments are checked as str before the table lookup, so a wrong type fails without
        // touching the session.
        glue::require_str(table_name, "table_name");
        glue::require_str(code, "code");
        py::object table = table_class(table_name);
        delete_rows(table, py::make_tuple(table.attr("code").attr("__eq__")(code)));
      },
      py::arg("table_name"), py::arg("code"));

  glue::def_method(
      cls, "clearTableContentByDate",
      [](py::object, py::object table_name, py::object start_date, py::object end_date) {
        glue::require_str(table_name, "table_name");
        py::object table = table_class(table_name);
        // Only rows whose date lies in the closed range are deleted, e.g. start and end on the
        // same day delete that day's rows alone.
        delete_rows(table, py::make_tuple(dates_between(table, start_date, end_date)));
      },
      py::arg("table_name"), py::arg("start_date"), py::arg("end_date"));

  glue::def_method(
      cls, "clearTableContentByCodeDate",
      [](py::object, py::object table_name, py::object code, py::object start_date,
         py::object end_date) {
        glue::require_str(table_name, "table_name");
        glue::require_str(code, "code");
        py::object table = table_class(table_name);
        // Code equality and the date range together: only rows matching both are deleted.
        delete_rows(table, py::make_tuple(table.attr("code").attr("__eq__")(code),
                                          dates_between(table, start_date, end_date)));
      },
      py::arg("table_name"), py::arg("code"), py::arg("start_date"), py::arg("end_date"));
}

}  // namespace quorvel::tabulon
