"""How the C++ methods and functions look to Python tools, and how they bind
their arguments."""
import errno
import inspect
import json
import pickle
import subprocess
import sys
import textwrap
import traceback

import pytest

from quorvel import _glue, _testing
from quorvel.dataAcquisition import gathron
from quorvel.dataBacktest import rewindle
from quorvel.dataManagement import tabulon
from quorvel.tradeStrategy import selvane


def bare_strategy():
    """A baseStrategy whose constructor did not run (no database needed)."""
    obj = selvane.baseStrategy.__new__(selvane.baseStrategy)
    obj.new_stock_dict = {"000001": "平安银行"}
    return obj


def test_method_signatures_as_python_reports_them():
    sig = inspect.signature(selvane.baseStrategy.isNewStock)
    assert list(sig.parameters) == ["self", "stock_code", "new_thr"]
    assert sig.parameters["new_thr"].default == 90
    assert sig.parameters["new_thr"].annotation is int
    assert str(inspect.signature(selvane.baseStrategy.__init__)).startswith("(self, save_json=True, strategy_date")
    # help() and inspect work on bound methods too.
    bound_sig = inspect.signature(tabulon.tabulon.getStockSimpleInfo)
    assert list(bound_sig.parameters)[0] == "self"
    assert selvane.baseStrategy.isNewStock.__qualname__ == "baseStrategy.isNewStock"
    # Variadic parameters are reported as such.
    assert str(inspect.signature(selvane.baseStrategy.listUnion)) == "(self, data_list=None, *args)"
    assert str(inspect.signature(selvane.baseStrategy.strategyCount)) == "(self, data=None, **kwargs)"
    assert str(inspect.signature(bare_strategy().isNewStock)) == "(stock_code: str, new_thr: int = 90)"


def test_one_function_type_behaves_as_python_functions():
    functions = [selvane.baseStrategy.isNewStock, tabulon.tabulon.getStockSimpleInfo,
                 gathron.stock_rzrq_detail, rewindle.getStockTradeData, rewindle.myStrategy.next,
                 _testing.callProbe.echo]
    assert {type(f) for f in functions} == {_glue.cppfunction}
    method = selvane.baseStrategy.isNewStock
    obj = bare_strategy()
    assert method.__get__(None, selvane.baseStrategy) is method
    bound = obj.isNewStock
    assert inspect.ismethod(bound) and bound.__self__ is obj and bound.__func__ is method
    assert bound("000001") is True and method(obj, "000002") is False
    assert selvane.baseStrategy.isNewStock(obj, stock_code="000001", new_thr=30) is True
    assert method.__module__ == "quorvel.tradeStrategy.selvane" and method.__name__ == "isNewStock"
    assert repr(method).startswith("<function baseStrategy.isNewStock at ")


@pytest.mark.parametrize("fn", [
    selvane.baseStrategy.isNewStock,        # a method
    tabulon.tabulon.getStockSimpleInfo,
    gathron.stock_rzrq_detail,              # a module function
    rewindle.getStockTradeData,
])
def test_functions_and_unbound_methods_pickle_by_reference(fn):
    assert pickle.loads(pickle.dumps(fn)) is fn
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(fn, protocol=protocol)) is fn


def test_bound_methods_pickle_with_their_object():
    obj = bare_strategy()
    restored = pickle.loads(pickle.dumps(obj.isNewStock))
    assert restored.__func__ is selvane.baseStrategy.isNewStock
    assert restored.__self__.new_stock_dict == obj.new_stock_dict
    assert restored("000001") is True


class Twin:
    """Python methods with the parameters of the C++ ones under test."""

    def isNewStock(self, stock_code, new_thr=90): ...

    def getAllStStock(self): ...

    def listUnion(self, data_list=None, *args): ...

    def strategyCount(self, data=None, **kwargs): ...


def twin_stock_zh_index_daily_em(symbol="csi931151", start_date="19900101", end_date="20500101"): ...


@pytest.mark.parametrize("through, name, args, kwargs", [
    ("object", "isNewStock", (), {}),
    ("object", "isNewStock", ("000001", 90, 1), {}),
    ("object", "isNewStock", ("000001",), {"threshold": 1}),
    ("object", "isNewStock", ("000001",), {"stock_code": "000002"}),
    ("object", "getAllStStock", (1,), {}),
    ("object", "getAllStStock", (1, 2), {}),
    ("object", "listUnion", (), {"other": []}),
    ("object", "strategyCount", ([],), {"data": {}}),
    ("class", "isNewStock", (), {}),                  # self is missing too
    ("class", "getAllStStock", (), {}),
    ("class", "isNewStock", (), {"self": None}),
])
def test_methods_bind_arguments_with_the_interpreters_texts(through, name, args, kwargs):
    twin, real = (Twin(), bare_strategy()) if through == "object" else (Twin, selvane.baseStrategy)
    with pytest.raises(TypeError) as expected:
        getattr(twin, name)(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        getattr(real, name)(*args, **kwargs)
    assert str(got.value) == str(expected.value).replace("Twin.", "baseStrategy.")


@pytest.mark.parametrize("args, kwargs", [
    (("a", "b", "c", "d"), {}),
    ((), {"symbol": "a", "day": "b"}),
    (("a",), {"symbol": "b"}),
])
def test_module_functions_bind_arguments_with_the_interpreters_texts(args, kwargs):
    with pytest.raises(TypeError) as expected:
        twin_stock_zh_index_daily_em(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        gathron.stock_zh_index_daily_em(*args, **kwargs)
    assert str(got.value) == str(expected.value).replace("twin_", "")


def test_defaults_and_annotations_can_be_replaced_as_on_python_functions():
    probe = _testing.callProbe()
    echo = _testing.callProbe.echo
    assert echo.__defaults__ == (1,) and echo.__kwdefaults__ is None
    assert echo.__annotations__ == {}
    echo.__annotations__ = {"value": int}
    echo.note = "kept in __dict__"
    try:
        assert str(inspect.signature(echo)) == "(self, value: int, extra=1)"
        assert echo.__dict__["note"] == "kept in __dict__"
        echo.__defaults__ = ("a", "b")
        assert probe.echo() == "a"
        with pytest.raises(TypeError, match="must be set to a tuple"):
            echo.__defaults__ = 1
    finally:
        echo.__defaults__ = (1,)
        echo.__annotations__ = {}
        del echo.note
    with pytest.raises(TypeError, match=r"^callProbe\.echo\(\) missing 1 required positional argument: 'value'$"):
        probe.echo()


LONE = "00000\ud800"


@pytest.mark.parametrize("call, param", [
    (lambda: bare_strategy().isNewStock(LONE), "stock_code"),                    # checked str
    (lambda: tabulon.tabulon.setTableIndex(tabulon.tabulon.__new__(tabulon.tabulon), LONE, "code"),
     "table_name"),
    (lambda: gathron.stock_zh_index_daily_em(symbol=LONE), "symbol"),            # converted in the body
    (lambda: _testing.adjust_batch(LONE, *[None] * 10), "fq"),                    # C++ text parameter
])
def test_a_lone_surrogate_names_its_argument(call, param):
    with pytest.raises(UnicodeEncodeError) as info:
        call()
    assert str(info.value).endswith(f"surrogates not allowed in argument '{param}'")
    assert info.value.start == 5 and info.value.object == LONE


def test_a_value_that_does_not_convert_names_its_argument():
    with pytest.raises(TypeError, match=r"^Argument 'fq' has incorrect type \(expected str, got int\)$"):
        _testing.adjust_batch(1, *[None] * 10)


def test_test_hooks_are_not_in_the_product_modules():
    assert not {"_build_test_hierarchy", "_attach_probe_builder"} & set(vars(selvane))
    assert "_adjust_batch" not in vars(tabulon)


class _DatesWithDtype(list):
    """A date column whose dtype lookup raises what it is given."""

    def __init__(self, values, error):
        super().__init__(values)
        self.error = error

    @property
    def dtype(self):
        raise self.error


def test_date_ticks_lets_errors_of_an_attribute_lookup_through():
    # A column without a dtype is read through pandas.to_datetime...
    import pandas as pd

    days = ["2024-06-27", "2024-06-28"]
    expected = [pd.Timestamp(d).value for d in days]
    assert _testing.date_ticks(days) == expected
    assert _testing.date_ticks(_DatesWithDtype(days, AttributeError("no dtype"))) == expected
    # ...but anything else raised while its dtype is looked up, a Ctrl-C
    # among it, reaches the caller instead of being taken for "no dtype".
    for error in (KeyboardInterrupt(), RuntimeError("property failed")):
        with pytest.raises(type(error)):
            _testing.date_ticks(_DatesWithDtype(days, error))


# --------------------------------------------------------------------------- a thread refused

def _pool_cause(error) -> str:
    """The text of the cause of a process pool broken by ``error`` raised in
    its manager thread (Python 3.12 and later): that thread's traceback."""
    from concurrent.futures.process import _RemoteTraceback

    try:
        raise error
    except Exception as exc:
        return str(_RemoteTraceback(f"\n'''\n{''.join(traceback.format_exception(exc))}'''"))


class _ThreadError(RuntimeError):
    pass


@pytest.mark.parametrize("error, refused", [
    (RuntimeError("can't start new thread"), True),
    (_pool_cause(RuntimeError("can't start new thread")), True),
    # Any other RuntimeError, as one of a type of its own with that text,
    # or a traceback that ends otherwise, is no thread refused.
    (RuntimeError("threads can only be started once"), False),
    (_ThreadError("can't start new thread"), False),
    (OSError(errno.EAGAIN, "Resource temporarily unavailable"), False),
    (_pool_cause(RuntimeError("can't start new thread: a note")), False),
    ("can't start new thread", False),
], ids=["error", "pool-cause", "other-runtime-error", "subclass", "os-error", "other-cause", "bare-text"])
def test_thread_refused_tells_the_interpreters_cant_start_new_thread(error, refused):
    assert _glue.thread_refused(error) is refused


# --------------------------------------------------------------------------- signals to children

# signal_child's answers in a process of its own, where (argv[1]) pidfd_open
# fails with the errno named before the "/" and waitid on a descriptor with
# the one after it ("0": let through), or nothing is refused ("allowed").
SIGNAL_CHILD = textwrap.dedent("""
    import errno, json, os, signal, subprocess, sys, time
    from quorvel import _glue, _testing

    if sys.argv[1] != "allowed":
        _testing.refuse_process_descriptors(*(getattr(errno, name, 0) for name in sys.argv[1].split("/")))

    def gone(pid):
        for _ in range(200):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] in "ZX":
                        return True
            except FileNotFoundError:
                return True
            time.sleep(0.05)
        return False

    seen = {}
    running = subprocess.Popen(["sleep", "60"])
    seen["running"] = _glue.signal_child(running.pid, signal.SIGTERM)
    seen["running ends"] = running.wait(10)
    seen["reaped"] = _glue.signal_child(running.pid, signal.SIGTERM)
    ended = subprocess.Popen(["true"])
    os.waitid(os.P_PID, ended.pid, os.WEXITED | os.WNOWAIT)
    seen["ended, unreaped"] = _glue.signal_child(ended.pid, signal.SIGTERM)
    ended.wait()
    # A leader and the process it left in its group; then a process that is
    # not this one's child (a grandchild).
    script = "sleep 60 & echo $!; wait"
    leader = subprocess.Popen(["sh", "-c", script], stdout=subprocess.PIPE, start_new_session=True)
    member = int(leader.stdout.readline())
    seen["group"] = _glue.signal_child(leader.pid, signal.SIGKILL, group=True)
    seen["group ends"] = [leader.wait(10), gone(member)]
    seen["reaped group"] = _glue.signal_child(leader.pid, signal.SIGKILL, group=True)
    other = subprocess.Popen(["sh", "-c", script], stdout=subprocess.PIPE, start_new_session=True)
    grandchild = int(other.stdout.readline())
    seen["grandchild"] = _glue.signal_child(grandchild, signal.SIGKILL)
    time.sleep(0.2)
    with open(f"/proc/{grandchild}/stat") as f:
        seen["grandchild runs"] = f.read().rsplit(")", 1)[1].split()[0] not in "ZX"
    _glue.signal_child(other.pid, signal.SIGKILL, group=True)
    other.wait(10)
    seen["no number"] = [_glue.signal_child(pid, signal.SIGKILL, group) for pid in (0, -1) for group in (0, 1)]
    print(json.dumps(seen))
""")


@pytest.mark.parametrize("refused", ["allowed", "EPERM", "ENOSYS", "0/EINVAL"],
                         ids=["descriptors", "open-EPERM", "open-ENOSYS", "waitid-EINVAL"])
def test_signal_child_signals_only_a_child_not_yet_reaped(python_env, refused):
    """With process descriptors, without them (pidfd_open refused as in a
    container or before Linux 5.3; waitid refusing a descriptor as in 5.3):
    a running child, or one ended but not reaped, is signalled, and its group
    with it when asked; a reaped child, a process that is no child and no
    number at all are not."""
    done = subprocess.run([sys.executable, "-c", SIGNAL_CHILD, refused], env=python_env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {
        "running": True, "running ends": -15, "reaped": False, "ended, unreaped": True,
        "group": True, "group ends": [-9, True], "reaped group": False,
        "grandchild": False, "grandchild runs": True, "no number": [False] * 4,
    }


# Lines of Chromium's and chromedriver's log as a run under a process limit
# or on a full disk wrote them (C and zh_CN.UTF-8 locales), with the error
# number each reports, and lines that end the same way without a report (0).
REFUSAL_LINES = [
    ("[6077:6101:1216/181526.220883:ERROR:base/threading/platform_thread_posix.cc:162] pthread_create: "
     "Resource temporarily unavailable (11)", errno.EAGAIN),
    ("[18284:18284:1216/182721.967143:ERROR:base/threading/platform_thread_posix.cc:162] pthread_create: "
     "资源暂时不可用 (11)", errno.EAGAIN),
    ("[1797444903.054][SEVERE]: pthread_create: Resource temporarily unavailable (11)", errno.EAGAIN),
    ("[6077:6077:1216/181526.2:FATAL:base/process/launch_posix.cc(401)] fork: Resource temporarily unavailable (11)",
     errno.EAGAIN),
    ("[3:3:1216/184801.7:ERROR:third_party/crashpad/crashpad/util/posix/spawn_subprocess.cc:141] fork: "
     "Resource temporarily unavailable (11)", errno.EAGAIN),
    ("[3:3:1216/184801.7:FATAL:third_party/crashpad/crashpad/util/thread/thread_posix.cc:29] Check failed: . "
     "pthread_create: Resource temporarily unavailable (11)", errno.EAGAIN),
    ("[3:3:1216/184801.7:FATAL:third_party/crashpad/crashpad/util/posix/spawn_subprocess.cc:231] posix_spawn "
     "/usr/lib/chromium/chrome_crashpad_handler: Resource temporarily unavailable (11)", errno.EAGAIN),
    # A full disk, reported by any call.
    ("[7:7:1216/184801.7:ERROR:base/files/file_util_posix.cc:1 write: No space left on device (28)", 0),
    ("[7:7:1216/184801.7:ERROR:base/files/important_file_writer.cc:90] write: No space left on device (28)",
     errno.ENOSPC),
    ("[1797444903.054][SEVERE]: mkdir: 设备上没有空间 (28)", errno.ENOSPC),
    ("[7:7:1216/184801.7:ERROR:base/files/file_util_posix.cc:4] open: Disk quota exceeded (122)", errno.EDQUOT),
    ('[5755:5755:1216/181503.2:ERROR:CONSOLE:3] "write: No space left on device (28)", source: p.html (28)', 0),
    # A report that names no error number tells no cause.
    ("[6077:6101:1216/181526.2:ERROR:content/zygote/zygote_linux.cc:623] Zygote could not fork: process_type "
     "renderer numfds 6 child_pid -1", 0),
    # A page's console messages from its line 11, whatever they say.
    ('[5755:5755:1216/181503.262085:INFO:CONSOLE:11] "hello", source: file:///tmp/p.html (11)', 0),
    ('[5755:5755:1216/181503.262085:ERROR:CONSOLE:11] "pthread_create: Resource temporarily unavailable (11)", '
     'source: file:///tmp/p.html (11)', 0),
    # Other errors, or no refusal of a process.
    ("[6077:6101:1216/181526.2:ERROR:net/socket/socket_posix.cc:93] read: Resource temporarily unavailable (11)",
     0),
    ("[6077:6101:1216/181526.2:ERROR:content/x.cc:9] forked: Resource temporarily unavailable (11)", 0),
    ("[3:3:1216/184801.7:ERROR:content/zygote/zygote_linux.cc:662] write: Broken pipe (32)", 0),
    ("[6077:6101:1216/181526.2:WARNING:base/threading/platform_thread_posix.cc:162] pthread_create: "
     "Resource temporarily unavailable (11)", 0),
    ('[5755:5755:1216/181503.2:INFO:CONSOLE:11] "Zygote could not fork: (11)", source: file:///tmp/p.html (11)',
     False),
    ("pthread_create: Resource temporarily unavailable (11)", 0),
    ("[1797444903.054][INFO]: pthread_create: Resource temporarily unavailable (11)", 0),
]


@pytest.mark.parametrize("line, reported", REFUSAL_LINES)
@pytest.mark.parametrize("piece", [1, 7, 4096])
def test_only_the_browsers_own_report_with_an_error_number_counts(line, reported, piece):
    """The driver's log is read as it grows, in pieces that cut lines
    anywhere: only Chromium's or chromedriver's error line for a process or
    thread it could not create, or for a full disk, counts, in any language,
    and a line counts only once it has ended."""
    text = f"[1.0][INFO]: before\n{line}\n[2.0][INFO]: after\n".encode()
    assert _testing.refusal_reported(text, piece) == reported
    assert _testing.refusal_reported(text[:text.index(line.encode()) + len(line.encode())], piece) == 0
    assert _testing.refusal_reported(b"x" * 300 + text, piece) == reported   # after a line longer than the scan keeps
