// The tables of the day's publication, in the run's order: one row per
// builder call of publishStrategy.getStrategyDataAndImg, each with the figures
// that visualStock.plotStrategyFigure draws of its entries.  The run, the
// figure dispatch, the tests and the sample-log tool all take their order
// from here, so a table is added to the publication as one row (plus its
// builder and its figure methods).
//
// Data only: the builders live in publish/ and rotation/, the figures in
// visual/; both families read this table, which depends on neither.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace quorvel::selvane::publication {

namespace py = pybind11;

// One argument value as the table writes it.
class Value {
 public:
  Value(bool value) : kind_(Kind::kBool), int_(value) {}
  Value(int value) : kind_(Kind::kInt), int_(value) {}
  Value(double value) : kind_(Kind::kReal), real_(value) {}
  Value(const char *value) : kind_(Kind::kText), text_(value) {}

  py::object to_python() const;

 private:
  enum class Kind { kBool, kInt, kReal, kText };
  Kind kind_;
  long int_ = 0;
  double real_ = 0.0;
  const char *text_ = nullptr;
};

using Keywords = std::vector<std::pair<const char *, Value>>;

struct Figure {
  const char *method;
  std::vector<Value> args;  // positional
  const char *key;          // the strategy-log entry it draws
  // Drawn in the run's own process (the chart photographed by the object's
  // browser), not in a figure worker.
  bool in_parent = false;
};

struct Table {
  // The strategy-log entries the builder stores, in the order it stores them.
  std::vector<const char *> keys;
  const char *builder;
  std::vector<Value> args;  // positional
  Keywords kwargs;
  // The update-log table whose absence makes the builder return False
  // (nullptr: none).
  const char *needs;
  // Values the run takes apart from the result; 0: the result is not looked
  // at.  A builder with values gives the day's base: without it the run stops.
  int values;
  std::vector<Figure> figures;
};

// The rows in the run's order; the figures, row by row, in dispatch order.
const std::vector<Table> &tables();

py::tuple to_args(const std::vector<Value> &values);
py::dict to_kwargs(const Keywords &keywords);

// selvane._publication: the table for Python, read-only (a tuple of
// mappingproxy rows with the keys "keys", "builder", "args", "kwargs",
// "needs", "values" and "figures"; each figure a mappingproxy with "method",
// "args", "key" and "in_parent").
void bind_publication_table(py::module_ &m);

}  // namespace quorvel::selvane::publication
