"""How the C++ methods and functions look to Python tools."""
import inspect
import pickle

from quorvel.dataAcquisition import gathron
from quorvel.dataManagement import tabulon
from quorvel.tradeStrategy import selvane


def test_method_signatures_as_python_reports_them():
    sig = inspect.signature(selvane.baseStrategy.isNewStock)
    assert list(sig.parameters) == ["self", "stock_code", "new_thr"]
    assert sig.parameters["new_thr"].default == 90
    assert sig.parameters["new_thr"].annotation is int
    assert str(inspect.signature(selvane.baseStrategy.__init__)).startswith("(self, save_json=True, strategy_date")
    # help() and inspect work on bound methods too.
    bound_sig = inspect.signature(tabulon.tabulon.getStockSimpleInfo)
    assert list(bound_sig.parameters)[0] == "self"
    assert selvane.baseStrategy.isNewStock.__qualname__ == "baseStrategy.isNewStock"


def test_module_functions_pickle_by_name():
    fn = gathron.stock_rzrq_detail
    assert pickle.loads(pickle.dumps(fn)) is fn
    assert inspect.signature(fn).parameters
