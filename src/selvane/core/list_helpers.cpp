// listIntersection, listUnion and strategyCount.
#include "glue/pyclass.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"

namespace quorvel::selvane {

namespace {

// The lists to combine: `data_list` itself when its first element is a list
// (further arguments ignored), otherwise (an empty `data_list` included) the
// further arguments followed by `data_list`.
py::list lists_to_combine(const py::object &data_list, const py::args &args) {
  // An empty first list has no first element to look at: it is one of the
  // lists to combine.
  const Py_ssize_t size = PyObject_Length(data_list.ptr());
  if (size < 0) PyErr_Clear();
  if (size != 0) {
    PyObject *first = PyObject_GetItem(data_list.ptr(), py::int_(0).ptr());
    if (!first) throw py::error_already_set();
    bool nested = PyList_Check(first);
    Py_DECREF(first);
    if (nested) return py::list(data_list);
  }
  py::list data;
  for (auto item : args) data.append(item);
  data.append(data_list);
  return data;
}

py::object set_op(const py::object &a, const py::object &b, bool intersect) {
  py::set sa(a), sb(b);
  PyObject *out = intersect ? PyNumber_And(sa.ptr(), sb.ptr()) : PyNumber_Or(sa.ptr(), sb.ptr());
  if (!out) throw py::error_already_set();
  return py::list(py::reinterpret_steal<py::object>(out));
}

py::object list_intersection(py::object self, py::object data_list, py::args args) {
  (void)self;
  py::list data = lists_to_combine(data_list, args);
  py::object result = data[0];
  for (auto item : data) result = set_op(result, py::reinterpret_borrow<py::object>(item), true);
  return result;
}

py::object list_union(py::object self, py::object data_list, py::args args) {
  (void)self;
  py::list data = lists_to_combine(data_list, args);
  py::object result = py::list();
  for (auto item : data) result = set_op(result, py::reinterpret_borrow<py::object>(item), false);
  return result;
}

py::object strategy_count(py::object self, py::object data, py::kwargs kwargs) {
  (void)self;
  if (data.is_none()) {
    data = py::dict(kwargs);
  } else if (!PyDict_Check(data.ptr())) {
    throw py::value_error("data must be a dictionary");
  }
  // Every list joined by concatenation, so a value that is not a list fails here.
  py::object all_list = py::list();
  for (auto value : py::iter(data.attr("values")())) all_list = concat(all_list, value);
  py::object count = global("Counter")(all_list);

  // Membership columns are 1.0/0.0 whatever the lists hold; the count stays an
  // integer.  Columns are collected in a dict first (a list named 'sum' keeps
  // its place and is overwritten by the count), then the frame is built once.
  py::object pd = global("pd");
  py::object index = pd.attr("Index")(py::list(count.attr("keys")()));
  py::dict columns;
  for (auto item : py::iter(data.attr("items")())) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::dict list_2_dict;
    for (auto code : py::iter(pair[1])) list_2_dict[code] = 1;
    columns[pair[0]] = index.attr("map")(list_2_dict).attr("fillna")(0).attr("astype")("float64");
  }
  columns[py::str("sum")] = index.attr("map")(count).attr("astype")("int64");
  py::object df = pd.attr("DataFrame")(columns, py::arg("index") = index);
  // Stable: equal sums keep the counter's order, first appearance.
  return df.attr("sort_values")(py::arg("by") = "sum", py::arg("ascending") = false,
                                py::arg("kind") = "stable");
}

}  // namespace

void register_list_helpers(py::object cls) {
  glue::def_method(cls, "listIntersection", &list_intersection, py::arg("data_list") = py::none());
  glue::def_method(cls, "listUnion", &list_union, py::arg("data_list") = py::none());
  glue::def_method(cls, "strategyCount", &strategy_count, py::arg("data") = py::none());
}

}  // namespace quorvel::selvane
