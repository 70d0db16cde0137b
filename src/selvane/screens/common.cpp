/*
 * Stateless helpers the screens share, each forwarding to pandas, the utils module or
 * BuilderFrame: code-column row filters, the status-code exclusion list, session dates as text,
 * argument checks and the open-ended ranges of financial filters.
 */
#include "selvane/screens/common.hpp"

#include "glue/args.hpp"
#include "glue/pyutil.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"

namespace quorvel::selvane::screen {

namespace {

py::object code_mask(const py::object &frame, const py::handle &codes) {
  // codes is turned into a list first, so any iterable can be passed to isin.
  return frame[py::str("code")].attr("isin")(py::list(py::reinterpret_borrow<py::object>(codes)));
}

}  // namespace

py::object drop_codes(const py::object &frame, const py::handle &codes) {
  return frame[code_mask(frame, codes).attr("__invert__")()];
}

py::object keep_codes(const py::object &frame, const py::handle &codes) {
  return frame[code_mask(frame, codes)];
}

py::list excluded(const py::object &self, const Exclusions &sets) {
  // An unnamed BuilderFrame is built only to reach its exclusion list.
  return BuilderFrame(self, "").exclude_codes(sets);
}

std::string session_offset_text(const py::handle &date, long long offset) {
  return session_offset_text(date, py::int_(offset));
}

std::string session_offset_text(const py::handle &date, const py::handle &offset) {
  return glue::ymd(glue::utils().attr("sh_calendar").attr("session_offset")(date, offset));
}

void require_text_or_none(const py::handle &value, const char *param) {
  if (!value.is_none()) glue::require_str(value, param);
}

std::string joined_text(std::initializer_list<py::handle> parts) {
  // Starting from an empty str makes the first step str + part, so a non-str first part raises
  // too.
  py::object out = py::str("");
  for (const auto &p : parts) out = concat(out, p);
  return out.cast<std::string>();
}

py::list open_above(double low) {
  return py::list(py::make_tuple(low, glue::utils().attr("positive_infinity")));
}

py::dict growth_filter(const py::object &report_date, double revenue, double profit,
                       double margin) {
  py::dict d;
  d["report_date"] = report_date;
  d["total_operate_revenue_tb"] = open_above(revenue);
  d["kf_net_profit_tb"] = open_above(profit);
  // A margin of 0 still adds the range; only a negative one (the default -1) leaves it out, so
  // growth_filter(d, 30, 30) holds report_date and two ranges [30, inf].
  if (margin >= 0) d["gross_profit_ratio"] = open_above(margin);
  return d;
}

py::object date_of(int y, int m, int d) {
  return py::module_::import("datetime").attr("date")(y, m, d);
}

py::object empty_name_table(std::initializer_list<const char *> columns) {
  py::list cols;
  for (const char *c : columns) cols.append(c);
  py::object table = global("pd").attr("DataFrame")(py::arg("columns") = cols);
  // The name column becomes the index, so columns must include "name".
  return table.attr("set_index")("name");
}

}  // namespace quorvel::selvane::screen
