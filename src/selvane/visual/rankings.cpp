// visualStock: the four stock ranking tables (limit-up counts, amplitudes,
// rising and falling price waves) as table images.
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

enum class Conversion { Percent, Rise, Fall };

struct RankingTable {
  const char *key;
  std::vector<const char *> headers;  // by position: the stock name, then the stored columns
  const char *value_header;           // the converted column, shown as a percentage
  const char *count_header;           // a column of counts (null: none)
  Conversion conversion;
  bool round2;                        // the up-limit tables round the frame to 2 decimals
  const char *title_suffix;
};

const std::vector<const char *> kUpLimitHeaders{"名称", "代码", "涨停次数", "平均振幅"};
const std::vector<const char *> kWaveHeaders{"名称", "代码", "波段涨幅", "开始时间", "结束时间"};
const std::vector<const char *> kFallHeaders{"名称", "代码", "波段跌幅", "开始时间", "结束时间"};

const RankingTable kUpLimit{"top_10_up_limit", kUpLimitHeaders, "平均振幅", "涨停次数",
                            Conversion::Percent, true, "个交易日涨停次数表"};
const RankingTable kAmplitude{"top_10_amplitude", kUpLimitHeaders, "平均振幅", "涨停次数",
                              Conversion::Percent, true, "个交易日振幅排名表"};
const RankingTable kWaveUp{"stock_wave_up", kWaveHeaders, "波段涨幅", nullptr, Conversion::Rise,
                           false, "个交易日波段涨幅排名表"};
const RankingTable kWaveDown{"stock_wave_down", kFallHeaders, "波段跌幅", nullptr, Conversion::Fall,
                             false, "个交易日波段跌幅排名表"};

py::object plot_ranking(const py::object &self, const RankingTable &spec, bool show_fig) {
  if (!visual::entry_ready(self, spec.key)) return py::bool_(false);
  py::object data = visual::entry_copy(self, spec.key);
  py::object day_len = data[py::str("day_len")];
  visual::drop_meta(data, {"day_len", "updated"});

  py::object pd = global("pd");
  py::object frame = pd.attr("DataFrame")(data);
  if (spec.round2) frame = frame.attr("round")(2);
  frame.attr("insert")(0, spec.headers[0], frame.attr("index"));
  frame.attr("index") = pd.attr("RangeIndex")(1, py::len(frame) + 1);
  py::list headers;
  for (const char *h : spec.headers) headers.append(py::str(h));
  frame.attr("columns") = headers;  // a stored column count other than the table's raises here
  // A missing value (a stored null) stays missing through the conversion
  // and is drawn as an empty cell; so is a missing count, the others whole.
  py::str value(spec.value_header);
  py::object column = visual::as_floats(frame[value]);
  py::dict converted;
  switch (spec.conversion) {
    case Conversion::Percent: converted[value] = column.attr("__truediv__")(100); break;
    case Conversion::Rise: converted[value] = column.attr("__sub__")(1); break;
    case Conversion::Fall: converted[value] = column.attr("__rsub__")(1); break;
  }
  if (spec.count_header) {
    py::str count(spec.count_header);
    py::object counts = frame[count];
    if (glue::truthy(counts.attr("hasnans"))) converted[count] = visual::whole_numbers(counts);
  }
  frame = frame.attr("assign")(**converted);

  visual::Figure figure{py::int_(5), py::int_(8)};
  py::object title = concat(concat(self.attr("datetime_str"), py::str("-过去")),
                            concat(py::str(day_len), py::str(spec.title_suffix)));
  figure.ax().attr("set_title")(title);
  py::list defs;
  defs.append(global("ColDef")(py::arg("name") = value, py::arg("formatter") = "{:.2%}"));
  visual::fit_names(visual::table(py::dict(py::arg("df") = frame, py::arg("ax") = figure.ax(),
                                           py::arg("textprops") = visual::centred(),
                                           py::arg("column_definitions") = defs)));
  py::object path = visual::image_path(self, spec.key);
  visual::save_and_record(self, figure, spec.key, title, path, 300, show_fig);
  return py::none();
}

}  // namespace

void register_visual_rankings(py::object cls) {
  glue::def_method(cls, "plotTop10UpLimit",
                   [](py::object self) { return plot_ranking(self, kUpLimit, false); });
  glue::def_method(cls, "plotTop10Amplitude",
                   [](py::object self) { return plot_ranking(self, kAmplitude, false); });
  glue::def_method(
      cls, "plotWaveUpRank",
      [](py::object self, py::object show_fig) {
        return plot_ranking(self, kWaveUp, glue::truthy(show_fig));
      },
      py::arg("show_fig") = false);
  glue::def_method(cls, "plotWaveDownRank",
                   [](py::object self) { return plot_ranking(self, kWaveDown, false); });
}

}  // namespace quorvel::selvane
