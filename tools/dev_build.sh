#!/usr/bin/env bash
# Development build: compiles the named extension modules (default: all four,
# quorvel._glue, which they need, and the test-only quorvel._testing) into the
# source tree, so that PYTHONPATH=<repo>/src imports them.  Each caller
# may give its own build folder with QUORVEL_DEV_BUILD_DIR, so that parallel
# builds of different modules do not share one.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUORVEL_DEV_BUILD_DIR:-$repo/build/dev}"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(tabulon selvane gathron rewindle _testing)
if [ ! -f "$build/build.ninja" ] || ! grep -q "^QUORVEL_BUILD_TESTING:BOOL=ON" "$build/CMakeCache.txt"; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_INPLACE=ON \
    -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_BUILD_TESTING=ON \
    -Dpybind11_DIR="$(python3 -c 'import pybind11; print(pybind11.get_cmake_dir())')" \
    -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
fi
cmake --build "$build" --target "${targets[@]}"
