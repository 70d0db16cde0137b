// Internal declarations of the strategy module `quorvel.tradeStrategy.selvane`.
//
// The module body (module.cpp) runs the set-up steps in their fixed order:
// library names, the database module, utils, the star import of models, the
// plotting names and styles, the process-wide matplotlib settings, then the
// strategy classes from the class table (classes.hpp), the entry functions and
// the main guard.  Each class keeps its methods in its own source file.
#pragma once

#include <pybind11/pybind11.h>

namespace quorvel::selvane {

namespace py = pybind11;

inline constexpr const char *kModuleName = "quorvel.tradeStrategy.selvane";

// The module object, looked up at call time (methods read module globals then).
py::module_ module();
// A module-level name of selvane, looked up now (NameError when missing).
py::object global(const char *name);

// Set-up steps (setup.cpp), in the order the module body calls them.
void bind_library_names(py::module_ &m);   // os ... Counter
void bind_package_modules(py::module_ &m); // tabu, utils
void star_import_models(py::module_ &m);   // every public name of models
void bind_plotting_names(py::module_ &m);  // and_, selenium, snapshot, pyecharts, plottable, mpf
void build_candle_style(py::module_ &m);   // my_color, my_style
void apply_matplotlib_settings(py::module_ &m);  // the figures' font family, plain minus signs

// The font family of every figure, and the Debian package that installs it.
inline constexpr const char *kFigureFontFamily = "AR PL UKai CN";
inline constexpr const char *kFigureFontPackage = "fonts-arphic-ukai";
// Makes the figures' font family known to matplotlib's font manager, whatever
// matplotlib's font cache holds (the installed file found through
// fontconfig).  The answer is kept, except that `look_again` looks again
// for a font found missing before.  False when no such font is installed,
// which is then logged as a warning naming the package.
bool ensure_figure_font(bool look_again = false);

// baseStrategy's methods, one source file per concern; called in the order in
// which the methods are defined on the class.
void register_base_object(py::object cls);  // __init__, pickling
void register_strategy_log(py::object cls);   // reset, checkDatabaseTableUpdate, dumpJsonToFile
void register_name_lookup(py::object cls);    // getStockNameByCode
void register_status_sets(py::object cls);    // getAllDelistStock ... isStStock
void register_limit_tests(py::object cls);    // isUpLimit, isDownLimit
void register_list_helpers(py::object cls);   // listIntersection, listUnion, strategyCount

// Names the day's strategy log of `use_date` (json_file_name, load_json_file)
// and loads it into has_strategy_file and strategy_json; the constructor and
// reset share it.  `use_date` must already have parsed as a date.
void load_strategy_log(const py::object &self, const py::handle &use_date);

// The class body of baseStrategy (base_strategy.cpp): reads the default trade
// date from utils once, then defines every method in order.
void register_baseStrategy(py::module_ &m, py::object cls);

// visualStock's methods, one source file per concern (visual/*.cpp, the
// K-line charts in kline/kline.cpp); called in this order by the class body
// register_visualStock (visual/object.cpp).
void register_visual_object(py::object cls);        // __init__, driver, log loading and writing
void register_visual_rankings(py::object cls);      // plotTop10UpLimit ... plotWaveDownRank
void register_visual_distribution(py::object cls);  // plotTradeDistributionLen
void register_visual_ladder(py::object cls);        // plotStockUplimtLadder
void register_visual_hold_number(py::object cls);   // plotHoldNumberDecrease
void register_visual_spreadsheet(py::object cls);   // _saveToImg
void register_visual_hot_cold(py::object cls);      // _convertDictToPandas ... plotHotColdIndexTable
void register_visual_frequency(py::object cls);     // plotHotColdIndustryConceptFrequency
void register_visual_dispatch(py::object cls);      // plotStrategyFigure
void register_visual_kline(py::object cls);         // the K-line charts
void register_visualStock(py::module_ &m, py::object cls);

// The class body of stockTechInd (indicators/techind.cpp, indicators/patterns.cpp).
void register_stockTechInd(py::module_ &m, py::object cls);

// The class bodies of the screens (screens/fundamental.cpp, screens/technical.cpp,
// screens/financial.cpp, screens/capital.cpp).
void register_fundamentalSelvane(py::module_ &m, py::object cls);
void register_technicalSelvane(py::module_ &m, py::object cls);
void register_financialSelvane(py::module_ &m, py::object cls);
void register_capitalSelvane(py::module_ &m, py::object cls);
// The composite strategy (screens/composite.cpp).
void register_tamselSelectStrategy(py::module_ &m, py::object cls);

// The class body of publishStrategy (publish/publish.cpp): the constructor and reset,
// then its result builders, one group per source file, in this order.
void register_publishStrategy(py::module_ &m, py::object cls);
void register_publish_character(py::object cls);  // limit-up, amplitude and wave tables
void register_publish_trading(py::object cls);    // daily trading tables
void register_publish_pipeline(py::object cls);   // getStrategyDataAndImg (publish/pipeline.cpp)
void register_publish_rotation(py::object cls);   // rotation tables

// Entry functions (entry.cpp).
void register_entry_functions(py::module_ &m);

}  // namespace quorvel::selvane
