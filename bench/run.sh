#!/bin/bash
# Builds halyard, skiff and the benchmark's helpers, then prints the benchmark table.
# Needs root (private mount namespaces), like the integration tests.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

bash scripts/install-deps.sh
missing=()
for package in hyperfine bluez dbus time; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# HALYARD_BUILD_DIR names a build to measure as it is; by default build/ is brought up to date.
tools=$repo/build-bench
if [[ -n "${HALYARD_BUILD_DIR:-}" ]]; then
  build=$HALYARD_BUILD_DIR
else
  build=$repo/build
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"$(nproc)" >/dev/null
fi
mkdir -p "$tools"
gcc -O2 -Wall -Wextra -o "$tools/benchtool" bench/benchtool.c -lpthread
gcc -O2 -Wall -Wextra -o "$tools/busclient" bench/busclient.c $(pkg-config --cflags --libs gio-2.0)
gcc -O2 -Wall -Wextra -shared -fPIC -o "$tools/rfcomm_shim.so" bench/rfcomm_shim.c -ldl -lbluetooth

HALYARD_BUILD_DIR=$build exec /usr/bin/python3 bench/bench.py --tools "$tools" "$@"
