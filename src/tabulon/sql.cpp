#include "tabulon/sql.hpp"

#include "glue/pyutil.hpp"
#include "tabulon/state.hpp"

namespace quorvel::tabulon {

std::string quote_ident(const std::string &name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('`');
  for (char c : name) {
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
}

py::object sql_text(const std::string &statement) {
  std::string escaped;
  escaped.reserve(statement.size());
  for (char c : statement) {
    if (c == ':') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return refs().text(escaped);
}

void commit_or_roll_back(const py::object &session, const std::function<void()> &work) {
  try {
    work();
    session.attr("commit")();
  } catch (...) {
    try {
      session.attr("rollback")();
    } catch (...) {
      // The first error is the one to report; a session whose rollback fails
      // has lost its connection, which the pool discards.
    }
    throw;
  }
}

void reset_auto_increment(const py::object &session, const std::string &table_name) {
  const std::string backend =
      glue::text_of(session.attr("get_bind")().attr("dialect").attr("name"));
  if (backend == "mysql" || backend == "mariadb") {
    session.attr("execute")(sql_text("ALTER TABLE " + quote_ident(table_name) + " AUTO_INCREMENT = 0"));
  } else if (backend == "sqlite") {
    // The table exists only once some table numbers its rows AUTOINCREMENT.
    py::object found = session.attr("execute")(
        refs().text("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_sequence'"));
    if (!found.attr("first")().is_none()) {
      py::dict params(py::arg("name") = table_name);
      session.attr("execute")(refs().text("DELETE FROM sqlite_sequence WHERE name = :name"), params);
    }
  }
}

}  // namespace quorvel::tabulon
