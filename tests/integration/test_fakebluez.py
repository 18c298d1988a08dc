"""The simulated BlueZ itself answers as BlueZ 5.66 does (what later tests rely on)."""
import pytest
from gi.repository import GLib

import harness

CHAR = "org.bluez.GattCharacteristic1"


def bluez_error(bus, path, iface, method, args=None):
    try:
        bus.call("org.bluez", path, iface, method, args)
    except GLib.Error as error:
        from gi.repository import Gio
        return Gio.DBusError.get_remote_error(error)
    return None


@pytest.fixture
def device(bluez):
    bluez.add_adapter("hci0")
    return bluez.add_device("/org/bluez/hci0", "11:22:33:44:55:66")


@pytest.mark.parametrize("flags, method, args, error", [
    (["read"], "WriteValue", GLib.Variant("(aya{sv})", (b"A", {})), "org.bluez.Error.NotPermitted"),
    (["write"], "ReadValue", GLib.Variant("(a{sv})", ({},)), "org.bluez.Error.NotPermitted"),
    (["read"], "StartNotify", None, "org.bluez.Error.NotSupported"),
    (["notify"], "StopNotify", None, "org.bluez.Error.Failed"),
    (["read"], "ReadValue", GLib.Variant("(s)", ("x",)), "org.freedesktop.DBus.Error.InvalidArgs"),
])
def test_characteristic_errors(bus, bluez, device, flags, method, args, error):
    ch = bluez.add_characteristic(bluez.add_service(device), flags=flags)
    assert bluez_error(bus, ch, CHAR, method, args) == error


def test_characteristic_write_read_notify(bus, bluez, device):
    ch = bluez.add_characteristic(bluez.add_service(device), flags=["read", "write", "notify"])
    bus.call("org.bluez", ch, CHAR, "WriteValue", GLib.Variant("(aya{sv})", (b"A\x00", {})))
    assert bytes(bluez.calls(method="WriteValue")[0].args[0]) == b"A\x00"
    reply = bus.call("org.bluez", ch, CHAR, "ReadValue", GLib.Variant("(a{sv})", ({},)))
    assert bytes(reply.unpack()[0]) == b"A\x00"
    bus.call("org.bluez", ch, CHAR, "StartNotify")
    assert bluez.value(ch, CHAR, "Notifying") is True


def test_remove_device_children_first_and_errors(bus, bluez, device):
    svc = bluez.add_service(device)
    ch = bluez.add_characteristic(svc)
    adapter = "/org/bluez/hci0"
    assert bluez_error(bus, adapter, "org.bluez.Adapter1", "RemoveDevice",
                       GLib.Variant("(o)", ("/nope",))) == "org.bluez.Error.DoesNotExist"
    signals = []
    bus.conn.signal_subscribe("org.bluez", "org.freedesktop.DBus.ObjectManager",
                              "InterfacesRemoved", "/", None, 0,
                              lambda *a: signals.append(a[5].unpack()[0]))
    bus.call("org.bluez", adapter, "org.bluez.Adapter1", "RemoveDevice",
             GLib.Variant("(o)", (device,)))
    context = GLib.MainContext.default()
    for _ in range(100):
        if len(signals) == 3:
            break
        context.iteration(False) or __import__("time").sleep(0.01)
    assert signals == [ch, svc, device]


def test_discovery_is_per_client(bus, bluez):
    adapter = bluez.add_adapter("hci0")
    bus.call("org.bluez", adapter, "org.bluez.Adapter1", "StartDiscovery")
    other = harness.connect_bus(bus.address)
    with pytest.raises(GLib.Error, match="No discovery started"):
        other.call_sync("org.bluez", adapter, "org.bluez.Adapter1", "StopDiscovery", None, None,
                        0, 2000, None)
    assert bluez.value(adapter, "org.bluez.Adapter1", "Discovering") is True
    bus.call("org.bluez", adapter, "org.bluez.Adapter1", "StopDiscovery")
    assert bluez.value(adapter, "org.bluez.Adapter1", "Discovering") is False
