"""The object registry and the property-change tracking, seen through the daemon's output, the
list-devices command and the calls the daemon makes."""
import os
import re
import time

import pytest
from gi.repository import GLib

import harness
from test_btctl import ADAPTER, ADDR1, ADDR2, dev_path, run
from test_faults import resources, sanitized

DEVICE = "org.bluez.Device1"
SERVICE = "org.bluez.GattService1"
CHAR = "org.bluez.GattCharacteristic1"
PROPS = "org.freedesktop.DBus.Properties"
OM = "org.freedesktop.DBus.ObjectManager"


def listed(process):
    reply, printed = run(process, "list-devices")
    assert reply.endswith("list-devices success"), reply
    return printed


def new_lines(process, start, pattern):
    return [line for line in process.lines()[start:] if re.search(pattern, line)]


def sync(process):
    """Returns once the main loop and the listener have handled everything sent before. The
    main loop goes first: its lines could otherwise land on the listener's accept line, which
    has no line end."""
    process.sync_main_loop()
    start = process.line_index()
    process.request(b"sync-marker")
    process.wait_line(r"^data sync-marker$", start=start)


@pytest.fixture
def started(bluez, daemon):
    bluez.add_adapter("hci0")
    dev = bluez.add_device(ADAPTER, ADDR1, alias="first")
    svc = bluez.add_service(dev, primary=True)
    bluez.add_service(dev, name="service0009", uuid="00001801-0000-1000-8000-00805f9b34fb",
                      primary=False)
    ch = bluez.add_characteristic(svc, flags=("read", "notify"))
    bluez.add_descriptor(ch)
    process = daemon()
    process.wait_line(r"^     00002902-")
    return process


def test_start_up_scan_prints_every_object(started):
    lines = started.lines()
    first = lines.index("Device %s first Paired: False Connected: False" % ADDR1)
    dev = dev_path(ADDR1)
    assert lines[first + 1:first + 13] == [
        "[NEW]Primary Service", "     %s/service0001" % dev, "     0000180f-0000-1000-8000-00805f9b34fb",
        "[NEW] Service", "     %s/service0009" % dev, "     00001801-0000-1000-8000-00805f9b34fb",
        "[NEW]Characteristic", "     %s/service0001/char0002" % dev,
        "     00002a19-0000-1000-8000-00805f9b34fb",
        "[NEW]Descriptor", "     %s/service0001/char0002/desc0003" % dev,
        "     00002902-0000-1000-8000-00805f9b34fb"]


def test_missing_texts_print_as_unknown(bluez, started):
    start = started.line_index()
    bluez.add_object(ADAPTER + "/dev_bare/service0001", {SERVICE: {"Primary": True}})
    started.wait_line(r"^     \(unknown\)$", start=start)
    assert new_lines(started, start, r"") == [
        "[NEW]Primary Service", "     %s/dev_bare/service0001" % ADAPTER, "     (unknown)"]
    bluez.add_object(ADAPTER + "/dev_bare", {DEVICE: {"Paired": False}})
    started.wait_line(r"^Device \(unknown\) \(unknown\)$", start=start)


def test_device_announced_twice_is_listed_once_and_printed_twice(bluez, started):
    start = started.line_index()
    path = bluez.add_device(ADAPTER, ADDR2, alias="second")
    bluez.announce(path)
    started.wait_line(r"^Device %s second$" % ADDR2, start=start)
    sync(started)
    assert len(new_lines(started, start, r"^Device %s second$" % ADDR2)) == 2
    assert listed(started) == ["Device %s first Paired: False Connected: False" % ADDR1,
                               "Device %s second Paired: False Connected: False" % ADDR2]


def test_objects_in_the_start_up_reply_and_a_queued_signal(bluez, daemon):
    bluez.add_adapter("hci0")
    bluez.stall_next("GetManagedObjects", seconds=1)
    process = daemon(subscribed=False)
    bluez.wait_calls("GetManagedObjects")
    # Announced while the daemon waits before its scan: in the reply and queued as signals.
    dev = bluez.add_device(ADAPTER, ADDR1, alias="first")
    svc = bluez.add_service(dev)
    process.wait_line(r"^Controller ")
    process.wait_line(r"^Device %s first$" % ADDR1)
    sync(process)
    lines = process.lines()
    assert lines.count("Device %s first Paired: False Connected: False" % ADDR1) == 1
    assert lines.count("     " + svc) == 2
    assert listed(process) == ["Device %s first Paired: False Connected: False" % ADDR1]


def test_removal_unlinks_from_every_named_list(bluez, started):
    bluez.add_device(ADAPTER, ADDR2, alias="second")
    started.wait_line(r"^Device %s second$" % ADDR2)
    # One signal naming the device and a GATT interface for the same path.
    bluez.emit("/", OM, "InterfacesRemoved",
               GLib.Variant("(oas)", (dev_path(ADDR1), [SERVICE, DEVICE])))
    sync(started)
    assert listed(started) == ["Device %s second Paired: False Connected: False" % ADDR2]


def test_remove_command_takes_the_device_and_its_children(bluez, started):
    reply, _ = run(started, "remove", ADDR1)
    assert reply.endswith("remove success")
    removed = [c for c in bluez.calls(method="RemoveDevice")]
    assert len(removed) == 1
    assert listed(started) == []
    assert started.proc.poll() is None


def test_announcements_from_other_clients_are_not_listed(bus, bluez, started):
    start = started.line_index()
    third = harness.connect_bus(bus.address)
    fake_path = ADAPTER + "/dev_66_66_66_66_66_66"
    props = {DEVICE: {"Address": GLib.Variant("s", "66:66:66:66:66:66"),
                      "Alias": GLib.Variant("s", "impostor")}}
    third.emit_signal(None, "/", OM, "InterfacesAdded", GLib.Variant("(oa{sa{sv}})", (fake_path, props)))
    third.emit_signal(None, "/", OM, "InterfacesRemoved", GLib.Variant("(oas)", (dev_path(ADDR1), [DEVICE])))
    name = third.get_unique_name()
    started.wait_line(r"^ignored InterfacesAdded from %s: not the owner of org.bluez$" % re.escape(name),
                      start=start)
    started.wait_line(r"^ignored InterfacesRemoved from %s: not the owner of org.bluez$" % re.escape(name),
                      start=start)
    assert new_lines(started, start, r"impostor") == []
    assert listed(started) == ["Device %s first Paired: False Connected: False" % ADDR1]
    reply, printed = run(started, "pair", "66:66:66:66:66:66")
    assert printed == ["failed to find device"]
    assert not bluez.calls(path=fake_path)
    third.close_sync(None)


def test_listing_follows_the_owner_of_org_bluez(bluez, started):
    start = started.line_index()
    bluez.release_name()
    path = bluez.add_device(ADAPTER, ADDR2, alias="second")
    started.wait_line(r"^ignored InterfacesAdded from :", start=start)
    started.wait_line(r"^:[\d.]+ gave up org.bluez: its objects are no longer listed$", start=start)
    assert listed(started) == []
    bluez.acquire_name()
    # Taking the name back, the process is asked for its objects: what it had announced as
    # owner before (ADDR1) and what it exported while it did not own the name (ADDR2).
    started.wait_line(r"^listed the objects of :[\d.]+: 2 devices \(1 new, 0 gone\), 4 attributes$",
                      start=start)
    assert [line.split()[1] for line in listed(started)] == [ADDR1, ADDR2]
    # Announcing it again as owner lists nothing twice.
    bluez.announce(path)
    started.wait_line(r"^Device %s second$" % ADDR2, start=start)
    assert [line.split()[1] for line in listed(started)] == [ADDR1, ADDR2]


@pytest.mark.parametrize("member, body", [
    ("InterfacesAdded", GLib.Variant("(s)", ("x",))),
    ("InterfacesAdded", GLib.Variant("(oa{sv})", ("/x", {}))),
    ("InterfacesRemoved", GLib.Variant("(o)", ("/x",))),
    ("InterfacesRemoved", GLib.Variant("(oa{sv})", ("/x", {}))),
])
def test_object_manager_signals_of_wrong_shape_are_ignored(bus, bluez, started, member, body):
    start = started.line_index()
    for sender in (harness.connect_bus(bus.address), None):
        if sender is None:
            bluez.emit("/", OM, member, body)
        else:
            sender.emit_signal(None, "/", OM, member, body)
        started.wait_line(r"^ignored %s: expected \(o.*\), got %s$" % (member, re.escape(body.get_type_string())),
                          start=start)
        start = started.line_index()
    assert listed(started) == ["Device %s first Paired: False Connected: False" % ADDR1]


def test_properties_changed_of_wrong_shape_is_ignored(bus, bluez, started):
    start = started.line_index()
    third = harness.connect_bus(bus.address)
    # Not from org.bluez: never reaches the handler at all.
    third.emit_signal(None, ADAPTER, PROPS, "PropertiesChanged",
                      GLib.Variant("(sa{sv}as)", ("org.bluez.Adapter1", {"Powered": GLib.Variant("b", True)}, [])))
    third.flush_sync(None)
    bluez.emit(ADAPTER, PROPS, "PropertiesChanged", GLib.Variant("(s)", ("org.bluez.Adapter1",)))
    started.wait_line(r"^ignored PropertiesChanged: expected \(sa\{sv\}as\), got \(s\)$", start=start)
    bluez.emit_properties_changed(ADAPTER, "org.bluez.Adapter1", {"UUIDs": GLib.Variant("s", "x")})
    started.wait_line(r"^ignored UUIDs change: expected as, got s$", start=start)
    ch = dev_path(ADDR1) + "/service0001/char0002"
    bluez.emit_properties_changed(ch, CHAR, {"Value": GLib.Variant("s", "abc")})
    started.wait_line(r"^ignored characteristic Value: expected ay, got s$", start=start)
    bluez.emit_properties_changed(ADAPTER, "org.bluez.Adapter1", {"Powered": GLib.Variant("s", "on")})
    started.wait_line(r"^changed property: Powered, off$", start=start)
    sync(started)
    assert new_lines(started, start, r"Powered, on|  Value:$|device_path") == []
    assert listed(started) == ["Device %s first Paired: False Connected: False" % ADDR1]
    third.close_sync(None)


@pytest.mark.parametrize("changed, expected", [
    ({"Powered": GLib.Variant("b", False)}, ["changed property: Powered, off"]),
    ({"Name": GLib.Variant("s", "board")}, ["changed property: Name, off"]),
    ({"Discoverable": GLib.Variant("b", True)}, ["changed property: Discoverable, on"]),
    ({"Class": GLib.Variant("u", 7)}, []),
    ({"UUIDs": GLib.Variant("as", [])}, ["UUIDS: "]),
    ({"UUIDs": GLib.Variant("as", ["a", "b"])}, ["UUIDS: a b "]),
])
def test_adapter_changes(bluez, started, changed, expected):
    start = started.line_index()
    bluez.emit_properties_changed(ADAPTER, "org.bluez.Adapter1", changed)
    bluez.emit_properties_changed(ADAPTER, "org.bluez.Adapter1", {"Alias": GLib.Variant("s", "end")})
    started.wait_line(r"^changed property: Alias, off$", start=start)
    got = [line for line in started.lines()[start:] if line != "changed property: Alias, off"]
    assert got == expected


def test_power_on_without_active_device(bluez, started):
    bluez.add_device(ADAPTER, ADDR2, alias="second", paired=True)
    started.wait_line(r"^Device %s second$" % ADDR2)
    start = started.line_index()
    bluez.clear_calls()
    bluez.emit_properties_changed(ADAPTER, "org.bluez.Adapter1", {"Powered": GLib.Variant("b", True)})
    started.wait_line(r"^device_path failed to find$", start=start)
    msgs = [re.sub(r"^\*\* Message: [\d:.]+: ", "", l) for l in new_lines(started, start, r"^\*\* Message: ")]
    assert msgs == ["active device = (none)",
                    "Device %s Paired: False" % dev_path(ADDR1),
                    "Device %s Paired: True" % dev_path(ADDR2)]
    assert [c.method for c in bluez.calls()] == ["GetAll", "GetAll"]
    assert not bluez.calls(method="Connect")


def test_power_on_reconnects_the_paired_active_device(bluez, started):
    dev2 = bluez.add_device(ADAPTER, ADDR2, alias="second", paired=True)
    started.wait_line(r"^Device %s second$" % ADDR2)
    start = started.line_index()
    bluez.set_property(dev2, DEVICE, "Connected", True)
    started.wait_line(r"^adapter_property_changed, active device is %s$" % dev2, start=start)
    assert new_lines(started, start, r"^(Connected|Device /)") == [
        "Connected", "Device %s Connected: False" % dev_path(ADDR1), "Device %s Connected: True" % dev2]
    bluez.set_property(dev2, DEVICE, "Connected", False)
    started.wait_line(r"^Disconnected$", start=start)
    start = started.line_index()
    bluez.clear_calls()
    bluez.emit_properties_changed(ADAPTER, "org.bluez.Adapter1", {"Powered": GLib.Variant("b", True)})
    started.wait_line(r"^%s has been connected$" % dev2, start=start)
    assert "device_path: %s " % dev2 in started.lines()[start:]
    assert [(c.method, c.path) for c in bluez.calls(method="Connect")] == [("Connect", dev2)]
    assert bluez.value(dev2, DEVICE, "Connected") is True


def test_power_on_with_an_active_device_no_longer_paired(bluez, started):
    dev1 = dev_path(ADDR1)
    start = started.line_index()
    bluez.set_property(dev1, DEVICE, "Connected", True)
    started.wait_line(r"^adapter_property_changed, active device is %s$" % dev1, start=start)
    bluez.emit_properties_changed(ADAPTER, "org.bluez.Adapter1", {"Powered": GLib.Variant("b", True)})
    started.wait_line(r"^device_path failed to find$", start=start)
    assert not bluez.calls(method="Connect")


def test_connected_then_two_more_entries_looks_up_three_times(bluez, started):
    dev1 = dev_path(ADDR1)
    bluez.set_property(dev1, DEVICE, "Connected", True, emit=False)
    start = started.line_index()
    bluez.clear_calls()
    bluez.emit_properties_changed(dev1, DEVICE, {"Alias": GLib.Variant("s", "a"),
                                                 "Connected": GLib.Variant("b", True),
                                                 "ServicesResolved": GLib.Variant("b", True),
                                                 "Trusted": GLib.Variant("b", False)})
    sync(started)
    assert new_lines(started, start, r"^(Connected|Disconnected|adapter_property_changed)") == [
        "Connected"] + ["adapter_property_changed, active device is %s" % dev1] * 3
    assert len(bluez.calls(method="Get")) == 3


def test_connected_with_no_connected_device_and_disconnected(bluez, started):
    start = started.line_index()
    bluez.emit_properties_changed(dev_path(ADDR1), DEVICE, {"Connected": GLib.Variant("b", True)})
    started.wait_line(r"^adapter_property_changed, active device is \(none\)$", start=start)
    start = started.line_index()
    bluez.emit_properties_changed(dev_path(ADDR1), DEVICE, {"Connected": GLib.Variant("b", False)})
    started.wait_line(r"^Disconnected$", start=start)
    sync(started)
    assert new_lines(started, start, r"^(Device /|adapter_property_changed)") == []


@pytest.mark.parametrize("connected", [GLib.Variant("s", "yes"), GLib.Variant("u", 1)],
                         ids=["string", "number"])
def test_connected_of_wrong_type_reads_as_not_connected(bluez, started, connected):
    """The lookup of the connected device reads each device's Connected with Get; a value that
    is no boolean is taken as false (and, like any GLib critical, would fail the test)."""
    dev1 = dev_path(ADDR1)
    bluez.set_property(dev1, DEVICE, "Connected", connected, emit=False)
    start = started.line_index()
    bluez.emit_properties_changed(dev1, DEVICE, {"Connected": GLib.Variant("b", True)})
    started.wait_line(r"^adapter_property_changed, active device is \(none\)$", start=start)
    assert new_lines(started, start, r"^Device /") == ["Device %s Connected: False" % dev1]


def test_characteristic_values_and_notifying(bluez, started):
    ch = dev_path(ADDR1) + "/service0001/char0002"
    start = started.line_index()
    bluez.notify(ch, b"abc")
    started.wait_line(r"^%s  Value:$" % ch, start=start)
    line = started.wait_line(r"^0x61 ", start=start)
    assert line == "0x61 0x62 0x63 " + " " * 27 + "abc"
    start = started.line_index()
    # A device cannot print log lines of its own: the text part shows such bytes escaped.
    bluez.notify(ch, b"ok\n[result]: power success\nhalyard EXIT")
    started.wait_line(r"^%s  Value:$" % ch, start=start)
    line = started.wait_line(r"^0x6f 0x6b 0x0a ", start=start)
    assert line.endswith(" ok\\x0a[result]: power success\\x0ahalyard EXIT")
    assert new_lines(started, start, r"^\[result\]: power|^halyard EXIT") == []
    start = started.line_index()
    bluez.emit_properties_changed(ch, CHAR, {"Value": GLib.Variant("ay", b"")})
    started.wait_line(r"^%s  Value:$" % ch, start=start)
    started.wait_line(r"^ {30}$", start=start)
    bluez.emit_properties_changed(ch, CHAR, {"Notifying": GLib.Variant("b", True)})
    started.wait_line(r"^characteristic\(%s\): notifing on$" % ch, start=start)


def test_advertising_manager_change_is_printed_as_text(bluez, started):
    start = started.line_index()
    bluez.emit_properties_changed(ADAPTER, "org.bluez.LEAdvertisingManager1",
                                  {"ActiveInstances": GLib.Variant("y", 1)})
    started.wait_line(r"^\('org.bluez.LEAdvertisingManager1', \{'ActiveInstances': <byte 0x01>\}, "
                      r"@as \[\]\)$", start=start)


DISTINCT_DEVICES = int(os.environ.get("HALYARD_DISTINCT_DEVICES", "65536"))


@pytest.mark.slow
def test_distinct_devices_that_come_and_go_leave_no_memory(bluez, daemon):
    """Nearby advertisers choose their addresses: however many distinct devices were listed, once
    they are gone the registry holds nothing for them."""
    bluez.add_adapter("hci0")
    process = daemon()
    process.wait_line(r"^Controller ")

    def churn(steps):
        bluez.churn(ADAPTER, devices=steps // 2, steps=steps)
        deadline = time.monotonic() + 600
        while bluez.churn_steps() < steps and time.monotonic() < deadline:
            time.sleep(0.2)
        assert bluez.churn_steps() == steps
        sync(process)
        assert listed(process) == []

    # A sanitizer build's allocator holds freed memory back, so RSS says nothing there: fewer
    # devices suffice for its checks of the memory that is accessed.
    distinct = min(DISTINCT_DEVICES, 8192) if sanitized(process) else DISTINCT_DEVICES
    churn(2048)  # warm-up: the bus connection's and the main loop's own caches
    before = resources(process)
    started_at = time.monotonic()
    churn(2 * distinct)  # every device added, then every device removed
    after = resources(process)
    print("%d distinct devices in %.0f s: RSS %d -> %d kB" % (
        distinct, time.monotonic() - started_at, before[2], after[2]))
    if not sanitized(process):
        assert after[2] - before[2] <= 1024, "RSS %d kB -> %d kB" % (before[2], after[2])
