// The daily bar reader: one stock's (or every stock's) raw bars over a date
// range, one SELECT per calendar year on that year's table.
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
  py::list with_rows;
  for (const auto &p : pieces) {
    if (py::len(p) > 0) with_rows.append(p);
  }
  if (py::len(with_rows) == 1) return with_rows[0];  // its index already runs 0..n-1
  if (py::len(with_rows) > 1) return r.concat(with_rows, py::arg("ignore_index") = true);
  if (pieces.size() == 1) return pieces[0];
  py::list all(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) all[i] = pieces[i];
  return r.concat(all, py::arg("ignore_index") = true);
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// datetime.strptime(text, "%Y%m%d").  A valid date written with exactly
// eight digits is built directly (strptime gives the same date-time at
// midnight); everything else goes through strptime, with its own errors.
py::object parse_ymd(const py::handle &text) {
  const PyRefs &r = refs();
  if (PyUnicode_CheckExact(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) == 8) {
    const std::string s = text.cast<std::string>();
    bool digits = s.size() == 8;
    for (char c : s) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      const int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(4, 2)), d = std::stoi(s.substr(6, 2));
      static const int days_in[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      if (y >= 1 && m >= 1 && m <= 12 && d >= 1 &&
          d <= days_in[m - 1] + (m == 2 && is_leap(y) ? 1 : 0)) {
        return r.datetime(y, m, d);
      }
    }
  }
  return r.datetime.attr("strptime")(text, "%Y%m%d");
}

}  // namespace

py::tuple read_daily_bars(const py::handle &stock_code, const py::handle &date_start,
                          const py::handle &date_end, Reader &reader) {
  const std::string code = glue::require_str(stock_code, "stock_code");
  const std::string start_text = glue::require_str(date_start, "date_start");
  const std::string end_text = glue::require_str(date_end, "date_end");

  py::object start, end;
  if (start_text != "0" && end_text != "0") {
    start = parse_ymd(date_start);
    end = parse_ymd(date_end);
  } else {
    py::module_ utils = glue::utils();
    start = parse_ymd(utils.attr("start_date"));
    end = parse_ymd(utils.attr("latest_trade_day"));
  }
  py::object distribution = glue::utils().attr("getDateDistribution")(start, end);

  std::vector<py::str> years;
  for (auto year : distribution) years.emplace_back(py::str(year));

  std::vector<py::object> pieces;
  pieces.reserve(years.size());
  for (const py::str &year : years) {
    py::str table_name("stock_trade_day_" + year.cast<std::string>());
    auto [first_day, last_day] = glue::unpack_pair(distribution[py::int_(year)]);
    py::object table = table_class(table_name);
    py::dict params;
    params["lo"] = first_day;
    params["hi"] = last_day;
    if (!code.empty()) params["code"] = stock_code;
    py::object statement = prepared_statement(
        table, code.empty() ? StatementKind::BarsOfDates : StatementKind::BarsOfCode);
    pieces.push_back(reader.frame(statement, params));
  }

  py::object frame = combine(pieces);
  if (py::len(frame) == 0) {
    glue::log_error("Cant find stock trade day info for code = " + code + " between " +
                    start_text + " to " + end_text);
    return py::make_tuple(false, frame);
  }
  set_column(frame, "date", to_datetime_column(frame["date"]));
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
