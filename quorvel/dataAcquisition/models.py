"""Table classes and database sessions of the quorvel market database.

The market database is filled by the data updater (or, for tests and the
demo, by ``tools/market_gen.py``); the analysis modules only read it, through
the names defined here.

Settings, read from the environment when this module is imported:

- ``QUORVEL_DB_URL``: SQLAlchemy URL of the database.  Default: an embedded
  SQLite file ``<QUORVEL_HOME>/quorvel.db`` (``QUORVEL_HOME`` defaults to
  ``~/.quorvel``; the folder is created when missing).  Credentials belong in
  the URL (or the driver's option files), never in this module.
- ``QUORVEL_START_DATE`` ('YYYYMMDD', default 20180101) and
  ``QUORVEL_LATEST_TRADE_DAY`` ('YYYYMMDD'): the daily bars are stored in one
  table per calendar year, ``stock_trade_day_<year>``.  A class is defined for
  every year from the start date's year up to the later of the current year
  and the latest trade day's year.  ``quorvel.utils.utils`` derives its
  ``year_list`` from the same start date and its latest trade day, which never
  lies after the current year, so every year it lists has a class here.  This
  module does not import ``utils`` (``utils`` reads the database through it).

Public names:

- ``session``: scoped session (one session per thread) on the shared engine;
  ``session.bind`` is that engine.
- ``read_engine``: the engine of the compiled readers' SELECT statements, on
  the same database with autocommit connections of its own pool (not
  exported by ``*``).
- ``conn``: raw DB-API connection to the same database with autocommit on, so
  raw statements sent on its cursors take effect at once.  It connects on
  first use and reconnects in a forked child process.
- ``create_engine_session()``: a new engine and a new scoped session on it,
  for process-pool workers (which ``remove()`` the session and ``dispose()``
  the engine after use).
- ``sqlalchemy`` and ``update`` re-exported; ``Base`` (declarative base).
- One table class per table, named exactly like the table, and the registry
  ``TABLES`` {table name: class}; ``trade_day_table(year)`` returns (creating
  when needed) the class of one per-year bar table; ``create_all(engine)``
  creates every registered table.
- ``DatabaseURLError``: raised at import when the URL is one SQLAlchemy
  cannot use (not a URL, an unknown dialect or a driver not installed, or
  a malformed one: more than one '@' where the user and password stand,
  or a '/' before them); its message names the URL, password hidden, and
  the setting.  ``check_url(url)`` raises it for a malformed URL or no URL
  before any driver sees it; ``shown_url(url)`` is a URL as a text to
  show (every character of its password hidden, in the query too; of no
  URL only its scheme), the one way any URL is shown; ``shown_host(url)``
  where it reaches its server.  A driver that refuses the URL's options or
  password as it connects raises ``DatabaseSettingError`` naming the
  setting and the option (a character set, a character it cannot send).
- ``QUORVEL_DB_TIMEOUT`` (whole seconds): how long the database may take to
  accept a connection and each wait for bytes of an answer (not a whole
  statement: an answer that keeps trickling in may take longer; for SQLite:
  how long a statement waits for a lock another process holds);
  ``DB_TIMEOUT`` is the value, None when the setting is not given (600 s
  for a server, 60 s for SQLite).  Every engine and connection made here
  uses it (``connect_args(url)``), except where the URL sets the driver's
  option itself (a whole number of seconds from 0, no limit, to a year;
  PyMySQL takes no 0; SQLite's ``timeout`` any number up to a year: else
  ``DatabaseSettingError`` naming the option); ``time_limits(url)`` tells
  the limits in force and where each is set.  A statement or ping that
  ran into its limit is not sent again on a new connection
  (``timed_out``): the server stopped answering, and a second wait would
  double the promise.  Once a wait has run out its
  limit, no process of the run (forked workers included) waits for that
  server again for as long as that limit: its connections fail at once, as
  lost.  ``start_run()`` gives a new run (a job) a note of its own.
  ``DatabaseSettingError`` (a ValueError naming the setting): raised at
  import for a value that is no whole number of seconds.
"""
from __future__ import annotations

import atexit as _atexit
import datetime as _dt
import functools as _functools
import mmap as _mmap
import os as _os
import re as _re
import select as _select
import socket as _socket
import struct as _struct
import sys as _sys
import threading as _threading
import time as _time
import zlib as _zlib
from urllib.parse import unquote_plus as _unquote_plus

import sqlalchemy
from sqlalchemy import update
from sqlalchemy import Boolean as _Boolean
from sqlalchemy import Column as _Column
from sqlalchemy import Date as _Date
from sqlalchemy import Double as _Double
from sqlalchemy import Index as _Index
from sqlalchemy import Integer as _Integer
from sqlalchemy import String as _String
from sqlalchemy import Text as _Text
from sqlalchemy.orm import DeclarativeBase as _DeclarativeBase
from sqlalchemy.orm import scoped_session as _scoped_session
from sqlalchemy.orm import sessionmaker as _sessionmaker


# --------------------------------------------------------------------------- settings

def _home_dir() -> str:
    home = _os.environ.get("QUORVEL_HOME") or _os.path.join(_os.path.expanduser("~"), ".quorvel")
    return _os.path.abspath(home)


def _default_url() -> str:
    home = _home_dir()
    _os.makedirs(home, exist_ok=True)
    return "sqlite:///" + _os.path.join(home, "quorvel.db")


def _year_of(text: str | None, fallback: int) -> int:
    if text and len(text) >= 4 and text[:4].isdigit():
        return int(text[:4])
    return fallback


DB_URL: str = _os.environ.get("QUORVEL_DB_URL") or _default_url()


# A database setting that cannot be used is a bad setting like any other:
# the package's one class for those (imported from its own small module, since
# this module does not import ``utils``).
from quorvel.utils.errors import SettingError as DatabaseSettingError  # noqa: E402


DB_TIMEOUT_SETTING = "QUORVEL_DB_TIMEOUT"
# A server may take ten minutes over one statement, which the longest query
# of the largest market stays well within; SQLite waits a minute for a lock.
_SERVER_TIMEOUT = 600
_SQLITE_TIMEOUT = 60
from quorvel.utils.errors import (LONGEST_TIME_SETTING as _LONGEST_TIMEOUT,  # noqa: E402
                                  SHORTEST_TIME_SETTING as _SHORTEST_TIMEOUT)


def _timeout_setting() -> int | None:
    text = _os.environ.get(DB_TIMEOUT_SETTING)
    if not text:
        return None
    value = int(text) if text.strip().isascii() and text.strip().isdigit() else 0
    if not _SHORTEST_TIMEOUT <= value <= _LONGEST_TIMEOUT:
        raise DatabaseSettingError(DB_TIMEOUT_SETTING,
                                   f"{DB_TIMEOUT_SETTING} must be a whole number of seconds from "
                                   f"{_SHORTEST_TIMEOUT} to {_LONGEST_TIMEOUT} (one year), got {text!r}")
    return value


DB_TIMEOUT: int | None = _timeout_setting()

_this_year = _dt.date.today().year
START_YEAR: int = _year_of(_os.environ.get("QUORVEL_START_DATE"), 2018)
END_YEAR: int = max(_this_year, _year_of(_os.environ.get("QUORVEL_LATEST_TRADE_DAY"), _this_year))
if END_YEAR < START_YEAR:
    END_YEAR = START_YEAR


# --------------------------------------------------------------------------- URLs as shown

# A query key whose name holds one of these, in any case, may give a secret:
# the drivers' passwords (password, passwd, pwd, ssl_key_password) and the like.
_SECRET_KEY_PARTS = ("pass", "pwd", "secret")


def _url_text(url) -> str:
    if isinstance(url, sqlalchemy.engine.URL):
        return url.render_as_string(hide_password=False)
    return str(url)


def _password_span(rest: str):
    """Where the password may lie in ``rest``, the text of a URL after its
    '://': (start, end) from after its first ':' to the last '@', or None
    when no '@' follows a ':'.  What the user name holds does not matter
    (a '/' in it, say, which moves the password into the database name):
    whatever stands between is hidden."""
    colon, at = rest.find(":"), rest.rfind("@")
    if colon < 0 or at < colon:
        return None
    return colon + 1, at


def _malformed(text: str) -> str | None:
    """Why the URL ``text`` is malformed where a user and password may stand
    (anywhere after its '://' unless a path follows it directly, as in
    ``sqlite:////file``), else None.  SQLAlchemy ends the password at its
    first '@' and sends the rest to the host, the database or the query; a
    user name holding a '/' ends at that '/', and the password goes to the
    database name, which a server's error repeats.  So no reading of such a
    URL is safe."""
    rest = text.partition("://")[2]
    if rest.startswith("/"):
        return None
    if rest.count("@") > 1:
        return ("it holds more than one '@' (an '@' in the password, or anywhere past the host, "
                "must be written %40)")
    span, slash = _password_span(rest), rest.find("/")
    if span and 0 <= slash < span[0]:
        return ("a '/' comes before its password (a '/' in the user name must be written %2F, an '@' "
                "anywhere past the host %40)")
    return None


def _readable(text: str) -> bool:
    """Whether SQLAlchemy reads ``text`` as a URL at all."""
    try:
        sqlalchemy.engine.make_url(text)
    except (sqlalchemy.exc.ArgumentError, ValueError):
        return False
    return True


def shown_url(url=None) -> str:
    """The URL ``url`` (a str or a URL; default ``DB_URL``) as a text to
    show, every character of its password as ***, whatever the password
    holds: the part between the user name's ':' and the last '@' (which may
    hide more than the password, never less), and the value of a query key
    whose name holds 'pass', 'pwd' or 'secret', with the rest of the query
    after it (a password may hold an '&'; a URL object has its query keys
    in an order of its own, so there all of its query).  Of a text that is
    no URL, where no password can be told apart, only the scheme is shown:
    'scheme:...' (or '...')."""
    url = DB_URL if url is None else url
    text = _url_text(url)
    if not _malformed(text) and not _readable(text):
        scheme = _re.match(r"[A-Za-z][\w+.-]*:", text)
        return (scheme.group() if scheme else "") + "..."
    head, sep, rest = text.partition("://")
    span = _password_span(rest)
    if span:
        rest = rest[:span[0]] + "***" + rest[span[1]:]
    query_at = rest.find("?", span[0] + 3 if span else 0)
    if query_at >= 0:
        offset = query_at + 1
        for item in rest[query_at + 1:].split("&"):
            key, equals, _ = item.partition("=")
            if equals and any(part in _unquote_plus(key).lower() for part in _SECRET_KEY_PARTS):
                whole = isinstance(url, sqlalchemy.engine.URL)
                rest = rest[:query_at + 1 if whole else offset + len(key) + 1] + "***"
                break
            offset += len(item) + 1
    return head + sep + rest


def check_url(url, setting: str | None = None) -> None:
    """Raises ``DatabaseURLError`` (naming ``setting``, default
    ``QUORVEL_DB_URL``) when ``url`` is no URL at all, or a malformed one:
    more than one '@' where its user and password stand, or a '/' before
    them.  Such a URL never reaches SQLAlchemy or a driver, whose own error
    text would repeat what they made of it (the whole text, a host that is
    part of the password).  A time limit the URL sets that cannot be used
    raises ``DatabaseSettingError`` (``time_limits``)."""
    text = _url_text(url)
    setting = setting or DatabaseURLError.setting
    malformed = _malformed(text)
    if malformed:
        why = f", which is malformed: {malformed}"
    elif not _readable(text):
        why = (" (the rest not shown), which is not a database URL "
               "(dialect+driver://user:password@host/database)")
    else:
        time_limits(text, setting)
        return
    error = DatabaseURLError(f"{setting} is '{shown_url(text)}'{why}")
    error.setting = setting
    raise error


def shown_host(url=None) -> str:
    """Where the URL ``url`` (default ``DB_URL``) reaches its server, as a
    text to show: the socket, else host[:port] (default localhost); for
    SQLite the URL itself.  Taken from the URL as shown, so no part of a
    password is in it."""
    shown = sqlalchemy.engine.make_url(shown_url(url))
    if shown.get_backend_name() == "sqlite":
        return shown_url(url)
    host = shown.query.get("unix_socket") or shown.host or "localhost"
    return f"{host}:{shown.port}" if shown.port else host


# --------------------------------------------------------------------------- engines

# The drivers of MariaDB/MySQL that take the three time limits by these names.
_TIMED_MYSQL_DRIVERS = ("mysqldb", "pymysql", "mariadbconnector")
_MYSQL_LIMITS = ("connect_timeout", "read_timeout", "write_timeout")


def time_limits(url=None, setting: str | None = None) -> dict:
    """The time limits in force on the URL ``url`` (default ``DB_URL``):
    {driver option: (seconds, where it is set)}, where is
    ``DB_TIMEOUT_SETTING`` (given or by default) or "the URL" for an option
    the URL sets itself.  The options: ``timeout`` for SQLite (how long a
    statement waits for a lock), ``connect_timeout``, ``read_timeout`` and
    ``write_timeout`` for the drivers of MariaDB/MySQL (each bounds one
    wait for the server: to accept the connection, for bytes of an answer,
    to take bytes sent; a statement whose answer keeps trickling in may take
    longer; 0 is no limit, which PyMySQL does not take); {} for a database
    whose driver takes none of them.  A value the URL gives that is no
    such number of seconds up to a year raises ``DatabaseSettingError``
    naming ``setting`` (default ``QUORVEL_DB_URL``) and the option."""
    url = DB_URL if url is None else url
    parsed = sqlalchemy.engine.make_url(url)
    backend = parsed.get_backend_name()
    if backend == "sqlite":
        names, seconds = ("timeout",), DB_TIMEOUT or _SQLITE_TIMEOUT
    elif backend in ("mysql", "mariadb") and parsed.get_driver_name() in _TIMED_MYSQL_DRIVERS:
        names, seconds = _MYSQL_LIMITS, DB_TIMEOUT or _SERVER_TIMEOUT
    else:
        return {}
    limits = {}
    for name in names:
        given = parsed.query.get(name)
        limits[name] = (seconds, DB_TIMEOUT_SETTING) if given is None else \
            (_url_limit(url, name, given, setting), "the URL")
    return limits


def _url_limit(url, name: str, given, setting: str | None):
    """The seconds of the time limit ``given`` (a text; a tuple when given
    more than once) by the option ``name`` of ``url``, as its driver takes
    them: SQLite any number from 0, the drivers of MariaDB/MySQL a whole
    number from 0 (no limit; PyMySQL from 1); up to a year.  Else a
    ``DatabaseSettingError``, which names the option unless the URL as
    shown hides it (after a password, which may hold an '&')."""
    whole = name != "timeout"
    least = 1 if whole and sqlalchemy.engine.make_url(url).get_driver_name() == "pymysql" else 0
    value = None
    if isinstance(given, str) and (not whole or (given.isascii() and given.isdigit())):
        try:
            value = float(given)
        except ValueError:
            pass
    if value is not None and least <= value <= _LONGEST_TIMEOUT:
        return int(value) if value.is_integer() else value
    seconds = (f"{'a whole' if whole else 'a'} number of seconds from {least}"
               f"{' (no limit)' if whole and not least else ''} to {_LONGEST_TIMEOUT} (one year)")
    if _option_shown(url, name):
        told = f"whose {name} must be {seconds}"
    else:
        told = f"whose time limits must each be {seconds}; {_AMPERSAND_IN_PASSWORD}"
    raise _refusal(url, setting, told)


def connect_args(url=None, setting: str | None = None) -> dict:
    """The driver's connect arguments for the time limit (``DB_TIMEOUT``) on
    ``url`` (default ``DB_URL``): a server that stops answering fails the
    statement waiting for it rather than holding the run for ever.  An
    option the URL sets itself is left to the URL (``time_limits``, which
    checks it, naming ``setting``)."""
    return {name: seconds for name, (seconds, where) in time_limits(url, setting).items() if where != "the URL"}


_AMPERSAND_IN_PASSWORD = "an '&' in a password must be written %26"


def _option_shown(url, name: str) -> bool:
    """Whether the URL ``url`` as shown shows its query option ``name``: one
    after a password there is hidden, as a piece of the password it may be."""
    return name in sqlalchemy.engine.make_url(shown_url(url)).query


def _refusal(url, setting: str | None, why: str) -> DatabaseSettingError:
    """The error refusing ``url`` for ``why``: one line naming ``setting``
    (default ``QUORVEL_DB_URL``), the URL as ``shown_url`` shows it."""
    setting = setting or DatabaseURLError.setting
    return DatabaseSettingError(setting, f"{setting} is '{shown_url(url)}', {why}")


# The key of the URL whose server let a wait run out its time limit, and
# until when (time.monotonic(), the system's clock, the same in every
# process), in the run of this process and in the processes it forks
# (anonymous shared memory, which forked workers share): for as long as that
# limit again no process of the run waits for that server, so that the
# run's whole wait stays within the one limit.  The note lapses then, so a
# caller that goes on in the same process reaches the server again; a new
# run starts with a note of its own (``start_run``).
_STOPPED = _struct.Struct("<4sd")


def start_run() -> None:
    """Gives the run that starts in this process (a job of the launcher) a
    note of its own: a server that stopped answering in an earlier run, of
    this process or of one forked from the same parent, is asked again.
    The workers the run forks share its note; an earlier run keeps its own."""
    global _stopped_answering
    _stopped_answering = _mmap.mmap(-1, _STOPPED.size)


start_run()


def _server_key(url) -> bytes:
    text = sqlalchemy.engine.make_url(url).render_as_string(hide_password=False)
    return (_zlib.crc32(text.encode()) or 1).to_bytes(4, "little")


def _waited_out(url, waited: float, option: str) -> bool:
    """Whether a wait of ``waited`` seconds on the server of ``url`` ran into
    the driver option ``option``'s time limit; if so, it is noted for the
    whole run."""
    seconds = time_limits(url).get(option, (0,))[0]
    if seconds and waited >= 0.9 * seconds:      # 0: no limit
        _stopped_answering[:] = _STOPPED.pack(_server_key(url), _time.monotonic() + seconds)
        return True
    return False


def timed_out(url, waited: float) -> bool:
    """Whether a statement on ``url`` that failed after ``waited`` seconds
    ran into its time limit for an answer: the server stopped answering,
    and asking it again (a new connection) would only wait once more."""
    return _waited_out(url, waited, "read_timeout")


def _refuse_if_stopped(key: bytes, dbapi) -> None:
    """Fails at once, as the driver fails a lost connection, when the
    server of ``key`` has let a wait of this run run out its time limit."""
    noted, until = _STOPPED.unpack(_stopped_answering[:])
    if noted == key and _time.monotonic() < until:
        raise dbapi.OperationalError(2013, "Lost connection to server: it stopped answering within its "
                                           "time limit in this run")


# Seconds one poll may wait at most: it takes milliseconds in a C int (under
# 25 days), and a limit may be up to a year, so a longer wait is made of such.
_LONGEST_POLL = 24 * 3600


def _shut_down(fd: int) -> None:
    """Shuts the socket of the descriptor ``fd`` (a copy of it, which this
    closes) down: a wait on it ends at once, in whichever thread, as its
    connection does (even one still connecting)."""
    try:
        sock = _socket.socket(fileno=fd)
    except OSError:          # no socket: nothing to shut down
        _os.close(fd)
        return
    with sock:
        try:
            sock.shutdown(_socket.SHUT_RDWR)
        except OSError:      # already ended
            pass


@_functools.cache
def _answer_waiting():
    """The connection class of mysqlclient (MySQLdb) whose statements and
    pings wait for the server's answer in Python: the driver waits in C
    with the interpreter's lock released, where no signal handler runs, so
    a Ctrl-C would wait out the whole time limit.  A
    statement is sent, then the socket is polled, which a signal interrupts
    to run its handler, for at most the read limit (``read_timeout``; 0 or
    none: no limit) as the driver would wait; then the answer is read.  A
    wait that ends without an answer (the limit, or the exception of a
    signal handler) shuts the socket down, so the connection fails as lost,
    with the driver's own error (2013) when the limit ran out."""
    from MySQLdb.connections import Connection as DriverConnection

    class Connection(DriverConnection):
        def __init__(self, *args, **kwargs):
            self._read_limit = kwargs.get("read_timeout")
            super().__init__(*args, **kwargs)

        def query(self, query):
            self.send_query(bytes(query) if isinstance(query, bytearray) else query)
            answered = False
            try:
                poller = _select.poll()
                poller.register(self.fileno(), _select.POLLIN)
                until = _time.monotonic() + self._read_limit if self._read_limit else None
                while not answered:
                    left = _LONGEST_POLL if until is None else until - _time.monotonic()
                    if left <= 0:
                        break
                    answered = bool(poller.poll(min(left, _LONGEST_POLL) * 1000))
            finally:
                if not answered:
                    _shut_down(_os.dup(self.fileno()))
            self.read_query_result()

        def ping(self, *args):
            self.query(b"SELECT 1")
            self.store_result()

    return Connection


# The numbers of the system calls of poll(2) on this machine (poll, ppoll),
# whose first argument points at the descriptors polled (struct pollfd, its
# int descriptor first).  Elsewhere an interrupted connect is left to end by
# itself.
_POLL_CALLS = {"x86_64": (7, 271), "aarch64": (73,)}.get(_os.uname().machine, ())


def _polled_alone(thread) -> int | None:
    """The descriptor ``thread`` (of this process) waits on, when it waits
    in poll(2) on one alone, as a connection's handshake does; else None.
    Read from the system call the kernel shows it in (/proc) and, where its
    argument points, from this process's memory."""
    try:
        with open(f"/proc/self/task/{thread.native_id}/syscall") as fh:
            call = fh.read().split()
        if len(call) < 3 or not call[0].isdigit() or int(call[0]) not in _POLL_CALLS or int(call[2], 16) != 1:
            return None
        memory = _os.open("/proc/self/mem", _os.O_RDONLY | _os.O_CLOEXEC)
        try:
            polled = _os.pread(memory, 4, int(call[1], 16))
        finally:
            _os.close(memory)
    except (OSError, ValueError):
        return None
    return int.from_bytes(polled, _sys.byteorder, signed=True) if len(polled) == 4 else None


def _end_wait(thread, ended, within: float = 0.5) -> None:
    """Ends the wait of ``thread`` for a server (a connection's handshake):
    each socket it waits on alone is shut down, until it has ``ended`` (an
    Event), for at most ``within`` seconds.  The descriptor is copied, then
    seen to be the one the thread still waits on, so the copy is its
    socket, whatever the thread or another did meanwhile."""
    until = _time.monotonic() + within
    while not ended.is_set() and _time.monotonic() < until:
        fd = _polled_alone(thread)
        copy = None
        if fd is not None and fd >= 0:
            try:
                copy = _os.dup(fd)
            except OSError:
                pass
        if copy is not None:
            if _polled_alone(thread) == fd:
                _shut_down(copy)
            else:
                _os.close(copy)
        ended.wait(0.01)


def _in_a_thread(call, args, kwargs):
    """``call(*args, **kwargs)`` made by a thread of its own while this one
    waits for it where a signal's handler runs (mysqlclient's connection
    handshake waits in C, as its statements would).  When the wait ends by
    a handler's exception, the socket the thread waits on is shut down
    (``_end_wait``), so that the thread ends too, failing as lost.  The
    wait is for an Event, not ``join()``, which once interrupted takes the
    thread for ended while it runs on."""
    outcome = []
    ended = _threading.Event()

    def attempt():
        try:
            outcome.append(call(*args, **kwargs))
        except BaseException as exc:
            outcome.append(exc)
        finally:
            ended.set()

    thread = _threading.Thread(target=attempt, name="quorvel-connect", daemon=True)
    thread.start()
    try:
        ended.wait()
    except BaseException:
        _end_wait(thread, ended)
        raise
    if isinstance(outcome[0], BaseException):
        raise outcome[0]
    return outcome[0]


# mysqlclient's error for a character set it does not know (CR_CANT_READ_CHARSET).
_UNKNOWN_CHARSET = 2019

# The parts of a URL outside its query, by the names of the drivers' arguments.
_URL_PARTS = {"user": "user name", "username": "user name", "passwd": "password", "password": "password",
              "host": "host", "db": "database name", "database": "database name"}


def _refused_argument(exc: Exception, dbapi, url, cparams: dict) -> str | None:
    """What the driver ``dbapi`` refused, told without a value, when ``exc``
    (raised as it connected with the arguments ``cparams``, the URL
    ``url``'s) is its refusal of an argument: an option it does not take, a character it
    cannot send, a character set it does not know; else None.  An option
    is named unless the URL as shown hides it (after a password, of which
    it may be a piece; the driver's own text would name it)."""
    def named(key, what):
        if key in _URL_PARTS:
            return f"{what} (in the {_URL_PARTS[key]})"
        return f"{what} ({key})" if _option_shown(url, key) else f"{what} ({_AMPERSAND_IN_PASSWORD})"

    option = _re.search(r"'(\w+)'", str(exc))
    if isinstance(exc, TypeError) and "keyword argument" in str(exc) and option:
        return named(option.group(1), "an option it does not take")
    if isinstance(exc, ValueError):
        # A character it cannot send: a NUL (mysqlclient), or one beyond
        # its encoding (PyMySQL's password).
        for key, value in cparams.items():
            if isinstance(value, str) and (value == exc.object if isinstance(exc, UnicodeEncodeError)
                                           else "embedded null" in str(exc) and "\0" in value):
                return named(key, "a character it cannot send")
    # A character set it does not know: mysqlclient says so, PyMySQL looks
    # the set up by name and takes an attribute of the None it finds.
    charset, lookup = cparams.get("charset"), getattr(getattr(dbapi, "charset", None), "charset_by_name", None)
    if charset and (exc.args[:1] == (_UNKNOWN_CHARSET,)
                    or (isinstance(exc, AttributeError) and lookup and lookup(charset) is None)):
        return named("charset", "a character set it does not know")
    return None


def _connect_watched(url, key: bytes, dbapi, cargs, cparams, setting: str | None = None):
    """``dbapi.connect(*cargs, **cparams)`` to the server of ``url``, unless
    it stopped answering in this run; a connection that waited out its
    time limit notes so for the run.  An argument the driver refuses raises
    ``DatabaseSettingError`` naming ``setting`` (default
    ``QUORVEL_DB_URL``) and the option, never a piece of the password."""
    _refuse_if_stopped(key, dbapi)
    started = _time.monotonic()
    try:
        if dbapi.__name__ == "MySQLdb":
            return _in_a_thread(_answer_waiting(), cargs, cparams)
        return dbapi.connect(*cargs, **cparams)
    except (dbapi.Error, TypeError, ValueError, AttributeError) as exc:
        refused = _refused_argument(exc, dbapi, url, cparams)
        if refused is None:
            if isinstance(exc, dbapi.Error):
                _waited_out(url, _time.monotonic() - started, "connect_timeout")
            raise
        raise _refusal(url, setting, f"which the driver {dbapi.__name__} refuses: {refused}") from None


def _engine_options(url) -> dict:
    backend = sqlalchemy.engine.make_url(url).get_backend_name()
    options = connect_args(url)
    if backend == "sqlite":
        # One connection may be used by the pool threads of the result builders.
        return {"connect_args": dict(options, check_same_thread=False)}
    # Result builders share the engine between up to a dozen threads.
    return {"connect_args": options, "pool_recycle": 3600, "pool_size": 16, "max_overflow": 16}


def _watch_server(engine: sqlalchemy.engine.Engine, ping: bool, setting: str | None = None) -> None:
    """Connections of ``engine`` (a server's; SQLite's are left as they
    are) as the run's time limit needs them: none is made or taken from the
    pool once the server has let a wait of this run run out its limit
    (``_connect_watched``).  With
    ``ping``, each pooled connection is pinged as it is taken from the
    pool, as SQLAlchemy's ``pool_pre_ping`` does: a connection the server
    has dropped (a restart, an idle timeout) is replaced by a new one.  But
    a ping that waited out its time limit fails the checkout itself: the
    server stopped answering, and a new connection would only wait as long
    again for its handshake.  A URL the driver refuses is told naming
    ``setting`` (default ``QUORVEL_DB_URL``)."""
    dialect, url = engine.dialect, engine.url
    if url.get_backend_name() == "sqlite":
        return
    key = _server_key(url)

    @sqlalchemy.event.listens_for(engine, "do_connect")
    def connect(dialect, record, cargs, cparams):
        record.info["quorvel_fresh"] = True   # just made: no ping needed
        return _connect_watched(url, key, dialect.loaded_dbapi, cargs, cparams, setting)

    @sqlalchemy.event.listens_for(engine, "checkout")
    def checkout(dbapi_connection, record, proxy):
        _refuse_if_stopped(key, dialect.loaded_dbapi)
        if record.info.pop("quorvel_fresh", False) or not ping:
            return
        started = _time.monotonic()
        try:
            alive = dialect.do_ping(dbapi_connection)
        except dialect.loaded_dbapi.Error as exc:
            if not dialect.is_disconnect(exc, dbapi_connection, None) or \
                    timed_out(url, _time.monotonic() - started):
                raise
            alive = False
        if not alive:
            # As SQLAlchemy's own ping: every older connection of the pool is
            # taken to be gone too, and this one is made anew.
            raise sqlalchemy.exc.InvalidatePoolError()


class DatabaseURLError(sqlalchemy.exc.ArgumentError):
    """The database URL (``QUORVEL_DB_URL``) is one SQLAlchemy cannot use: no
    URL at all, an unknown dialect or driver, a driver that is not
    installed, or a malformed one (``check_url``).  The message names the
    URL as ``shown_url`` shows it."""

    setting = "QUORVEL_DB_URL"


def _make_engine(url: str | None = None) -> sqlalchemy.engine.Engine:
    url = url or DB_URL
    check_url(url)
    try:
        made = sqlalchemy.create_engine(url, **_engine_options(url))
    except (sqlalchemy.exc.ArgumentError, ImportError) as exc:
        raise DatabaseURLError(f"{DatabaseURLError.setting} is '{shown_url(url)}', which "
                               f"SQLAlchemy cannot use: {exc}") from exc
    _watch_server(made, ping=True)
    return made


def _make_read_engine(shared: sqlalchemy.engine.Engine) -> sqlalchemy.engine.Engine:
    """The engine the compiled readers run their SELECT statements on.

    Its connections are in autocommit mode, set once when each is opened:
    every read is a transaction of its own, so it sees what others have
    committed and never touches the work pending in a session.  A connection
    goes back to the pool without a ROLLBACK (``skip_autocommit_rollback``)
    and is taken without a ping, so a read costs the one round trip of its
    statement; a connection the server has dropped fails its read as
    invalidated and the reader reads once more on a new one.  Threads beyond
    the pool's eight connections wait for a free one, however long the reads
    before them take (a reader holds one connection at a time, so no thread
    waits for itself).

    An in-memory SQLite database exists once per engine: there the readers
    read on the shared engine itself."""
    url = shared.url
    if url.get_backend_name() == "sqlite" and url.database in (None, "", ":memory:"):
        return shared
    options = dict(_engine_options(url), pool_size=8, max_overflow=0,
                   pool_timeout=None, isolation_level="AUTOCOMMIT", skip_autocommit_rollback=True)
    made = sqlalchemy.create_engine(url, **options)
    _watch_server(made, ping=False)
    return made


def create_engine_session():
    """Returns a new (engine, scoped session) pair on the market database."""
    new_engine = _make_engine()
    return new_engine, _scoped_session(_sessionmaker(bind=new_engine))


engine = _make_engine()   # engines connect lazily: importing never touches the server
session = _scoped_session(_sessionmaker(bind=engine))
read_engine = _make_read_engine(engine)
if read_engine is not engine:
    # Idle read connections are closed before the interpreter exits, so the
    # server sees an orderly goodbye rather than a dropped socket.
    _atexit.register(read_engine.dispose)


class _RawConnection:
    """DB-API connection with autocommit on, opened on first use.

    A process forked after the connection was opened gets a connection of its
    own: two processes must never talk over one socket."""

    def __init__(self, url: str):
        self._url = url
        self._raw = None
        self._pid = None
        self._lock = _threading.Lock()

    def _connect(self):
        url = sqlalchemy.engine.make_url(self._url)
        dialect = sqlalchemy.create_engine(url).dialect
        cargs, cparams = dialect.create_connect_args(url)
        backend = url.get_backend_name()
        cparams.update(connect_args(url))
        if backend == "sqlite":
            cparams["isolation_level"] = None        # sqlite3: autocommit
            cparams["check_same_thread"] = False
        elif backend in ("mysql", "mariadb"):
            cparams["autocommit"] = True
        if backend == "sqlite":
            raw = dialect.loaded_dbapi.connect(*cargs, **cparams)
        else:
            raw = _connect_watched(url, _server_key(url), dialect.loaded_dbapi, cargs, cparams)
        if backend not in ("sqlite", "mysql", "mariadb"):
            try:
                raw.autocommit = True
            except Exception:  # driver without the attribute: statements need commit()
                pass
        return raw

    def _connection(self):
        with self._lock:
            if self._raw is None or self._pid != _os.getpid():
                self._raw = self._connect()
                self._pid = _os.getpid()
            return self._raw

    def cursor(self, *args, **kwargs):
        return self._connection().cursor(*args, **kwargs)

    def close(self) -> None:
        with self._lock:
            if self._raw is not None and self._pid == _os.getpid():
                try:
                    self._raw.close()
                finally:
                    self._raw = None

    def __getattr__(self, name):
        return getattr(self._connection(), name)

    def __repr__(self) -> str:
        state = "open" if self._raw is not None else "not connected"
        return f"<quorvel raw connection ({state}) to {shown_url(self._url)}>"


conn = _RawConnection(DB_URL)


# --------------------------------------------------------------------------- tables

class Base(_DeclarativeBase):
    pass


TABLES: dict = {}


def _register(cls):
    TABLES[cls.__tablename__] = cls
    return cls


_CODE = 16
_NAME = 64


def _price():
    return _Column(_Double)


class _StockName(sqlalchemy.types.TypeDecorator):
    """The name column of the stock lists, read as "" where a row holds none.

    A missing name is a gap in the data, not a reason to stop: every reader
    of the lists (the status sets, the name lookups, the tables keyed by
    name) gets a str, as it would for a name left empty.  Writes are as
    for any text column."""

    impl = _String
    cache_ok = True

    def process_result_value(self, value, dialect):
        return "" if value is None else value


_BAR_COLUMNS = ("code", "date", "open", "high", "low", "close", "pre_close",
                "volume", "amount", "outstand_share")


def trade_day_table(year: int):
    """The class of table ``stock_trade_day_<year>``, defined on first request."""
    name = f"stock_trade_day_{int(year)}"
    cls = TABLES.get(name)
    if cls is None:
        namespace = {
            "__tablename__": name,
            "__table_args__": (_Index(f"ix_{name}_date", "date"),),
            "__module__": __name__,
            "__qualname__": name,
            "__doc__": f"Daily bars of every stock for {int(year)} (prices unadjusted).",
            "code": _Column(_String(_CODE), primary_key=True, comment="6-digit stock code"),
            "date": _Column(_Date, primary_key=True, comment="trading day"),
            "open": _price(),
            "high": _price(),
            "low": _price(),
            "close": _price(),
            "pre_close": _price(),
            "volume": _Column(_Double, comment="shares traded"),
            "amount": _Column(_Double, comment="yuan traded"),
            "outstand_share": _Column(_Double, comment="shares in free float"),
        }
        cls = _register(type(name, (Base,), namespace))
        globals()[name] = cls
    return cls


for _year in range(START_YEAR, END_YEAR + 1):
    trade_day_table(_year)


@_register
class stock_simple_info(Base):
    """One row per stock, delisted stocks included."""
    __tablename__ = "stock_simple_info"
    id = _Column(_Integer, primary_key=True, autoincrement=True)
    code = _Column(_String(_CODE), nullable=False, index=True)
    name = _Column(_StockName(_NAME))
    is_delist = _Column(_Boolean, default=False)


@_register
class stock_basic_info(Base):
    """Company profile of each stock; ``first_date`` is the listing date."""
    __tablename__ = "stock_basic_info"
    id = _Column(_Integer, primary_key=True, autoincrement=True)
    code = _Column(_String(_CODE), nullable=False, index=True)
    name = _Column(_StockName(_NAME))
    industry = _Column(_String(_NAME))
    province = _Column(_String(_NAME), index=True)
    first_date = _Column(_Date, index=True)
    total_share = _Column(_Double)
    outstand_share = _Column(_Double)
    main_business = _Column(_Text)
    key_products = _Column(_Text)


@_register
class stock_fq_factor(Base):
    """Cumulative adjustment factors, each row in force from its ``date`` on.

    forward-adjusted price = raw / qfq_factor; backward-adjusted = raw * hfq_factor."""
    __tablename__ = "stock_fq_factor"
    id = _Column(_Integer, primary_key=True, autoincrement=True)
    code = _Column(_String(_CODE), nullable=False, index=True)
    date = _Column(_Date)
    qfq_factor = _Column(_Double)
    hfq_factor = _Column(_Double)


def _board_bar_columns():
    return {
        "id": _Column(_Integer, primary_key=True, autoincrement=True),
        "code": _Column(_String(_CODE), nullable=False, index=True),
        "date": _Column(_Date, index=True),
        "open": _price(),
        "high": _price(),
        "low": _price(),
        "close": _price(),
        "pre_close": _price(),
        "change_ratio": _Column(_Double, comment="day's change in percent"),
        "volume": _Column(_Double),
        "amount": _Column(_Double),
    }


def _define(name: str, doc: str, columns: dict):
    namespace = {"__tablename__": name, "__module__": __name__, "__qualname__": name, "__doc__": doc}
    namespace.update(columns)
    return _register(type(name, (Base,), namespace))


def _board_columns():
    """A board and its members: ``cons_stocks`` lists member codes joined by ','."""
    return {
        "id": _Column(_Integer, primary_key=True, autoincrement=True),
        "code": _Column(_String(_CODE), nullable=False, index=True),
        "name": _Column(_String(_NAME), index=True),
        "cons_stocks": _Column(_Text),
    }


stock_industry_basic_info = _define("stock_industry_basic_info",
                                    "Industry boards; ``cons_stocks`` lists member codes joined by ','.",
                                    _board_columns())
stock_concept_basic_info = _define("stock_concept_basic_info",
                                   "Concept boards (codes 'BKnnnn'); ``cons_stocks`` as for industries.",
                                   _board_columns())
stock_industry_trade_day = _define("stock_industry_trade_day", "Daily bars of the industry boards.",
                                   _board_bar_columns())
stock_concept_trade_day = _define("stock_concept_trade_day", "Daily bars of the concept boards.",
                                  _board_bar_columns())


def _named_bar_columns(**extra):
    """Daily bars of instruments that carry their name on every row."""
    columns = {
        "id": _Column(_Integer, primary_key=True, autoincrement=True),
        "code": _Column(_String(_CODE), nullable=False, index=True),
        "name": _Column(_String(_NAME)),
        "date": _Column(_Date, index=True),
        "open": _price(),
        "high": _price(),
        "low": _price(),
        "close": _price(),
        "pre_close": _price(),
        "volume": _Column(_Double),
        "amount": _Column(_Double),
    }
    columns.update(extra)
    return columns


future_trade_day = _define("future_trade_day",
                           "Daily bars of futures (continuous contracts such as 'V0').",
                           _named_bar_columns(hold=_Column(_Double, comment="open interest")))
index_trade_day = _define("index_trade_day", "Daily bars of indexes, codes in 'market.code' form ('1.000001').",
                          _named_bar_columns())


@_register
class stock_hold_number(Base):
    """Shareholder counts, one row per stock and count end date (``date``)."""
    __tablename__ = "stock_hold_number"
    id = _Column(_Integer, primary_key=True, autoincrement=True)
    code = _Column(_String(_CODE), nullable=False, index=True)
    name = _Column(_String(_NAME))
    hold_focus = _Column(_String(_NAME))
    date = _Column(_Date, index=True)
    notice_date = _Column(_Date)
    holder_num = _Column(_Double)
    holder_num_ratio = _Column(_Double)
    avg_volume_pa = _Column(_Double)
    avg_volume_pa_ratio = _Column(_Double)
    price = _Column(_Double)
    avg_amount_pa = _Column(_Double)
    top_ten_ratio_total = _Column(_Double)
    top_ten_ratio_free = _Column(_Double)


_QUARTER_FIGURES = (
    "eps_jb", "bps", "capital_reserve_ps", "unassign_profit_ps", "net_cash_ps",
    "total_operate_revenue", "gross_profit", "parent_net_profit", "kf_net_profit",
    "total_operate_revenue_tb", "parent_net_profit_tb", "kf_net_profit_tb",
    "total_operate_revenue_hb", "parent_net_profit_hb", "kf_net_profit_hb",
    "roe_jzc", "roe_zzc", "gross_profit_ratio", "net_profit_ratio",
)

_REPORT_FIGURES = (
    "eps_jb", "eps_kf", "eps_xs", "bps", "capital_reserve_ps", "unassign_profit_ps", "net_cash_ps",
    "total_operate_revenue", "gross_profit", "parent_net_profit", "kf_net_profit",
    "total_operate_revenue_tb", "parent_net_profit_tb", "kf_net_profit_tb",
    "total_operate_revenue_hb", "parent_net_profit_hb", "kf_net_profit_hb",
    "roe_jzc", "roe_zzc", "gross_profit_ratio", "net_profit_ratio",
    "yszk_to_tor_ratio", "xsjxjl_to_tor_ratio", "jyjxjl_to_tor_ratio", "tax_rate",
    "current_ratio", "quick_ratio", "cash_flow_ratio", "debt_to_asset_ratio",
    "equity_multiplier", "equity_ratio", "zzc_zzts", "ch_zzts", "yszk_zzts",
    "zzc_zzl", "ch_zzl", "yszk_zzl",
)


def _financial_columns(with_notice: bool, figures) -> dict:
    cols = {
        "id": _Column(_Integer, primary_key=True, autoincrement=True),
        "code": _Column(_String(_CODE), nullable=False, index=True),
        "name": _Column(_String(_NAME)),
        "report_date": _Column(_Date, index=True),
    }
    if with_notice:
        cols["notice_date"] = _Column(_Date)
    for figure in figures:
        cols[figure] = _Column(_Double)
    return cols


stock_financial_quarter = _define(
    "stock_financial_quarter", "Single-quarter financial indicators; growth figures in percent.",
    _financial_columns(False, _QUARTER_FIGURES))
stock_financial_report = _define(
    "stock_financial_report", "Report-period (cumulative) financial indicators; growth figures in percent.",
    _financial_columns(True, _REPORT_FIGURES))


@_register
class stock_dividend_info(Base):
    """Dividend and share-distribution plans, one row per stock and report period."""
    __tablename__ = "stock_dividend_info"
    id = _Column(_Integer, primary_key=True, autoincrement=True)
    code = _Column(_String(_CODE), nullable=False, index=True)
    name = _Column(_String(_NAME))
    report_date = _Column(_Date, index=True)
    bonus_ratio = _Column(_Double, comment="bonus shares per 10")
    transfer_ratio = _Column(_Double, comment="transferred shares per 10")
    cash_dividend_ratio = _Column(_Double, comment="cash per 10 shares, yuan")
    cash_dividend_desc = _Column(_String(128))
    dividend_yield = _Column(_Double)
    eps = _Column(_Double)
    bps = _Column(_Double)
    total_shares = _Column(_Double)
    plan_notice_date = _Column(_Date)
    record_date = _Column(_Date)
    ex_date = _Column(_Date)
    notice_date = _Column(_Date)
    progress = _Column(_String(32))


def create_all(bind=None) -> None:
    """Creates every registered table that does not exist yet (default: the shared engine)."""
    Base.metadata.create_all(bind if bind is not None else engine)


__all__ = [
    "session", "conn", "create_engine_session", "sqlalchemy", "update",
    "Base", "TABLES", "trade_day_table", "create_all", "DatabaseURLError", "DatabaseSettingError",
    *TABLES.keys(),
]


# What a forked child inherited of its parent's connections: kept referenced
# and never used, so that neither a query nor a close (which a garbage-collected
# connection would send) ever reaches the server over a socket the parent
# still uses.
_inherited_from_parent: list = []


def _forget_inherited_connections() -> None:
    # Process pools fork on Linux.  The child starts with fresh sessions,
    # fresh pools and a fresh raw connection of its own.
    if session.registry.has():
        _inherited_from_parent.append(session.registry())
        session.registry.clear()
    for inherited in {engine, read_engine}:
        _inherited_from_parent.append(inherited.pool)
        inherited.dispose(close=False)
    # Only the forking thread lives on in the child: a lock another thread
    # held at the fork would never be released, so the child takes a new one.
    conn._lock = _threading.Lock()
    if conn._raw is not None:
        _inherited_from_parent.append(conn._raw)
        conn._raw = None


if hasattr(_os, "register_at_fork"):
    _os.register_at_fork(after_in_child=_forget_inherited_connections)
