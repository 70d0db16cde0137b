// Schema statements for maintenance scripts.  Every name taken from an
// argument is written as one quoted identifier, so it can only ever name one
// object and never add a statement.
#include "glue/args.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "tabulon/tabulon.hpp"

namespace quorvel::tabulon {

namespace {

// Sends one statement through the shared session and commits.
void run_and_commit(const std::string &statement) {
  py::object session = current_session();
  commit_or_roll_back(session, [&] { session.attr("execute")(sql_text(statement)); });
}

}  // namespace

void register_schema(py::module_ &, py::object cls) {
  glue::def_method(
      cls, "setTableIndex",
      [](py::object, py::object table_name, py::object index_column) {
        const std::string table = glue::require_str(table_name, "table_name");
        const std::string column = glue::require_str(index_column, "index_column");
        run_and_commit("CREATE INDEX " + quote_ident("index_" + column) + " ON " +
                       quote_ident(table) + " (" + quote_ident(column) + ")");
      },
      py::arg("table_name"), py::arg("index_column"));

  glue::def_method(
      cls, "dropTableIndex",
      [](py::object, py::object table_name, py::object index_column) {
        const std::string table = glue::require_str(table_name, "table_name");
        const std::string column = glue::require_str(index_column, "index_column");
        run_and_commit("DROP INDEX " + quote_ident("index_" + column) + " ON " + quote_ident(table));
      },
      py::arg("table_name"), py::arg("index_column"));

  glue::def_method(cls, "createAllStockView", [](py::object) {
    // The per-year names come from the settings; they are quoted all the same.
    std::string selects;
    for (auto year : glue::utils().attr("year_list")) {
      py::object name = py::str("stock_trade_day_") + py::reinterpret_borrow<py::object>(year);
      if (!selects.empty()) selects += " UNION ALL ";
      selects += "SELECT * FROM " + quote_ident(name.cast<std::string>());
    }
    run_and_commit("CREATE VIEW " + quote_ident("stock_trade_day") + " AS " + selects);
  });

  glue::def_method(
      cls, "setTableAutoIncrementZero",
      [](py::object, py::object table_name) {
        py::object session = current_session();
        const std::string name = glue::text_of(table_name);
        commit_or_roll_back(session, [&] { reset_auto_increment(session, name); });
      },
      py::arg("table_name"));

  glue::def_method(
      cls, "setTableColumnNull",
      [](py::object self, py::object table_name, py::object column_name) {
        const std::string statement = "ALTER TABLE " + quote_ident(glue::text_of(table_name)) +
                                      " MODIFY COLUMN " + quote_ident(glue::text_of(column_name)) +
                                      " FLOAT NULL";
        glue::print(statement);
        self.attr("executeSqlCommand")(statement);
      },
      py::arg("table_name"), py::arg("column_name"));

  glue::def_method(
      cls, "deleteTable",
      [](py::object self, py::object table_name) {
        self.attr("cursor").attr("execute")("DROP TABLE IF EXISTS " +
                                            quote_ident(glue::text_of(table_name)));
      },
      py::arg("table_name"));

  // Runs the given SQL text as it is, on the object's own cursor: a
  // maintenance call for trusted callers (scripts of the database's owner),
  // never to be fed outside input.
  glue::def_method_doc(
      cls, "executeSqlCommand",
      "Runs the SQL text unchanged on this object's raw cursor (no parameters, no commit).\n\n"
      "A maintenance call for trusted callers: the text is executed as given, so it must\n"
      "never be built from outside input.",
      [](py::object self, py::object sql_words) { self.attr("cursor").attr("execute")(sql_words); },
      py::arg("sql_words"));
}

}  // namespace quorvel::tabulon
