"""How the package reaches its market database: the URL, its time limits,
the URL as shown, the drivers' connections.

Settings, read from the environment when this module is imported:

- ``QUORVEL_DB_URL`` (``DB_URL``): SQLAlchemy URL of the database; default
  the SQLite file ``<QUORVEL_HOME>/quorvel.db`` (``QUORVEL_HOME`` defaults to
  ``~/.quorvel``, created when missing).  Credentials belong in the URL (or
  the driver's option files), never in this module.
- ``QUORVEL_DB_TIMEOUT`` (``DB_TIMEOUT``, whole seconds; default 600 s for
  a server, 60 s for SQLite): how long the database may take to accept a
  connection and each wait for an answer, or (SQLite) a statement waits for
  a lock; ``time_limits()`` tells the limits in force.

A URL is shown only as ``shown_url()`` shows it, its password hidden; a URL
that cannot be used is refused in one line naming the setting and the
option, never a value.  Once a wait has run out its limit, no process of the
run waits for that server again for as long as that limit.
"""
from __future__ import annotations

import contextlib as _contextlib
import errno as _errno
import functools as _functools
import mmap as _mmap
import os as _os
import re as _re
import select as _select
import socket as _socket
import struct as _struct
import threading as _threading
import time as _time
import zlib as _zlib
from urllib.parse import unquote_plus as _unquote_plus

import sqlalchemy

from quorvel import _glue
from quorvel.utils.errors import LONGEST_TIME_SETTING as _LONGEST_TIMEOUT
from quorvel.utils.errors import SHORTEST_TIME_SETTING as _SHORTEST_TIMEOUT
from quorvel.utils.errors import RunStop as _RunStop
from quorvel.utils.errors import SettingError as DatabaseSettingError

# --------------------------------------------------------------------------- settings

def _default_url() -> str:
    home = _os.environ.get("QUORVEL_HOME") or _os.path.join(_os.path.expanduser("~"), ".quorvel")
    home = _os.path.abspath(home)
    _os.makedirs(home, exist_ok=True)
    return "sqlite:///" + _os.path.join(home, "quorvel.db")


DB_URL: str = _os.environ.get("QUORVEL_DB_URL") or _default_url()


DB_TIMEOUT_SETTING = "QUORVEL_DB_TIMEOUT"
# A server may take ten minutes over one statement, which the longest query
# of the largest market stays well within; SQLite waits a minute for a lock.
_SERVER_TIMEOUT = 600
_SQLITE_TIMEOUT = 60
# SQLite takes its wait in milliseconds in a C int: a longer one would not wait at all.
_SQLITE_LONGEST = 2147483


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
    when no '@' follows a ':'."""
    colon, at = rest.find(":"), rest.rfind("@")
    if colon < 0 or at < colon:
        return None
    return colon + 1, at


def _malformed(text: str) -> str | None:
    """Why the URL ``text`` is malformed where a user and password may
    stand, else None.  SQLAlchemy ends the password at its first '@', and a
    user name at a '/', sending the rest of the password to the host or the
    database name, which a server's error repeats."""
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
    show, its password as ***: the part between the user name's ':' and the
    last '@' (more than the password, never less), and the value of a
    secret query key with the rest of the query after it (a password may
    hold an '&').  Of a text that is no URL only the scheme is shown."""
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
    ``QUORVEL_DB_URL``) when ``url`` is no URL or a malformed one, before
    SQLAlchemy or a driver repeats it in an error; ``DatabaseSettingError``
    for a time limit or an option that cannot be used."""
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
        _check_options(text, setting)
        return
    error = DatabaseURLError(f"{setting} is '{shown_url(text)}'{why}")
    error.setting = setting
    raise error


def _check_options(url, setting: str) -> None:
    """Raises ``DatabaseSettingError`` naming the option SQLAlchemy cannot
    read for the driver: its own error would show the value, which may be a
    piece of a password after an '&'."""
    parsed = sqlalchemy.engine.make_url(url)
    try:
        dialect = parsed.get_dialect()()
        for name, given in parsed.query.items():
            try:
                dialect.create_connect_args(parsed.set(query={name: given}))
            except (TypeError, ValueError):
                break
        else:
            return
    except (sqlalchemy.exc.ArgumentError, ImportError):
        return   # no such dialect, or no URL it takes: told as the engine is made
    told = f"whose {name}" if _option_shown(url, name) else f"one of whose options ({_AMPERSAND_IN_PASSWORD})"
    raise _refusal(url, setting, f"{told} is none SQLAlchemy can read (a true/false or a whole number, given once)")


def shown_host(url=None) -> str:
    """Where the URL ``url`` (default ``DB_URL``) reaches its server, taken
    from the URL as shown: the socket, else host[:port]; for SQLite the URL."""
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
    ``DB_TIMEOUT_SETTING`` or "the URL".  The options: ``timeout`` for SQLite
    (a wait for a lock); ``connect_timeout``, ``read_timeout`` and
    ``write_timeout`` for MariaDB/MySQL (each bounds one wait for the
    server; 0 is no limit); {} for a driver that takes none.  A value the
    URL gives that cannot be used raises ``DatabaseSettingError``."""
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
    if backend == "sqlite":
        seconds, where = limits["timeout"]
        limits["timeout"] = (min(seconds, _SQLITE_LONGEST), where)
    return limits


def _url_limit(url, name: str, given, setting: str | None):
    """The seconds of the time limit ``given`` (a tuple when given more than
    once) by the option ``name`` of ``url``, as its driver takes them: SQLite
    any number from 0, MariaDB/MySQL a whole number from 0 (PyMySQL from 1);
    up to a year.  Else a ``DatabaseSettingError``."""
    whole = name != "timeout"
    least = 1 if whole and sqlalchemy.engine.make_url(url).get_driver_name() == "pymysql" else 0
    value = None
    if isinstance(given, str) and (not whole or (given.isascii() and given.isdigit())):
        with _contextlib.suppress(ValueError):
            value = float(given)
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
    """The driver's connect arguments for the time limits in force on
    ``url`` (default ``DB_URL``): a server that stops answering fails the
    statement rather than holding the run for ever."""
    return {name: seconds for name, (seconds, _) in time_limits(url, setting).items()}


_AMPERSAND_IN_PASSWORD = "an '&' in a password must be written %26"


def _option_shown(url, name: str) -> bool:
    """Whether the URL ``url`` as shown shows its query option ``name``: one
    after a password there is hidden, as a piece of the password it may be."""
    return name in sqlalchemy.engine.make_url(shown_url(url)).query


def _refusal(url, setting: str | None, why: str) -> DatabaseSettingError:
    """The error refusing ``url`` for ``why``, naming ``setting``."""
    setting = setting or DatabaseURLError.setting
    return DatabaseSettingError(setting, f"{setting} is '{shown_url(url)}', {why}")


# The key of the URL whose server let a wait run out its time limit, and
# until when (time.monotonic(), the same in every process), in anonymous
# shared memory that forked workers share: for as long as that limit again
# no process of the run waits for that server, so that the run's whole wait
# stays within the one limit.
_STOPPED = _struct.Struct("<4sd")
_stopped_answering = _mmap.mmap(-1, _STOPPED.size)


def _server_key(url) -> bytes:
    text = sqlalchemy.engine.make_url(url).render_as_string(hide_password=False)
    return (_zlib.crc32(text.encode()) or 1).to_bytes(4, "little")


def _waited_out(url, waited: float, option: str) -> bool:
    """Whether a wait of ``waited`` seconds ran into the time limit of the
    driver option ``option``; if so, it is noted for the whole run."""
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


@_functools.cache
def _answer_waiting():
    """The connection class of mysqlclient (MySQLdb) whose statements and
    pings wait for the answer in Python: the driver waits in C, where no
    signal handler runs, so a Ctrl-C would wait out the whole time limit.
    The socket is polled for at most ``read_timeout``; a wait that ends
    without an answer shuts the socket down, so the connection fails as lost
    (the driver's own error 2013 when the limit ran out)."""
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
                    # Through a copy of its descriptor, which is then closed.
                    with (_socket.socket(fileno=_os.dup(self.fileno())) as sock,
                          _contextlib.suppress(OSError)):      # already ended
                        sock.shutdown(_socket.SHUT_RDWR)
            self.read_query_result()

        def ping(self, *args):
            self.query(b"SELECT 1")
            self.store_result()

    return Connection


def _in_a_thread(call, args, kwargs):
    """``call(*args, **kwargs)`` made by a daemon thread while this one waits
    where a signal's handler runs (mysqlclient's handshake waits in C); the
    thread, left after a Ctrl-C, ends by ``connect_timeout``.  The wait is
    for an Event: ``join()``, once interrupted, takes the thread for ended."""
    outcome = []
    ended = _threading.Event()

    def attempt():
        try:
            outcome.append(call(*args, **kwargs))
        except BaseException as exc:
            outcome.append(exc)
        finally:
            ended.set()

    try:
        _threading.Thread(target=attempt, name="quorvel-connect", daemon=True).start()
    except RuntimeError as exc:
        if _glue.thread_refused(exc):   # a process limit
            raise _RunStop(_glue.not_started("the database connection's thread", _errno.EAGAIN)) from None
        raise
    ended.wait()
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
    (raised as it connected with ``cparams``) is its refusal of an argument;
    else None.  An option is named unless the URL as shown hides it."""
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
    if isinstance(exc, (TypeError, ValueError, NotImplementedError)):
        # Another value it cannot take (a text for a number, say), told in
        # words that may repeat the value and name no option.
        query = sqlalchemy.engine.make_url(url).query
        if not all(_option_shown(url, key) for key in query):
            return f"a value it cannot take ({_AMPERSAND_IN_PASSWORD})"
        return f"a value it cannot take, in one of its options ({', '.join(query)})" if query else \
            "a value it cannot take"
    return None


def _connect_watched(url, key: bytes, dbapi, cargs, cparams, setting: str | None = None):
    """``dbapi.connect(*cargs, **cparams)`` to the server of ``url``, unless
    it stopped answering in this run; an argument the driver refuses raises
    ``DatabaseSettingError``, never showing a piece of the password."""
    _refuse_if_stopped(key, dbapi)
    started = _time.monotonic()
    try:
        if dbapi.__name__ == "MySQLdb":
            return _in_a_thread(_answer_waiting(), cargs, cparams)
        return dbapi.connect(*cargs, **cparams)
    except (dbapi.Error, TypeError, ValueError, AttributeError, NotImplementedError) as exc:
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


def watch_server(engine: sqlalchemy.engine.Engine, ping: bool, setting: str | None = None) -> None:
    """Connections of a server's ``engine`` as the run's time limit needs
    them: none is made or taken from the pool once the server has let a
    wait of this run run out its limit.  With ``ping``, each is pinged as it
    is taken, as ``pool_pre_ping`` does; but a ping that waited out its time
    limit fails the checkout itself, as a new connection would only wait as
    long again for its handshake."""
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
    """The database URL (``QUORVEL_DB_URL``) is one SQLAlchemy cannot use."""

    setting = "QUORVEL_DB_URL"


def make_engine(url: str | None = None) -> sqlalchemy.engine.Engine:
    """An engine on ``url`` (default ``DB_URL``) with its time limits, its
    pooled connections pinged as they are taken."""
    url = url or DB_URL
    check_url(url)
    try:
        made = sqlalchemy.create_engine(url, **_engine_options(url))
    except (sqlalchemy.exc.ArgumentError, ImportError) as exc:
        raise DatabaseURLError(f"{DatabaseURLError.setting} is '{shown_url(url)}', which "
                               f"SQLAlchemy cannot use: {exc}") from exc
    watch_server(made, ping=True)
    return made


def make_read_engine(shared: sqlalchemy.engine.Engine) -> sqlalchemy.engine.Engine:
    """The engine the compiled readers run their SELECT statements on.

    Its connections are in autocommit mode: every read sees what others have
    committed and never touches the work pending in a session.  A connection
    goes back without a ROLLBACK and is taken without a ping, so a read costs
    one round trip; one the server dropped fails its read as invalidated and
    the reader reads again.  Threads beyond the pool's eight connections
    wait for a free one (a reader holds one at a time).  An in-memory SQLite
    database exists once per engine: there the readers use the shared one."""
    url = shared.url
    if url.get_backend_name() == "sqlite" and url.database in (None, "", ":memory:"):
        return shared
    options = dict(_engine_options(url), pool_size=8, max_overflow=0,
                   pool_timeout=None, isolation_level="AUTOCOMMIT", skip_autocommit_rollback=True)
    made = sqlalchemy.create_engine(url, **options)
    watch_server(made, ping=False)
    return made


class RawConnection:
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
            cparams.update(isolation_level=None, check_same_thread=False)   # sqlite3: autocommit
            return dialect.loaded_dbapi.connect(*cargs, **cparams)
        if backend in ("mysql", "mariadb"):
            cparams["autocommit"] = True
        raw = _connect_watched(url, _server_key(url), dialect.loaded_dbapi, cargs, cparams)
        if backend not in ("mysql", "mariadb"):
            # A driver without the attribute: statements need commit().
            with _contextlib.suppress(Exception):
                raw.autocommit = True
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

    def forget_inherited(self):
        """In a forked child: a new lock (one another thread held at the
        fork would stay held), and the parent's connection given up; it is
        returned, for the caller to keep referenced and never use."""
        self._lock = _threading.Lock()
        inherited, self._raw = self._raw, None
        return inherited

    def __getattr__(self, name):
        return getattr(self._connection(), name)

    def __repr__(self) -> str:
        state = "open" if self._raw is not None else "not connected"
        return f"<quorvel raw connection ({state}) to {shown_url(self._url)}>"

