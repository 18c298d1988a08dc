#!/bin/bash
# Runs inside the guest (as /rigout/run.sh's target): brings up the Bluetooth
# stack (modules, system bus, four btvirt controllers, bluetoothd --compat -E),
# starts halyard on hci0 and runs the scenario. Logs go to $RIG_LOGS.
# Usage: guest-run.sh REPO BUILD_DIR
set -u
REPO=$1 BUILD=$2
HERE=$REPO/tests/realstack
export RIG_LOGS=${RIG_LOGS:-/rigout/logs}
mkdir -p "$RIG_LOGS"
log() { echo "[$(cut -d' ' -f1 /proc/uptime)] $*"; }
wait_for() {  # wait_for SECONDS COMMAND...: poll every 0.2 s
    local deadline=$(( $(date +%s) + $1 )); shift
    until "$@" >/dev/null 2>&1; do [ "$(date +%s)" -lt "$deadline" ] || return 1; sleep 0.2; done
}
controllers() { ls /sys/class/bluetooth 2>/dev/null | grep -c '^hci[0-9]*$'; }
has_bus_name() {
    dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}
bus_adapters() { busctl --system --list tree org.bluez 2>/dev/null | grep -c '^/org/bluez/hci[0-9]*$'; }
have_controllers() { [ "$(controllers)" -ge "$1" ]; }
have_bus_adapters() { [ "$(bus_adapters)" -ge "$1" ]; }
stack_down() {
    local pid
    # The scenario restarts bluetoothd once and writes down the new one's pid.
    [ -s "$RIG_LOGS/bluetoothd.pid" ] && BLUETOOTHD_PID=$(cat "$RIG_LOGS/bluetoothd.pid")
    for pid in ${HALYARD_PID:-} ${BTMON_PID:-} ${BLUETOOTHD_PID:-} ${BTVIRT_PID:-} ${DBUS_PID:-}; do
        kill "$pid" 2>/dev/null
    done
    wait 2>/dev/null
}
fail_setup() {
    log "stack set-up failed: $*"
    for f in "$RIG_LOGS"/*.log; do echo "--- $f"; tail -n 30 "$f"; done
    echo "0 passed, 1 failed"
    stack_down
    exit 1
}

log "stack start"
modprobe -a bluetooth rfcomm hci_vhci || fail_setup "modprobe"
# btvirt's crypto (AF_ALG) and SMP's ECDH would autoload these; an autoload
# under TCG load can miss the kernel's 2 s HCI reset time-out and kill btvirt.
modprobe -a af_alg algif_hash algif_skcipher ecb cmac drbg jitterentropy_rng ecdh_generic 2>/dev/null

dbus-daemon --config-file="$HERE/dbus-system.conf" --nofork --nopidfile >"$RIG_LOGS/dbus.log" 2>&1 &
DBUS_PID=$!
wait_for 10 test -S /run/dbus/system_bus_socket || fail_setup "system bus"

# A binary trace is cheap; it is decoded only when a step fails.
btmon -w "$RIG_LOGS/btmon.snoop" >/dev/null 2>&1 &
BTMON_PID=$!

mkdir -p /var/lib/bluetooth
BLUETOOTHD_CMD="/usr/libexec/bluetooth/bluetoothd -n -d -C -E -f $HERE/bluetoothd.conf"
# Under a loaded TCG host a controller can miss the kernel's HCI reset time-out and never
# reach the bus; the controllers and bluetoothd are then made afresh, up to three times.
bring_up() {
    btvirt -l4 >>"$RIG_LOGS/btvirt.log" 2>&1 &
    BTVIRT_PID=$!
    wait_for 20 have_controllers 4 || { REASON="btvirt gave $(controllers) controllers"; return 1; }
    $BLUETOOTHD_CMD >>"$RIG_LOGS/bluetoothd.log" 2>&1 &
    BLUETOOTHD_PID=$!
    wait_for 20 has_bus_name org.bluez || { REASON="bluetoothd not on the bus"; return 1; }
    wait_for 20 test -S /run/sdp || { REASON="no local SDP socket (--compat)"; return 1; }
    wait_for 20 have_bus_adapters 4 || { REASON="adapters missing on the bus"; return 1; }
}
BTVIRT_PID= BLUETOOTHD_PID= REASON=
for attempt in 1 2 3; do
    bring_up && break
    [ "$attempt" = 3 ] && fail_setup "$REASON"
    log "stack attempt $attempt failed ($REASON): again"
    kill $BLUETOOTHD_PID $BTVIRT_PID 2>/dev/null
    wait $BLUETOOTHD_PID $BTVIRT_PID 2>/dev/null
    wait_for 20 test "$(controllers)" = 0
done
# halyard takes the first adapter that GetManagedObjects lists: it must be hci0.
first=$(/usr/bin/python3 -c '
import dbus
objs = dbus.Interface(dbus.SystemBus().get_object("org.bluez", "/", introspect=False),
                      "org.freedesktop.DBus.ObjectManager").GetManagedObjects()
print(next(str(p) for p, i in objs.items() if "org.bluez.Adapter1" in i))')
[ "$first" = /org/bluez/hci0 ] || fail_setup "first adapter on the bus is $first, not /org/bluez/hci0"
log "stack up: $(controllers) controllers, first adapter $first"

cd /tmp
"$BUILD/halyard" >"$RIG_LOGS/halyard.log" 2>&1 &
HALYARD_PID=$!
wait_for 20 test -S /tmp/bt_demo || fail_setup "halyard made no command socket"
log "halyard up (pid $HALYARD_PID)"

/usr/bin/python3 -u "$HERE/scenario.py" --skiff "$BUILD/skiff" --halyard-log "$RIG_LOGS/halyard.log" \
    --halyard-pid "$HALYARD_PID" --bluetoothd "$BLUETOOTHD_CMD" --bluetoothd-pid "$BLUETOOTHD_PID"
rc=$?
# A short benchmark against bluetoothctl and dbus-send on the same bluetoothd: ratios only (the
# CPU is emulated), reported and never counted as a failure.
if [ -x "$BUILD/bench/benchtool" ]; then
    timeout 300 /usr/bin/python3 -u "$HERE/bench.py" --skiff "$BUILD/skiff" \
        --benchtool "$BUILD/bench/benchtool" 2>&1 | tee "$RIG_LOGS/bench.log"
else
    log "guest bench skipped: no $BUILD/bench/benchtool"
fi
stack_down
log "scenario exit status $rc"
exit $rc
