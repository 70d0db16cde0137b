// Reads of any table by its name (whole tables, rows of a code or a date
// range, one column, one value) and the module's own check.
#include <string>
#include <vector>

#include "glue/args.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyfunction.hpp"
#include "glue/pyutil.hpp"
#include "tabulon/tabulon.hpp"

namespace quorvel::tabulon {

namespace {

// Replaces the index in place with 0..n-1, dropping the old one, and hands back the same frame so
// the result can be returned directly.
py::object reset(py::object frame) {
  frame.attr("reset_index")(py::arg("drop") = true, py::arg("inplace") = true);
  return frame;
}

// rfind starting at position 0 can only match at the start: "stock_trade_day_2020" gives 0 (true),
// "x_stock_trade_day" gives npos (false).
bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

void register_table_reads(py::module_ &m, py::object cls) {
  glue::def_method(
      cls, "loadTable",
      [](py::object, py::object table_name) {
        py::object table = table_class(table_name);
        return reset(session_frame(refs().select(table)));
      },
      py::arg("table_name"));

  glue::def_method(
      cls, "loadTableContentByCode",
      [](py::object, py::object table_name, py::object code) {
        py::object table = table_class(table_name);
        py::object where = table.attr("code").attr("__eq__")(code);
        return reset(session_frame(refs().select(table).attr("where")(where)));
      },
      py::arg("table_name"), py::arg("code"));

  glue::def_method(
      cls, "loadTableContentByDate",
      [](py::object self, py::object table_name, py::object date_start, py::object date_end,
         py::object columns_arg) -> py::object {
        // The name must be a str because it is compared against fixed table names below.
        const std::string name = glue::require_str(table_name, "table_name");
        // Only the named columns when asked (each read as the full read
        // gives it): the rows of a long span cost far less that way.
        std::vector<std::string> columns;
        // None means every column; an explicit empty list is rejected, so an empty vector further
        // down always means "all columns".
        if (!columns_arg.is_none()) {
          glue::require_list(columns_arg, "columns");
          for (auto item : columns_arg) columns.push_back(glue::require_str(item, "columns"));
          if (columns.empty()) throw py::value_error("columns must name at least one column");
        }
        // The column the range applies to: first_date for stock_basic_info, date for every other
        // table.
        const char *column = "date";
        if (name == "stock_basic_info") {
          column = "first_date";
        } else if (starts_with(name, "stock_trade_day")) {
          // Every stock's daily bars of the range, from the per-year tables
          // the range covers, whatever year the name carries.
          py::str start(glue::ymd(date_start));
          py::str end(glue::ymd(date_end));
          // Without chosen columns the whole bar read goes through the object's own method, with
          // an empty code; its second element is the frame.
          if (columns.empty()) {
            py::tuple result = self.attr("getStockTradeDayInfoSqlalchemy")("", start, end);
            return result[1];
          }
          // The Reader is closed explicitly on success; if the read throws, its destructor gives
          // the connection back.
          Reader reader(import_session().attr("bind"));  // the bar reader's own session
          py::tuple result = read_daily_bars(py::str(""), start, end, reader, columns);
          reader.close();
          return result[1];
        }
        // Tables other than the per-year trade-day ones are read directly by their registered
        // class.
        py::object table = table_class(table_name);
        py::object dates = table.attr(column);
        py::object where = dates.attr("between")(date_bound(date_start, "date_start", dates),
                                                 date_bound(date_end, "date_end", dates));
        py::object statement = refs().select(table);
        // Only the chosen columns are selected, while the WHERE clause still filters on the
        // table's date column, which need not be among them.
        if (!columns.empty()) {
          py::list picked;
          for (auto &c : named_columns(table, columns)) picked.append(c);
          statement = refs().select(*picked);
        }
        return reset(session_frame(statement.attr("where")(where)));
      },
      py::arg("table_name"), py::arg("date_start"), py::arg("date_end"),
      py::arg("columns") = py::none());

  glue::def_method(
      cls, "getTableColumn",
      [](py::object, py::object table_name, py::object column_name) {
        py::object table = table_class(table_name);
        // A name that is not an attribute of the table class raises AttributeError.
        py::object column = py::getattr(table, column_name);
        py::list rows = session_rows(refs().select(column));
        py::list values;
        // Each row holds the single selected column, so its first element is the value.
        for (auto row : rows) values.append(row[py::int_(0)]);
        return values;
      },
      py::arg("table_name"), py::arg("column_name"));

  glue::def_method(
      cls, "getItemValue",
      [](py::object, py::object table_name, py::object item_column,
         py::object filter_info) -> py::object {
        glue::require_dict(filter_info, "filter_info");
        py::object table = table_class(table_name);
        py::object column = py::getattr(table, item_column);
        // filter_by turns each key of the dict into an equality test on that column, joined with
        // AND.
        py::list rows = session_rows(refs().select(column).attr("filter_by")(
            **py::reinterpret_borrow<py::dict>(filter_info)));
        // None when nothing matches; otherwise the value of the first row returned, with no
        // ordering applied.
        if (py::len(rows) == 0) return py::none();
        return rows[0][py::int_(0)];
      },
      py::arg("table_name"), py::arg("item_column"), py::arg("filter_info"));

  glue::def_method(
      cls, "printTable",
      [](py::object, py::object table_name) {
        py::object table = table_class(table_name);
        py::object frame = session_frame(refs().select(table));
        // The session is removed after the frame is built, before it is printed and returned.
        current_session().attr("remove")();
        glue::print(frame.attr("head")(10));
        return frame;
      },
      py::arg("table_name"));

  glue::def_method(cls, "test_is_null", [](py::object) {
    py::object table = table_class(py::str("stock_dividend_info"));
    py::list rows = session_rows(refs()
                                     .select(table.attr("ex_date"))
                                     .attr("where")(table.attr("code").attr("__eq__")("000009"))
                                     .attr("order_by")(table.attr("report_date").attr("desc")())
                                     .attr("limit")(1));
    // No matching row and a null ex_date both give the "is null" message.
    if (py::len(rows) == 0 || rows[0][py::int_(0)].is_none()) {
      glue::print("ex_date 列数据为 null");
    } else {
      glue::print("ex_date 列数据不为 null");
    }
  });

  // The module's own check, run as its main job: one futures close.
  glue::def_pyfunction(
      m, "test", "Prints the close of future 'V0' on 2018-01-19 and the time the read took.",
      py::dict(), []() {
        // A fresh tabulon object is built through the module's global, so its construction falls
        // inside the timing only if placed after start; here it precedes it.
        py::object db = module_global("tabulon")();
        py::object clock = refs().time_mod.attr("time");
        // The timed span covers the getItemValue read and the printing of its value.
        const double start = clock().cast<double>();
        py::dict filter_info(py::arg("code") = "V0", py::arg("date") = refs().date(2018, 1, 19));
        py::object value = db.attr("getItemValue")("future_trade_day", "close", filter_info);
        glue::print(py::str("value = ") + py::str(value));
        const double end = clock().cast<double>();
        glue::print("time cost = " + glue::float_repr(end - start) + " s.");
      });
}

}  // namespace quorvel::tabulon
