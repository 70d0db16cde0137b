"""A private MariaDB server for tests, benchmarks and the demo.

The server runs from a data folder of its own, listens only on a unix socket
in that folder (no TCP port, so parallel runs never collide), and is stopped
by ``stop()`` or when the process that started it exits.

    from tools import mariadb_harness
    url = mariadb_harness.start("/tmp/qdb")      # mysql+mysqldb://root@localhost/quorvel?unix_socket=...
    ...
    mariadb_harness.stop()

Command line: ``python tools/mariadb_harness.py start DIR`` prints the URL and
leaves the server running (``stop DIR`` ends it).  Starting again on the same
folder reuses its data (and a server already running there).

The URL names the driver mysqlclient (``mysql+mysqldb://``), which the set-up
installs (the package's ``mysqlclient`` extra): it decodes rows in C, where
PyMySQL (``mysql+pymysql://``) decodes them in pure Python, about a third of
a publication run on the demo market.  PyMySQL is the fallback when
mysqlclient cannot be imported.
"""
from __future__ import annotations

import atexit
import os
import shutil
import signal
import subprocess
import sys
import time

DATABASE = "quorvel"
_proc: subprocess.Popen | None = None
_basedir: str | None = None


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
                    "-e", sql], check=True, capture_output=True, text=True)


def _running(basedir: str) -> bool:
    sock = os.path.join(basedir, "mysqld.sock")
    if not os.path.exists(sock):
        return False
    try:
        _client(basedir, "SELECT 1")
        return True
    except subprocess.CalledProcessError:
        return False


def start(basedir: str, database: str = DATABASE, timeout: float = 60.0, detach: bool = False) -> str:
    """Starts (or reuses) the server of ``basedir`` and returns the database URL."""
    global _proc, _basedir
    basedir = os.path.abspath(basedir)
    os.makedirs(basedir, exist_ok=True)
    datadir = os.path.join(basedir, "data")
    if not _running(basedir):
        if not os.path.isdir(os.path.join(datadir, "mysql")):
            subprocess.run([_binary("mariadb-install-db", "mysql_install_db"), f"--datadir={datadir}",
                            "--auth-root-authentication-method=socket", "--skip-test-db",
                            "--user=root"], check=True, capture_output=True, text=True)
        args = [
            _binary("mariadbd", "mysqld"), "--no-defaults", f"--datadir={datadir}",
            f"--socket={os.path.join(basedir, 'mysqld.sock')}",
            f"--pid-file={os.path.join(basedir, 'mysqld.pid')}",
            f"--log-error={os.path.join(basedir, 'mysqld.err')}",
            "--skip-networking", "--user=root",
            "--character-set-server=utf8mb4", "--collation-server=utf8mb4_general_ci",
            "--innodb-buffer-pool-size=1G", "--innodb-flush-log-at-trx-commit=0",
            "--innodb-doublewrite=0", "--max-allowed-packet=256M", "--max-connections=500",
        ]
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        deadline = time.monotonic() + timeout
        while not _running(basedir):
            if proc.poll() is not None:
                log = os.path.join(basedir, "mysqld.err")
                tail = open(log, encoding="utf-8", errors="replace").read()[-2000:] if os.path.exists(log) else ""
                raise RuntimeError(f"MariaDB server exited with code {proc.returncode}:\n{tail}")
            if time.monotonic() > deadline:
                proc.kill()
                raise RuntimeError(f"MariaDB server did not start within {timeout} s")
            time.sleep(0.2)
        if not detach:
            _proc, _basedir = proc, basedir
            atexit.register(stop)
    _client(basedir, f"CREATE DATABASE IF NOT EXISTS `{database}` CHARACTER SET utf8mb4")
    return url_for(basedir, database)


def stop(basedir: str | None = None) -> None:
    """Stops the server this process started, or the one running in ``basedir``."""
    global _proc
    if basedir is None and _proc is not None:
        proc, _proc = _proc, None
        proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
        return
    if basedir is not None:
        pidfile = os.path.join(os.path.abspath(basedir), "mysqld.pid")
        if os.path.exists(pidfile):
            pid = int(open(pidfile).read().strip() or 0)
            if pid:
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    return
                for _ in range(300):
                    try:
                        os.kill(pid, 0)
                    except ProcessLookupError:
                        return
                    time.sleep(0.1)


def main(argv: list[str]) -> int:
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
