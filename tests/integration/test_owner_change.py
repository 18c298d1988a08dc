"""A new owner of "org.bluez": the registry is rebuilt from the new owner's own object list
(devices, attributes, the active device while it is still there), whether it exported its
objects before it took the name or is the same process taking the name back; watchers learn
the differences as device-added and device-removed."""
import re
import time

import pytest
from gi.repository import GLib

import harness
from test_events import skiffs, without_time  # noqa: F401 (skiffs is a fixture)

ADAPTER = "/org/bluez/hci0"
KEPT = "AA:BB:CC:DD:EE:01"
OLD = "AA:BB:CC:DD:EE:02"
NEW = "AA:BB:CC:DD:EE:05"
LEVEL = "00002a19-0000-1000-8000-00805f9b34fb"


def dev_path(address):
    return ADAPTER + "/dev_" + address.replace(":", "_")


def queued_owners(bus):
    reply = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "ListQueuedOwners", GLib.Variant("(s)", ("org.bluez",)))
    return reply.unpack()[0]


def listed_line(process, owner, start):
    return process.wait_line(r"^listed the objects of %s: " % re.escape(owner), start=start)


def devices(process):
    status, records, result, err = process.api_json("list-devices")
    assert status == 0, (result, err)
    return [r["address"] for r in records]


def device_events(watcher, count):
    return [(e["kind"], e["address"], e["path"]) for e in map(without_time, watcher.events(count))]


@pytest.fixture
def board(bluez, daemon):
    bluez.add_adapter("hci0", Powered=True)
    bluez.add_device(ADAPTER, KEPT, alias="kept", paired=True)
    bluez.add_device(ADAPTER, OLD, alias="old", paired=True)
    process = daemon()
    process.wait_line(r"^Controller ")
    return process


def test_a_new_owner_that_exported_its_objects_first(bus, bluez, board, skiffs):
    # The device last seen connected is one the new owner will not have.
    start = board.line_index()
    bluez.set_property(dev_path(OLD), "org.bluez.Device1", "Connected", True)
    board.wait_line(r"active device is %s$" % re.escape(dev_path(OLD)), start=start)
    watcher = skiffs(board, "watch", "-j", "device-added", "device-removed")

    # The next owner is up, queued for the name, with an adapter, two devices and an attribute
    # tree, all exported before it owns "org.bluez": the daemon takes none of their signals.
    returned = harness.FakeBluez(bus, args=["--adapter", "hci0", "--device", "hci0,%s,kept,paired" % KEPT,
                                            "--device", "hci0,%s,five" % NEW], wait=False)
    deadline = time.monotonic() + 10
    while len(queued_owners(bus)) < 2:
        assert time.monotonic() < deadline, "the second process did not queue for the name"
        time.sleep(0.02)
    returned.control_name = queued_owners(bus)[1]
    service = returned.add_service(dev_path(NEW))
    returned.add_characteristic(service, uuid=LEVEL, flags=("read",), value=b"\x07")
    board.wait_line(r"^ignored InterfacesAdded from %s: not the owner of org.bluez$"
                    % re.escape(returned.control_name), start=start)

    try:
        start = board.line_index()
        bluez.release_name()
        assert listed_line(board, returned.control_name, start).endswith(
            ": 2 devices (1 new, 1 gone), 2 attributes")
        # The kept device is no news; the old one left with its owner, the new one came.
        assert device_events(watcher, 2) == [("device-removed", OLD, dev_path(OLD)),
                                             ("device-added", NEW, dev_path(NEW))]
        assert devices(board) == [KEPT, NEW]
        status, records, result, _ = board.api_json("-d", NEW, "ble-read", LEVEL)
        assert (status, [r["value"] for r in records]) == (0, ["07"]), result
        status, _, result, _ = board.api_json("connect", NEW)
        assert status == 0, result
        assert [c.path for c in returned.calls(method="Connect")] == [dev_path(NEW)]

        # The active device was not among the new owner's objects: powering on connects nothing,
        # even once a device of that path appears again.
        returned.add_device(ADAPTER, OLD, alias="old", paired=True)
        start = board.line_index()
        returned.set_property(ADAPTER, "org.bluez.Adapter1", "Powered", False)
        returned.set_property(ADAPTER, "org.bluez.Adapter1", "Powered", True)
        board.wait_line(r"^device_path failed to find$", start=start)
        assert [c.path for c in returned.calls(method="Connect")] == [dev_path(NEW)]
    finally:
        returned.stop()


def test_the_same_process_taking_the_name_back(bus, bluez, board, skiffs):
    start = board.line_index()
    bluez.set_property(dev_path(KEPT), "org.bluez.Device1", "Connected", True)
    board.wait_line(r"active device is %s$" % re.escape(dev_path(KEPT)), start=start)
    watcher = skiffs(board, "watch", "-j", "device-added", "device-removed")
    owner = bluez.unique_name

    bluez.release_name()
    bluez.add_device(ADAPTER, NEW, alias="five")
    bluez.remove(dev_path(OLD))
    board.wait_line(r"^ignored InterfacesRemoved from %s: not the owner of org.bluez$" % re.escape(owner),
                    start=start)
    start = board.line_index()
    bluez.acquire_name()
    assert listed_line(board, owner, start).endswith(": 2 devices (1 new, 1 gone), 0 attributes")
    assert device_events(watcher, 2) == [("device-removed", OLD, dev_path(OLD)),
                                         ("device-added", NEW, dev_path(NEW))]
    assert devices(board) == [KEPT, NEW]

    # The active device is still there: powering on connects it again, as before the change.
    bluez.clear_calls()
    bluez.set_property(ADAPTER, "org.bluez.Adapter1", "Powered", False)
    bluez.set_property(ADAPTER, "org.bluez.Adapter1", "Powered", True)
    assert [c.path for c in bluez.wait_calls("Connect")] == [dev_path(KEPT)]


def test_an_owner_whose_object_list_fails_keeps_what_its_signals_gave(bus, bluez, board):
    start = board.line_index()
    bluez.release_name()
    board.wait_line(r"gave up org.bluez: its objects are no longer listed$", start=start)
    bluez.fail_next("GetManagedObjects", "org.bluez.Error.Failed", "not now")
    bluez.acquire_name()
    board.wait_line(r"^could not list the objects of %s: .*not now$" % re.escape(bluez.unique_name),
                    start=start)
    assert devices(board) == []
    bluez.announce(dev_path(KEPT))
    board.wait_line(r"^Device %s kept$" % KEPT, start=start)
    assert devices(board) == [KEPT]
