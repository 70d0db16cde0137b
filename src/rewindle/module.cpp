// Module initialisation of quorvel's rewindle extension: the moving-average
// backtest of one stock on backward-adjusted daily bars.
#include <pybind11/pybind11.h>

#include "glue/module.hpp"

#include "rewindle/rewindle.hpp"

namespace py = pybind11;

QUORVEL_MODULE(rewindle, m) {
  m.doc() = "Moving-average crossover backtest of one stock on backward-adjusted daily bars.";

  m.attr("datetime") = py::module_::import("datetime").attr("datetime");
  m.attr("bt") = py::module_::import("backtrader");
  m.attr("plt") = py::module_::import("matplotlib.pyplot");
  m.attr("pd") = py::module_::import("pandas");
  py::module_ tabu = py::module_::import("quorvel.dataManagement.tabulon");
  m.attr("tabu") = tabu;

  // The engine's plot (and every later figure of the process) draws minus
  // signs with the ASCII hyphen, which every font has.
  m.attr("plt").attr("rcParams")["axes.unicode_minus"] = py::bool_(false);

  // One database access object for the life of the process; if the database
  // cannot be reached the import fails here.
  m.attr("my_tabu") = tabu.attr("tabulon")();

  quorvel::rewindle::register_loader(m);
  quorvel::rewindle::register_strategy(m);
  quorvel::rewindle::register_driver(m);
}
