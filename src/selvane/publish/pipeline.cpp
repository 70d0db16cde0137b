// getStrategyDataAndImg: the twelve builders of one day, in their fixed
// order, then the day's strategy log marked complete.
#include <string>
#include <vector>

#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "selvane/core/builder.hpp"
#include "selvane/core/bar_sources.hpp"
#include "selvane/rotation/rotation.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"
#include "selvane/visual/workers.hpp"

namespace quorvel::selvane {

namespace {

struct PipelineStep {
  const char *method;
  // Values the caller takes apart (0: the result is not looked at).
  int values;
  // The update-log table whose absence makes the builder return False.
  const char *needs;
  // The strategy-log entries the builder stores.
  std::vector<const char *> keys;
  py::args args;
  py::kwargs kwargs;
};

std::vector<PipelineStep> pipeline_steps() {
  auto kw = [](std::initializer_list<std::pair<const char *, py::object>> items) {
    py::kwargs out;
    for (const auto &item : items) out[py::str(item.first)] = item.second;
    return out;
  };
  const py::bool_ t(true), f(false);
  using I = py::int_;
  using S = py::str;
  std::vector<PipelineStep> steps;
  steps.push_back({"getStockProperty", 2, "stock_trade_day", {"top_10_up_limit", "top_10_amplitude"},
                   py::make_tuple(30, false, 15, true, "process"), py::kwargs()});
  steps.push_back({"getStockWavePriceRatio", 2, "stock_trade_day", {"stock_wave_up", "stock_wave_down"},
                   py::tuple(),
                   kw({{"trade_day_len", I(60)}, {"use_st_stock", f}, {"num_tr", I(20)},
                       {"save_file", t}, {"multi_type", S("process")}})});
  steps.push_back({"getTradeDistributionTable", 3, "stock_trade_day",
                   {"trade_distribution_code", "trade_distribution_len"}, py::tuple(),
                   kw({{"multi_thread", t}, {"workers", I(12)}, {"save_file", t}})});
  steps.push_back({"getStockLadderTable", 2, "stock_trade_day", {"stock_uplimt_ladder"}, py::tuple(),
                   kw({{"use_st_stock", f}, {"ladder_max", I(7)}, {"save_file", t}})});
  steps.push_back({"getIndustryHotTable", 0, "stock_industry_trade_day", {"hot_cold_industry_table"},
                   py::tuple(), kw({{"num_tr", I(6)}, {"save_file", t}})});
  steps.push_back({"getIndustryConceptHotFrequency", 0, nullptr, {"hot_industry_frequency"},
                   py::tuple(), kw({{"mode", S("industry")}, {"near_day", I(7)}, {"save_file", t}})});
  steps.push_back({"getConceptHotTable", 0, "stock_concept_trade_day", {"hot_cold_concept_table"},
                   py::tuple(), kw({{"num_tr", I(6)}, {"save_file", t}})});
  steps.push_back({"getIndustryConceptHotFrequency", 0, nullptr, {"hot_concept_frequency"},
                   py::tuple(), kw({{"mode", S("concept")}, {"near_day", I(7)}, {"save_file", t}})});
  steps.push_back({"getStockHotTable", 0, "stock_trade_day", {"hot_cold_stock_table"}, py::tuple(),
                   kw({{"num_tr", I(5)}, {"save_file", t}})});
  steps.push_back({"getFutureHotTable", 0, "future_trade_day", {"hot_cold_future_table"}, py::tuple(),
                   kw({{"num_tr", I(5)}, {"save_file", t}})});
  steps.push_back({"getIndexHotTable", 0, "index_trade_day", {"hot_cold_index_table"}, py::tuple(),
                   kw({{"num_tr", I(5)}, {"save_file", t}})});
  steps.push_back({"getStockHoldNumberChangeTable", 0, "stock_hold_number", {"hold_number_decrease"},
                   py::tuple(),
                   kw({{"day_len", I(252)}, {"new_date_len", I(30)},
                       {"quantile_tr", py::float_(0.1)}, {"save_file", t}})});
  return steps;
}

bool table_updated(const py::object &self, const char *table) {
  py::object update_json = self.attr("update_json");
  py::str key(table);
  return contains(update_json, key) && truthy(update_json[key][py::str("updated")]);
}

bool entry_stored(const py::object &log, const char *key) {
  py::str k(key);
  if (!contains(log, k)) return false;
  py::object entry = log[k];
  py::str updated("updated");
  return PyDict_Check(entry.ptr()) && contains(entry, updated) && truthy(entry[updated]);
}

// A session whose stock bars are all missing, while the update log calls
// the bar table updated, would go through every builder as a day on which
// no stock moved: every stock in the "0" bucket, empty rankings, and the day
// marked updated.  One read of the codes of the run date's bars tells it
// before any builder stores an entry (from the run's shared read).  The builders read the session on or
// before the run date, so that is the day asked for.  When the update log
// does not call the table updated, the first builder refuses with its own
// warning.
void require_stock_bars(const py::object &self, const py::object &use_date) {
  if (!table_updated(self, "stock_trade_day")) return;
  py::object session =
      glue::utils().attr("sh_calendar").attr("date_to_session")(use_date, "previous");
  py::object bars = read_stock_day_codes(self, session);
  if (py::len(bars) > 0) return;
  const std::string day = py::str(session.attr("strftime")("%Y%m%d")).cast<std::string>();
  const std::string run = py::str(use_date).cast<std::string>();
  throw std::runtime_error("No stock has a daily bar on " + day + " in table stock_trade_day_" +
                           day.substr(0, 4) + ", though the update log of " + run +
                           " marks stock_trade_day as updated; the publication of " + run +
                           " stops before storing any entry.");
}

py::object get_strategy_data_and_img(py::object self) {
  // The figures are drawn after every table: their setting is read now.
  visual::worker_count();
  py::object use_date = self.attr("use_date");
  glue::print("use_date = ", use_date);
  const std::vector<PipelineStep> steps = pipeline_steps();
  // The builders' daily bars come from one read of the run's span, which
  // also tells whether the run date has bars at all.
  PublicationReads reads(self);
  require_stock_bars(self, use_date);
  for (const auto &step : steps) {
    py::object result = self.attr(step.method)(*step.args, **step.kwargs);
    if (step.values == 0) continue;
    if (result.is(py::bool_(false))) {
      // The first four tables are the day's base: without them the day's
      // publication cannot go on.
      const std::string why = table_updated(self, step.needs)
                                  ? std::string("it returned False")
                                  : std::string("database table ") + step.needs + " is not updated";
      throw std::runtime_error(std::string(step.method) + " gave no tables for " +
                               py::str(use_date).cast<std::string>() + ": " + why +
                               "; the publication stops here.");
    }
    glue::unpack(result, static_cast<size_t>(step.values));
  }

  // The day is complete only when every builder's entries are stored.
  py::object log = self.attr("strategy_json");
  std::vector<std::string> missing;
  for (const auto &step : steps) {
    for (const char *key : step.keys) {
      if (!entry_stored(log, key)) missing.emplace_back(key);
    }
  }
  if (missing.empty()) {
    log[py::str("updated")] = py::bool_(true);
  } else {
    std::string names;
    for (const auto &key : missing) names += (names.empty() ? "" : ", ") + key;
    glue::log_warning("The strategy log of " + py::str(use_date).cast<std::string>() +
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
