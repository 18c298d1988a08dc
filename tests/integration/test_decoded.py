"""Advertising data decoded (skiff watch --decoded): advert events with the measurements of
BTHome (plain, and encrypted with a key from --keys), iBeacon and the SIG's services, a
malformed frame's reason, and unknown data left raw; watchers that do not ask get the lines
they always got. A keys file the daemon cannot use is refused at start."""
import json
import os
import shlex
import subprocess

import pytest
from gi.repository import GLib

import harness
from test_events import skiffs  # noqa: F401 (fixture)

ADAPTER = "/org/bluez/hci0"
SENSOR = "54:48:E6:8F:80:A5"  # the address of BTHome's encryption example
BEACON = "AA:BB:CC:DD:EE:03"
DEVICE_IFACE = "org.bluez.Device1"
BTHOME = "0000fcd2-0000-1000-8000-00805f9b34fb"
BATTERY = "0000180f-0000-1000-8000-00805f9b34fb"
KEY = "231d39c1d7cc1ab1aee224cd096db932"
# The fields of an advert event without the decoded form, in their order.
ADVERT_FIELDS = ["kind", "time", "seq", "address", "address_type", "name", "rssi", "tx_power", "uuids",
                 "manufacturer_data", "service_data", "path", "adapter"]


def path_of(address):
    return ADAPTER + "/dev_" + address.replace(":", "_")


@pytest.fixture
def board(bluez, daemon):
    adapter = bluez.add_adapter("hci0", Powered=True)
    for address in (SENSOR, BEACON):
        bluez.add_device(adapter, address, RSSI=-60)
    keys = json.dumps({SENSOR.lower(): KEY})
    process = daemon(prepare="printf %%s %s > /tmp/keys.json && chmod 600 /tmp/keys.json" % shlex.quote(keys),
                     args=["--keys", "/tmp/keys.json"])
    for address in (SENSOR, BEACON):
        process.wait_line(r"^Device %s " % address)
    assert process.api("scan", "on", "--duplicates")[0] == 0
    process.sync_main_loop()
    return process


def report(bluez, address, service=None, manufacturer=None):
    changed = {"RSSI": GLib.Variant("n", -50)}
    if service is not None:
        changed["ServiceData"] = GLib.Variant("a{sv}", {u: GLib.Variant("ay", d) for u, d in service.items()})
    if manufacturer is not None:
        changed["ManufacturerData"] = GLib.Variant("a{qv}", {c: GLib.Variant("ay", d)
                                                             for c, d in manufacturer.items()})
    bluez.emit_properties_changed(path_of(address), DEVICE_IFACE, changed)


# A report, and the decoded form a watcher that asks gets (None: no decoded member at all).
REPORTS = [
    ("bthome encrypted", SENSOR, {BTHOME: bytes.fromhex("41a47266c95f730011223378237214")}, None,
     {"format": "bthome", "encrypted": True, "temperature": {"value": 25.06, "unit": "°C"},
      "humidity": {"value": 50.55, "unit": "%"}}),
    ("bthome plain", SENSOR, {BTHOME: bytes.fromhex("4001610c020c3a01")}, None,
     {"format": "bthome", "encrypted": False, "battery": {"value": 97, "unit": "%"},
      "voltage": {"value": 3.074, "unit": "V"}, "button": {"value": "press"}}),
    ("bthome cut short", SENSOR, {BTHOME: bytes.fromhex("40016102c4")}, None,
     {"format": "bthome", "encrypted": False, "battery": {"value": 97, "unit": "%"},
      "decode_error": "temperature (0x02) cut short: 2 bytes needed, 1 left"}),
    ("ibeacon", BEACON, None, {0x004c: bytes.fromhex("0215e2c56db5dffb48d2b060d0f5a71096e000010002c5")},
     {"format": "ibeacon", "uuid": {"value": "e2c56db5-dffb-48d2-b060-d0f5a71096e0"}, "major": {"value": 1},
      "minor": {"value": 2}, "tx_power": {"value": -59, "unit": "dBm"}}),
    # What the device advertises now decides: its iBeacon data gone, its battery service read.
    ("sig battery", BEACON, {BATTERY: b"\x5a"}, {}, {"format": "sig", "battery": {"value": 90, "unit": "%"}}),
    ("unknown", BEACON, {"0000fe9f-0000-1000-8000-00805f9b34fb": b"\x01\x02"}, {0x0075: b"\x42"}, None),
]


def test_decoded_adverts_for_the_watchers_that_ask_and_unchanged_lines_for_the_others(bluez, board, skiffs):
    decoded = skiffs(board, "watch", "-j", "--decoded", "advert")
    plain = skiffs(board, "watch", "-j", "advert")
    text = skiffs(board, "watch", "advert")
    for _, address, service, manufacturer, _ in REPORTS:
        report(bluez, address, service, manufacturer)
    count = len(REPORTS)
    with_decoded = decoded.events(count)
    without = plain.events(count)
    text_lines = text.wait_lines(count)
    for (name, address, _, _, expected), got, bare, line in zip(REPORTS, with_decoded, without, text_lines):
        assert got["address"] == address, name
        assert got.get("decoded") == expected, name
        # The same event, and its other fields the same, in the same order, for both watchers.
        assert list(bare) == ADVERT_FIELDS, name
        assert list(got)[:len(ADVERT_FIELDS)] == ADVERT_FIELDS and got["seq"] == bare["seq"], name
        assert {k: v for k, v in got.items() if k != "decoded"} == bare, name
        assert "decoded" not in line, name
    # The raw hex stays beside the decoded form.
    assert with_decoded[0]["service_data"] == {BTHOME: "41a47266c95f730011223378237214"}
    text_decoded = skiffs(board, "watch", "--decoded", "advert")
    report(bluez, SENSOR, {BTHOME: bytes.fromhex("41a47266c95f730011223378237214")})
    line = text_decoded.wait_lines(1)[0]
    assert line.endswith(" decoded={format=bthome,temperature=25.06,humidity=50.55}"), line


def test_an_encrypted_frame_of_a_device_without_a_key_or_altered_gives_its_reason(bluez, board, skiffs):
    decoded = skiffs(board, "watch", "-j", "--decoded", "advert")
    report(bluez, BEACON, {BTHOME: bytes.fromhex("41a47266c95f730011223378237214")})
    report(bluez, SENSOR, {BTHOME: bytes.fromhex("41a47266c95f730011223378237215")})
    first, second = decoded.events(2)
    assert first["decoded"] == {"format": "bthome", "encrypted": True,
                                "decode_error": "encrypted, and no key is known for this device"}
    assert second["decoded"] == {"format": "bthome", "encrypted": True,
                                 "decode_error": "the message integrity check failed: a wrong key, or an altered frame"}
    # The daemon's log never shows a key.
    assert not [line for line in board.lines() if KEY in line]


@pytest.mark.parametrize("content,errors", [
    ("{", None),  # the JSON reader's own fault, with its place
    ('["%s"]' % KEY, ["must be an object of device addresses and keys, not an array"]),
    ('{"54:48:E6:8F:80": "%s", "%s": "%s", "AA:BB:CC:DD:EE:0%s": 12}' % (KEY, SENSOR, KEY[:-2], "3"),
     ['["54:48:E6:8F:80"]: not a device address (XX:XX:XX:XX:XX:XX)',
      '["%s"]: a key is 32 hex digits (16 bytes)' % SENSOR,
      '["AA:BB:CC:DD:EE:03"]: a key is 32 hex digits (16 bytes)']),
    ('{"%s": "%s", "%s": "%s"}' % (SENSOR, KEY, SENSOR.lower(), KEY),
     ['["%s"]: the same address is given twice' % SENSOR.lower()]),
])
def test_a_keys_file_the_daemon_cannot_use_is_refused_without_showing_a_key(workdir, content, errors):
    path = os.path.join(workdir, "keys.json")
    with open(path, "w") as f:
        f.write(content)
    done = subprocess.run([os.path.join(harness.BUILD_DIR, "halyard"), "--keys", path],
                          capture_output=True, text=True, timeout=10)
    assert done.returncode == 2
    lines = done.stderr.splitlines()
    assert lines and all(line.startswith(path + ":") for line in lines), done.stderr
    if errors is not None:
        assert lines == ["%s: %s" % (path, e) for e in errors] + \
            ["%s: %d error%s, nothing loaded" % (path, len(errors), "" if len(errors) == 1 else "s")]
    assert KEY[:-2] not in done.stderr and done.stdout == ""


def records(board, cmd, *fields):
    lines = board.api_raw(("v=1 cmd=%s format=json %s\n" % (cmd, " ".join(fields))).encode())
    return [json.loads(line.split(b" ", 1)[1]) for line in lines if line.startswith(b"data ")]


def test_device_records_carry_the_decoded_form_on_request_only(bluez, board):
    report(bluez, SENSOR, {BTHOME: bytes.fromhex("41a47266c95f730011223378237214")})
    report(bluez, BEACON, {"0000fe9f-0000-1000-8000-00805f9b34fb": b"\x01"}, {})
    board.sync_main_loop()
    plain = {r["address"]: r for r in records(board, "list-devices")}
    listed = {r["address"]: r for r in records(board, "list-devices", "decoded=1")}
    expected = {"format": "bthome", "encrypted": True, "temperature": {"value": 25.06, "unit": "°C"},
                "humidity": {"value": 50.55, "unit": "%"}}
    assert listed[SENSOR]["decoded"] == expected
    assert "decoded" not in listed[BEACON]  # nothing it advertises is known: raw hex only
    for address in (SENSOR, BEACON):
        assert "decoded" not in plain[address]
        assert {k: v for k, v in listed[address].items() if k != "decoded"} == plain[address]
    # A listing without the field after one with it: the kept rendering is the plain one.
    assert {r["address"]: r for r in records(board, "list-devices")} == plain
    shown = records(board, "show", "device=%s" % SENSOR, "decoded=1")
    assert shown[0]["decoded"] == expected
    assert "decoded" not in records(board, "show", "device=%s" % SENSOR)[0]
    refused = board.api_raw(b"v=1 cmd=list-devices decoded=yes\n")
    assert refused[-1].startswith(b"result 64 "), refused
