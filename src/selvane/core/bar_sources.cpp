#include "selvane/core/bar_sources.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <unordered_set>

#include "glue/pyutil.hpp"
#include "kernels/adjust.hpp"
#include "kernels/changes.hpp"
#include "kernels/character.hpp"
#include "kernels/dates.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"
#include "selvane/core/span_reads.hpp"

namespace quorvel::selvane {

namespace {

const char *const kBarReader = "getStockTradeDayInfoSqlalchemy";
const char *const kFqReader = "getStockTradeDayInfoFq";

using i64_array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using f64_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

}  // namespace

// --- what the sources share ----------------------------------------------------

bool own_method(const py::object &obj, const char *name) {
  py::object func = glue::attr_or_none(py::type::of(obj), name);
  if (func.is_none() || PyFunction_Check(func.ptr())) return false;
  return !replaced_on_object(obj, name);
}

bool replaced_on_object(const py::object &obj, const char *name) {
  py::object instance = glue::attr_or_none(obj, "__dict__");
  return !instance.is_none() && contains(instance, py::str(name));
}

py::object day_of(const py::handle &value) {
  return global("pd").attr("Timestamp")(value).attr("normalize")();
}

bool between(const py::object &x, const py::object &lo, const py::object &hi) { return x >= lo && x <= hi; }

void SpanRows::hold(const py::object &frame) {
  if (py::len(frame) == 0) return;
  frame_ = frame;
  dates_ = global("pd").attr("to_datetime")(frame[py::str("date")]).attr("to_numpy")();
}

py::object SpanRows::within(const py::object &lo, const py::object &hi,
                            const std::vector<std::string> &columns) const {
  if (!holds()) return py::none();
  py::object mask = dates_.attr("__ge__")(lo.attr("to_datetime64")())
                        .attr("__and__")(dates_.attr("__le__")(hi.attr("to_datetime64")()));
  py::object rows = columns.empty() ? frame_.attr("loc")[mask]
                                    : frame_.attr("loc")[py::make_tuple(mask, py::cast(columns))];
  if (py::len(rows) == 0) return py::none();
  return rows.attr("reset_index")(py::arg("drop") = true);
}

namespace {

// Every factor row of the universe's stocks, in one read, arranged per stock
// as the adjusted reader arranges them (kernels::arrange_factor_rows): code
// -> (2,) for unit factors only, (1, dates ns, qfq, hfq) otherwise; a stock
// without rows is absent.
py::dict factor_rows_of(const py::list &update_range) {
  py::object table = glue::models().attr("stock_fq_factor").attr("__table__");
  py::object c = table.attr("c");
  py::object stmt = py::module_::import("sqlalchemy").attr("select")(
      c.attr("code"), c.attr("date"), c.attr("qfq_factor"), c.attr("hfq_factor"));
  // The whole table, in stored order (the per-stock read's order), filtered
  // here: an IN list of every code would be one bound parameter per stock.
  stmt = stmt.attr("order_by")(c.attr("id"));
  py::object pd = global("pd");
  py::object frame;
  {
    glue::ContextGuard conn(glue::models().attr("engine").attr("connect")());
    frame = pd.attr("read_sql")(stmt, conn.value());
    conn.exit();
  }
  frame = frame[frame[py::str("code")].attr("isin")(update_range)];
  py::list codes = frame[py::str("code")].attr("tolist")();
  py::object dates_col = pd.attr("to_datetime")(frame[py::str("date")]);
  i64_array dates = i64_array::ensure(
      dates_col.attr("to_numpy")(py::arg("dtype") = "datetime64[ns]").attr("view")("int64"));
  auto q = glue::as_f64(frame[py::str("qfq_factor")]);
  auto h = glue::as_f64(frame[py::str("hfq_factor")]);
  py::dict rows_of;  // code -> list of row positions
  for (size_t i = 0; i < codes.size(); ++i) {
    py::object code = codes[i];
    if (!rows_of.contains(code)) rows_of[code] = py::list();
    rows_of[code].cast<py::list>().append(i);
  }
  py::dict out;
  for (auto item : rows_of) {
    std::vector<std::int64_t> d;
    std::vector<double> fq, fh;
    for (auto pos : item.second) {
      const auto i = pos.cast<size_t>();
      d.push_back(dates.data()[i]);
      fq.push_back(q.data()[i]);
      fh.push_back(h.data()[i]);
    }
    const kernels::ArrangedFactors rows = kernels::arrange_factor_rows(d.data(), fq.data(), fh.data(), d.size());
    if (rows.status == kernels::FactorStatus::kUnitOnly) {
      out[item.first] = py::make_tuple(2);
      continue;
    }
    out[item.first] = py::make_tuple(1, py::array_t<std::int64_t>(py::cast(rows.dates)),
                                     glue::f64_array(rows.qfq), glue::f64_array(rows.hfq));
  }
  return out;
}

}  // namespace

// --- which bars take part --------------------------------------------------------

BarFigures::Kind figure_kind(const std::string &column) {
  if (column == "close") return BarFigures::Kind::kClose;
  if (column == "high") return BarFigures::Kind::kHigh;
  if (column == "low") return BarFigures::Kind::kLow;
  if (column == "pre_close") return BarFigures::Kind::kPreviousClose;
  if (column == "change_ratio") return BarFigures::Kind::kChangeRatio;
  return BarFigures::Kind::kPrice;
}

namespace {

// Whether a finite figure has the sign its kind needs.
bool sign_fits(double value, BarFigures::Kind kind) {
  switch (kind) {
    case BarFigures::Kind::kPreviousClose:
      return value >= 0.0;
    case BarFigures::Kind::kChangeRatio:
      return true;
    default:
      return value > 0.0;
  }
}

// Why row i takes no part: what is at fault ("a price", "a change ratio",
// "a change", "an amplitude") and whether it is not a finite number or not a
// positive one.  `what` is null when the row is usable.
struct Fault {
  const char *what = nullptr;
  bool finite = false;  // a finite figure of the wrong sign
};

const char *figure_name(BarFigures::Kind kind) {
  return kind == BarFigures::Kind::kChangeRatio ? "a change ratio" : "a price";
}

// A missing figure is named before one of the wrong sign, and both before a
// ratio the figures form.
Fault fault_of(const std::vector<BarFigures> &figures, std::size_t i) {
  const double *close = nullptr, *pre_close = nullptr, *high = nullptr, *low = nullptr;
  for (const auto &column : figures) {
    if (!std::isfinite(column.values[i])) return {figure_name(column.kind), false};
    switch (column.kind) {
      case BarFigures::Kind::kClose: close = column.values; break;
      case BarFigures::Kind::kPreviousClose: pre_close = column.values; break;
      case BarFigures::Kind::kHigh: high = column.values; break;
      case BarFigures::Kind::kLow: low = column.values; break;
      default: break;
    }
  }
  for (const auto &column : figures) {
    if (!sign_fits(column.values[i], column.kind)) return {figure_name(column.kind), true};
  }
  if (close && pre_close && pre_close[i] != 0.0 &&
      !std::isfinite(kernels::change_percent(close[i], pre_close[i]))) {
    return {"a change", false};
  }
  if (close && pre_close && high && low &&
      !std::isfinite(kernels::amplitude(high[i], low[i], close[i], pre_close[i]))) {
    return {"an amplitude", false};
  }
  return {};
}

}  // namespace

std::vector<bool> usable_rows(const std::vector<std::string> &codes,
                              const std::vector<std::int64_t> &dates_ns,
                              const std::vector<BarFigures> &figures, std::size_t n) {
  std::vector<bool> keep(n, true);
  for (std::size_t i = 0; i < n; ++i) {
    const Fault fault = fault_of(figures, i);
    if (!fault.what) continue;
    keep[i] = false;
    const std::string day = kernels::ymd_of_ns(dates_ns[i]);
    warn_left_out(codes[i], day,
                  codes[i] + ": " + fault.what + " on " + day + " is not a " +
                      (fault.finite ? "positive" : "finite") +
                      " number; that bar takes no part in the rankings.");
  }
  return keep;
}

py::object usable_bars(const py::object &bars, const std::vector<std::string> &columns) {
  const auto n = static_cast<std::size_t>(py::len(bars));
  std::vector<f64_array> values;
  std::vector<BarFigures> figures;
  for (const auto &name : columns) {
    values.push_back(glue::as_f64(bars[py::str(name)]));
    figures.push_back({values.back().data(), figure_kind(name)});
  }
  // The codes and dates are taken only for a frame with a row to leave out.
  bool all = true;
  for (std::size_t i = 0; i < n && all; ++i) all = fault_of(figures, i).what == nullptr;
  if (all) return bars;
  const std::vector<bool> keep = usable_rows(glue::to_str_vector(bars[py::str("code")]),
                                             glue::date_ticks(bars[py::str("date")]), figures, n);
  py::array_t<bool> mask(static_cast<py::ssize_t>(n));
  std::copy(keep.begin(), keep.end(), mask.mutable_data());
  return bars.attr("loc")[mask].attr("reset_index")(py::arg("drop") = true);
}

// --- PublicationReads --------------------------------------------------------

struct PublicationReads::State {
  py::object tabu;
  // member and day of every bar the run has warned about (warn_left_out)
  std::unordered_set<std::string> warned;
  py::object lo, hi;  // the run's span, both included (days)
  bool active = false;
  bool loaded = false;
  SpanRows rows;  // code, date and kPublicationColumns over the span
};

void warn_left_out(const std::string &member, const std::string &day, const std::string &line) {
  PublicationReads::State *run = Current<PublicationReads::State>::get();
  if (run && !run->warned.insert(member + '\n' + day).second) return;
  glue::log_warning(line);
}

namespace {

// Every column a builder of the run asks for.  A column missing here sends
// that builder to a read of its own; the test of the whole run counts the
// run's reads of the stock bars and names the builder that read them again.
const std::vector<std::string> kPublicationColumns = {"close", "pre_close", "high", "low"};

bool holds_columns(const std::vector<std::string> &wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [](const std::string &name) {
    return std::find(kPublicationColumns.begin(), kPublicationColumns.end(), name) != kPublicationColumns.end();
  });
}

}  // namespace

py::object publication_rows(const py::object &tabu, const py::object &lo_arg, const py::object &hi_arg,
                            const std::vector<std::string> &columns) {
  PublicationReads::State *run = Current<PublicationReads::State>::get();
  if (!run || !run->active || !tabu.is(run->tabu) || !holds_columns(columns)) return py::none();
  py::object lo = day_of(lo_arg), hi = day_of(hi_arg);
  if (!between(lo, run->lo, run->hi) || !between(hi, lo, run->hi)) return py::none();
  if (!run->loaded) {
    run->loaded = true;
    std::vector<std::string> wanted = {"code", "date"};
    wanted.insert(wanted.end(), kPublicationColumns.begin(), kPublicationColumns.end());
    run->rows.hold(
        tabu.attr(kWindowReader)("stock_trade_day", run->lo, run->hi, py::arg("columns") = py::cast(wanted)));
  }
  std::vector<std::string> picked = {"code", "date"};
  picked.insert(picked.end(), columns.begin(), columns.end());
  // A window without rows is read by the reader, which reports it as it does.
  return run->rows.within(lo, hi, picked);
}

PublicationReads::PublicationReads(const py::object &self)
    : state_(std::make_shared<State>()), current_(state_.get()) {
  State &s = *state_;
  s.tabu = self.attr("tabu");
  s.active = own_method(s.tabu, kBarReader) && own_method(s.tabu, kWindowReader);
  if (s.active) {
    py::module_ utils = glue::utils();
    py::object run_date = parse_trade_date(self.attr("use_date"));
    py::object calendar = utils.attr("sh_calendar");
    py::object year_start =
        glue::unpack_pair(utils.attr("getYearStartEndDate")(py::str(run_date.attr("year")))).first;
    py::list starts;
    starts.append(day_of(calendar.attr("session_offset")(run_date, -59)));
    starts.append(day_of(py::list(utils.attr("isWeekLastTradeDay")(year_start))[1]));
    starts.append(day_of(year_start));
    s.lo = py::module_::import("builtins").attr("min")(starts);
    s.hi = day_of(run_date);
  }
}

PublicationReads::~PublicationReads() = default;

py::object read_stock_day_codes(const py::object &self, const py::object &day) {
  py::object tabu = self.attr("tabu");
  py::object rows = publication_rows(tabu, day, day, {});
  if (!rows.is_none()) return rows;
  return tabu.attr(kWindowReader)("stock_trade_day", day, day,
                                  py::arg("columns") = py::cast(std::vector<std::string>{"code"}));
}

// --- BarSource -------------------------------------------------------------------

BarSourcePtr BarSource::none() { return std::make_shared<const BarSource>(); }

BarSourcePtr BarSource::open(const BuilderFrame &frame, const Window &window,
                             const py::list &update_range, Request request) {
  // Reading the whole market's window pays off once the universe is a good
  // share of the market; a few named stocks are read one by one.
  if (update_range.size() == 0) return none();
  const size_t listed = py::len(frame.self().attr("stock_code_name"));
  if (update_range.size() * 4 < listed) return none();
  py::object tabu = frame.self().attr("tabu");
  if (!own_method(tabu, kBarReader)) return none();
  if (request.adjusted && !own_method(tabu, kFqReader)) return none();

  py::object bars = publication_rows(tabu, parse_trade_date(py::str(window.start_date)),
                            parse_trade_date(py::str(window.end_date)), request.columns);
  if (!bars.is_none()) {
    // The publication run's read holds the window.
  } else if (own_method(tabu, kWindowReader)) {
    // The reader's own rows with only the columns used.
    std::vector<std::string> columns = {"code", "date"};
    columns.insert(columns.end(), request.columns.begin(), request.columns.end());
    bars = py::getattr(tabu, kWindowReader)("stock_trade_day", parse_trade_date(py::str(window.start_date)),
                                      parse_trade_date(py::str(window.end_date)),
                                      py::arg("columns") = py::cast(columns));
  } else {
    auto read = glue::unpack_pair(py::getattr(tabu, kBarReader)("", window.start_date, window.end_date));
    if (!truthy(read.first)) return none();
    bars = read.second;
  }
  if (py::len(bars) == 0) return none();
  bars = bars[bars[py::str("code")].attr("isin")(update_range)];
  bars = bars.attr("sort_values")(py::arg("by") = "code", py::arg("kind") = "stable")
             .attr("reset_index")(py::arg("drop") = true);

  auto source = std::make_shared<BarSource>();
  const std::vector<std::string> all_codes = glue::to_str_vector(bars[py::str("code")]);
  bars = usable_bars(bars, request.columns);
  const std::vector<std::string> codes = glue::to_str_vector(bars[py::str("code")]);
  const auto n = static_cast<std::size_t>(codes.size());
  source->dates_ = py::array_t<std::int64_t>(py::cast(glue::date_ticks(bars[py::str("date")])));
  for (const auto &name : request.columns) {
    source->columns_[py::str(name)] = glue::as_f64(bars[py::str(name)]);
  }
  // code -> (first, end); a stock whose every bar was left out keeps an
  // empty span, so it is not read again by itself.
  for (std::size_t k = 0, first = 0; k <= n; ++k) {
    if (k == n || codes[k] != codes[first]) {
      if (k > first) source->spans_[py::str(codes[first])] = py::make_tuple(first, k);
      first = k;
    }
  }
  for (const auto &code : all_codes) {
    py::str key(code);
    if (!source->spans_.contains(key)) source->spans_[key] = py::make_tuple(0, 0);
  }
  source->active_ = true;
  source->tabu_ = tabu;
  source->start_date_ = window.start_date;
  source->end_date_ = window.end_date;
  source->names_ = request.columns;
  if (request.adjusted) source->factors_ = factor_rows_of(update_range);
  return source;
}

bool BarSource::serves(const py::object &tabu, const py::object &code, const py::object &start_date,
                       const py::object &end_date) const {
  if (!active_ || !tabu.is(tabu_)) return false;
  if (!PyUnicode_Check(start_date.ptr()) || !PyUnicode_Check(end_date.ptr())) return false;
  return start_date.cast<std::string>() == start_date_ && end_date.cast<std::string>() == end_date_ &&
         spans_.contains(code);
}

py::tuple BarSource::state() const {
  py::list names;
  for (const auto &name : names_) names.append(name);
  return py::make_tuple(start_date_, end_date_, names, spans_, dates_, columns_, factors_);
}

BarSourcePtr BarSource::from_state(const py::object &tabu, const py::tuple &state) {
  auto source = std::make_shared<BarSource>();
  source->active_ = true;
  source->tabu_ = tabu;
  source->start_date_ = state[0].cast<std::string>();
  source->end_date_ = state[1].cast<std::string>();
  for (auto name : state[2]) source->names_.push_back(name.cast<std::string>());
  source->spans_ = state[3];
  source->dates_ = state[4];
  source->columns_ = state[5];
  source->factors_ = state[6];
  return source;
}

namespace {

// The source's rows of one stock: [first, end).
std::pair<py::ssize_t, py::ssize_t> span_of(const py::dict &spans, const py::object &code) {
  py::tuple span = spans[code];
  return {span[0].cast<py::ssize_t>(), span[1].cast<py::ssize_t>()};
}

// Divides the stock's served closes by the forward factor in force on each
// bar's date.  False, after the reader's own error line, when the stock has
// no factor rows or a bar's factor is unusable.
bool adjust_served(const py::object &factors_obj, const py::object &stock_code,
                   const std::int64_t *dates, std::size_t n, const double *raw, double *out) {
  py::dict factors = factors_obj;
  if (!factors.contains(stock_code)) {
    glue::log_error(kernels::no_factor_rows_text(text_of(stock_code)));
    return false;
  }
  py::tuple rows = factors[stock_code];
  if (rows[0].cast<int>() == 2) {
    std::copy(raw, raw + n, out);
    return true;
  }
  i64_array fdates = i64_array::ensure(rows[1]);
  f64_array fqfq = f64_array::ensure(rows[2]);
  f64_array fhfq = f64_array::ensure(rows[3]);
  const kernels::FactorRows factor_rows{fdates.data(), fqfq.data(), fhfq.data(),
                                        static_cast<size_t>(fdates.size())};
  // The kernel adjusts four price columns; the close stands in for all four.
  std::vector<double> scratch(n);
  std::ptrdiff_t failed;
  {
    KernelRelease nogil(n);
    failed = kernels::adjust_prices(kernels::AdjustMode::Forward, dates, n,
                                    kernels::PriceColumns{raw, raw, raw, raw}, factor_rows,
                                    kernels::AdjustedColumns{},
                                    kernels::AdjustedColumns{out, scratch.data(), scratch.data(),
                                                             scratch.data()});
  }
  if (failed == kernels::kAdjustOk) return true;
  py::object date = global("pd").attr("Timestamp")(py::int_(dates[failed]));
  glue::log_error(kernels::no_factor_in_force_text(text_of(stock_code), text_of(date)));
  return false;
}

// Keeps the rows of a stock's own read whose figures (columns `names`) are
// usable.
void keep_usable(const py::object &stock_code, const std::vector<std::string> &names,
                 std::vector<std::int64_t> &dates, std::vector<std::vector<double>> &columns) {
  const std::size_t n = dates.size();
  std::vector<BarFigures> figures;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    figures.push_back({columns[c].data(), figure_kind(names[c])});
  }
  const std::vector<bool> keep =
      usable_rows(std::vector<std::string>(n, text_of(stock_code)), dates, figures, n);
  if (std::all_of(keep.begin(), keep.end(), [](bool k) { return k; })) return;
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    dates[k] = dates[i];
    for (auto &c : columns) c[k] = c[i];
    ++k;
  }
  dates.resize(k);
  for (auto &c : columns) c.resize(k);
}

}  // namespace

WindowColumns read_window_columns(const py::object &self, const py::object &stock_code,
                                  const py::object &start_date, const py::object &end_date,
                                  const std::string &multi_type,
                                  const std::vector<const char *> &names) {
  WindowColumns out;
  py::object tabu = self.attr("tabu");
  const BarSource *source = BarSource::current();
  if (source && source->serves(tabu, stock_code, start_date, end_date)) {
    const BarSource &s = *source;
    auto [first, end] = span_of(s.spans(), stock_code);
    bool held = true;
    for (const char *name : names) held = held && s.columns().contains(py::str(name));
    if (held) {
      out.ok = true;
      for (const char *name : names) {
        f64_array whole = f64_array::ensure(s.columns()[py::str(name)]);
        // A view of the stock's rows; it keeps the whole column alive.
        out.columns.push_back(f64_array(std::vector<py::ssize_t>{end - first},
                                        std::vector<py::ssize_t>{sizeof(double)},
                                        whole.data() + first, whole));
      }
      return out;
    }
  }
  py::object reader = py::getattr(tabu, kBarReader);
  auto flag_rows = glue::unpack_pair(read_bars(multi_type, [&](const py::object &session) {
    if (session.is_none()) return reader(stock_code, start_date, end_date);
    return reader(stock_code, start_date, end_date, session);
  }));
  out.ok = truthy(flag_rows.first);
  if (!out.ok) return out;
  std::vector<std::vector<double>> columns;
  for (const char *name : names) columns.push_back(glue::to_f64_vector(flag_rows.second[py::str(name)]));
  std::vector<std::int64_t> dates = glue::date_ticks(flag_rows.second[py::str("date")]);
  keep_usable(stock_code, std::vector<std::string>(names.begin(), names.end()), dates, columns);
  for (auto &c : columns) out.columns.push_back(glue::f64_array(c));
  return out;
}

WindowSeries read_window_fq_closes(const py::object &self, const py::object &stock_code,
                                   const py::object &start_date, const py::object &end_date,
                                   const std::string &multi_type) {
  WindowSeries out;
  py::object tabu = self.attr("tabu");
  std::vector<std::int64_t> dates;
  std::vector<double> close;
  const BarSource *source = BarSource::current();
  const BarSource *s = source && source->serves(tabu, stock_code, start_date, end_date) ? source : nullptr;
  if (s && (s->factors().is_none() || !s->columns().contains(py::str("close")))) s = nullptr;
  if (s) {
    auto [first, end] = span_of(s->spans(), stock_code);
    const auto n = static_cast<size_t>(end - first);
    const std::int64_t *d = i64_array::ensure(s->dates()).data() + first;
    const double *raw = f64_array::ensure(s->columns()[py::str("close")]).data() + first;
    dates.assign(d, d + n);
    close.resize(n);
    if (!adjust_served(s->factors(), stock_code, dates.data(), n, raw, close.data())) return out;
  } else {
    py::object fq_reader = py::getattr(tabu, kFqReader);
    py::str fq("qfq");
    auto flag_rows = glue::unpack_pair(read_bars(multi_type, [&](const py::object &session) {
      if (session.is_none()) return fq_reader(stock_code, fq, start_date, end_date);
      return fq_reader(stock_code, fq, start_date, end_date, session);
    }));
    if (!truthy(flag_rows.first)) return out;
    dates = glue::date_ticks(flag_rows.second[py::str("date")]);
    std::vector<std::vector<double>> columns{glue::to_f64_vector(flag_rows.second[py::str("close")])};
    keep_usable(stock_code, {"close"}, dates, columns);
    close = std::move(columns[0]);
  }
  // Date order; rows of one date keep the order read.
  std::vector<size_t> order(dates.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return dates[a] < dates[b]; });
  out.ok = true;
  out.dates_ns.reserve(order.size());
  out.close.reserve(order.size());
  for (size_t i : order) {
    out.dates_ns.push_back(dates[i]);
    out.close.push_back(close[i]);
  }
  return out;
}


py::object read_table_span(const py::object &self, const char *table_name, const py::object &start,
                           const py::object &end, const std::vector<std::string> &columns) {
  py::object tabu = self.attr("tabu");
  if (!own_method(tabu, kWindowReader)) return tabu.attr(kWindowReader)(table_name, start, end);
  return tabu.attr(kWindowReader)(table_name, start, end, py::arg("columns") = py::cast(columns));
}

py::object read_bars(const std::string &multi_type,
                     const std::function<py::object(const py::object &session)> &read) {
  if (multi_type != "process") return read(py::none());
  auto pair = glue::unpack_pair(glue::models().attr("create_engine_session")());
  py::object engine = pair.first;
  py::object session = pair.second;
  // session.remove() then engine.dispose(); the engine is disposed even when
  // removing the session fails, and that failure is raised afterwards.
  auto release = [&]() {
    try {
      session.attr("remove")();
    } catch (...) {
      engine.attr("dispose")();
      throw;
    }
    engine.attr("dispose")();
  };
  py::object rows;
  try {
    rows = read(session);
  } catch (...) {
    // Release the task's own engine and session before the read's error
    // leaves the worker; a failure to release must not hide that error.
    try {
      release();
    } catch (py::error_already_set &) {
    }
    throw;
  }
  release();
  return rows;
}

}  // namespace quorvel::selvane
