#!/usr/bin/env bash
# Installs everything quorvel needs on a Debian machine: the system packages
# (MariaDB server, Chromium and its driver, the CJK font, build headers) and,
# into the virtual environment $QUORVEL_VENV (default <repo>/.venv), the
# package itself with its Python dependencies.  Safe to run again.
#
#   tools/setup.sh           reuse the environment if it exists and runs on the
#                            base interpreter asked for (else it is made anew,
#                            saying so)
#   tools/setup.sh --fresh   make the environment anew from the base interpreter,
#                            so nothing installed earlier can hide a missing step
#
# The base interpreter is $QUORVEL_PYTHON (default python3): one of the Python
# versions that pyproject.toml's requires-python names, which are the ones
# tested (tools/check_pythons.sh runs the package on each one found).
#
# Afterwards: "$QUORVEL_VENV/bin/python" (or `source .venv/bin/activate`).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
venv="${QUORVEL_VENV:-$repo/.venv}"
fresh=0
[ "${1:-}" = "--fresh" ] && fresh=1

interpreter="${QUORVEL_PYTHON:-python3}"
if ! command -v "$interpreter" >/dev/null 2>&1 || ! "$interpreter" -c '' >/dev/null 2>&1; then
  echo "setup: no Python interpreter '$interpreter' (QUORVEL_PYTHON) runs on this machine" >&2
  exit 1
fi
# Checked before anything is built: the rest of the set-up (and the package)
# needs a supported version.  Written for any Python 3, so an old one is told
# so instead of failing on a missing module.
"$interpreter" tools/python_versions.py --check

debs=(mariadb-server mariadb-client chromium chromium-driver fonts-arphic-ukai libmariadb-dev pkg-config procps locales
      doctest-dev g++)
missing_debs() {
  missing=()
  for p in "${debs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ]
}
if missing_debs; then
  # Set-ups running side by side (tools/check_pythons.sh) install them one at
  # a time: apt stops on another's lock.
  mkdir -p "$repo/build"
  exec 9>"$repo/build/setup-apt.lock"
  flock 9
  if missing_debs; then
    sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
  exec 9>&-
fi

# The environment comes from the base interpreter even when this script runs
# inside another virtual environment.
base_python="$("$interpreter" -c 'import sys; print(getattr(sys, "_base_executable", sys.executable))')"
# An environment of another interpreter (another version, or another
# installation of it) would silently keep that one.
if [ "$fresh" -eq 0 ] && [ -e "$venv" ] && ! why="$("$interpreter" tools/python_versions.py --venv "$venv")"; then
  echo "setup: the environment $venv $why: making it anew" >&2
  fresh=1
fi
if [ "$fresh" -eq 1 ] || [ ! -x "$venv/bin/python" ]; then
  rm -rf "$venv"
  "$base_python" -m venv "$venv"
fi
py="$venv/bin/python"

# The interpreter's own pip and setuptools may be too old to build the
# dependencies that come as source archives (mysqlclient): bring the
# environment's up to date first.  The package is built without isolation,
# against the build requirements installed here, so it is compiled once.
"$py" -m pip install -q --upgrade "pip>=24" "setuptools>=70" wheel
# pip compiles the installed files one after another, the longest step of a
# set-up after the build: they are compiled side by side afterwards instead.
if [ -n "${QUORVEL_WHEEL:-}" ]; then
  # A wheel of this checkout that another set-up on the same interpreter built
  # (tools/check_pythons.sh): installed instead of a second build.
  "$py" -m pip install -q --no-compile "${QUORVEL_WHEEL}[test,mysqlclient]"
else
  mapfile -t build_reqs < <("$py" - <<'PY'
import tomllib
with open("pyproject.toml", "rb") as fh:
    print("\n".join(tomllib.load(fh)["build-system"]["requires"]))
PY
  )
  "$py" -m pip install -q "${build_reqs[@]}" cmake ninja
  "$py" -m pip install -q --no-compile --no-build-isolation ".[test,mysqlclient]"
fi
mapfile -t site_dirs < <("$py" -c 'import sysconfig; print("\n".join({sysconfig.get_path(n) for n in ("purelib", "platlib")}))')
# As with pip's own compiling, a file that does not compile is left to its import.
"$py" -m compileall -qq -j 0 "${site_dirs[@]}" || true
