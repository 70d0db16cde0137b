"""A builder's process-pool task is bounded by QUORVEL_WORKER_TIMEOUT: a
worker that stops (SIGSTOP) does not hold the run for ever; the pool's
workers are ended and the builder fails naming itself and the setting.  A
slow but live task is not ended before the limit, the time a task waits in
the pool's queue does not count, nor does a pause of the whole run.  A
worker that dies stops the run in one line too."""
from __future__ import annotations

import os
import shutil
import signal
import sys
import textwrap
import time

import pytest

from conftest import without_descriptors

# The wave builder in a process pool, its worker method replaced (the pool's
# workers are forked, so they take the replacement):
#   stops   every task's worker stops itself as it starts its first stock
#   start   the pool's one worker stops itself before it takes a task
#   slow    each stock takes 90 ms: a task of 16 stocks about 1.4 s, the
#           builder's two tasks one after the other in its one worker
#   idle    the pool's one worker stops itself a second after its last stock,
#           its tasks done
#   paused  the first stock takes 2 s, in steps of 0.1 s, so that most of it
#           comes after a pause of the whole run
# argv: how, workers.  Prints "worker <pid>" from each worker that stops or
# works, then "done" or the error's class and message.
BUILDER = textwrap.dedent("""
    import os, signal, sys, threading, time
    from quorvel.tradeStrategy import selvane

    how, workers = sys.argv[1], int(sys.argv[2])
    real_worker = selvane.publishStrategy.getSingleStockWavePriceRatio
    real_init = selvane._fan_out_worker_init
    said, timers = [], []

    def worker(self, *args):
        first = not said
        if first:
            said.append(True)
            os.write(1, f"worker {os.getpid()}\\n".encode())   # one write: two workers may say it at once
        if how == "paused" and first:
            for _ in range(20):
                time.sleep(0.1)
        elif how == "stops":
            os.kill(os.getpid(), signal.SIGSTOP)
        elif how == "slow":
            time.sleep(0.09)
        elif how == "idle":
            for timer in timers:
                timer.cancel()
            timers[:] = [threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGSTOP))]
            timers[0].start()
        return real_worker(self, *args)

    def stopping_init(*args):
        os.write(1, f"worker {os.getpid()}\\n".encode())
        os.kill(os.getpid(), signal.SIGSTOP)
        return real_init(*args)

    selvane.publishStrategy.getSingleStockWavePriceRatio = worker
    if how == "start":
        selvane._fan_out_worker_init = stopping_init
    obj = selvane.publishStrategy(save_json=False)
    try:
        up, down = obj.getStockWavePriceRatio(save_file=False, multi_type="process", workers=workers)
    except Exception as exc:
        print("failed", type(exc).__name__, exc, flush=True)
        sys.exit(3)
    print("done", len(up), len(down), flush=True)
""")


LEFT = ("getStockWavePriceRatio: a worker process did not leave its pool within QUORVEL_WORKER_TIMEOUT "
        "(1 s) once the tasks were done; it was ended")


STOPPED = "a worker process did not finish its task (16 stocks from "


@pytest.mark.parametrize("how, workers, limit, ends, warned, refused", [
    ("stops", 2, "1", STOPPED, None, None),
    # Without process descriptors the workers are ended all the same.
    ("stops", 2, "1", STOPPED, None, "EPERM"),
    ("stops", 2, "1", STOPPED, None, "ENOSYS"),
    ("start", 1, "1", "no worker process started or finished a task", None, None),
    # Each task runs under the limit, the two together over it, the second
    # waiting in the queue while the first runs: nothing is ended.
    ("slow", 1, "2", None, None, None),
    # The results are whole: the builder goes on without the stopped worker.
    ("idle", 1, "1", None, LEFT, None),
    ("idle", 1, "1", None, LEFT, "EPERM"),
])
def test_a_builders_pool_task_past_the_limit_ends_the_pool_naming_the_setting(
        market, python_env, tmp_path, spawn, running_processes, how, workers, limit, ends, warned, refused):
    env = dict(python_env, QUORVEL_WORKER_TIMEOUT=limit)
    child = spawn(without_descriptors(refused, [sys.executable, "-c", BUILDER, how, str(workers)]), env=env,
                  cwd=tmp_path)
    child.line("worker ", timeout=120)
    working = time.monotonic()
    status = child.wait(timeout=60)
    assert time.monotonic() - working < 30   # the limit and the pool's end, on a busy machine
    out = child.out
    # The workers are the child's, in its process group: none is left.
    assert running_processes(tmp_path, group=child.pid) == [], out
    assert (warned in child.err) if warned else ("did not leave" not in child.err), child.err[-3000:]
    if ends is None:
        assert status == 0 and out.splitlines()[-1].startswith("done "), (out, child.err[-3000:])
        return
    assert status == 3, (out, child.err[-3000:])
    last = out.splitlines()[-1]
    assert last.startswith("failed RunStop getStockWavePriceRatio: " + ends), last
    assert last.endswith(f"within QUORVEL_WORKER_TIMEOUT ({limit} s); the builder's worker processes "
                         "were ended"), last


@pytest.mark.slow
def test_a_pause_of_the_whole_run_is_no_workers_fault(market, python_env, tmp_path, spawn):
    """The run with its pool's worker (its process group) stopped for twice the
    limit while the worker runs a task, then resumed: the task finishes and
    the builder completes."""
    env = dict(python_env, QUORVEL_WORKER_TIMEOUT="5")
    child = spawn([sys.executable, "-c", BUILDER, "paused", "1"], env=env, cwd=tmp_path)
    child.line("worker ", timeout=120)
    child.pause(10)
    status = child.wait(timeout=60)
    out = child.out
    assert status == 0 and out.splitlines()[-1].startswith("done "), (out, child.err[-3000:])


# The launcher's publish job, each worker of the wave builder's pool killing
# itself as it takes its first stock.
KILLED_WORKER = textwrap.dedent("""
    import os, runpy, signal, sys
    from quorvel.tradeStrategy import selvane

    caller = os.getpid()
    real_worker = selvane.publishStrategy.getSingleStockWavePriceRatio

    def worker(self, *args):
        if os.getpid() != caller:
            os.kill(os.getpid(), signal.SIGKILL)
        return real_worker(self, *args)

    selvane.publishStrategy.getSingleStockWavePriceRatio = worker
    sys.argv = ["quorvel", "publish"]
    runpy.run_module("quorvel", run_name="__main__", alter_sys=True)
""")


def test_a_killed_worker_ends_the_job_in_one_line(market, python_env, quorvel_home, tmp_path, spawn,
                                                  running_processes):
    home = tmp_path / "home"
    shutil.copytree(os.path.join(quorvel_home, "db_logs"), home / "db_logs")
    env = dict(python_env, QUORVEL_HOME=str(home), MPLBACKEND="Agg")
    child = spawn([sys.executable, "-c", KILLED_WORKER], env=env, cwd=tmp_path)
    status = child.wait(timeout=180)
    err = child.err
    assert status == 1, err[-3000:]
    assert "Traceback" not in err, err[-3000:]
    assert err.rstrip("\n").splitlines()[-1] == (
        "quorvel: getStockWavePriceRatio: a worker process died before the pool's tasks were done (killed, "
        "say, when memory ran out); the builder's worker processes were ended")
    assert running_processes(tmp_path, group=child.pid) == []
