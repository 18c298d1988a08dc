"""The shipped bus policy on a deny-by-default system bus.

The bus below carries the default policy of Debian's system bus (method calls
denied, name ownership denied) plus halyard.conf and nothing else, so every
call that gets through is opened by halyard.conf alone. The test runs as root,
as halyard.service runs the daemon. A call that the bus lets through reaches a
connection that exports nothing and answers UnknownMethod/UnknownObject; a
call that the policy refuses is answered by the bus with AccessDenied.
"""
import os
import subprocess
import sys

import pytest
from gi.repository import Gio, GLib

from conftest import PACKAGING_DIR

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="the policy is written for root")

DEBIAN_DEFAULT_POLICY = """
  <policy context="default">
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
  <!-- What bluetoothd's own policy grants it; not under test here. -->
  <policy user="root"><allow own="org.bluez"/></policy>
"""

DENIED = "org.freedesktop.DBus.Error.AccessDenied"
DEVICE = "/org/bluez/hci0/dev_00_11_22_33_44_55"
LOCAL_CHAR = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF/service1/characteristic1"


@pytest.fixture
def policy_bus(start_bus):
    return start_bus(DEBIAN_DEFAULT_POLICY + f"<include>{PACKAGING_DIR / 'halyard.conf'}</include>")


def call_outcome(connection, destination, path, interface, member, args=None):
    """'delivered' when the bus passed the call on, 'denied' when it refused it."""
    try:
        connection.call_sync(destination, path, interface, member, args, None,
                             Gio.DBusCallFlags.NONE, 5000, None)
        return "delivered"
    except GLib.Error as error:
        name = Gio.DBusError.get_remote_error(error)
        return "denied" if name == DENIED else "delivered"


@pytest.fixture
def peers(policy_bus):
    bluez = policy_bus.connect()
    owned = bluez.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "RequestName", GLib.Variant("(su)", ("org.bluez", 4)), None,
                            Gio.DBusCallFlags.NONE, 5000, None)
    assert owned.unpack() == (1,)
    halyard = policy_bus.connect()
    return bluez, halyard


HALYARD_TO_BLUEZ = [
    ("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects"),
    ("/org/bluez/hci0", "org.freedesktop.DBus.Properties", "Set"),
    ("/org/bluez/hci0", "org.bluez.Adapter1", "StartDiscovery"),
    ("/org/bluez/hci0", "org.bluez.Adapter1", "RemoveDevice"),
    (DEVICE, "org.bluez.Device1", "Pair"),
    (DEVICE + "/service0001/char0002", "org.bluez.GattCharacteristic1", "ReadValue"),
    (DEVICE + "/service0001/char0002", "org.bluez.GattCharacteristic1", "StartNotify"),
    (DEVICE + "/service0001/char0002/desc0003", "org.bluez.GattDescriptor1", "WriteValue"),
    ("/org/bluez/hci0", "org.bluez.GattManager1", "RegisterApplication"),
    ("/org/bluez/hci0", "org.bluez.LEAdvertisingManager1", "RegisterAdvertisement"),
]

BLUEZ_TO_HALYARD = [
    ("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects"),
    (LOCAL_CHAR, "org.bluez.GattCharacteristic1", "ReadValue"),
    (LOCAL_CHAR, "org.bluez.GattCharacteristic1", "StartNotify"),
    (LOCAL_CHAR + "/descriptor1", "org.bluez.GattDescriptor1", "WriteValue"),
    ("/org/bluez/advertising", "org.freedesktop.DBus.Properties", "GetAll"),
    ("/org/bluez/advertising", "org.bluez.LEAdvertisement1", "Release"),
    ("/org/bluez/advertising", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects"),
]

# Calls the daemon's work never needs; the policy must not open them.
NOT_OPENED = [
    ("bluez", "/org/bluez", "org.bluez.AgentManager1", "RegisterAgent"),
    ("bluez", "/org/bluez/hci0", "org.bluez.Media1", "RegisterEndpoint"),
    ("bluez", "/org/bluez/hci0", "org.freedesktop.DBus.Introspectable", "Introspect"),
    ("halyard", LOCAL_CHAR, "org.freedesktop.DBus.Properties", "Set"),
    ("halyard", "/org/bluez/hci0", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects"),
    ("halyard", "/org/bluez/advertising", "org.bluez.Agent1", "Release"),
    ("halyard", "/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded"),
]


@pytest.mark.parametrize("path,interface,member", HALYARD_TO_BLUEZ)
def test_daemon_may_call_bluez(peers, path, interface, member):
    bluez, halyard = peers
    assert call_outcome(halyard, "org.bluez", path, interface, member) == "delivered"


@pytest.mark.parametrize("path,interface,member", BLUEZ_TO_HALYARD)
def test_bluez_may_call_the_daemons_objects(peers, path, interface, member):
    bluez, halyard = peers
    assert call_outcome(bluez, halyard.get_unique_name(), path, interface, member) == "delivered"


def test_daemon_may_call_its_own_attributes(peers):
    _, halyard = peers
    for path, interface in ((LOCAL_CHAR, "org.bluez.GattCharacteristic1"),
                            (LOCAL_CHAR + "/descriptor1", "org.bluez.GattDescriptor1")):
        assert call_outcome(halyard, halyard.get_unique_name(), path, interface, "ReadValue") == "delivered"


@pytest.mark.parametrize("target,path,interface,member", NOT_OPENED)
def test_calls_outside_the_work_stay_denied(peers, target, path, interface, member):
    bluez, halyard = peers
    destination = "org.bluez" if target == "bluez" else halyard.get_unique_name()
    caller = halyard if target == "bluez" else bluez
    assert call_outcome(caller, destination, path, interface, member) == "denied"


def test_daemon_owns_no_name(policy_bus):
    halyard = policy_bus.connect()
    with pytest.raises(GLib.Error) as raised:
        halyard.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "RequestName", GLib.Variant("(su)", ("org.halyard", 4)), None,
                          Gio.DBusCallFlags.NONE, 5000, None)
    assert Gio.DBusError.get_remote_error(raised.value) == DENIED


OTHER_USER_PROBE = r"""
import sys
from gi.repository import Gio, GLib
bus = Gio.DBusConnection.new_for_address_sync(sys.argv[1],
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
try:
    bus.call_sync(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], None, None, 0, 5000, None)
    print("delivered")
except GLib.Error as error:
    print("denied" if Gio.DBusError.get_remote_error(error) == "org.freedesktop.DBus.Error.AccessDenied" else "delivered")
"""


def test_other_users_gain_nothing(peers, policy_bus):
    bluez, halyard = peers
    for destination, path, interface, member in (
            (halyard.get_unique_name(), LOCAL_CHAR, "org.bluez.GattCharacteristic1", "WriteValue"),
            ("org.bluez", "/org/bluez/hci0", "org.bluez.Adapter1", "StartDiscovery")):
        probe = subprocess.run(
            ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, "-c",
             OTHER_USER_PROBE, policy_bus.address, destination, path, interface, member],
            capture_output=True, text=True, timeout=30)
        assert probe.stdout.strip() == "denied", probe.stderr
