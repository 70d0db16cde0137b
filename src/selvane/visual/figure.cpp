#include "selvane/visual/figure.hpp"

#include <cmath>
#include <string>

#include "glue/args.hpp"
#include "glue/files.hpp"
#include "glue/pyutil.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"

namespace quorvel::selvane::visual {

namespace {
// The capture of a figure worker; null in every other process.  Never freed:
// a worker ends with _exit, without running destructors.
py::list *g_captured = nullptr;
}  // namespace

void begin_image_capture() {
  if (!g_captured) g_captured = new py::list();
}

py::list captured_images() { return g_captured ? *g_captured : py::list(); }

void write_image_whole(const py::handle &path, const std::function<void(const py::object &)> &write) {
  py::module_ os = py::module_::import("os");
  py::object folder = os.attr("path").attr("dirname")(os.attr("fsdecode")(path));
  if (py::len(folder) > 0) glue::utils().attr("make_image_folder")(folder);
  glue::write_whole(path, write);
}

void write_image(const py::handle &path, const py::handle &data) {
  write_image_whole(path, [&](const py::object &tmp) {
    py::module_::import("pathlib").attr("Path")(tmp).attr("write_bytes")(data);
  });
}

bool entry_ready(const py::object &self, const char *key) {
  py::object log = self.attr("strategy_json");
  py::str k(key);
  if (contains(log, k) && glue::truthy(log[k][py::str("updated")])) return true;
  glue::log_info(std::string("The ") + key + " table has not been updated.");
  return false;
}

py::object entry_copy(const py::object &self, const char *key) {
  return global("deepcopy")(self.attr("strategy_json")[py::str(key)]);
}

void drop_meta(const py::object &copy, std::initializer_list<const char *> keys) {
  for (const char *key : keys) copy.attr("__delitem__")(py::str(key));
  py::str img("strategy_img_path");
  if (contains(copy, img)) copy.attr("__delitem__")(img);
}

py::object image_path(const py::object &self, const std::string &name) {
  py::object file = concat(self.attr("base_filename"), py::str("-" + name + ".png"));
  return concat(self.attr("img_save_path_root"), file);
}

void record_image(const py::object &self, const char *key, const py::handle &title,
                  const py::handle &path) {
  py::dict record;
  record[title] = path;
  self.attr("strategy_json")[py::str(key)][py::str("strategy_img_path")] = record;
}

namespace {
py::object plain_text_settings() {
  return global("matplotlib").attr("rc_context")(py::dict(py::arg("text.parse_math") = false));
}

// While open, holds back what matplotlib says for every text drawn without
// the figures' font: that the family is missing (its font manager's log)
// and, once per character, that a glyph is missing (a warning).  Both would
// repeat the one warning ensure_figure_font gave, a thousand times over.
py::object quiet_font_warnings() {
  py::object stack = py::module_::import("contextlib").attr("ExitStack")();
  try {
    py::module_ warnings = py::module_::import("warnings");
    stack.attr("enter_context")(warnings.attr("catch_warnings")());
    warnings.attr("filterwarnings")("ignore", py::arg("message") = "Glyph .* missing from font",
                                    py::arg("category") = py::handle(PyExc_UserWarning));
    py::object font_log = py::module_::import("logging").attr("getLogger")("matplotlib.font_manager");
    const std::string missing =
        std::string("findfont: Font family '") + kFigureFontFamily + "' not found";
    py::cpp_function keep([missing](py::object record) {
      return text_of(record.attr("getMessage")()).rfind(missing, 0) != 0;
    });
    font_log.attr("addFilter")(keep);
    stack.attr("callback")(font_log.attr("removeFilter"), keep);
  } catch (...) {
    stack.attr("close")();
    throw;
  }
  return stack;
}
}  // namespace

Figure::Figure(const py::object &width, const py::object &height)
    : plain_text_(plain_text_settings()) {
  if (!ensure_figure_font()) quiet_fonts_.emplace(quiet_font_warnings());
  py::tuple size = py::make_tuple(width, height);
  auto made = glue::unpack_pair(global("plt").attr("subplots")(py::arg("figsize") = size));
  fig_ = made.first;
  ax_ = made.second;
}

Figure::~Figure() {
  if (!fig_) return;
  // The error of a failed drawing is already held by the exception in flight;
  // closing must neither replace it nor escape a destructor.
  py::error_scope in_flight;
  try {
    global("plt").attr("close")(fig_);
  } catch (...) {
  }
  PyErr_Clear();
}

// The tight box of the figure as savefig(bbox_inches="tight") finds it: the
// extent of everything drawn, measured at the saving resolution, padded by
// savefig.pad_inches.  Measured here once, so that savefig, given the box,
// draws the figure only once (with "tight" it first draws it in full to
// measure it, then again to save it); the image is the same.  Extents come
// from the resolution alone, so the measuring renderer holds one pixel, not
// a canvas of the figure's size cleared for nothing.
py::object tight_box(const py::object &fig, int dpi) {
  py::object figure_dpi = fig.attr("dpi");
  fig.attr("dpi") = dpi;
  py::object box;
  try {
    py::object renderer =
        py::module_::import("matplotlib.backends.backend_agg").attr("RendererAgg")(1, 1, dpi);
    box = fig.attr("get_tightbbox")(renderer);
  } catch (...) {
    fig.attr("dpi") = figure_dpi;
    throw;
  }
  fig.attr("dpi") = figure_dpi;
  py::object pad = global("matplotlib").attr("rcParams")[py::str("savefig.pad_inches")];
  return box.attr("padded")(pad, pad);
}

void Figure::save(const py::handle &path, int dpi) const {
  py::object box = tight_box(fig_, dpi);
  // Fast deflate: a larger file, the same pixels.
  py::dict png(py::arg("compress_level") = 1);
  auto draw = [&](const py::object &target) {
    fig_.attr("savefig")(target, py::arg("facecolor") = fig_.attr("get_facecolor")(),
                         py::arg("dpi") = dpi, py::arg("bbox_inches") = box,
                         py::arg("format") = "png", py::arg("pil_kwargs") = png);
  };
  if (g_captured) {
    py::object buffer = py::module_::import("io").attr("BytesIO")();
    draw(buffer);
    g_captured->append(py::make_tuple(path, buffer.attr("getvalue")()));
    return;
  }
  write_image_whole(path, draw);
}

void Figure::close() const { global("plt").attr("close")(); }

void save_and_record(const py::object &self, const Figure &figure, const char *key,
                     const py::handle &title, const py::handle &path, int dpi, bool show) {
  figure.save(path, dpi);
  if (show) global("plt").attr("show")();
  figure.close();
  record_image(self, key, title, path);
}

namespace {
// Blanks the text of every table cell whose value is missing: a stored null,
// or a ranking with one side shorter than the other.
void blank_missing_cells(const py::object &table) {
  for (py::handle row : table.attr("rows").attr("values")()) {
    for (py::handle cell : row.attr("cells")) {
      if (!py::hasattr(cell, "text")) continue;
      if (is_missing(cell.attr("content"))) cell.attr("text").attr("set_text")("");
    }
  }
}

py::object make_table(const py::dict &kwargs) {
  py::object make = global("Table");
  if (py::len(kwargs[py::str("df")]) > 0) return make(**kwargs);
  py::dict without_line(kwargs);
  without_line["col_label_divider"] = false;
  py::object tab = make(**without_line);
  py::tuple range = tab.attr("col_label_row").attr("get_xrange")();
  py::list xs(py::make_tuple(range[0], range[1]));
  py::list ys(py::make_tuple(0, 0));
  tab.attr("ax").attr("plot")(xs, ys,
                              py::arg("color") = global("plt").attr("rcParams")[py::str("text.color")],
                              py::arg("linewidth") = 1);
  return tab;
}
}  // namespace

py::object table(const py::dict &kwargs) {
  py::object tab = make_table(kwargs);
  blank_missing_cells(tab);
  return tab;
}

py::dict centred() { return py::dict(py::arg("ha") = "center"); }

void use_echarts_host() {
  py::object host = glue::utils().attr("echarts_assets_host");
  if (host.is_none()) return;
  py::module_::import("pyecharts.globals").attr("CurrentConfig").attr("ONLINE_HOST") = host;
}

bool is_missing(const py::handle &value) {
  if (value.is_none()) return true;
  if (PyFloat_Check(value.ptr())) return std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
  if (PyUnicode_Check(value.ptr()) || PyLong_Check(value.ptr())) return false;
  py::object missing = global("pd").attr("isna")(value);  // a scalar answers one bool
  if (!PyBool_Check(missing.ptr()) &&
      !py::isinstance(missing, py::module_::import("numpy").attr("bool_"))) {
    return false;
  }
  return glue::truthy(missing);
}

namespace {
// The advance of `text` in points, from the metrics of `font` (no hinting,
// so the same at every resolution).
double text_points(const py::handle &text, const py::handle &font) {
  py::object measure =
      py::module_::import("matplotlib.textpath").attr("text_to_path").attr("get_text_width_height_descent");
  py::tuple extent = measure(text, font, py::arg("ismath") = false);
  return extent[0].cast<double>();
}
}  // namespace

py::object shown_name(const py::handle &value, double room, const py::handle &font) {
  py::object whole = py::reinterpret_borrow<py::object>(value);
  if (!PyUnicode_Check(value.ptr())) return whole;
  const double slack = 2 * font.attr("get_size_in_points")().cast<double>();
  auto beginning = [&](Py_ssize_t kept) { return whole[py::slice(0, kept, 1)]; };
  // Widths grow with the number of characters kept, so a name is measured
  // on beginnings twice as long each time, up to one too wide to be drawn
  // whole: a long name costs what its shown part does, not its length.
  const Py_ssize_t length = PyUnicode_GET_LENGTH(value.ptr());
  Py_ssize_t too_wide = 16;
  while (too_wide < length && text_points(beginning(too_wide), font) <= room + slack) too_wide *= 2;
  if (too_wide >= length) {
    if (text_points(value, font) <= room + slack) return whole;
    too_wide = length;
  }
  py::str ellipsis("…");
  auto cut = [&](Py_ssize_t kept) { return concat(beginning(kept), ellipsis); };
  // The longest beginning that fits the cell with the ellipsis.
  Py_ssize_t fits = 0;
  while (too_wide - fits > 1) {
    const Py_ssize_t middle = fits + (too_wide - fits) / 2;
    if (text_points(cut(middle), font) <= room) {
      fits = middle;
    } else {
      too_wide = middle;
    }
  }
  return cut(fits);
}

double cell_room(const py::handle &cell) {
  py::object ax = cell.attr("ax");
  const double left = cell.attr("xy")[py::int_(0)].cast<double>();
  const double right = left + cell.attr("width").cast<double>();
  py::list ends(ax.attr("transData").attr("transform")(
      py::make_tuple(py::make_tuple(left, 0.0), py::make_tuple(right, 0.0))).attr("tolist")());
  const double pixels = ends[1][py::int_(0)].cast<double>() - ends[0][py::int_(0)].cast<double>();
  return pixels * 72.0 / ax.attr("figure").attr("dpi").cast<double>();
}

void fit_cell(const py::handle &cell) {
  if (!py::hasattr(cell, "text")) return;
  py::object content = cell.attr("content");
  if (!PyUnicode_Check(content.ptr())) return;
  py::object text = cell.attr("text");
  py::object shown = shown_name(content, cell_room(cell), text.attr("get_fontproperties")());
  if (!shown.is(content)) text.attr("set_text")(shown);
}

void fit_names(const py::object &table, bool headers) {
  for (py::handle row : table.attr("rows").attr("values")()) {
    for (py::handle cell : row.attr("cells")) fit_cell(cell);
  }
  if (!headers) return;
  for (py::handle cell : table.attr("col_label_row").attr("cells")) fit_cell(cell);
}

py::object whole_numbers(const py::object &column) {
  py::object to_int = py::module_::import("builtins").attr("int");
  if (!glue::truthy(column.attr("hasnans"))) return column.attr("astype")(to_int);
  py::list values;
  for (py::handle value : column) {
    values.append(is_missing(value) ? py::object(py::none()) : to_int(value));
  }
  return global("pd").attr("Series")(values, py::arg("index") = column.attr("index"),
                                   py::arg("dtype") = "object", py::arg("name") = column.attr("name"));
}

py::object as_floats(const py::object &column) {
  if (text_of(column.attr("dtype").attr("kind")) != "O") return column;
  return column.attr("astype")("float64");
}

}  // namespace quorvel::selvane::visual
