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
# numpy's OpenBLAS starts a thread per CPU as it is imported, and they spin
# for a while: most of a second of CPU time in every test process and script
# that imports numpy, taken from the tests beside them.  (The tests of the
# package's own choice of BLAS threads take this setting away.)
export OPENBLAS_NUM_THREADS=1

# The package on the other supported Pythons found on this machine, and with
# every dependency at its floor: set up and the tiny market's whole run on
# each (the full suite runs below, on the set-up's interpreter).  It goes
# beside this set-up, the C++ tests and pytest, at their priority, and none
# of its steps has a wall-clock limit of its own: on a busy machine either
# would fail it though nothing is wrong.  A hang is caught by the limits of
# the code it runs (the run's, pytest's per test).  Its reference run waits
# for the lock held here (fd 8) until this set-up is done, and its tests on
# the floors, which measure times, for the one (fd 7) held until pytest is
# done.  Its output goes into a file, shown at the end.  It never outlives
# this script: the kernel sends it SIGTERM when this shell ends, however it
# ends, and it then ends its own jobs.
mkdir -p build
check_out="$repo/build/check_pythons.out"
exec 8>"$repo/build/reference.lock" 7>"$repo/build/tests.lock"
flock 8
flock 7
setpriv --pdeathsig TERM bash tools/check_pythons.sh >"$check_out" 2>&1 </dev/null 8>&- 7>&- &
check=$!

bash tools/setup.sh --fresh 8>&- 7>&-
exec 8>&-
# shellcheck disable=SC1091
source "$QUORVEL_VENV/bin/activate"

# The C++ kernel tests build and run beside pytest (a few seconds of CPU),
# their output shown at the end.  A time limit per test here as in pytest
# (pyproject.toml): a hang fails.
cpp_out="$repo/build/cpptests.out"
( cmake -S . -B build/cpptests -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=ON >/dev/null &&
  cmake --build build/cpptests && ctest --test-dir build/cpptests --output-on-failure --timeout 300
) >"$cpp_out" 2>&1 </dev/null 7>&- &
cpp=$!

# The installed package is tested, not the source tree (src/quorvel holds no
# compiled modules in a clean checkout, and is never on sys.path).  One pytest-xdist worker
# per usable CPU, each with its own MariaDB server and market; the tests that
# share a module's fixture go to one worker (tests/conftest.py).
export MPLBACKEND=Agg
cd "$repo/tests"
status=0
python -m pytest -p no:cacheprovider -q --rootdir "$repo" -c "$repo/pyproject.toml" \
  -n "$(nproc)" --dist loadgroup "$@" "$repo/tests" 7>&- || status=$?
exec 7>&-

# Waits for the background job $1, shows its output (the file $2) and, where
# it failed, says so ($3 names it) and fails the command.
finish() {
  local job_status=0
  wait "$1" || job_status=$?
  cat "$2"
  if [ "$job_status" -ne 0 ]; then
    echo "test: $3 failed (status $job_status)" >&2
    [ "$status" -ne 0 ] || status=1
  fi
}
finish "$cpp" "$cpp_out" "the C++ kernel tests"
finish "$check" "$check_out" "tools/check_pythons.sh"
exit "$status"
