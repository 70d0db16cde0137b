// The steps every figure method of visualStock takes around its drawing: the
// gate on its strategy-log entry, the deep copy without the meta keys, the
// image path, saving (whole: temporary file, then rename) and closing the
// figure, and recording {title: path} in the entry held in memory.  The
// figure methods keep their drawings in the other files of visual/ and share
// these helpers.
#pragma once

#include <pybind11/pybind11.h>

#include "glue/pyutil.hpp"

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

namespace quorvel::selvane::visual {

namespace py = pybind11;

// The gate: true when `key` is in the loaded log and its entry's "updated"
// tests true; otherwise logs "The <key> table has not been updated." at info
// level and gives false.
bool entry_ready(const py::object &self, const char *key);

// A deep copy of the entry `key` of the loaded log.
py::object entry_copy(const py::object &self, const char *key);

// Deletes `keys` from `copy` in order (each must be present: a missing one
// raises KeyError), then "strategy_img_path" when present.
void drop_meta(const py::object &copy, std::initializer_list<const char *> keys);

// img_save_path_root + base_filename + "-" + name + ".png", plain text.
py::object image_path(const py::object &self, const std::string &name);

// Sets strategy_json[key]["strategy_img_path"] = {title: path}.
void record_image(const py::object &self, const char *key, const py::handle &title,
                  const py::handle &path);

// The figure-method output frame of a matplotlib drawing: `plt.subplots` with
// the given size, then save() writes the figure (own face colour, tight box,
// the given dpi) and closes the current figure.  Whatever happens in between,
// the figure made here is closed when the guard goes out of scope, so a
// failing drawing leaves no open figure behind.  While the guard lives, text
// is made plain (rc text.parse_math off): names from the data are drawn as
// written, a "$" in one never starts a formula.  The figures' font is looked
// for first (ensure_figure_font); when it is not installed, that was said
// once, and matplotlib's warnings about the missing family and each missing
// glyph are held back while the guard lives.
class Figure {
 public:
  Figure(const py::object &width, const py::object &height);
  ~Figure();
  Figure(const Figure &) = delete;
  Figure &operator=(const Figure &) = delete;

  const py::object &fig() const { return fig_; }
  const py::object &ax() const { return ax_; }
  // The image of fig.savefig(path, facecolor=fig.get_facecolor(), dpi=dpi,
  // bbox_inches="tight"), drawn once (the tight box measured beforehand) and
  // deflated fast, written whole (glue::write_whole): a failed save leaves
  // the file that was at `path` as it was.  In a figure worker the image is
  // captured instead (begin_image_capture).
  void save(const py::handle &path, int dpi) const;
  // plt.close(): the current figure, the one made here.
  void close() const;

 private:
  glue::ContextGuard plain_text_;  // first: entered before the figure exists, left after it is closed
  std::optional<glue::ContextGuard> quiet_fonts_;  // only without the font
  py::object fig_;
  py::object ax_;
};

// The output steps of a one-image figure method: save the figure at `path`
// with the given dpi, show it on screen when `show` is true, close it, and
// record {title: path} under the entry `key`.
void save_and_record(const py::object &self, const Figure &figure, const char *key,
                     const py::handle &title, const py::handle &path, int dpi, bool show = false);

// Image capture of a figure worker process (see workers.hpp).  While a capture
// is on, Figure::save renders the PNG into memory and appends (path, bytes)
// to the capture instead of writing the file; the process that dispatched
// the worker writes the files, in the dispatch's order.  A worker is a
// forked, single-use process, so the capture is simply left on until it exits.
void begin_image_capture();
// The (path, bytes) pairs captured so far, in drawing order.
py::list captured_images();
// Writes `data` (bytes) whole to `path`: what a worker's image becomes.
void write_image(const py::handle &path, const py::handle &data);
// glue::write_whole of an image file, its folder made first when it is
// missing: the image folder may have been removed since the package made it
// (between two runs of one process, say).
void write_image_whole(const py::handle &path, const std::function<void(const py::object &)> &write);

// plottable's Table(**kwargs) (df, ax, textprops, column_definitions as the
// figure passes them), looked up by name at call time.  A frame without rows
// draws the headers and no rows: plottable takes the line under the headers
// from the first row, so for a frame without rows it is asked for no line
// and the line is drawn here from the header row, as plottable draws it.
// A cell whose value is missing is drawn empty.
py::object table(const py::dict &kwargs);

// {"ha": "center"}: every table cell centred.
py::dict centred();

// Points pyecharts at the ECharts copy named by utils.echarts_assets_host
// (when set), so chart pages load their script from there.
void use_echarts_host();

// True for a missing value: None, NaN (pandas' missing scalars too).
bool is_missing(const py::handle &value);

// Names from the data as drawn: a text no wider than `room` points (the
// width of the cell it is drawn in) plus two characters of the font (two em)
// is drawn as it is; a wider one is cut to the longest beginning that,
// followed by "…", fits `room` itself.  Widths come from the metrics of
// `font` (the text's FontProperties), so a Chinese name is cut at about half
// the characters of a Latin one.  The slack lets a whole name reach one
// character past each side of its cell, into the margin that the short,
// centred texts of the cells beside it (codes, counts, dates) leave free:
// the narrowest name column, the wave tables', is about four and a half
// Chinese characters wide, and real names of six stay whole there.  No name
// covers the cells beside it or stretches an image.  The stored tables keep
// the whole names.
py::object shown_name(const py::handle &value, double room, const py::handle &font);
// The width in points of a plottable cell, as laid out in its axes.
double cell_room(const py::handle &cell);
// Draws the text of a table cell whose content is a text as shown_name
// gives it for that cell and the cell's font.
void fit_cell(const py::handle &cell);
// fit_cell on every cell of the table's rows, and on its column headers too
// when `headers` is true.  Called once the table is drawn and styled (the
// cell widths and fonts are final then).
void fit_names(const py::object &table, bool headers = false);

// A column of counts as drawn: whole numbers (a float column is truncated as
// astype(int) does); with a missing value, an object column of ints and None.
py::object whole_numbers(const py::object &column);
// A column of numbers as float64, None becoming NaN (a float64 column as it is).
py::object as_floats(const py::object &column);

}  // namespace quorvel::selvane::visual
