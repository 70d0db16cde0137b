// Test helpers for the strategy module, built with selvane's own code:
//
// build_test_hierarchy()  the nine strategy classes of the class table, built
//     by the same mechanism into a separate throwaway module, each with a
//     cooperative __init__ that records its call; publishStrategy and
//     baseStrategy also define a cooperative reset.  Lets the tests prove the
//     method resolution order and the constructor chain before every class of
//     the real module exists.
// attach_probe_builder(cls)  puts a minimal result builder (probeBuilder) and
//     its per-stock worker (probeWorker) on a test subclass of baseStrategy,
//     and probeCollector, whose worker is a function made inside the builder.
//     The builder runs every step of the shared frame, so the tests and the
//     fan-out benchmark exercise exactly what the real builders use.
//     probeFanOut fans out in the mode given, unchecked.
#include <pybind11/numpy.h>

#include <cstdint>
#include <string>
#include <vector>

#include "glue/args.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyfunction.hpp"
#include "glue/pyutil.hpp"
#include "kernels/limits.hpp"
#include "selvane/core/bar_sources.hpp"
#include "selvane/core/builder.hpp"
#include "selvane/core/classes.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"
#include "testing/testing.hpp"

namespace quorvel::selvane {

namespace {

void record_call(const py::object &self, const std::string &what) {
  py::dict d = self.attr("__dict__");
  if (!d.contains("calls")) d["calls"] = py::list();
  d["calls"].cast<py::list>().append(what);
  glue::print(what);
}

void probe_body(py::module_ &m, py::object cls) {
  std::string name = glue::class_name(cls);
  py::tuple bases = cls.attr("__bases__");
  py::object object_type = py::module_::import("builtins").attr("object");
  bool root = bases.size() == 1 && py::object(bases[0]).is(object_type);
  py::object module = m;
  if (name == "baseStrategy") {
    glue::def_method(
        cls, "__init__",
        [](py::object self, py::object save_json) {
          glue::set_attr(self, "save_json", save_json);
          record_call(self, "baseStrategy.__init__");
        },
        py::arg("save_json") = true);
  } else if (root) {
    glue::def_method(cls, "__init__",
                     [name](py::object self) { record_call(self, name + ".__init__"); });
  } else {
    glue::def_method(
        cls, "__init__",
        [module, name](py::object self, py::object save_json) {
          init_next(module, name.c_str(), self, save_json);
          record_call(self, name + ".__init__");
        },
        py::arg("save_json") = true);
  }
  if (name == "baseStrategy") {
    glue::def_method(
        cls, "reset",
        [](py::object self, py::object use_date) {
          glue::set_attr(self, "use_date", use_date);
          record_call(self, "baseStrategy.reset");
        },
        py::arg("use_date"));
  } else if (name == "publishStrategy") {
    glue::def_method(
        cls, "reset",
        [module](py::object self, py::object use_date) {
          super_next(module, "publishStrategy", self).attr("reset")(use_date);
          record_call(self, "publishStrategy.reset");
        },
        py::arg("use_date"));
  }
}

py::object build_test_hierarchy() {
  py::module_ probe = py::reinterpret_steal<py::module_>(
      py::module_::import("types").attr("ModuleType")(std::string(kModuleName) + "._test_hierarchy")
          .release());
  std::vector<StrategyClass> table;
  for (const auto &spec : class_table())
    table.push_back({spec.name, spec.bases, &probe_body, spec.doc});
  create_classes(probe, table);
  return std::move(probe);
}

// --- probe builder -----------------------------------------------------------

const std::vector<std::string> kProbeColumns = {"code", "name", "bars", "up_limits", "pid"};

py::object probe_worker(py::object self, py::object stock_code, py::object stock_name,
                        py::object start_date, py::object end_date, py::object multi_type) {
  py::object tabu = self.attr("tabu");
  py::object result = read_bars(multi_type.cast<std::string>(), [&](const py::object &session) {
    py::object reader = tabu.attr("getStockTradeDayInfoSqlalchemy");
    if (session.is_none()) return reader(stock_code, start_date, end_date);
    return reader(stock_code, start_date, end_date, session);
  });
  py::object frame = result[py::int_(1)];
  std::vector<double> close, pre_close;
  if (truthy(result[py::int_(0)])) {
    close = glue::to_f64_vector(frame[py::str("close")]);
    pre_close = glue::to_f64_vector(frame[py::str("pre_close")]);
  } else {
    glue::log_error("probeWorker: no bars of " + text_of(stock_code) + ".");
  }
  double ratio =
      glue::utils().attr("getStockLimitUp")(stock_code, stock_name).cast<double>();
  std::size_t up_limits = 0;
  {
    py::gil_scoped_release nogil;
    up_limits = kernels::count_up_limits(close.data(), pre_close.data(), close.size(), ratio);
  }
  py::dict record;
  record["code"] = stock_code;
  record["name"] = stock_name;
  record["bars"] = py::int_(close.size());
  record["up_limits"] = py::int_(up_limits);
  record["pid"] = global("os").attr("getpid")();
  return std::move(record);
}

py::object probe_builder(py::object self, py::object trade_day_len, py::object use_st_stock,
                         py::object save_file_obj, py::object multi_type_obj, py::object workers,
                         py::object input_codes) {
  BuilderFrame::check_input_codes(input_codes);
  const std::string key = "frame_probe";
  BuilderFrame frame(self, "probeBuilder");
  std::string multi_type = BuilderFrame::check_multi_type(multi_type_obj);
  const bool save_file = truthy(save_file_obj);
  frame.require_storable(save_file);
  if (!frame.tables_updated({"stock_trade_day"})) return py::bool_(false);
  if (auto stored = frame.stored_entries(save_file, {key})) return *stored;
  frame.log_start();
  Window window = frame.window(trade_day_len);
  py::list update_range =
      frame.universe(input_codes, Exclusions::standard(truthy(use_st_stock)));
  py::dict names = frame.stock_names(update_range);
  auto records = frame.fan_out("probeWorker", names, multi_type, workers,
                               frame.desc(multi_type),
                               BuilderFrame::standard_args(window, multi_type));
  py::object stock_tmp = BuilderFrame::record_frame(kProbeColumns, records);
  frame.store(save_file, {{key, BuilderFrame::with_meta(stock_tmp.attr("to_dict")(),
                                                        {{"day_len", trade_day_len},
                                                         {"updated", py::bool_(true)}})}});
  return stock_tmp;
}

// A builder whose worker is a function made inside the builder that appends
// to a list the builder owns (the shape of a builder that collects codes into
// shared lists): thread pool or plain loop, labelled with the method name.
// Like the one untyped screen, it takes any non-empty input_codes as the
// universe.
py::object probe_collector(py::object self, py::object multi_thread, py::object workers,
                           py::object input_codes) {
  BuilderFrame frame(self, "probeCollector");
  py::list update_range = frame.universe(input_codes, Exclusions::standard(false));
  py::dict names = frame.stock_names(update_range);
  py::list collected;
  py::cpp_function collect([collected](py::object code, py::object name) {
    // Runs with the interpreter lock held, so appends from pool threads are whole.
    collected.attr("append")(py::make_tuple(code, name));
  });
  const std::string mode = truthy(multi_thread) ? "thread" : "single";
  frame.fan_out(collect, names, mode, workers, frame.fun_name(),
                [](const py::handle &code, const py::handle &name) {
                  return py::make_tuple(code, name);
                });
  return std::move(collected);
}

// A builder that fans out over its stocks with `multi_type` as given (no
// check first); each worker gives its stock's code.
py::object probe_fan_out(py::object self, std::string multi_type, py::object input_codes) {
  BuilderFrame frame(self, "probeFanOut");
  py::dict names = frame.stock_names(frame.universe(input_codes, Exclusions::standard(false)));
  py::cpp_function code_of([](py::object code) { return code; });
  py::list out;
  for (const auto &record : frame.fan_out(code_of, names, multi_type, py::int_(2), frame.desc(multi_type),
                                          [](const py::handle &code, const py::handle &) {
                                            return py::make_tuple(code);
                                          })) {
    out.append(record);
  }
  return std::move(out);
}

void attach_probe_builder(py::object cls) {
  glue::def_method(cls, "probeFanOut", &probe_fan_out, py::arg("multi_type"),
                   py::arg("input_codes") = py::none());
  glue::def_method(cls, "probeCollector", &probe_collector, py::arg("multi_thread") = true,
                   py::arg("workers") = 12, py::arg("input_codes") = py::none());
  glue::def_method(cls, "probeWorker", &probe_worker, py::arg("stock_code"),
                   py::arg("stock_name"), py::arg("start_date"), py::arg("end_date"),
                   py::arg("multi_type") = "single");
  glue::def_method(cls, "probeBuilder", &probe_builder, py::arg("trade_day_len") = 5,
                   py::arg("use_st_stock") = false, py::arg("save_file") = false,
                   py::arg("multi_type") = "thread", py::arg("workers") = 12,
                   py::arg("input_codes") = py::none());
}

}  // namespace

void register_selvane_probes(py::module_ &m) {
  glue::def_pyfunction(
      m, "build_test_hierarchy",
      "The strategy class table built into a throwaway module with recording constructors.",
      py::dict(), &build_test_hierarchy);
  glue::def_pyfunction(
      m, "attach_probe_builder",
      "Adds probeBuilder/probeWorker and probeCollector, minimal builders on the shared frame,\n"
      "to a subclass of baseStrategy.",
      py::dict(), &attach_probe_builder, py::arg("cls"));
}

}  // namespace quorvel::selvane
