#!/bin/bash
# Runs the soak for the given number of seconds (default 3600) against $HALYARD_BUILD_DIR
# (default build). See soak.py.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
export HALYARD_BUILD_DIR=${HALYARD_BUILD_DIR:-$repo/build}
exec /usr/bin/python3 "$repo/tests/soak/soak.py" "${1:-3600}"
