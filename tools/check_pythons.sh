#!/usr/bin/env bash
# The package on every supported Python besides the one the test suite runs
# on.  For each version that pyproject.toml's requires-python names, an
# interpreter of it found on this machine (tools/python_versions.py) gets the
# set-up (tools/setup.sh, into a virtual environment of its own under
# build/pythons/) and runs the tiny market's whole publication run
# (python -m quorvel publish, in a home folder of its own); the run must end
# with its day's log marked updated and figured, equal as data and key order
# to the log of the same run on the reference interpreter ($QUORVEL_VENV's,
# made from $QUORVEL_PYTHON or python3 as by tools/setup.sh),
# and its images equal to the reference's in name and pixels
# (tools/compare_logs.py --images).  A version with no interpreter here is
# skipped with one line saying so.
#
# Beside them, "the floors" on the oldest and on the newest supported Python
# (today floors-3.11 and floors-3.13): an environment holding every
# requirement the set-up installs on that Python at the floor pyproject.toml
# declares for it (a pip constraints file from tools/python_versions.py
# --floors 3.N), where the same run must give a log equal to the reference's
# and images of the same names (older plotting libraries draw other pixels),
# and where the tests of the browser's and the database's time limits, of the
# web fetchers and of the indicators pass (FLOOR_TESTS, with pytest from that
# environment, so that the test extra's floors run too).  Those tests measure
# times, so they wait until tools/test.sh's own pytest is over (the lock
# build/tests.lock).
#
# Where a version gets both environments (the newest), the C++ package is
# built once: the floors' set-up builds it with the floors' build
# requirements, and the version's set-up installs that wheel (tools/setup.sh,
# QUORVEL_WHEEL), as its own build with those requirements would have made
# it.  The newest build requirements build the reference and the versions
# between.  On the reference's version the floors build apart: the reference
# is built with the test-only extension and the newest build requirements.
#
# Everything is set up and run side by side.
#
#   tools/check_pythons.sh                 every supported version but the reference's, and the floors
#   tools/check_pythons.sh 3.12 floors ... those only ("floors": on the oldest and the newest version)
#   tools/check_pythons.sh floors-3.12     the floors on another version
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
ref_py="${QUORVEL_VENV:-$repo/.venv}/bin/python"
# The interpreter that environment is made from names the versions, so that
# the other versions' set-ups may start while it is still being made.
base_py="${QUORVEL_PYTHON:-python3}"
work="$repo/build/pythons"
# The tests run on the floors: the limits of the browser and the database,
# and the dependencies the publication run leaves out (akshare through the
# fetchers, ta-lib through the indicators, backtrader).
FLOOR_TESTS=(
  test_selvane_browser.py::test_a_browser_or_driver_that_stops_answering_is_named
  test_selvane_browser.py::test_a_driver_never_ready_stops_the_start_within_the_limit
  test_selvane_browser.py::test_a_host_without_echarts_fails_the_figure_naming_it
  test_launcher_stops.py::test_a_browser_that_does_not_serve_is_one_line
  test_models.py::test_every_engine_gives_up_on_a_host_that_never_answers
  test_launcher_no_market.py::test_a_host_that_never_answers_ends_the_job_in_one_line
  test_launcher_no_market.py::test_a_read_that_waited_out_its_limit_is_not_sent_again
  test_launcher_no_market.py::test_a_server_that_stops_answering_during_the_run_ends_it_in_one_line
  test_gathron.py
  test_selvane_techind.py
  test_rewindle.py
)

ref_version="$("$base_py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
if [ $# -gt 0 ]; then
  versions=("$@")
else
  mapfile -t versions < <("$base_py" tools/python_versions.py --list)
  versions+=(floors)
fi

# The tiny market's whole run with interpreter $1 in the home folder $2 (made
# anew); its output goes to $2/run.out.
tiny_run() {
  local py="$1" home="$2"
  rm -rf "$home"
  mkdir -p "$home"
  (
    # Nothing of the caller's settings reaches the run.
    for name in $(env | sed -n 's/^\(QUORVEL_[A-Z_]*\)=.*/\1/p'); do unset "$name"; done
    # These runs are compared by what they make, not by how soon: beside
    # tools/test.sh's pytest, on a busy machine, the browser may wait longer
    # than the default 30 s for a chart page, which says nothing of the code.
    # A browser that hangs still fails the run, ten minutes on.
    export QUORVEL_HOME="$home" MPLBACKEND=Agg QUORVEL_PAGE_LOAD_TIMEOUT=600
    "$py" tools/market_gen.py --size tiny --url "sqlite:///$home/quorvel.db" \
      --home "$home" >"$home/gen.out" 2>&1
    cd "$home"
    "$py" -m quorvel publish >"$home/run.out" 2>&1
  )
}

# Checks the run in home $2 (labelled $1: "Python 3.12", "The floors on Python 3.11")
# against the reference run; $3 is "pixels" where the images must equal the
# reference's pixel for pixel, "names" where only their names must.
check_run() {
  "$ref_py" - "$1" "$2" "$work/reference" "$3" <<'PY'
import json, os, subprocess, sys
label, home, ref, images_equal = sys.argv[1:]
def day_log(folder):
    logs = os.path.join(folder, "strategy_logs")
    names = sorted(n for n in os.listdir(logs) if n.endswith("_strategylog.json"))
    if len(names) != 1:
        raise SystemExit(f"{label}: expected one strategy log in {logs}, found {names}")
    path = os.path.join(logs, names[0])
    with open(path, encoding="utf-8") as fh:
        log = json.load(fh, parse_constant=lambda c: sys.exit(f"{label}: {c} in {path}"))
    return path, log
path, log = day_log(home)
if log.get("updated") is not True or log.get("figured") is not True:
    raise SystemExit(f"{label}: the day's log {path} is not marked updated and figured")
ref_path, _ = day_log(ref)
compare = [sys.executable, "tools/compare_logs.py", "--ignore-img-dir", ref_path, path]
if subprocess.run(compare).returncode != 0:
    raise SystemExit(f"{label}: the day's log differs from the reference run's")
images = sorted(n for n in os.listdir(os.path.join(home, "images")) if n.lower().endswith(".png"))
if images_equal == "pixels":
    # The same images: the same names and, decoded, the same pixels.
    compare = [sys.executable, "tools/compare_logs.py", "--images", os.path.join(ref, "images"),
               os.path.join(home, "images")]
    if subprocess.run(compare).returncode != 0:
        raise SystemExit(f"{label}: the images differ from the reference run's")
else:
    ref_images = sorted(n for n in os.listdir(os.path.join(ref, "images")) if n.lower().endswith(".png"))
    if images != ref_images:
        raise SystemExit(f"{label}: images {sorted(set(images) ^ set(ref_images))} are in one of the runs "
                         f"only (this one's: {os.path.join(home, 'images')})")
print(f"{label}: the tiny market's whole run completed: log and {len(images)} images "
      f"equal to the reference's" + ("" if images_equal == "pixels" else " (the images by name)"))
PY
}

# Sets environment $1 ("3.12", or "floors-3.11" with the floors of 3.11) up
# on interpreter $2 and makes the tiny market's run with it, and on the floors
# the FLOOR_TESTS; says what failed.  A version's set-up installs the floors'
# wheel of its version where built_by_floors names it; the floors' set-up
# then makes that wheel and releases the lock (file descriptor $built_lock)
# that the version's set-up waits on.
set_up_and_run() {
  local name="$1" py="$2" venv="$work/$1/venv" home="$work/$1/home" version="${1#floors-}" label wheel=""
  local -a settings=(QUORVEL_PYTHON="$py" QUORVEL_VENV="$venv" QUORVEL_BUILD_TESTING=OFF)
  if [ "$name" != "$version" ]; then
    label="The floors on Python $version"
    # Their build folder is theirs: another set-up may build on the same
    # interpreter meanwhile.
    settings+=(PIP_CONSTRAINT="$work/$name.constraints.txt" SKBUILD_BUILD_DIR="$work/$name/build")
  else
    label="Python $version"
    if [[ " $built_by_floors " == *" $version "* ]]; then
      flock "$work/floors-$version.built.lock" true
      wheel="$(ls "$work/floors-$version/wheel/"*.whl 2>/dev/null || true)"
      if [ -z "$wheel" ]; then
        echo "$label: not set up: the floors' set-up on Python $version, whose build it installs, failed"
        return 1
      fi
      settings+=(QUORVEL_WHEEL="$wheel")
    fi
  fi
  if ! env "${settings[@]}" bash tools/setup.sh --fresh >"$work/$name.setup.out" 2>&1; then
    tail -n 40 "$work/$name.setup.out"
    echo "$label: the set-up failed (whole output: $work/$name.setup.out)"
    return 1
  fi
  if [ -n "$built_lock" ]; then
    # The build folder holds the build: the wheel takes seconds.
    rm -rf "$work/$name/wheel"
    if ! env "${settings[@]}" "$venv/bin/python" -m pip wheel -q --no-deps \
        --no-build-isolation -w "$work/$name/wheel" . >>"$work/$name.setup.out" 2>&1; then
      tail -n 40 "$work/$name.setup.out"
      echo "$label: the wheel for the set-up of Python $version failed (whole output: $work/$name.setup.out)"
      return 1
    fi
    exec {built_lock}>&-
  fi
  if ! tiny_run "$venv/bin/python" "$home"; then
    tail -n 40 "$home/gen.out" "$home/run.out" || true
    echo "$label: the tiny market's run failed"
    return 1
  fi
  # Checked as soon as the reference run is done (the main script holds the
  # lock until then), not after the floors' tests.
  flock "$work/reference.done.lock" true
  if [ "$name" = "$version" ]; then
    check_run "$label" "$home" pixels
    return
  fi
  check_run "$label" "$home" names || return 1
  flock "$repo/build/tests.lock" true
  # The floors' tests of each version run side by side, mostly waiting out
  # time limits: a worker per CPU each.
  if ! (cd tests && MPLBACKEND=Agg "$venv/bin/python" -m pytest -p no:cacheprovider -q \
          --rootdir "$repo" -c "$repo/pyproject.toml" -n "$(nproc)" --dist loadgroup "${FLOOR_TESTS[@]}" \
          >"$work/$name.tests.out" 2>&1); then
    tail -n 60 "$work/$name.tests.out"
    echo "$label: tests failed (whole output: $work/$name.tests.out)"
    return 1
  fi
  echo "$label: $(tail -n 1 "$work/$name.tests.out")"
}

# The versions' set-ups and runs go side by side, and beside the reference
# run: much of a set-up waits on one core (pip, CMake's configuration, the
# links, the runs' serial parts), so on a few cores they overlap well.  The
# jobs still running end with this script however it ends, with every process
# below them.
jobs_started=()
# No job holds the reference's lock (fd 6): closed in the job itself, as a
# redirection of the call would leave the job bash's saved copy of it.
start_job() {
  "$@" 6>&- &
  jobs_started+=($!)
}
# Process $1 and those below it, each before its children: an ended parent
# starts no next command.
process_tree() {
  local child
  echo "$1"
  for child in $(pgrep -P "$1" || true); do process_tree "$child"; done
}
# Only the jobs the shell has not reaped yet (`jobs -r`): a reaped job's
# number may belong to another process by now.
end_jobs() {
  local pid tree=()
  for pid in $(jobs -rp); do
    tree+=($(process_tree "$pid"))
  done
  [ ${#tree[@]} -eq 0 ] || kill "${tree[@]}" 2>/dev/null || true
}
# Waits for job $1 (an index of jobs_started).
wait_job() {
  wait "${jobs_started[$1]}"
}
trap end_jobs EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$work"
# Held until the reference run is done: the environments' runs are checked
# against it.
exec 6>"$work/reference.done.lock"
flock 6
# The environments asked for, the floors first: a version's set-up may wait
# for the build of the floors on it.
mapfile -t supported < <("$base_py" tools/python_versions.py --list)
floors=() others=()
for name in "${versions[@]}"; do
  case "$name" in
    floors) floors+=("floors-${supported[0]}" "floors-${supported[-1]}") ;;
    floors-*) floors+=("$name") ;;
    *) others+=("$name") ;;
  esac
done
mapfile -t names < <(printf '%s\n' "${floors[@]}" "${others[@]}" | awk 'NF && !seen[$0]++')
todo=() built_by_floors="" built_lock=""
for name in "${names[@]}"; do
  version="${name#floors-}" label="Python $name"
  [ "$name" = "$version" ] || label="The floors on Python $version"
  [ "$name" = "$ref_version" ] && continue
  if [ "$version" = "$ref_version" ]; then
    py="$base_py"
  else
    py="$("$base_py" tools/python_versions.py --find "$version")"
  fi
  if [ -z "$py" ]; then
    echo "$label: skipped, no python$version on this machine"
    continue
  fi
  if [ "$name" = "$version" ]; then
    echo "$label ($py): set-up into $work/$name/venv"
  else
    "$base_py" tools/python_versions.py --floors "$version" >"$work/$name.constraints.txt"
    echo "$label ($py, $work/$name.constraints.txt): set-up into $work/$name/venv"
    if [ "$version" != "$ref_version" ] && printf '%s\n' "${names[@]}" | grep -qxF "$version"; then
      # Held by this set-up until its wheel is made; no other job gets it.
      exec {built_lock}>"$work/$name.built.lock"
      flock "$built_lock"
      built_by_floors+=" $version"
    fi
  fi
  start_job set_up_and_run "$name" "$py" >"$work/$name.out" 2>&1 </dev/null
  if [ -n "$built_lock" ]; then
    exec {built_lock}>&-
    built_lock=""
  fi
  todo+=("$name")
done

checked=0
if [ ${#todo[@]} -gt 0 ]; then
  # tools/test.sh holds this lock while it makes the reference environment.
  flock "$repo/build/reference.lock" true
  if [ ! -x "$ref_py" ]; then
    echo "check_pythons: no reference environment at $ref_py (run tools/setup.sh first)" >&2
    exit 1
  fi
  start_job tiny_run "$ref_py" "$work/reference" </dev/null
  if ! wait_job $((${#jobs_started[@]} - 1)); then
    cat "$work/reference/gen.out" "$work/reference/run.out" >&2 || true
    echo "check_pythons: the reference run on Python $ref_version failed" >&2
    exit 1
  fi
  exec 6>&-
  failed=0
  for i in "${!todo[@]}"; do
    if wait_job "$i"; then
      cat "$work/${todo[$i]}.out"
      checked=$((checked + 1))
    else
      cat "$work/${todo[$i]}.out" >&2
      failed=1
    fi
  done
  [ "$failed" -eq 0 ] || exit 1
fi
echo "check_pythons: $checked environment(s) besides the reference's (Python $ref_version) checked"
