// visualStock: the sector rotation calendars (industries, concepts, stocks,
// futures, indexes) as table images.  Each ranking dict becomes a block of
// rows pairing the k-th gainer with the k-th loser; the blocks of the last
// days, weeks, months and of the rolling windows are stacked into one table
// per period kind, every other block shaded.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "glue/args.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "selvane/core/pyops.hpp"
#include "selvane/core/selvane.hpp"
#include "selvane/visual/figure.hpp"

namespace quorvel::selvane {

namespace {

// The first half of the entries are the gainers, the rest the losers, the
// last loser paired with the first gainer.  A dict with an odd number of
// entries has one loser more than gainers: that row's gainer cells stay
// blank (missing) rather than the table failing to form.  An entry whose
// ratio is missing (a stored null) takes no place in the ranking: the
// entries after it on its side move up, and its side ends one row short.
py::object convert_dict_to_pandas(py::object /*self*/, py::object near_name, py::object ori_dict,
                                  py::object time_key) {
  const bool with_time = truthy(time_key);
  const auto count = static_cast<size_t>(py::len(ori_dict));
  const size_t num_k = static_cast<size_t>(static_cast<double>(count) * 0.5);
  py::object round = py::module_::import("builtins").attr("round");
  py::list up_names, up_ratios, down_names, down_ratios;
  size_t position = 0;
  for (py::handle entry : ori_dict.attr("items")()) {
    ++position;
    py::tuple item = py::reinterpret_borrow<py::tuple>(entry);
    if (visual::is_missing(item[1])) continue;
    py::object ratio = round(py::object(item[1]).attr("__sub__")(1), 4);
    if (position <= num_k) {
      up_names.append(item[0]);
      up_ratios.append(ratio);
    } else {
      down_names.append(item[0]);
      down_ratios.append(ratio);
    }
  }
  down_names.attr("reverse")();
  down_ratios.attr("reverse")();

  const size_t rows = std::max(py::len(up_names), py::len(down_names));
  py::object nan = py::float_(std::numeric_limits<double>::quiet_NaN());
  auto pad = [rows](py::list values, const py::object &blank) {
    while (py::len(values) < rows) values.append(blank);
    return values;
  };
  py::list key_names, ranks, key_times;
  for (size_t r = 1; r <= rows; ++r) {
    key_names.append(near_name);
    ranks.append(py::int_(r));
    key_times.append(time_key);
  }
  py::dict new_dict;
  if (with_time) new_dict["key_time"] = key_times;
  new_dict["key_name"] = key_names;
  new_dict["排名"] = ranks;
  new_dict["上涨名称"] = pad(up_names, py::none());
  new_dict["涨幅"] = pad(up_ratios, nan);
  new_dict["下跌名称"] = pad(down_names, py::none());
  new_dict["跌幅"] = pad(down_ratios, nan);
  py::object new_df = global("pd").attr("DataFrame")(new_dict);
  new_df.attr("set_index")("key_name", py::arg("inplace") = true);
  return new_df;
}

void plot_table_pandas(py::object /*self*/, py::object plot_df, py::object table_title,
                       py::object table_save_png_path, py::object col_title, py::object color_list) {
  visual::Figure figure{py::int_(8), py::int_(8)};
  figure.ax().attr("set_title")(table_title);
  py::object col_def = global("ColDef");
  py::list defs;
  defs.append(col_def(py::arg("name") = "key_name", py::arg("title") = col_title[py::int_(0)],
                      py::arg("width") = 2));
  defs.append(col_def(py::arg("name") = "上涨名称", py::arg("title") = col_title[py::int_(1)],
                      py::arg("width") = 3, py::arg("group") = "涨幅排名"));
  defs.append(col_def(py::arg("name") = "涨幅", py::arg("formatter") = "{:.2%}",
                      py::arg("group") = "涨幅排名"));
  defs.append(col_def(py::arg("name") = "下跌名称", py::arg("title") = col_title[py::int_(1)],
                      py::arg("width") = 3, py::arg("group") = "跌幅排名"));
  defs.append(col_def(py::arg("name") = "跌幅", py::arg("formatter") = "{:.2%}",
                      py::arg("group") = "跌幅排名"));
  py::object tab = visual::table(py::dict(py::arg("df") = plot_df,
                                          py::arg("ax") = figure.ax(),
                                          py::arg("textprops") = visual::centred(),
                                          py::arg("column_definitions") = defs));
  visual::fit_names(tab);
  for (py::handle i : color_list) tab.attr("rows")[i].attr("set_facecolor")("silver");
  figure.save(table_save_png_path, 300);
  figure.close();
}

struct PeriodTable {
  const char *key;          // period dict of the entry; null: the rolling windows
  const char *header;       // header of the label column
  const char *word;         // period word of the title
  const char *suffix;       // file-name suffix
  bool drop_year;           // week labels are shown without their year
};

const PeriodTable kPeriods[] = {
    {"day", "日", "天", "_day", false},
    {"week", "周", "周", "_week", true},
    {"month", "月", "月", "_month", false},
};
const PeriodTable kWindows{nullptr, "连续天数", nullptr, "_near", false};

// Rows to shade: every other block, counted over the blocks that hold rows,
// each block with its real number of rows (a short ranking gives a short
// block, an empty one none).
py::list shaded_rows(const std::vector<size_t> &block_sizes) {
  py::list rows;
  size_t offset = 0;
  size_t visible = 0;
  for (size_t size : block_sizes) {
    if (size == 0) continue;
    if (visible % 2 == 0) {
      for (size_t j = 0; j < size; ++j) rows.append(py::int_(offset + j));
    }
    offset += size;
    ++visible;
  }
  return rows;
}

void draw_period_table(const py::object &self, const char *strategy_key_name,
                       const py::object &type_name, const PeriodTable &period,
                       const py::list &blocks, size_t near_num) {
  std::vector<size_t> sizes;
  py::list non_empty;
  for (py::handle block : blocks) {
    sizes.push_back(py::len(block));
    if (py::len(block) > 0) non_empty.append(block);
  }
  if (py::len(non_empty) == 0) return;  // a table without rows is not drawn
  py::object table = global("pd").attr("concat")(non_empty, py::arg("ignore_index") = false);

  std::string type = text_of(type_name);
  std::string date = text_of(self.attr("datetime_str"));
  std::string title = period.key ? date + "-最近" + std::to_string(near_num) + period.word + type +
                                       "涨跌幅排名"
                                 : date + "-连续x天" + type + "涨跌幅排名";
  py::list col_title;
  col_title.append(py::str(period.header));
  col_title.append(py::str(type + "名称"));
  py::object path = visual::image_path(self, std::string(strategy_key_name) + period.suffix);
  self.attr("_plotTablePandas")(table, py::str(title), path, col_title, shaded_rows(sizes));
  self.attr("strategy_json")[py::str(strategy_key_name)][py::str("strategy_img_path")]
      [py::str(title)] = path;
}

void plot_hot_cold_tables(py::object self, py::object strategy_key_name, py::object type_name) {
  std::string key = text_of(strategy_key_name);
  py::object entry = self.attr("strategy_json")[strategy_key_name];
  entry[py::str("strategy_img_path")] = py::dict();
  py::object data = global("deepcopy")(entry);
  visual::drop_meta(data, {"num_tr", "updated"});
  const bool lock_time = truthy(self.attr("lock_time"));

  for (const PeriodTable &period : kPeriods) {
    py::str period_key(period.key);
    if (!contains(data, period_key)) continue;
    py::object value_dict = data[period_key];
    if (py::len(value_dict) == 0) continue;
    if (lock_time && !truthy(value_dict[py::str("updated")])) continue;
    value_dict.attr("__delitem__")(py::str("updated"));
    py::list items(value_dict.attr("items")());
    const size_t total = py::len(items);
    const size_t first = total > 5 ? total - 5 : 0;
    py::list blocks;  // newest first
    for (size_t i = total; i > first; --i) {
      py::tuple item = items[i - 1].cast<py::tuple>();
      py::object label = item[0];
      if (period.drop_year) {
        py::object year_str = label[py::slice(py::none(), py::int_(4), py::none())];
        label = label.attr("replace")(year_str, "");
      }
      blocks.append(self.attr("_convertDictToPandas")(label, item[1]));
    }
    draw_period_table(self, key.c_str(), type_name, period, blocks, total - first);
  }

  py::list windows;
  for (auto item : py::reinterpret_borrow<py::dict>(data)) {
    if (!truthy(item.first.attr("startswith")("near"))) continue;
    windows.append(self.attr("_convertDictToPandas")(item.first, item.second));
  }
  draw_period_table(self, key.c_str(), type_name, kWindows, windows, py::len(windows));
}

struct HotColdTable {
  const char *method;
  const char *key;
  const char *type_name;
};

const HotColdTable kHotColdTables[] = {
    {"plotHotColdIndustryTable", "hot_cold_industry_table", "行业"},
    {"plotHotColdConceptTable", "hot_cold_concept_table", "概念"},
    {"plotHotColdStockTable", "hot_cold_stock_table", "股票"},
    {"plotHotColdFutureTable", "hot_cold_future_table", "期货"},
    {"plotHotColdIndexTable", "hot_cold_index_table", "指数"},
};

}  // namespace

void register_visual_hot_cold(py::object cls) {
  glue::def_method(cls, "_convertDictToPandas", &convert_dict_to_pandas, py::arg("near_name"),
                   py::arg("ori_dict"), py::arg("time_key") = "");
  glue::def_method(cls, "_plotTablePandas", &plot_table_pandas, py::arg("plot_df"),
                   py::arg("table_title"), py::arg("table_save_png_path"), py::arg("col_title"),
                   py::arg("color_list"));
  glue::def_method(cls, "_plotHotColdTables", &plot_hot_cold_tables, py::arg("strategy_key_name"),
                   py::arg("type_name"));
  for (const HotColdTable &table : kHotColdTables) {
    glue::def_method(cls, table.method, [table](py::object self) -> py::object {
      if (!visual::entry_ready(self, table.key)) return py::bool_(false);
      self.attr("_plotHotColdTables")(table.key, table.type_name);
      return py::none();
    });
  }
}

}  // namespace quorvel::selvane
