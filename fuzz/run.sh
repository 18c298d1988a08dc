#!/bin/bash
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS (default 60), seeded
# from fuzz/corpus/<target>/. Fails when a target reports a crash, a leak, a time-out or a
# malformed reply. Usage: fuzz/run.sh [target...]   (default: every target built)
# FUZZ_BUILD_DIR (default build-fuzz) and FUZZ_WORK_DIR (default: a fresh temporary directory,
# removed afterwards unless a target failed) may be set; FUZZ_SKIP_BUILD=1 uses the build as it
# is (for several runs in parallel).
set -uo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
seconds=${FUZZ_SECONDS:-60}
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
work=${FUZZ_WORK_DIR:-$(mktemp -d /tmp/halyard-fuzz.XXXXXX)}
mkdir -p "$work"

if [[ -z ${FUZZ_SKIP_BUILD:-} ]]; then
  CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DHALYARD_FUZZ=ON -DHALYARD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || { echo "fuzz: configure failed"; exit 1; }
  cmake --build "$build_dir" -j"$(nproc)" >/dev/null || { echo "fuzz: build failed"; exit 1; }
fi

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for binary in "$build_dir"/fuzz/*_fuzz; do targets+=("$(basename "${binary%_fuzz}")"); done
fi

failures=0
for target in "${targets[@]}"; do
  binary="$build_dir/fuzz/${target}_fuzz"
  max_len=4096
  [[ $target == dispatch_command ]] && max_len=300  # the listener reads 254 bytes; the rest stays unread
  mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
  log="$work/$target/log"
  # -close_fd_mask=1: the daemon's stdout chatter would swamp the log; stderr keeps reports.
  # UBSan findings abort (built with -fno-sanitize-recover); LeakSanitizer runs per input.
  # A GLib critical (an API misused on some input) counts as a finding too.
  G_DEBUG=fatal-criticals ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$binary" -max_total_time="$seconds" -max_len="$max_len" -timeout=30 -close_fd_mask=1 \
    -print_final_stats=1 -artifact_prefix="$work/$target/artifacts/" \
    "$work/$target/corpus" "fuzz/corpus/$target" >"$log" 2>&1
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  if [[ $status -ne 0 ]]; then
    failures=$((failures + 1))
    echo "fuzz $target: FAILED (status $status) after ${runs:-?} runs; log and inputs in $work/$target"
    grep -E "^(==[0-9]+==ERROR|SUMMARY|malformed reply|request:|reply:)" "$log" | head -n 8
  else
    echo "fuzz $target: ok, ${runs:-?} runs in ${seconds} s, $(ls "$work/$target/corpus" | wc -l) inputs kept"
  fi
done

[[ $failures -eq 0 && -z ${FUZZ_WORK_DIR:-} ]] && rm -rf "$work"
[[ $failures -eq 0 ]]
