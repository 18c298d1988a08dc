#!/bin/bash
# Real-stack check: boots Debian's kernel in qemu with the kernel Bluetooth
# stack, two virtual controllers and the real bluetoothd, and drives halyard
# (from HALYARD_BUILD_DIR, default <repo>/build) with the real skiff.
# Exit status: 0 when every step passed (or was skipped for want of qemu or a
# kernel), 1 otherwise.
# Then the pairing step, on two guests with a bluetoothd each (pairing.sh).
# Env: HALYARD_BUILD_DIR, REALSTACK_TIMEOUT (s, default 900),
#      REALSTACK_ACCEL=kvm|tcg (default: kvm only with kvm_intel/kvm_amd loaded),
#      REALSTACK_PAIRING=0 skips the pairing step, REALSTACK_SCENARIO=0 the single guest.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
BUILD=$(readlink -f "${HALYARD_BUILD_DIR:-$REPO/build}")
OUT=$HERE/out
TIMEOUT=${REALSTACK_TIMEOUT:-900}
PACKAGES="qemu-system-x86 linux-image-amd64 busybox-static bluez bluez-test-tools"

skip() { echo "skipped: $*"; exit 0; }

missing=$(for p in $PACKAGES; do dpkg -s "$p" >/dev/null 2>&1 || echo "$p"; done | tr '\n' ' ')
if [ -n "${missing// /}" ]; then
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
        echo "installing $missing"
        apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive \
            apt-get install -y -q --no-install-recommends $missing >/dev/null
    fi
    command -v qemu-system-x86_64 >/dev/null || skip "no qemu-system-x86_64 (package qemu-system-x86 not installable)"
fi
command -v qemu-system-x86_64 >/dev/null || skip "no qemu-system-x86_64"
KVER=${KVER:-$(ls /lib/modules 2>/dev/null | sort -V | tail -1)}
KERNEL=/boot/vmlinuz-$KVER
[ -n "$KVER" ] && [ -r "$KERNEL" ] || skip "no guest kernel (package linux-image-amd64)"
ls /lib/modules/"$KVER"/kernel/drivers/bluetooth/hci_vhci.ko* >/dev/null 2>&1 \
    || skip "kernel $KVER has no hci_vhci module"
for tool in btvirt /usr/libexec/bluetooth/bluetoothd busybox; do
    command -v "$tool" >/dev/null || { echo "missing $tool (packages $PACKAGES)"; exit 1; }
done
[ -x "$BUILD/halyard" ] && [ -x "$BUILD/skiff" ] || { echo "no halyard/skiff in $BUILD: build first"; exit 1; }

mkdir -p "$OUT"
INITRD=$OUT/initramfs-$KVER.cpio.gz
if [ ! -s "$INITRD" ] || [ "$HERE/guest-init.sh" -nt "$INITRD" ] || [ "$HERE/build-initramfs.sh" -nt "$INITRD" ]; then
    KVER=$KVER "$HERE/build-initramfs.sh" "$INITRD" || { echo "initramfs build failed"; exit 1; }
fi

SHARE=$OUT/share
rm -rf "$SHARE"; mkdir -p "$SHARE/logs"
printf '#!/bin/bash\nexec /bin/bash %q %q %q\n' "$HERE/guest-run.sh" "$REPO" "$BUILD" > "$SHARE/run.sh"

# /dev/kvm may be a nested-virtualisation backend that hangs this kernel:
# trust only the hardware modules.
ACCEL_MODE=${REALSTACK_ACCEL:-}
if [ -z "$ACCEL_MODE" ]; then
    if [ -w /dev/kvm ] && { [ -d /sys/module/kvm_intel ] || [ -d /sys/module/kvm_amd ]; }; then ACCEL_MODE=kvm; else ACCEL_MODE=tcg; fi
fi
if [ "$ACCEL_MODE" = kvm ]; then ACCEL=(-enable-kvm -cpu host)
else ACCEL=(-accel tcg,thread=multi,tb-size=512 -cpu max); fi
echo "realstack: kernel $KVER, $ACCEL_MODE, timeout ${TIMEOUT}s, build $BUILD"

verdict=0
if [ "${REALSTACK_SCENARIO:-1}" = 1 ]; then
    start=$(date +%s)
    timeout --foreground -k 10 "$TIMEOUT" qemu-system-x86_64 "${ACCEL[@]}" -machine q35 -smp 2 -m 1024 \
        -nodefaults -no-reboot -display none -monitor none \
        -chardev stdio,id=console,signal=off -serial chardev:console \
        -kernel "$KERNEL" -initrd "$INITRD" \
        -append "console=ttyS0 panic=-1 quiet loglevel=4" \
        -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
        -virtfs "local,path=$SHARE,mount_tag=rigout,security_model=none" \
        -nic none </dev/null 2>&1 | tee "$OUT/console.log"
    qemu_status=${PIPESTATUS[0]}
    echo "realstack: qemu exit $qemu_status after $(( $(date +%s) - start )) s; logs in $SHARE/logs"
    if [ "$qemu_status" = 124 ]; then
        echo "realstack: guest timed out after ${TIMEOUT}s"
        verdict=1
    fi
    # The closing count is the scenario's own verdict; a guest that died early has none.
    grep -qE '^[0-9]+ passed, 0 failed[[:space:]]*$' "$OUT/console.log" || verdict=1
    [ "$(cat "$SHARE/rc" 2>/dev/null)" = 0 ] || verdict=1
    # The MQTT step's subscriber wrote what it received to the shared folder: the reply to the
    # guest's request and hci1's notification, read here on the host.
    capture=$SHARE/logs/mqtt-subscriber.log
    if grep -qP '^halyard/guest/reply/g1\tguest-1\t\{"id":"g1"' "$capture" &&
        grep -qP '^halyard/guest/event/notify\t\t\{.*"value":"006d71"' "$capture"; then
        echo "realstack: host side read the MQTT reply and the notification event from $capture"
    else
        echo "realstack: the host did not find the MQTT reply and notification in $capture"
        verdict=1
    fi
fi

# Pairing needs a bluetoothd per side: two guests of their own (pairing.sh).
if [ "${REALSTACK_PAIRING:-1}" = 1 ]; then
    REALSTACK_ACCEL=$ACCEL_MODE "$HERE/pairing.sh" "$KERNEL" "$INITRD" "$REPO" "$BUILD" "$OUT/pairing" \
        2>&1 | tee "$OUT/pairing.log"
    [ "${PIPESTATUS[0]}" = 0 ] || verdict=1
fi
exit $verdict
