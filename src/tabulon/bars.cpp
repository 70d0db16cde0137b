// The daily bar reader: one stock's (or every stock's) raw bars over a date
// range, one SELECT per calendar year on that year's table.
#include <algorithm>
#include <string>
#include <vector>

#include "glue/args.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "tabulon/tabulon.hpp"

namespace quorvel::tabulon {

namespace {

// The pieces read year by year, put together as consecutive concatenation
// onto an empty frame would: rows in year order, index 0..n-1.  Pieces
// without rows take no part in the result's dtypes, so they are left out
// rather than concatenated (which pandas would only warn about).
py::object combine(const std::vector<py::object> &pieces) {
  const PyRefs &r = refs();
  if (pieces.empty()) return r.DataFrame();
  py::list with_rows, all;
  for (const auto &p : pieces) {
    all.append(p);
    if (py::len(p) > 0) with_rows.append(p);
  }
  if (py::len(with_rows) == 1) return with_rows[0];  // its index already runs 0..n-1
  if (py::len(with_rows) > 1) return r.concat(with_rows, py::arg("ignore_index") = true);
  if (pieces.size() == 1) return pieces[0];
  return r.concat(all, py::arg("ignore_index") = true);
}

// The table class of every year of the range, looked up before anything is
// read: a year the database has no table for is a ValueError naming the year
// and the stock (a KeyError of the registry would name neither the stock nor
// what went wrong).
std::vector<py::object> year_tables(const std::vector<py::str> &years, const std::string &code,
                                    const std::string &start_text, const std::string &end_text) {
  std::vector<py::object> tables;
  tables.reserve(years.size());
  for (const py::str &year : years) {
    const std::string y = year.cast<std::string>();
    py::object table = find_table_class(py::str("stock_trade_day_" + y));
    if (table.is_none()) {
      throw py::value_error("no daily bars are stored for the year " + y + " (no table stock_trade_day_" +
                            y + "): cannot read " +
                            (code.empty() ? std::string("every stock") : "stock " + code) + " between " +
                            start_text + " and " + end_text);
    }
    tables.push_back(std::move(table));
  }
  return tables;
}

// Automatic garbage collection off for a scope, back on after it if it was on.
class GcPause {
 public:
  GcPause() : gc_(py::module_::import("gc")), was_enabled_(gc_.attr("isenabled")().cast<bool>()) {
    if (was_enabled_) gc_.attr("disable")();
  }
  ~GcPause() {
    if (!was_enabled_) return;
    try {
      gc_.attr("enable")();
    } catch (...) {
    }
  }
  GcPause(const GcPause &) = delete;
  GcPause &operator=(const GcPause &) = delete;

 private:
  py::module_ gc_;
  bool was_enabled_;
};

}  // namespace

std::vector<py::object> named_columns(const py::object &table, const std::vector<std::string> &names) {
  py::object table_columns = table.attr("__table__").attr("c");
  std::vector<py::object> picked;
  picked.reserve(names.size());
  for (const std::string &name : names) {
    if (!table_columns.attr("__contains__")(py::str(name)).cast<bool>()) {
      throw py::value_error("table " + glue::text_of(table.attr("__tablename__")) +
                            " has no column " + name);
    }
    picked.push_back(table_columns[py::str(name)]);
  }
  return picked;
}

py::tuple read_daily_bars(const py::handle &stock_code, const py::handle &date_start,
                          const py::handle &date_end, Reader &reader,
                          const std::vector<std::string> &columns) {
  const std::string code = glue::require_str(stock_code, "stock_code");
  const std::string start_text = glue::require_str(date_start, "date_start");
  const std::string end_text = glue::require_str(date_end, "date_end");

  py::object start, end;
  if (start_text != "0" && end_text != "0") {
    start = parse_trade_date(date_start, "date_start");
    end = parse_trade_date(date_end, "date_end");
  } else {
    py::module_ utils = glue::utils();
    start = parse_trade_date(utils.attr("start_date"), "utils.start_date");
    end = parse_trade_date(utils.attr("latest_trade_day"), "utils.latest_trade_day");
  }
  py::object distribution = glue::utils().attr("getDateDistribution")(start, end);

  std::vector<py::str> years;
  for (auto year : distribution) years.emplace_back(py::str(year));

  const std::vector<py::object> tables = year_tables(years, code, start_text, end_text);
  std::vector<py::object> pieces;
  pieces.reserve(years.size());
  for (std::size_t i = 0; i < years.size(); ++i) {
    auto [first_day, last_day] = glue::unpack_pair(distribution[py::int_(years[i])]);
    const py::object &table = tables[i];
    py::dict params;
    params["lo"] = first_day;
    params["hi"] = last_day;
    if (!code.empty()) params["code"] = stock_code;
    if (columns.empty()) {
      pieces.push_back(reader.frame(
          prepared_statement(table, code.empty() ? StatementKind::BarsOfDates
                                                 : StatementKind::BarsOfCode),
          params));
      continue;
    }
    // The same rows, fewer columns: the filter of the prepared statement.
    py::module_ sa = py::module_::import("sqlalchemy");
    // The dates come as the driver gives them (text on SQLite) and are
    // converted below with the rest, as the full read's are: the per-row
    // date parsing of the column type is most of the cost of a long span.
    py::list picked;
    for (auto &column : named_columns(table, columns)) {
      if (glue::text_of(column.attr("name")) == "date") {
        column = sa.attr("type_coerce")(column, sa.attr("String")()).attr("label")("date");
      }
      picked.append(column);
    }
    py::list where;
    py::object bindparam = sa.attr("bindparam");
    if (!code.empty()) where.append(table.attr("code").attr("__eq__")(bindparam("code")));
    where.append(table.attr("date").attr("between")(bindparam("lo"), bindparam("hi")));
    py::object statement = sa.attr("select")(*picked).attr("where")(*where);
    // Hundreds of thousands of rows arrive as fresh tuples: collections
    // started by their allocation alone would only walk them again.
    GcPause pause;
    pieces.push_back(reader.frame(statement, params));
  }

  py::object frame = combine(pieces);
  if (py::len(frame) == 0) {
    glue::log_error("Cant find stock trade day info for code = " + code + " between " +
                    start_text + " to " + end_text);
    return py::make_tuple(false, frame);
  }
  const bool dated = columns.empty() || std::find(columns.begin(), columns.end(), "date") != columns.end();
  if (dated) glue::set_column(frame, "date", to_datetime_column(frame["date"]));
  return py::make_tuple(true, frame);
}

void register_bars(py::module_ &, py::object cls) {
  glue::def_method(
      cls, "getStockTradeDayInfoSqlalchemy",
      [](py::object, py::object stock_code, py::object date_start, py::object date_end,
         py::object session) {
        // Types first, before the session is touched.
        glue::require_str(stock_code, "stock_code");
        glue::require_str(date_start, "date_start");
        glue::require_str(date_end, "date_end");
        Reader reader(session.attr("bind"));
        return read_daily_bars(stock_code, date_start, date_end, reader);
      },
      py::arg("stock_code") = "", py::arg("date_start") = "0", py::arg("date_end") = "0",
      py::arg("session") = import_session());
}

}  // namespace quorvel::tabulon
