"""A process of the run that the kernel kills for the memory limit of its
cgroup (``docker run --memory``, a Kubernetes limit): the run stops in one
line naming what ended and how, and that the cgroup counted an out-of-memory
kill meanwhile (a count any process of the group raises, so never named as
the cause), with no traceback, and nothing of it is left.

Each run here is in a memory cgroup of its test's own (``memory_cgroup``).
At a chosen moment a hook inside the run makes one of its processes the one
the kernel prefers to kill (``oom_score_adj``), drops the cgroup's limit to
what the cgroup holds then and a margin more, and takes more than that
margin: the kernel kills that process, and no other.  The run reads the
count of such kills in its own cgroup (cgroup v1 counts a kill only in the
killed process's group), so a caller shares the cgroup with its job."""
from __future__ import annotations

import os
import pathlib
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import Cgroup, fresh_python_env

# --------------------------------------------------------------------------- a memory cgroup of the test's own

class MemoryCgroup(Cgroup):
    """A memory cgroup of the test's own (Cgroup), that never swaps, without
    a limit until a hook sets one: ``env`` tells the hooks where it is
    (QUORVEL_TEST_MEMORY), ``kills()`` is its count of out-of-memory kills,
    ``left()`` what is still in it."""

    def __init__(self):
        super().__init__("memory")
        self.env = {"QUORVEL_TEST_MEMORY": self.cgroup}
        # Swapped out, the memory past the limit would not get the process killed.
        for name, value in (("memory.swappiness", "0"), ("memory.swap.max", "0")):   # v1, v2
            if os.path.exists(os.path.join(self.cgroup, name)):
                with open(os.path.join(self.cgroup, name), "w") as setting:
                    setting.write(value)

    def kills(self) -> int:
        for name in ("memory.oom_control", "memory.events"):   # v1, v2
            path = os.path.join(self.cgroup, name)
            if os.path.exists(path):
                with open(path) as counts:
                    return int(dict(line.split() for line in counts)["oom_kill"])
        raise AssertionError(f"{self.cgroup} counts no out-of-memory kills")

    def left(self, seconds: float = 3.0) -> list:
        """What is still in the cgroup ``seconds`` at the most from now."""
        deadline = time.monotonic() + seconds
        while self.members() and time.monotonic() < deadline:
            time.sleep(0.1)
        return self.members()


@pytest.fixture
def memory_cgroup():
    """A memory cgroup of the test's own (MemoryCgroup), removed with what is
    left in it however the test ends; the test is skipped where none can be
    made (no memory controller, or no right to make a group)."""
    try:
        cgroup = MemoryCgroup()
    except LookupError as exc:
        pytest.skip(f"no memory cgroup can be made here ({exc})")
    try:
        yield cgroup
    finally:
        cgroup.close()


# exceed(), for a sitecustomize module of a run in a memory_cgroup: once in
# the run, this process becomes the one the kernel kills first, the cgroup's
# limit drops to what the cgroup holds now and MARGIN more (room for the rest
# of the run, whose forked workers grow as they copy what they write), and
# the process takes more than the limit.
EXCEED = textwrap.dedent("""
    import os

    MARGIN = 1 << 30
    CHUNK = 16 << 20

    def exceed():
        folder = os.environ["QUORVEL_TEST_MEMORY"]
        try:
            os.close(os.open(os.path.join(os.environ["QUORVEL_HOME"], "exceeded"), os.O_CREAT | os.O_EXCL))
        except FileExistsError:
            return
        v1 = os.path.exists(os.path.join(folder, "memory.limit_in_bytes"))
        with open("/proc/self/oom_score_adj", "w") as adjust:
            adjust.write("1000")
        with open(os.path.join(folder, "memory.usage_in_bytes" if v1 else "memory.current")) as usage:
            limit = int(usage.read()) + MARGIN
        with open(os.path.join(folder, "memory.limit_in_bytes" if v1 else "memory.max"), "w") as cap:
            cap.write(str(limit))
        held = [b"x" * CHUNK for _ in range(limit // CHUNK + 1)]
        os.write(2, b"the memory limit killed nothing\\n")
        os._exit(99)
""")

# The hook QUORVEL_TEST_EXCEED names: exceed() as a worker of the first
# builder's pool (getStockProperty) takes its first stock, as the first
# figure (a worker's) is drawn, or as the job dbtest called from Python reads
# the market.
HOOKS = EXCEED + textwrap.dedent("""
    import sys

    def before(owner, name):
        real = getattr(owner, name)

        def hooked(*args, **kwargs):
            exceed()
            return real(*args, **kwargs)

        setattr(owner, name, hooked)

    kind = os.environ.get("QUORVEL_TEST_EXCEED")
    if kind == "pool worker" and sys.argv[1:] == ["publish"]:
        from quorvel.tradeStrategy import selvane
        before(selvane.publishStrategy, "stockSingleStockProperty")
    elif kind == "figure worker" and sys.argv[1:] == ["publish"]:
        from quorvel.tradeStrategy import selvane
        before(selvane.visualStock, "plotTop10UpLimit")
    elif kind == "job" and sys.argv[1:3] == ["quorvel", "dbtest"]:
        from quorvel.dataManagement import tabulon
        before(tabulon, "test")
""")

# A caller of dbtest() in the job's cgroup: its failure as its last line.
CALLER = textwrap.dedent("""
    import sys
    from quorvel.__main__ import dbtest

    try:
        dbtest()
    except RuntimeError as exc:
        sys.exit(f"RuntimeError: {exc}")
""")

LATEST = "20240628"
# Beside how a process of the run ended: what the group's count of
# out-of-memory kills showed, which a neighbour in the group raises too.
SEEN = "the memory cgroup counted an out-of-memory kill meanwhile"


def _hooked_home(sqlite_market, tmp_path, python_env, short_tmp, hooks, **settings):
    """A home of the tiny market's own (its database copied in) and the
    settings of a run there whose sitecustomize module is `hooks`."""
    source, manifest = sqlite_market
    home = tmp_path / "home"
    shutil.copytree(source / "db_logs", home / "db_logs")
    shutil.copy(source / "market.db", home / "market.db")
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(hooks, encoding="utf-8")
    env = dict(python_env, QUORVEL_HOME=str(home), QUORVEL_DB_URL=f"sqlite:///{home}/market.db",
               QUORVEL_LATEST_TRADE_DAY=LATEST, QUORVEL_START_DATE=manifest["start_date"], MPLBACKEND="Agg",
               TMPDIR=str(short_tmp), **settings)
    env["PYTHONPATH"] = os.pathsep.join([str(site), env["PYTHONPATH"]])
    return home, env


@pytest.mark.parametrize("args, kind, said", [
    (("-m", "quorvel", "publish"), "pool worker",
     "quorvel: getStockProperty: a worker process died before the pool's tasks were done; " + SEEN
     + "; the builder's worker processes were ended"),
    (("-m", "quorvel", "publish"), "figure worker",
     "quorvel: the worker process drawing plotTop10UpLimit() was killed by signal 9; " + SEEN),
    (("-c", CALLER), "job",
     "RuntimeError: the job dbtest was ended by SIGKILL; " + SEEN + "; what it said is on the standard error above"),
], ids=["pool-worker", "figure-worker", "job-called-from-python"])
def test_a_process_killed_for_the_memory_limit_is_named_so(memory_cgroup, sqlite_market, python_env, short_tmp,
                                                          tmp_path, spawn, args, kind, said):
    home, env = _hooked_home(sqlite_market, tmp_path, python_env, short_tmp, HOOKS, QUORVEL_FIGURE_WORKERS="2",
                             QUORVEL_TEST_EXCEED=kind, **memory_cgroup.env)
    child = spawn(memory_cgroup.command([sys.executable, *args]), env=env, cwd=home)
    status = child.wait(300)
    assert (status, child.err.rstrip("\n").splitlines()[-1:]) == (1, [said]), child.err[-3000:]
    assert "Traceback" not in child.err, child.err[-3000:]
    assert memory_cgroup.kills() == 1
    assert memory_cgroup.left() == [] and os.listdir(short_tmp) == []


# The browser's part: as the chart is about to be photographed, Chromium's
# process becomes the one the kernel prefers to kill, the limit drops to what
# the cgroup holds and a little more, and the run takes more than that: the
# kernel kills Chromium to make room.  The limit is then lifted, and the run
# goes on to the snapshot.  With QUORVEL_TEST_NEIGHBOUR, a neighbour in the
# cgroup, the kernel's first choice, takes more than that and is killed
# instead; then Chromium is killed by hand.
BROWSER = textwrap.dedent("""
    import os, signal, subprocess, sys

    if sys.argv[-1:] == ["publish"] or sys.argv[1:3] == ["quorvel", "publish"]:
        from quorvel.tradeStrategy import selvane

        real = selvane.make_snapshot

        def write(path, value):
            with open(path, "w") as setting:
                setting.write(value)

        def squeezed(*args, driver, **kwargs):
            neighbour = "QUORVEL_TEST_NEIGHBOUR" in os.environ
            folder = os.environ["QUORVEL_TEST_MEMORY"]
            v1 = os.path.exists(os.path.join(folder, "memory.limit_in_bytes"))
            limit = os.path.join(folder, "memory.limit_in_bytes" if v1 else "memory.max")
            listed = subprocess.run(["ps", "-o", "pid=,args=", "-s", str(driver.service.process.pid)],
                                    capture_output=True, text=True).stdout
            chromium = [int(pid) for pid, command in (line.split(None, 1) for line in listed.splitlines())
                        if command.startswith("/usr/lib/chromium/chromium ") and "--type=" not in command]
            for pid in [] if neighbour else chromium:
                write(f"/proc/{pid}/oom_score_adj", "1000")
            with open(os.path.join(folder, "memory.usage_in_bytes" if v1 else "memory.current")) as usage:
                write(limit, str(int(usage.read()) + (8 << 20)))
            taker = [sys.executable, "-S", "-c", "open('/proc/self/oom_score_adj', 'w').write('1000'); "
                     "held = [b'x' * (1 << 20) for _ in range(64)]"]
            taken = subprocess.run(taker).returncode if neighbour else len([b"x" * (1 << 20) for _ in range(64)])
            write(limit, "-1" if v1 else "max")
            if neighbour:
                assert taken == -signal.SIGKILL, taken
                for pid in chromium:
                    os.kill(pid, signal.SIGKILL)
            return real(*args, driver=driver, **kwargs)

        selvane.make_snapshot = squeezed
""")

CALLER_PUBLISH = textwrap.dedent("""
    import sys
    from quorvel.__main__ import publish
    from quorvel.utils.errors import JobStop

    try:
        publish()
    except (JobStop, RuntimeError) as exc:
        sys.exit(f"{type(exc).__name__}: {exc}")
""")


# Where the kernel kills the run's own process as well, the command has ended
# by SIGKILL, and publish() says so.
@pytest.mark.parametrize("args, start", [
    (("-m", "quorvel", "publish"), "quorvel: The "),
    (("-c", CALLER_PUBLISH), ("JobStop: The ", "RuntimeError: the job publish was ended by SIGKILL; ")),
], ids=["command", "publish-from-python"])
def test_chromium_killed_for_the_memory_limit_is_named_so(memory_cgroup, sqlite_market, python_env, short_tmp,
                                                         tmp_path, spawn, args, start):
    """The browser's processes killed for the memory limit while the run
    draws: one line naming what ended and the memory limit (from Python, the
    JobStop the caller catches), no traceback, nothing left."""
    home, env = _hooked_home(sqlite_market, tmp_path, python_env, short_tmp, BROWSER, **memory_cgroup.env)
    child = spawn(memory_cgroup.command([sys.executable, *args]), env=env, cwd=home)
    status = child.wait(300)
    last = child.err.rstrip("\n").splitlines()[-1:]
    assert "Traceback" not in child.err, child.err[-3000:]
    if status != -signal.SIGKILL:
        assert status == 1 and last[0].startswith(start) and SEEN in last[0], child.err[-3000:]
    assert memory_cgroup.kills() >= 1
    assert memory_cgroup.left() == [] and os.listdir(short_tmp) == []


def test_a_neighbours_out_of_memory_kill_is_not_named_as_the_cause(memory_cgroup, sqlite_market, python_env,
                                                                   short_tmp, tmp_path, spawn):
    """Chromium killed by hand after a neighbour in the cgroup was killed for
    the memory limit: the line says what ended and what the count showed,
    never that the kernel ended the browser for the memory limit."""
    home, env = _hooked_home(sqlite_market, tmp_path, python_env, short_tmp, BROWSER, QUORVEL_TEST_NEIGHBOUR="1",
                             **memory_cgroup.env)
    child = spawn(memory_cgroup.command([sys.executable, "-m", "quorvel", "publish"]), env=env, cwd=home)
    assert child.wait(300) == 1, child.err[-3000:]
    said = child.err.rstrip("\n").splitlines()
    assert [line for line in said if line.startswith("quorvel: ")] == said[-1:], said[-5:]
    # Chromium or, as it goes, its page's renderer.
    assert said[-1].startswith("quorvel: The ") and " (headless Chromium) has ended: " in said[-1], said[-1]
    assert said[-1].endswith("; " + SEEN), said[-1]
    assert "for the memory limit" not in said[-1] and "Traceback" not in child.err, child.err[-3000:]
    assert memory_cgroup.kills() >= 1   # the neighbour, and at times a process of the browser as it goes
    assert memory_cgroup.left() == [] and os.listdir(short_tmp) == []


def _tiny_home(sqlite_market, home: pathlib.Path, python_env, short_tmp):
    """A home for the tiny market's day and the settings of a run there."""
    source, manifest = sqlite_market
    shutil.copytree(source / "db_logs", home / "db_logs")
    return dict(python_env, QUORVEL_HOME=str(home), QUORVEL_DB_URL=f"sqlite:///{source}/market.db",
                QUORVEL_LATEST_TRADE_DAY=LATEST, QUORVEL_START_DATE=manifest["start_date"], MPLBACKEND="Agg",
                TMPDIR=str(short_tmp))


PUBLISH = [sys.executable, "-m", "quorvel", "publish"]


@pytest.fixture(scope="module")
def clean_home(sqlite_market, tmp_path_factory):
    """The home of the tiny market's day published without a limit, once for
    the tests that compare with it (they go to one worker)."""
    home = tmp_path_factory.mktemp("clean") / "home"
    env = _tiny_home(sqlite_market, home, fresh_python_env(), tmp_path_factory.mktemp("tmp"))
    done = subprocess.run(PUBLISH, env=env, cwd=home, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return home


@pytest.mark.slow
@pytest.mark.parametrize("megabytes", [250, 500, 700])
def test_a_run_under_a_memory_limit_ends_in_one_of_three_ways(memory_cgroup, sqlite_market, python_env, short_tmp,
                                                              tmp_path, spawn, clean_home, megabytes):
    """The tiny market under a memory limit: the day, one line naming what
    ended and the memory limit, or the kernel's SIGKILL of the command
    itself; no traceback, nothing left in the cgroup, no private folder; the
    next run without the limit publishes the day as a clean run does."""
    from tools.compare_logs import diff_images, diff_logs, load_log

    log = f"strategy_logs/{LATEST}_strategylog.json"
    home = tmp_path / "home"
    env = _tiny_home(sqlite_market, home, python_env, short_tmp)
    v1 = os.path.exists(os.path.join(memory_cgroup.cgroup, "memory.limit_in_bytes"))
    limit = os.path.join(memory_cgroup.cgroup, "memory.limit_in_bytes" if v1 else "memory.max")
    with open(limit, "w") as cap:
        cap.write(str(megabytes << 20))
    child = spawn(memory_cgroup.command(PUBLISH), env=env, cwd=home)
    status = child.wait(300)
    said = child.err.rstrip("\n").splitlines()
    assert "Traceback" not in child.err, child.err[-3000:]
    if status == 1:
        assert [line for line in said if line.startswith("quorvel: ")] == said[-1:], said[-5:]
        assert SEEN in said[-1], said[-1]
    else:
        assert status in (0, -signal.SIGKILL), (status, child.err[-3000:])
    assert memory_cgroup.left() == [] and os.listdir(short_tmp) == []
    with open(limit, "w") as cap:
        cap.write("-1" if v1 else "max")
    assert spawn(PUBLISH, env=env, cwd=home).wait(300) == 0
    assert diff_logs(load_log(clean_home / log), load_log(home / log), ignore_img_dir=True, limit=10) == []
    assert diff_images(str(clean_home / "images"), str(home / "images"), limit=10) == []
    assert os.listdir(short_tmp) == []
