"""Devices as the scripting socket shows them: records answered from the daemon's copy of
BlueZ's objects (no bus call), advertising data as maps of hex strings, battery, the copy
across a change of BlueZ's owner, and the events of advertising reports and battery levels."""
import json
import re
import time

import pytest
from gi.repository import GLib, Gio

import harness
from test_events import Skiff, skiffs, without_time  # noqa: F401 (fixture)

ADAPTER = "/org/bluez/hci0"
ADDRESS = "AA:BB:CC:DD:EE:01"
OTHER = "AA:BB:CC:DD:EE:02"
DEVICE_IFACE = "org.bluez.Device1"
BATTERY_IFACE = "org.bluez.Battery1"
HEART_RATE = "0000180d-0000-1000-8000-00805f9b34fb"
BATTERY_LEVEL = "00002a19-0000-1000-8000-00805f9b34fb"
EDDYSTONE = "0000feaa-0000-1000-8000-00805f9b34fb"
THIRTY_ONE = bytes(range(0xe0, 0xff))  # 31 bytes: the most one advertising report carries


def by_company(entries):
    return GLib.Variant("a{qv}", {company: GLib.Variant("ay", data) for company, data in entries.items()})


def by_uuid(entries):
    return GLib.Variant("a{sv}", {uuid: GLib.Variant("ay", data) for uuid, data in entries.items()})


def device_path(address):
    return ADAPTER + "/dev_" + address.replace(":", "_")


def record_of(records, address):
    return next(r for r in records if r["kind"] == "device" and r["address"] == address)


@pytest.fixture
def board(bluez, daemon):
    adapter = bluez.add_adapter("hci0", Powered=True)
    for address in (ADDRESS, OTHER):
        bluez.add_device(adapter, address, RSSI=-60)
    halyard = daemon()
    for address in (ADDRESS, OTHER):
        halyard.wait_line(r"^Device %s " % address)
    return halyard


# Advertising data of several shapes, as BlueZ keys it, and what a record shows of it.
SHAPES = [
    ("empty value", by_company({0x004c: b""}), by_uuid({}), {"0x004c": ""}, {}),
    ("31 bytes", by_company({0x0059: THIRTY_ONE}), by_uuid({EDDYSTONE: THIRTY_ONE}),
     {"0x0059": THIRTY_ONE.hex()}, {EDDYSTONE: THIRTY_ONE.hex()}),
    ("several companies", by_company({0x004c: b"\x02\x15\xaa", 0x0006: b"\x01", 0xffff: b"\x00\xff"}),
     by_uuid({EDDYSTONE: b"\x10", HEART_RATE: b"\x7f\x80"}),
     {"0x004c": "0215aa", "0x0006": "01", "0xffff": "00ff"}, {EDDYSTONE: "10", HEART_RATE: "7f80"}),
]


@pytest.mark.parametrize("name,manufacturer,service,manufacturer_hex,service_hex", SHAPES,
                         ids=[s[0] for s in SHAPES])
def test_records_carry_advertising_data_as_hex(bluez, daemon, name, manufacturer, service,
                                               manufacturer_hex, service_hex):
    adapter = bluez.add_adapter("hci0", Powered=True)
    path = bluez.add_device(adapter, ADDRESS, RSSI=-52, alias="Beacon")
    bluez.set_property(path, DEVICE_IFACE, "ManufacturerData", manufacturer, emit=False)
    bluez.set_property(path, DEVICE_IFACE, "ServiceData", service, emit=False)
    bluez.set_property(path, DEVICE_IFACE, "TxPower", GLib.Variant("n", -4), emit=False)
    halyard = daemon()
    status, records, _, _ = halyard.api_json("list-devices")
    assert status == 0
    record = record_of(records, ADDRESS)
    assert record["manufacturer_data"] == manufacturer_hex
    assert record["service_data"] == service_hex
    assert (record["rssi"], record["tx_power"], record["battery"]) == (-52, -4, None)
    # The same record for the one device.
    status, shown, _, _ = halyard.api_json("-d", ADDRESS.lower(), "show")
    assert (status, shown) == (0, [record])


def test_a_record_without_advertising_data_has_empty_maps(board):
    status, records, _, _ = board.api_json("list-devices")
    assert status == 0
    assert record_of(records, OTHER) == {
        "kind": "device", "address": OTHER, "address_type": "public",
        "alias": OTHER.replace(":", "-"), "name": None, "paired": False, "connected": False,
        "trusted": False, "bonded": False, "rssi": -60, "tx_power": None, "uuids": [], "kept": False, "manufacturer_data": {},
        "service_data": {}, "battery": None, "path": device_path(OTHER), "adapter": "hci0"}
    status, out, _ = board.api("-d", OTHER, "show")
    assert status == 0
    assert "manufacturer_data={} service_data={} battery=- path=%s adapter=hci0" % device_path(OTHER) \
        in out.splitlines()[0]


def test_listings_make_no_bus_call(bluez, board):
    bluez.clear_calls()
    for args in (("list-devices",), ("show",), ("-d", ADDRESS, "show")):
        assert board.api_json(*args)[0] == 0
    assert bluez.calls() == []
    # The command socket's listing is as it always was: one GetAll per device.
    assert board.skiff("list-devices")[0] == 0
    assert [c.method for c in bluez.calls()] == ["GetAll", "GetAll"]


def test_a_property_changed_then_listed_at_once(bluez, board):
    path = device_path(ADDRESS)
    for rssi in range(-70, -40, 3):
        bluez.set_property(path, DEVICE_IFACE, "RSSI", GLib.Variant("n", rssi))
        status, records, _, _ = board.api_json("list-devices")
        assert status == 0 and record_of(records, ADDRESS)["rssi"] == rssi
        bluez.set_property(path, DEVICE_IFACE, "ManufacturerData", by_company({0x004c: bytes([rssi & 0xff])}))
        status, shown, _, _ = board.api_json("-d", ADDRESS, "show")
        assert shown[0]["manufacturer_data"] == {"0x004c": "%02x" % (rssi & 0xff)}
    bluez.set_property(ADAPTER, "org.bluez.Adapter1", "Alias", GLib.Variant("s", "renamed"))
    assert board.api_json("show")[1][0]["alias"] == "renamed"


def test_a_change_signalled_while_the_daemon_starts_is_not_lost(bluez, daemon):
    # Start-up reads BlueZ's objects, then registers its pairing agent and starts the keeper; a
    # change BlueZ signals in between (here while the agent's registration is held) must reach
    # the copy and the listing.
    adapter = bluez.add_adapter("hci0", Powered=True)
    bluez.add_device(adapter, ADDRESS, RSSI=-60)
    bluez.stall_next("RegisterAgent", seconds=1.0)
    halyard = daemon(wait=False)
    bluez.wait_calls("RegisterAgent", timeout=10)
    bluez.set_property(device_path(ADDRESS), DEVICE_IFACE, "RSSI", GLib.Variant("n", -33))
    halyard.wait_ready()
    halyard.sync_main_loop()
    status, records, _, _ = halyard.api_json("list-devices")
    assert status == 0 and record_of(records, ADDRESS)["rssi"] == -33


@pytest.mark.parametrize("sent", ["as-it-connects", "after-the-signal"])
def test_a_listing_waits_for_a_busy_main_loop_to_take_what_was_signalled(bluez, board, sent):
    # The main loop is held in a call of its own (a connection makes it ask BlueZ which device
    # is connected), so a change signalled meanwhile waits in its queue: the listing must
    # still show it. A request sent as the client connects (skiff) is looked at as the
    # connection is taken; one sent later, after the change, must not be answered as of the
    # moment its connection was taken.
    client = board.api_connect() if sent == "after-the-signal" else None
    bluez.stall_next("Get", seconds=0.3, interface="org.freedesktop.DBus.Properties")
    start = board.line_index()
    bluez.set_property(device_path(ADDRESS), DEVICE_IFACE, "Connected", GLib.Variant("b", True))
    board.wait_line(r"^Connected$", start=start)
    bluez.set_property(device_path(OTHER), DEVICE_IFACE, "RSSI", GLib.Variant("n", -33))
    if client:
        with client:
            client.sendall(b"v=1 cmd=list-devices\n")
            reply = b""
            while chunk := client.recv(65536):
                reply += chunk
        *data, result = reply.decode().splitlines()
        status = int(result.split(" ")[1])
        records = [json.loads(line[len("data "):]) for line in data]
    else:
        status, records, _, _ = board.api_json("list-devices")
    assert status == 0 and record_of(records, OTHER)["rssi"] == -33


def test_every_form_of_a_listing_follows_each_change(bluez, board):
    # Records and log lines of unchanged devices are kept rendered between listings: a change
    # of a property, of the kept set or of Battery1 must reach JSON, text and the log alike,
    # and the device's own record, which a show takes from the listing's when it still fits.
    path = device_path(ADDRESS)

    def listed(changed):
        # The show first: the listing's record it may find is from before the change.
        shown_status, shown, _, _ = board.api_json("-d", ADDRESS, "show")
        start = board.line_index()
        status, records, _, _ = board.api_json("list-devices")
        text_status, text, _ = board.api("list-devices")
        assert status == 0 and text_status == 0 and shown_status == 0, text
        record = record_of(records, ADDRESS)
        assert shown[0][changed] == record[changed]
        line = board.wait_line(r"^Device %s " % ADDRESS, start=start)
        return record, next(t for t in text.splitlines() if ADDRESS in t), line

    record, text, line = listed("alias")
    assert record["alias"] == "AA-BB-CC-DD-EE-01" and not record["kept"] and record["battery"] is None
    bluez.set_property(path, DEVICE_IFACE, "Alias", GLib.Variant("s", "renamed"))
    record, text, line = listed("alias")
    assert record["alias"] == "renamed" and " alias=renamed " in text and line.startswith(
        "Device %s renamed " % ADDRESS)
    assert board.api_json("keep", ADDRESS)[0] == 0
    record, text, _ = listed("kept")
    assert record["kept"] and " kept=true " in text
    bluez.add_interface(path, BATTERY_IFACE, {"Percentage": GLib.Variant("y", 42)})
    record, text, _ = listed("battery")
    assert record["battery"] == 42 and " battery=42 " in text
    assert board.api_json("forget", ADDRESS)[0] == 0
    assert not listed("kept")[0]["kept"]


def test_added_and_removed_devices_are_listed_at_once(bluez, board):
    third = "AA:BB:CC:DD:EE:03"
    path = bluez.add_device(ADAPTER, third, alias="third")
    assert [r["address"] for r in board.api_json("list-devices")[1]] == [ADDRESS, OTHER, third]
    bluez.remove(path)
    assert [r["address"] for r in board.api_json("list-devices")[1]] == [ADDRESS, OTHER]
    # The log lines are the command socket's, from the copy.
    start = board.line_index()
    assert board.api_json("list-devices")[0] == 0
    board.wait_line(r"^Device %s %s Paired: False Connected: False$" % (OTHER, OTHER.replace(":", "-")),
                    start=start)


def test_show_of_an_unknown_device_says_so(bluez, board):
    bluez.clear_calls()
    status, records, result, err = board.api_json("-d", "AA:BB:CC:DD:EE:99", "show")
    # The status of an address no listed device has, with the reason, before any bus call.
    assert (status, records) == (68, [])
    assert "AA:BB:CC:DD:EE:99" in result.get("message", "") + err
    assert bluez.calls() == []


def test_a_new_owner_rebuilds_the_copy(bluez, board):
    """The owner gives the name up, exports a device meanwhile (whose InterfacesAdded the daemon
    ignores: not the owner) and takes the name back: the listing is what it exports now."""
    start = board.line_index()
    bluez.release_name()
    board.wait_line(r"gave up org.bluez", start=start)
    assert board.api_json("list-devices")[1] == []
    bluez.remove(device_path(OTHER))
    late = bluez.add_device(ADAPTER, "AA:BB:CC:DD:EE:05", alias="late")
    bluez.set_property(late, DEVICE_IFACE, "ManufacturerData", by_company({0x004c: b"\x05"}), emit=False)
    board.wait_line(r"^ignored InterfacesAdded from :", start=start)
    bluez.acquire_name()
    deadline = time.monotonic() + 5
    while [r["address"] for r in board.api_json("list-devices")[1]] != [ADDRESS, "AA:BB:CC:DD:EE:05"]:
        assert time.monotonic() < deadline, board.api_json("list-devices")[1]
        time.sleep(0.05)
    assert board.api_json("-d", "AA:BB:CC:DD:EE:05", "show")[1][0]["manufacturer_data"] == {"0x004c": "05"}


def test_battery_present_and_absent(bluez, board, skiffs):
    path = device_path(ADDRESS)
    assert record_of(board.api_json("list-devices")[1], ADDRESS)["battery"] is None
    watcher = skiffs(board, "watch", "-j", "battery")
    bluez.add_interface(path, BATTERY_IFACE, {"Percentage": GLib.Variant("y", 80),
                                              "Source": GLib.Variant("s", "GATT")})
    assert record_of(board.api_json("list-devices")[1], ADDRESS)["battery"] == 80
    bluez.set_property(path, BATTERY_IFACE, "Percentage", GLib.Variant("y", 79))
    assert board.api_json("-d", ADDRESS, "show")[1][0]["battery"] == 79
    # The same level again is no event.
    bluez.set_property(path, BATTERY_IFACE, "Percentage", GLib.Variant("y", 79), emit=True)
    bluez.set_property(path, BATTERY_IFACE, "Percentage", GLib.Variant("y", 5))
    events = [without_time(e) for e in watcher.events(3)]
    assert events == [{"kind": "battery", "address": ADDRESS, "battery": level, "path": path, "adapter": "hci0"}
                      for level in (80, 79, 5)]
    bluez.remove_interface(path, BATTERY_IFACE)
    assert board.api_json("-d", ADDRESS, "show")[1][0]["battery"] is None
    assert record_of(board.api_json("list-devices")[1], OTHER)["battery"] is None


def test_a_read_of_the_hidden_battery_level_says_why(bluez, board):
    path = device_path(ADDRESS)
    bluez.set_property(path, DEVICE_IFACE, "Connected", GLib.Variant("b", True))
    bluez.add_interface(path, BATTERY_IFACE, {"Percentage": GLib.Variant("y", 64)})
    status, out, err = board.api("-d", ADDRESS, "ble-read", BATTERY_LEVEL)
    assert status == 8
    assert "org.bluez.Battery1" in err and "battery 64%" in err
    # A device without Battery1 gets no such hint.
    status, out, err = board.api("-d", OTHER, "ble-read", BATTERY_LEVEL)
    assert status == 8 and "Battery1" not in err


def test_device_changed_renders_advertising_data_as_hex(bluez, board, skiffs):
    watcher = skiffs(board, "watch", "-j", "device-changed")
    path = device_path(ADDRESS)
    bluez.set_property(path, DEVICE_IFACE, "ManufacturerData", by_company({76: b"\x02\x15\xaa"}))
    bluez.set_property(path, DEVICE_IFACE, "ServiceData", by_uuid({EDDYSTONE: b"\x00\x01"}))
    bluez.set_property(path, DEVICE_IFACE, "AdvertisingData",
                       GLib.Variant("a{yv}", {0x16: GLib.Variant("ay", b"\xaa\xfe")}))
    bluez.set_property(path, DEVICE_IFACE, "AdvertisingFlags", GLib.Variant("ay", b"\x06"))
    events = [without_time(e) for e in watcher.events(4)]
    base = {"kind": "device-changed", "address": ADDRESS, "path": path, "adapter": "hci0"}
    assert events == [dict(base, property="ManufacturerData", value={"0x004c": "0215aa"}),
                      dict(base, property="ServiceData", value={EDDYSTONE: "0001"}),
                      dict(base, property="AdvertisingData", value={"0x16": "aafe"}),
                      dict(base, property="AdvertisingFlags", value="06")]
    text = skiffs(board, "watch", "device-changed")
    bluez.set_property(path, DEVICE_IFACE, "ManufacturerData",
                       by_company({76: b"\x01", 0x0059: b""}))
    line = text.wait_lines(1)[0]
    assert line.endswith("property=ManufacturerData value={0x004c=01,0x0059=} adapter=hci0"), line
    # A match names one entry.
    waiter = skiffs(board, "wait", "-j", "-t", "5", "device-changed", "value=0x004c=02")
    bluez.set_property(path, DEVICE_IFACE, "ManufacturerData", by_company({76: b"\x02"}))
    status, lines, _ = waiter.finish()
    assert status == 0 and json.loads(lines[0])["value"] == {"0x004c": "02"}


@pytest.mark.parametrize("duplicates", [False, True], ids=["changes", "duplicates"])
def test_advert_events_for_each_report_or_each_change(bluez, board, skiffs, duplicates):
    """Advertising reports (RSSI and manufacturer data in one PropertiesChanged, as BlueZ sends
    them) are advert events only while the adapter discovers: with --duplicates every report,
    otherwise a report that changes something. A watcher of advert alone gets them (no watcher
    of device-changed is needed for the daemon to build them)."""
    path = device_path(ADDRESS)
    watcher = skiffs(board, "watch", "-j", "advert")

    def report(rssi, data):
        bluez.emit_properties_changed(path, DEVICE_IFACE, {"RSSI": GLib.Variant("n", rssi),
                                                          "ManufacturerData": by_company({0x004c: data})})

    report(-50, b"\x01")  # not discovering: no event, but the copy takes it
    board.sync_main_loop()
    assert board.api("scan", "on", *(("--duplicates",) if duplicates else ()))[0] == 0
    board.sync_main_loop()
    reports = [(-50, b"\x01"), (-50, b"\x01"), (-51, b"\x01"), (-51, b"\x02"), (-51, b"\x02"),
               (-52, b"\x03")]
    for rssi, data in reports:
        report(rssi, data)
    expected = reports if duplicates else [(-51, b"\x01"), (-51, b"\x02"), (-52, b"\x03")]
    events = watcher.events(len(expected))
    assert [(e["rssi"], e["manufacturer_data"]) for e in events] == \
        [(rssi, {"0x004c": data.hex()}) for rssi, data in expected]
    assert {e["kind"] for e in events} == {"advert"} and {e["address"] for e in events} == {ADDRESS}
    # The last report was the last event: nothing else came after it.
    board.sync_main_loop()
    assert len(watcher.wait_lines(len(expected))) == len(expected)
    assert board.api("scan", "off")[0] == 0


def test_the_advertisement_declares_manufacturer_data_as_bluez_keys_it(bluez, board):
    assert board.skiff("advertise", "on")[0] == 0
    owner = board.fake.calls(method="RegisterAdvertisement")[0].sender
    reply = bluez.bus.call(owner, "/org/bluez/advertising", "org.freedesktop.DBus.Introspectable",
                           "Introspect")
    node = Gio.DBusNodeInfo.new_for_xml(reply.unpack()[0])
    interface = node.lookup_interface("org.bluez.LEAdvertisement1")
    types = {p.name: p.signature for p in interface.properties}
    assert types["ManufacturerData"] == "a{qv}"
    assert types["ServiceData"] == "a{sv}"


# ----- scan filters -----

FILTERS = [
    (("--uuid", "180d"), {"UUIDs": [HEART_RATE], "DuplicateData": False}),
    (("--uuid", "0x180D", "--uuid", EDDYSTONE.upper(), "--rssi", "-70"),
     {"UUIDs": [HEART_RATE, EDDYSTONE], "RSSI": -70, "DuplicateData": False}),
    (("--pathloss", "40", "--transport", "le", "--duplicates"),
     {"Pathloss": 40, "Transport": "le", "DuplicateData": True}),
    (("--uuid", "0000feaa", "--transport", "bredr"),
     {"UUIDs": [EDDYSTONE], "Transport": "bredr", "DuplicateData": False}),
]


@pytest.mark.parametrize("options,expected", FILTERS, ids=[" ".join(f[0]) for f in FILTERS])
def test_scan_on_sets_the_filter_and_scan_off_clears_it(bluez, board, options, expected):
    bluez.clear_calls()
    assert board.api_json("scan", "on", *options)[0] == 0
    assert [c.method for c in bluez.calls()] == ["SetDiscoveryFilter", "StartDiscovery"]
    assert list(bluez.discovery_filters().values()) == [expected]
    assert board.api_json("show")[1][0]["discovering"] is True
    assert board.api_json("scan", "off")[0] == 0
    assert [c.method for c in bluez.calls()][2:] == ["StopDiscovery", "SetDiscoveryFilter"]
    assert bluez.discovery_filters() == {}


REFUSALS = [
    (("--uuid",), "--uuid needs a value"),
    (("--uuid", "18"), "not a UUID: 18"),
    (("--uuid", "0000180d-0000-1000-8000-00805f9b34f"), "not a UUID"),
    (("--rssi", "-128"), "--rssi takes dBm from -127 to 20, not -128"),
    (("--rssi", "loud"), "--rssi takes dBm"),
    (("--rssi", "-60", "--rssi", "-50"), "--rssi given twice"),
    (("--pathloss", "138"), "--pathloss takes dB from 0 to 137"),
    (("--rssi", "-60", "--pathloss", "30"), "--rssi and --pathloss do not go together"),
    (("--transport", "usb"), "--transport takes le, bredr or auto, not usb"),
    (("--name", "x"), "scan on takes --uuid"),
]


@pytest.mark.parametrize("options,reason", REFUSALS, ids=[" ".join(r[0]) for r in REFUSALS])
def test_a_bad_filter_is_refused_before_any_bus_call(bluez, board, options, reason):
    bluez.clear_calls()
    status, out, err = board.api("scan", "on", *options)
    assert status == 10, (out, err)
    assert reason in err
    assert bluez.calls() == []


@pytest.mark.parametrize("seconds", [b"0", b"1.5", b"86401"])
def test_a_bad_scan_time_is_refused(bluez, board, seconds):
    """skiff runs --for itself and refuses a bad time at once; the daemon refuses it too."""
    bluez.clear_calls()
    if seconds != b"86401":  # skiff itself scans as long as it is asked
        status, _, err = board.api("scan", "on", "--for", seconds.decode())
        assert status == 64 and "scan time" in err
    lines = board.api_raw(b"v=1 cmd=scan arg=on arg=--for arg=" + seconds + b"\n")
    assert lines[-1].startswith(b"result 10 ") and b"--for takes whole seconds" in b"".join(lines)
    assert bluez.calls() == []


def test_scan_for_stops_discovery_and_clears_the_filter(bluez, board):
    """Through the raw protocol, which the daemon ends itself; skiff's --for ends on its own."""
    bluez.clear_calls()
    started = time.monotonic()
    lines = board.api_raw(b"v=1 cmd=scan arg=on arg=--uuid arg=180d arg=--for arg=1\n")
    assert lines[-1].startswith(b"result 0 ")
    assert list(bluez.discovery_filters().values()) == [{"UUIDs": [HEART_RATE], "DuplicateData": False}]
    deadline = time.monotonic() + 5
    while bluez.discovery_filters() or board.api_json("show")[1][0]["discovering"]:
        assert time.monotonic() < deadline
        time.sleep(0.02)
    assert time.monotonic() - started >= 1.0  # never before its time
    assert [c.method for c in bluez.calls()] == ["SetDiscoveryFilter", "StartDiscovery", "StopDiscovery",
                                                  "SetDiscoveryFilter"]


def test_skiff_scan_for_with_a_filter(bluez, board):
    bluez.clear_calls()
    status, out, err = board.api("-j", "scan", "on", "--uuid", "180d", "--for", "1")
    assert status == 0, err
    methods = [c.method for c in bluez.calls()]
    assert methods[:2] == ["SetDiscoveryFilter", "StartDiscovery"]
    assert methods[-2:] == ["StopDiscovery", "SetDiscoveryFilter"]
    assert bluez.discovery_filters() == {}


def test_the_command_socket_scan_is_as_it_was(bluez, board):
    bluez.clear_calls()
    assert board.skiff("scan", "on")[0] == 0
    assert [c.method for c in bluez.calls()] == ["StartDiscovery"]


# ----- --adapter -----

HCI1 = "/org/bluez/hci1"


def hci0_calls(bluez):
    return [c for c in bluez.calls() if c.path.startswith(ADAPTER) or
            (c.args and any(isinstance(a, str) and a.startswith(ADAPTER + "/") for a in c.args))]


@pytest.mark.parametrize("choice", ["hci1", "00:aa:01:00:00:01"])
def test_the_chosen_adapter_is_driven_and_the_other_left_alone(bluez, daemon, choice):
    bluez.add_adapter("hci0")
    bluez.add_adapter("hci1")
    halyard = daemon(args=("--adapter", choice))
    halyard.wait_line(r"^Controller 00:AA:01:00:00:01 fakebluez-hci1$")
    bluez.clear_calls()
    for command in (("power", "on"), ("discoverable", "on"), ("scan", "on"), ("scan", "off"),
                    ("gatt-service",), ("advertise", "on")):
        status, out = halyard.skiff(*command)
        assert status == 0 and out.splitlines()[-1].endswith("success"), out
    assert halyard.api_json("scan", "on", "--uuid", "180d")[0] == 0
    assert halyard.api_json("scan", "off")[0] == 0
    assert hci0_calls(bluez) == []
    assert {c.path for c in bluez.calls(interface="org.bluez.Adapter1")} == {HCI1}
    assert [a[1] for a in bluez.advertisements()] == [HCI1]
    assert [a[1] for a in bluez.applications()] == [HCI1]
    assert bluez.value(HCI1, "org.bluez.Adapter1", "Powered") is True
    assert bluez.value(ADAPTER, "org.bluez.Adapter1", "Powered") is False
    assert halyard.api_json("show")[1][0]["path"] == HCI1
    assert halyard.skiff("advertise", "off")[0] == 0
    assert [c.path for c in bluez.calls(method="UnregisterAdvertisement")] == [HCI1]


def test_an_absent_adapter_is_waited_for_not_replaced(bluez, daemon, skiffs):
    bluez.add_adapter("hci0")
    halyard = daemon(args=("--adapter", "hci1"))
    halyard.wait_line(r"^:[\d.]+ lists no adapter hci1: waiting for it$")
    bluez.clear_calls()
    status, out = halyard.skiff("power", "on")
    assert out.splitlines()[-1].endswith("power unknown error"), out
    assert hci0_calls(bluez) == []
    start = halyard.line_index()
    bluez.add_adapter("hci1")
    halyard.wait_line(r"^adapter changed: \(unknown\) -> /org/bluez/hci1$", start=start)
    assert halyard.skiff("power", "on")[0] == 0
    assert bluez.value(HCI1, "org.bluez.Adapter1", "Powered") is True
    assert bluez.value(ADAPTER, "org.bluez.Adapter1", "Powered") is False
    # Another BlueZ without it: one line and one event again, and the wait.
    watcher = skiffs(halyard, "watch", "-j", "adapter-missing")
    start = halyard.line_index()
    bluez.release_name()
    second = harness.FakeBluez(bluez.bus)
    try:
        second.add_adapter("hci0")
        owner = second.unique_name
        halyard.wait_line(r"^%s lists no adapter hci1: waiting for it$" % re.escape(owner), start=start)
        assert [without_time(e) for e in watcher.events(1)] == [
            {"kind": "adapter-missing", "adapter": "hci1", "owner": owner}]
        # hci0 is there, but not the one: nothing goes to it.
        second.clear_calls()
        assert halyard.skiff("power", "on")[1].splitlines()[-1].endswith("power unknown error")
        assert halyard.api_json("show")[0] == 1
        assert hci0_calls(second) == []
    finally:
        second.stop()


@pytest.mark.parametrize("value", ["hci", "hcix", "0", "AA:BB:CC:DD:EE", "wlan0"])
def test_a_bad_adapter_name_is_refused_at_start(bus, value):
    halyard = harness.Daemon(bus, args=("--adapter", value))
    assert halyard.proc.wait(10) == 2
    assert "--adapter takes hciN or an adapter's address, not %s" % value in "\n".join(halyard.lines())
