"""The supported Python versions: requires-python read by the set-up's own
script, which refuses an interpreter outside them and finds the others."""
from __future__ import annotations

import os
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
