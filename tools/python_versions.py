"""The Python versions the package supports, as pyproject.toml's
``requires-python`` names them, and the interpreters of them on this machine.

    python tools/python_versions.py --check      exit 1 (with a message) unless this interpreter is supported
    python tools/python_versions.py --list       the supported versions, one a line (3.11, 3.12, ...)
    python tools/python_versions.py --find 3.12  the path of a working interpreter of 3.12 (nothing: none)

``requires-python`` is kept in the one form ``>=3.A,<3.B`` (every minor version
from 3.A to 3.B-1 is tested), which this script reads without any package, so
that it runs on whatever Python 3 the set-up is given, an unsupported one
included.  Interpreters are looked for as ``python3.N`` on PATH and in pyenv's
versions folder (``$PYENV_ROOT``, default ``~/.pyenv``), whose shims answer only
for the versions pyenv has selected.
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


def find(version):
    """A working interpreter of `version`, or None."""
    name = "python" + label(version)
    candidates = []
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        if folder:
            candidates.append(os.path.join(folder, name))
    root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    candidates += sorted(glob.glob(os.path.join(root, "versions", label(version) + ".*", "bin", name)),
                         reverse=True)
    for path in candidates:
        if os.access(path, os.X_OK) and runs_as(path, version):
            return path
    return None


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
    print("usage: python_versions.py --check | --list | --find 3.N", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
