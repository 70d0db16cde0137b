// publishStrategy.getTradeDistributionTable: every listed stock's change on
// the trade date, bucketed into the eleven labels of the change distribution,
// and updateRateHist_, the one-stock variant with the narrow limit margin.
//
// The builder reads the day's bars of all stocks in one query and classifies
// them in chunks: the bucketing runs in the kernel without the GIL, the limit
// tests (only for changes near a limit) through the object's own isUpLimit and
// isDownLimit.  With multi_thread the chunks go to a thread pool of `workers`;
// the calling thread alone appends the codes to the lists, in row order once
// every chunk has finished, so the lists need no lock and the same day always
// stores the same lists.
#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "glue/args.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "kernels/changes.hpp"
#include "selvane/core/builder.hpp"
#include "selvane/core/bar_sources.hpp"
#include "selvane/publish/trading.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"

namespace quorvel::selvane {

namespace {

constexpr const char *kCodeKey = "trade_distribution_code";
constexpr const char *kLenKey = "trade_distribution_len";
// Limit tests apply within this many percentage points of a limit.
constexpr double kBuilderMargin = 2.0;
constexpr double kAlternativeMargin = 0.4;
constexpr std::size_t kChunk = 256;

const std::string &label(int position) { return change_labels()[static_cast<std::size_t>(position)]; }

struct LimitHits {
  bool up = false;
  bool down = false;
};

// Both limit tests on one bar, independently, through the object's methods.
LimitHits limit_hits(const py::object &self, const py::handle &code, const py::handle &name,
                     double close, double pre_close) {
  py::float_ c(close), p(pre_close);
  return {truthy(self.attr("isUpLimit")(code, c, p, name)),
          truthy(self.attr("isDownLimit")(code, c, p, name))};
}

void log_zero_pre_close(const std::string &code, const std::string &new_date) {
  glue::log_error(code + " pre_close equal zero when date = " + new_date);
}

// --- the day of every listed stock ---------------------------------------------

enum class BarState : std::uint8_t { kBar, kSuspended, kNoBar, kUnusable };

// One row per listed stock, filled in the calling thread before the fan-out;
// the chunk tasks write only their own rows of the result vectors.
struct DayBook {
  std::vector<py::object> codes, names;
  std::vector<BarState> state;
  std::vector<double> close, pre_close, ratio;
  std::vector<std::int8_t> interval;
  std::vector<std::uint8_t> test_limits, up, down;

  explicit DayBook(std::size_t n)
      : state(n, BarState::kNoBar), close(n, 0.0), pre_close(n, 0.0), ratio(n, 0.0),
        interval(n, kernels::kNoInterval), test_limits(n, 0), up(n, 0), down(n, 0) {
    codes.reserve(n);
    names.reserve(n);
  }
};

// Fills the book in the order of stock_code_name, with the per-stock log lines
// of that order (the suspended warning; a stock missing from the day's read is
// read by itself, so the reader logs its own line for it).  The day's bars of
// all stocks come from one read when the reader is the database object's own.
// A bar whose close or previous close cannot form its change (usable_rows)
// takes no place.
std::shared_ptr<DayBook> read_day(const BuilderFrame &frame, const std::string &new_date) {
  const py::object &self = frame.self();
  py::object stocks = self.attr("stock_code_name");
  py::list codes = stocks[py::str("code")].attr("tolist")();
  py::list names = stocks[py::str("name")].attr("tolist")();
  auto book = std::make_shared<DayBook>(codes.size());

  std::unordered_set<std::string> suspended;
  for (const auto &code : glue::str_items(self.attr("suspended_stock_list"))) suspended.insert(code);

  BarSourcePtr day = BarSource::open(frame, Window{new_date, new_date}, codes,
                                     {{"close", "pre_close"}, false});
  const double *close = nullptr, *pre_close = nullptr;
  if (day->active()) {
    close = py::array_t<double>(day->columns()[py::str("close")]).data();
    pre_close = py::array_t<double>(day->columns()[py::str("pre_close")]).data();
  }
  py::object reader = self.attr("tabu").attr("getStockTradeDayInfoSqlalchemy");
  py::object limit_up = glue::utils().attr("getStockLimitUp");
  for (std::size_t i = 0; i < codes.size(); ++i) {
    py::object code = codes[i], name = names[i];
    book->codes.push_back(code);
    book->names.push_back(name);
    const bool text_code = PyUnicode_Check(code.ptr());
    const std::string text = text_code ? code.cast<std::string>() : std::string();
    if (text_code && suspended.count(text)) {
      glue::log_warning(text + " has suspended at " + new_date + ".");
      book->state[i] = BarState::kSuspended;
      continue;
    }
    if (day->active() && day->spans().contains(code)) {
      py::tuple span = day->spans()[code];
      const auto first = span[0].cast<std::size_t>(), end = span[1].cast<std::size_t>();
      if (first == end) {
        book->state[i] = BarState::kUnusable;
        continue;
      }
      book->close[i] = close[first];
      book->pre_close[i] = pre_close[first];
    } else {
      auto read = glue::unpack_pair(reader(code, new_date, new_date));
      if (!truthy(read.first) || py::len(read.second) < 1) continue;  // no bar: "0"
      book->close[i] = glue::to_f64_vector(read.second[py::str("close")])[0];
      book->pre_close[i] = glue::to_f64_vector(read.second[py::str("pre_close")])[0];
      if (!usable_rows({text_of(code)}, {glue::timestamp_ticks(py::str(new_date), false)},
                       {{&book->close[i], BarFigures::Kind::kClose},
                        {&book->pre_close[i], BarFigures::Kind::kPreviousClose}},
                       1)[0]) {
        book->state[i] = BarState::kUnusable;
        continue;
      }
    }
    book->state[i] = BarState::kBar;
    book->ratio[i] = glue::as_double(limit_up(code, name));
  }
  return book;
}

// The task of one chunk of stocks [start, stop): the bucketing in the kernel,
// then the limit tests of the stocks near a limit.
py::cpp_function chunk_task(const py::object &self, const std::shared_ptr<DayBook> &book) {
  return py::cpp_function([self, book](std::size_t start, std::size_t stop) {
    DayBook &b = *book;
    {
      py::gil_scoped_release nogil;
      kernels::classify_changes(b.close.data() + start, b.pre_close.data() + start,
                                b.ratio.data() + start, stop - start, kBuilderMargin,
                                b.interval.data() + start, b.test_limits.data() + start);
    }
    for (std::size_t i = start; i < stop; ++i) {
      if (b.state[i] != BarState::kBar || !b.test_limits[i]) continue;
      LimitHits hits = limit_hits(self, b.codes[i], b.names[i], b.close[i], b.pre_close[i]);
      b.up[i] = hits.up;
      b.down[i] = hits.down;
    }
    return start;
  });
}

py::dict empty_code_table() {
  py::dict table;
  for (const auto &l : change_labels()) table[py::str(l)] = py::list();
  return table;
}

// Appends the chunk's stocks to their lists, in row order.
void gather(const DayBook &b, std::size_t start, std::size_t stop, py::dict &table,
            const std::string &new_date) {
  auto add = [&table](int position, const py::object &code) {
    table[py::str(label(position))].cast<py::list>().append(code);
  };
  for (std::size_t i = start; i < stop; ++i) {
    if (b.state[i] == BarState::kUnusable) continue;
    if (b.state[i] != BarState::kBar) {
      add(kernels::kZeroChange, b.codes[i]);
      continue;
    }
    if (b.interval[i] == kernels::kZeroPreClose) {
      log_zero_pre_close(text_of(b.codes[i]), new_date);
      continue;
    }
    if (b.interval[i] != kernels::kNoInterval) add(b.interval[i], b.codes[i]);
    if (b.up[i]) add(kernels::kLimitUp, b.codes[i]);
    if (b.down[i]) add(kernels::kLimitDown, b.codes[i]);
  }
}

py::object get_trade_distribution_table(py::object self, py::object multi_thread,
                                        py::object workers, py::object save_file) {
  BuilderFrame frame(self, "getTradeDistributionTable");
  const bool save = truthy(save_file);
  BuilderFrame::Opening opening;
  opening.tables = {"stock_trade_day"};
  opening.keys = {kCodeKey, kLenKey};
  opening.from_stored = [&self](const py::object &stored) -> py::object {
    auto entries = glue::unpack_pair(stored);
    return py::make_tuple(self.attr("use_date"), entries.first, entries.second);
  };
  if (auto early = frame.begin(save, opening)) return *early;

  py::dict rate_hist_dict = empty_code_table();
  const std::string new_date = frame.window(1, WindowEnd::kSessionQuiet).end_date;
  std::shared_ptr<DayBook> book = read_day(frame, new_date);

  // One task per chunk of stocks, keyed by its first row.
  const std::size_t n = book->codes.size();
  py::dict chunks;
  for (std::size_t start = 0; start < n; start += kChunk) {
    chunks[py::int_(start)] = py::int_(std::min(n, start + kChunk));
  }
  const std::string mode = truthy(multi_thread) ? "thread" : "single";
  auto finished = frame.fan_out(chunk_task(self, book), chunks, mode, workers, frame.fun_name(),
                                [](const py::handle &start, const py::handle &stop) {
                                  return py::make_tuple(start, stop);
                                });
  // Gathered in row order whatever order the chunks finished in, so the same
  // day always stores the same lists.
  std::vector<std::size_t> starts;
  for (const auto &start : finished) starts.push_back(start.cast<std::size_t>());
  std::sort(starts.begin(), starts.end());
  for (std::size_t first : starts) {
    gather(*book, first, std::min(n, first + kChunk), rate_hist_dict, new_date);
  }

  py::dict rate_hist_dict_len;
  for (auto item : rate_hist_dict) rate_hist_dict_len[item.first] = py::int_(py::len(item.second));
  if (save) {
    rate_hist_dict[py::str("updated")] = py::bool_(true);
    rate_hist_dict_len[py::str("updated")] = py::bool_(true);
  }
  frame.store(save, {{kCodeKey, rate_hist_dict}, {kLenKey, rate_hist_dict_len}});
  return py::make_tuple(new_date, rate_hist_dict, rate_hist_dict_len);
}

// --- one stock, narrow margin ----------------------------------------------------

py::dict update_rate_hist_alt(py::object self, py::object stock_code, py::object stock_name,
                              py::object prev_date, py::object new_date) {
  py::dict res_list;
  py::tuple read =
      self.attr("tabu").attr("getStockTradeDayInfoSqlalchemy")(stock_code, prev_date, new_date);
  py::object bars = read[1];
  if (!truthy(read[0]) || py::len(bars) < 1) {
    res_list[py::str(label(kernels::kZeroChange))] = stock_code;
    return res_list;
  }
  const double up_limit = glue::as_double(glue::utils().attr("getStockLimitUp")(stock_code, stock_name));

  // The bar of new_date itself, whatever order the reader returned the
  // window's rows in; a window without it holds no change of that day.
  const std::vector<std::int64_t> dates = glue::date_ticks(bars[py::str("date")]);
  const std::int64_t day = glue::timestamp_ticks(new_date, /*calendar_date=*/false);
  const std::size_t row = std::find(dates.begin(), dates.end(), day) - dates.begin();
  if (row == dates.size()) {
    res_list[py::str(label(kernels::kZeroChange))] = stock_code;
    return res_list;
  }
  const double close = glue::to_f64_vector(bars[py::str("close")])[row];
  const double pre_close = glue::to_f64_vector(bars[py::str("pre_close")])[row];
  if (pre_close == 0.0) {
    log_zero_pre_close(text_of(stock_code), text_of(new_date));
    return res_list;
  }
  const double r = kernels::change_percent(close, pre_close);
  const kernels::ChangeLabel interval = kernels::change_interval(r);
  if (interval != kernels::kNoInterval) res_list[py::str(label(interval))] = stock_code;
  if (!kernels::near_limit(r, up_limit, kAlternativeMargin)) return res_list;
  LimitHits hits = limit_hits(self, stock_code, stock_name, close, pre_close);
  if (hits.up) res_list[py::str(label(kernels::kLimitUp))] = stock_code;
  if (hits.down) res_list[py::str(label(kernels::kLimitDown))] = stock_code;
  return res_list;
}

}  // namespace

void register_trade_distribution(py::object cls) {
  glue::def_method(cls, "getTradeDistributionTable", &get_trade_distribution_table,
                   py::arg("multi_thread") = true, py::arg("workers") = 12,
                   py::arg("save_file") = true);
  glue::def_method(cls, "updateRateHist_", &update_rate_hist_alt, py::arg("stock_code"),
                   py::arg("stock_name"), py::arg("prev_date"), py::arg("new_date"));
}

}  // namespace quorvel::selvane
