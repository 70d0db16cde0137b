// The day's strategy log and the update-log gate.
#include <string>

#include "glue/args.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"

namespace quorvel::selvane {

// Builds the file name "<use_date>_strategylog.json" and the path as update_strategy_logs_dir
// concatenated with that name, then stores both on the object. loadJsonData's pair is split into
// has_strategy_file (first item) and strategy_json (second item). The load_json_file and
// json_file_name set here are what dumpJsonToFile later writes to.
void load_strategy_log(const py::object &self, const py::handle &use_date) {
  py::module_ utils = glue::utils();
  glue::set_attr(self, "json_file_name", concat(use_date, py::str("_strategylog.json")));
  glue::set_attr(self, "load_json_file",
                 concat(utils.attr("update_strategy_logs_dir"), self.attr("json_file_name")));
  auto loaded =
      glue::unpack_pair(utils.attr("loadJsonData")(self.attr("load_json_file"), self.attr("json_file_name")));
  glue::set_attr(self, "has_strategy_file", loaded.first);
  glue::set_attr(self, "strategy_json", loaded.second);
}

namespace {

// strategy_json and has_strategy_file are cleared before save_json is tested. With save_json off,
// the object therefore holds an empty log, and load_json_file keeps whatever value it had before.
void reset(py::object self, py::object use_date) {
  // Parse before touching anything: a date that does not parse leaves the
  // object on its old date, and only a parsed date ever names a file.
  py::object use_datetime = parse_trade_date(use_date);
  glue::set_attr(self, "use_date", use_date);
  glue::set_attr(self, "use_datetime", use_datetime);
  glue::set_attr(self, "strategy_json", py::dict());
  glue::set_attr(self, "has_strategy_file", py::bool_(false));
  if (!truthy(self.attr("save_json"))) return;
  load_strategy_log(self, use_date);
}

// Passes only when "<use_date>_updatelog.json" under update_db_logs_dir was loaded and its
// "updated" entry is truthy. Any other outcome stops the run with a message naming the date. Both
// results are kept as has_update_file and update_json.
void check_database_table_update(py::object self) {
  py::object use_date = self.attr("use_date");
  parse_trade_date(use_date);  // the date must parse before it names a file
  py::module_ utils = glue::utils();
  py::object file_name = concat(use_date, py::str("_updatelog.json"));
  py::object path = concat(utils.attr("update_db_logs_dir"), file_name);
  auto loaded = glue::unpack_pair(utils.attr("loadJsonData")(path, file_name));
  glue::set_attr(self, "has_update_file", loaded.first);
  glue::set_attr(self, "update_json", loaded.second);
  // The && short-circuits, so "updated" is looked up only when the file was found.
  if (truthy(loaded.first) && truthy(loaded.second[py::str("updated")])) return;
  glue::raise_run_stop("需要先更新" + text_of(use_date) + "数据到Mysql数据库.");
}

// Writes strategy_json to the load_json_file and json_file_name that load_strategy_log set, so
// those attributes must already exist.
void dump_json_to_file(py::object self) {
  glue::utils().attr("dumpJsonToFile")(self.attr("load_json_file"), self.attr("strategy_json"),
                                       self.attr("json_file_name"), false);
}

}  // namespace

void register_strategy_log(py::object cls) {
  glue::def_method(cls, "reset", &reset, py::arg("use_date"));
  glue::def_method(cls, "checkDatabaseTableUpdate", &check_database_table_update);
  glue::def_method(cls, "dumpJsonToFile", &dump_json_to_file);
}

}  // namespace quorvel::selvane
