// The bar sources of the builders: a builder's window of daily bars read once
// and served to its workers (BarSource), one read of the publication run's
// daily bars served to every builder of the run (PublicationReads), the
// workers' reads through them, and which bars take part in the rankings.
// The calendar builders' spans are served by core/calendar_source.hpp.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "selvane/core/builder.hpp"
#include "selvane/core/current.hpp"

namespace quorvel::selvane {

namespace py = pybind11;

// Worker side: reads one stock's rows.  In 'process' mode a private engine and
// session come from models.create_engine_session(); `read` receives that
// session and the pair is released (session.remove(), engine.dispose()) after
// the read, also when the read raises.  In any other mode `read` receives
// None and must call the reader without a session argument, so that it uses
// the shared session.
py::object read_bars(const std::string &multi_type,
                     const std::function<py::object(const py::object &session)> &read);

// --- the bars of one builder run ---------------------------------------------
//
// A builder whose workers read one window of daily bars opens a BarSource
// when it starts and hands it to fan_out():
//
//   auto bars = BarSource::open(frame, window, update_range, {"close", "high"});
//   records = frame.fan_out("myWorker", names, mode, workers, desc, args, bars);
//
// open() is the one place that decides whether the database object's bar
// reader (and, for an adjusted source, its adjusted reader) is the object's
// own compiled one.  When it is, the window's bars of the whole market are
// read once, with only the date, the code and the named columns, and the
// universe's rows are kept; when it is not (a reader replaced on the object
// or its class), the source holds nothing and every worker calls the reader
// as the object gives it, once per stock.  A handful of named stocks (less
// than a quarter of the listed ones) is read one by one as well.
//
// fan_out() makes the source current for the workers of the run: in the
// calling thread ('single'), in each pool thread (the thread pool's
// initializer) and in each worker process (the process pool's initializer,
// which gives the process the strategy object once as well).  The workers
// read through read_window_columns() and read_window_fq_closes(), which serve
// the current source's rows when it holds the stock for that object and
// window, else call the reader.  Nothing is written into the caller's
// objects; the source is gone when the builder drops it.
//
// A bar whose figures in the columns the builder uses cannot form its ratios
// (see usable_rows) takes no part: it is left out of the source (and of a
// stock's own read) and logged once, naming the stock and the date.
class BarSource {
 public:
  struct Request {
    std::vector<std::string> columns;  // float columns the workers use
    bool adjusted = false;             // forward-adjusted closes (factors read once too)
  };

  static std::shared_ptr<const BarSource> open(const BuilderFrame &frame, const Window &window,
                                               const py::list &update_range, Request request);
  // A source that serves nothing: every worker reads its own stock.
  static std::shared_ptr<const BarSource> none();

  // The source made current for this thread by fan_out(), or null.
  static const BarSource *current() { return Current<const BarSource>::get(); }
  // Makes `source` current for this thread; returns the one it replaces.
  static const BarSource *make_current(const BarSource *source) {
    return Current<const BarSource>::set(source);
  }

  bool active() const { return active_; }
  // Whether this source holds `code` of this object's database object and window.
  bool serves(const py::object &tabu, const py::object &code, const py::object &start_date,
              const py::object &end_date) const;

  // The state a worker process rebuilds the source from (picklable).
  py::tuple state() const;
  static std::shared_ptr<const BarSource> from_state(const py::object &tabu, const py::tuple &state);

  // What the workers are served from.
  const py::dict &spans() const { return spans_; }
  const py::object &dates() const { return dates_; }
  const py::dict &columns() const { return columns_; }
  const py::object &factors() const { return factors_; }

 private:
  bool active_ = false;
  py::object tabu_;
  std::string start_date_, end_date_;
  std::vector<std::string> names_;  // the float columns held
  py::dict spans_;    // code -> (first row, end row)
  py::object dates_;  // int64 nanoseconds, rows by code (stable)
  py::dict columns_;  // name -> float64 array
  // With adjusted reads: code -> (1, dates ns, qfq, hfq) of the stock's
  // factor rows, newest first, or (2,) for unit factors only; None without.
  py::object factors_ = py::none();
};

// The daily bars of one publication run, read once.  The day's pipeline
// opens it around its builders: the stock builders' windows (30 and 60
// sessions, the run date itself) and the stock calendar's span lie within the
// run's span (60 sessions back, or from the first week of the run date's
// year when that is earlier), so one read of that span, with the price
// columns the builders use, serves every BarSource and the stock
// CalendarSource of the run; each takes the rows of its own window, in the
// order read.  Only when the object's bar reader and window reader are its
// own compiled ones; a window outside the span, or a column not held, is read
// as without it.  Current in the opening thread for the length of the run.
class PublicationReads {
 public:
  explicit PublicationReads(const py::object &self);
  ~PublicationReads();
  PublicationReads(const PublicationReads &) = delete;
  PublicationReads &operator=(const PublicationReads &) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
  Current<State> current_;
};

// The codes (and dates) of the stock bars dated `day`: served from the
// current PublicationReads when it holds that day, else one read of the code
// column.
py::object read_stock_day_codes(const py::object &self, const py::object &day);

// The named float columns of one stock's window, for workers whose numbers
// come from a kernel: served as views of the current BarSource, else taken
// from the bar reader's frame (read through read_bars() by multi_type).
// `ok` is the reader's flag; the columns are empty when it is false.
struct WindowColumns {
  bool ok = false;
  std::vector<py::array_t<double, py::array::c_style | py::array::forcecast>> columns;
};
WindowColumns read_window_columns(const py::object &self, const py::object &stock_code,
                                  const py::object &start_date, const py::object &end_date,
                                  const std::string &multi_type,
                                  const std::vector<const char *> &names);

// One stock's forward-adjusted closes of the window in date order (rows of
// one date in the order read), for the wave search: served from the current
// adjusted BarSource, else taken from tabu.getStockTradeDayInfoFq(code,
// 'qfq', start, end) read through read_bars(); the reader's own error lines
// and results for a stock without factors or without a usable factor.
struct WindowSeries {
  bool ok = false;  // the reader's flag
  std::vector<std::int64_t> dates_ns;
  std::vector<double> close;
};
WindowSeries read_window_fq_closes(const py::object &self, const py::object &stock_code,
                                   const py::object &start_date, const py::object &end_date,
                                   const std::string &multi_type);

// One column of figures of a daily table, and what a figure must be for a
// bar to take part in the rankings.  Every figure must be a finite number (a
// missing one is NaN); a price is a divisor of some ratio (a change, an
// amplitude, a wave), so it must be positive too, except a previous close of
// 0, which means none is known (the builders then take the bar's own close,
// or leave the day's change out).  A change ratio may have any sign.  The
// ratios the bar's own figures form must be finite numbers as well: with a
// close and a known previous close, the day's change; with the high, the low,
// the close and the previous close, the day's amplitude (finite figures far
// apart overflow).
struct BarFigures {
  enum class Kind { kClose, kHigh, kLow, kPrice, kPreviousClose, kChangeRatio };
  const double *values;
  Kind kind;
};
// The kind of a column by its name: close, high, low, pre_close,
// change_ratio, else a price.
BarFigures::Kind figure_kind(const std::string &column);

// Rows of a daily table whose figures can form their ratios: false at each
// other row, with one log line naming the member and the date
// ("<code>: a price on <YYYYMMDD> is not a finite number; that bar takes no
// part in the rankings.", "... is not a positive number; ...", or "a change"
// or "an amplitude" for a ratio that is not a finite number), given through
// warn_left_out.
std::vector<bool> usable_rows(const std::vector<std::string> &codes,
                              const std::vector<std::int64_t> &dates_ns,
                              const std::vector<BarFigures> &figures, std::size_t n);

// Logs `line`, the warning that a member's bar (or a ranking's figure, or a
// day's repeated rows) dated `day` takes no part or counts once.  Within a publication run (PublicationReads current in
// this thread, or in the run's worker processes as forked) the line is given
// once per member and day, however many builders read that bar; outside a
// run, every time.
void warn_left_out(const std::string &member, const std::string &day, const std::string &line);

// tabu.loadTableContentByDate(table_name, start, end) of the strategy's
// database object: with only `columns` when the reader is the object's own
// compiled one (a replaced reader is called as the object gives it, whole
// rows).
py::object read_table_span(const py::object &self, const char *table_name, const py::object &start,
                           const py::object &end, const std::vector<std::string> &columns);

// The rows of a daily frame (columns code, date and `columns`) that
// usable_rows keeps, index 0..n-1; each row left out is logged once, naming
// the member and the date.  The frame itself when every row is kept.
py::object usable_bars(const py::object &bars, const std::vector<std::string> &columns);

}  // namespace quorvel::selvane
