"""The trading calendar past the calendar library's last recorded year.

The calendar takes its settings from the environment when utils is imported, so each
case runs in a fresh interpreter."""
from __future__ import annotations

import json
import subprocess
import sys
import textwrap

import pytest

PROBE = textwrap.dedent("""
    import json
    from quorvel.utils import utils
    cal = utils.sh_calendar
    ymd = lambda ts: ts.strftime("%Y%m%d")
    window_start = cal.session_offset("20270108", -9)
    window = [ymd(d) for d in cal.sessions_in_range(window_start, "20270108")]
    month = utils.isMonthLastTradeDay("20270129")
    print(json.dumps({
        "window": window,
        "after_new_year": ymd(cal.next_session("20261231")),
        "closed": [d for d in ("20270101", "20270503", "20271001", "20271007", "20270211", "20270212")
                   if not cal.is_session(d)],
        "before_holiday": ymd(cal.previous_session("20270215")),
        "month": [month[0], ymd(month[1]), ymd(month[2])],
        "known_year_end": ymd(cal.previous_session("20270101")),
    }))
""")


def run_probe(python_env, tmp_path, holidays: str | None):
    env = dict(python_env)
    env.pop("QUORVEL_EXTRA_HOLIDAYS", None)
    if holidays is not None:
        path = tmp_path / "holidays.txt"
        path.write_text(holidays, encoding="utf-8")
        env["QUORVEL_EXTRA_HOLIDAYS"] = str(path)
    return subprocess.run([sys.executable, "-c", PROBE], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("holidays, closed, before_holiday, warnings", [
    # Nothing known of 2027: only the fixed-date closures, and one warning.
    (None, ["20270101", "20271001", "20271007"], "20270212", 1),
    # The file lists the Spring Festival days: they are closed, and 2027 counts as known.
    ("# 2027\n20270211\n\n20270212  # festival\n",
     ["20270101", "20271001", "20271007", "20270211", "20270212"], "20270210", 0),
])
def test_window_across_the_last_recorded_year(python_env, tmp_path, holidays, closed,
                                               before_holiday, warnings):
    proc = run_probe(python_env, tmp_path, holidays)
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    # Ten sessions ending on 8 January 2027: five of 2027 (1 January closed)
    # and the last five of 2026, as the library records them.
    assert got["window"] == ["20261225", "20261228", "20261229", "20261230", "20261231",
                             "20270104", "20270105", "20270106", "20270107", "20270108"]
    assert got["after_new_year"] == "20270104"
    assert got["known_year_end"] == "20261231"
    assert got["closed"] == closed
    assert got["before_holiday"] == before_holiday
    # 29 January 2027 is a Friday: the month's last session; 1 January is no session.
    assert got["month"] == [True, "20270104", "20270129"]
    assert proc.stderr.count("holidays of 2027 are not known") == warnings
    if warnings:
        assert "QUORVEL_EXTRA_HOLIDAYS" in proc.stderr


@pytest.mark.parametrize("content, line", [("20270211\n2027021\n", 2), ("2027-02-11\n", 1),
                                           ("\n# ok\n20271340\n", 3)])
def test_bad_holiday_line_names_file_and_line(python_env, tmp_path, content, line):
    proc = run_probe(python_env, tmp_path, content)
    assert proc.returncode != 0
    # The one class of a bad setting, a ValueError (tests/test_utils.py).
    assert "quorvel.utils.errors.SettingError: QUORVEL_EXTRA_HOLIDAYS file" in proc.stderr
    assert f"holidays.txt', line {line}:" in proc.stderr


LAZY_PROBE = textwrap.dedent("""
    import json, pickle, sys, threading
    from quorvel.utils import utils
    before = {"built": "sh_calendar" in vars(utils), "library": "exchange_calendars" in sys.modules}
    seen = []
    barrier = threading.Barrier(16)
    def use():
        barrier.wait()
        seen.append(utils.sh_calendar)
    threads = [threading.Thread(target=use) for _ in range(16)]
    for t in threads: t.start()
    for t in threads: t.join()
    cal = seen[0]
    star = {}
    exec("from quorvel.utils.utils import *", star)
    print(json.dumps({
        "before": before,
        "one_object": all(c is cal for c in seen) and len(seen) == 16,
        "same_everywhere": cal is utils.sh_calendar and isinstance(cal, utils.shTradingCalendar),
        "known_last_year": utils._KNOWN_LAST_YEAR >= 2024,
        "pickled": pickle.loads(pickle.dumps(cal)).is_session("20240628"),
        "year": [d.strftime("%Y%m%d") for d in utils.getYearStartEndDate("2024")],
        "missing": not hasattr(utils, "no_such_name"),
        "listed": {"sh_calendar", "shTradingCalendar"} <= set(dir(utils)),
        "star_import": star["sh_calendar"] is cal and "getYearStartEndDate" in star,
    }))
""")


def test_calendar_is_built_once_on_first_use(python_env, tmp_path):
    env = dict(python_env)
    env.pop("QUORVEL_EXTRA_HOLIDAYS", None)
    proc = subprocess.run([sys.executable, "-c", LAZY_PROBE], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    assert got == {"before": {"built": False, "library": False}, "one_object": True,
                   "same_everywhere": True, "known_last_year": True, "pickled": True,
                   "year": ["20240102", "20241231"], "missing": True, "listed": True,
                   "star_import": True}
