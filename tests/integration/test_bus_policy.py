"""The daemon on a system bus that denies method calls by default: once with only the shipped
policy (packaging/halyard.conf) opening the calls between it and BlueZ, once as on a Debian
system, with Debian's system.conf policies, bluetoothd's bluetooth.conf and the shipped file."""
import os
import re
from xml.etree import ElementTree

import pytest

import harness

POLICY = os.path.join(harness.REPO, "packaging", "halyard.conf")
# Debian's own files: the system bus's deny-by-default policy and bluetoothd's holes in it.
DEBIAN_SYSTEM_CONF = "/usr/share/dbus-1/system.conf"
DEBIAN_BLUETOOTH_CONF = "/etc/dbus-1/system.d/bluetooth.conf"

BUS_CONFIG_TEMPLATE = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:abstract=%%s</listen>
  <auth>EXTERNAL</auth>
  %s
  <policy user="root">
    <!-- The tests' control of the simulated BlueZ. -->
    <allow send_interface="io.halyard.FakeBluez1"/>
  </policy>
  %s
</busconfig>
"""

# Debian's default policy written out, with only what bluetoothd's policy gives it on top:
# every other hole comes from the shipped policy alone.
SHIPPED_ONLY_POLICIES = """<policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
  </policy>
  <policy user="root"><allow own="org.bluez"/></policy>"""


def debian_policies():
    """The <policy> elements of Debian's system.conf, as the real system bus has them."""
    root = ElementTree.parse(DEBIAN_SYSTEM_CONF).getroot()
    return "\n".join(ElementTree.tostring(policy, encoding="unicode")
                     for policy in root.findall("policy"))


def bus_config(kind):
    if kind == "shipped-only":
        return BUS_CONFIG_TEMPLATE % (SHIPPED_ONLY_POLICIES, "<include>%s</include>" % POLICY)
    return BUS_CONFIG_TEMPLATE % (debian_policies(), "<include>%s</include><include>%s</include>"
                                  % (DEBIAN_BLUETOOTH_CONF, POLICY))


@pytest.fixture(params=["shipped-only", "debian"])
def bus(request, workdir, monkeypatch):
    if request.param == "debian" and not (os.path.exists(DEBIAN_SYSTEM_CONF) and
                                          os.path.exists(DEBIAN_BLUETOOTH_CONF)):
        pytest.skip("Debian's dbus and bluez policy files are not installed")
    monkeypatch.setattr(harness, "BUS_CONFIG", bus_config(request.param))
    private_bus = harness.Bus(workdir)
    yield private_bus
    private_bus.stop()


@pytest.fixture
def running(bluez, daemon):
    bluez.add_adapter("hci0", Address="C0:FF:EE:00:00:01", Name="board")
    process = daemon()
    process.wait_line(r"^Controller C0:FF:EE:00:00:01 board$")
    return process


def daemon_name(process):
    return re.search(r"^service unique name: (\S+)$",
                     process.wait_line(r"^service unique name: ")).group(1)


def test_start_up_enumerates_bluez_objects(bluez, running):
    # The enumeration reached BlueZ (GetManagedObjects on "/") and its reply came back.
    sender = daemon_name(running)
    assert bluez.calls(method="GetManagedObjects", sender=sender)
    assert running.request(b"no-such-command") == b"cmd not found or not input cmd, please check FAIL\x00"


@pytest.mark.parametrize("path, interface, method, delivered", [
    ("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", True),
    ("/org/bluez/hci0/dev_C0_FF_EE_00_00_01/service1/characteristic1",
     "org.bluez.GattCharacteristic1", "StartNotify", True),
    ("/org/bluez/hci0/dev_C0_FF_EE_00_00_01/service1/characteristic1/descriptor1",
     "org.bluez.GattDescriptor1", "ReadValue", True),
    ("/org/bluez/advertising", "org.bluez.LEAdvertisement1", "Release", True),
    ("/org/bluez/advertising", "org.freedesktop.DBus.Properties", "GetAll", True),
    ("/", "org.bluez.Agent1", "Release", False),
    ("/org/bluez/hci0", "org.freedesktop.DBus.Properties", "GetAll", False),
])
# bluetoothd's own policy opens more than this: the shipped file alone is checked here.
@pytest.mark.parametrize("bus", ["shipped-only"], indirect=True)
def test_bluez_reaches_the_daemon_only_where_its_work_needs(bluez, running, path, interface,
                                                           method, delivered):
    error, _, _ = bluez.remote_call(path, interface, method, dest=daemon_name(running))
    assert (error != "org.freedesktop.DBus.Error.AccessDenied") == delivered, error


def skiff_result(process, *words):
    status, out = process.skiff(*words)
    assert status == 0, out
    return re.search(r"\[get \d+ bytes:\] (.*)$", out.strip()).group(1).rstrip("\x00")


ALERT_LEVEL = "00002a06-0000-1000-8000-00805f9b34fb"
ALERT_LEVEL_PATH = "/org/bluez/hci0/dev_C0_FF_EE_00_00_01/service1/characteristic1"


def test_gatt_application_and_advertisement_under_the_policy(bluez, running):
    # RegisterApplication waits for bluetoothd's GetManagedObjects on "/".
    assert skiff_result(running, "gatt-service") == "gatt-service success"
    # The daemon writes and reads its own characteristic through the bus.
    assert skiff_result(running, "ble-service-write", ALERT_LEVEL, "5") == "ble-service-write success"
    assert skiff_result(running, "ble-service-read", ALERT_LEVEL) == "ble-service-read success"
    # A remote client's read, as bluetoothd forwards it.
    error, message, values = bluez.remote_call(
        ALERT_LEVEL_PATH, "org.bluez.GattCharacteristic1", "ReadValue",
        [bluez.read_options("/org/bluez/hci0/dev_11_22_33_44_55_66")])
    assert (error, values) == ("", [[0x35]]), message
    # RegisterAdvertisement waits for bluetoothd's reads of the advertisement.
    assert skiff_result(running, "advertise", "on") == "advertise success"
    assert skiff_result(running, "advertise", "off") == "advertise success"
    assert skiff_result(running, "gatt-service-unregister") == "gatt-service-unregister success"


def capability_sets(pid):
    with open("/proc/%d/status" % pid) as status:
        return {key: int(value, 16) for key, value in
                (line.split(":") for line in status if line.startswith("Cap"))}


def test_root_without_capabilities_as_the_unit_runs_it(bluez, daemon):
    """halyard.service gives the daemon an empty capability bounding set and no new privileges:
    start-up, a command and the termination all work with that, under the shipped policy."""
    bluez.add_adapter("hci0", Address="C0:FF:EE:00:00:01", Name="board")
    process = daemon(prepare='exec setpriv --no-new-privs --bounding-set=-all --inh-caps=-all '
                             '--ambient-caps=-all -- "$0"')
    process.wait_line(r"^Controller C0:FF:EE:00:00:01 board$")
    caps = capability_sets(process.pid)
    assert caps["CapEff"] == caps["CapPrm"] == caps["CapBnd"] == 0, caps
    assert process.request(b"no-such-command") == b"cmd not found or not input cmd, please check FAIL\x00"
    assert os.path.exists(process.tmp_path())
    process.signal()
    assert process.wait_exit() == 1
    assert "halyard EXIT" in process.lines()
    assert not os.path.exists(process.tmp_path())
