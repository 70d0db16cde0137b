// The fetch routine shared by the fetchers: settings, the query of a fetcher
// row, column step and conversion step (the request step and the paging rule
// are in request.cpp).
#include "gathron/gathron.hpp"

#include "glue/pyutil.hpp"

#include <cctype>
#include <cstdlib>
#include <string>

namespace quorvel::gathron {

namespace {

const char *env_or(const char *name, const char *fallback) {
  const char *value = std::getenv(name);
  return (value && *value) ? value : fallback;
}

}  // namespace

py::object global(const char *name) { return glue::module_global(kModuleName, name); }

py::object setting(const char *key) {
  py::object settings = global("settings");
  return settings[py::str(key)];
}

std::string endpoint(const char *role, const char *path) {
  py::object base = setting(role);
  if (!PyUnicode_Check(base.ptr())) {
    throw py::type_error(std::string("gathron.settings['") + role +
                         "'] must be a str holding scheme and host");
  }
  std::string text = base.cast<std::string>();
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text + path;
}

std::string url_of(const Fetcher &f) {
  std::string url = endpoint(f.role, f.path);
  const std::string mark = "{prefix}";
  size_t pos = url.find(mark);
  if (f.prefix && pos != std::string::npos) url.replace(pos, mark.size(), f.prefix);
  return url;
}

py::dict query_of(const Fetcher &f, const py::dict &args) {
  py::dict params;
  for (const Param &p : f.query) {
    switch (p.kind) {
      case Param::Kind::Text:
        params[p.key] = p.text;
        break;
      case Param::Kind::Number:
        params[p.key] = py::int_(p.number);
        break;
      case Param::Kind::Arg:
        params[p.key] = args[py::str(p.text)];
        break;
      case Param::Kind::Template: {
        std::string value = p.text;
        std::string given = glue::text_of(args[py::str(p.arg)]);
        size_t pos = value.find("{}");
        if (pos != std::string::npos) value.replace(pos, 2, given);
        params[p.key] = value;
        break;
      }
      case Param::Kind::Setting:
        params[p.key] = setting(p.text);
        break;
      case Param::Kind::Fields:
        params[p.key] = py::str(",").attr("join")(map_keys(f.columns));
        break;
    }
  }
  return params;
}

py::dict arg_map(const char *name, const py::object &value) {
  return py::dict(py::arg(name) = value);
}

py::dict default_settings() {
  py::dict s;
  // Scheme and host of each host role of the service.  The quote-list host
  // carries the placeholder "{prefix}" for its numeric prefix (89 for
  // Shanghai, 38 for Shenzhen); a value without it serves both markets.
  s["datacenter_host"] = env_or("QUORVEL_EM_DATACENTER_HOST", "https://datacenter-web.eastmoney.com");
  s["securities_host"] = env_or("QUORVEL_EM_SECURITIES_HOST", "https://datacenter.eastmoney.com");
  s["quote_host"] = env_or("QUORVEL_EM_QUOTE_HOST", "http://push2.eastmoney.com");
  s["quote_list_host"] = env_or("QUORVEL_EM_QUOTE_LIST_HOST", "https://{prefix}.push2.eastmoney.com");
  s["history_quote_host"] = env_or("QUORVEL_EM_HISTORY_QUOTE_HOST", "https://push2his.eastmoney.com");
  // Access tokens the quote services expect; settings rather than literals
  // so that a rotated token needs no rebuild.
  s["quote_ut"] = env_or("QUORVEL_EM_QUOTE_UT", "c08e2b7d54a1f39e6b2d07c8a5e4f316");
  s["quote_list_ut"] = env_or("QUORVEL_EM_QUOTE_LIST_UT", "3e7a05c1f2b84d69a0e5c7b3d2f61a94");
  s["code_map_ut"] = env_or("QUORVEL_EM_CODE_MAP_UT", "bd1d9ddb04089700cf9c27f6f7426281");
  // Time limit in seconds of every request that is given none explicitly,
  // so that a call never hangs forever; "none" lifts the limit.
  std::string limit = env_or("QUORVEL_EM_TIMEOUT", "30");
  std::string lowered;
  for (char c : limit) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered == "none") {
    s["timeout"] = py::none();
  } else {
    py::object value;
    try {
      value = py::module_::import("builtins").attr("float")(limit);
    } catch (py::error_already_set &) {
      throw py::value_error("QUORVEL_EM_TIMEOUT must be a number of seconds or 'none', got '" +
                            limit + "'");
    }
    if (!(value.cast<double>() > 0.0)) {
      throw py::value_error("QUORVEL_EM_TIMEOUT must be a positive number of seconds or 'none', got '" +
                            limit + "'");
    }
    s["timeout"] = value;
  }
  // Most pages a paged fetch follows.  The page count comes from the reply;
  // a count above this is taken for a broken reply rather than followed.
  std::string max_pages = env_or("QUORVEL_EM_MAX_PAGES", "500");
  long long pages = 0;
  try {
    pages = py::int_(py::str(max_pages)).cast<long long>();
  } catch (py::error_already_set &) {
    pages = 0;
  }
  if (pages < 1) {
    throw py::value_error("QUORVEL_EM_MAX_PAGES must be a whole number of pages above 0, got '" +
                          max_pages + "'");
  }
  s["max_pages"] = py::int_(pages);
  return s;
}

std::string filter_text(const py::object &value, const char *param) {
  py::object text_obj = py::module_::import("builtins").attr("format")(value, "");
  std::string text = text_obj.cast<std::string>();
  for (unsigned char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              c == '.' || c == '-';
    if (!ok) {
      throw py::value_error(std::string("Argument '") + param +
                            "' may hold only letters, digits, '.' and '-', got " +
                            py::repr(text_obj).cast<std::string>());
    }
  }
  return text;
}

py::list map_keys(const ColumnMap &map) {
  py::list out;
  for (const auto &kv : map) out.append(kv.first);
  return out;
}

py::list map_values(const ColumnMap &map) {
  py::list out;
  for (const auto &kv : map) out.append(kv.second);
  return out;
}

py::object column_step(const py::object &frame, const ColumnMap &map) {
  if (py::len(frame.attr("index")) == 0) {
    return global("pd").attr("DataFrame")(py::arg("columns") = map_values(map));
  }
  py::object out = frame[map_keys(map)];
  out.attr("columns") = map_values(map);
  return out;
}

namespace {

// frame.assign(**{col: values}): a new frame with that column replaced in
// place.  Assigning through frame[col] from C++ would let pandas mistake the
// call for chained assignment on a temporary and warn.
void replace_column(py::object &frame, const py::handle &col, const py::object &values) {
  py::dict kw;
  kw[col] = values;
  frame = frame.attr("assign")(**kw);
}

py::object numbers_of(const py::object &column) {
  return global("pd").attr("to_numeric")(column, py::arg("errors") = "coerce");
}

}  // namespace

void to_dates(py::object &frame, const char *col) {
  py::object pd = global("pd");
  py::str key(col);
  replace_column(frame, key,
                 pd.attr("to_datetime")(frame[key], py::arg("errors") = "coerce").attr("dt").attr("date"));
}

void to_numbers(py::object &frame, const char *col) {
  py::str key(col);
  replace_column(frame, key, numbers_of(frame[key]));
}

py::object convert_step(py::object frame, const std::vector<const char *> &date_cols, int k) {
  for (const char *col : date_cols) to_dates(frame, col);
  py::list columns = py::list(frame.attr("columns"));
  py::dict converted;
  for (size_t i = static_cast<size_t>(k); i < columns.size(); ++i) {
    converted[columns[i]] = numbers_of(frame[columns[i]]);
  }
  if (!converted.empty()) frame = frame.attr("assign")(**converted);
  return frame;
}

py::dict annotations(std::initializer_list<std::pair<const char *, const char *>> items,
                     bool frame_result) {
  py::dict out;
  for (const auto &kv : items) out[kv.first] = kv.second;
  if (frame_result) out["return"] = "pd.DataFrame";
  return out;
}

}  // namespace quorvel::gathron
