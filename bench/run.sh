#!/bin/bash
# Builds halyard, skiff and the benchmark's helpers, then prints the benchmark table and writes
# the scaling plot (docs/performance.png unless --plot names another file).
# Needs root (private mount namespaces), like the integration tests.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

bash scripts/install-deps.sh
missing=()
for package in hyperfine bluez dbus time python3-matplotlib; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# HALYARD_BUILD_DIR names a build to measure as it is (only the helpers are added to it); by
# default build/ is brought up to date.
if [[ -n "${HALYARD_BUILD_DIR:-}" ]]; then
  build=$HALYARD_BUILD_DIR
else
  build=$repo/build
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"$(nproc)" >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target bench-tools >/dev/null

plot=()
[[ " $* " == *" --plot "* ]] || plot=(--plot "$repo/docs/performance.png")
HALYARD_BUILD_DIR=$build exec /usr/bin/python3 bench/bench.py --tools "$build/bench" "${plot[@]}" "$@"
