// The request step (one GET under a total deadline, the status checked) and
// the paging rule of the data-center reports.
#include "gathron/gathron.hpp"

#include "glue/pyutil.hpp"

#include <chrono>
#include <cmath>
#include <string>
#include <utility>

namespace quorvel::gathron {

namespace {

using Clock = std::chrono::steady_clock;

py::object requests_error(const char *name) {
  return py::module_::import("requests.exceptions").attr(name);
}

// The time limit of a request: the explicit `timeout` when it is not None,
// otherwise settings["timeout"].
py::object request_timeout(const py::object &timeout) {
  return timeout.is_none() ? setting("timeout") : timeout;
}

// A reply whose status is not 2xx (redirects are followed by requests).
void check_status(const py::object &r, const std::string &url) {
  if (!py::hasattr(r, "status_code")) return;  // a stand-in reply without one
  int status = py::int_(r.attr("status_code")).cast<int>();
  if (status >= 200 && status < 300) return;
  std::string message = "HTTP " + std::to_string(status);
  py::object reason = glue::attr_or_none(r, "reason");
  if (!reason.is_none() && py::len(py::str(reason)) > 0) {
    message += " " + glue::text_of(reason);
  }
  message += " from " + url;
  glue::raise_instance(requests_error("HTTPError")(message, py::arg("response") = r));
}

// The limit in seconds as a number; none for no limit (or a form such as a
// (connect, read) pair that has no single total).
bool deadline_seconds(const py::object &limit, double &seconds) {
  if (limit.is_none()) return false;
  if (!PyFloat_Check(limit.ptr()) && !PyLong_Check(limit.ptr())) return false;
  seconds = py::float_(limit).cast<double>();
  return std::isfinite(seconds);
}

// Reads the body of a streamed reply, chunk by chunk, until the deadline.
// Each read returns as soon as some bytes have come, and the socket's own
// limit is cut to what is left, so a reply that trickles in ends on time.
void read_body(const py::object &r, const std::string &url, const py::object &limit,
               Clock::time_point start) {
  py::object response_type = py::module_::import("requests").attr("Response");
  if (!py::isinstance(r, response_type)) return;  // a stand-in reply, already read
  double seconds = 0.0;
  py::object raw = r.attr("raw");
  if (!deadline_seconds(limit, seconds) || !py::hasattr(raw, "read1")) {
    py::object whole = r.attr("content");  // requests reads it whole
    return;
  }
  py::object sock = py::none();
  py::object connection = glue::attr_or_none(raw, "connection");
  if (!connection.is_none()) sock = glue::attr_or_none(connection, "sock");

  py::object urllib3_errors = py::module_::import("urllib3.exceptions");
  const std::string late =
      "no complete reply from " + url + " within " + glue::text_of(limit) + " s";
  py::list chunks;
  for (;;) {
    double left = seconds - std::chrono::duration<double>(Clock::now() - start).count();
    if (left <= 0.0) glue::raise_instance(requests_error("ReadTimeout")(late));
    if (!sock.is_none()) sock.attr("settimeout")(left);
    py::object chunk;
    try {
      // requests leaves content decoding (gzip, deflate) to whoever reads
      chunk = raw.attr("read1")(65536, py::arg("decode_content") = true);
    } catch (py::error_already_set &e) {
      // The urllib3 failure as the requests error a caller of requests expects.
      std::pair<const char *, std::string> as;
      if (e.matches(urllib3_errors.attr("TimeoutError")) || e.matches(PyExc_TimeoutError)) {
        as = {"ReadTimeout", late};
      } else if (e.matches(urllib3_errors.attr("ProtocolError"))) {
        as = {"ChunkedEncodingError", "reply from " + url + " broke off"};
      } else if (e.matches(urllib3_errors.attr("DecodeError"))) {
        as = {"ContentDecodingError", "reply from " + url + " could not be decompressed"};
      } else {
        throw;
      }
      py::raise_from(e, requests_error(as.first).ptr(), as.second.c_str());
      throw py::error_already_set();
    }
    if (py::len(chunk) == 0) break;
    chunks.append(chunk);
  }
  r.attr("_content") = py::bytes("").attr("join")(chunks);
  r.attr("_content_consumed") = true;
}

}  // namespace

py::object http_get(const std::string &url, const py::dict &params, const py::object &timeout) {
  py::object limit = request_timeout(timeout);
  Clock::time_point start = Clock::now();
  py::object r = global("requests").attr("get")(url, py::arg("params") = params,
                                                py::arg("timeout") = limit,
                                                py::arg("stream") = true);
  try {
    check_status(r, url);
    read_body(r, url, limit, start);
  } catch (...) {
    if (py::hasattr(r, "close")) {
      try {
        r.attr("close")();
      } catch (py::error_already_set &) {
      }
    }
    throw;
  }
  // The body is in hand: give the connection back.
  if (py::hasattr(r, "close")) r.attr("close")();
  return r;
}

py::object get_json(const std::string &url, const py::dict &params, const py::object &timeout) {
  return http_get(url, params, timeout).attr("json")();
}

py::object rows_frame(const py::object &records) {
  py::object pd = global("pd");
  if (records.is_none()) return pd.attr("DataFrame")();
  return pd.attr("DataFrame")(records);
}

py::object concat_rows(const py::list &frames) {
  py::object pd = global("pd");
  if (frames.empty()) return pd.attr("DataFrame")();
  if (frames.size() == 1) return frames[0].attr("reset_index")(py::arg("drop") = true);
  return pd.attr("concat")(frames, py::arg("ignore_index") = true);
}

py::object datacenter_rows(const py::object &reply) {
  py::object result = reply[py::str("result")];
  if (result.is_none()) return rows_frame(py::none());
  return rows_frame(result[py::str("data")]);
}

long long checked_page_count(const py::object &count, const std::string &url) {
  py::int_ pages(count);
  py::int_ most(setting("max_pages"));
  if (pages > most) {
    throw py::value_error(url + " reports " + glue::text_of(pages) +
                          " pages, more than settings['max_pages'] (" + glue::text_of(most) +
                          "); set QUORVEL_EM_MAX_PAGES higher if the service really holds that many");
  }
  long long n = pages.cast<long long>();
  return n < 0 ? 0 : n;
}

void missing_page(long long page, long long pages, const std::string &url) {
  throw py::value_error("page " + std::to_string(page) + " of " + std::to_string(pages) + " from " +
                        url + " came back without rows, so the table would lack them");
}

namespace {

// The rows of page `page` of a paged data-center report; a page without rows
// raises (its rows would be missing from the table).
py::object page_rows(const py::object &reply, long long page, long long pages, const std::string &url) {
  py::object result = reply[py::str("result")];
  if (result.is_none()) missing_page(page, pages, url);
  py::object rows = rows_frame(result[py::str("data")]);
  if (py::len(rows.attr("index")) == 0) missing_page(page, pages, url);
  return rows;
}

}  // namespace

py::object fetch_report(const Fetcher &f, const py::object &mode, const py::dict &args,
                        const py::object &timeout) {
  std::string url = url_of(f);
  py::dict params = query_of(f, args);
  py::object rows;
  if (f.paging == Paging::Single) {
    rows = datacenter_rows(get_json(url, params, timeout));
  } else if (f.paging == Paging::ByMode && mode.equal(py::str("new"))) {
    params["pageSize"] = py::int_(50);
    rows = datacenter_rows(get_json(url, params, timeout));
  } else {
    // Count request: only its page count is used.
    py::object result = get_json(url, params, timeout)[py::str("result")];
    if (result.is_none()) {
      rows = rows_frame(py::none());
    } else {
      long long pages = checked_page_count(result[py::str("pages")], url);
      py::list cut = f.cut_pages ? map_keys(f.columns) : py::list();
      py::list frames;
      for (long long page = 1; page <= pages; ++page) {
        for (const char *key : f.paging_keys) params[key] = py::int_(page);
        py::object page_df = page_rows(get_json(url, params, timeout), page, pages, url);
        if (f.cut_pages) page_df = page_df[cut];
        frames.append(page_df);
      }
      rows = concat_rows(frames);
    }
  }
  return convert_step(column_step(rows, f.columns), f.dates, f.first_number);
}

}  // namespace quorvel::gathron
