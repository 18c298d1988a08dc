"""The benchmark's fast BlueZ stand-in (bench/fakebluez_fast.c) answers as the benchmark needs,
and the daemon works against it: its figures are only worth something if both hold."""
import os
import re
import subprocess
import time

import pytest
from gi.repository import Gio, GLib

import harness

STANDIN = os.path.join(harness.BUILD_DIR, "bench", "fakebluez_fast")
ADAPTER = "/org/bluez/hci0"
CONTROL = ("/io/halyard/BenchBluez", "io.halyard.BenchBluez1")
PROPERTIES = "org.freedesktop.DBus.Properties"

pytestmark = pytest.mark.skipif(not os.access(STANDIN, os.X_OK),
                                reason="no fast BlueZ stand-in in this build")


@pytest.fixture
def standin(bus):
    proc = subprocess.Popen([STANDIN, "--devices", "3"], env=bus.env, stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready"
    yield proc
    proc.terminate()
    assert proc.wait(5) == 0


def control(bus, method, count):
    bus.call("org.bluez", *CONTROL, method, GLib.Variant("(u)", (count,)))


def device_lines(lines):
    return [line for line in lines if line.startswith("Device ")]


def test_daemon_lists_announces_and_switches_on_the_standin(bus, standin, daemon):
    halyard = daemon()
    halyard.wait_line(r"^Controller 00:AA:01:00:00:00 fakebluez-hci0$")
    halyard.wait_line(r"^Device AA:BB:00:00:00:02 ")
    assert device_lines(halyard.lines()) == [
        "Device AA:BB:00:00:00:00 AA-BB-00-00-00-00 Paired: False Connected: False",
        "Device AA:BB:00:00:00:01 AA-BB-00-00-00-01 Paired: True Connected: False",
        "Device AA:BB:00:00:00:02 AA-BB-00-00-00-02 Paired: False Connected: False"]

    start = halyard.line_index()
    assert "power success" in halyard.skiff("power", "on")[1]
    halyard.wait_line(r"^changed property: Powered, on$", start=start)
    powered = bus.call("org.bluez", ADAPTER, PROPERTIES, "Get",
                       GLib.Variant("(ss)", ("org.bluez.Adapter1", "Powered")))
    assert powered.unpack() == (True,)

    # Announced in bulk, removed from the newest: the daemon's lists follow both.
    start = halyard.line_index()
    control(bus, "AddDevices", 2)
    halyard.wait_line(r"^Device AA:BB:00:00:00:04 AA-BB-00-00-00-04$", start=start)
    control(bus, "RemoveDevices", 1)
    control(bus, "Probe", 1)
    halyard.wait_line(re.escape("{'HalyardProbe': <uint32 1>}"), start=start)
    start = halyard.line_index()
    assert "list-devices success" in halyard.skiff("list-devices")[1]
    assert [line.split()[1] for line in device_lines(halyard.lines()[start:])] == [
        "AA:BB:00:00:00:00", "AA:BB:00:00:00:01", "AA:BB:00:00:00:02", "AA:BB:00:00:00:03"]


@pytest.mark.parametrize("path, method, args, error", [
    (ADAPTER, "GetAll", ("(s)", ("org.bluez.Device1",)), "org.freedesktop.DBus.Error.InvalidArgs"),
    (ADAPTER, "Get", ("(ss)", ("org.bluez.Adapter1", "NoSuch")), "org.freedesktop.DBus.Error.InvalidArgs"),
    (ADAPTER, "Set", ("(ssv)", ("org.bluez.Adapter1", "Address", GLib.Variant("s", "x"))),
     "org.freedesktop.DBus.Error.PropertyReadOnly"),
    (ADAPTER, "Set", ("(ssv)", ("org.bluez.Adapter1", "Powered", GLib.Variant("s", "yes"))),
     "org.freedesktop.DBus.Error.InvalidArgs"),
    ("/org/bluez/hci0/dev_AA_BB_00_00_00_09", "GetAll", ("(s)", ("org.bluez.Device1",)),
     "org.freedesktop.DBus.Error.InvalidArgs"),
])
def test_standin_refuses_what_bluez_refuses(bus, standin, path, method, args, error):
    with pytest.raises(GLib.Error) as raised:
        bus.call("org.bluez", path, PROPERTIES, method, GLib.Variant(*args))
    assert Gio.DBusError.get_remote_error(raised.value) == error


def test_standin_signals_changes_and_lists_them(bus, standin):
    received = []
    bus.conn.signal_subscribe("org.bluez", PROPERTIES, "PropertiesChanged", None, None,
                              Gio.DBusSignalFlags.NONE,
                              lambda *args: received.append((args[2], args[5].unpack())))
    device = "/org/bluez/hci0/dev_AA_BB_00_00_00_01"
    bus.call("org.bluez", device, "org.bluez.Device1", "Connect")
    control(bus, "FlipConnected", 2)
    context = GLib.MainContext.default()
    deadline = time.monotonic() + 5
    while len(received) < 3 and time.monotonic() < deadline:
        if not context.iteration(False):
            time.sleep(0.01)
    assert received == [
        (device, ("org.bluez.Device1", {"Connected": True}, [])),
        ("/org/bluez/hci0/dev_AA_BB_00_00_00_00", ("org.bluez.Device1", {"Connected": True}, [])),
        (device, ("org.bluez.Device1", {"Connected": False}, []))]
    objects = bus.call("org.bluez", "/", "org.freedesktop.DBus.ObjectManager",
                       "GetManagedObjects").unpack()[0]
    assert sorted(objects) == [ADAPTER] + ["/org/bluez/hci0/dev_AA_BB_00_00_00_0%d" % n for n in range(3)]
    assert objects["/org/bluez/hci0/dev_AA_BB_00_00_00_00"]["org.bluez.Device1"]["Connected"] is True
    assert objects[device]["org.bluez.Device1"]["Paired"] is True
