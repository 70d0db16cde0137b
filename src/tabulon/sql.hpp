// SQL of `tabulon`: quoted identifiers, SQL texts, and statements run on the
// shared session that commit together or not at all.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace quorvel::tabulon {

namespace py = pybind11;

// An identifier from an argument, written as one MySQL quoted identifier:
// enclosed in grave accents, each grave accent inside doubled.
std::string quote_ident(const std::string &name);

// Text for sqlalchemy.text(): colons escaped so that no part of a quoted
// identifier can be taken for a bind parameter.
py::object sql_text(const std::string &statement);

// Runs `work` on the session and commits.  Any error rolls the session back
// before it reaches the caller, so a failed call never leaves a half-done
// change (or the locks it took) pending in the shared session, for a later
// unrelated commit to apply.
void commit_or_roll_back(const py::object &session, const std::function<void()> &work);

// Resets the auto-increment counter of the table the way its backend knows
// one: MySQL/MariaDB's AUTO_INCREMENT (which the server raises to one above
// the largest key left), SQLite's own sequence table (its next key is then
// one above the largest left); other backends keep theirs.  Runs on the
// session without committing.
void reset_auto_increment(const py::object &session, const std::string &table_name);

}  // namespace quorvel::tabulon
