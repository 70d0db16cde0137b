// The database access object `tabulon`: shared declarations of its source
// files.  Each family file registers one family of methods on the class;
// module state, the query layer, dates and SQL have headers of their own.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "tabulon/dates.hpp"
#include "tabulon/query.hpp"
#include "tabulon/sql.hpp"
#include "tabulon/state.hpp"

namespace quorvel::tabulon {

namespace py = pybind11;

// ---------------------------------------------------------------- readers shared between families

// The daily bar reader on a given Reader; checks the argument types.  With
// `columns` (a list of column names checked against the year tables), only
// those columns are read, each as the full read gives it.
py::tuple read_daily_bars(const py::handle &stock_code, const py::handle &date_start,
                          const py::handle &date_end, Reader &reader,
                          const std::vector<std::string> &columns = {});

// The columns of `table` named in `names` (a list of str), in that order;
// a name that is not one of its columns is a ValueError.
std::vector<py::object> named_columns(const py::object &table, const std::vector<std::string> &names);

// The factor reader: (status, frame).
std::pair<int, py::object> read_fq_factors(const py::handle &stock_code, const py::handle &mode,
                                           Reader &reader);

// ---------------------------------------------------------------- method families

void register_object(py::module_ &m, py::object cls);       // __init__, pickling
void register_bars(py::module_ &m, py::object cls);         // daily bar reader
void register_factors(py::module_ &m, py::object cls);      // factors and adjusted bars
void register_lists(py::module_ &m, py::object cls);        // stock lists and names
void register_membership(py::module_ &m, py::object cls);   // sector and area members
void register_table_reads(py::module_ &m, py::object cls);  // any table by its name; test()
void register_schema(py::module_ &m, py::object cls);       // schema statements
void register_rows(py::module_ &m, py::object cls);         // row maintenance

}  // namespace quorvel::tabulon
