// publishStrategy: the stock character tables.
//
//   getStockProperty_             limit-up and amplitude rankings of the whole
//                                 market from one read of the window's bars
//   stockSingleStockProperty      one stock's limit-up days and mean amplitude
//   getStockProperty              the same rankings through the per-stock fan-out
//   getStockWavePriceRatio        the largest rises and falls of the market
//   getSingleStockWavePriceRatio  one stock's largest rises and falls
//
// The numbers themselves come from the kernels (kernels/character,
// kernels/waves), run on the bars' arrays with the interpreter lock released.
#include <pybind11/numpy.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "glue/args.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "kernels/character.hpp"
#include "kernels/dates.hpp"
#include "kernels/waves.hpp"
#include "selvane/core/builder.hpp"
#include "selvane/core/bar_sources.hpp"
#include "selvane/core/limit_tests.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"

namespace quorvel::selvane {

namespace {

// Storage keys of the two ranking tables: frame.begin is given them to look for stored results,
// and store_property_tables writes the tables under them.
const char *const kUpLimitKey = "top_10_up_limit";
const char *const kAmplitudeKey = "top_10_amplitude";
const char *const kWaveUpKey = "stock_wave_up";
const char *const kWaveDownKey = "stock_wave_down";

// Only a Python str equal to "process" counts; any other value, a non-string included, sends the
// read down the "single" path.
bool is_process(const py::handle &multi_type) {
  return PyUnicode_Check(multi_type.ptr()) && multi_type.cast<std::string>() == "process";
}


// --- limit-up and amplitude tables ------------------------------------------

const std::vector<std::string> kPropertyColumns = {"code", "name", "upLimit_times",
                                                   "average_amplitude"};

// One stock's row in the shape record_frame expects, with the keys in the order of
// kPropertyColumns.
py::dict property_record(const py::object &code, const py::object &name, py::object times,
                         py::object amplitude) {
  return py::dict(py::arg("code") = code, py::arg("name") = name,
                  py::arg("upLimit_times") = std::move(times),
                  py::arg("average_amplitude") = std::move(amplitude));
}

// Reads one stock's close, pre_close, high and low over the window, then kernels::stock_property
// counts the limit-up days against the stock's limit ratio and averages the amplitudes. A failed
// read logs an error and returns a record of zeros, so the stock still gets a row in the fan-out's
// frame; with at least one limit-up day or 5 percent amplitude needed when num_tr is 1 or below,
// such a row never passes those filters.
py::object stock_single_stock_property(py::object self, py::object stock_code,
                                       py::object stock_name, py::object start_date,
                                       py::object end_date, py::object multi_type) {
  // An empty code would read every stock's bars as one stock's.
  if (PyUnicode_Check(stock_code.ptr()) && PyUnicode_GetLength(stock_code.ptr()) == 0) {
    throw py::value_error("stockSingleStockProperty: stock_code must name one stock, got ''");
  }
  // The four columns come back in this order, which the indexes 0 to 3 below rely on.
  WindowColumns bars =
      read_window_columns(self, stock_code, start_date, end_date,
                          is_process(multi_type) ? "process" : "single",
                          {"close", "pre_close", "high", "low"});
  if (!bars.ok) {
    glue::log_error(text_of(stock_code) + ":" + text_of(stock_name) +
                    " failed to getStockTradeDayInfoSqlalchemy.");
    return property_record(stock_code, stock_name, py::int_(0), py::int_(0));
  }
  const auto &close = bars.columns[0];
  const auto &pre_close = bars.columns[1];
  const auto &high = bars.columns[2];
  const auto &low = bars.columns[3];
  // limit_ratio takes the Python object self, so it runs before the lock is released.
  const double ratio = limit_ratio(self, stock_code);
  kernels::StockProperty figures;
  {
    // Only this block runs without the interpreter lock; the kernel sees raw pointers into the
    // columns of bars, which stays in scope until the function returns.
    KernelRelease nogil(static_cast<std::size_t>(close.size()));
    figures = kernels::stock_property(close.data(), pre_close.data(), high.data(), low.data(),
                                      static_cast<std::size_t>(close.size()), ratio);
  }
  // The count goes out as int and the mean as float; on the failure path both are int 0.
  return property_record(stock_code, stock_name, py::int_(figures.up_limit_times),
                         py::float_(figures.average_amplitude));
}

// The two rankings of property_tables: up_limit led by limit-up days, amplitude led by mean
// amplitude.
struct PropertyTables {
  py::object up_limit;
  py::object amplitude;
};

// The two rankings of a frame indexed by name with the columns code,
// upLimit_times, average_amplitude: two-key descending sorts (rows equal in
// both keys keep their order), then the first num_tr rows, or at num_tr 1 and
// below the rows of at least one limit-up day / at least 5 percent.
PropertyTables property_tables(const py::object &ranked, const py::object &num_tr) {
  // Sorts by (first, second) descending, so the second key orders rows that tie on the first:
  // equal limit-up counts are ranked by amplitude, equal amplitudes by limit-up count.
  auto rank = [&](const char *first, const char *second, const char *threshold_column,
                  py::object threshold) -> py::object {
    py::list by(py::make_tuple(first, second));
    py::object sorted_df = ranked.attr("sort_values")(py::arg("by") = by,
                                                      py::arg("ascending") = false);
    if (num_tr > py::int_(1)) return sorted_df.attr("head")(num_tr);
    py::object column = sorted_df[py::str(threshold_column)];
    // The comparison yields a boolean Series that serves as the row mask; with threshold 1, a
    // stock with 0 limit-up days is left out of the up table.
    return sorted_df[column.attr("__ge__")(threshold)];
  };
  return {rank("upLimit_times", "average_amplitude", "upLimit_times", py::int_(1)),
          rank("average_amplitude", "upLimit_times", "average_amplitude", py::float_(5.0))};
}

// Stores both tables with day_len and the updated flag, then returns them as one tuple, up-limit
// table first.
py::tuple store_property_tables(const BuilderFrame &frame, bool save_file,
                                const PropertyTables &tables, const py::object &trade_day_len) {
  frame.store_tables(save_file, {{kUpLimitKey, tables.up_limit}, {kAmplitudeKey, tables.amplitude}},
                     {{"day_len", trade_day_len}, {"updated", py::bool_(true)}});
  return py::make_tuple(tables.up_limit, tables.amplitude);
}

// The per-stock path: after the checks and frame.begin, it builds the universe, opens one shared
// bar source, fans stockSingleStockProperty out over every code, turns the records into a frame
// indexed by name and ranks it.
py::object get_stock_property(py::object self, py::object trade_day_len, py::object use_st_stock,
                              py::object num_tr, py::object save_file_obj,
                              py::object multi_type_obj, py::object workers,
                              py::object input_codes) {
  BuilderFrame::check_input_codes(input_codes);
  BuilderFrame frame(self, "getStockProperty");
  const std::string multi_type = BuilderFrame::check_multi_type(multi_type_obj);
  BuilderFrame::check_ints({{"trade_day_len", trade_day_len}, {"num_tr", num_tr}});
  const bool save_file = truthy(save_file_obj);
  // When frame.begin yields a value, that value is returned as it is and nothing below runs.
  if (auto early = frame.begin(save_file, {"stock_trade_day"}, {kUpLimitKey, kAmplitudeKey})) return *early;
  Window window = frame.window(trade_day_len);
  py::list update_range = frame.universe(input_codes, Exclusions::standard(truthy(use_st_stock)));
  py::dict names = frame.stock_names(update_range);
  // Every worker's window is the same: one read serves them all.
  BarSourcePtr bars =
      BarSource::open(frame, window, update_range, {{"close", "pre_close", "high", "low"}, false});
  // names maps each code to its name; fan_out calls the method once per entry with the arguments
  // of standard_args and hands over the shared bars.
  std::vector<py::object> records =
      frame.fan_out("stockSingleStockProperty", names, multi_type, workers, frame.desc(multi_type),
                    BuilderFrame::standard_args(window, multi_type), bars);
  py::object stock_tmp = BuilderFrame::record_frame(kPropertyColumns, records);
  stock_tmp.attr("set_index")(py::arg("keys") = "name", py::arg("inplace") = true);
  return store_property_tables(frame, save_file, property_tables(stock_tmp, num_tr),
                               trade_day_len);
}

// The whole-market path: one read of every stock's bars over the window, vectorised flags and
// amplitudes, per-code totals through groupby, then only the rows of the window's last day. Unlike
// getStockProperty, a stock without a bar on that day gets no row.
py::object get_stock_property_market(py::object self, py::object trade_day_len,
                                     py::object use_st_stock, py::object num_tr,
                                     py::object save_file_obj, py::object input_codes) {
  BuilderFrame::check_input_codes(input_codes);
  BuilderFrame::check_ints({{"trade_day_len", trade_day_len}, {"num_tr", num_tr}});
  BuilderFrame frame(self, "getStockProperty_");
  const bool save_file = truthy(save_file_obj);
  if (auto early = frame.begin(save_file, {"stock_trade_day"}, {kUpLimitKey, kAmplitudeKey})) return *early;
  Window window = frame.window(trade_day_len);
  py::object pd = global("pd");

  // The empty code asks the reader for the bars of every stock at once.
  auto read = glue::unpack_pair(self.attr("tabu").attr("getStockTradeDayInfoSqlalchemy")(
      "", window.start_date, window.end_date));
  if (!truthy(read.first)) {
    glue::log_error("Failed to getStockTradeDayInfoSqlalchemy between " + window.start_date +
                    " to " + window.end_date);
    // A failed read returns two empty DataFrames and stores nothing.
    return py::make_tuple(pd.attr("DataFrame")(), pd.attr("DataFrame")());
  }
  py::object stock_data = read.second;

  // The universe: the codes with bars in the window, an explicit list kept
  // whole, else without the delisting, new and (unless kept) ST stocks.
  py::object code_column = stock_data[py::str("code")];
  // An empty list counts like None here, so the exclusions apply to it.
  if (!input_codes.is_none() && truthy(input_codes)) {
    stock_data = stock_data[code_column.attr("isin")(input_codes)];
  } else {
    Exclusions ex{true, true, false, !truthy(use_st_stock)};
    stock_data = stock_data[code_column.attr("isin")(frame.exclude_codes(ex)).attr("__invert__")()];
  }
  // The rows usable in all four columns, copied so that the columns added below go to a frame of
  // its own and not to a slice of the read.
  stock_data = usable_bars(stock_data, {"close", "pre_close", "high", "low"}).attr("copy")();
  // Taken again because the filtered frame holds other rows; the earlier column would no longer
  // line up with the arrays below.
  code_column = stock_data[py::str("code")];

  // Each stock's limit ratio once, then the flags and amplitudes of every bar.
  py::dict ratios;
  // One limit_ratio call per distinct code, not per bar; map then spreads each ratio over that
  // code's rows, so ratio lines up with close row by row.
  for (auto code : py::iter(code_column.attr("unique")())) {
    ratios[code] = py::float_(limit_ratio(self, py::reinterpret_borrow<py::object>(code)));
  }
  auto ratio = glue::as_f64(code_column.attr("map")(ratios));
  auto close = glue::as_f64(stock_data[py::str("close")]);
  auto pre_close = glue::as_f64(stock_data[py::str("pre_close")]);
  auto high = glue::as_f64(stock_data[py::str("high")]);
  auto low = glue::as_f64(stock_data[py::str("low")]);
  const auto n = static_cast<std::size_t>(close.size());
  py::array_t<bool> up_limit(static_cast<py::ssize_t>(n));
  py::array_t<double> amplitude(static_cast<py::ssize_t>(n));
  {
    // numpy bools are one byte each, so the kernel writes the flags through a byte pointer.
    auto *flags = reinterpret_cast<std::uint8_t *>(up_limit.mutable_data());
    double *amp = amplitude.mutable_data();
    KernelRelease nogil(n);
    kernels::up_limit_flags_each(close.data(), pre_close.data(), ratio.data(), n, flags);
    kernels::amplitudes(high.data(), low.data(), close.data(), pre_close.data(), n, amp);
  }
  glue::set_column(stock_data, "up_limit", up_limit);
  glue::set_column(stock_data, "amplitude", amplitude);
  py::object by_code = stock_data.attr("groupby")("code");
  // transform returns a Series aligned with stock_data, so every bar of a code carries that code's
  // window total: a stock with 3 limit-up bars out of 60 shows 3 on all 60 rows, and likewise its
  // mean amplitude.
  glue::set_column(stock_data, "upLimit_times",
                   by_code[py::str("up_limit")].attr("transform")("sum"));
  glue::set_column(stock_data, "average_amplitude",
                   by_code[py::str("amplitude")].attr("transform")("mean"));

  // The rows of the window's last session, ranked.
  py::object last_day = pd.attr("Timestamp")(window.end_date);
  // One row per stock remains, dated window.end_date and carrying the window-wide figures computed
  // above.
  py::object grouped_df =
      stock_data[stock_data[py::str("date")].attr("__eq__")(last_day)].attr("copy")();
  py::list names;
  py::object lookup = self.attr("getStockNameByCode");
  // Names are looked up through self, one per row, in the row order of grouped_df.
  for (auto code : py::iter(grouped_df[py::str("code")])) names.append(lookup(code));
  glue::set_column(grouped_df, "name", names);
  // After name becomes the index, the columns left are code, upLimit_times and average_amplitude,
  // as property_tables expects.
  grouped_df = grouped_df[py::list(py::make_tuple("name", "code", "upLimit_times", "average_amplitude"))];
  grouped_df.attr("set_index")("name", py::arg("inplace") = true);
  return store_property_tables(frame, save_file, property_tables(grouped_df, num_tr),
                               trade_day_len);
}

// --- price waves ---------------------------------------------------------------

// max_depth as an integer, with the error a slice would give a non-integer.
long long depth_of(const py::handle &max_depth) {
  PyObject *index = PyNumber_Index(max_depth.ptr());
  if (!index) {
    // Python's own error is dropped so that only the slice-style TypeError reaches the caller.
    PyErr_Clear();
    throw py::type_error(
        "slice indices must be integers or None or have an __index__ method");
  }
  // holder owns the new reference from PyNumber_Index and releases it on every return path.
  py::object holder = py::reinterpret_steal<py::object>(index);
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
  // A value past the long long range is clamped to its bound instead of raising.
  if (overflow > 0) return std::numeric_limits<long long>::max();
  if (overflow < 0) return std::numeric_limits<long long>::min();
  return value;
}

// Reads one stock's forward-adjusted closes, drops the closes that form no finite wave ratio, then
// lets ranked_waves find the rises and the falls up to max_depth. Each wave becomes a dict with
// the keys of kWaveKeys; a failed read returns two empty lists, so the stock adds nothing to the
// tables.
py::object get_single_stock_wave_price_ratio(py::object self, py::object stock_code,
                                             py::object start_date, py::object end_date,
                                             py::object max_depth_obj, py::object multi_type) {
  py::list wave_up_ratio_record;
  py::list wave_down_ratio_record;
  WindowSeries series = read_window_fq_closes(self, stock_code, start_date, end_date,
                                              is_process(multi_type) ? "process" : "single");
  if (!series.ok) {
    glue::log_error(text_of(stock_code) + ": failed to getStockTradeDayInfoFq.");
    return py::make_tuple(wave_up_ratio_record, wave_down_ratio_record);
  }
  // Parsed only after the read, so a failed read returns empty lists even when max_depth is not an
  // integer.
  const long long max_depth = depth_of(max_depth_obj);
  // A close that forms no finite wave ratio (adjusted, it may lie far below
  // the window's other closes) takes no part in either direction's search.
  const std::vector<std::uint8_t> unbounded =
      kernels::unbounded_wave_rows(series.close.data(), series.close.size());
  // In-place compaction: kept never passes i, so a row is written only over one already visited,
  // and dates and closes stay paired. With flags 0, 1, 0, rows 0 and 2 move to 0 and 1 and kept
  // ends at 2.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < unbounded.size(); ++i) {
    if (unbounded[i]) {
      const std::string code = text_of(stock_code), day = kernels::ymd_of_ns(series.dates_ns[i]);
      warn_left_out(code, day,
                    code + ": a wave ratio on " + day +
                        " is not a finite number; that bar takes no part in the rankings.");
      continue;
    }
    series.dates_ns[kept] = series.dates_ns[i];
    series.close[kept] = series.close[i];
    ++kept;
  }
  series.dates_ns.resize(kept);
  series.close.resize(kept);
  const std::size_t n = series.close.size();
  // Wave start and end are indexes into the compacted series, which is why the dates below are
  // read from series.dates_ns after the compaction.
  std::vector<std::int64_t> day(n);
  std::vector<kernels::Wave> rises, falls;
  {
    KernelRelease nogil(n * n);  // the search rescans a part at worst once per row
    for (std::size_t i = 0; i < n; ++i) day[i] = kernels::day_of_ns(series.dates_ns[i]);
    // The last argument picks the direction: true for rises, false for falls.
    rises = kernels::ranked_waves(day.data(), series.close.data(), n, max_depth, true);
    falls = kernels::ranked_waves(day.data(), series.close.data(), n, max_depth, false);
  }
  auto records = [&](const std::vector<kernels::Wave> &waves, py::list &out) {
    for (const auto &w : waves) {
      out.append(py::dict(py::arg("code") = stock_code, py::arg("wave_ratio") = py::float_(w.ratio),
                          py::arg("date_start") = kernels::ymd_of_ns(series.dates_ns[w.start]),
                          py::arg("date_end") = kernels::ymd_of_ns(series.dates_ns[w.end])));
    }
  };
  records(rises, wave_up_ratio_record);
  records(falls, wave_down_ratio_record);
  return py::make_tuple(wave_up_ratio_record, wave_down_ratio_record);
}

// The column order of both wave tables, and the keys that every wave record carries for add_waves.
const char *const kWaveKeys[] = {"code", "wave_ratio", "date_start", "date_end"};

// One list per key, appended in parallel so that all lists keep equal length, as the DataFrame
// built from them needs.
py::dict wave_accumulator() {
  py::dict acc;
  for (const char *key : kWaveKeys) acc[key] = py::list();
  return acc;
}

void add_waves(py::dict &acc, const py::handle &records) {
  for (auto record : py::iter(records)) {
    for (const char *key : kWaveKeys) {
      acc[key].cast<py::list>().append(record[py::str(key)]);
    }
  }
}

// The wave table of one direction: ranked by ratio, cut to num_tr rows and
// indexed by stock name.  The sort is stable: waves of equal ratio keep the
// universe's order, which the default sort leaves to numpy's version and CPU.
py::object wave_table(const py::object &self, const py::dict &acc, bool ascending,
                      const py::object &num_tr) {
  py::object pd = global("pd");
  py::list columns;
  for (const char *key : kWaveKeys) columns.append(key);
  // The explicit columns give an empty accumulator a table with the four columns and no rows.
  py::object table = pd.attr("DataFrame")(acc, py::arg("columns") = columns);
  table = table.attr("sort_values")(py::arg("by") = "wave_ratio",
                                    py::arg("ascending") = ascending, py::arg("kind") = "stable",
                                    py::arg("ignore_index") = true)
              .attr("head")(num_tr);
  py::list names;
  py::object lookup = self.attr("getStockNameByCode");
  for (auto code : py::iter(table[py::str("code")])) names.append(lookup(code));
  table.attr("index") = pd.attr("Index")(names, py::arg("dtype") = "object");
  return table;
}

// Fans getSingleStockWavePriceRatio out over the universe on one shared read, merges every stock's
// rises and falls into two accumulators, then ranks each into a table of num_tr rows and stores
// both.
py::object get_stock_wave_price_ratio(py::object self, py::object trade_day_len,
                                      py::object use_st_stock, py::object num_tr,
                                      py::object save_file_obj, py::object multi_type_obj,
                                      py::object workers, py::object max_depth) {
  const std::string multi_type = BuilderFrame::check_multi_type(multi_type_obj);
  BuilderFrame::check_ints(
      {{"trade_day_len", trade_day_len}, {"num_tr", num_tr}, {"max_depth", max_depth}});
  BuilderFrame frame(self, "getStockWavePriceRatio");
  const bool save_file = truthy(save_file_obj);
  if (auto early = frame.begin(save_file, {"stock_trade_day"}, {kWaveUpKey, kWaveDownKey})) return *early;
  py::dict stock_wave_up_dict = wave_accumulator();
  py::dict stock_wave_down_dict = wave_accumulator();
  Window window = frame.window(trade_day_len);
  py::list update_range = frame.universe(py::none(), Exclusions::standard(truthy(use_st_stock)));
  // Names are looked up for the rows of the finished tables only.
  py::dict codes;
  // fan_out takes a mapping; here each code maps to itself, and the argument lambda ignores the
  // value.
  for (auto code : update_range) codes[code] = code;
  // Every search reads the same window: one read of bars and factors serves them all.
  BarSourcePtr bars = BarSource::open(frame, window, update_range, {{"close"}, true});
  // Gathered in the universe's order, so that waves of equal ratio keep one
  // order from run to run.
  std::vector<py::object> results = frame.fan_out(
      "getSingleStockWavePriceRatio", codes, multi_type, workers, frame.desc(multi_type),
      [&window, &multi_type, &max_depth](const py::handle &code, const py::handle &) {
        // Positional in the order of getSingleStockWavePriceRatio's parameters: code, start date,
        // end date, max_depth, multi_type.
        return py::make_tuple(code, window.start_date, window.end_date, max_depth, multi_type);
      },
      bars);
  for (const auto &result : results) {
    // Each result is that method's (rises, falls) pair.
    auto up_down = glue::unpack_pair(result);
    add_waves(stock_wave_up_dict, up_down.first);
    add_waves(stock_wave_down_dict, up_down.second);
  }
  // The up table is sorted descending and the down table ascending.
  py::object up_table = wave_table(self, stock_wave_up_dict, false, num_tr);
  py::object down_table = wave_table(self, stock_wave_down_dict, true, num_tr);
  frame.store_tables(save_file, {{kWaveUpKey, up_table}, {kWaveDownKey, down_table}},
                     {{"updated", py::bool_(true)}, {"day_len", trade_day_len}});
  return py::make_tuple(up_table, down_table);
}

}  // namespace

// Binds the five methods with their Python defaults. getStockProperty defaults to save_file False
// and threads, while getStockProperty_ and getStockWavePriceRatio default to save_file True, the
// latter with processes.
void register_publish_character(py::object cls) {
  glue::def_method(cls, "getStockProperty_", &get_stock_property_market,
                   py::arg("trade_day_len") = 60, py::arg("use_st_stock") = false,
                   py::arg("num_tr") = 15, py::arg("save_file") = true,
                   py::arg("input_codes") = py::none());
  glue::def_method(cls, "stockSingleStockProperty", &stock_single_stock_property,
                   py::arg("stock_code"), py::arg("stock_name"), py::arg("start_date"),
                   py::arg("end_date"), py::arg("multi_type") = "single");
  glue::def_method(cls, "getStockProperty", &get_stock_property, py::arg("trade_day_len") = 60,
                   py::arg("use_st_stock") = false, py::arg("num_tr") = 15,
                   py::arg("save_file") = false, py::arg("multi_type") = "thread",
                   py::arg("workers") = 12, py::arg("input_codes") = py::none());
  glue::def_method(cls, "getStockWavePriceRatio", &get_stock_wave_price_ratio,
                   py::arg("trade_day_len") = 60, py::arg("use_st_stock") = false,
                   py::arg("num_tr") = 15, py::arg("save_file") = true,
                   py::arg("multi_type") = "process", py::arg("workers") = 12,
                   py::arg("max_depth") = 1);
  glue::def_method_doc(
      cls, "getSingleStockWavePriceRatio",
      "The largest rises and falls of one stock's forward-adjusted closes in the window.\n\n"
      "multi_type: 'single' (one thread), 'thread' (thread pool) or 'process' (process pool;\n"
      "the read then uses a private database engine and session).",
      &get_single_stock_wave_price_ratio, py::arg("stock_code"), py::arg("start_date"),
      py::arg("end_date"), py::arg("max_depth") = 1, py::arg("multi_type") = "single");
  // Both methods that take input_codes have it annotated as builtins.list.
  py::object list_type = py::module_::import("builtins").attr("list");
  annotate(cls, "getStockProperty", py::dict(py::arg("input_codes") = list_type));
  annotate(cls, "getStockProperty_", py::dict(py::arg("input_codes") = list_type));
}

}  // namespace quorvel::selvane
