"""Ctrl-C while a builder's process pool starts: the run ends with
KeyboardInterrupt within seconds, and no worker process stays."""
from __future__ import annotations

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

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
