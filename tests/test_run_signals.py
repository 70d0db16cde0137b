"""Ctrl-C while a builder's process pool starts: the run ends with
KeyboardInterrupt within seconds, and no worker process stays.  Ctrl-C or
SIGTERM whose exception is raised where Python drops it (a finalizer, a
weakref callback, a fork hook) still ends the publication run as the signal
says, and so does one that comes as a recorded call ends or as the
launchers' program exits.  A standard output that cannot be written ends the
program with status 1 and no traceback.  A job called from Python returns,
and leaves the caller's SIGINT handler, main thread, thread pools and atexit
callbacks as they were."""
from __future__ import annotations

import ctypes
import functools
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

from quorvel.tradeStrategy import selvane
from quorvel.utils import utils

WORKERS = 4

# A process-mode builder whose pool starts slowly: the caller takes a moment
# after each fork, so that a Ctrl-C can land inside the start.  Another
# thread runs meanwhile, as tqdm's monitor does in the publication run: the
# process can take the signal through it even while the starting thread holds
# it back.
BUILDER = textwrap.dedent("""
    import os, signal, sys, threading, time
    from quorvel.tradeStrategy import selvane

    signal.signal(signal.SIGINT, signal.default_int_handler)   # even if the test runner ignores it
    obj = selvane.publishStrategy(save_json=False)
    threading.Thread(target=time.sleep, args=(600,), daemon=True).start()
    real_fork = os.fork

    def slow_fork():
        pid = real_fork()
        if pid:
            print("forked", pid, flush=True)
            time.sleep(0.25)
        return pid

    os.fork = slow_fork
    print("Beginning", flush=True)
    obj.getStockWavePriceRatio(save_file=False, multi_type="process", workers=int(sys.argv[1]))
    print("done", flush=True)
""")


def lines(path: pathlib.Path) -> list:
    return path.read_text(encoding="utf-8", errors="replace").splitlines()


def wait_for(path: pathlib.Path, prefix: str, count: int, child, seconds: float = 60.0) -> None:
    """Waits until the file holds `count` lines starting with `prefix`."""
    deadline = time.monotonic() + seconds
    while sum(line.startswith(prefix) for line in lines(path)) < count:
        assert child.poll() is None, path.read_text(encoding="utf-8", errors="replace")
        assert time.monotonic() < deadline, f"no {count} lines {prefix!r} within {seconds} s"
        time.sleep(0.01)


def running(pid: int) -> bool:
    """True while the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in "ZX"
    except FileNotFoundError:
        return False


@pytest.mark.parametrize("after, count, delay", [
    ("Beginning", 1, 0.0),      # before the pool: the builder reads its bars
    ("forked", 1, 0.0),         # one worker forked, the others not yet
    ("forked", 2, 0.1),
    ("forked", WORKERS, 0.0),   # the last worker forked, the pool not yet told of it
])
def test_ctrl_c_around_a_pool_start_ends_the_run_and_its_workers(market, python_env, tmp_path,
                                                                 after, count, delay):
    out, err = tmp_path / "out", tmp_path / "err"
    with open(out, "wb") as out_file, open(err, "wb") as err_file:
        child = subprocess.Popen([sys.executable, "-c", BUILDER, str(WORKERS)], stdout=out_file,
                                 stderr=err_file, env=python_env, cwd=tmp_path, start_new_session=True)
    try:
        wait_for(out, after, count, child)
        time.sleep(delay)
        child.send_signal(signal.SIGINT)
        child.wait(timeout=30)   # the old fault: waiting for ever on workers that get no work
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    workers = [int(line.split()[1]) for line in lines(out) if line.startswith("forked")]
    if after == "forked":
        assert len(workers) == WORKERS   # the start is never cut in half
    deadline = time.monotonic() + 10
    while any(map(running, workers)) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(map(running, workers)), workers
    text = err.read_text()
    assert child.returncode == -signal.SIGINT and text.rstrip().endswith("KeyboardInterrupt"), text
    assert "done" not in lines(out)
    assert "Exception ignored" not in text


# --------------------------------------------------------------------------- signals whose exception got lost

# The publication run through its launcher, with a signal sent to the run's
# own process from a place where Python drops what the signal's handler
# raises there.  argv: home, signal, place, way, then (an exception raised
# right after the loss, or "-").
#   builder  the builders are stand-ins that print their name; the first loses the signal
#   figure   the day's builders are done (a finished log); the browser snapshot loses it
#   fork     the same; the first fork of a figure worker loses it (way: fork hook)
#   close    the log is drawn already; closing the browser loses it
#   after    the same; the run returns, then the launcher's job loses it
LOSING_RUN = textwrap.dedent("""
    import os, signal, sys, weakref
    from quorvel import __main__ as launcher
    from quorvel.tradeStrategy import selvane
    from quorvel.utils import utils
    from tools import sample_strategy_log as samples

    home, sig, place, way, then = sys.argv[1], getattr(signal, sys.argv[2]), *sys.argv[3:]
    utils.img_save_path_root = home + "/img/"
    utils.update_strategy_logs_dir = home + "/logs/"
    signal.signal(signal.SIGINT, signal.default_int_handler)   # even if the test runner ignores it

    def handled_here():
        pass

    def send(*_):
        os.kill(os.getpid(), sig)
        handled_here()      # the interpreter runs the signal's handler on entering a function

    def lose_signal():
        print("losing", flush=True)
        if way == "fork hook":  # called by the hook
            send()
        elif way == "finalizer":
            type("Dropped", (), {"__del__": send})()
        elif way == "weakref callback":
            thing = type("Thing", (), {})()
            ref = weakref.ref(thing, send)
            del thing
        if then != "-":
            raise KeyError(then)

    builders = {}       # stand-ins for the builders of publishStrategy, when place is "builder"
    for number, table in enumerate(selvane._publication):
        def builder(self, *args, _name=table["builder"], _values=table["values"], _first=number == 0,
                    **kwargs):
            print("builder", _name, flush=True)
            if _first:
                lose_signal()
            return (None,) * _values
        builders[table["builder"]] = builder

    class Finished:                      # the builders, done: the day's log is there
        def __init__(self, save_json=True):
            self.load_json_file = utils.update_strategy_logs_dir + "20240625_strategylog.json"
            log = samples.full_log()
            log["figured"] = place in ("close", "after")
            utils.dumpJsonToFile(self.load_json_file, log, "", False)

        def getStrategyDataAndImg(self):
            pass

    class Figures(selvane.visualStock):
        if place == "figure":
            def plotTradeDistributionLen(self):
                lose_signal()

        if place == "fork":
            def plotStrategyFigure(self, path):
                def once():
                    if not sent:
                        sent.append(True)
                        lose_signal()
                sent = []
                os.register_at_fork(after_in_parent=once)
                return super().plotStrategyFigure(path)

        if place == "close":
            def closeDriver(self):
                super().closeDriver()
                lose_signal()

    if place == "builder":
        # Set on the class itself: its __init__ finds its base by the class's
        # name in the module, so a subclass put in its place would recurse.
        for name, builder in builders.items():
            setattr(selvane.publishStrategy, name, builder)
    else:
        selvane.publishStrategy = Finished
    selvane.visualStock = Figures
    if place == "after":
        run = selvane.getStrategyDataAndImg_new

        def run_then_lose():
            run()
            lose_signal()
        selvane.getStrategyDataAndImg_new = run_then_lose
    sys.argv = ["quorvel-publish"]
    sys.exit(launcher.publish.script())
""")

INTERRUPTED, TERMINATED, KILLED_BY_SIGTERM = "KeyboardInterrupt", 128 + signal.SIGTERM, -signal.SIGTERM


@pytest.mark.parametrize("sig, place, way, then, ends", [
    ("SIGINT", "builder", "finalizer", "-", INTERRUPTED),
    ("SIGINT", "builder", "weakref callback", "__import__", INTERRUPTED),   # another error came out instead
    ("SIGTERM", "builder", "finalizer", "-", KILLED_BY_SIGTERM),   # no handler before the browser: the default
    ("SIGINT", "figure", "finalizer", "-", INTERRUPTED),
    ("SIGTERM", "figure", "finalizer", "-", TERMINATED),
    ("SIGTERM", "figure", "weakref callback", "__import__", TERMINATED),
    ("SIGTERM", "fork", "fork hook", "-", TERMINATED),
    ("SIGINT", "fork", "fork hook", "-", INTERRUPTED),   # held back over the fork, delivered after it
    ("SIGINT", "close", "finalizer", "-", INTERRUPTED),
    ("SIGINT", "after", "weakref callback", "-", INTERRUPTED),
])
def test_a_signal_whose_exception_was_lost_still_ends_the_run(market, python_env, tmp_path, short_tmp,
                                                              spawn, sig, place, way, then, ends,
                                                              running_processes):
    (tmp_path / "img").mkdir()
    (tmp_path / "logs").mkdir()
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(python_env, TMPDIR=str(short_tmp), QUORVEL_FIGURE_WORKERS="2",
               PYTHONPATH=os.pathsep.join([python_env["PYTHONPATH"], repo]))
    child = spawn([sys.executable, "-X", "faulthandler", "-c", LOSING_RUN, str(tmp_path), sig, place, way,
                   then], cwd=tmp_path, env=env)
    status = child.wait(120)
    out, err = child.out, child.err
    assert "losing" in out.splitlines(), (status, out, err)
    if way != "fork hook" and ends != KILLED_BY_SIGTERM:
        assert "Exception ignored" in err   # the signal's exception was lost indeed
    if ends == INTERRUPTED:
        assert status == -signal.SIGINT and err.rstrip().endswith("KeyboardInterrupt"), (status, out, err)
    else:
        assert status == ends, (status, out, err)
    # The run stopped at the first boundary after the loss.
    if place == "builder":
        assert [line for line in out.splitlines() if line.startswith("builder ")] == \
            ["builder " + selvane._publication[0]["builder"]], out
    if place != "after":
        assert "time cost" not in out
    if place in ("figure", "fork"):
        found, log = utils.loadJsonData(str(tmp_path / "logs" / "20240625_strategylog.json"))
        assert found and log.get("figured") is not True
    # Nothing of the run is left: workers, browser, its watcher and folder.
    deadline = time.monotonic() + 20
    while (running_processes(short_tmp) or os.listdir(short_tmp)) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert running_processes(short_tmp) == [] and os.listdir(short_tmp) == []


# Two runs in one process; the first is stopped by Ctrl-C (its builders send
# it), which the caller catches.  argv: home, and "own" to set a SIGINT
# handler of the caller's first (it only prints).
RUN_TWICE = textwrap.dedent("""
    import os, signal, sys
    from quorvel.tradeStrategy import selvane
    from quorvel.utils import utils
    from tools import sample_strategy_log as samples

    home, mode = sys.argv[1:]
    utils.img_save_path_root = home + "/img/"
    utils.update_strategy_logs_dir = home + "/logs/"
    signal.signal(signal.SIGINT, signal.default_int_handler)   # even if the test runner ignores it

    def own(signum, frame):
        print("own handler", flush=True)

    if mode == "own":
        signal.signal(signal.SIGINT, own)

    def name_of(handler):
        return {signal.default_int_handler: "default", own: "own"}.get(handler, "the run's")

    def handled_here():
        pass

    runs = []

    class Finished:
        def __init__(self, save_json=True):
            self.load_json_file = utils.update_strategy_logs_dir + "20240625_strategylog.json"
            log = samples.full_log()
            log["figured"] = True
            utils.dumpJsonToFile(self.load_json_file, log, "", False)

        def getStrategyDataAndImg(self):
            runs.append(self)
            print("during the run:", name_of(signal.getsignal(signal.SIGINT)), flush=True)
            if len(runs) == 1:
                os.kill(os.getpid(), signal.SIGINT)
                handled_here()

    selvane.publishStrategy = Finished
    for number in (1, 2):
        try:
            selvane.getStrategyDataAndImg_new()
            print("run", number, "done", flush=True)
        except KeyboardInterrupt:
            print("run", number, "interrupted", flush=True)
        print("after the run:", name_of(signal.getsignal(signal.SIGINT)), flush=True)
""")


@pytest.mark.parametrize("mode, during, first", [
    ("default", "the run's", "interrupted"),   # the run records Ctrl-C, and puts the default back
    ("own", "own", "done"),                    # the caller's handler decides
])
def test_the_run_records_ctrl_c_only_in_place_of_the_default(market, python_env, tmp_path, short_tmp,
                                                             spawn, mode, during, first):
    (tmp_path / "img").mkdir()
    (tmp_path / "logs").mkdir()
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(python_env, TMPDIR=str(short_tmp), PYTHONPATH=os.pathsep.join([python_env["PYTHONPATH"], repo]))
    child = spawn([sys.executable, "-c", RUN_TWICE, str(tmp_path), mode], cwd=tmp_path, env=env)
    status = child.wait(120)
    out, err = child.out, child.err
    after = "own" if mode == "own" else "default"
    said = [line for line in out.splitlines() if line.startswith(("during", "after", "run "))]
    assert status == 0 and said == [
        f"during the run: {during}", f"run 1 {first}", f"after the run: {after}",
        # The record of the first run is gone: the second runs to its end.
        f"during the run: {during}", "run 2 done", f"after the run: {after}",
    ], (out, err)


# SIGTERM sent while the fork hooks run (the interpreter's and its libraries':
# logging's, say), at the first fork of a builder's process pool or of the
# figure workers.  The process's handler ends it with SystemExit; raised in a
# hook, that exception would only be reported ("Exception ignored") and the
# run would go on.
TERM_IN_FORK = textwrap.dedent("""
    import os, signal, sys
    from quorvel.tradeStrategy import selvane
    from quorvel.utils import utils

    def on_term(signum, frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, on_term)
    sent = []

    def term_while_forking():
        if not sent:
            sent.append(True)
            os.kill(os.getpid(), signal.SIGTERM)

    os.register_at_fork(before=term_while_forking)
    if sys.argv[1] == "builder pool":
        obj = selvane.publishStrategy(save_json=False)
        obj.getStockWavePriceRatio(save_file=False, multi_type="process", workers=2)
    else:
        from tools import sample_strategy_log as samples

        vs = selvane.visualStock.__new__(selvane.visualStock)
        vs.img_save_path_root = os.path.join(os.getcwd(), "")
        vs.lock_time = True
        log = samples.full_log()
        del log["trade_distribution_len"]
        path = os.path.join(os.getcwd(), "20240625_strategylog.json")
        utils.dumpJsonToFile(path, log, os.path.basename(path), False)
        vs.plotStrategyFigure(path)
    print("done", flush=True)
""")


@pytest.mark.parametrize("forking", ["builder pool", "figure workers"])
def test_sigterm_while_forking_ends_the_run_after_the_fork(market, python_env, tmp_path, spawn, forking):
    env = python_env | {"QUORVEL_FIGURE_WORKERS": "2", "MPLBACKEND": "Agg"}
    # The repository (for its tools) after the package that is tested.
    env["PYTHONPATH"] = os.pathsep.join([env["PYTHONPATH"], str(pathlib.Path(__file__).parents[1])])
    child = spawn([sys.executable, "-c", TERM_IN_FORK, forking], env=env, cwd=tmp_path)
    status = child.wait(timeout=120)
    assert "Exception ignored" not in child.err, child.err
    assert status == 128 + signal.SIGTERM and "done" not in child.out, child.err[-3000:]


# --------------------------------------------------------------------------- the end of a run, and of the program

def _raise_in_c(signum):
    """A callable that raises `signum` and returns without running any Python
    code: the signal's Python handler waits for the interpreter's next check."""
    return functools.partial(getattr(ctypes.CDLL(None), "raise"), signum)


def _raise_in_python(signum):
    def body():
        _raise_in_c(signum)()
        handled_here()   # the interpreter runs the signal's handler on entering a function

    def handled_here():
        pass

    return body


@pytest.mark.parametrize("handler, body, raised", [
    ("default", _raise_in_c, KeyboardInterrupt),        # pending as the scope ends
    ("default", _raise_in_python, KeyboardInterrupt),   # handled within the body
    ("own", _raise_in_c, None),                         # the caller's handler decides
])
def test_a_signal_at_any_moment_of_a_recorded_call_ends_it_and_the_handler_is_put_back(handler, body,
                                                                                       raised):
    from quorvel import _glue

    calls = []

    def own(signum, frame):
        calls.append(signum)

    before = signal.signal(signal.SIGINT, own if handler == "own" else signal.default_int_handler)
    try:
        installed = signal.getsignal(signal.SIGINT)
        if raised:
            with pytest.raises(raised):
                _glue.recording_signals(body(signal.SIGINT))
        else:
            _glue.recording_signals(body(signal.SIGINT))
            assert calls == [signal.SIGINT]
        assert signal.getsignal(signal.SIGINT) is installed
    finally:
        signal.signal(signal.SIGINT, before)


# The launchers' program with a stand-in run that prints "ran", and a signal
# sent to the process itself as it exits.  argv: moment, signal, entry.
#   atexit, first        an atexit callback that runs before the package's own
#   atexit, last         one that runs after them
#   threading shutdown   a thread that is no daemon, once the main thread is done
EXITING_PROGRAM = textwrap.dedent("""
    import atexit, os, signal, sys, threading, time

    moment, sig, entry = sys.argv[1], getattr(signal, sys.argv[2]), sys.argv[3]

    def handled_here():
        pass

    def send():
        os.kill(os.getpid(), sig)
        handled_here()      # the interpreter runs the signal's handler on entering a function

    if moment == "atexit, last":
        atexit.register(send)       # before the package's callbacks: runs after them
    from quorvel.tradeStrategy import selvane

    def run():
        print("ran", flush=True)
        if moment == "threading shutdown":
            def send_once_the_main_thread_is_done():
                while threading.main_thread().is_alive():
                    time.sleep(0.01)
                send()
            threading.Thread(target=send_once_the_main_thread_is_done).start()

    selvane.getStrategyDataAndImg_new = run
    signal.signal(signal.SIGINT, signal.default_int_handler)   # even if the test runner ignores it
    if moment == "atexit, first":
        atexit.register(send)       # after the package's callbacks: runs first
    if entry == "python -m quorvel":
        import runpy
        sys.argv = ["quorvel", "publish"]
        runpy.run_module("quorvel", run_name="__main__", alter_sys=True)
    else:
        from quorvel.__main__ import publish    # as the console script does
        sys.argv = ["quorvel-publish"]
        sys.exit(publish.script())
""")


@pytest.mark.parametrize("moment, sig, entry", [
    ("atexit, first", "SIGINT", "python -m quorvel"),
    ("atexit, first", "SIGINT", "quorvel-publish"),
    ("atexit, last", "SIGINT", "python -m quorvel"),
    ("threading shutdown", "SIGINT", "quorvel-publish"),
    ("atexit, first", "SIGTERM", "quorvel-publish"),
])
def test_a_signal_as_the_program_exits_ends_it_as_the_signal_says(market, python_env, tmp_path, spawn,
                                                                  moment, sig, entry):
    child = spawn([sys.executable, "-c", EXITING_PROGRAM, moment, sig, entry], env=python_env, cwd=tmp_path)
    status = child.wait(60)
    out, err = child.out, child.err
    assert out.splitlines() == ["ran"], (status, out, err)
    # By the signal's default action: the interpreter's exit drops exceptions.
    assert status == -getattr(signal, sig), (status, out, err)


# A caller's program that calls a job, then shows what the job left of its
# signal handler, standard error, main thread, thread pool and atexit
# callbacks.  argv: the call ("dbtest()" or 'main(["dbtest"])').
CALLER = textwrap.dedent("""
    import atexit, concurrent.futures, signal, sys, threading
    from quorvel.__main__ import dbtest, main

    def own(signum, frame):
        pass

    signal.signal(signal.SIGINT, own)
    atexit.register(print, "atexit", flush=True)
    pool = concurrent.futures.ThreadPoolExecutor(1)
    try:
        print("gave", eval(sys.argv[1]), flush=True)
    except Exception as stop:
        print("stopped:", type(stop).__name__, stop, flush=True)
    print("handler", signal.getsignal(signal.SIGINT) is own)
    print("stderr", sys.stderr is sys.__stderr__)
    print("main thread", threading.main_thread().is_alive())
    print("pool", pool.submit(int, "42").result(timeout=30), flush=True)
""")


@pytest.mark.parametrize("call, settings, said", [
    ("dbtest()", {}, "gave None"),
    ('main(["dbtest"])', {}, "gave 0"),
    ("dbtest()", {"QUORVEL_DB_TIMEOUT": "soon"},
     "stopped: JobStop QUORVEL_DB_TIMEOUT must be a whole number"),
    ('main(["dbtest"])', {"QUORVEL_DB_TIMEOUT": "soon"}, "gave 1"),
])
def test_a_job_called_from_python_returns_and_leaves_the_caller_as_it_was(market, python_env, tmp_path, spawn,
                                                                           call, settings, said):
    env = dict(python_env, **settings)
    child = spawn([sys.executable, "-c", CALLER, call], env=env, cwd=tmp_path)
    status = child.wait(120)
    out, err = child.out, child.err
    assert status == 0, (out, err)
    assert out.splitlines()[-6].startswith(said), (out, err)
    assert out.splitlines()[-5:] == ["handler True", "stderr True", "main thread True", "pool 42", "atexit"], \
        (out, err)
    if said == "gave 1":
        assert err.splitlines()[-1].startswith("quorvel: QUORVEL_DB_TIMEOUT must be a whole number"), err


# The launchers' program with a stand-in run that prints three lines, its
# standard output replaced first.  argv: output (a closed pipe, a file name
# or "as given"), and when the lines are written (flushed as printed "during
# the run", else by the launcher "at the end").
UNWRITABLE_OUTPUT = textwrap.dedent("""
    import os, runpy, sys
    from quorvel.tradeStrategy import selvane

    output, when = sys.argv[1:]
    if output == "closed pipe":
        read, write = os.pipe()
        os.close(read)
        os.dup2(write, 1)
    elif output != "as given":
        os.dup2(os.open(output, os.O_WRONLY), 1)

    def run():
        for number in range(3):
            print("line", number, flush=when == "during the run")

    selvane.getStrategyDataAndImg_new = run
    sys.argv = ["quorvel", "publish"]
    runpy.run_module("quorvel", run_name="__main__", alter_sys=True)
""")


@pytest.mark.parametrize("output, when, status, said", [
    ("closed pipe", "during the run", 1, ""),    # a reader that went away is told nothing
    ("closed pipe", "at the end", 1, ""),
    ("/dev/full", "during the run", 1,
     "quorvel: the standard output cannot be written: [Errno 28] No space left on device"),
    ("/dev/full", "at the end", 1,
     "quorvel: the standard output cannot be written: [Errno 28] No space left on device"),
    ("as given", "at the end", 0, ""),           # written whole
])
def test_a_standard_output_that_cannot_be_written_ends_the_program_in_status_1(market, python_env, tmp_path,
                                                                               spawn, output, when, status,
                                                                               said):
    env = dict(python_env)
    env.pop("PYTHONUNBUFFERED", None)
    child = spawn([sys.executable, "-c", UNWRITABLE_OUTPUT, output, when], env=env, cwd=tmp_path)
    assert child.wait(60) == status, child.err
    assert child.err.strip() == said
    assert child.out == ("line 0\nline 1\nline 2\n" if output == "as given" else "")


STANDARD_DESCRIPTORS = textwrap.dedent("""
    import os, sys
    from quorvel import __main__ as launcher

    def body():
        with open(os.devnull, "rb") as opened:
            said = [opened.fileno()] + [os.readlink(f"/proc/self/fd/{fd}") for fd in (0, 1)]
        os.write(2, repr(said).encode())

    sys.exit(launcher._launcher(body).script())
""")


def test_a_program_started_without_its_standard_descriptors_opens_no_file_in_their_place(python_env, tmp_path):
    """Started with stdin and stdout closed, the program's files take other
    numbers: a write to standard output cannot land in the day's log."""
    err = tmp_path / "err"
    run = subprocess.run(["bash", "-c", 'exec "$0" -c "$1" <&- >&- 2>"$2"', sys.executable,
                          STANDARD_DESCRIPTORS, str(err)], env=python_env, cwd=tmp_path, timeout=120)
    assert run.returncode == 0, err.read_text()
    assert err.read_text() == repr([3, os.devnull, os.devnull])
