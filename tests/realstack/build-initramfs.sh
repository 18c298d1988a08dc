#!/bin/bash
# Builds the guest's initramfs: busybox, the virtio/9p/overlay modules and
# guest-init.sh as /init. Everything else the guest runs comes from the host's
# root filesystem, which /init mounts read-only over virtio-9p.
# Usage: build-initramfs.sh OUT.cpio.gz   (env KVER: kernel version, default newest)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
OUT=${1:?usage: build-initramfs.sh OUT.cpio.gz}
KVER=${KVER:-$(ls /lib/modules | sort -V | tail -1)}
[ -d "/lib/modules/$KVER" ] || { echo "no /lib/modules/$KVER" >&2; exit 1; }
# A dynamically linked busybox would find no libc in the initramfs.
dpkg -s busybox-static >/dev/null 2>&1 || { echo "busybox-static is not installed" >&2; exit 1; }

WORK=$(mktemp -d /tmp/realstack-initramfs.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK"/{bin,sbin,dev,proc,sys,newroot,lower,upper,lib/modules}
cp /bin/busybox "$WORK/bin/busybox"
for applet in sh mount umount mkdir insmod echo cat sleep poweroff chroot hostname ip; do
    ln -s busybox "$WORK/bin/$applet"
done

# Modules in load order, dependencies first, decompressed for busybox insmod.
: > "$WORK/modules.order"
for module in virtio_pci 9pnet_virtio 9p overlay; do
    modprobe -S "$KVER" --show-depends "$module" | awk '$1 == "insmod" {print $2}' | while read -r ko; do
        name=$(basename "$ko")
        name=${name%.zst}; name=${name%.xz}
        grep -qx "$name" "$WORK/modules.order" && continue
        case "$ko" in
            *.zst) zstd -dq -c "$ko" > "$WORK/lib/modules/$name" ;;
            *.xz)  xz -dc "$ko" > "$WORK/lib/modules/$name" ;;
            *)     cp "$ko" "$WORK/lib/modules/$name" ;;
        esac
        echo "$name" >> "$WORK/modules.order"
    done
done

# The kernel's module autoload runs /sbin/modprobe of the initramfs, not of
# the chroot: hand it on to the host tree's modprobe.
printf '#!/bin/sh\nexec /bin/chroot /newroot /sbin/modprobe "$@"\n' > "$WORK/sbin/modprobe"
chmod +x "$WORK/sbin/modprobe"
install -m 0755 "$HERE/guest-init.sh" "$WORK/init"

mkdir -p "$(dirname "$OUT")"
(cd "$WORK" && find . | cpio -o -H newc --quiet | gzip -1) > "$OUT.tmp"
mv "$OUT.tmp" "$OUT"
echo "initramfs for $KVER: $(tr '\n' ' ' < "$WORK/modules.order")"
