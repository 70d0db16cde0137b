"""The Python versions the package supports, as pyproject.toml's
``requires-python`` names them, and the interpreters of them on this machine.

    python tools/python_versions.py --check      exit 1 (with a message) unless this interpreter is supported
    python tools/python_versions.py --list       the supported versions, one a line (3.11, 3.12, ...)
    python tools/python_versions.py --find 3.12  the path of a working interpreter of 3.12 (nothing: none)
    python tools/python_versions.py --venv DIR   exit 1, printing why, unless the virtual environment
                                                 DIR runs on this interpreter's base (its version
                                                 and installation)
    python tools/python_versions.py --floors     a pip constraints file pinning each requirement the
                                                 set-up installs (the build requirements, the
                                                 dependencies, the extras test and mysqlclient) to
                                                 its floor on this interpreter's version:
                                                 NAME==VERSION, one a line
    python tools/python_versions.py --floors 3.N the same for Python 3.N

``requires-python`` is kept in the one form ``>=3.A,<3.B`` (every minor version
from 3.A to 3.B-1 is tested), which this script reads without any package, so
that it runs on whatever Python 3 the set-up is given, an unsupported one
included.  Interpreters are looked for as ``python3.N`` on PATH and in pyenv's
versions folder (``$PYENV_ROOT``, default ``~/.pyenv``), whose shims answer only
for the versions pyenv has selected; of several pyenv versions of one minor
version the newest is taken (3.12.10 before 3.12.9).
"""
import glob
import os
import re
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def supported():
    """[(3, 11), (3, 12), ...] from requires-python."""
    with open(os.path.join(REPO, "pyproject.toml"), encoding="utf-8") as fh:
        text = fh.read()
    found = re.search(r'^requires-python\s*=\s*"\s*>=\s*3\.(\d+)\s*,\s*<\s*3\.(\d+)\s*"', text, re.M)
    if not found:
        raise SystemExit("python_versions: requires-python in pyproject.toml is not of the form "
                         "\">=3.A,<3.B\"")
    low, high = int(found.group(1)), int(found.group(2))
    return [(3, minor) for minor in range(low, high)]


def label(version):
    return "%d.%d" % version


def runs_as(path, version):
    """True when `path` starts and is Python `version`."""
    try:
        out = subprocess.run([path, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30,
                             universal_newlines=True)
    except (OSError, subprocess.SubprocessError):
        return False
    return out.returncode == 0 and out.stdout.strip() == label(version)


def _release_key(name):
    """Sort key of a pyenv version folder's name: by its numbers (3.12.10 after
    3.12.9), a final release after its pre-releases (3.13.0rc1 before 3.13.0);
    a name without numbers first."""
    found = re.match(r"(\d+(?:\.\d+)*)(.*)$", name)
    if not found:
        return ((), 0, name)
    numbers = tuple(int(part) for part in found.group(1).split("."))
    return (numbers, 0 if found.group(2) else 1, found.group(2))


def pyenv_candidates(root, version):
    """The interpreters of `version` in pyenv's versions folder under `root`,
    newest release first (whether they run is not checked)."""
    name = "python" + label(version)
    folders = glob.glob(os.path.join(root, "versions", label(version) + ".*"))
    folders.sort(key=lambda folder: _release_key(os.path.basename(folder)), reverse=True)
    return [os.path.join(folder, "bin", name) for folder in folders]


def find(version):
    """A working interpreter of `version`, or None."""
    name = "python" + label(version)
    candidates = []
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        if folder:
            candidates.append(os.path.join(folder, name))
    root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    candidates += pyenv_candidates(root, version)
    for path in candidates:
        if os.access(path, os.X_OK) and runs_as(path, version):
            return path
    return None


# What makes a virtual environment's interpreter the same as the one asked
# for: the base installation it runs on (a pyenv 3.12.9 and 3.12.10 differ),
# its implementation and version, and its ABI (a free-threaded build installed
# beside the normal one differs).  A patch release installed over the same
# installation keeps it: the environment runs the new one.
_BASE = ("import os, sys; print('%s %d.%d%s at %s' % (sys.implementation.name, "
         "sys.version_info[0], sys.version_info[1], getattr(sys, 'abiflags', ''), "
         "os.path.realpath(sys.base_prefix)))")


def base_of(python):
    """The base interpreter `python` runs on, as one line of text
    ("cpython 3.12 at /usr"), or None when it does not run."""
    try:
        out = subprocess.run([python, "-c", _BASE], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             timeout=30, universal_newlines=True)
    except (OSError, subprocess.SubprocessError):
        return None
    return out.stdout.strip() if out.returncode == 0 and out.stdout.strip() else None


def venv_mismatch(venv, python=sys.executable):
    """None when the virtual environment `venv` runs on the same base
    interpreter as `python`, otherwise why not, as a phrase."""
    wanted = base_of(python)
    found = base_of(os.path.join(venv, "bin", "python"))
    if found is None:
        return "has no working interpreter"
    if found != wanted:
        return "runs on %s, not on %s as asked" % (found, wanted)
    return None


# The extras the set-up installs (tools/setup.sh).
SET_UP_EXTRAS = ("test", "mysqlclient")


def _marker_holds(marker, version, requirement):
    """Whether the environment marker `marker` of `requirement` holds on
    Python `version`: the floors use only python_version comparisons, joined
    by "and", which are read here so that no package is needed."""
    holds = True
    for clause in re.split(r"\s+and\s+", marker.strip()):
        found = re.fullmatch(r"python_version\s*(<=|>=|==|!=|<|>)\s*(['\"])(\d+)\.(\d+)\2", clause)
        if not found:
            raise SystemExit("python_versions: the marker of %r in pyproject.toml is not python_version "
                             "comparisons joined by \"and\"" % requirement)
        operator, bound = found.group(1), (int(found.group(3)), int(found.group(4)))
        holds = holds and {"<": version < bound, "<=": version <= bound, ">": version > bound,
                           ">=": version >= bound, "==": version == bound, "!=": version != bound}[operator]
    return holds


def floors(pyproject=os.path.join(REPO, "pyproject.toml"), version=tuple(sys.version_info[:2])):
    """["numpy==1.26.0", ...]: each requirement the set-up installs on Python
    `version` (its marker, if any, holds there) pinned to the version its ">="
    (or "==") names.  A requirement without either is an error: its oldest
    admitted version would be tested by nothing; so are two floors of one
    package on one Python."""
    import tomllib

    with open(pyproject, "rb") as fh:
        data = tomllib.load(fh)
    requirements = list(data["build-system"]["requires"]) + list(data["project"]["dependencies"])
    for extra in SET_UP_EXTRAS:
        requirements += data["project"]["optional-dependencies"][extra]
    pinned = {}
    for requirement in requirements:
        specifier, _, marker = requirement.partition(";")
        if marker and not _marker_holds(marker, version, requirement):
            continue
        found = re.match(r"\s*([A-Za-z0-9._-]+)\s*((?:[<>=!~]=?\s*[^,;\s]+\s*,?\s*)+)$", specifier)
        floor = [spec for spec in re.split(r"\s*,\s*", found.group(2).strip().rstrip(","))
                 if spec.startswith((">=", "==")) and "*" not in spec] if found else []
        if len(floor) != 1:
            raise SystemExit("python_versions: %r in pyproject.toml names no single floor (>=VERSION or "
                             "==VERSION)" % requirement)
        name = re.sub(r"[-_.]+", "-", found.group(1)).lower()
        if name in pinned:
            raise SystemExit("python_versions: %r and %r in pyproject.toml both give Python %s a floor"
                             % (pinned[name][0], requirement, label(version)))
        pinned[name] = (requirement, "%s==%s" % (found.group(1), floor[0][2:].strip()))
    return [pin for _, pin in pinned.values()]


def main(argv):
    if argv == ["--check"]:
        versions = supported()
        if tuple(sys.version_info[:2]) not in versions:
            raise SystemExit("quorvel supports Python %s to %s; %s is Python %s. Name a supported "
                             "interpreter in QUORVEL_PYTHON."
                             % (label(versions[0]), label(versions[-1]), sys.executable,
                                label(tuple(sys.version_info[:2]))))
        return 0
    if argv == ["--list"]:
        print("\n".join(label(v) for v in supported()))
        return 0
    if len(argv) == 2 and argv[0] == "--find":
        major, _, minor = argv[1].partition(".")
        path = find((int(major), int(minor)))
        if path:
            print(path)
        return 0
    if len(argv) == 2 and argv[0] == "--venv":
        why = venv_mismatch(argv[1])
        if why:
            print(why)
            return 1
        return 0
    if argv[:1] == ["--floors"] and len(argv) <= 2:
        version = tuple(sys.version_info[:2])
        if len(argv) == 2:
            major, _, minor = argv[1].partition(".")
            version = (int(major), int(minor))
        print("\n".join(floors(version=version)))
        return 0
    print("usage: python_versions.py --check | --list | --find 3.N | --venv DIR | --floors [3.N]",
          file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
