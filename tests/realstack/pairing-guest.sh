#!/bin/bash
# One guest of the pairing step (pairing.sh): its own system bus and bluetoothd.
#   peer:  btvirt's server sockets; its own controller from them over a local pty; the board's
#          controller relayed from the same socket to ttyS1; then pairing.py peer.
#   board: its controller over ttyS1 (btattach); then pairing.py board, which runs halyard.
# Usage: pairing-guest.sh ROLE REPO BUILD_DIR
set -u
ROLE=$1 REPO=$2 BUILD=$3
HERE=$REPO/tests/realstack
export RIG_LOGS=/rigout/logs
mkdir -p "$RIG_LOGS" /var/lib/bluetooth /run/dbus
log() { echo "[$(cut -d' ' -f1 /proc/uptime)] $ROLE: $*"; }
wait_for() {  # wait_for SECONDS COMMAND...: poll every 0.2 s
    local deadline=$(( $(date +%s) + $1 )); shift
    until "$@" >/dev/null 2>&1; do [ "$(date +%s)" -lt "$deadline" ] || return 1; sleep 0.2; done
}
controllers() { ls /sys/class/bluetooth 2>/dev/null | grep -c '^hci[0-9]*$'; }
have_controller() { [ "$(controllers)" -ge 1 ]; }
have_adapter() { busctl --system --list tree org.bluez 2>/dev/null | grep -q '^/org/bluez/hci0$'; }
PIDS=()
fail() {
    log "set-up failed: $*"
    for f in "$RIG_LOGS"/*.log; do echo "--- $f"; tail -n 20 "$f"; done
    [ "$ROLE" = board ] && echo "pairing: 0 passed, 1 failed"
    kill "${PIDS[@]}" 2>/dev/null
    exit 1
}

modprobe -a bluetooth rfcomm hci_vhci hci_uart || fail "modprobe"
modprobe -a af_alg algif_hash algif_skcipher ecb cmac drbg jitterentropy_rng ecdh_generic 2>/dev/null
dbus-daemon --config-file="$HERE/dbus-system.conf" --nofork --nopidfile >"$RIG_LOGS/dbus.log" 2>&1 &
PIDS+=($!)
wait_for 10 test -S /run/dbus/system_bus_socket || fail "system bus"

if [ "$ROLE" = peer ]; then
    (cd /tmp && exec btvirt -s) >"$RIG_LOGS/btvirt.log" 2>&1 &
    PIDS+=($!)
    wait_for 20 test -S /tmp/bt-server-bredrle || fail "no btvirt server socket"
    /usr/bin/python3 "$HERE/pairing_link.py" pty /tmp/bt-server-bredrle /tmp/peer-pty &
    PIDS+=($!)
    wait_for 10 test -s /tmp/peer-pty || fail "no pty for the peer's controller"
    btattach -B "$(cat /tmp/peer-pty)" -P h4 >"$RIG_LOGS/btattach.log" 2>&1 &
    PIDS+=($!)
else
    /usr/bin/python3 "$HERE/pairing_link.py" wait /dev/ttyS1 || fail "the peer's guest never offered a controller"
    btattach -B /dev/ttyS1 -P h4 >"$RIG_LOGS/btattach.log" 2>&1 &
    PIDS+=($!)
fi
wait_for 30 have_controller || fail "no controller"
/usr/libexec/bluetooth/bluetoothd -n -d -C -E -f "$HERE/bluetoothd.conf" >"$RIG_LOGS/bluetoothd.log" 2>&1 &
PIDS+=($!)
wait_for 20 have_adapter || fail "no adapter on the bus"
if [ "$ROLE" = peer ]; then
    # The board's controller: from the same server socket, over the link to the other guest.
    /usr/bin/python3 "$HERE/pairing_link.py" relay /dev/ttyS1 /tmp/bt-server-bredrle &
    PIDS+=($!)
fi
log "stack up"
btmon -w "$RIG_LOGS/btmon.snoop" >/dev/null 2>&1 &
PIDS+=($!)
/usr/bin/python3 -u "$HERE/pairing.py" "$ROLE" --skiff "$BUILD/skiff" --halyard "$BUILD/halyard" \
    --logs "$RIG_LOGS" --control /dev/ttyS2
rc=$?
kill "${PIDS[@]}" 2>/dev/null
wait 2>/dev/null
log "exit status $rc"
exit $rc
