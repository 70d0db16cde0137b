// getStrategyDataAndImg: the builders of one day, in the order and with the
// arguments of the publication's table (core/publication.hpp), then the day's
// strategy log marked complete.
#include <string>
#include <vector>

#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "glue/signals.hpp"
#include "selvane/core/builder.hpp"
#include "selvane/core/bar_sources.hpp"
#include "selvane/core/publication.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"

namespace quorvel::selvane {

namespace {

// A session whose stock bars are all missing, while the update log calls
// the bar table updated, would go through every builder as a day on which
// no stock moved: every stock in the "0" bucket, empty rankings, and the day
// marked updated.  One read of the codes of the run date's bars tells it
// before any builder stores an entry (from the run's shared read): a stop
// (RunStop), as for a day whose update log is missing.  The builders read the
// session on or before the run date, so that is the day asked for.  When the
// update log does not call the table updated, the first builder refuses with
// its own warning.
void require_stock_bars(const BuilderFrame &frame, const py::object &use_date) {
  const py::object &self = frame.self();
  if (!frame.table_updated("stock_trade_day")) return;
  py::object session =
      glue::utils().attr("sh_calendar").attr("date_to_session")(use_date, "previous");
  py::object bars = read_stock_day_codes(self, session);
  if (py::len(bars) > 0) return;
  const std::string day = glue::ymd(session);
  const std::string run = text_of(use_date);
  glue::raise_run_stop("No stock has a daily bar on " + day + " in table stock_trade_day_" +
                       day.substr(0, 4) + ", though the update log of " + run +
                       " marks stock_trade_day as updated; the publication of " + run +
                       " stops before storing any entry.");
}

py::object get_strategy_data_and_img(py::object self) {
  // The figures are drawn after every table: their settings (the browser
  // driver's included) are read now, with the builders' worker time limit, so
  // no bad value costs the day's work.
  glue::utils().attr("driver_path")();
  glue::utils().attr("figure_workers")();
  glue::utils().attr("figure_timeout")();
  glue::utils().attr("worker_timeout")();
  py::object use_date = self.attr("use_date");
  glue::print("use_date = ", use_date);
  const BuilderFrame frame(self, "getStrategyDataAndImg");
  // The builders' daily bars come from one read of the run's span, which
  // also tells whether the run date has bars at all.
  PublicationReads reads(self);
  require_stock_bars(frame, use_date);
  for (const publication::Table &table : publication::tables()) {
    py::object result = self.attr(table.builder)(*publication::to_args(table.args),
                                                 **publication::to_kwargs(table.kwargs));
    glue::check_signals();  // in a run's scope, a signal lost in the builder stops the day here
    if (table.values == 0) continue;
    if (result.is(py::bool_(false))) {
      // The day's base tables: without them the day's publication cannot go on.
      const std::string why = !table.needs || frame.table_updated(table.needs)
                                  ? std::string("it returned False")
                                  : std::string("database table ") + table.needs + " is not updated";
      throw std::runtime_error(std::string(table.builder) + " gave no tables for " +
                               text_of(use_date) + ": " + why +
                               "; the publication stops here.");
    }
    glue::unpack(result, static_cast<size_t>(table.values));
  }

  // The day is complete only when every builder's entries are stored.
  py::object log = self.attr("strategy_json");
  std::vector<std::string> missing;
  for (const publication::Table &table : publication::tables()) {
    for (const char *key : table.keys) {
      if (!BuilderFrame::entry_stored(log, key)) missing.emplace_back(key);
    }
  }
  if (missing.empty()) {
    log[py::str("updated")] = py::bool_(true);
  } else {
    std::string names;
    for (const auto &key : missing) names += (names.empty() ? "" : ", ") + key;
    glue::log_warning("The strategy log of " + text_of(use_date) +
                      " lacks " + names + "; it is not marked updated.");
    log[py::str("updated")] = py::bool_(false);
  }
  self.attr("dumpJsonToFile")();
  return py::none();
}

}  // namespace

void register_publish_pipeline(py::object cls) {
  glue::def_method(cls, "getStrategyDataAndImg", &get_strategy_data_and_img);
}

}  // namespace quorvel::selvane
