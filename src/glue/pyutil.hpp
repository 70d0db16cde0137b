// Small helpers every module uses: console output through Python's print (so
// pytest and tqdm capture it), the utils logger, call-time module lookups,
// pandas/numpy column transfer, the text of an object (str, a date as
// YYYYMMDD), setting an attribute and telling the main thread.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvel::glue {

namespace py = pybind11;

// An interned str for a C++ text, made once per place of use: attribute and
// dict lookups with it take the interpreter's fast paths (type attribute
// cache, cached hash), where `obj.attr("name")` makes and hashes a new str
// on every call.  For hot paths:  self.attr(QUORVEL_NAME("new_stock_dict")).
#define QUORVEL_NAME(text)                                                     \
  ([]() -> ::pybind11::handle {                                                \
    static PyObject *const interned_name = ::quorvel::glue::intern(text);     \
    return interned_name;                                                      \
  }())

// The interned str of `text` (a new reference, kept by the caller for good).
PyObject *intern(const char *text);

// builtins.print(*args)
template <typename... Args>
void print(Args &&...args) {
  py::module_::import("builtins").attr("print")(std::forward<Args>(args)...);
}

// sys.<stream>.write(text) for "stdout" or "stderr", unless the text is empty
// or the stream is None (its descriptor closed when the program started),
// which is nowhere to write, as print takes it.
void write_to(const char *stream, const py::handle &text);

// Module lookups made at call time, so tests can patch attributes.
inline py::module_ utils() { return py::module_::import("quorvel.utils.utils"); }
inline py::module_ models() { return py::module_::import("quorvel.dataAcquisition.models"); }

// utils.logger.<level>(text), with the logger looked up at call time.
void log_info(const std::string &text);
void log_warning(const std::string &text);
void log_error(const std::string &text);

// Raises quorvel.utils.errors.RunStop(text): a run stopped where it is meant
// to, which the launchers print as one line (a RuntimeError, as before).
[[noreturn]] void raise_run_stop(const std::string &text);

// Raises the exception instance `error` itself, with `cause` (unless null or
// None) as its __cause__.
[[noreturn]] void raise_instance(const py::object &error, const py::object &cause = py::object());

// The module named `module_name`: the one in sys.modules (also while it is
// being set up), imported when it is not there yet.
py::module_ module_of(const char *module_name);

// A global of the module named `module_name`, looked up now, as a Python
// function body looks up a global: NameError "name 'x' is not defined" when
// the module has no such name.  Each module binds its own name once, e.g.
//   py::object global(const char *name) { return glue::module_global(kModuleName, name); }
py::object module_global(const char *module_name, const char *name);

// `from <module_name> import <name>`: the module's attribute, else its
// submodule of that name.
py::object import_from(const char *module_name, const char *name);

// `from <module_name> import *` into `target`: the names of the module's
// __all__ when it declares one, else every name of its namespace that does
// not start with '_', in namespace order; each replaces an equal name bound
// before.
void star_import(py::module_ &target, const char *module_name);

// A context manager entered from C++ (a `with` block): the constructor calls
// `__enter__`, `exit()` calls `__exit__(None, None, None)` on the normal path
// and raises what it raises; when the guard is destroyed without `exit()`
// (an exception is leaving the block) it calls `__exit__(None, None, None)`
// itself, reports an error of that call as unraisable and lets the first
// exception go on.  `__exit__` gets no exception details on that path, so it
// cannot suppress the exception: use it for managers that clean up
// regardless (executors, warnings.catch_warnings, locks).
class __attribute__((visibility("hidden"))) ContextGuard {
 public:
  explicit ContextGuard(const py::object &manager);
  ContextGuard(const ContextGuard &) = delete;
  ContextGuard &operator=(const ContextGuard &) = delete;
  ~ContextGuard();

  // What __enter__ returned (the `as` target).
  const py::object &value() const { return value_; }
  // Leaves the context on the normal path.
  void exit();

 private:
  py::object exit_;  // the bound __exit__; null once left
  py::object value_;
};

// frame[key] = value, made without pandas' chained-assignment heuristics
// (which judge by reference counts and misfire on calls from C++): an
// existing column is replaced by position (duplicate labels: pandas' own
// item assignment decides), a new one appended at the end.
void set_column(const py::object &frame, const py::handle &key, const py::handle &value);
void set_column(const py::object &frame, const char *key, const py::handle &value);

// Column of a frame (or any array-like) as contiguous float64 values.
py::array_t<double, py::array::c_style | py::array::forcecast> as_f64(const py::handle &obj);
std::vector<double> to_f64_vector(const py::handle &obj);
// Column of strings (object dtype) as std::string values; None/NaN become "".
std::vector<std::string> to_str_vector(const py::handle &obj);

// numpy array from a vector (copied).
py::array_t<double> f64_array(const std::vector<double> &values);

// A date column (date-times, plain dates or anything pandas.to_datetime reads)
// as int64 nanosecond ticks; a missing date gives kernels::kNaT.
std::vector<std::int64_t> date_ticks(const py::handle &column);
// pandas.Timestamp(value).value, or that of its calendar date at midnight.
std::int64_t timestamp_ticks(const py::handle &value, bool calendar_date);
// An index array for DataFrame.take.
py::array_t<std::int64_t> positions(const std::vector<std::size_t> &rows);
// The str items of an iterable (other items cannot equal a code text).
std::vector<std::string> str_items(const py::handle &items);

// A number as a double, by PyFloat_AsDouble: a float, or an object with
// __float__ or __index__; TypeError for anything else (None and str
// included).
double as_double(const py::handle &value);

// `a, b = value` as Python does it, with Python's error texts
// ("cannot unpack non-iterable X object", "too many values to unpack
// (expected 2)", "not enough values to unpack (expected 2, got N)").
std::pair<py::object, py::object> unpack_pair(const py::handle &value);
// The same for `expected` names on the left ("... (expected 3)").
std::vector<py::object> unpack(const py::handle &value, size_t expected);

// Python's float repr ("shortest text form"), e.g. for "time cost = ".
std::string float_repr(double value);

// Text of Python objects.

// str(value), as UTF-8 text.
inline std::string text_of(const py::handle &value) { return py::str(value).cast<std::string>(); }

// A date, datetime or pandas Timestamp as 'YYYYMMDD' text: its
// strftime("%Y%m%d"), so a value without strftime (or NaT) raises what that
// call raises.
inline std::string ymd(const py::handle &date) { return text_of(date.attr("strftime")("%Y%m%d")); }

// Attributes.

// getattr(obj, name, None): None only when the object has no such attribute
// (AttributeError).  Any other error raised while the attribute is looked up
// (a property's own failure, or a KeyboardInterrupt delivered by a signal
// handler that ran in that moment) goes on to the caller, where pybind11's
// py::getattr(obj, name, default) would swallow it.
py::object attr_or_none(const py::handle &obj, const char *name);

// Threads.

// True in the interpreter's main thread, the only one where Python lets a
// signal handler be set (signal.signal raises ValueError elsewhere).
bool in_main_thread();

// obj.<name> = value, through normal attribute access, so that subclasses,
// properties and dynamic attributes behave as in Python.  `name` is a C++
// text or a Python str (an interned QUORVEL_NAME on hot paths); a value that
// is not a Python object (nor an attribute or item of one) is converted with
// py::cast.
template <typename Name, typename T>
void set_attr(const py::handle &obj, Name name, T &&value) {
  if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>) {
    py::setattr(obj, name, value);
  } else if constexpr (std::is_convertible_v<T, py::object>) {
    py::setattr(obj, name, py::object(std::forward<T>(value)));
  } else {
    py::setattr(obj, name, py::cast(std::forward<T>(value)));
  }
}

}  // namespace quorvel::glue
