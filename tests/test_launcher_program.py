"""The launchers as programs and as calls: ``-h``/``--help`` says what a job
does and runs nothing, any other argument is refused (status 2); standard
error stands in for the stream it wraps, dropping only a write that fails
(status 1 at the end, from ``main`` as from the console script); one job at
a time in a process; a program started with SIGCHLD ignored publishes."""
from __future__ import annotations

import contextlib
import copy
import errno
import gc
import os
import pickle
import shutil
import sys
import textwrap

import pytest

from quorvel import __main__ as launcher
from quorvel.utils.errors import JobStop

JOBS = ("publish", "dbtest", "fetchtest", "backtest")
BIN = os.path.dirname(sys.executable)   # where the console scripts are installed
# Each entry: its command, its usage's program name, the job it runs (None:
# the one named on the command line).
ENTRIES = {"python -m quorvel": ([sys.executable, "-m", "quorvel"], "python -m quorvel", None)}
for _job in JOBS:
    ENTRIES[f"python -m quorvel {_job}"] = ([sys.executable, "-m", "quorvel", _job],
                                            f"python -m quorvel {_job}", _job)
    ENTRIES[f"quorvel-{_job}"] = ([os.path.join(BIN, f"quorvel-{_job}")], f"quorvel-{_job}", _job)


def _words(text: str) -> str:
    return " ".join(text.split())


def _run(spawn, tmp_path, python_env, args):
    """Runs ``args`` where a job that ran would leave a trace: a home and a
    SQLite database that do not exist (any job makes the home, or stops
    saying there is no market)."""
    home = tmp_path / "home"
    env = dict(python_env, QUORVEL_HOME=str(home), QUORVEL_DB_URL=f"sqlite:///{tmp_path}/none.db")
    child = spawn(args, env=env, cwd=tmp_path)
    status = child.wait(60)
    assert not home.exists() and not (tmp_path / "none.db").exists(), (child.out, child.err)
    return status, child.out, child.err


@pytest.mark.parametrize("flag", ["-h", "--help"])
@pytest.mark.parametrize("entry", list(ENTRIES))
def test_help_says_what_the_job_does_and_runs_nothing(spawn, tmp_path, python_env, entry, flag):
    args, prog, job = ENTRIES[entry]
    status, out, err = _run(spawn, tmp_path, python_env, args + [flag])
    assert (status, err) == (0, ""), (out, err)
    assert out.startswith(f"usage: {prog} [-h]"), out
    # Where the settings are listed, and what the job does and where its
    # output goes (its docstring), or the jobs to choose from.
    assert "the Settings table of the package's README" in _words(out), out
    if job is None:
        for name in JOBS:
            assert _words(launcher._JOBS[name].__doc__.splitlines()[0]) in _words(out), out
    else:
        assert _words(launcher._JOBS[job].__doc__) in _words(out), out


@pytest.mark.parametrize("args, status, said", [
    (["--help"], 0, "usage: python -m quorvel [-h]"),
    (["dbtest"], 1, "quorvel: no market database was found at "),
])
def test_the_command_works_from_the_checkout_root(spawn, tmp_path, args, status, said):
    """Where a user stands after the set-up: the checkout's sources never
    shadow the installed package."""
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = {name: value for name, value in os.environ.items() if name != "PYTHONPATH"}
    env.update(QUORVEL_HOME=str(tmp_path / "home"), QUORVEL_DB_URL=f"sqlite:///{tmp_path}/none.db")
    child = spawn([sys.executable, "-m", "quorvel", *args], env=env, cwd=repo)
    assert child.wait(60) == status, (child.out, child.err)
    assert (child.out + child.err).startswith(said), (child.out, child.err)


@pytest.mark.parametrize("entry, arguments, why", [
    ("python -m quorvel", [], "python -m quorvel: error: the following arguments are required: JOB"),
    ("python -m quorvel", ["nope"], "python -m quorvel: error: argument JOB: invalid choice: 'nope'"),
    ("python -m quorvel", ["--dry-run", "publish"], "python -m quorvel: error: unrecognized arguments: --dry-run"),
    ("python -m quorvel publish", ["--dry-run"], "python -m quorvel: error: unrecognized arguments: --dry-run"),
    ("python -m quorvel backtest", ["20240628"], "python -m quorvel: error: unrecognized arguments: 20240628"),
    ("quorvel-publish", ["--dry-run"], "quorvel-publish: error: unrecognized arguments: --dry-run"),
    ("quorvel-backtest", ["-x"], "quorvel-backtest: error: unrecognized arguments: -x"),
    ("quorvel-dbtest", ["--verbose"], "quorvel-dbtest: error: unrecognized arguments: --verbose"),
    ("quorvel-fetchtest", ["publish"], "quorvel-fetchtest: error: unrecognized arguments: publish"),
])
def test_any_other_argument_is_refused_in_status_2_running_nothing(spawn, tmp_path, python_env, entry,
                                                                     arguments, why):
    status, out, err = _run(spawn, tmp_path, python_env, ENTRIES[entry][0] + arguments)
    assert (status, out) == (2, ""), err
    usage, line = err.splitlines()
    assert usage.startswith("usage: ") and line.startswith(why), err


@pytest.mark.parametrize("argv, status, said", [
    (["--help"], 0, "usage: python -m quorvel [-h] JOB"),
    (["publish", "-h"], 0, "usage: python -m quorvel publish [-h]"),
    ([], 2, "error: the following arguments are required: JOB"),
    (["publish", "--dry-run"], 2, "error: unrecognized arguments: --dry-run"),
    (["nope"], 2, "error: argument JOB: invalid choice: 'nope'"),
])
def test_main_gives_the_status_of_the_arguments_and_runs_nothing(monkeypatch, capsys, argv, status, said):
    from quorvel.tradeStrategy import selvane

    ran = []
    monkeypatch.setattr(selvane, "getStrategyDataAndImg_new", lambda: ran.append(1))
    assert launcher.main(argv) == status     # no SystemExit out of main
    out, err = capsys.readouterr()
    assert said in (out if status == 0 else err)
    assert ran == []


# ----------------------------------------------------------------------------- standard error

def _full():
    return open("/dev/full", "w", buffering=1, encoding="utf-8")


def _reader_gone():
    read, write = os.pipe()
    os.close(read)
    return open(write, "w", buffering=1, encoding="utf-8")


def _descriptor_closed(tmp_path):
    # The stream never closes its number, which may soon be another file's.
    fd = os.open(tmp_path / "closed", os.O_WRONLY | os.O_CREAT)
    stream = open(fd, "w", buffering=1, encoding="utf-8", closefd=False)
    os.close(fd)
    return stream


@pytest.mark.parametrize("make, code", [
    (lambda tmp_path: _full(), errno.ENOSPC),
    (lambda tmp_path: _reader_gone(), errno.EPIPE),
    (_descriptor_closed, errno.EBADF),
])
def test_standard_error_drops_a_write_that_fails_and_remembers_it(tmp_path, make, code):
    stream = make(tmp_path)
    diagnostics = launcher._Diagnostics(stream)
    diagnostics.writelines(["progress\n", "warning\n"])
    print("a log line", file=diagnostics)
    print("more", file=diagnostics, flush=True)
    diagnostics.flush()
    assert diagnostics.lost.errno == code
    # The rest is the stream's own.
    fd = stream.fileno()
    assert (diagnostics.fileno(), diagnostics.isatty(), diagnostics.encoding, diagnostics.errors,
            diagnostics.closed, diagnostics.writable()) == (fd, False, "utf-8", "strict", False, True)
    double = copy.copy(diagnostics)
    assert isinstance(double, launcher._Diagnostics) and double.stream is stream
    double.write("dropped too\n")
    with pytest.raises(TypeError):   # as the stream it wraps
        pickle.dumps(diagnostics)
    with contextlib.suppress(OSError):   # what it still holds cannot be written
        stream.close()


def test_standard_error_writes_what_it_can_and_leaves_its_stream_open(tmp_path):
    stream = open(tmp_path / "err", "w", encoding="utf-8")
    diagnostics = launcher._Diagnostics(stream)
    diagnostics.writelines(["one\n", "two\n"])
    print("three", file=diagnostics)
    assert diagnostics.write("four\n") == 5
    copy.copy(diagnostics).write("five\n")
    diagnostics.close()
    del diagnostics
    gc.collect()
    assert not stream.closed   # the stream is its owner's, after a close or when the wrapper goes
    stream.close()
    assert (tmp_path / "err").read_text() == "one\ntwo\nthree\nfour\nfive\n"


# A caller's program whose job only writes to stderr and stdout; argv: the
# entry ("main": the job in a process of its own, "script": the console
# script, this process) and what stderr is ("/dev/full" or "a closed pipe").
# The job's process takes the stand-in from a sitecustomize module.
LOST_STDERR = textwrap.dedent("""
    import os, sys
    from quorvel.__main__ import main, publish

    entry, stderr = sys.argv[1:]
    if stderr == "a closed pipe":
        read, write = os.pipe()
        os.close(read)
        os.dup2(write, 2)
    else:
        os.dup2(os.open(stderr, os.O_WRONLY), 2)
    if entry == "main":
        print("status", main(["publish"]), flush=True)
        os._exit(0)   # the caller's own exit, whose stderr cannot be flushed, is not the launcher's
    sys.argv = ["quorvel-publish"]
    sys.exit(publish.script())
""")

WRITING_RUN = textwrap.dedent("""
    import sys
    from quorvel.tradeStrategy import selvane

    def run():
        print("a warning", file=sys.stderr, flush=True)
        print("done", flush=True)

    selvane.getStrategyDataAndImg_new = run
""")


@pytest.mark.parametrize("stderr", ["/dev/full", "a closed pipe"])
@pytest.mark.parametrize("entry", ["main", "script"])
def test_a_lost_standard_error_gives_status_1_from_main_as_from_the_program(market, python_env, tmp_path, spawn,
                                                                             entry, stderr):
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(WRITING_RUN, encoding="utf-8")
    env = dict(python_env, PYTHONPATH=os.pathsep.join([str(site), python_env["PYTHONPATH"]]))
    child = spawn([sys.executable, "-c", LOST_STDERR, entry, stderr], env=env, cwd=tmp_path)
    status = child.wait(120)
    if entry == "main":
        assert (status, child.out.splitlines()[-2:]) == (0, ["done", "status 1"]), child.out
    else:
        assert (status, child.out.splitlines()[-1:]) == (1, ["done"]), child.out


# ----------------------------------------------------------------------------- two jobs at once

# Two scheduler threads calling publish() at once; each says how its call
# ended, and whether a thread was still alive after the wait.
TWO_AT_ONCE = textwrap.dedent("""
    import sys, threading
    from quorvel.__main__ import publish
    from quorvel.utils.errors import JobStop

    together = threading.Barrier(2)
    said = {}

    def call(number):
        together.wait()
        try:
            publish()
            said[number] = "published"
        except JobStop as stop:
            said[number] = f"stopped: {stop}"

    threads = [threading.Thread(target=call, args=(number,)) for number in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(240)
    print("alive", [thread.is_alive() for thread in threads], flush=True)
    for number in sorted(said):
        print(said[number], flush=True)
""")

STOPPED = ("stopped: another publication run is working on {home} (QUORVEL_HOME), and one runs at a time on a "
           "home: start this one once it has ended")


def _private_home(tmp_path, quorvel_home):
    """A home holding the market's update logs, where a run writes its own logs and images."""
    home = tmp_path / "home"
    shutil.copytree(os.path.join(quorvel_home, "db_logs"), home / "db_logs")
    return home


@pytest.mark.slow
def test_two_publications_at_once_in_one_process_each_publishes_or_stops_in_one_line(
        market, python_env, tmp_path, quorvel_home, spawn):
    home = _private_home(tmp_path, quorvel_home)
    env = dict(python_env, QUORVEL_HOME=str(home), MPLBACKEND="Agg")
    child = spawn([sys.executable, "-c", TWO_AT_ONCE], env=env, cwd=tmp_path)
    status = child.wait(300)
    out, err = child.out, child.err
    assert status == 0 and "Traceback" not in err, (out, err[-3000:])
    alive, *said = out.splitlines()[-3:]
    assert alive == "alive [False, False]", out
    assert set(said) <= {"published", STOPPED.format(home=home)} and "published" in said, out
    assert os.listdir(home / "images"), err[-3000:]


# ----------------------------------------------------------------------------- SIGCHLD ignored

# Ignores SIGCHLD, as some callers (and their children, across exec) do,
# then becomes the command.
IGNORING_SIGCHLD = ("import os, signal, sys\n"
                    "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
                    "os.execv(sys.argv[1], sys.argv[1:])\n")


@pytest.mark.slow
@pytest.mark.parametrize("entry", ["python -m quorvel publish", "quorvel-publish"])
def test_a_program_started_with_sigchld_ignored_publishes(market, python_env, tmp_path, quorvel_home, spawn,
                                                          entry):
    home = _private_home(tmp_path, quorvel_home)
    env = dict(python_env, QUORVEL_HOME=str(home), MPLBACKEND="Agg", QUORVEL_FIGURE_WORKERS="2")
    child = spawn([sys.executable, "-c", IGNORING_SIGCHLD, *ENTRIES[entry][0]], env=env, cwd=tmp_path)
    assert child.wait(300) == 0, child.err[-3000:]
    day = market["latest_trade_day"]
    assert os.path.isfile(home / "strategy_logs" / f"{day}_strategylog.json")
    assert len([name for name in os.listdir(home / "images") if name.startswith(day)]) == 26
