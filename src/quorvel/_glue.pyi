from typing import Any

class cppfunction:
    """A function or method of quorvel whose body is C++.  Binds its arguments
    as a Python function does, binds to instances as a method, and pickles by
    its qualified name."""
    __name__: str
    __qualname__: str
    __module__: str
    __doc__: str | None
    __defaults__: tuple[Any, ...] | None
    __kwdefaults__: None
    __annotations__: dict[str, Any]
    def __call__(self, /, *args: Any, **kwargs: Any) -> Any: ...
    def __get__(self, instance: Any, owner: type | None = None, /) -> Any: ...

def recording_signals(job: Any) -> Any:
    """Calls job() as a run that records SIGINT and SIGTERM: a signal received
    meanwhile whose exception got lost (raised in a finalizer, say) or was
    replaced by another ends the call as the signal says, with
    KeyboardInterrupt or SystemExit(143).  Returns job's result."""
    ...

def signal_child(pid: int, signum: int, group: bool = False) -> bool:
    """Sends signal signum to the process pid, or with group to the process
    group it leads, only while pid is a child of this process not yet reaped
    (never to a process that took its number since).  True when the signal
    was sent."""
    ...

def not_started(what: str, errno: int) -> str:
    """The one line of a stop when the system would not start a process or
    thread: "<what> could not be started: <why>", for errno EAGAIN that the
    processes this user or container may run are used up."""
    ...

def memory_limit_kills() -> int:
    """How many processes the kernel has killed so far for the memory limits
    of this process's cgroups, each level counting its own (oom_kill of
    memory.events.local, or memory.oom_control on v1).  A neighbour in the
    group raises it too: it tells what was seen, not why a process died."""
    ...

MEMORY_KILL_SEEN: str
"""What a rise of that count is, beside how a process ended: "the memory
cgroup counted an out-of-memory kill meanwhile"."""

def thread_refused(error: BaseException | str) -> bool:
    """True for the interpreter's "can't start new thread" (a process limit
    refused the thread): the RuntimeError itself, or the text of a traceback
    ending with it (a process pool's remote one)."""
    ...

def require_waitable_children() -> None:
    """Raises RunStop when SIGCHLD is ignored in this process (by Python or by C: SIG_IGN or
    SA_NOCLDWAIT), as the kernel then reaps its children before they can be waited for."""
    ...
