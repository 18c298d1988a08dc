"""Several adapters on one board: the daemon drives the one --adapter names (or the first) and
leaves the others alone. Their devices are in no listing, lookup, connection, scan report or
event; records and events name the adapter of their device."""
import json
import threading
import time

import pytest
from gi.repository import GLib

from test_events import Skiff, skiffs, without_time  # noqa: F401 (fixture)

HCI0, HCI1, HCI2 = "/org/bluez/hci0", "/org/bluez/hci1", "/org/bluez/hci2"
DEVICE_IFACE = "org.bluez.Device1"
ONLY_HCI0 = "AA:BB:CC:00:00:01"
ONLY_HCI1 = "AA:BB:CC:01:00:01"
ONLY_HCI2 = "AA:BB:CC:02:00:01"
SHARED = "AA:BB:CC:99:00:01"  # seen by all three adapters


def device_path(adapter, address):
    return adapter + "/dev_" + address.replace(":", "_")


def addresses(records):
    return sorted(r["address"] for r in records if r["kind"] == "device")


@pytest.fixture
def three(bluez, daemon):
    """Three powered adapters, each with a device of its own and the shared one; hci1 driven.
    hci0 comes first in BlueZ's objects, and its shared device is announced first."""
    for adapter, own in ((HCI0, ONLY_HCI0), (HCI1, ONLY_HCI1), (HCI2, ONLY_HCI2)):
        bluez.add_adapter(adapter.rsplit("/", 1)[1], Powered=True)
    for adapter, own in ((HCI0, ONLY_HCI0), (HCI1, ONLY_HCI1), (HCI2, ONLY_HCI2)):
        bluez.add_device(adapter, SHARED, RSSI=-60)
        bluez.add_device(adapter, own, RSSI=-50)
    halyard = daemon(args=("--adapter", "hci1"))
    halyard.wait_line(r"^Controller 00:AA:01:00:00:01 ")
    halyard.wait_line(r"^listen_thread$")
    halyard.sync_main_loop()
    return halyard


def test_listings_and_lookups_hold_only_the_driven_adapters_devices(bluez, three):
    # Start-up's lines show hci1's devices alone.
    started = [line.split()[1] for line in three.lines() if line.startswith("Device ")]
    assert sorted(started) == sorted([ONLY_HCI1, SHARED])
    status, records, _, _ = three.api_json("list-devices")
    assert status == 0
    assert addresses(records) == sorted([ONLY_HCI1, SHARED])
    assert {(r["path"], r["adapter"]) for r in records} == {
        (device_path(HCI1, ONLY_HCI1), "hci1"), (device_path(HCI1, SHARED), "hci1")}
    # The shared address is hci1's device, although hci0's was announced first.
    status, records, _, _ = three.api_json("-d", SHARED.lower(), "show")
    assert status == 0 and [(r["path"], r["adapter"]) for r in records] == [(device_path(HCI1, SHARED), "hci1")]
    for other in (ONLY_HCI0, ONLY_HCI2):
        status, _, result, _ = three.api_json("-d", other, "show")
        assert status != 0 and result["message"] == "no listed device has the address " + other
    # The command socket's listing prints hci1's devices alone.
    start = three.line_index()
    status, out = three.skiff("list-devices")
    assert status == 0 and out.splitlines()[-1].endswith("list-devices success"), out
    three.sync_main_loop()
    printed = [line.split()[1] for line in three.lines()[start:] if line.startswith("Device ")]
    assert sorted(printed) == sorted([ONLY_HCI1, SHARED]), three.lines()[start:]


def test_connections_go_to_the_driven_adapters_devices_only(bluez, three):
    bluez.clear_calls()
    status, out = three.skiff("connect", ONLY_HCI0)
    assert out.splitlines()[-1].endswith("connect unknown error"), out
    status, _, result, _ = three.api_json("connect", ONLY_HCI2)
    assert status != 0
    assert all(not c.path.startswith((HCI0, HCI2)) for c in bluez.calls()), bluez.calls()
    status, out = three.skiff("connect", SHARED)
    assert status == 0 and out.splitlines()[-1].endswith("connect success"), out
    assert [c.path for c in bluez.calls(method="Connect")] == [device_path(HCI1, SHARED)]
    assert bluez.value(device_path(HCI0, SHARED), DEVICE_IFACE, "Connected") is False


def test_events_tell_of_the_driven_adapter_alone_and_name_it(bluez, three, skiffs):
    watcher = skiffs(three, "watch", "-j", "device-added", "device-changed", "device-removed",
                     "connected", "adapter-changed")
    # Another adapter's changes first: nothing of them may come before hci1's.
    bluez.add_device(HCI0, "AA:BB:CC:00:00:02")
    bluez.set_property(device_path(HCI2, SHARED), DEVICE_IFACE, "Connected", True)
    bluez.set_property(HCI0, "org.bluez.Adapter1", "Discoverable", True)
    bluez.remove(device_path(HCI0, ONLY_HCI0))
    added = bluez.add_device(HCI1, "AA:BB:CC:01:00:02")
    bluez.set_property(device_path(HCI1, SHARED), DEVICE_IFACE, "Connected", True)
    bluez.remove(added)
    shared = device_path(HCI1, SHARED)
    events = [without_time(e) for e in watcher.events(4)]
    assert [(e["kind"], e["path"], e["adapter"]) for e in events] == [
        ("device-added", added, "hci1"), ("device-changed", shared, "hci1"), ("connected", shared, "hci1"),
        ("device-removed", added, "hci1")]
    three.sync_main_loop()
    time.sleep(0.2)
    assert len(watcher.lines) == 4, watcher.lines
    # Another adapter's Powered reconnects nothing and prints nothing.
    start = three.line_index()
    bluez.clear_calls()
    bluez.set_property(HCI0, "org.bluez.Adapter1", "Powered", False)
    bluez.set_property(HCI0, "org.bluez.Adapter1", "Powered", True)
    three.sync_main_loop()
    assert not [line for line in three.lines()[start:] if line.startswith(("changed property", "device_path"))]
    assert bluez.calls(method="Connect") == []


def test_scan_for_reports_the_driven_adapters_devices_only(bluez, three):
    def discovery():
        bluez.wait_calls("StartDiscovery")
        bluez.add_device(HCI0, "11:22:33:00:00:01", alias="elsewhere", RSSI=-40)
        bluez.add_device(HCI2, "11:22:33:02:00:01", alias="elsewhere too", RSSI=-40)
        bluez.set_property(device_path(HCI0, SHARED), DEVICE_IFACE, "RSSI", GLib.Variant("n", -41))
        bluez.add_device(HCI1, "11:22:33:01:00:01", alias="here", RSSI=-70)
        bluez.set_property(device_path(HCI1, SHARED), DEVICE_IFACE, "RSSI", GLib.Variant("n", -48))
    helper = threading.Thread(target=discovery)
    helper.start()
    status, out, err = three.api("-j", "scan", "on", "--for", "2")
    helper.join()
    assert (status, err) == (0, "")
    records = [json.loads(line) for line in out.splitlines()][:-1]
    assert [(r["kind"], r["address"], r["adapter"]) for r in records] == [
        ("device-added", "11:22:33:01:00:01", "hci1"), ("device-changed", SHARED, "hci1")]
    assert {c.path for c in bluez.calls() if c.method in ("StartDiscovery", "StopDiscovery")} == {HCI1}


def test_the_first_adapter_is_driven_without_a_name(bluez, daemon):
    bluez.add_adapter("hci0", Powered=True)
    bluez.add_adapter("hci1", Powered=True)
    bluez.add_device(HCI0, ONLY_HCI0)
    bluez.add_device(HCI1, ONLY_HCI1)
    halyard = daemon()
    halyard.wait_line(r"^Device %s " % ONLY_HCI0)
    status, records, _, _ = halyard.api_json("list-devices")
    assert status == 0 and [(r["address"], r["adapter"]) for r in records] == [(ONLY_HCI0, "hci0")]


def test_a_named_adapter_that_comes_later_brings_its_devices(bluez, daemon):
    bluez.add_adapter("hci0", Powered=True)
    bluez.add_device(HCI0, ONLY_HCI0)
    halyard = daemon(args=("--adapter", "hci1"))
    halyard.wait_line(r"lists no adapter hci1: waiting for it$")
    halyard.sync_main_loop()
    status, records, _, _ = halyard.api_json("list-devices")
    assert status == 0 and records == []
    assert halyard.api_json("-d", ONLY_HCI0, "show")[0] != 0
    start = halyard.line_index()
    bluez.add_adapter("hci1", Powered=True)
    halyard.wait_line(r"^adapter changed: \(unknown\) -> /org/bluez/hci1$", start=start)
    bluez.add_device(HCI1, ONLY_HCI1)
    halyard.wait_line(r"^Device %s " % ONLY_HCI1, start=start)
    status, records, _, _ = halyard.api_json("list-devices")
    assert status == 0 and [(r["address"], r["adapter"]) for r in records] == [(ONLY_HCI1, "hci1")]
