// Adjustment factors and adjusted daily bars.  The factor in force on each
// bar's date is found by the adjustment kernel over whole columns.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "glue/args.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "kernels/adjust.hpp"
#include "tabulon/tabulon.hpp"

namespace quorvel::tabulon {

namespace {

namespace k = quorvel::kernels;

using i64_array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using f64_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Parallel by index, in the pointer order of PriceColumns and AdjustedColumns: kPriceColumns[c] is
// adjusted into kBackwardColumns[c] or kForwardColumns[c].
const char *const kPriceColumns[4] = {"open", "high", "low", "close"};
const char *const kBackwardColumns[4] = {"hfq_open", "hfq_high", "hfq_low", "hfq_close"};
const char *const kForwardColumns[4] = {"qfq_open", "qfq_high", "qfq_low", "qfq_close"};

// ensure yields a null array, with a Python error set, when the value cannot be converted; this
// raises that error instead of returning it.
i64_array checked(i64_array a) {
  if (!a) throw py::error_already_set();
  return a;
}

f64_array column_f64(const py::object &frame, const char *name) {
  auto a = glue::as_f64(frame[name]);
  if (!a) throw py::error_already_set();
  return a;
}

void log_no_factor_rows(const py::handle &stock_code) {
  glue::log_error(k::no_factor_rows_text(glue::text_of(stock_code)));
}

// Per-event factors from the cumulative ones, rows in the order given.
py::object inverse_cumprod(const py::object &frame) {
  // The kernel reads the factors of `frame` and the results go into a copy, so the caller's frame
  // keeps its cumulative factors.
  const py::ssize_t n = py::len(frame);
  py::object copy = frame.attr("copy")();
  f64_array q = column_f64(frame, "qfq_factor");
  f64_array h = column_f64(frame, "hfq_factor");
  py::array_t<double> q_out(n), h_out(n);
  k::inverse_cumprod_factors(q.data(), h.data(), static_cast<std::size_t>(n), q_out.mutable_data(),
                             h_out.mutable_data());
  glue::set_column(copy, "qfq_factor", q_out);
  glue::set_column(copy, "hfq_factor", h_out);
  // The last two rows are dropped: with 5 rows the slice keeps rows 0 to 2, and with 2 or fewer
  // nothing is kept. Index labels stay those of the input.
  return copy.attr("iloc")[py::slice(0, n > 2 ? n - 2 : 0, 1)];
}

// Every other mode, that is "all", adjusts both ways; the empty mode never reaches here.
k::AdjustMode mode_of(const std::string &fq) {
  if (fq == "qfq") return k::AdjustMode::Forward;
  if (fq == "hfq") return k::AdjustMode::Backward;
  return k::AdjustMode::Both;
}

// The fq mode as plain text, or nullptr when `fq` is none of the four modes.
// Compared without converting the text, so that any str (one holding lone
// surrogates included) is refused with the log line rather than an error.
const char *fq_mode(const py::handle &fq) {
  // Anything that is not a str is refused the same way as an unknown text.
  if (!PyUnicode_Check(fq.ptr())) return nullptr;
  for (const char *m : {"", "qfq", "hfq", "all"}) {
    if (PyUnicode_CompareWithASCIIString(fq.ptr(), m) == 0) return m;
  }
  return nullptr;
}

// Output arrays of n adjusted bars for a mode: the backward set for
// Backward and Both, the forward set for Forward and Both.
struct AdjustOutputs {
  py::array_t<double> back[4], fwd[4];
  k::AdjustedColumns back_cols, fwd_cols;

  // Only the sets the mode uses are allocated, and adjust_frame reads only those sets.
  AdjustOutputs(k::AdjustMode mode, py::ssize_t n) {
    if (mode != k::AdjustMode::Forward) back_cols = allocate(back, n);
    if (mode != k::AdjustMode::Backward) fwd_cols = allocate(fwd, n);
  }

  static k::AdjustedColumns allocate(py::array_t<double> (&set)[4], py::ssize_t n) {
    for (auto &a : set) a = py::array_t<double>(n);
    return {set[0].mutable_data(), set[1].mutable_data(), set[2].mutable_data(),
            set[3].mutable_data()};
  }
};

// A stored factor: NULL reads as NaN, which is no factor.
double factor_value(const py::handle &value) {
  if (value.is_none()) return std::numeric_limits<double>::quiet_NaN();
  return glue::as_double(value);
}

// One stock's factor rows as the adjustment needs them (no rows: logged).
k::ArrangedFactors read_factor_rows(const py::handle &stock_code, Reader &reader) {
  py::object table = table_class(py::str("stock_fq_factor"));
  py::dict params(py::arg("code") = stock_code);
  // fetch, not frame: the dates come as the driver gives them, and the connection of the bar read
  // is reused.
  py::list rows = reader.fetch(prepared_statement(table, StatementKind::FactorPairs), params).second;
  const std::size_t n = static_cast<std::size_t>(py::len(rows));
  std::vector<std::int64_t> dates(n);
  std::vector<double> q(n), h(n);
  for (std::size_t i = 0; i < n; ++i) {
    py::handle row = PyList_GET_ITEM(rows.ptr(), static_cast<py::ssize_t>(i));
    py::object date = row[py::int_(0)];
    // Plain dates and naive date-times convert directly; any other value, such as a text date from
    // SQLite, goes through glue::timestamp_ticks.
    if (!date_value_ns(date.ptr(), dates[i])) {
      dates[i] = glue::timestamp_ticks(date, /*calendar_date=*/false);
    }
    q[i] = factor_value(row[py::int_(1)]);
    h[i] = factor_value(row[py::int_(2)]);
  }
  k::ArrangedFactors out = k::arrange_factor_rows(dates.data(), q.data(), h.data(), n);
  // A stock with no factor rows is logged here; read_adjusted_bars then gives (False, empty
  // frame).
  if (out.status == k::FactorStatus::kNoRows) log_no_factor_rows(stock_code);
  return out;
}

// Adjusts the bar frame in place; false (after the log line) when a bar's
// factor pair holds -1.
bool adjust_frame(py::object bars, const k::ArrangedFactors &factors, const std::string &fq,
                  const py::handle &stock_code) {
  const std::size_t n = static_cast<std::size_t>(py::len(bars));
  // The reader has converted the column to datetime64 already.
  py::object bar_values = bars["date"].attr("to_numpy")(py::arg("dtype") = "datetime64[ns]");
  i64_array bar_dates = checked(i64_array::ensure(bar_values.attr("view")("int64")));
  f64_array raw[4];
  for (int c = 0; c < 4; ++c) raw[c] = column_f64(bars, kPriceColumns[c]);

  const k::AdjustMode mode = mode_of(fq);
  AdjustOutputs out(mode, static_cast<py::ssize_t>(n));
  const k::PriceColumns prices{raw[0].data(), raw[1].data(), raw[2].data(), raw[3].data()};
  const k::FactorRows rows = factors.rows();
  std::ptrdiff_t failed;
  {
    // The kernel touches only raw buffers of arrays and factors held in this frame, so the
    // interpreter lock is released for the whole pass.
    py::gil_scoped_release unlocked;
    failed = k::adjust_prices(mode, bar_dates.data(), n, prices, rows, out.back_cols, out.fwd_cols);
  }
  // failed is the row of the first bar with no factor pair in force. With failed == 3, the fourth
  // bar's date is logged and no column has been changed.
  if (failed != k::kAdjustOk) {
    py::object date = bars["date"].attr("iloc")[py::int_(failed)];
    glue::log_error(k::no_factor_in_force_text(glue::text_of(stock_code), glue::text_of(date)));
    return false;
  }
  // Backward or Forward replaces the raw prices; Both keeps them and adds the eight hfq_ and qfq_
  // columns.
  if (mode == k::AdjustMode::Backward) {
    for (int c = 0; c < 4; ++c) glue::set_column(bars, kPriceColumns[c], out.back[c]);
  } else if (mode == k::AdjustMode::Forward) {
    for (int c = 0; c < 4; ++c) glue::set_column(bars, kPriceColumns[c], out.fwd[c]);
  } else {
    for (int c = 0; c < 4; ++c) glue::set_column(bars, kBackwardColumns[c], out.back[c]);
    for (int c = 0; c < 4; ++c) glue::set_column(bars, kForwardColumns[c], out.fwd[c]);
  }
  return true;
}

py::tuple read_adjusted_bars(const py::handle &stock_code, const py::handle &fq,
                             const py::handle &date_start, const py::handle &date_end,
                             const py::object &session) {
  // fq is checked before any read, so a wrong fq never touches the session.
  const char *known = fq_mode(fq);
  if (!known) {
    glue::log_error("Setting of fq parameter is wrong.");
    return py::make_tuple(false, new_empty_frame());
  }
  const std::string mode(known);
  Reader reader(session.attr("bind"));
  py::tuple result = read_daily_bars(stock_code, date_start, date_end, reader);
  // A failed bar read, or the empty mode, returns the bar read's own tuple with raw prices.
  if (!glue::truthy(result[0]) || mode.empty()) return result;
  py::object bars = result[1];

  const k::ArrangedFactors factors = read_factor_rows(stock_code, reader);
  // Closed before the adjustment, which needs no database; the Reader's destructor then finds
  // nothing to close.
  reader.close();
  if (factors.status == k::FactorStatus::kNoRows) return py::make_tuple(false, new_empty_frame());
  // With kUnitOnly the bars are returned unadjusted. For "all", the eight adjusted columns are
  // copies of the raw ones, so the frame has the columns of an adjusted one.
  if (factors.status == k::FactorStatus::kUnitOnly) {
    if (mode == "all") {
      for (int c = 0; c < 4; ++c) glue::set_column(bars, kBackwardColumns[c], bars[kPriceColumns[c]]);
      for (int c = 0; c < 4; ++c) glue::set_column(bars, kForwardColumns[c], bars[kPriceColumns[c]]);
    }
    return py::make_tuple(true, bars);
  }
  if (!adjust_frame(bars, factors, mode, stock_code)) return py::make_tuple(false, new_empty_frame());
  return py::make_tuple(true, bars);
}

}  // namespace

// Status 1 gives the factor rows, newest date first. Status 2 gives an empty frame for one or two
// rows that unit_factors_only accepts. Status 0 gives an empty frame, logged, for no rows.
std::pair<int, py::object> read_fq_factors(const py::handle &stock_code, const py::handle &mode,
                                           Reader &reader) {
  py::object table = table_class(py::str("stock_fq_factor"));
  py::dict params(py::arg("code") = stock_code);
  py::object frame = reader.frame(prepared_statement(table, StatementKind::FactorsOfCode), params);
  const py::ssize_t n = py::len(frame);
  if (n >= 1 && n <= 2) {
    const f64_array q = column_f64(frame, "qfq_factor"), h = column_f64(frame, "hfq_factor");
    if (k::unit_factors_only(q.data(), h.data(), static_cast<std::size_t>(n))) return {2, new_empty_frame()};
  }
  if (n >= 1) {
    // Compared by Python equality, so a comparison that raises propagates. Any mode but
    // "origin_factor" keeps the cumulative factors, and the per-event ones are computed in read
    // order, before the sort.
    if (PyObject_RichCompareBool(mode.ptr(), py::str("origin_factor").ptr(), Py_EQ) == 1) {
      frame = inverse_cumprod(frame);
    } else if (PyErr_Occurred()) {
      throw py::error_already_set();
    }
    // A stable descending sort with the index reset to 0..n-1: rows of one date keep their read
    // order.
    frame.attr("sort_values")(py::arg("by") = "date", py::arg("ascending") = false,
                              py::arg("kind") = "stable", py::arg("inplace") = true,
                              py::arg("ignore_index") = true);
    return {1, frame};
  }
  log_no_factor_rows(stock_code);
  return {0, new_empty_frame()};
}

void register_factors(py::module_ &, py::object cls) {
  glue::def_method(
      cls, "getStockFqfactorInfo",
      [](py::object, py::object stock_code, py::object mode, py::object session) {
        // Each call makes its own Reader on the session's bind; its destructor closes a connection
        // it opened from an engine.
        Reader reader(session.attr("bind"));
        auto [status, frame] = read_fq_factors(stock_code, mode, reader);
        return py::make_tuple(status, frame);
      },
      py::arg("stock_code"), py::arg("mode") = "cumprod_factor",
      py::arg("session") = import_session());

  glue::def_method(
      cls, "_tabulon__getFqfactorByDate",
      [](py::object, py::object fq_factor_df, py::object date) -> py::tuple {
        // An empty frame gives (-1.0, -1.0), the same pair as a date with no row in force.
        if (py::len(fq_factor_df) == 0) return py::make_tuple(-1.0, -1.0);
        const std::vector<std::int64_t> fdates = glue::date_ticks(fq_factor_df["date"]);
        f64_array q = column_f64(fq_factor_df, "qfq_factor");
        f64_array h = column_f64(fq_factor_df, "hfq_factor");
        const std::int64_t t = glue::timestamp_ticks(date, /*calendar_date=*/false);
        const k::FactorRows rows{fdates.data(), q.data(), h.data(),
                                 static_cast<std::size_t>(fdates.size())};
        const std::ptrdiff_t r = k::factor_row_in_force(rows, t);
        if (r < 0) return py::make_tuple(-1.0, -1.0);
        // The values returned are the frame's own, read by position, not the doubles the kernel
        // searched.
        return py::make_tuple(fq_factor_df["qfq_factor"].attr("iloc")[py::int_(r)],
                              fq_factor_df["hfq_factor"].attr("iloc")[py::int_(r)]);
      },
      py::arg("fq_factor_df"), py::arg("date"));

  glue::def_method(
      cls, "_tabulon__inverseCumprodFqFactor",
      [](py::object, py::object data_fq_factor_cumprod) {
        // Takes the cumulative frame and drops its last two rows, as inverse_cumprod does.
        return inverse_cumprod(data_fq_factor_cumprod);
      },
      py::arg("data_fq_factor_cumprod"));

  glue::def_method(
      cls, "getStockTradeDayInfoFq",
      [](py::object, py::object stock_code, py::object fq, py::object date_start,
         py::object date_end, py::object session) {
        // With the defaults, fq "" returns raw bars, dates "0" read from utils.start_date to
        // utils.latest_trade_day, and the session is the one fixed at module import.
        return read_adjusted_bars(stock_code, fq, date_start, date_end, session);
      },
      py::arg("stock_code"), py::arg("fq") = "", py::arg("date_start") = "0",
      py::arg("date_end") = "0", py::arg("session") = import_session());
}

}  // namespace quorvel::tabulon
