"""The hand-written stubs (*.pyi) beside the compiled modules declare what the
modules define: the same classes with the same bases, the same functions and
methods, and the same parameters (names, kinds, and the defaults the stub
writes out). Each stub is read with ``ast`` and compared with the imported
module, so a name added, renamed or removed on one side shows up here."""
from __future__ import annotations

import ast
import importlib
import inspect
import os

import pytest

MODULES = [
    "quorvel._glue",
    "quorvel.dataManagement.tabulon",
    "quorvel.dataAcquisition.gathron",
    "quorvel.tradeStrategy.selvane",
    "quorvel.dataBacktest.rewindle",
]

# What a stub says about one function: parameter (name, kind, default) in
# order; the default is ``REQUIRED`` for none and ``ANY`` where the stub writes
# ``...`` or an expression that is not a literal.
REQUIRED, ANY = object(), object()


def stub_of(module) -> ast.Module:
    path = os.path.join(os.path.dirname(module.__file__), module.__name__.rsplit(".", 1)[1] + ".pyi")
    with open(path, encoding="utf-8") as fh:
        return ast.parse(fh.read(), path)


def stub_default(node):
    if node is None:
        return REQUIRED
    try:
        value = ast.literal_eval(node)
    except ValueError:
        return ANY
    return ANY if value is Ellipsis else value


def stub_parameters(fn: ast.FunctionDef) -> list[tuple]:
    a = fn.args
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    kinds = ([inspect.Parameter.POSITIONAL_ONLY] * len(a.posonlyargs)
             + [inspect.Parameter.POSITIONAL_OR_KEYWORD] * len(a.args))
    out = [(p.arg, kind, stub_default(d)) for p, kind, d in zip(positional, kinds, defaults)]
    if a.vararg:
        out.append((a.vararg.arg, inspect.Parameter.VAR_POSITIONAL, REQUIRED))
    out += [(p.arg, inspect.Parameter.KEYWORD_ONLY, stub_default(d)) for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        out.append((a.kwarg.arg, inspect.Parameter.VAR_KEYWORD, REQUIRED))
    return out


def signature_differences(where: str, fn: ast.FunctionDef, real) -> list[str]:
    try:
        signature = inspect.signature(real)
    except (TypeError, ValueError) as exc:
        return [f"{where}: no signature to compare ({exc})"]
    stub = stub_parameters(fn)
    actual = [(p.name, p.kind, p.default) for p in signature.parameters.values()]
    if [(n, k) for n, k, _ in stub] != [(n, k) for n, k, _ in actual]:
        return [f"{where}: stub ({', '.join(n for n, _, _ in stub)}) "
                f"!= module ({', '.join(n for n, _, _ in actual)})"]
    out = []
    for (name, _, written), (_, _, default) in zip(stub, actual):
        has_default = default is not inspect.Parameter.empty
        if (written is not REQUIRED) != has_default:
            out.append(f"{where}: parameter {name} has a default in "
                       f"{'the module' if has_default else 'the stub'} only")
        elif written not in (REQUIRED, ANY) and (type(written) is not type(default) or written != default):
            out.append(f"{where}: default of {name} is {default!r}, the stub says {written!r}")
    return out


def own_members(cls) -> dict:
    """The functions and methods a class defines itself (not inherited)."""
    return {name: value for name, value in vars(cls).items()
            if inspect.isroutine(value) or isinstance(value, (staticmethod, classmethod))}


def defined_here(module) -> dict:
    """The module's own classes and functions (not those it imports)."""
    return {name: value for name, value in vars(module).items()
            if getattr(value, "__module__", None) == module.__name__
            and (inspect.isclass(value) or callable(value))}


def base_name(node: ast.expr) -> str:
    return node.attr if isinstance(node, ast.Attribute) else ast.unparse(node)


def compare(module) -> list[str]:
    tree = stub_of(module)
    problems = []
    declared, variables = {}, set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            declared[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            variables.add(node.target.id)
            if not hasattr(module, node.target.id):
                problems.append(f"{node.target.id}: declared in the stub, not in the module")
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            for alias in node.names:
                shown = alias.asname or alias.name.split(".")[0]
                if alias.name != "*" and alias.asname and not hasattr(module, shown):
                    problems.append(f"{shown}: re-exported by the stub, not in the module")

    for name, value in defined_here(module).items():
        if name not in declared and name not in variables and not name.startswith("_"):
            problems.append(f"{name}: defined in the module, not in the stub")

    for name, node in declared.items():
        real = getattr(module, name, None)
        if real is None:
            problems.append(f"{name}: declared in the stub, not in the module")
            continue
        if isinstance(node, ast.FunctionDef):
            if inspect.isclass(real) or not callable(real):
                problems.append(f"{name}: a function in the stub, a {type(real).__name__} in the module")
            else:
                problems += signature_differences(name, node, real)
            continue
        if not inspect.isclass(real):
            problems.append(f"{name}: a class in the stub, a {type(real).__name__} in the module")
            continue
        bases = [base_name(b) for b in node.bases] or ["object"]
        if bases != [b.__name__ for b in real.__bases__]:
            problems.append(f"{name}: bases {bases} in the stub, "
                            f"{[b.__name__ for b in real.__bases__]} in the module")
        methods = {m.name: m for m in node.body if isinstance(m, ast.FunctionDef)}
        for method in own_members(real):
            if method not in methods and (not method.startswith("_") or method == "__init__"):
                problems.append(f"{name}.{method}: defined in the module, not in the stub")
        for method, fn in methods.items():
            target = inspect.getattr_static(real, method, None)
            if target is None:
                problems.append(f"{name}.{method}: declared in the stub, not in the module")
                continue
            if isinstance(target, (staticmethod, classmethod)):
                target = target.__func__
            problems += signature_differences(f"{name}.{method}", fn, target)
    return problems


@pytest.mark.parametrize("name", MODULES)
def test_stub_declares_what_the_module_defines(market, name):
    problems = compare(importlib.import_module(name))
    assert not problems, "\n".join(problems)
