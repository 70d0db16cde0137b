// publishStrategy.getStockLadderTable and its one-session step __getStockLadder:
// the consecutive limit-up ladder of the trade date, extended from the
// previous session's stored ladder or built by walking back over the earlier
// sessions' limit-up lists.
//
// A walk that must recompute a session's list moves the object to that
// session (reset).  Whatever happens, the object leaves the builder on its
// run date: when the entry is stored the object is reset to the run date (its
// log reloaded from the file) before storing; on every other exit, a raised
// error included, the object's date, logs and log paths are put back as they
// were when the builder began.
#include <string>
#include <utility>
#include <vector>

#include "glue/args.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "selvane/core/builder.hpp"
#include "selvane/publish/trading.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"

namespace quorvel::selvane {

namespace {

constexpr const char *kLadderKey = "stock_uplimt_ladder";
constexpr const char *kDistributionKey = "trade_distribution_code";
constexpr const char *kLimitUpLabel = "涨停";
constexpr const char *kLadderStep = "_publishStrategy__getStockLadder";

// The attributes that a date switch (reset and the update-log check) changes.
const char *const kDateState[] = {"use_date",       "use_datetime",   "strategy_json",
                                  "has_strategy_file", "json_file_name", "load_json_file",
                                  "update_json",    "has_update_file"};

class DateState {
 public:
  explicit DateState(const py::object &self) : self_(self) {
    py::dict attrs = self.attr("__dict__");
    for (const char *name : kDateState) {
      py::str key(name);
      saved_.emplace_back(name, attrs.contains(key) ? py::object(attrs[key]) : py::object());
    }
  }
  // Puts every attribute back as it was (an attribute that was absent is
  // removed again).  Plain dictionary work: it cannot fail half way.
  void restore() const {
    py::dict attrs = self_.attr("__dict__");
    for (const auto &[name, value] : saved_) {
      py::str key(name);
      if (value) {
        attrs[key] = value;
      } else if (attrs.contains(key)) {
        PyDict_DelItem(attrs.ptr(), key.ptr());
      }
    }
  }

 private:
  py::object self_;
  std::vector<std::pair<const char *, py::object>> saved_;
};

// `[c for c in codes if c in allowed]`, in the order of `codes`.
py::list kept_in(const py::handle &codes, const py::handle &allowed) {
  py::list out;
  for (auto code : py::iter(codes)) {
    if (contains(allowed, code)) out.append(code);
  }
  return out;
}

py::list without_st(const py::object &self, const py::handle &codes) {
  py::object is_st = self.attr("isStStock");
  py::list out;
  for (auto code : py::iter(codes)) {
    if (!truthy(is_st(code))) out.append(code);
  }
  return out;
}

// The limit-up list of one walk date: stored in that date's log when the list
// is there and not empty, else recomputed (the object switched to that date,
// the distribution computed without storing).
py::object limit_up_list(const py::object &self, const std::string &walk_date,
                         const py::object &load_json_file, bool has_file, const py::object &log,
                         bool &moved) {
  py::str key(kDistributionKey);
  if (has_file && contains(log, key)) {
    py::object stored = log[key][py::str(kLimitUpLabel)];
    if (truthy(stored)) return stored;
  }
  glue::log_error(std::string("Can't load ") + kDistributionKey + " ['" + kLimitUpLabel + "'] in " +
                  text_of(load_json_file) + ", begin to create.");
  moved = true;
  self.attr("reset")(walk_date);
  py::object result = self.attr("getTradeDistributionTable")(
      py::arg("multi_thread") = true, py::arg("workers") = 12, py::arg("save_file") = false);
  // (new_date, code table, count table); False from a stale day fails here.
  return glue::unpack(result, 3)[1][py::str(kLimitUpLabel)];
}

// The walk; fills stock_ladder and returns max_level.
py::object walk(const py::object &self, bool use_st_stock, const py::object &ladder_max,
                py::dict &stock_ladder, bool &moved) {
  py::module_ utils = glue::utils();
  py::object max_level = py::int_(0);
  std::string walk_date = text_of(self.attr("use_date"));
  py::object steps = py::module_::import("builtins").attr("range")(ladder_max);
  long long i = 0;
  for (auto step : steps) {
    (void)step;
    if (i > 0) walk_date = glue::ymd(utils.attr("sh_calendar").attr("previous_session")(walk_date));
    py::str json_file_name(walk_date + "_strategylog.json");
    py::object load_json_file = concat(utils.attr("update_strategy_logs_dir"), json_file_name);
    glue::print("load_json_file = ", load_json_file);
    auto loaded = glue::unpack_pair(utils.attr("loadJsonData")(load_json_file, json_file_name));
    const bool has_file = truthy(loaded.first);
    py::object log = loaded.second;

    if (i == 1 && contains(log, py::str(kLadderKey))) {
      auto extended = glue::unpack_pair(self.attr(kLadderStep)(log[py::str(kLadderKey)], stock_ladder["1"]));
      stock_ladder = py::reinterpret_borrow<py::dict>(extended.second);
      return extended.first;
    }

    py::object up_limit_stocks_list = limit_up_list(self, walk_date, load_json_file, has_file, log, moved);
    if (!use_st_stock) up_limit_stocks_list = without_st(self, up_limit_stocks_list);

    if (i == 0) {
      stock_ladder["1"] = up_limit_stocks_list;
      max_level = py::int_(1);
    } else {
      py::list level = kept_in(stock_ladder[py::str(std::to_string(i))], up_limit_stocks_list);
      if (py::len(level) == 0) break;
      stock_ladder[py::str(std::to_string(i + 1))] = level;
      max_level = py::int_(max_level.cast<long long>() + 1);
    }
    ++i;
  }
  return max_level;
}

py::object get_stock_ladder_table(py::object self, py::object use_st_stock, py::object ladder_max,
                                  py::object save_file) {
  BuilderFrame::check_ints({{"ladder_max", ladder_max}});
  BuilderFrame frame(self, "getStockLadderTable");
  const bool save = truthy(save_file);
  BuilderFrame::Opening opening;
  opening.tables = {"stock_trade_day"};
  opening.keys = {kLadderKey};
  opening.from_stored = [](const py::object &stored) -> py::object {
    return py::make_tuple(stored[py::str("max_level")], stored);
  };
  if (auto early = frame.begin(save, opening)) return *early;

  py::object first_use_date = self.attr("use_date");
  const DateState before(self);
  bool moved = false;
  try {
    py::dict stock_ladder;
    py::object max_level = walk(self, truthy(use_st_stock), ladder_max, stock_ladder, moved);

    py::object name_of = self.attr("getStockNameByCode");
    py::dict stock_ladder_dict;
    for (auto level : stock_ladder) {
      py::dict names;
      for (auto code : py::iter(level.second)) names[code] = name_of(code);
      stock_ladder_dict[level.first] = names;
    }
    stock_ladder_dict["max_level"] = max_level;

    if (save) {
      stock_ladder_dict["updated"] = py::bool_(true);
      moved = true;  // reset changes the object even when it fails
      self.attr("reset")(first_use_date);
      moved = false;
      frame.store(save, {{kLadderKey, stock_ladder_dict}});
    } else if (moved) {
      before.restore();
    }
    return py::make_tuple(max_level, stock_ladder_dict);
  } catch (...) {
    if (moved) before.restore();
    throw;
  }
}

// --- __getStockLadder ----------------------------------------------------------

py::tuple get_stock_ladder(py::object self, py::object stock_ladder_dict_yesterday,
                           py::object stock_up_limit_list_today) {
  (void)self;
  glue::require_dict(stock_ladder_dict_yesterday, "stock_ladder_dict_yesterday");
  glue::require_list(stock_up_limit_list_today, "stock_up_limit_list_today");
  py::dict yesterday = py::reinterpret_borrow<py::dict>(stock_ladder_dict_yesterday);

  py::dict stock_ladder;
  bool is_get_max_level = false;
  py::object max_level = yesterday["max_level"];
  py::object levels = py::module_::import("builtins").attr("range")(max_level, 0, -1);
  for (auto level_obj : levels) {
    const long long level = level_obj.cast<long long>();
    py::list next;
    py::object members = yesterday[py::str(std::to_string(level))];
    for (auto code : py::iter(members)) {
      if (!contains(stock_up_limit_list_today, code)) continue;
      if (!is_get_max_level) {
        max_level = py::int_(level + 1);
        is_get_max_level = true;
      }
      next.append(code);
    }
    if (py::len(next) > 0) stock_ladder[py::str(std::to_string(level + 1))] = next;
  }
  stock_ladder["1"] = stock_up_limit_list_today;
  if (!is_get_max_level) max_level = py::int_(1);
  return py::make_tuple(max_level, stock_ladder);
}

}  // namespace

void register_stock_ladder_table(py::object cls) {
  glue::def_method(cls, "getStockLadderTable", &get_stock_ladder_table,
                   py::arg("use_st_stock") = false, py::arg("ladder_max") = 7,
                   py::arg("save_file") = true);
}

void register_stock_ladder_step(py::object cls) {
  // A method named __getStockLadder in the class body is stored under its
  // mangled name, and the builder calls it by that name.
  glue::def_method(cls, kLadderStep, &get_stock_ladder, py::arg("stock_ladder_dict_yesterday"),
                   py::arg("stock_up_limit_list_today"));
  py::object dict_type = py::module_::import("builtins").attr("dict");
  py::object list_type = py::module_::import("builtins").attr("list");
  annotate(cls, kLadderStep,
           py::dict(py::arg("stock_ladder_dict_yesterday") = dict_type,
                    py::arg("stock_up_limit_list_today") = list_type));
}

}  // namespace quorvel::selvane
