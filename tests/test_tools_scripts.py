"""The test command's scripts: valid bash, and no step of theirs bounded by
the wall-clock time or the CPU share it gets (on a busy machine such a bound
would fail the command though nothing is wrong); a hang is caught by the
limits of the code the steps run."""
from __future__ import annotations

import os
import re
import subprocess

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPTS = ["tools/test.sh", "tools/check_pythons.sh"]
# The `timeout` and `nice` commands, and a `timeout=` of Python's subprocess
# calls (the scripts' embedded Python); not an option such as ctest's
# --timeout, a per-test limit, nor a setting such as QUORVEL_PAGE_LOAD_TIMEOUT.
BOUND = re.compile(r"(?<![\w.-])(timeout|nice)\b")


@pytest.mark.parametrize("script", SCRIPTS)
def test_no_step_of_the_test_command_is_bounded_by_the_time_it_gets(script):
    with open(os.path.join(REPO, script), encoding="utf-8") as text:
        lines = [re.sub(r"(^|\s)#.*", "", line) for line in text]
    bounded = [f"{script}:{number}: {line.strip()}" for number, line in enumerate(lines, 1) if BOUND.search(line)]
    assert not bounded, "\n".join(bounded)


@pytest.mark.parametrize("script", SCRIPTS)
def test_the_test_commands_scripts_are_valid_bash(script):
    checked = subprocess.run(["bash", "-n", os.path.join(REPO, script)], capture_output=True, text=True,
                             timeout=60)
    assert checked.returncode == 0, checked.stderr
