"""A process that runs a job each day for months: each job starts from the
world as it is then (the holidays file, the figures' font), not from what an
earlier job of the process found."""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import FONT, bundled_fonts_only, installed_font_file
from tools.compare_logs import diff_images



def _home(tmp_path, quorvel_home, name="home"):
    """A QUORVEL_HOME of its own holding the market's update logs."""
    home = tmp_path / name
    shutil.copytree(os.path.join(quorvel_home, "db_logs"), home / "db_logs")
    return home


def _run(spawn, env, cwd, *args):
    child = spawn([sys.executable, *args], env=env, cwd=cwd)
    return child, child.wait(timeout=600)


# Publishes the setting's day, lists that very day in the holidays file,
# and publishes again; prints the second job's stop.
HOLIDAY = textwrap.dedent("""
    import os
    from quorvel.__main__ import publish
    from quorvel.utils.errors import JobStop

    publish()
    with open(os.environ["QUORVEL_EXTRA_HOLIDAYS"], "a") as f:
        f.write(os.environ["QUORVEL_LATEST_TRADE_DAY"] + "\\n")
    try:
        publish()
    except JobStop as stop:
        print("stopped:", stop)
""")


@pytest.mark.slow
def test_a_day_listed_in_the_holidays_file_after_a_job_is_refused_by_the_next(spawn, python_env, tmp_path,
                                                                                market, quorvel_home):
    home = _home(tmp_path, quorvel_home)
    holidays = tmp_path / "holidays.txt"
    holidays.write_text("# closed days announced late\n", encoding="utf-8")
    day = market["latest_trade_day"]
    env = dict(python_env, QUORVEL_HOME=str(home), QUORVEL_EXTRA_HOLIDAYS=str(holidays),
               QUORVEL_LATEST_TRADE_DAY=day, MPLBACKEND="Agg")
    child, status = _run(spawn, env, home, "-c", HOLIDAY)
    assert status == 0, child.err[-3000:]
    assert "Traceback" not in child.err, child.err[-3000:]
    # What a fresh process says of that day.
    assert child.out.splitlines()[-1] == (f"stopped: QUORVEL_LATEST_TRADE_DAY is {day}, a Friday, which is no "
                                          "session of the trading calendar (an exchange holiday)")
    assert (home / "strategy_logs" / f"{day}_strategylog.json").is_file()


def _font_warnings(text):
    return sum("fonts-arphic-ukai" in line for line in text.splitlines())


def _broken_fc_match(folder, how):
    """A folder holding an ``fc-match`` that fails or never answers."""
    folder.mkdir()
    script = folder / "fc-match"
    script.write_text("#!/bin/sh\n" + ("exit 1\n" if how == "fails" else "exec sleep 600\n"))
    script.chmod(0o755)
    return folder


# The first job with the broken fc-match first on PATH (argv[1]), the next
# with the machine's own; each on a day of its own.
FONT_DAYS = textwrap.dedent("""
    import os, sys
    from quorvel.__main__ import publish

    path = os.environ["PATH"]
    os.environ["PATH"] = sys.argv[1] + os.pathsep + path
    os.environ["QUORVEL_LATEST_TRADE_DAY"] = "20240627"
    publish()
    os.environ["PATH"] = path
    os.environ["QUORVEL_LATEST_TRADE_DAY"] = "20240628"
    publish()
""")


@pytest.mark.slow
def test_a_failed_font_lookup_is_tried_again_by_the_next_job(spawn, python_env, tmp_path, market, quorvel_home):
    if installed_font_file() is None:
        pytest.skip(f"the font {FONT} is not installed (Debian: fonts-arphic-ukai)")
    assert market["sessions"][-2:] == ["20240627", "20240628"]
    env = dict(python_env, MPLCONFIGDIR=str(bundled_fonts_only(tmp_path / "mpl")), MPLBACKEND="Agg")
    home = _home(tmp_path, quorvel_home)
    child, status = _run(spawn, dict(env, QUORVEL_HOME=str(home)), home,
                         "-c", FONT_DAYS, str(_broken_fc_match(tmp_path / "bin", "fails")))
    assert status == 0, child.err[-3000:]
    # The first day was drawn without the font, and said so once.
    assert _font_warnings(child.err) == 1, child.err[-3000:]
    # A fresh process publishes the second day in a home of the same history.
    fresh = tmp_path / "fresh"
    shutil.copytree(home, fresh)
    for folder in ("strategy_logs", "images"):
        for name in os.listdir(fresh / folder):
            if name.startswith("20240628"):
                os.unlink(fresh / folder / name)
    other, status = _run(spawn, dict(env, QUORVEL_HOME=str(fresh), QUORVEL_LATEST_TRADE_DAY="20240628"),
                         fresh, "-m", "quorvel", "publish")
    assert status == 0, other.err[-3000:]
    assert "fonts-arphic-ukai" not in other.err
    for folder in (home, fresh):
        day = tmp_path / f"{folder.name}-20240628"
        day.mkdir()
        for name in os.listdir(folder / "images"):
            if name.startswith("20240628"):
                shutil.copy(folder / "images" / name, day)
    assert len(os.listdir(tmp_path / "home-20240628")) == 26
    assert diff_images(str(tmp_path / "home-20240628"), str(tmp_path / "fresh-20240628"), limit=10) == []


# The figures of a log with no entry: each figure method answers False at
# once, after the font was looked for.  Times that, with the broken
# fc-match first on PATH, then again with the machine's own.
FONT_LOOKUP = textwrap.dedent("""
    import json, os, sys, time
    from matplotlib import font_manager
    from quorvel.tradeStrategy import selvane
    from quorvel.utils import utils

    folder, broken = sys.argv[1], sys.argv[2]
    selvane.visualStock.plotTradeDistributionLen = lambda self: False   # the browser's chart
    vs = selvane.visualStock.__new__(selvane.visualStock)
    vs.img_save_path_root = folder + os.sep
    vs.lock_time = True
    path = os.path.join(folder, "20240625_strategylog.json")
    utils.dumpJsonToFile(path, {"updated": True}, os.path.basename(path), False)

    def figures():
        started = time.monotonic()
        vs.plotStrategyFigure(path)
        try:
            font_manager.findfont(font_manager.FontProperties(family=sys.argv[3]), fallback_to_default=False)
            found = True
        except ValueError:
            found = False
        return [round(time.monotonic() - started, 1), found]

    path_setting = os.environ["PATH"]
    os.environ["PATH"] = broken + os.pathsep + path_setting
    first = figures()
    os.environ["PATH"] = path_setting
    print(json.dumps([first, figures()]))
""")


@pytest.mark.slow
@pytest.mark.parametrize("how", ["fails", "hangs"])
def test_a_font_lookup_that_fails_or_hangs_costs_seconds_and_is_tried_again(python_env, tmp_path, how):
    if installed_font_file() is None:
        pytest.skip(f"the font {FONT} is not installed (Debian: fonts-arphic-ukai)")
    env = dict(python_env, MPLCONFIGDIR=str(bundled_fonts_only(tmp_path / "mpl")), MPLBACKEND="Agg",
               QUORVEL_FIGURE_WORKERS="0", QUORVEL_HOME=str(tmp_path / "home"))
    images = tmp_path / "img"
    images.mkdir()
    done = subprocess.run([sys.executable, "-c", FONT_LOOKUP, str(images),
                           str(_broken_fc_match(tmp_path / "bin", how)), FONT],
                          env=env, cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    (first_took, first_found), (_, then_found) = json.loads(done.stdout.splitlines()[-1])
    assert (first_found, then_found) == (False, True)
    # A lookup is given a few seconds (the old limit was a minute).
    assert first_took < 30, (first_took, done.stderr[-3000:])
    assert _font_warnings(done.stderr) == 1, done.stderr[-3000:]


LOG_ROTATED = textwrap.dedent("""
    import os
    from quorvel.utils import utils

    utils.logger.info("before the rotation")
    os.rename(os.path.join(utils.logs_dir, "quorvel.log"), os.path.join(utils.logs_dir, "quorvel.log.1"))
    utils.logger.info("after the rotation")
""")


def test_a_log_file_rotated_away_is_written_anew(python_env, tmp_path):
    env = dict(python_env, QUORVEL_HOME=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", LOG_ROTATED], env=env, cwd=tmp_path, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    rotated, current = ((tmp_path / "logs" / name).read_text(encoding="utf-8")
                        for name in ("quorvel.log.1", "quorvel.log"))
    assert "before the rotation" in rotated and "after the rotation" not in rotated
    assert "after the rotation" in current and "before the rotation" not in current
