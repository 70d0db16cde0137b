"""Module set-up of the strategy module: bound names, star import of models,
candle style, matplotlib settings, import-time defaults, class hierarchy,
entry function and launcher."""
import os
import subprocess
import sys
import textwrap

import pytest

from quorvel import _testing
from quorvel.tradeStrategy import selvane

def run_python(code: str) -> subprocess.CompletedProcess:
    import quorvel

    # The same quorvel as this session's (installed in CI, source tree in development).
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(quorvel.__file__)))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, timeout=120)


def test_module_names_are_bound_to_the_libraries():
    import collections
    import concurrent.futures
    import copy
    import datetime

    import matplotlib
    import matplotlib.pyplot
    import mplfinance
    import pandas
    import sqlalchemy
    import tqdm
    from plottable import ColDef, Table
    from pyecharts import options

    from quorvel.dataManagement import tabulon
    from quorvel.utils import utils

    assert selvane.__file__.endswith(".so")
    expected = {
        "deepcopy": copy.deepcopy, "datetime": datetime.datetime,
        "ThreadPoolExecutor": concurrent.futures.ThreadPoolExecutor,
        "ProcessPoolExecutor": concurrent.futures.ProcessPoolExecutor,
        "as_completed": concurrent.futures.as_completed,
        "plt": matplotlib.pyplot, "matplotlib": matplotlib, "pd": pandas, "tqdm": tqdm.tqdm,
        "Counter": collections.Counter, "tabu": tabulon, "utils": utils,
        "and_": sqlalchemy.and_, "opts": options, "ColDef": ColDef, "Table": Table,
        "mpf": mplfinance,
    }
    for name, value in expected.items():
        assert getattr(selvane, name) is value, name
    for name in ("os", "sys", "time", "math", "talib", "webdriver", "Options", "Service",
                 "fun_driver", "make_snapshot", "JsCode", "Kline", "Line", "Bar", "Grid",
                 "ThemeType", "normed_cmap", "session", "conn", "create_engine_session"):
        assert hasattr(selvane, name), name
    assert selvane.fun_driver.__name__ == "snapshot_selenium.snapshot"


def test_candle_style_and_matplotlib_settings():
    import matplotlib.pyplot as plt
    import mplfinance as mpf

    colors = mpf.make_marketcolors(up="r", down="g", edge="inherit", wick="inherit",
                                   volume="inherit")
    assert selvane.my_color == colors
    assert selvane.my_style == mpf.make_mpf_style(marketcolors=colors,
                                                  figcolor="(0.82, 0.83, 0.85)",
                                                  gridcolor="(0.82, 0.83, 0.85)")
    assert selvane.my_style["marketcolors"]["candle"] == {"up": "r", "down": "g"}
    assert plt.rcParams["axes.unicode_minus"] is False
    assert plt.rcParams["font.family"] == ["AR PL UKai CN"]


def test_base_class_shape_and_defaults():
    cls = selvane.baseStrategy
    assert type(cls) is type and cls.__mro__ == (cls, object)
    assert cls.__module__ == "quorvel.tradeStrategy.selvane" and cls.__qualname__ == "baseStrategy"
    assert cls.__doc__ is None
    methods = [k for k, v in vars(cls).items() if not k.startswith("__") or k in
               ("__init__", "__getstate__", "__setstate__")]
    assert methods == ["__init__", "__getstate__", "__setstate__", "reset",
                       "checkDatabaseTableUpdate", "dumpJsonToFile", "getStockNameByCode",
                       "getAllDelistStock", "getAllStStock", "getAllNewStock", "isNewStock",
                       "isDelistStock", "isStStock", "isUpLimit", "isDownLimit",
                       "listIntersection", "listUnion", "strategyCount"]
    assert cls.reset.__qualname__ == "baseStrategy.reset"
    from quorvel.utils import utils
    # The trade date once an object was made without one.
    assert cls.__init__.__defaults__ in ((True, ...), (True, utils.latest_trade_day))
    assert cls.getAllNewStock.__defaults__ == (90,)
    assert cls.isNewStock.__defaults__ == (90,)
    assert cls.isUpLimit.__defaults__ == ("0",)
    # The typed parameters carry their annotations, as the checks they make.
    assert cls.__init__.__annotations__ == {"strategy_date": str}
    assert cls.getStockNameByCode.__annotations__ == {"stock_code": str, "return": str}
    assert cls.getAllNewStock.__annotations__ == {"new_thr": int}
    assert cls.isNewStock.__annotations__ == {"stock_code": str, "new_thr": int}
    assert cls.isDelistStock.__annotations__ == {"stock_tag": str}


NO_DATABASE = "LookupError no database"


@pytest.mark.parametrize("value, made, defaults", [
    (None, [NO_DATABASE] * 2, "(True, '20240628')"),     # the setting's day, as the tests give it
    ("'20240625'", [NO_DATABASE] * 2, "(True, '20240625')"),
    ("None", ["TypeError Argument 'strategy_date' has incorrect type (expected str, got NoneType)"] * 2,
     "(True, None)"),
    ("20240625", ["TypeError Expected str, got int", NO_DATABASE], "(True, '20991231')"),
    ("type('S', (str,), {})('20240625')", ["TypeError Expected str, got S", NO_DATABASE],
     "(True, '20991231')"),
])
def test_default_trade_date_is_fixed_by_the_first_object(value, made, defaults):
    # The import finds no trade day (no trading calendar built); the first
    # object made without a date reads utils.latest_trade_day, which is the
    # constructor's default from then on (the database comes after).
    result = run_python(f"""
        from quorvel.utils import utils
        from quorvel.tradeStrategy import selvane

        class NoDatabase:
            def tabulon(self):
                raise LookupError("no database")

        print("calendar built:", "sh_calendar" in vars(utils), selvane.baseStrategy.__init__.__defaults__)
        selvane.tabu = NoDatabase()
        if {value!r} is not None:
            utils.latest_trade_day = {value}
        for _ in range(2):
            try:
                selvane.baseStrategy()
            except Exception as exc:
                print(type(exc).__name__, exc)
            utils.latest_trade_day = '20991231'
        print(selvane.baseStrategy.__init__.__defaults__)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().splitlines()[-4:] == \
        ["calendar built: False (True, Ellipsis)", *made, defaults], result.stdout


def test_star_import_of_models_honours_all_and_binding_order():
    result = run_python("""
        from quorvel.dataAcquisition import models
        models.datetime = "models-datetime"      # bound before the star import: replaced
        models.and_ = "models-and"               # bound after it: replaces the copy
        models.Table = "models-table"
        models.__all__ = list(models.__all__) + ["datetime", "and_", "Table"]
        from quorvel.tradeStrategy import selvane
        import sqlalchemy, plottable
        print(selvane.datetime, selvane.and_ is sqlalchemy.and_,
              selvane.Table is plottable.Table, hasattr(selvane, "engine"),
              selvane.stock_simple_info is models.stock_simple_info)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["models-datetime", "True", "True", "False", "True"]

    result = run_python("""
        from quorvel.dataAcquisition import models
        del models.__all__
        from quorvel.tradeStrategy import selvane
        print(hasattr(selvane, "engine"), hasattr(selvane, "_register"))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "False"]


def test_importing_runs_no_publication_and_the_launcher_runs_one(monkeypatch, capsys):
    calls = []
    monkeypatch.setattr(selvane, "getStrategyDataAndImg_new", lambda: calls.append(1))
    import importlib
    importlib.import_module("quorvel.tradeStrategy.selvane")
    assert calls == []
    from quorvel import __main__ as launcher
    launcher._run_job(launcher.publish.__wrapped__)   # the job's body, as its own process runs it
    assert calls == [1]


def test_publication_run_calls_its_steps_in_order(monkeypatch, capsys):
    log = []

    class FakePublish:
        def __init__(self, save_json=None, **kwargs):
            log.append(("publishStrategy", save_json, kwargs))
            self.load_json_file = "/logs/20240628_strategylog.json"

        def getStrategyDataAndImg(self, *args):
            log.append(("getStrategyDataAndImg", args))
            return "ignored"

    class FakeVisual:
        def __init__(self, *args):
            log.append(("visualStock", args))

        def plotStrategyFigure(self, *args):
            log.append(("plotStrategyFigure", args))

        def closeDriver(self):
            log.append(("closeDriver",))

    monkeypatch.setattr(selvane, "publishStrategy", FakePublish, raising=False)
    monkeypatch.setattr(selvane, "visualStock", FakeVisual, raising=False)
    assert selvane.getStrategyDataAndImg_new() is None
    assert log == [("publishStrategy", True, {}), ("getStrategyDataAndImg", ()),
                   ("visualStock", ()), ("plotStrategyFigure", ("/logs/20240628_strategylog.json",)),
                   ("closeDriver",)]
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 1 and out[0].startswith("time cost = ") and out[0].endswith(" s.")
    float(out[0][len("time cost = "):-len(" s.")])


def test_publication_run_names_the_missing_class(monkeypatch):
    for name in ("publishStrategy", "visualStock"):
        monkeypatch.delattr(selvane, name, raising=False)
    with pytest.raises(NotImplementedError, match="publishStrategy"):
        selvane.getStrategyDataAndImg_new()


@pytest.fixture(scope="class")
def probe():
    """The class table built into a throwaway module, once for the class below."""
    return _testing.build_test_hierarchy()


class TestHierarchyMechanism:
    """The class table built by the module's own mechanism into a throwaway
    module, with recording constructors (the real subclasses land later)."""

    ORDER = ["tamselSelectStrategy", "publishStrategy", "fundamentalSelvane", "technicalSelvane",
             "financialSelvane", "capitalSelvane", "baseStrategy", "object"]

    def test_classes_bases_and_mro(self, probe):
        names = ["visualStock", "stockTechInd", "baseStrategy", "fundamentalSelvane",
                 "technicalSelvane", "financialSelvane", "capitalSelvane", "publishStrategy",
                 "tamselSelectStrategy"]
        assert [n for n in vars(probe) if n in names] == names  # creation order
        for name in names:
            cls = getattr(probe, name)
            assert type(cls) is type and cls.__qualname__ == name
            assert cls.__module__ == probe.__name__
        assert [c.__name__ for c in probe.tamselSelectStrategy.__mro__] == self.ORDER
        assert [b.__name__ for b in probe.tamselSelectStrategy.__bases__] == self.ORDER[1:6]
        for name in names[3:8]:
            assert getattr(probe, name).__bases__ == (probe.baseStrategy,)
        assert probe.visualStock.__bases__ == (object,) == probe.stockTechInd.__bases__
        assert probe.publishStrategy.__init__.__qualname__ == "publishStrategy.__init__"

    def test_constructor_chain_runs_the_base_once(self, probe, capsys):
        obj = probe.tamselSelectStrategy(save_json=False)
        expected = [n + ".__init__" for n in reversed(self.ORDER[:-1])]
        assert obj.calls == expected
        assert capsys.readouterr().out.splitlines() == expected
        assert obj.save_json is False
        obj.reset("20240813")
        assert obj.calls[-2:] == ["baseStrategy.reset", "publishStrategy.reset"]
        assert obj.use_date == "20240813"

    # The hierarchy as the strategy module must build it, written out here
    # rather than read from the class table.
    BASES = {
        "visualStock": [], "stockTechInd": [], "baseStrategy": [],
        "fundamentalSelvane": ["baseStrategy"], "technicalSelvane": ["baseStrategy"],
        "financialSelvane": ["baseStrategy"], "capitalSelvane": ["baseStrategy"],
        "publishStrategy": ["baseStrategy"],
        "tamselSelectStrategy": ["publishStrategy", "fundamentalSelvane", "technicalSelvane",
                                 "financialSelvane", "capitalSelvane"],
    }

    def test_real_module_classes_have_their_bases(self):
        # Classes appear as their subsystems land; whichever exist derive from
        # the module's own classes named above.
        built = [n for n in self.BASES if isinstance(getattr(selvane, n, None), type)]
        assert "baseStrategy" in built
        for name in built:
            expected = tuple(getattr(selvane, b) for b in self.BASES[name]) or (object,)
            assert getattr(selvane, name).__bases__ == expected, name
