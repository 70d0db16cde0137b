"""The README's update log, as written: its JSON example, written by its loader
snippet under the name it gives, makes the jobs' latest trade day and passes
the publication's gate; one saying not updated does neither."""
from __future__ import annotations

import json
import pathlib
import re
import stat
import subprocess
import sys
import textwrap

import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
OLDER, NEWER = "20240627", "20240628"


def _section() -> str:
    text = README.read_text(encoding="utf-8")
    start = text.index("- **The update logs.**")
    return text[start:text.index("\n- **", start + 1)]


def _code_blocks(section: str) -> list:
    """The section's indented code blocks (runs of lines indented past the
    bullet's text, blank lines within them included), dedented."""
    return [textwrap.dedent(block) for block in re.findall(r"(?m)^      \S.*\n(?:(?:      .*)?\n)*", section)]


SECTION = _section()
EXAMPLE_TEXT, LOADER_TEXT = _code_blocks(SECTION)[:2]
EXAMPLE = json.loads(EXAMPLE_TEXT)
NAME = re.search(r"`\$QUORVEL_HOME/db_logs/(<YYYYMMDD>_updatelog\.json)`", SECTION).group(1)
MESSAGE = re.search(r"`(需要先更新<YYYYMMDD>[^`]*)`", SECTION).group(1)


def write_log(home, day, log):
    """Writes ``log`` as the README's loader does: its tables through the
    snippet, then (for a log saying not updated) the top-level flag changed.
    The log must be readable by all: the jobs may run as another user."""
    space = {}
    exec(LOADER_TEXT, space)
    space["write_update_log"](str(home), day, [key for key in log if key != "updated"])
    path = pathlib.Path(home, "db_logs", NAME.replace("<YYYYMMDD>", day))
    assert json.loads(path.read_text(encoding="utf-8")) == {**log, "updated": True}
    readable = stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH
    assert path.stat().st_mode & readable == readable, oct(path.stat().st_mode)
    if not log["updated"]:
        path.write_text(json.dumps(log), encoding="utf-8")


def test_the_example_names_every_table_the_publication_reads():
    from quorvel.tradeStrategy import selvane

    needed = {row["needs"] for row in selvane._publication if row["needs"]}
    assert EXAMPLE["updated"] is True
    assert set(EXAMPLE) - {"updated"} == needed
    assert all(entry == {"updated": True} for key, entry in EXAMPLE.items() if key != "updated")


@pytest.mark.parametrize("older, newer, picked", [
    (EXAMPLE, EXAMPLE, NEWER),
    (EXAMPLE, {**EXAMPLE, "updated": False}, OLDER),    # the loader has not finished the newer day
])
def test_the_jobs_take_the_newest_day_whose_log_says_updated(tmp_path, python_env, older, newer, picked):
    home = tmp_path / "home"
    (home / "db_logs").mkdir(parents=True)
    write_log(home, OLDER, older)
    write_log(home, NEWER, newer)
    env = {k: v for k, v in python_env.items() if not k.startswith("QUORVEL_")}
    env["QUORVEL_HOME"] = str(home)
    probe = "from quorvel.utils import utils; print(utils.latest_trade_day)"
    proc = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == picked


@pytest.mark.parametrize("log", [EXAMPLE, {**EXAMPLE, "updated": False}, None])
def test_the_publication_gate(market, log_dirs, log):
    from quorvel.tradeStrategy import selvane
    from quorvel.utils.errors import RunStop

    _, update_dir = log_dirs    # tmp_path / "db_logs", the jobs' update logs for this test
    obj = selvane.baseStrategy(save_json=False)
    if log is not None:
        write_log(update_dir.parent, obj.use_date, log)
    if log is EXAMPLE:
        assert obj.checkDatabaseTableUpdate() is None
        assert obj.update_json == EXAMPLE
    else:
        with pytest.raises(RunStop) as stop:
            obj.checkDatabaseTableUpdate()
        assert str(stop.value) == MESSAGE.replace("<YYYYMMDD>", obj.use_date)
