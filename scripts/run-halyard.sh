#!/bin/bash
# Builds halyard and runs it in the foreground: against the system bus when BlueZ is there,
# otherwise on a private bus with the simulated BlueZ (one adapter, a few devices).
set -euo pipefail
source "$(dirname "$0")/as-root.sh"
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" >/dev/null

if dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
     org.freedesktop.DBus.NameHasOwner string:org.bluez 2>/dev/null | grep -q 'boolean true'; then
  echo "BlueZ is on the system bus; from a second shell: $repo/build/skiff power on"
  exec build/halyard
fi

workdir=$(mktemp -d /tmp/halyard-run.XXXXXX)
bus_pid=""
fake_pid=""
cleanup() {
  [[ -n "$fake_pid" ]] && kill "$fake_pid" 2>/dev/null && wait "$fake_pid" 2>/dev/null
  [[ -n "$bus_pid" ]] && kill "$bus_pid" 2>/dev/null && wait "$bus_pid" 2>/dev/null
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

cat >"$workdir/bus.conf" <<CONF
<busconfig>
  <type>system</type>
  <listen>unix:path=$workdir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_type="method_call"/>
    <allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
coproc BUS { exec dbus-daemon --nofork --print-address=1 --config-file="$workdir/bus.conf" 2>/dev/null; }
bus_pid=$BUS_PID
read -r address <&"${BUS[0]}"
export DBUS_SYSTEM_BUS_ADDRESS=$address
unset DBUS_SESSION_BUS_ADDRESS

/usr/bin/python3 tests/fakebluez/fakebluez.py --adapter hci0 \
  --device hci0,AA:BB:CC:DD:EE:01,Phone,paired,connected \
  --device hci0,AA:BB:CC:DD:EE:02,Headset,paired \
  --device hci0,AA:BB:CC:DD:EE:03,Keyboard &
fake_pid=$!
for _ in $(seq 100); do
  dbus-send --system --print-reply --dest=org.bluez / \
    org.freedesktop.DBus.ObjectManager.GetManagedObjects >/dev/null 2>&1 && break
  sleep 0.05
done

cat <<TEXT
No BlueZ on the system bus: running on a private bus with the simulated BlueZ
(adapter /org/bluez/hci0, devices AA:BB:CC:DD:EE:01..03).
Send commands from a second shell, for example:
  $repo/build/skiff power on
  $repo/build/skiff list-devices
Stop with Ctrl-C.
TEXT
build/halyard || true
