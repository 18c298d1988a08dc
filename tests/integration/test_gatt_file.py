"""The board's own peripheral from a GATT file (--gatt-file, --check-gatt-file): the tree and
advertisement as the simulated BlueZ receives them, long values, addressing, advertise-set,
and the refusals of bad files."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

import pytest
from gi.repository import GLib

import harness

EXAMPLES = os.path.join(harness.REPO, "docs", "examples")
SENSOR = os.path.join(EXAMPLES, "environmental-sensor.json")
PROVISIONING = os.path.join(EXAMPLES, "provisioning.json")
HALYARD = os.path.join(harness.BUILD_DIR, "halyard")

CHAR = "org.bluez.GattCharacteristic1"
DESC = "org.bluez.GattDescriptor1"
SERVICE_IFACE = "org.bluez.GattService1"
REMOTE = "/org/bluez/hci0/dev_11_22_33_44_55_66"
BASE = "-0000-1000-8000-00805f9b34fb"
S1 = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF/service1"
S2 = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF/service2"


def sig(short):
    return "0000%s%s" % (short, BASE)


@pytest.fixture
def files():
    """Writes GATT files where the daemon's private /tmp does not hide them."""
    directory = tempfile.mkdtemp(prefix="gatt-files-", dir=harness.BUILD_DIR)

    def write(name, document):
        path = os.path.join(directory, name)
        with open(path, "w") as f:
            f.write(document if isinstance(document, str) else json.dumps(document))
        return path

    yield write
    shutil.rmtree(directory)


@pytest.fixture
def start(bluez, daemon):
    bluez.add_adapter("hci0", Address="AA:BB:CC:DD:EE:FF", Alias="board-alias")

    def run(path):
        process = daemon(args=("--gatt-file", path))
        process.wait_line(r"^Controller ")
        return process

    return run


def command(process, *words):
    """skiff on the command socket: the result text after the command word."""
    status, out = process.skiff(*words)
    assert status == 0, out
    return re.search(r"\[get \d+ bytes:\] (.*)$", out.strip()).group(1).rstrip("\x00")


def remote(bluez, path, method, args=(), interface=CHAR):
    return bluez.remote_call(path, interface, method, args)


def read(bluez, path, offset=0, interface=CHAR):
    error, message, values = bluez.remote_read(path, REMOTE, offset, interface)
    assert error == "", (error, message)
    return bytes(values[0])


def registered_tree(bluez):
    (app,) = bluez.applications()
    return app[3]


# ----- checking files -----

def check(path, option="--check-gatt-file"):
    done = subprocess.run([HALYARD, option, path], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=10)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def test_examples_check_and_print_their_tree():
    status, out, err = check(SENSOR)
    assert (status, err) == (0, "")
    lines = out.splitlines()
    assert lines[0] == "service %s (primary)" % sig("181a")
    assert lines[1] == "  characteristic %s [read, notify] 2 bytes 0x6c09" % sig("2a6e")
    assert lines[2] == "    descriptor %s [read] 11 bytes 0x%s" % (sig("2901"), b"Temperature".hex())
    assert "  manufacturer_data 0xffff 3 bytes 0x010203" in lines
    assert "  includes tx-power" in lines
    assert lines[-1] == SENSOR + ": ok"
    status, out, err = check(PROVISIONING)
    assert (status, err) == (0, "")
    assert "  characteristic f0e1d2c3-0000-4000-8000-00000000a001 [write, encrypt-write] 0 bytes" \
        in out.splitlines()


def tree(*characteristics, service="181a", extra=None):
    document = {"services": [{"uuid": service, "characteristics": list(characteristics)}]}
    document.update(extra or {})
    return document


GOOD = {"uuid": "2a6e", "flags": ["read"], "value": "0x01"}

BAD_FILES = [
    # (document, the error lines after "PATH: ")
    (tree(dict(GOOD, flags=["read", "wirte"])),
     ['services[0].characteristics[0].flags[1]: unknown flag (value "wirte")']),
    (tree(dict(GOOD, valeu="0x01")), ["services[0].characteristics[0].valeu: unknown key"]),
    ({"services": [], "advertisment": {}}, ["advertisment: unknown key"]),
    (tree(GOOD, extra={"advertisement": {"local-name": "x"}}),
     ["advertisement.local-name: unknown key"]),
    (tree(dict(GOOD, value="0x" + "00" * 513)),
     ['services[0].characteristics[0].value: value of 513 bytes, longer than 512 (value "0x%s")'
      % ("00" * 513)]),
    (tree(dict(GOOD, value="x" * 513)),
     ['services[0].characteristics[0].value: value of 513 bytes, longer than 512 (value "%s")'
      % ("x" * 513)]),
    (tree(dict(GOOD, value="0x0g")),
     ['services[0].characteristics[0].value: hex value with a character that is not a hex digit '
      '(value "0x0g")']),
    (tree(dict(GOOD, value="0x123")),
     ['services[0].characteristics[0].value: hex value with an odd number of digits (value "0x123")']),
    (tree(GOOD, dict(GOOD, uuid="00002A6E-0000-1000-8000-00805F9B34FB")),
     ['services[0].characteristics[1].uuid: characteristic given twice in one service '
      '(first at services[0].characteristics[0]) (value "%s")' % sig("2a6e")]),
    (tree(dict(GOOD, flags=["notify"], descriptors=[{"uuid": "2902", "flags": ["read"]}])),
     ['services[0].characteristics[0].descriptors[0].uuid: the Client Characteristic '
      'Configuration descriptor (2902) is added by BlueZ (value "%s")' % sig("2902")]),
    (tree(dict(GOOD, descriptors=[{"uuid": "2901", "flags": ["notify"]}])),
     ['services[0].characteristics[0].descriptors[0].flags[0]: unknown flag (value "notify")']),
    (tree(dict(GOOD, uuid="2a6")),
     ['services[0].characteristics[0].uuid: not a 16-, 32- or 128-bit UUID (value "2a6")']),
    (tree({"uuid": "2a6e"}),
     ["services[0].characteristics[0].flags: missing: every attribute needs at least one flag"]),
    (tree(dict(GOOD, flags="read")),
     ['services[0].characteristics[0].flags: must be an array, not a string (value "read")']),
    (tree(GOOD, extra={"advertisement": {"appearance": 70000, "type": "loud",
                                         "manufacturer_data": {"acme": "0x01"}}}),
     ['advertisement.type: must be "peripheral" or "broadcast" (value "loud")',
      'advertisement.manufacturer_data["acme"]: not a company identifier (0 to 0xffff) (value "acme")',
      'advertisement.appearance: must be a whole number from 0 to 65535 (value "70000")']),
    # A name longer than an advertising packet carries.
    (tree(GOOD, extra={"advertisement": {"local_name": "n" * 30}}),
     ['advertisement.local_name: longer than the 29 bytes an advertising packet has for a name '
      '(value "%s")' % ("n" * 30)]),
    # Control bytes of a key or a value reach the terminal escaped.
    (tree(dict(GOOD, **{"\x1b[31mred": 1}), extra={"advertisement": {"type": "\x1b[2J"}}),
     ['services[0].characteristics[0]["\\u001b[31mred"]: unknown key',
      'advertisement.type: must be "peripheral" or "broadcast" (value "\\u001b[2J")']),
    # Every error of a file, not only the first.
    ({"services": [{"uuid": "181a", "primary": "yes", "characteristics": [
        {"uuid": "2a6e", "flags": ["read", "read"]}]}, {"uuid": "181A"}]},
     ['services[0].primary: must be true or false, not a string (value "yes")',
      'services[0].characteristics[0].flags[1]: flag given twice (value "read")',
      'services[1].uuid: service given twice in one file (first at services[0]) (value "%s")'
      % sig("181a")]),
]


@pytest.mark.parametrize("document, expected", BAD_FILES)
@pytest.mark.parametrize("option", ["--check-gatt-file", "--gatt-file"])
def test_bad_files_are_refused_with_every_error(files, document, expected, option):
    path = files("bad.json", document)
    status, out, err = check(path, option)
    assert status == 2
    assert out == ""
    n = len(expected)
    assert err.splitlines() == ["%s: %s" % (path, line) for line in expected] + [
        "%s: %d error%s, nothing loaded" % (path, n, "" if n == 1 else "s")]


def test_syntax_error_and_unreadable_file(files):
    path = files("syntax.json", '{"services": [\n  {"uuid": 5,]}')
    status, _, err = check(path)
    assert status == 2
    assert re.match(re.escape(path) + r":2:\d+: Parse error", err.splitlines()[0]), err
    missing = os.path.join(os.path.dirname(path), "none.json")
    status, _, err = check(missing)
    assert status == 2
    assert err.splitlines()[0].startswith(missing + ": ")
    assert "No such file" in err


def test_notify_without_read_is_allowed(files):
    path = files("notify.json", tree({"uuid": "2a6e", "flags": ["notify"]}))
    assert check(path)[0] == 0


# ----- the tree as BlueZ receives it -----

def test_sensor_tree_reaches_bluez_whole(bluez, start):
    board = start(SENSOR)
    assert command(board, "gatt-service") == "gatt-service success"
    objects = registered_tree(bluez)
    c1, c2 = S1 + "/characteristic1", S1 + "/characteristic2"
    assert sorted(objects) == sorted([
        S1, c1, c1 + "/descriptor1", c2, c2 + "/descriptor1",
        S2, S2 + "/characteristic1", S2 + "/characteristic2"])
    assert objects[S1][SERVICE_IFACE]["UUID"] == sig("181a")
    assert objects[S1][SERVICE_IFACE]["Primary"] is True
    assert objects[c1][CHAR]["UUID"] == sig("2a6e")
    assert objects[c1][CHAR]["Flags"] == ["read", "notify"]
    assert bytes(objects[c1][CHAR]["Value"]) == b"\x6c\x09"
    assert objects[c1 + "/descriptor1"][DESC]["UUID"] == sig("2901")
    assert bytes(objects[c1 + "/descriptor1"][DESC]["Value"]) == b"Temperature"
    assert bytes(objects[S2 + "/characteristic1"][CHAR]["Value"]) == b"Example Instruments"
    assert objects[S2][SERVICE_IFACE]["UUID"] == sig("180a")


def test_provisioning_tree_flags_and_empty_values(bluez, start):
    board = start(PROVISIONING)
    assert command(board, "gatt-service") == "gatt-service success"
    objects = registered_tree(bluez)
    c1 = S1 + "/characteristic1"
    assert objects[c1][CHAR]["Flags"] == ["write", "encrypt-write"]
    assert bytes(objects[c1][CHAR]["Value"]) == b""
    assert objects[S1 + "/characteristic4"][CHAR]["Flags"] == ["encrypt-read"]


def test_without_a_file_the_demonstration_service_is_unchanged(bluez, daemon):
    bluez.add_adapter("hci0", Address="AA:BB:CC:DD:EE:FF", Alias="board-alias")
    board = daemon()
    assert command(board, "gatt-service") == "gatt-service success"
    objects = registered_tree(bluez)
    assert objects[S1 + "/characteristic1"][CHAR]["Flags"] == ["read", "write", "indicate"]
    assert bytes(objects[S1 + "/characteristic1"][CHAR]["Value"]) == b"\x00"


# ----- long values -----

LONG = bytes(range(100))


@pytest.fixture
def long_board(files, start):
    path = files("long.json", tree(
        {"uuid": "2a6e", "flags": ["read", "write", "notify"], "value": "0x" + LONG.hex(),
         "descriptors": [{"uuid": "2901", "flags": ["read", "write"], "value": "abc"}]}))
    board = start(path)
    assert command(board, "gatt-service") == "gatt-service success"
    return board


C1 = S1 + "/characteristic1"


def test_long_reads_from_an_offset(bluez, long_board):
    assert read(bluez, C1) == LONG
    assert read(bluez, C1, offset=22) == LONG[22:]
    assert read(bluez, C1, offset=100) == b""
    error, _, _ = bluez.remote_read(C1, REMOTE, 101)
    assert error == "org.bluez.Error.InvalidOffset"


@pytest.mark.parametrize("offset, written, expected", [
    (0, b"\x01\x02", b"\x01\x02"),             # replaces the whole value
    (10, b"\xaa" * 5, LONG[:10] + b"\xaa" * 5),  # keeps the first 10 bytes
    (100, b"\xbb", LONG + b"\xbb"),            # appends at the end
    (0, b"", b""),
    (0, b"\xcc" * 512, b"\xcc" * 512),
])
def test_writes_at_an_offset_keep_the_bytes_before_it(bluez, long_board, offset, written, expected):
    error, message, _ = bluez.remote_write(C1, written, REMOTE, offset)
    assert error == "", message
    assert read(bluez, C1) == expected


@pytest.mark.parametrize("offset, written, refusal", [
    (101, b"\x01", "org.bluez.Error.InvalidOffset"),
    (0, b"\x01" * 513, "org.bluez.Error.InvalidValueLength"),
    (90, b"\x01" * 423, "org.bluez.Error.InvalidValueLength"),
])
def test_writes_outside_the_value_are_refused_and_change_nothing(bluez, long_board, offset,
                                                                 written, refusal):
    error, _, _ = bluez.remote_write(C1, written, REMOTE, offset)
    assert error == refusal
    assert read(bluez, C1) == LONG


def test_a_long_write_in_parts_then_a_local_read_gives_it_whole(bluez, long_board):
    value = bytes(range(200, 256)) * 4
    for offset in range(0, len(value), 18):
        error, _, _ = bluez.remote_write(C1, value[offset:offset + 18], REMOTE, offset)
        assert error == ""
    status, records, _, _ = long_board.api_json("ble-service-read", "2a6e")
    assert status == 0
    assert records[0]["value"] == value.hex() and records[0]["length"] == len(value)


def test_local_writes_keep_values_whole(bluez, long_board):
    # The scripting socket's hex, and the command socket's word read as the file reads values.
    assert long_board.api_json("ble-service-write", "2a6e", "0x" + "ab" * 40)[0] == 0
    assert read(bluez, C1) == b"\xab" * 40
    assert command(long_board, "ble-service-write", "2a6e", "hello") == "ble-service-write success"
    assert read(bluez, C1) == b"hello"
    assert command(long_board, "ble-service-write", "2901", "0x0102") == "ble-service-write success"
    assert read(bluez, C1 + "/descriptor1", interface=DESC) == b"\x01\x02"


def test_server_write_event_names_the_writer_offset_and_place(bluez, long_board):
    with long_board.api_connect(timeout=10.0) as sock:
        sock.sendall(b"v=1 cmd=watch kind=server-write\n")
        stream = sock.makefile("rb")
        assert stream.readline().startswith(b"ready ")
        error, _, _ = bluez.remote_write(C1, b"\x10" * 20, REMOTE, 4)
        assert error == ""
        tag, payload = stream.readline().rstrip(b"\n").split(b" ", 1)
    event = json.loads(payload)
    assert (tag, event["kind"], event["uuid"], event["service"]) == (
        b"event", "server-write", sig("2a6e"), sig("181a"))
    assert (event["offset"], event["value"], event["device"]) == (4, "10" * 20, REMOTE)


def test_notify_send_sends_the_whole_value(bluez, long_board):
    assert remote(bluez, C1, "StartNotify")[0] == ""
    value = bytes(range(40))
    status, _, _, _ = long_board.api_json("notify-send", "2a6e", "0x" + value.hex())
    assert status == 0
    # The signal is on its way when the command answers: it may reach the bus after the answer.
    deadline = time.monotonic() + 5
    while not (changed := [s for s in bluez.signals("PropertiesChanged") if s[1] == C1 and "Value" in s[4][1]]):
        assert time.monotonic() < deadline, "no PropertiesChanged of the value"
        time.sleep(0.02)
    assert bytes(changed[-1][4][1]["Value"]) == value
    assert read(bluez, C1) == value
    assert command(long_board, "notify-send", "2a6e", "0x0a0b") == "notify-send success"
    assert read(bluez, C1) == b"\x0a\x0b"


# ----- addressing -----

TWICE = {"services": [
    {"uuid": "181a", "characteristics": [
        {"uuid": "2a6e", "flags": ["read", "write"], "value": "0x01",
         "descriptors": [{"uuid": "2901", "flags": ["read"], "value": "one"}]}]},
    {"uuid": "f0e1d2c3-0000-4000-8000-00000000a000", "characteristics": [
        {"uuid": "2a6e", "flags": ["read", "write"], "value": "0x02"},
        {"uuid": "2a6f", "flags": ["read"], "value": "0x03"}]}]}


@pytest.mark.parametrize("address, value", [
    ("2a6f", "03"),
    ("0x2A6F", "03"),
    ("00002a6f", "03"),
    ("00002A6F-0000-1000-8000-00805F9B34FB", "03"),
    ("181a/2a6e", "01"),
    ("0000181a-0000-1000-8000-00805f9b34fb/00002a6e-0000-1000-8000-00805f9b34fb", "01"),
    ("F0E1D2C3-0000-4000-8000-00000000A000/2a6e", "02"),
    ("2901", "6f6e65"),
    ("181a/2a6e/2901", "6f6e65"),
])
def test_addresses_in_every_form(files, start, address, value):
    board = start(files("twice.json", TWICE))
    assert board.api_json("gatt-service")[0] == 0
    status, records, _, _ = board.api_json("ble-service-read", address)
    assert status == 0
    assert records[0]["value"] == value


def test_a_uuid_in_two_services_is_refused_with_the_choices(files, start):
    board = start(files("twice.json", TWICE))
    assert board.api_json("gatt-service")[0] == 0
    status, records, _, err = board.api_json("ble-service-read", "2a6e")
    assert status == 10  # parameter invalid
    assert "2a6e is ambiguous: use one of 181a/2a6e, " \
        "f0e1d2c3-0000-4000-8000-00000000a000/2a6e" in json.dumps(records) + err
    start_line = board.line_index()
    assert command(board, "notify-send", "2a6e", "0x01") != "notify-send success"
    board.wait_line(r"^2a6e is ambiguous: use one of 181a/2a6e, f0e1d2c3-",
                    start=start_line)


@pytest.mark.parametrize("address", ["2a60", "181a/2a6f", "181a", "2a6e/2a6e/2a6e/2a6e", "x", ""])
def test_addresses_that_name_nothing(files, start, address):
    board = start(files("twice.json", TWICE))
    assert board.api_json("gatt-service")[0] == 0
    start_line = board.line_index()
    assert board.api_json("ble-service-read", address)[0] == 7  # GATT_NO_SERVICE
    board.wait_line(r"^failed to find path from uuid$", start=start_line)


# ----- the advertisement -----

def test_advertisement_from_the_file(bluez, start):
    board = start(SENSOR)
    assert command(board, "advertise", "on") == "advertise success"
    (advert,) = bluez.advertisements()
    props = advert[3]
    assert props["LocalName"] == "board-17"
    assert props["Type"] == "peripheral"
    assert props["ServiceUUIDs"] == [sig("181a")]
    assert {k: bytes(v) for k, v in props["ManufacturerData"].items()} == {0xffff: b"\x01\x02\x03"}
    assert {k: bytes(v) for k, v in props["ServiceData"].items()} == {sig("181a"): b"\x6c\x09"}
    assert props["Appearance"] == 768
    assert props["Includes"] == ["tx-power"]
    assert props["Discoverable"] is True
    # Its own name: the adapter's alias is not asked for.
    assert not [c for c in bluez.calls(method="Get", path="/org/bluez/hci0")
                if c.args == ["org.bluez.Adapter1", "Alias"] and c.sender != bluez.unique_name
                and c.sender == advert[0]]


def test_a_file_without_an_advertisement_keeps_the_built_in_one(bluez, files, start):
    board = start(files("plain.json", tree(GOOD)))
    assert command(board, "advertise", "on") == "advertise success"
    assert bluez.advertisements()[0][3] == {"LocalName": "board-alias", "Type": "peripheral"}


def test_advertise_set_reaches_bluez_and_holds_across_off_and_on(bluez, start):
    board = start(SENSOR)
    assert command(board, "advertise", "on") == "advertise success"
    status, out, err = board.api("advertise-set", "manufacturer_data", "0xffff", "0x0a0b")
    assert status == 0, out + err
    (advert,) = bluez.advertisements()
    assert {k: bytes(v) for k, v in advert[3]["ManufacturerData"].items()} == {0xffff: b"\x0a\x0b"}
    assert board.api("advertise-set", "local_name", "board 18")[0] == 0
    assert board.api("advertise-set", "service_uuids", "180a", "181a")[0] == 0
    assert board.api("advertise-set", "service_data", "180a", "0x01")[0] == 0
    (advert,) = bluez.advertisements()
    assert advert[3]["LocalName"] == "board 18"
    assert advert[3]["ServiceUUIDs"] == [sig("180a"), sig("181a")]
    assert {k: bytes(v) for k, v in advert[3]["ServiceData"].items()} == {sig("180a"): b"\x01"}
    assert command(board, "advertise", "off") == "advertise success"
    assert command(board, "advertise", "on") == "advertise success"
    (advert,) = bluez.advertisements()
    assert advert[3]["LocalName"] == "board 18"
    assert {k: bytes(v) for k, v in advert[3]["ManufacturerData"].items()} == {0xffff: b"\x0a\x0b"}


def test_advertise_set_while_off_applies_at_the_next_on(bluez, daemon):
    bluez.add_adapter("hci0", Address="AA:BB:CC:DD:EE:FF", Alias="board-alias")
    board = daemon()
    assert board.api("advertise-set", "manufacturer_data", "0x0059", "0x01")[0] == 0
    assert bluez.advertisements() == []
    assert command(board, "advertise", "on") == "advertise success"
    props = bluez.advertisements()[0][3]
    assert props["LocalName"] == "board-alias"
    assert {k: bytes(v) for k, v in props["ManufacturerData"].items()} == {0x59: b"\x01"}


@pytest.mark.parametrize("words, message", [
    (("colour", "red"), 'unknown key "colour"'),
    (("manufacturer_data", "0xffff"), "manufacturer_data takes pairs"),
    (("manufacturer_data", "0x10000", "0x01"), "is not a company identifier"),
    (("service_data", "181x", "0x01"), "is not a 16-, 32- or 128-bit UUID"),
    (("service_data", "181a", "0x1"), "hex value with an odd number of digits"),
    (("local_name",), "local_name takes one name"),
    (("local_name", "n" * 30), "local_name is UTF-8 text of at most 29 bytes"),
    (("local_name", "\udcff"), "local_name is UTF-8 text of at most 29 bytes"),
])
def test_advertise_set_refusals_change_nothing(bluez, start, words, message):
    board = start(SENSOR)
    assert command(board, "advertise", "on") == "advertise success"
    before = bluez.advertisements()[0][3]
    status, out, err = board.api("-j", "advertise-set", *words)
    assert status == 10, out + err  # parameter invalid
    messages = [json.loads(line)["message"] for line in err.splitlines()]
    assert any(message in m for m in messages), err
    assert bluez.advertisements()[0][3] == before


def test_bluez_restart_brings_back_tree_values_and_advertisement(bus, bluez, start):
    board = start(SENSOR)
    assert command(board, "gatt-service") == "gatt-service success"
    assert command(board, "advertise", "on") == "advertise success"
    assert board.api("-j", "ble-service-write", "2a6e", "0x7f7f")[0] == 0
    assert board.api("advertise-set", "local_name", "after")[0] == 0
    start_line = board.line_index()
    old = bluez.unique_name
    bluez.proc.kill()
    board.wait_line(r"^%s gave up org.bluez" % re.escape(old), start=start_line)
    returned = harness.FakeBluez(bus)
    try:
        returned.add_adapter("hci0", Address="AA:BB:CC:DD:EE:FF", Alias="board-alias")
        end = time.monotonic() + 10
        while (not returned.applications() or not returned.advertisements()) and \
                time.monotonic() < end:
            time.sleep(0.05)
        objects = returned.applications()[0][3]
        assert bytes(objects[S1 + "/characteristic1"][CHAR]["Value"]) == b"\x7f\x7f"
        assert objects[S2][SERVICE_IFACE]["UUID"] == sig("180a")
        props = returned.advertisements()[0][3]
        assert props["LocalName"] == "after"
        assert props["ServiceUUIDs"] == [sig("181a")]
    finally:
        returned.stop()


# ----- concurrency -----

@pytest.mark.stress  # also run under ThreadSanitizer by scripts/test.sh
def test_remote_reads_never_see_a_value_mid_change(bluez, long_board):
    """notify-send (command thread) replaces the value whole while remote reads (main loop)
    and advertise-set run: every read gives one whole value that was sent, never a mix."""
    assert remote(bluez, C1, "StartNotify")[0] == ""
    assert command(long_board, "advertise", "on") == "advertise success"
    values = [bytes([n]) * (10 + 7 * n) for n in range(1, 20)]
    allowed = set(values) | {LONG}
    seconds = float(os.environ.get("HALYARD_STRESS_SECONDS", "3"))
    stop = time.monotonic() + seconds
    errors = []

    def sender():
        n = 0
        while time.monotonic() < stop:
            value = values[n % len(values)]
            status, _, _, err = long_board.api_json("notify-send", "2a6e", "0x" + value.hex())
            if status != 0:
                errors.append(err)
            if n % 5 == 0:
                long_board.api("advertise-set", "local_name", "b%d" % n)
            n += 1

    thread = threading.Thread(target=sender)
    thread.start()
    reads = 0
    try:
        while time.monotonic() < stop:
            value = read(bluez, C1)
            assert value in allowed, value.hex()
            reads += 1
    finally:
        thread.join()
    assert not errors, errors
    assert reads > 0


# ----- primary and secondary services -----

def test_primary_false_is_exported_as_a_secondary_service(bluez, files, start):
    """The file's "primary" reaches BlueZ as it is written, false as well as true; a service
    that does not say is primary."""
    path = files("secondary.json", {"services": [
        {"uuid": "181a", "primary": False, "characteristics": [GOOD]},
        {"uuid": "180f", "primary": True, "characteristics": [dict(GOOD, uuid="2a19")]},
        {"uuid": "180a", "characteristics": [dict(GOOD, uuid="2a29")]},
    ]})
    status, out, err = check(path)
    assert (status, err) == (0, "")
    assert [line for line in out.splitlines() if line.startswith("service ")] == [
        "service %s" % sig("181a"), "service %s (primary)" % sig("180f"),
        "service %s (primary)" % sig("180a")]
    board = start(path)
    assert command(board, "gatt-service") == "gatt-service success"
    services = {props[SERVICE_IFACE]["UUID"]: props[SERVICE_IFACE]["Primary"]
                for props in registered_tree(bluez).values() if SERVICE_IFACE in props}
    assert services == {sig("181a"): False, sig("180f"): True, sig("180a"): True}
