"""The GATT client commands through the real skiff: list-attributes, ble-read, ble-write, notify."""
import re
import time

import pytest
from gi.repository import GLib

ADDRESS = "AA:BB:CC:DD:EE:01"
OTHER_ADDRESS = "AA:BB:CC:DD:EE:02"
SERVICE_IFACE = "org.bluez.GattService1"
CHAR_IFACE = "org.bluez.GattCharacteristic1"
DESC_IFACE = "org.bluez.GattDescriptor1"
HEART_RATE = "0000180d-0000-1000-8000-00805f9b34fb"
MEASUREMENT = "00002a37-0000-1000-8000-00805f9b34fb"
USER_DESC = "00002901-0000-1000-8000-00805f9b34fb"

# Printed by the dispatcher around every command body.
DISPATCH_LINE = re.compile(r"^( data_len |data |func_name =|argv\[\d+\] =)")


def start(daemon, bluez):
    """Starts halyard and waits until its start-up scan has listed every device and GATT
    object: the listener already serves commands while the scan runs."""
    halyard = daemon()
    for path, interfaces in bluez.managed_objects().items():
        if "org.bluez.Device1" in interfaces:
            address = interfaces["org.bluez.Device1"]["Address"]
            halyard.wait_line(r"^Device %s " % re.escape(address))
        elif set(interfaces) & {SERVICE_IFACE, CHAR_IFACE, DESC_IFACE}:
            halyard.wait_line(r"^     %s$" % re.escape(path))
    return halyard


def run(daemon, *words):
    """Runs one command through skiff: (reply text, the lines its body printed)."""
    start = daemon.line_index()
    status, out = daemon.skiff(*words)
    assert status == 0, out
    daemon.wait_line(r"^\[result\]: ", start=start)
    lines = daemon.lines()[start:]
    first = max(i for i, line in enumerate(lines) if DISPATCH_LINE.match(line)) + 1
    end = next(i for i in range(first, len(lines)) if re.match(r"^error -?\d+$", lines[i]))
    reply = re.fullmatch(r"cmd: .*\n\[get \d+ bytes:\] (.*)\n", out, re.S)
    assert reply, out
    return reply.group(1), lines[first:end]


@pytest.fixture
def peer(bluez):
    """One connected LE device with a heart-rate service, its measurement characteristic and
    that characteristic's user description."""
    adapter = bluez.add_adapter("hci0", Powered=True)
    device = bluez.add_device(adapter, ADDRESS, connected=True)
    service = bluez.add_service(device, uuid=HEART_RATE)
    char = bluez.add_characteristic(service, uuid=MEASUREMENT,
                                    flags=("read", "write", "notify"), value=b"72")
    desc = bluez.add_descriptor(char, uuid=USER_DESC, value=b"hi")
    return type("Peer", (), dict(adapter=adapter, device=device, service=service, char=char,
                                 desc=desc))


def without_tracking(lines, char):
    """The lines of a command body without those the main loop's property change tracking
    printed for `char` meanwhile (its value header and line, its notification state)."""
    dropped, result = False, []
    for line in lines:
        if dropped:  # the value line follows its header
            dropped = False
        elif line == "%s  Value:" % char:
            dropped = True
        elif not line.startswith("characteristic(%s): " % char):
            result.append(line)
    return result


def connected_line(path):
    return "Device %s Connected: True" % path


def test_listing_of_one_service_is_nine_lines_in_tree_order(bluez, daemon, peer):
    halyard = start(daemon, bluez)
    reply, lines = run(halyard, "list-attributes", ADDRESS)
    assert reply == "list-attributes success"
    assert lines == [
        "[NEW]Primary Service", "    " + peer.service, "    " + HEART_RATE,
        "[NEW]Characteristic", "    " + peer.char, "    " + MEASUREMENT,
        "[NEW]Descriptor", "    " + peer.desc, "    " + USER_DESC,
    ]
    assert [(c.path, c.method, c.args) for c in bluez.calls(method="GetAll")] == [
        (peer.service, "GetAll", [SERVICE_IFACE]),
        (peer.char, "GetAll", [CHAR_IFACE]),
        (peer.desc, "GetAll", [DESC_IFACE]),
    ]


def test_listing_is_depth_first_and_keeps_other_devices_out(bluez, daemon, peer):
    second_char = bluez.add_characteristic(peer.service, name="char0010", uuid="2a38")
    second_service = bluez.add_service(peer.device, name="service0020", uuid="180f")
    other = bluez.add_device(peer.adapter, OTHER_ADDRESS)
    bluez.add_service(other, uuid="1800")
    halyard = start(daemon, bluez)
    reply, lines = run(halyard, "list-attributes", ADDRESS)
    assert reply == "list-attributes success"
    assert [line for line in lines if not line.startswith("[NEW]")] == [
        "    " + peer.service, "    " + HEART_RATE,
        "    " + peer.char, "    " + MEASUREMENT,
        "    " + peer.desc, "    " + USER_DESC,
        "    " + second_char, "    2a38",
        "    " + second_service, "    180f",
    ]


@pytest.mark.parametrize("service_props, title, uuid_line", [
    ({"UUID": HEART_RATE, "Primary": False}, "[NEW]Service", "    " + HEART_RATE),
    ({"UUID": HEART_RATE}, "[NEW]Service", "    " + HEART_RATE),
    ({"Primary": True}, "[NEW]Primary Service", "    (unknown)"),
    # Values of the wrong type are not unpacked: they read as missing.
    ({"UUID": GLib.Variant("u", 0x180d), "Primary": GLib.Variant("s", "yes")},
     "[NEW]Service", "    (unknown)"),
], ids=["not-primary", "primary-missing", "uuid-missing", "wrong-types"])
def test_service_title_and_uuid_line(bluez, daemon, service_props, title, uuid_line):
    adapter = bluez.add_adapter("hci0")
    device = bluez.add_device(adapter, ADDRESS)
    service = bluez.add_object(device + "/service0001", {SERVICE_IFACE: service_props})
    halyard = start(daemon, bluez)
    reply, lines = run(halyard, "list-attributes", ADDRESS)
    assert reply == "list-attributes success"
    assert lines == [title, "    " + service, uuid_line]


def test_listing_without_services_or_device(bluez, daemon):
    adapter = bluez.add_adapter("hci0")
    bluez.add_device(adapter, ADDRESS)
    halyard = start(daemon, bluez)
    assert run(halyard, "list-attributes", ADDRESS) == ("list-attributes success", [])
    for words in (("list-attributes", OTHER_ADDRESS), ("list-attributes", ADDRESS.lower()),
                  ("list-attributes",)):
        assert run(halyard, *words) == ("list-attributes unknown error", ["failed to find device"])


def test_failing_getall_skips_the_object_but_not_its_children(bluez, daemon, peer):
    bluez.fail_properties(peer.char, message="Characteristic gone")
    halyard = start(daemon, bluez)
    reply, lines = run(halyard, "list-attributes", ADDRESS)
    assert reply == "list-attributes success"
    assert lines == [
        "[NEW]Primary Service", "    " + peer.service, "    " + HEART_RATE,
        "failed to get properties: GDBus.Error:org.bluez.Error.Failed: Characteristic gone",
        "[NEW]Descriptor", "    " + peer.desc, "    " + USER_DESC,
    ]


def test_list_attributes_waits_for_resolution_then_fails_with_8_without_calling_bluez(bluez, daemon):
    """Attributes of an earlier connection may be stale while BlueZ resolves again: after the
    wait, none is asked for (it called GetAll on each, and answered 124 with code 0)."""
    adapter = bluez.add_adapter("hci0", Powered=True)
    device = bluez.add_device(adapter, ADDRESS, Connected=True, ServicesResolved=False)
    service = bluez.add_service(device, uuid=HEART_RATE)
    bluez.add_characteristic(service, uuid=MEASUREMENT)
    halyard = start(daemon, bluez)
    bluez.clear_calls()
    began = time.monotonic()
    lines = halyard.api_raw(b"v=1 cmd=list-attributes timeout=2 arg=" + ADDRESS.encode() + b"\n")
    assert lines[-1].startswith(b"result 8 ") and 1.9 <= time.monotonic() - began < 4.0, lines
    halyard.wait_line(r"^the services of %s were not resolved within the request's time-out$" % device)
    assert [c for c in bluez.calls() if c.path.startswith(device + "/")] == []
    # Resolved, the same command lists them.
    bluez.set_property(device, "org.bluez.Device1", "ServicesResolved", True)
    halyard.sync_main_loop()
    lines = halyard.api_raw(b"v=1 cmd=list-attributes timeout=2 arg=" + ADDRESS.encode() + b"\n")
    assert lines[-1].startswith(b"result 0 "), lines
    assert bluez.calls(method="GetAll", path=service)


def test_uuid_on_service_and_characteristic_resolves_to_the_service(bluez, daemon, peer):
    bluez.add_characteristic(peer.service, name="char0010", uuid=HEART_RATE, flags=("read", "write"))
    halyard = start(daemon, bluez)
    for words in (("ble-read", HEART_RATE), ("ble-write", HEART_RATE, "x")):
        reply, lines = run(halyard, *words)
        assert reply == words[0] + " this gatt characteristic not fin"
        assert lines == [connected_line(peer.device), "No such characteristic or descriptor!"]
    assert bluez.calls(method="ReadValue") == [] and bluez.calls(method="WriteValue") == []


def test_first_of_two_characteristics_with_one_uuid_wins(bluez, daemon, peer):
    second = bluez.add_characteristic(peer.service, name="char0010", uuid=MEASUREMENT,
                                      flags=("read", "write"))
    halyard = start(daemon, bluez)
    assert run(halyard, "ble-write", MEASUREMENT, "A")[0] == "ble-write success"
    assert [c.path for c in bluez.calls(method="WriteValue")] == [peer.char]
    assert bluez.calls(path=second, method="Get") == []


def test_uuid_in_other_letter_case_is_not_found(bluez, daemon, peer):
    halyard = start(daemon, bluez)
    reply, lines = run(halyard, "ble-read", MEASUREMENT.upper())
    assert reply == "ble-read this gatt characteristic not fin"
    assert lines[-1] == "No such characteristic or descriptor!"
    assert bluez.calls(method="ReadValue") == []


def test_only_the_first_connected_device_is_searched(bluez, daemon, peer):
    other = bluez.add_device(peer.adapter, OTHER_ADDRESS, connected=True)
    other_service = bluez.add_service(other, uuid="1800")
    other_char = bluez.add_characteristic(other_service, uuid="2a00", flags=("read",))
    other_desc = bluez.add_descriptor(other_char, uuid="2901")
    halyard = start(daemon, bluez)
    bluez.clear_calls()
    reply, lines = run(halyard, "ble-read", "2a00")
    assert reply == "ble-read this gatt characteristic not fin"
    assert lines == [connected_line(peer.device), "No such characteristic or descriptor!"]
    uuid_reads = [c.path for c in bluez.calls(method="Get") if c.args[1:] == ["UUID"]]
    # Services and characteristics are filtered by the device first; every descriptor is read.
    assert uuid_reads == [peer.service, peer.char, peer.desc, other_desc]
    assert bluez.calls(method="ReadValue") == []


def test_lookup_without_uuid_or_connected_device(bluez, daemon):
    adapter = bluez.add_adapter("hci0")
    device = bluez.add_device(adapter, ADDRESS)
    halyard = start(daemon, bluez)
    assert run(halyard, "ble-read") == (
        "ble-read this gatt characteristic not fin",
        ["uuid is NULL", "No such characteristic or descriptor!"])
    assert run(halyard, "ble-write", MEASUREMENT, "A") == (
        "ble-write this gatt characteristic not fin",
        ["Device %s Connected: False" % device, "failed to find device",
         "No such characteristic or descriptor!"])
    assert run(halyard, "notify", MEASUREMENT, "on") == (
        "notify this gatt characteristic not fin",
        ["Device %s Connected: False" % device, "failed to find device", "No such characteristic!"])


@pytest.mark.parametrize("target, value, sent", [
    ("char", "A", [0x41, 0x00]),
    ("char", "12", [0x31, 0x32, 0x00]),
    ("desc", "hi", [0x68, 0x69, 0x00]),
])
def test_write_sends_the_text_and_a_zero_byte(bluez, daemon, peer, target, value, sent):
    bluez.set_property(peer.desc, DESC_IFACE, "Flags", ["read", "write"])
    halyard = start(daemon, bluez)
    reply, lines = run(halyard, "ble-write", USER_DESC if target == "desc" else MEASUREMENT, value)
    assert reply == "ble-write success"
    assert lines == [connected_line(peer.device)]
    writes = bluez.calls(method="WriteValue")
    assert [(c.path, c.interface) for c in writes] == [
        (getattr(peer, target), DESC_IFACE if target == "desc" else CHAR_IFACE)]
    assert writes[0].args == [sent, {"offset": 0}]
    assert bytes(bluez.value(getattr(peer, target), writes[0].interface, "Value")) == bytes(sent)


def test_write_without_value_is_refused_before_any_bus_call(bluez, daemon, peer):
    halyard = start(daemon, bluez)
    bluez.clear_calls()
    # An empty word is no word: the request splitter drops it.
    for words in (("ble-write", MEASUREMENT), ("ble-write", MEASUREMENT, ""), ("ble-write",)):
        assert run(halyard, *words) == ("ble-write parameter invalid", ["No parameter!"])
    assert bluez.calls() == []


def test_write_refused_by_the_device(bluez, daemon, peer):
    halyard = start(daemon, bluez)
    reply, lines = run(halyard, "ble-write", USER_DESC, "A")  # descriptor without "write"
    assert reply == "ble-write unknown error"
    assert lines == [connected_line(peer.device), "failed to write value: GDBus.Error:org.bluez.Error.NotPermitted: Write not permitted"]


def test_read_of_characteristic_prints_nothing_and_value_arrives_as_change(bluez, daemon, peer):
    halyard = start(daemon, bluez)
    reply, lines = run(halyard, "ble-read", MEASUREMENT)
    assert reply == "ble-read success"
    assert without_tracking(lines, peer.char) == [connected_line(peer.device)]
    reads = bluez.calls(method="ReadValue")
    assert [(c.path, c.interface, c.args) for c in reads] == [(peer.char, CHAR_IFACE, [{"offset": 0}])]


@pytest.mark.parametrize("value, line", [
    (b"hi", "0x68 0x69 " + " " * 28 + "hi"),
    (b"ab\x00cd", "0x61 0x62 0x00 0x63 0x64 " + " " * 28 + "ab"),
    (b"", " " * 30),
], ids=["text", "zero-in-middle", "empty"])
def test_read_of_descriptor_prints_hex_and_text(bluez, daemon, peer, value, line):
    bluez.set_property(peer.desc, DESC_IFACE, "Value", value, emit=False)
    halyard = start(daemon, bluez)
    reply, lines = run(halyard, "ble-read", USER_DESC)
    assert reply == "ble-read success"
    assert lines == [connected_line(peer.device), "  Value:", line]


def test_read_failures(bluez, daemon, peer):
    bluez.set_property(peer.desc, DESC_IFACE, "Flags", [])
    halyard = start(daemon, bluez)
    assert run(halyard, "ble-read", USER_DESC) == (
        "ble-read this gatt characteristic not fin",
        [connected_line(peer.device), "failed to read value: GDBus.Error:org.bluez.Error.NotPermitted: Read not permitted",
         "failed to read value!"])
    bluez.fail_next("ReadValue", error="org.bluez.Error.NotConnected", message="Not connected")
    assert run(halyard, "ble-read", MEASUREMENT)[1][1:] == [
        "failed to read value: GDBus.Error:org.bluez.Error.NotConnected: Not connected", "failed to read value!"]


def test_notify_on_and_off(bluez, daemon, peer):
    halyard = start(daemon, bluez)
    reply, lines = run(halyard, "notify", MEASUREMENT, "on")
    assert (reply, without_tracking(lines, peer.char)) == ("notify success", [connected_line(peer.device)])
    assert [(c.path, c.interface, c.method) for c in bluez.calls(method="StartNotify")] == [
        (peer.char, CHAR_IFACE, "StartNotify")]
    assert bluez.value(peer.char, CHAR_IFACE, "Notifying") is True
    reply, lines = run(halyard, "notify", MEASUREMENT, "off")
    assert (reply, without_tracking(lines, peer.char)) == ("notify success", [connected_line(peer.device)])
    assert bluez.value(peer.char, CHAR_IFACE, "Notifying") is False


# A characteristic's value and notification state reach the output through the daemon's
# tracking of PropertiesChanged, not through the commands themselves.
def test_read_value_notifying_and_notifications_are_printed_from_changes(bluez, daemon, peer):
    halyard = start(daemon, bluez)
    mark = halyard.line_index()
    assert run(halyard, "ble-read", MEASUREMENT)[0] == "ble-read success"
    halyard.wait_line(r"^%s  Value:$" % re.escape(peer.char), start=mark)
    halyard.wait_line(r"^0x37 0x32  {28}72$", start=mark)
    assert run(halyard, "notify", MEASUREMENT, "on")[0] == "notify success"
    halyard.wait_line(r"^characteristic\(%s\): notifing on$" % re.escape(peer.char), start=mark)
    mark = halyard.line_index()
    bluez.notify(peer.char, b"ok")
    halyard.wait_line(r"^%s  Value:$" % re.escape(peer.char), start=mark)
    halyard.wait_line(r"^0x6f 0x6b  {28}ok$", start=mark)


@pytest.mark.parametrize("words, message", [
    (("notify", USER_DESC, "on"), "No such characteristic!"),
    (("notify", HEART_RATE, "on"), "No such characteristic!"),
    (("notify", MEASUREMENT, "ON"), "wrong parameter!"),
    (("notify", MEASUREMENT), "No parameter!"),
], ids=["descriptor", "service", "upper-case-state", "no-state"])
def test_notify_refusals_come_after_the_lookup(bluez, daemon, peer, words, message):
    halyard = start(daemon, bluez)
    bluez.clear_calls()
    assert run(halyard, *words) == ("notify this gatt characteristic not fin",
                                    [connected_line(peer.device), message])
    assert bluez.calls(method="Get")  # the lookup ran first
    assert bluez.calls(method="StartNotify") == [] and bluez.calls(method="StopNotify") == []


def test_notify_failing_at_the_device(bluez, daemon, peer):
    bluez.add_characteristic(peer.service, name="char0010", uuid="2a38", flags=("read",))
    halyard = start(daemon, bluez)
    assert run(halyard, "notify", "2a38", "on") == (
        "notify this gatt characteristic not fin",
        [connected_line(peer.device), "failed to change Notify state: GDBus.Error:org.bluez.Error.NotSupported: Operation is not supported"])
    assert run(halyard, "notify", MEASUREMENT, "off") == (
        "notify this gatt characteristic not fin",
        [connected_line(peer.device), "failed to change Notify state: GDBus.Error:org.bluez.Error.Failed: No notify session started"])


@pytest.mark.parametrize("words, method, before", [
    (("ble-read", MEASUREMENT), "ReadValue", None),
    (("ble-write", MEASUREMENT, "0x0a0b"), "WriteValue", None),
    (("notify", MEASUREMENT, "on"), "StartNotify", None),
    # A session to stop, started before the calls are counted.
    (("notify", MEASUREMENT, "off"), "StopNotify", ("notify", MEASUREMENT, "on")),
])
def test_scripting_device_option_is_looked_up_once_without_a_get_per_device(bluez, daemon, peer, words,
                                                                             method, before):
    # Devices listed beside the peer, the first of them ahead of it in no particular order:
    # a lookup by bus calls would read each one's Address.
    for n in range(6):
        bluez.add_device(peer.adapter, "AA:BB:CC:DD:EF:%02X" % n)
    halyard = start(daemon, bluez)
    halyard.sync_main_loop()
    if before:
        status, _, result, _ = halyard.api_json("-d", ADDRESS, *before)
        assert status == 0, result
    bluez.clear_calls()
    status, records, result, _ = halyard.api_json("-d", ADDRESS.lower(), *words)
    assert status == 0, result
    device_gets = [(c.path, c.args) for c in bluez.calls(method="Get") if c.args[:1] == ["org.bluez.Device1"]]
    assert device_gets == []
    assert [c.path for c in bluez.calls(method=method)] == [peer.char]
    if method == "ReadValue":
        assert [(r["path"], r["value"]) for r in records if r.get("kind") == "value"] == [(peer.char, "3732")]
    elif method == "WriteValue":
        assert [list(c.args[0]) for c in bluez.calls(method=method)] == [[0x0a, 0x0b]]

    # An address no device has still fails as before, without touching an attribute.
    bluez.clear_calls()
    status, _, result, _ = halyard.api_json("-d", "AA:BB:CC:00:00:99", *words)
    assert status != 0 and result["result"] == "unknown device", result
    assert [(c.path, c.method) for c in bluez.calls() if c.path.startswith(peer.device + "/")] == []
