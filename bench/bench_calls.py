"""Cost of calling quorvel's C++ methods and functions against the same calls
of Python methods and functions.

    python3 bench/bench_calls.py [--rounds N] [--number N]

Needs the test-only module quorvel._testing (tools/dev_build.sh builds it).
Each row times one call form on the C++ object and on a Python class or
function with the same parameters and the same body:

- callProbe.echo / nothing: trivial bodies, so the row is the cost of the
  call itself (method lookup, binding of the arguments, conversion, return);
- baseStrategy.isNewStock: a real method, against a Python method doing the
  same checks and lookups;
- a module function (gathron's argument binding up to its first check).

The best of several rounds counts.  Prints one table; nothing is asserted.
"""
from __future__ import annotations

import argparse
import os
import sys
import timeit

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if REPO not in sys.path:
    sys.path.insert(0, REPO)
os.environ.setdefault("QUORVEL_DB_URL", "sqlite://")

from quorvel import _testing  # noqa: E402
from quorvel.tradeStrategy import selvane  # noqa: E402


class PyProbe:
    def echo(self, value, extra=1):
        return value

    def nothing(self):
        pass


class PyStrategy:
    """isNewStock as a Python method (the same checks, lookups and result)."""

    def isNewStock(self, stock_code: str, new_thr: int = 90):
        if type(stock_code) is not str:
            raise TypeError(f"Argument 'stock_code' has incorrect type (expected str, got {type(stock_code).__name__})")
        if type(new_thr) is not int:
            raise TypeError(f"Argument 'new_thr' has incorrect type (expected int, got {type(new_thr).__name__})")
        if not self.new_stock_dict:
            self.new_stock_dict = self.getAllNewStock(new_thr)
        return stock_code in self.new_stock_dict


def best(stmt, number: int, rounds: int) -> float:
    return min(timeit.repeat(stmt, number=number, repeat=rounds)) / number


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--number", type=int, default=200_000)
    args = parser.parse_args(argv)

    cpp_probe, py_probe = _testing.callProbe(), PyProbe()
    cpp_strategy = selvane.baseStrategy.__new__(selvane.baseStrategy)
    py_strategy = PyStrategy()
    for obj in (cpp_strategy, py_strategy):
        obj.new_stock_dict = {"000001": "平安银行", "000002": "万科Ａ"}

    rows = [
        ("obj.echo(1)", lambda: cpp_probe.echo(1), lambda: py_probe.echo(1)),
        ("obj.echo(1, 2)", lambda: cpp_probe.echo(1, 2), lambda: py_probe.echo(1, 2)),
        ("obj.echo(value=1, extra=2)", lambda: cpp_probe.echo(value=1, extra=2),
         lambda: py_probe.echo(value=1, extra=2)),
        ("obj.nothing()", lambda: cpp_probe.nothing(), lambda: py_probe.nothing()),
        ("Class.echo(obj, 1)", lambda: _testing.callProbe.echo(cpp_probe, 1),
         lambda: PyProbe.echo(py_probe, 1)),
        ("obj.isNewStock('000001')", lambda: cpp_strategy.isNewStock("000001"),
         lambda: py_strategy.isNewStock("000001")),
        ("obj.isNewStock('600000', 60)", lambda: cpp_strategy.isNewStock("600000", 60),
         lambda: py_strategy.isNewStock("600000", 60)),
    ]
    print(f"{'call':34} {'C++ ns':>9} {'Python ns':>10} {'ratio':>6}")
    for label, cpp, py in rows:
        # Alternate, so that both see the same machine load.
        t_cpp = best(cpp, args.number, args.rounds)
        t_py = best(py, args.number, args.rounds)
        print(f"{label:34} {t_cpp * 1e9:9.1f} {t_py * 1e9:10.1f} {t_cpp / t_py:6.2f}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
