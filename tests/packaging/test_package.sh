#!/bin/sh
# Builds the Debian package from a configured and built tree and inspects it:
# file list and modes, control fields and library dependencies, the unit and
# the bluetooth.service drop-in (systemd-analyze verify), the manual pages.
# Usage: test_package.sh BUILD_DIR
set -u
build_dir=${1:?usage: test_package.sh BUILD_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; echo "FAIL: cpack -G DEB"; exit 1; }
deb=$(ls "$work"/out/halyard_*_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { echo "FAIL: no halyard_*.deb produced"; exit 1; }

# Every file the package carries, with owner and mode; nothing more, nothing less.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >"$work/files"
sort >"$work/expected" <<'LIST'
-rw-r--r-- root/root ./lib/systemd/system/bluetooth.service.d/halyard-compat.conf
-rw-r--r-- root/root ./lib/systemd/system/halyard.service
-rw-r--r-- root/root ./lib/systemd/system/halyard-mqtt.service
-rw-r--r-- root/root ./usr/share/doc/halyard/mqtt.conf.example
-rw-r--r-- root/root ./usr/share/doc/halyard/gatt-examples/environmental-sensor.json
-rw-r--r-- root/root ./usr/share/doc/halyard/gatt-examples/provisioning.json
-rw-r--r-- root/root ./usr/share/doc/halyard/gatt-examples/wifi-provisioning.json
-rw-r--r-- root/root ./usr/share/doc/halyard/gatt-examples/wifi-provisioning.py
-rw-r--r-- root/root ./usr/share/doc/halyard/examples/board.json
-rwxr-xr-x root/root ./usr/bin/halyard-mqtt
-rw-r--r-- root/root ./usr/share/bash-completion/completions/skiff
-rw-r--r-- root/root ./usr/share/dbus-1/system.d/halyard.conf
-rw-r--r-- root/root ./usr/share/man/man1/skiff.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/halyard-mqtt.1.gz
-rw-r--r-- root/root ./usr/share/man/man8/halyard.8.gz
-rwxr-xr-x root/root ./usr/bin/skiff
-rwxr-xr-x root/root ./usr/sbin/halyard
LIST
diff -u "$work/expected" "$work/files" || fail "package file list differs (expected -, got +)"

[ "$(dpkg-deb -f "$deb" Package)" = halyard ] || fail "Package is not halyard"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture"
for script in postinst prerm postrm; do
    dpkg-deb -I "$deb" | grep -q "^ *[0-9]* bytes, *[0-9]* lines *\* *$script " ||
        fail "maintainer script $script missing or not executable"
done

mkdir "$work/root" "$work/control"
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
    sh -n "$work/control/$script" || fail "$script: shell syntax"
done

# Depends: bluez and dbus, and the package of every library the two programs
# load (the host's own owner of each NEEDED soname, as dpkg-shlibdeps sees it).
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
for needed in bluez dbus; do
    echo "$depends" | grep -qx "$needed" || fail "Depends lacks $needed"
done
for program in usr/sbin/halyard usr/bin/skiff usr/bin/halyard-mqtt; do
    for soname in $(readelf -d "$work/root/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        library=$(ldconfig -p | awk -v so="$soname" '$1 == so && /x86-64|64bit|AArch64|ARM/ { print $NF; exit }')
        [ -n "$library" ] || library=$(ldconfig -p | awk -v so="$soname" '$1 == so { print $NF; exit }')
        # With merged /usr a library has two names; dpkg knows one of them.
        owner=
        for name in "$library" "$(readlink -f "$library")" \
            "/usr$library" "${library#/usr}"; do
            owner=$(dpkg -S "$name" 2>/dev/null | head -n 1 | cut -d: -f1)
            [ -n "$owner" ] && break
        done
        [ -n "$owner" ] || { fail "$program: no package owns $soname"; continue; }
        echo "$depends" | grep -qx "$owner" || fail "$program needs $soname from $owner, not in Depends"
    done
done
if readelf -d "$work/root/usr/bin/skiff" | grep -q 'NEEDED.*\(glib\|gio\|bluetooth\)'; then
    fail "skiff links more than the C and C++ runtime"
fi

# The unit starts the packaged daemon; the drop-in replaces bluetoothd's ExecStart.
unit="$work/root/lib/systemd/system/halyard.service"
grep -qx "ExecStart=/bin/sh -c 'if \[ -e /etc/halyard/board.json \]; then exec /usr/sbin/halyard --board-file /etc/halyard/board.json; fi; exec /usr/sbin/halyard'" "$unit" ||
    fail "unit ExecStart does not start /usr/sbin/halyard, with --board-file /etc/halyard/board.json when it exists"
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$unit" || fail "unit reload does not send SIGHUP"
grep -qx 'ReadWritePaths=/tmp' "$unit" || fail "unit does not allow writing /tmp"
grep -qx 'RuntimeDirectory=halyard' "$unit" || fail "unit has no runtime directory for the record handle"
grep -qx 'RuntimeDirectoryPreserve=yes' "$unit" || fail "unit removes the record handle when the daemon ends"
grep -qx 'StateDirectory=halyard' "$unit" || fail "unit has no state directory for the kept devices"
grep -q '^PrivateTmp=yes' "$unit" && fail "unit hides /tmp, skiff could not reach /tmp/bt_demo"
dropin="$work/root/lib/systemd/system/bluetooth.service.d/halyard-compat.conf"
[ "$(grep '^ExecStart=' "$dropin")" = "ExecStart=
ExecStart=/usr/libexec/bluetooth/bluetoothd --compat" ] || fail "drop-in does not reset ExecStart and add --compat"
if command -v systemd-analyze >/dev/null 2>&1; then
    # verify wants the command to exist: point it at the extracted daemon.
    mkdir "$work/units"
    sed "/^ExecStart=/s#/usr/sbin/halyard#$work/root/usr/sbin/halyard#g" "$unit" >"$work/units/halyard.service"
    systemd-analyze verify --man=no "$work/units/halyard.service" >"$work/verify.log" 2>&1 ||
        { cat "$work/verify.log"; fail "systemd-analyze verify halyard.service"; }
    [ -s "$work/verify.log" ] && { cat "$work/verify.log"; fail "systemd-analyze verify printed warnings"; }
    # The bridge's unit, ordered after the daemon's.
    bridge_unit="$work/root/lib/systemd/system/halyard-mqtt.service"
    grep -qx 'ExecStart=/usr/bin/halyard-mqtt --config /etc/halyard/mqtt.conf' "$bridge_unit" ||
        fail "bridge unit ExecStart"
    grep -qx 'After=halyard.service network-online.target' "$bridge_unit" || fail "bridge unit not after halyard"
    grep -q '^Documentation=man:halyard-mqtt(1) ' "$bridge_unit" || fail "bridge unit does not name its manual page"
    sed "s#^ExecStart=/usr/bin/halyard-mqtt #ExecStart=$work/root/usr/bin/halyard-mqtt #" "$bridge_unit" \
        >"$work/units/halyard-mqtt.service"
    systemd-analyze verify --man=no "$work/units/halyard-mqtt.service" >"$work/verify-mqtt.log" 2>&1 ||
        { cat "$work/verify-mqtt.log"; fail "systemd-analyze verify halyard-mqtt.service"; }
    grep -v 'halyard.service' "$work/verify-mqtt.log" | grep . && fail "systemd-analyze verify halyard-mqtt.service warned"
    if [ -f /lib/systemd/system/bluetooth.service ]; then
        cp /lib/systemd/system/bluetooth.service "$work/units/"
        mkdir "$work/units/bluetooth.service.d"
        cp "$dropin" "$work/units/bluetooth.service.d/"
        SYSTEMD_UNIT_PATH="$work/units:" systemd-analyze verify --man=no bluetooth.service \
            >"$work/verify-bt.log" 2>&1 || fail "systemd-analyze verify bluetooth.service with the drop-in"
        grep -q 'halyard-compat.conf' "$work/verify-bt.log" && { cat "$work/verify-bt.log"; fail "drop-in warnings"; }
    fi
fi

# Manual pages: compressed, formatted without a single groff warning, with a
# whatis line that man-db can index.
for page in usr/share/man/man8/halyard.8.gz usr/share/man/man1/skiff.1.gz usr/share/man/man1/halyard-mqtt.1.gz; do
    warnings=$(zcat "$work/root/$page" | LC_ALL=C.UTF-8 groff -man -t -Tutf8 -ww -z 2>&1)
    [ -z "$warnings" ] || fail "$page: groff warnings: $warnings"
    lexgrog "$work/root/$page" >/dev/null 2>&1 || fail "$page: lexgrog finds no NAME line"
done

# The bus policy is well-formed XML that dbus-daemon accepts.
policy="$work/root/usr/share/dbus-1/system.d/halyard.conf"
cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><listen>unix:path=$work/bus</listen><include>$policy</include></busconfig>
CONF
dbus-daemon --config-file="$work/bus.conf" --print-address --fork --print-pid >"$work/bus.out" 2>"$work/bus.err" ||
    fail "dbus-daemon refuses the policy: $(cat "$work/bus.err")"
[ -s "$work/bus.out" ] && kill "$(sed -n 2p "$work/bus.out")" 2>/dev/null

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "package $(basename "$deb") is complete"
