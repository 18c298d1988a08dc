#!/bin/bash
# Builds halyard normally and with the sanitizers, then runs the unit and integration tests
# against both builds, and the real-BlueZ run when that rig is present.
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
started=$(date +%s)
failures=0

bash scripts/install-deps.sh || exit 1

build() {  # build <dir> <cmake options...>
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null && cmake --build "$dir" -j"$(nproc)" >/dev/null
}
build build -DCMAKE_BUILD_TYPE=RelWithDebInfo || { echo "build failed"; exit 1; }
build build-asan -DCMAKE_BUILD_TYPE=Debug -DHALYARD_SANITIZE=ON || { echo "sanitizer build failed"; exit 1; }

for dir in build build-asan; do
  echo "== unit tests ($dir)"
  (cd "$dir" && ctest --output-on-failure -j"$(nproc)") 2>&1 | grep -E "tests passed|tests failed|FAILED|Failed|Error" \
    || true
  (cd "$dir" && ctest -j"$(nproc)" >/dev/null 2>&1) || failures=$((failures + 1))
done

for dir in build build-asan; do
  echo "== integration tests ($dir)"
  HALYARD_BUILD_DIR="$repo/$dir" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
    -n "$(nproc)" tests/integration 2>&1 | tail -n 15
  [[ ${PIPESTATUS[0]} -eq 0 ]] || failures=$((failures + 1))
done

if [[ -x tests/realstack/run.sh ]]; then
  echo "== real BlueZ stack"
  tests/realstack/run.sh || failures=$((failures + 1))
fi

echo "== $failures failing step(s), $(( $(date +%s) - started )) s"
[[ $failures -eq 0 ]]
