#!/bin/sh
# /init of the guest (busybox). The host's root filesystem, read-only over
# virtio-9p, lies under a tmpfs overlay, so the guest runs the host's binaries
# and sees the checkout at its host path while its writes (the command socket
# in /tmp, /var/lib/bluetooth) stay in the guest. The writable share "rigout" appears
# as /rigout; /rigout/run.sh runs in the chroot, its status goes to /rigout/rc.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
exec </dev/console >/dev/console 2>&1
for module in $(cat /modules.order); do
    insmod "/lib/modules/$module" || echo "realstack-init: insmod $module failed"
done
P9="trans=virtio,version=9p2000.L,msize=524288"
mount -t 9p -o "$P9,ro,cache=loose" hostroot /lower || { echo "realstack-init: no hostroot"; poweroff -f; }
mount -t tmpfs -o mode=0755 tmpfs /upper
mkdir -p /upper/up /upper/work
mount -t overlay overlay -o lowerdir=/lower,upperdir=/upper/up,workdir=/upper/work /newroot \
    || { echo "realstack-init: overlay mount failed"; poweroff -f; }
R=/newroot
mount -t proc proc $R/proc
mount -t sysfs sys $R/sys
mount -t devtmpfs dev $R/dev
mkdir -p $R/dev/pts $R/dev/shm
mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts $R/dev/pts
mount -t tmpfs tmpfs $R/dev/shm
mount -t tmpfs -o mode=0755 tmpfs $R/run
mkdir -p $R/run/lock $R/run/dbus $R/rigout
mount -t 9p -o "$P9" rigout $R/rigout || { echo "realstack-init: no rigout share"; poweroff -f; }
hostname realstack
ip link set lo up 2>/dev/null
echo "realstack-init: ready after $(cut -d' ' -f1 /proc/uptime) s"
chroot $R /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root TERM=dumb LANG=C.UTF-8 /bin/bash /rigout/run.sh
rc=$?
echo "realstack-init: exit status $rc after $(cut -d' ' -f1 /proc/uptime) s"
echo $rc > $R/rigout/rc
sync
umount $R/rigout
poweroff -f
