"""The addresses and UUIDs that events name: learned for objects that came while nobody watched,
and given up with a BlueZ that went away without taking its objects back (a crash)."""
import json
import re

from gi.repository import GLib

import harness
from test_events import ADAPTER, ADDRESS, CHAR, DEVICE, HEART_RATE, MEASUREMENT, board, skiffs  # noqa: F401
from test_events import without_time

DOOR = "11:22:33:44:55:66"


def test_objects_added_while_nobody_watches_are_named(bluez, board, skiffs):
    device = bluez.add_device(ADAPTER, DOOR, alias="Door")
    char = bluez.add_characteristic(bluez.add_service(device, uuid=HEART_RATE), uuid=MEASUREMENT,
                                    flags=("read", "notify"))
    board.wait_line(r"^Device %s " % DOOR)
    board.sync_main_loop()

    waiter = skiffs(board, "wait", "-j", "-t", "5", "connected", DOOR)
    bluez.set_property(device, "org.bluez.Device1", "Connected", True)
    status, lines, err = waiter.finish()
    assert (status, err) == (0, "")
    assert without_time(json.loads(lines[0])) == {"kind": "connected", "address": DOOR, "path": device, "adapter": "hci0"}

    # A value change is a notification while notifications are on.
    bluez.set_property(char, CHAR, "Notifying", True)
    waiter = skiffs(board, "wait", "-j", "-t", "5", "notify", "uuid=" + MEASUREMENT, DOOR)
    bluez.notify(char, b"\x05")
    status, lines, err = waiter.finish()
    assert (status, err) == (0, "")
    assert without_time(json.loads(lines[0]))["path"] == char


def test_names_go_with_a_bluez_that_crashed(bus, bluez, board, skiffs):
    start = board.line_index()
    old = bluez.unique_name
    bluez.proc.kill()
    board.wait_line(r"^%s gave up org.bluez" % re.escape(old), start=start)
    returned = harness.FakeBluez(bus)
    try:
        board.wait_line(r"^%s took org.bluez$" % re.escape(returned.unique_name), start=start)
        returned.add_adapter("hci0", Powered=True, Address="AA:BB:CC:DD:EE:FF", Alias="board")
        watcher = skiffs(board, "watch", "-j", "connected", "notify")
        # The new owner speaks of the old owner's paths, which it never announced: nothing
        # the old one said names them now.
        char = board.paths["char"]
        returned.emit_properties_changed(DEVICE, "org.bluez.Device1", {"Connected": GLib.Variant("b", True)})
        returned.emit_properties_changed(char, CHAR, {"Notifying": GLib.Variant("b", True),
                                                      "Value": GLib.Variant("ay", b"\x01")})
        assert [without_time(e) for e in watcher.events(2)] == [
            {"kind": "connected", "address": None, "path": DEVICE, "adapter": "hci0"},
            {"kind": "notify", "address": None, "path": char, "uuid": None, "value": "01"}]
        # What the new owner announces is named again.
        returned.add_device(ADAPTER, ADDRESS)
        board.wait_line(r"^Device %s " % ADDRESS, start=start)
        returned.set_property(DEVICE, "org.bluez.Device1", "Connected", True)
        assert without_time(watcher.events(3)[2]) == {"kind": "connected", "address": ADDRESS, "path": DEVICE, "adapter": "hci0"}
    finally:
        returned.stop()
