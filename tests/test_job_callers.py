"""A job called from Python behaves as its command, whatever the caller.

The job runs in a process of its own, and the callers it meets are not the
shell a command meets: a daemon started without its standard streams, a
scheduler's thread that blocks signals, an embedded or other interpreter, a
package found through ``sys.path``, a working folder holding a package of
the same name, a home whose file system keeps no locks, two jobs from two
threads.  Each caller is a small script."""
from __future__ import annotations

import os
import re
import shutil
import signal
import site
import subprocess
import sys
import textwrap
import time

import pytest

import quorvel

LATEST = "20240628"
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(quorvel.__file__)))


@pytest.fixture
def caller(sqlite_market, tmp_path, python_env, spawn):
    """caller(script, *args, shell="", site_code=None, interpreter=..., env=...,
    cwd=...): runs ``script`` with this interpreter in a home holding a copy
    of the tiny market; ``shell`` is a redirection of the caller's standard
    streams (``>&- 2>&-``), ``site_code`` a sitecustomize module every
    process of the job imports.  An ``interpreter`` ending with ``-c`` is
    given the script's text: its sys.path then starts with "", the working
    folder, as the interactive interpreter's does.  The caller's result goes
    to the file named by its last argument (``said``).  Gives (Child, home,
    said path)."""
    source, manifest = sqlite_market
    home = tmp_path / "home"
    shutil.copytree(source / "db_logs", home / "db_logs")
    shutil.copy(source / "market.db", home / "market.db")
    said = tmp_path / "said"

    def start(script, *args, shell="", site_code=None, interpreter=(sys.executable,), env=None, cwd=None):
        environment = dict(env if env is not None else python_env, QUORVEL_HOME=str(home),
                           QUORVEL_DB_URL=f"sqlite:///{home}/market.db", QUORVEL_LATEST_TRADE_DAY=LATEST,
                           QUORVEL_START_DATE=manifest["start_date"], MPLBACKEND="Agg")
        if site_code:
            folder = tmp_path / "site"
            folder.mkdir()
            (folder / "sitecustomize.py").write_text(textwrap.dedent(site_code), encoding="utf-8")
            environment["PYTHONPATH"] = os.pathsep.join(filter(None, [str(folder), environment.get("PYTHONPATH")]))
        script = textwrap.dedent(script)
        if interpreter[-1] != "-c":
            # A script of its own folder, as a scheduler's would be.
            path = tmp_path / "caller" / "script.py"
            path.parent.mkdir(exist_ok=True)
            path.write_text(script, encoding="utf-8")
            script = str(path)
        command = [*interpreter, script, *args, str(said)]
        if shell:
            command = ["sh", "-c", f'exec "$@" {shell}', "sh", *command]
        return spawn(command, env=environment, cwd=cwd or home), home, said

    return start


def _said(path) -> str:
    return path.read_text(encoding="utf-8") if path.exists() else ""


# Calls the job argv[1] and writes how the call ended into argv[-1]: "done",
# "stop: <line>", "failure: <type>: <text>".
CALL = """
    import sys
    {before}
    from quorvel import __main__ as launcher
    from quorvel.utils.errors import JobStop

    def call(name):
        try:
            getattr(launcher, name)()
            return "done"
        except JobStop as stop:
            return f"stop: {stop}"
        except Exception as exc:
            return f"failure: {type(exc).__name__}: {exc}"

    said = call(sys.argv[1])
    with open(sys.argv[-1], "w", encoding="utf-8") as out:
        out.write(said)
"""

# The caller's stdout closed before it started; a file of its own then
# takes descriptor 1 (as a database connection's socket would).
FILE_ON_STDOUT = """
    import os
    held = os.open(os.path.join(os.environ["QUORVEL_HOME"], "held"), os.O_WRONLY | os.O_CREAT, 0o600)
    assert held == 1, held
"""

# The job writes 70 kB to its standard error, more than a pipe holds.
LOUD_JOB = """
    import sys
    if "dbtest" in sys.argv:
        from quorvel.dataManagement import tabulon
        tabulon.test = lambda: print("x" * 70000, file=sys.stderr, flush=True)
"""

SIGCHLD_LINE = ("stop: SIGCHLD is ignored in this process, so its child processes cannot be waited for; "
                "give SIGCHLD its default action before the job (signal.signal(signal.SIGCHLD, signal.SIG_DFL))")


@pytest.mark.slow
@pytest.mark.parametrize("job, shell, before, site_code, said", [
    # Started without its standard streams: the job's are os.devnull, and
    # its report is never mistaken for them.
    ("publish", ">&- 2>&-", "", None, "done"),
    ("dbtest", "<&- >&-", "", None, "done"),
    ("dbtest", ">&- 2>&-", "", LOUD_JOB, "done"),
    ("dbtest", ">&-", FILE_ON_STDOUT, None, "done"),
    # Done means the job said so.
    ("dbtest", "", "sys.executable = '/bin/true'",
     None, "failure: RuntimeError: the job dbtest ended without saying it was done (status 0); sys.executable "
           "(/bin/true) runs no quorvel job"),
    ("dbtest", "", "sys.executable = ''",
     None, "stop: the job dbtest's process (sys.executable '') could not be started: Permission denied"),
    ("dbtest", "", "import signal; signal.signal(signal.SIGCHLD, signal.SIG_IGN)", None, SIGCHLD_LINE),
    ("publish", "", "import ctypes, signal; ctypes.CDLL(None).signal(signal.SIGCHLD, ctypes.c_void_p(1))",
     None, SIGCHLD_LINE),
    # A standard output whose reader left (| true): the command's status 1.
    ("dbtest", "", "import os; r, w = os.pipe(); os.close(r); os.dup2(w, 1)",
     None, "stop: the standard output cannot be written: [Errno 32] Broken pipe"),
], ids=["publish-closed-out-err", "dbtest-closed-in-out", "dbtest-70kB-closed-out-err", "dbtest-file-on-fd-1",
        "not-python", "empty-executable", "sigchld-ignored", "sigchld-ignored-by-c", "broken-stdout"])
def test_a_call_ends_as_the_job_did(caller, job, shell, before, site_code, said):
    child, home, said_path = caller(CALL.replace("{before}", before), job, shell=shell, site_code=site_code)
    status = child.wait(180)
    assert (status, _said(said_path)) == (0, said), child.err[-3000:]
    assert "Traceback" not in child.err, child.err[-3000:]
    published = home / "strategy_logs" / f"{LATEST}_strategylog.json"
    assert published.is_file() == (job == "publish" and said == "done")
    if before == FILE_ON_STDOUT:
        assert (home / "held").read_bytes() == b""   # the caller's file is its own


# A broken package of the name quorvel, in a folder of its own.
SHADOW = "raise SystemExit('the wrong quorvel was imported')\n"


def _shadowing_folder(tmp_path):
    folder = tmp_path / "shadow"
    (folder / "quorvel").mkdir(parents=True)
    (folder / "quorvel" / "__init__.py").write_text(SHADOW, encoding="utf-8")
    return folder


def _installed_in(folder):
    """A site-packages folder of the test's own holding the package under
    test and, beside it, what this session's site-packages hold (its
    dependencies)."""
    folder.mkdir()
    for source in site.getsitepackages():
        for name in os.listdir(source):
            if not name.startswith("quorvel") and not os.path.lexists(folder / name):
                (folder / name).symlink_to(os.path.join(source, name))
    (folder / "quorvel").symlink_to(os.path.dirname(os.path.abspath(quorvel.__file__)))
    return folder


THROUGH_PATH = "sys.path[:0] = " + repr([PACKAGE_ROOT, *site.getsitepackages()])
BASE_PYTHON = (getattr(sys, "_base_executable", sys.executable),)


@pytest.mark.parametrize("interpreter, before, pythonpath, in_shadow", [
    # Found through sys.path by an interpreter that has it not installed.
    (BASE_PYTHON, THROUGH_PATH, None, False),
    # A working folder holding a package of the same name.
    ((sys.executable,), "", "as set", True),
    # A caller started with -E, whose job ignores PYTHONPATH as the caller does.
    ((sys.executable, "-E"), THROUGH_PATH, "shadow", False),
    # After the import, the caller puts a folder holding a package of the
    # same name first.
    ((sys.executable,), "import quorvel; sys.path.insert(0, {shadow})", "as set", False),
    # After the import, the caller drops the site-packages folder it found
    # the package in, with its dependencies.
    (BASE_PYTHON, "sys.path.append({site}); import quorvel; sys.path.remove({site})", None, False),
    # After importing the launcher, the caller puts first a folder holding a
    # module of the standard library's name.
    ((sys.executable,), "import quorvel.__main__; sys.path.insert(0, {argparse})", "as set", False),
], ids=["sys.path", "working-folder", "-E", "shadow-put-first", "folder-dropped", "argparse-put-first"])
def test_the_job_runs_the_package_the_caller_imported(caller, tmp_path, python_env, interpreter, before,
                                                      pythonpath, in_shadow):
    shadow = _shadowing_folder(tmp_path)
    (tmp_path / "std" / "argparse.py").parent.mkdir()
    (tmp_path / "std" / "argparse.py").write_text("raise ImportError('the wrong argparse was imported')\n",
                                                  encoding="utf-8")
    env = {name: value for name, value in python_env.items() if name != "PYTHONPATH"}
    if pythonpath:
        env["PYTHONPATH"] = python_env["PYTHONPATH"] if pythonpath == "as set" else str(shadow)
    if "{site}" in before:
        before = before.replace("{site}", repr(str(_installed_in(tmp_path / "site-packages"))))
    before = before.replace("{shadow}", repr(str(shadow))).replace("{argparse}", repr(str(tmp_path / "std")))
    child, home, said = caller(CALL.replace("{before}", before), "dbtest", interpreter=interpreter, env=env,
                               cwd=shadow if in_shadow else None)
    assert (child.wait(120), _said(said)) == (0, "done"), child.err[-3000:]
    assert not re.search("wrong (quorvel|argparse)", child.err), child.err[-3000:]


# A package of the name quorvel that leaves a mark and exits with status 7.
MARKING = "open({marker!r}, 'w').close()\nraise SystemExit(7)\n"


@pytest.mark.parametrize("interpreter, before, pythonpath", [
    # "" on sys.path (python -c, the interactive interpreter): the working
    # folder, which the caller then leaves for one holding quorvel/.
    ((sys.executable, "-c"), "", True),
    # A relative entry, "lib" in the starting folder (a link to the package's
    # root), whose name the folder moved to also holds.
    ((sys.executable,), "sys.path.insert(0, 'lib')", False),
    # The package imported in a working folder removed by then, where ""
    # named nothing: nor does it in the folder moved to.
    ((sys.executable, "-c"), "import os; os.chdir({gone}); os.rmdir({gone})", True),
], ids=["empty-entry", "relative-entry", "removed-folder"])
def test_the_job_runs_the_package_the_caller_imported_after_a_chdir(caller, tmp_path, python_env, interpreter,
                                                                    before, pythonpath):
    marker = tmp_path / "marked"
    other = tmp_path / "other"
    for package in (other / "quorvel", other / "lib" / "quorvel"):
        package.mkdir(parents=True)
        (package / "__init__.py").write_text(MARKING.format(marker=str(marker)), encoding="utf-8")
    start = tmp_path / "start"
    start.mkdir()
    (start / "lib").symlink_to(PACKAGE_ROOT)
    env = dict(python_env)
    if not pythonpath:
        env["PYTHONPATH"] = os.pathsep.join(entry for entry in env["PYTHONPATH"].split(os.pathsep)
                                            if entry != PACKAGE_ROOT)
    gone = tmp_path / "gone"
    gone.mkdir()
    before = before.replace("{gone}", repr(str(gone)))
    moved = "; ".join(filter(None, [before, f"import os, quorvel.__main__; os.chdir({str(other)!r})"]))
    child, home, said = caller(CALL.replace("{before}", moved), "dbtest", interpreter=interpreter, env=env,
                               cwd=start)
    assert (child.wait(120), _said(said)) == (0, "done"), child.err[-3000:]
    assert not marker.exists()


# Calls dbtest() and main(["dbtest"]) with sys.path extended by argv[1:-1]
# (after the standard library), and writes what each gave or raised.
AFTER_THE_STANDARD_LIBRARY = """
    import sys
    sys.path += sys.argv[1:-1]
    from quorvel import __main__ as launcher

    said = []
    for call in (launcher.dbtest, lambda: launcher.main(["dbtest"])):
        try:
            said.append(repr(call()))
        except Exception as exc:
            said.append(f"failure: {type(exc).__name__}: {exc}")
    with open(sys.argv[-1], "w", encoding="utf-8") as out:
        out.write(" ".join(said))
"""


def test_the_job_searches_the_standard_library_first_as_its_caller(caller, tmp_path, python_env, spawn,
                                                                   sqlite_market):
    """A module of a standard library's name beside the package (the index's
    argparse distribution installs argparse.py into site-packages), in a
    folder the caller searches after the standard library: the calls print
    what the command prints, none imports that module."""
    beside = tmp_path / "beside"
    beside.mkdir()
    (beside / "quorvel").symlink_to(os.path.dirname(os.path.abspath(quorvel.__file__)))
    (beside / "argparse.py").write_text("raise ImportError('the argparse beside the package was imported')\n",
                                        encoding="utf-8")
    env = {name: value for name, value in python_env.items() if name != "PYTHONPATH"}
    child, home, said = caller(AFTER_THE_STANDARD_LIBRARY, str(beside), *site.getsitepackages(),
                               interpreter=(sys.executable, "-S"), env=env)
    assert (child.wait(120), _said(said)) == (0, "None 0"), child.err[-3000:]
    assert "argparse beside" not in child.err, child.err[-3000:]
    # The command, with the same settings, prints what each call printed
    # (but the time it took).
    manifest = sqlite_market[1]
    command = spawn([sys.executable, "-m", "quorvel", "dbtest"], cwd=home, env=dict(
        python_env, QUORVEL_HOME=str(home), QUORVEL_DB_URL=f"sqlite:///{home}/market.db",
        QUORVEL_LATEST_TRADE_DAY=LATEST, QUORVEL_START_DATE=manifest["start_date"], MPLBACKEND="Agg"))
    assert command.wait(120) == 0, command.err[-3000:]
    printed = [[line for line in out.splitlines() if not line.startswith("time cost")]
               for out in (child.out, command.out)]
    assert printed[1] and printed[0] == printed[1] * 2, (child.out, command.out)


# Keeps the Popen of each job's process in "started" and prints its number
# as it starts: "job <pid>".
JOB_PID = """
    import subprocess

    started = []

    class Popen(subprocess.Popen):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            started.append(self)
            print("job", self.pid, flush=True)

    subprocess.Popen = Popen
"""

# A scheduler's thread that blocks SIGINT and SIGTERM calls publish().
BLOCKING_THREAD = JOB_PID + """
    import signal, threading
    from quorvel.__main__ import publish

    def job():
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
        publish()

    thread = threading.Thread(target=job)
    thread.start()
    thread.join()
"""

# A caller that ignores SIGINT (started in the background by a script) and
# ends on SIGTERM with SystemExit; writes how its job's process ended.
IGNORING_SIGINT = JOB_PID + """
    import signal, sys
    from quorvel.__main__ import publish

    def ended(signum, frame):
        raise SystemExit(143)

    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, ended)
    try:
        publish()
    finally:
        with open(sys.argv[-1], "w") as out:
            out.write(f"job status {started[0].returncode}")
"""

# A scheduler calls publish() and goes on with its next job whatever the
# failure of this one; writes what the call raised, then "went on".
SCHEDULER = JOB_PID + """
    import sys
    from quorvel.__main__ import publish

    said = []
    try:
        publish()
    except Exception as exc:
        said.append(f"{type(exc).__name__}: {exc}")
    said.append("went on")
    with open(sys.argv[-1], "w") as out:
        out.write("\\n".join(said))
"""

def _images(home) -> list:
    folder = home / "images"
    return sorted(os.listdir(folder)) if folder.is_dir() else []


def _wait_for_browser(child, tmp) -> None:
    """Waits till the job's browser runs: its folder is in ``tmp``, the run's TMPDIR."""
    deadline = time.monotonic() + 120
    while not any(name.startswith("quorvel-browser-") for name in os.listdir(tmp)):
        assert child.poll() is None and time.monotonic() < deadline, child.err[-3000:]
        time.sleep(0.05)


def _stat(pid) -> list:
    """The state and the parent's number of the process ``pid``."""
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[:2]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
@pytest.mark.parametrize("how", ["blocked signals, caller killed", "SIGINT ignored, caller ended"])
def test_the_jobs_process_ends_with_its_caller_whatever_its_signals(caller, python_env, short_tmp,
                                                                     running_processes, process_alive, how):
    """Once the browser runs (its folder exists), the caller goes: its job's
    process goes within seconds, before the day is published, then the
    workers, the browser's processes and its folder; and a caller's Ctrl-C
    reaches a job whose caller ignored it."""
    env = dict(python_env, TMPDIR=str(short_tmp))
    script = BLOCKING_THREAD if how.startswith("blocked") else IGNORING_SIGINT
    child, home, said = caller(script, env=env)
    job = int(child.line("job ", timeout=120).split()[1])
    _wait_for_browser(child, short_tmp)
    if how.startswith("blocked"):
        child.send_signal(signal.SIGKILL)
        assert child.wait(60) == -signal.SIGKILL
    else:
        child.send_signal(signal.SIGTERM)
        assert child.wait(60) == 143, child.err[-3000:]
        # Ended by the caller's Ctrl-C, not by the kill that follows a job deaf to it.
        assert _said(said) == f"job status {-signal.SIGINT}", child.err[-3000:]
    # The job ends as it closes its browser, whose watcher takes a fraction
    # of a second (10 s at most) to remove the browser's folder.
    deadline = time.monotonic() + 15
    while process_alive(job) and time.monotonic() < deadline:
        time.sleep(0.1)
    images = _images(home)
    assert not process_alive(job), f"the job's process outlived its caller by 15 s\n{child.err[-3000:]}"
    assert len(images) < 26, images   # not the whole day's
    deadline = time.monotonic() + 60
    while (process_alive(job) or running_processes(str(short_tmp)) or os.listdir(short_tmp)) \
            and time.monotonic() < deadline:
        time.sleep(0.2)
    assert not process_alive(job) and running_processes(str(short_tmp)) == [] and os.listdir(short_tmp) == []
    assert _images(home) == images


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_a_job_ended_by_a_signal_its_caller_did_not_receive_fails_the_call(caller, python_env, short_tmp):
    """Ctrl-C sent to the job's process alone (``kill -INT``) while its
    browser runs: the call fails in one line, and the caller, which was not
    interrupted, goes on."""
    child, home, said = caller(SCHEDULER, env=dict(python_env, TMPDIR=str(short_tmp)))
    job = int(child.line("job ", timeout=120).split()[1])
    _wait_for_browser(child, short_tmp)
    # The caller, stopped, cannot reap its job meanwhile: the number stays the job's.
    child.send_signal(signal.SIGSTOP)
    try:
        deadline = time.monotonic() + 30
        while _stat(child.pid)[0] != "T":
            assert time.monotonic() < deadline, "the caller did not stop"
            time.sleep(0.01)
        assert _stat(job)[1] == str(child.pid), child.err[-3000:]
        os.kill(job, signal.SIGINT)
    finally:
        child.send_signal(signal.SIGCONT)
    assert child.wait(60) == 0, child.err[-3000:]
    assert _said(said) == ("RuntimeError: the job publish was ended by SIGINT; what it said is on the standard "
                           "error above\nwent on"), child.err[-3000:]


class _Unkillable:
    """A job's process that outlives even SIGKILL (stuck on a hung file
    system): each bounded wait runs out, and an unbounded one would never
    return."""
    pid = 12345
    returncode = None

    def __init__(self):
        self.waits = []

    def wait(self, timeout=None):
        self.waits.append(timeout)
        assert timeout is not None, "an unbounded wait for a process that never ends"
        raise subprocess.TimeoutExpired("job", timeout)


def test_a_job_process_that_outlives_its_kill_is_left_after_a_bounded_wait(monkeypatch):
    from quorvel import _glue, __main__ as launcher

    sent = []
    monkeypatch.setattr(_glue, "signal_child", lambda pid, signum: sent.append((pid, signum)) or True)
    child = _Unkillable()
    launcher._end(child)
    assert sent == [(12345, signal.SIGINT), (12345, signal.SIGKILL)]
    assert child.waits == [launcher._END_SECONDS, launcher._KILLED_SECONDS] and launcher._KILLED_SECONDS <= 10


README = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")


def test_the_readmes_pgrep_finds_a_job_called_from_python_and_the_console_script(caller, tmp_path, spawn):
    """The README's ``pgrep -f`` pattern finds the job called from Python and
    a console script quorvel-publish as cron runs it (its interpreter's
    command line names the script's path); not another job's script."""
    with open(README, encoding="utf-8") as readme:
        pattern = re.search(r'`pgrep -f "([^"]+)"`', readme.read()).group(1)
    scripts = {}
    for name in ("quorvel-publish", "quorvel-dbtest"):
        script = tmp_path / "bin" / name   # stands in for the console script, waiting
        script.parent.mkdir(exist_ok=True)
        script.write_text(f"#!{sys.executable}\nimport time\ntime.sleep(300)\n", encoding="utf-8")
        script.chmod(0o755)
        scripts[name] = str(spawn([str(script)]).pid)
    child, home, said = caller(SCHEDULER)
    job = child.line("job ", timeout=120).split()[1]
    found = subprocess.run(["pgrep", "-f", pattern], capture_output=True, text=True, timeout=60)
    assert [pid in found.stdout.split() for pid in (job, scripts["quorvel-publish"], scripts["quorvel-dbtest"])] \
        == [True, True, False], (pattern, found, child.err[-3000:])
    child.send_signal(signal.SIGINT)
    child.wait(60)


# The job's file system keeps no locks (as some network file systems).
NO_LOCKS = """
    import errno, fcntl, os

    def flock(fd, operation):
        raise OSError(errno.ENOLCK, os.strerror(errno.ENOLCK))

    fcntl.flock = flock
"""

# Two scheduler threads: publish() and, once it has started, dbtest().
TWO_THREADS = """
    import sys, threading, time
    from quorvel import __main__ as launcher
    from quorvel.utils.errors import JobStop

    said = {}

    def call(name):
        try:
            getattr(launcher, name)()
            said[name] = "done"
        except JobStop as stop:
            said[name] = f"stop: {stop}"

    publishing = threading.Thread(target=call, args=("publish",))
    publishing.start()
    time.sleep(1)
    call("dbtest")
    publishing.join(240)
    with open(sys.argv[-1], "w") as out:
        out.write(" ".join(f"{name} {said.get(name)}" for name in ("publish", "dbtest")))
"""


@pytest.mark.slow
@pytest.mark.parametrize("script, site_code", [(CALL.replace("{before}", ""), NO_LOCKS), (TWO_THREADS, None)],
                         ids=["home-without-locks", "two-jobs-from-two-threads"])
def test_a_home_without_locks_and_two_jobs_at_once_publish(caller, script, site_code):
    args = ("publish",) if site_code else ()
    child, home, said = caller(script, *args, site_code=site_code)
    assert child.wait(240) == 0, child.err[-3000:]
    assert _said(said) == ("done" if site_code else "publish done dbtest done"), child.err[-3000:]
    assert len(os.listdir(home / "images")) == 26
    warnings = [line for line in child.err.splitlines() if "keeps no locks" in line]
    assert len(warnings) == (1 if site_code else 0), child.err[-3000:]
    if site_code:
        assert warnings[0].endswith(f"the file system of {home} (QUORVEL_HOME) keeps no locks (No locks "
                                    "available): two runs writing there at once are not kept apart")
