"""The supported Python versions: requires-python read by the set-up's own
script, which refuses an interpreter outside them and finds the others."""
from __future__ import annotations

import json
import os
import re
import subprocess
import sys

import pytest

from tools import python_versions

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(REPO, "tools", "python_versions.py")


def run(python, *args):
    return subprocess.run([python, SCRIPT, *args], capture_output=True, text=True, timeout=60)


def test_the_running_interpreter_is_a_supported_one():
    versions = python_versions.supported()
    assert (3, 11) in versions and tuple(sys.version_info[:2]) in versions
    listed = run(sys.executable, "--list")
    assert listed.returncode == 0
    assert listed.stdout.split() == [f"3.{minor}" for _, minor in versions]
    assert run(sys.executable, "--check").returncode == 0


@pytest.mark.parametrize("version", [(3, 9), (3, 10)])
def test_an_unsupported_interpreter_is_refused_by_name(version):
    python = python_versions.find(version)
    if python is None:
        pytest.skip(f"no Python {version[0]}.{version[1]} on this machine")
    checked = run(python, "--check")
    assert checked.returncode == 1
    assert f"quorvel supports Python 3.11 to 3.13; {python} is Python {version[0]}.{version[1]}" \
        in checked.stderr


@pytest.mark.parametrize("version", python_versions.supported())
def test_each_interpreter_found_is_of_its_version(version):
    python = python_versions.find(version)
    if python is None:
        pytest.skip(f"no Python {version[0]}.{version[1]} on this machine")
    out = subprocess.run([python, "-c", "import sys; print(sys.version_info[:2])"],
                         capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == str(version)


def _fake_python(path, prints):
    """An executable at `path` that answers any command line with `prints`."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f"#!/bin/sh\necho '{prints}'\n")
    path.chmod(0o755)
    return path


def test_the_newest_pyenv_release_of_a_version_is_found_first(tmp_path, monkeypatch):
    # Text order would put 3.12.9 before 3.12.10 and a release candidate
    # after its final release.
    releases = ["3.12.9", "3.12.10", "3.12.2", "3.12.0rc1", "3.12.0"]
    for release in releases:
        _fake_python(tmp_path / "versions" / release / "bin" / "python3.12", "3.12")
    monkeypatch.setenv("PYENV_ROOT", str(tmp_path))
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    order = [os.path.basename(os.path.dirname(os.path.dirname(path)))
             for path in python_versions.pyenv_candidates(str(tmp_path), (3, 12))]
    assert order == ["3.12.10", "3.12.9", "3.12.2", "3.12.0", "3.12.0rc1"]
    assert python_versions.find((3, 12)) == str(tmp_path / "versions" / "3.12.10" / "bin" / "python3.12")


def test_an_environment_is_reused_only_on_the_base_interpreter_asked_for(tmp_path):
    # The set-up asks the interpreter it was given whether the existing
    # environment runs on it; one of another version or installation is made
    # anew instead of being kept silently.
    own = tmp_path / "own"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(own)], check=True, timeout=120)
    base = python_versions.base_of(sys.executable)
    assert base.startswith(f"{sys.implementation.name} {sys.version_info[0]}.{sys.version_info[1]}")
    assert python_versions.venv_mismatch(str(own)) is None
    assert run(sys.executable, "--venv", str(own)).returncode == 0

    other = tmp_path / "other"
    _fake_python(other / "bin" / "python", "cpython 3.12 at /opt/elsewhere")
    broken = tmp_path / "broken"
    (broken / "bin").mkdir(parents=True)
    (broken / "bin" / "python").symlink_to(tmp_path / "removed" / "python3.12")
    cases = [(other, f"runs on cpython 3.12 at /opt/elsewhere, not on {base} as asked"),
             (broken, "has no working interpreter"),
             (tmp_path / "missing", "has no working interpreter")]
    # A real environment of another supported version, where one is installed.
    here = tuple(sys.version_info[:2])
    found = [(v, python_versions.find(v)) for v in python_versions.supported() if v != here]
    version, python = next(((v, p) for v, p in found if p), (None, None))
    if python:
        real = tmp_path / "real"
        subprocess.run([python, "-m", "venv", "--without-pip", str(real)], check=True, timeout=120)
        cases.append((real, f"runs on {python_versions.base_of(python)}, not on {base} as asked"))
        assert f" {version[0]}.{version[1]} at " in cases[-1][1]
    for venv, why in cases:
        assert python_versions.venv_mismatch(str(venv)) == why
        checked = run(sys.executable, "--venv", str(venv))
        assert (checked.returncode, checked.stdout.strip()) == (1, why)


def _pyproject(path, build=(), dependencies=(), extras=None):
    extras = {"test": [], "mysqlclient": []} if extras is None else extras
    # A JSON array of strings is a TOML array.
    lines = ["[build-system]", f"requires = {json.dumps(list(build))}", "[project]",
             f"dependencies = {json.dumps(list(dependencies))}", "[project.optional-dependencies]"]
    lines += [f"{name} = {json.dumps(list(requirements))}" for name, requirements in extras.items()]
    path.write_text("\n".join(lines) + "\n")
    return str(path)


@pytest.mark.parametrize("version", python_versions.supported())
def test_the_floors_pin_every_requirement_the_set_up_installs(version):
    # The set-up installs the build requirements, the dependencies and the
    # extras test and mysqlclient: each is pinned to its floor on the version
    # (one of the pair a marker splits), and pip takes the file as constraints.
    import tomllib

    with open(os.path.join(REPO, "pyproject.toml"), "rb") as fh:
        data = tomllib.load(fh)
    declared = (data["build-system"]["requires"] + data["project"]["dependencies"]
                + data["project"]["optional-dependencies"]["test"]
                + data["project"]["optional-dependencies"]["mysqlclient"])
    pinned = python_versions.floors(version=version)
    names = dict.fromkeys(req.split(">")[0].split("=")[0] for req in declared)
    assert [pin.split("==")[0] for pin in pinned] == list(names)
    assert "SQLAlchemy==2.0.43" in pinned and "plottable==0.1.5" in pinned and "pybind11==3.1.0" in pinned
    # Python 3.13's first wheels of numpy, pandas and matplotlib.
    newest = version >= (3, 13)
    assert ("numpy==2.1.0" if newest else "numpy==1.26.0") in pinned
    assert ("matplotlib==3.9.2" if newest else "matplotlib==3.8.0") in pinned
    listed = run(sys.executable, "--floors", "%d.%d" % version)
    assert (listed.returncode, listed.stdout.splitlines()) == (0, pinned)
    if version == tuple(sys.version_info[:2]):
        assert run(sys.executable, "--floors").stdout.splitlines() == pinned


@pytest.mark.parametrize("requirement, pinned", [
    ("numpy>=1.26.0,<2.4", "numpy==1.26.0"),
    ("selenium >= 4.40.0, < 5", "selenium==4.40.0"),
    ("mplfinance==0.12.10b0", "mplfinance==0.12.10b0"),
    ("pandas<3,>=2.2.1", "pandas==2.2.1"),
    # Nothing pip could take for the oldest admitted version.
    ("pandas<3", None),
    ("pandas", None),
    ("pandas~=2.2", None),
    ("pandas==2.*", None),
    ("pandas>=2.2,>=2.3", None),
])
@pytest.mark.parametrize("where", ["build", "dependencies", "test", "mysqlclient"])
def test_a_requirement_without_one_floor_is_refused_by_name(tmp_path, requirement, pinned, where):
    extras = {"test": ["pytest>=8.0.0"], "mysqlclient": [], "spreadsheet": ["spire.xls"]}
    groups = {"build": ["pybind11>=3.1.0"], "dependencies": [], **extras}
    groups[where] = groups[where] + [requirement]
    path = _pyproject(tmp_path / "pyproject.toml", groups["build"], groups["dependencies"],
                      {name: groups[name] for name in extras})
    if pinned:
        assert pinned in python_versions.floors(path)
    else:
        with pytest.raises(SystemExit, match=re.escape(f"{requirement!r} in pyproject.toml names no single floor")):
            python_versions.floors(path)


@pytest.mark.parametrize("requirement, pins", [
    # Pinned on the versions its marker names, on no other.
    ("numpy>=2.1.0,<2.4; python_version >= '3.13'", {(3, 12): None, (3, 13): "numpy==2.1.0"}),
    ('numpy>=1.26.0; python_version < "3.13"', {(3, 12): "numpy==1.26.0", (3, 13): None}),
    ("numpy>=1.26.0 ; python_version>='3.12' and python_version<'3.13'",
     {(3, 11): None, (3, 12): "numpy==1.26.0", (3, 13): None}),
    ("numpy>=1.26.0; python_version == '3.12'", {(3, 12): "numpy==1.26.0", (3, 13): None}),
    ("numpy>=1.26.0; python_version != '3.12'", {(3, 12): None, (3, 13): "numpy==1.26.0"}),
    # 3.9 < 3.10 < 3.13 as versions, not as text.
    ("numpy>=2.1.0; python_version > '3.9'", {(3, 10): "numpy==2.1.0", (3, 9): None}),
    ("numpy>=2.1.0; python_version <= '3.10'", {(3, 10): "numpy==2.1.0", (3, 13): None}),
])
def test_a_marker_gives_its_floor_to_the_versions_it_names(tmp_path, requirement, pins):
    path = _pyproject(tmp_path / "pyproject.toml", dependencies=["pandas>=2.2.1", requirement])
    for version, pin in pins.items():
        pinned = python_versions.floors(path, version)
        assert pinned == ["pandas==2.2.1"] + ([pin] if pin else []), version



@pytest.mark.parametrize("requirements, error", [
    # Markers other than python_version comparisons joined by "and".
    (["numpy>=1.26.0; sys_platform == 'linux'"], "the marker of {0!r} in pyproject.toml is not python_version"),
    (["numpy>=1.26.0; python_version < '3.13' or python_version > '3.14'"],
     "the marker of {0!r} in pyproject.toml is not python_version"),
    (["numpy>=1.26.0; python_version < '3'"], "the marker of {0!r} in pyproject.toml is not python_version"),
    # Two floors of one package on one version (3.12), whatever its name's spelling.
    (["numpy>=1.26.0; python_version < '3.13'", "numpy>=2.1.0; python_version >= '3.12'"],
     "{0!r} and {1!r} in pyproject.toml both give Python 3.12 a floor"),
    (["exchange_calendars>=4.5.3", "Exchange.Calendars>=4.5.5; python_version >= '3.12'"],
     "{0!r} and {1!r} in pyproject.toml both give Python 3.12 a floor"),
])
def test_markers_that_give_no_single_floor_per_version_are_refused_by_name(tmp_path, requirements, error):
    path = _pyproject(tmp_path / "pyproject.toml", dependencies=requirements)
    with pytest.raises(SystemExit, match=re.escape("python_versions: " + error.format(*requirements))):
        python_versions.floors(path, (3, 12))
