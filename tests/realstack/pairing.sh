#!/bin/bash
# The pairing step of the real-stack check: two guests, each with its own system bus and
# bluetoothd, so that the board's pairings are answered by halyard's agent alone. The peer's
# guest runs btvirt's server sockets and takes its own controller from them; the board's guest
# gets a controller from the same sockets over a serial link between the guests (ttyS1,
# btattach). A second link (ttyS2) carries the board scenario's requests to the peer.
# Usage: pairing.sh KERNEL INITRD REPO BUILD OUTDIR (run.sh calls it; env REALSTACK_ACCEL,
# REALSTACK_PAIRING_TIMEOUT in s, default 420). Exit status 0 when every case passed.
set -uo pipefail
KERNEL=$1 INITRD=$2 REPO=$3 BUILD=$4 OUT=$5
HERE=$REPO/tests/realstack
TIMEOUT=${REALSTACK_PAIRING_TIMEOUT:-420}

ACCEL_MODE=${REALSTACK_ACCEL:-}
if [ -z "$ACCEL_MODE" ]; then
    if [ -w /dev/kvm ] && { [ -d /sys/module/kvm_intel ] || [ -d /sys/module/kvm_amd ]; }; then ACCEL_MODE=kvm; else ACCEL_MODE=tcg; fi
fi
if [ "$ACCEL_MODE" = kvm ]; then ACCEL=(-enable-kvm -cpu host)
else ACCEL=(-accel tcg,thread=multi,tb-size=256 -cpu max); fi

rm -rf "$OUT"; mkdir -p "$OUT"
LINK=$OUT/hci.sock CONTROL=$OUT/control.sock

# boot ROLE SERIAL_SUFFIX: one guest running pairing-guest.sh ROLE; its console goes to
# OUTDIR/ROLE/console.log. The peer's qemu listens on both links, the board's connects.
boot() {
    local role=$1 suffix=$2 share=$OUT/$1
    mkdir -p "$share/logs"
    printf '#!/bin/bash\nexec /bin/bash %q %q %q %q\n' "$HERE/pairing-guest.sh" "$role" "$REPO" "$BUILD" > "$share/run.sh"
    timeout --foreground -k 10 "$TIMEOUT" qemu-system-x86_64 "${ACCEL[@]}" -machine q35 -smp 2 -m 768 \
        -nodefaults -no-reboot -display none -monitor none \
        -chardev "file,id=console,path=$share/console.log" -serial chardev:console \
        -chardev "socket,id=link,path=$LINK$suffix" -serial chardev:link \
        -chardev "socket,id=control,path=$CONTROL$suffix" -serial chardev:control \
        -kernel "$KERNEL" -initrd "$INITRD" \
        -append "console=ttyS0 panic=-1 quiet loglevel=4" \
        -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
        -virtfs "local,path=$share,mount_tag=rigout,security_model=none" \
        -nic none </dev/null >"$share/qemu.log" 2>&1
}

# run_once: both guests; the board's verdict decides. Returns 0, 1, or 2 when the serial link to
# the board's controller stalled (btvirt over a serial line does that about one run in ten:
# every HCI command then times out) and the guests should be made afresh.
run_once() {
    rm -rf "$OUT/board" "$OUT/peer" "$LINK" "$CONTROL"
    local start board_status peer_status
    start=$(date +%s)
    boot peer ",server=on,wait=off" &
    local peer_pid=$!
    for _ in $(seq 100); do [ -S "$LINK" ] && [ -S "$CONTROL" ] && break; sleep 0.1; done
    boot board ""
    board_status=$?
    wait $peer_pid
    peer_status=$?
    cat "$OUT/board/console.log"
    echo "--- peer"
    grep -E '^\[|passed|failed|realstack-init' "$OUT/peer/console.log"
    echo "pairing: qemu exit board $board_status, peer $peer_status after $(( $(date +%s) - start )) s; logs in $OUT"
    if grep -qE '^pairing: [0-9]+ passed, 0 failed[[:space:]]*$' "$OUT/board/console.log" &&
        [ "$(cat "$OUT/board/rc" 2>/dev/null)" = 0 ]; then
        return 0
    fi
    grep -q 'tx timeout' "$OUT/board/console.log" && return 2
    return 1
}

echo "pairing: two guests ($ACCEL_MODE), timeout ${TIMEOUT}s"
run_once
status=$?
if [ "$status" = 2 ]; then
    echo "pairing: the board's controller link stalled (HCI command time-outs): once more in fresh guests"
    mv "$OUT/board" "$OUT/board-stalled"; mv "$OUT/peer" "$OUT/peer-stalled"
    run_once
    status=$?
fi
[ "$status" = 0 ]
