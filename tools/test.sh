#!/usr/bin/env bash
# Installs everything into a virtual environment made anew, then runs the C++
# kernel tests and the Python tests.  The Python tests start their own private
# MariaDB server (tests/conftest.py).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
export QUORVEL_VENV="${QUORVEL_VENV:-$repo/.venv}"
# The installed package gets the test-only extension quorvel._testing.
export QUORVEL_BUILD_TESTING=ON
bash tools/setup.sh --fresh
# shellcheck disable=SC1091
source "$QUORVEL_VENV/bin/activate"

cmake -S . -B build/cpptests -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=ON >/dev/null
cmake --build build/cpptests
# A time limit per test here as in pytest (pyproject.toml): a hang fails.
ctest --test-dir build/cpptests --output-on-failure --timeout 300

# The package on the other supported Pythons found on this machine: set up
# and the tiny market's whole run on each (the full suite runs below, on the
# set-up's interpreter).
bash tools/check_pythons.sh

# The installed package is tested, not the source tree: pytest runs from the
# tests folder, so the repository's quorvel/ (which holds no compiled
# modules in a clean checkout) is never on sys.path.
export MPLBACKEND=Agg
cd "$repo/tests"
exec python -m pytest -p no:cacheprovider -q --rootdir "$repo" -c "$repo/pyproject.toml" "$@" "$repo/tests"
