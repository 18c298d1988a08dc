#!/bin/bash
# The project's tests, by tier. Without options every tier runs (the test command and CI):
#   --checks       the include graph, the layer table, the scripts' own tests, the configure
#                  without GoogleTest or libmosquitto
#   --unit         GoogleTest against the normal and the ASan/UBSan build
#   --integration  the daemon on the simulated BlueZ through skiff, against both builds
#   --mqtt         the bridge against a real Mosquitto broker
#   --tsan         unit and stress tests under ThreadSanitizer
#   --soak         the soak run (SOAK_SECONDS, default 60)
#   --fuzz         every fuzz target (FUZZ_SECONDS each, default 60)
#   --real         the real BlueZ stack in the qemu guest, when that rig is present
# Several options run several tiers. Each tier builds what it needs; the builds ask for the
# tests and the bridge explicitly, so a missing package fails the build instead of a tier
# running nothing.
set -uo pipefail
source "$(dirname "$0")/as-root.sh"
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

all_tiers=(checks unit integration mqtt tsan soak fuzz real)
tiers=()
for arg in "$@"; do
  case $arg in
    --checks|--unit|--integration|--mqtt|--tsan|--soak|--fuzz|--real) tiers+=("${arg#--}") ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "test.sh: unknown option $arg (see --help)" >&2; exit 64 ;;
  esac
done
[[ ${#tiers[@]} -eq 0 ]] && tiers=("${all_tiers[@]}")
wants() { local tier; for tier in "${tiers[@]}"; do [[ $tier == "$1" ]] && return 0; done; return 1; }

started=$(date +%s)
failures=0
failed_steps=()
fail() { failures=$((failures + 1)); failed_steps+=("$1"); echo "FAILED: $1"; }

bash scripts/install-deps.sh || exit 1

if wants checks; then
  echo "== include graph of the sources"
  /usr/bin/python3 scripts/include-cycles.py || fail "include graph has circles"
  /usr/bin/python3 scripts/layer-check.py || fail "an include the layer table does not allow"
  echo "== tests of the scripts and of the build's options"
  /usr/bin/python3 -m pytest -q -p no:cacheprovider -n 4 tests/scripts 2>&1 | tail -n 3
  [[ ${PIPESTATUS[0]} -eq 0 ]] || fail "tests of the scripts"
fi

build() {  # build <dir> <cmake options...>
  local dir=$1; shift
  cmake -S . -B "$dir" -DHALYARD_TESTS=ON -DHALYARD_MQTT=ON "$@" >/dev/null &&
    cmake --build "$dir" -j"$(nproc)" >/dev/null
}
if wants unit || wants integration || wants mqtt || wants soak; then
  build build -DCMAKE_BUILD_TYPE=RelWithDebInfo || { echo "build failed"; exit 1; }
fi
if wants unit || wants integration; then
  build build-asan -DCMAKE_BUILD_TYPE=Debug -DHALYARD_SANITIZE=ON || { echo "sanitizer build failed"; exit 1; }
fi

# A parallel run's output interleaves; the failed tests run again one at a time, each with its
# own output (a sanitizer's report goes to a file, as the tests capture stderr), and that shows.
show_failed_tests() {  # show_failed_tests <dir> <TSAN_OPTIONS>
  local dir=$1 reports
  reports=$(mktemp -d)
  (cd "$dir" && TSAN_OPTIONS="$2${2:+ }log_path=$reports/report" ASAN_OPTIONS="log_path=$reports/report" \
    ctest --rerun-failed --output-on-failure >ctest-rerun.log 2>&1)
  grep -E "Test +#|tests passed" "$dir/ctest-rerun.log"
  grep -B2 -A60 -E "Failure|\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception" "$dir/ctest-rerun.log" | head -n 150
  head -n 60 "$reports"/report* 2>/dev/null
  rm -rf "$reports"
}

if wants unit; then
  for dir in build build-asan; do
    echo "== unit tests ($dir)"
    # One run: its summary on success, the failing tests' output otherwise.
    if (cd "$dir" && ctest --output-on-failure -j"$(nproc)" >ctest.log 2>&1); then
      grep -E "tests passed" "$dir/ctest.log"
    else
      sed -n '/The following tests FAILED/,$p' "$dir/ctest.log"
      show_failed_tests "$dir" ""
      fail "unit tests ($dir)"
    fi
  done
fi

if wants integration; then
  # The sanitizer build checks for leaks when the daemon ends on SIGTERM; any sanitizer report in
  # a daemon's output fails its test.
  export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
  for dir in build build-asan; do
    echo "== integration tests ($dir)"
    HALYARD_BUILD_DIR="$repo/$dir" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
      -n "$(nproc)" tests/integration 2>&1 | tail -n 15
    [[ ${PIPESTATUS[0]} -eq 0 ]] || fail "integration tests ($dir)"
  done
fi

if wants mqtt; then
  echo "== MQTT bridge tests (build)"
  # A Mosquitto broker per test, the daemon on the simulated BlueZ, the bridge between them.
  HALYARD_BUILD_DIR="$repo/build" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
    -n "$(nproc)" tests/mqtt 2>&1 | tail -n 15
  [[ ${PIPESTATUS[0]} -eq 0 ]] || fail "MQTT bridge tests"
fi

if wants tsan; then
  build build-tsan -DCMAKE_BUILD_TYPE=Debug -DHALYARD_TSAN=ON || { echo "tsan build failed"; exit 1; }
  tsan_options="halt_on_error=0 suppressions=$repo/tests/tsan.supp"
  # The unit tests run the SPP threads (readers, accept thread, transfers) on socketpairs; a
  # ThreadSanitizer report makes the test's process exit non-zero, so ctest counts it failed.
  echo "== unit tests under ThreadSanitizer"
  if (cd build-tsan && TSAN_OPTIONS="$tsan_options" ctest --output-on-failure -j"$(nproc)" >ctest.log 2>&1); then
    grep -E "tests passed" build-tsan/ctest.log
  else
    sed -n '/The following tests FAILED/,$p' build-tsan/ctest.log
    show_failed_tests build-tsan "$tsan_options"
    fail "unit tests under ThreadSanitizer"
  fi

  echo "== concurrency stress tests under ThreadSanitizer"
  HALYARD_BUILD_DIR="$repo/build-tsan" HALYARD_STRESS_SECONDS=${HALYARD_STRESS_SECONDS:-20} \
    TSAN_OPTIONS="$tsan_options" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "$(nproc)" -m stress tests/integration 2>&1 | tail -n 15
  [[ ${PIPESTATUS[0]} -eq 0 ]] || fail "stress tests under ThreadSanitizer"
fi

if wants soak; then
  echo "== soak (${SOAK_SECONDS:-60} s)"
  tests/soak/run.sh "${SOAK_SECONDS:-60}" 2>&1 | tail -n 2
  [[ ${PIPESTATUS[0]} -eq 0 ]] || fail "soak"
fi

if wants fuzz; then
  echo "== fuzzing (${FUZZ_SECONDS:-60} s per target)"
  fuzz/run.sh || fail "fuzzing"
fi

if wants real; then
  if [[ -x tests/realstack/run.sh ]]; then
    echo "== real BlueZ stack"
    tests/realstack/run.sh || fail "real BlueZ stack"
  fi
fi

echo "== ${tiers[*]}: $failures failing step(s)${failed_steps[*]:+: ${failed_steps[*]}}, $(( $(date +%s) - started )) s"
[[ $failures -eq 0 ]]
