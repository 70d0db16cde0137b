"""A private MariaDB server for tests, benchmarks and the demo.

The server runs from a data folder of its own, listens only on a unix socket
in that folder (no TCP port, so parallel runs never collide), and is stopped
by ``stop()`` or when the process that started it ends, however it ends
(a normal exit, an exception, SIGINT, SIGTERM, even SIGKILL).

    from tools import mariadb_harness
    url = mariadb_harness.start("/tmp/qdb")      # mysql+mysqldb://root@localhost/quorvel?unix_socket=...
    ...
    mariadb_harness.stop()

A throwaway server names the folders to remove with it:
``start(dir, remove=[dir])`` leaves nothing behind once the starting process
has ended; ``remove_on_exit(dir)`` does the same for a folder alone.

Command line: ``python tools/mariadb_harness.py start DIR`` prints the URL and
leaves the server running (``stop DIR`` ends it); so does ``start(dir,
detach=True)``.  Starting again on the same folder reuses its data (and a
server already running there).

The server is tied to its starter through a watcher: a small process of its
own session (this file, run as ``watch``) that starts the server as its
child and waits for the starter to end (its process descriptor, the command
pipe's end of file, or a ``stop`` command); it then ends the server's process
group and removes the folders it was given.  Signals sent to the starter's
process group (Ctrl-C, a shell ending its job) do not reach the watcher or
the server, and the server gets SIGTERM if the watcher itself is killed.

The URL names the driver mysqlclient (``mysql+mysqldb://``), which the set-up
installs (the package's ``mysqlclient`` extra): it decodes rows in C, where
PyMySQL (``mysql+pymysql://``) decodes them in pure Python, about a third of
a publication run on the demo market.  PyMySQL is the fallback when
mysqlclient cannot be imported.
"""
from __future__ import annotations

import atexit
import contextlib
import functools
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import time

DATABASE = "quorvel"
# Seconds a client call, the data folder's creation and a server's clean
# shutdown may take before they count as failed.
CLIENT_TIMEOUT = 30.0
INSTALL_TIMEOUT = 120.0
SHUTDOWN_TIMEOUT = 60.0


class _Watcher:
    """The starting process's end of one watcher process."""

    def __init__(self, folders):
        self.owner = os.getpid()
        self.proc = subprocess.Popen(
            [sys.executable, "-I", os.path.abspath(__file__), "watch",
             json.dumps([os.path.abspath(f) for f in folders])],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            start_new_session=True)

    def send(self, command: dict) -> None:
        self.proc.stdin.write(json.dumps(command).encode() + b"\n")
        self.proc.stdin.flush()

    def server_exit(self) -> int | None:
        """The server's exit status once it has ended on its own, else None."""
        if select.select([self.proc.stdout], [], [], 0)[0]:
            line = self.proc.stdout.readline()
            if line:
                return json.loads(line)["exited"]
        if self.proc.poll() is not None:
            raise RuntimeError(f"the MariaDB server's watcher ended with code {self.proc.returncode}")
        return None

    def stop(self) -> None:
        """Ends the server and removes the folders, then the watcher."""
        if os.getpid() != self.owner or self.proc.poll() is not None:
            return  # a forked child, or done already
        try:
            self.send({"stop": True})
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=SHUTDOWN_TIMEOUT + 30)
        except subprocess.TimeoutExpired:
            self.proc.kill()  # the server gets SIGTERM as its parent dies
            self.proc.wait()
        self.proc.stdout.close()


_watchers: list[_Watcher] = []


def _binary(name: str, *fallbacks: str) -> str:
    for candidate in (name, *fallbacks):
        path = shutil.which(candidate) or shutil.which(candidate, path="/usr/sbin:/usr/bin")
        if path:
            return path
    raise RuntimeError(
        f"{name} not found: install the Debian package mariadb-server (apt-get install mariadb-server)")


def driver() -> str:
    """The MySQL driver for URLs: ``mysqldb`` (mysqlclient, C) when it can be
    imported, else ``pymysql`` (pure Python, a dependency of the package)."""
    try:
        import MySQLdb  # noqa: F401
        return "mysqldb"
    except ImportError:
        return "pymysql"


def url_for(basedir: str, database: str = DATABASE, driver_name: str | None = None) -> str:
    """The URL of ``database`` on the server of ``basedir``, through ``driver_name``
    (default: ``driver()``)."""
    sock = os.path.join(os.path.abspath(basedir), "mysqld.sock")
    return f"mysql+{driver_name or driver()}://root@localhost/{database}?unix_socket={sock}&charset=utf8mb4"


def _client(basedir: str, sql: str) -> None:
    sock = os.path.join(basedir, "mysqld.sock")
    subprocess.run([_binary("mariadb", "mysql"), "--protocol=socket", f"--socket={sock}", "-uroot",
                    "-e", sql], check=True, capture_output=True, text=True, timeout=CLIENT_TIMEOUT)


def _running(basedir: str) -> bool:
    sock = os.path.join(basedir, "mysqld.sock")
    if not os.path.exists(sock):
        return False
    try:
        _client(basedir, "SELECT 1")
        return True
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired):
        return False


def _tmpdir(basedir: str) -> str:
    """The server's option naming a temporary folder of its own: a server
    that starts removes every temporary table file of its temporary folder,
    those of the servers that share it too."""
    os.makedirs(os.path.join(basedir, "tmp"), exist_ok=True)
    return f"--tmpdir={os.path.join(basedir, 'tmp')}"


def _server_args(basedir: str, datadir: str, buffer_pool: str) -> list[str]:
    return [
        _binary("mariadbd", "mysqld"), "--no-defaults", f"--datadir={datadir}", _tmpdir(basedir),
        f"--socket={os.path.join(basedir, 'mysqld.sock')}",
        f"--pid-file={os.path.join(basedir, 'mysqld.pid')}",
        f"--log-error={os.path.join(basedir, 'mysqld.err')}",
        "--skip-networking", "--user=root",
        "--character-set-server=utf8mb4", "--collation-server=utf8mb4_general_ci",
        f"--innodb-buffer-pool-size={buffer_pool}", "--innodb-flush-log-at-trx-commit=0",
        "--innodb-doublewrite=0", "--max-allowed-packet=256M", "--max-connections=500",
    ]


def _error_log(basedir: str) -> str:
    log = os.path.join(basedir, "mysqld.err")
    if not os.path.exists(log):
        return ""
    with open(log, encoding="utf-8", errors="replace") as fh:
        return fh.read()[-2000:]


def _watch(folders: list[str] = ()) -> _Watcher:
    watcher = _Watcher(folders)
    if not _watchers:
        atexit.register(stop)
    _watchers.append(watcher)
    return watcher


def _inside(path: str, folders) -> bool:
    """Whether ``path`` lies in one of ``folders``."""
    path = os.path.abspath(path)
    return any(os.path.commonpath([path, os.path.abspath(f)]) == os.path.abspath(f) for f in folders)


def remove_on_exit(*folders: str) -> None:
    """Removes ``folders`` when this process ends, however it ends (or at ``stop()``)."""
    _watch(folders)


def start(basedir: str, database: str = DATABASE, timeout: float = 60.0, detach: bool = False,
          buffer_pool: str = "1G", remove=()) -> str:
    """Starts (or reuses) the server of ``basedir`` and returns the database URL.

    The server started here ends with this process (or at ``stop()``), and the
    folders ``remove`` names are removed with it; with ``detach`` it stays
    running (``stop(basedir)`` ends it).  A server already running in
    ``basedir`` is used as it is: neither tied to this process nor removed.
    ``buffer_pool`` is InnoDB's buffer pool size (``"1G"``, ``"64M"``)."""
    if detach and remove:
        raise ValueError("a detached server outlives this process: it removes no folder")
    basedir = os.path.abspath(basedir)
    os.makedirs(basedir, exist_ok=True)
    datadir = os.path.join(basedir, "data")
    if not _running(basedir):
        # The watcher comes first, so that a stop at any moment from here on
        # leaves no folder behind.
        watcher = None if detach else _watch(remove)
        try:
            if not os.path.isdir(os.path.join(datadir, "mysql")):
                install = [_binary("mariadb-install-db", "mysql_install_db"), f"--datadir={datadir}",
                           "--auth-root-authentication-method=socket", "--skip-test-db", "--user=root",
                           _tmpdir(basedir)]
                done = subprocess.run(install, capture_output=True, text=True, timeout=INSTALL_TIMEOUT)
                if done.returncode != 0:
                    raise RuntimeError(f"mariadb-install-db ended with code {done.returncode}:\n"
                                       f"{(done.stdout + done.stderr)[-2000:]}")
            args = _server_args(basedir, datadir, buffer_pool)
            if detach:
                server = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                          start_new_session=True)
                exit_status = server.poll
            else:
                watcher.send({"start": args, "throwaway": _inside(datadir, remove)})
                exit_status = watcher.server_exit
            deadline = time.monotonic() + timeout
            while not _running(basedir):
                code = exit_status()
                if code is not None:
                    raise RuntimeError(f"MariaDB server exited with code {code}:\n{_error_log(basedir)}")
                if time.monotonic() > deadline:
                    if detach:
                        server.kill()
                        server.wait()
                    raise RuntimeError(f"MariaDB server did not start within {timeout} s")
                time.sleep(0.2)
        except BaseException:
            if watcher is not None:
                # The server goes now; the folders when this process ends.
                try:
                    watcher.send({"end": True})
                except OSError:
                    pass
            raise
    _client(basedir, f"CREATE DATABASE IF NOT EXISTS `{database}` CHARACTER SET utf8mb4")
    return url_for(basedir, database)


def stop(basedir: str | None = None) -> None:
    """Stops the servers this process started (and removes their folders), or
    the one running in ``basedir``."""
    if basedir is None:
        while _watchers:
            _watchers.pop().stop()
        return
    # Asked through its own socket, the server of that folder stops: no
    # process number read from a file (a stale one may name a stranger).
    basedir = os.path.abspath(basedir)
    if not _running(basedir):
        return
    _client(basedir, "SHUTDOWN")
    deadline = time.monotonic() + SHUTDOWN_TIMEOUT
    while os.path.exists(os.path.join(basedir, "mysqld.pid")) and time.monotonic() < deadline:
        time.sleep(0.1)


def exit_status(proc: subprocess.Popen) -> int | None:
    """The exit status of ``proc`` once it has ended, else None, leaving it
    unreaped: till it is reaped its number (and its process group's) is
    still its own, for a signal to its group."""
    if proc.returncode is not None:
        return proc.returncode
    info = os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT | os.WNOHANG)
    if info is None:
        return None
    return info.si_status if info.si_code == os.CLD_EXITED else -info.si_status


# --------------------------------------------------------------------------- the watcher process

def _set_parent_death_signal(watcher: int) -> None:
    """Runs in the server's process before it executes: SIGTERM when the
    watcher (its parent) dies, even by SIGKILL.  A watcher gone already
    means no server."""
    import ctypes

    pr_set_pdeathsig = 1
    ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGTERM, 0, 0, 0)
    if os.getppid() != watcher:
        raise RuntimeError("the watcher has ended")


def _end_group(server: subprocess.Popen, hard: bool) -> None:
    """Ends the server's process group: at once (SIGKILL) when its data goes
    anyway, else by a clean shutdown (SIGTERM), SIGKILL after SHUTDOWN_TIMEOUT.
    The server is reaped last: till then its group's number is its own."""
    def signal_group(sig):
        # Only while the server is not reaped: its number is then still its group's.
        with contextlib.suppress(ChildProcessError, ProcessLookupError):
            os.waitid(os.P_PID, server.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
            os.killpg(server.pid, sig)

    if not hard:
        signal_group(signal.SIGTERM)
        deadline = time.monotonic() + SHUTDOWN_TIMEOUT
        while exit_status(server) is None and time.monotonic() < deadline:
            time.sleep(0.1)
    # Nothing else of its group may write into the folders while they go.
    signal_group(signal.SIGKILL)
    server.wait()


def _watcher_main(folders: list[str]) -> int:
    """Waits for the starter (the parent) to end, to send ``stop`` or to close
    the command pipe, running the server it asks for meanwhile; then ends the
    server and removes ``folders``.  SIGTERM and SIGHUP end the wait too."""
    parent = os.getppid()
    ending = []
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda signum, frame: ending.append(signum))
    try:
        parent_fd = [os.pidfd_open(parent)]
    except (AttributeError, OSError):
        parent_fd = []  # an old kernel: the parent is looked for twice a second
    server: subprocess.Popen | None = None
    hard = reported = False
    pending = b""
    try:
        while not ending and os.getppid() == parent:
            ready = select.select([0, *parent_fd], [], [], 0.5)[0]
            status = None if server is None or reported else exit_status(server)
            if status is not None:
                reported = True
                try:
                    os.write(1, json.dumps({"exited": status}).encode() + b"\n")
                except OSError:
                    pass
            if ending or set(parent_fd) & set(ready):
                break
            if 0 in ready:
                data = os.read(0, 65536)
                if not data:
                    break
                *lines, pending = (pending + data).split(b"\n")
                commands = [json.loads(line) for line in lines if line.strip()]
                if any("stop" in command for command in commands):
                    break
                for command in commands:
                    if "start" in command and server is None:
                        hard = command["throwaway"]
                        server = subprocess.Popen(
                            command["start"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True,
                            preexec_fn=functools.partial(_set_parent_death_signal, os.getpid()))
                    elif "end" in command and server is not None:
                        _end_group(server, hard)
                        server = None
    finally:
        for sig in (signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        if server is not None:
            _end_group(server, hard)
        for folder in folders:
            shutil.rmtree(folder, ignore_errors=True)
    return 0


def main(argv: list[str]) -> int:
    if len(argv) == 2 and argv[0] == "watch":
        return _watcher_main(json.loads(argv[1]))
    if len(argv) != 2 or argv[0] not in ("start", "stop"):
        print("usage: mariadb_harness.py start|stop DIR", file=sys.stderr)
        return 2
    if argv[0] == "start":
        print(start(argv[1], detach=True))
    else:
        stop(argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
