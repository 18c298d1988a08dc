"""The daemon's own peripheral as a script sees it: write events only for accepted writes, one
spelling of UUIDs in records, value-set for every subscriber, and requests held for a script."""
import json
import os
import re
import shutil
import tempfile
import threading
import time

import pytest
from gi.repository import GLib

import harness

CHAR = "org.bluez.GattCharacteristic1"
DESC = "org.bluez.GattDescriptor1"
REMOTE = "/org/bluez/hci0/dev_11_22_33_44_55_66"
BASE = "-0000-1000-8000-00805f9b34fb"
S1 = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF/service1"
C1 = S1 + "/characteristic1"
C2 = S1 + "/characteristic2"


def sig(short):
    return "0000%s%s" % (short, BASE)


@pytest.fixture
def board(bluez, daemon):
    """A daemon serving a GATT file (written where its private /tmp does not hide it), its
    tree registered."""
    directory = tempfile.mkdtemp(prefix="gatt-files-", dir=harness.BUILD_DIR)
    bluez.add_adapter("hci0", Address="AA:BB:CC:DD:EE:FF", Alias="board-alias")

    def run(*characteristics, service="181a"):
        path = os.path.join(directory, "board.json")
        with open(path, "w") as f:
            json.dump({"services": [{"uuid": service, "characteristics": list(characteristics)}]}, f)
        process = daemon(args=("--gatt-file", path))
        process.wait_line(r"^Controller ")
        status, out = process.skiff("gatt-service")
        assert status == 0 and "gatt-service success" in out, out
        return process

    yield run
    shutil.rmtree(directory)


class watcher:
    """A watch request on the scripting socket, read line by line."""

    def __init__(self, process, *kinds):
        self.sock = process.api_connect(timeout=10.0)
        fields = "".join(" kind=" + k for k in kinds)
        self.sock.sendall(("v=1 cmd=watch%s\n" % fields).encode())
        self.stream = self.sock.makefile("rb")
        assert self.stream.readline().startswith(b"ready ")

    def next(self):
        tag, payload = self.stream.readline().rstrip(b"\n").split(b" ", 1)
        assert tag == b"event"
        return json.loads(payload)

    def close(self):
        self.stream.close()
        self.sock.close()


# ----- write events -----

LONG = {"uuid": "2a6e", "flags": ["read", "write", "notify"], "value": "0x" + "11" * 10,
        "descriptors": [{"uuid": "2901", "flags": ["read", "write"], "value": "abc"}]}


@pytest.mark.parametrize("path, interface, offset, written, error, att, reason", [
    (C1, CHAR, 11, b"\x01", "org.bluez.Error.InvalidOffset", 7, "offset 11 is past the value's 10 bytes"),
    (C1, CHAR, 0, b"\x01" * 513, "org.bluez.Error.InvalidValueLength", 13, "would pass 512 bytes"),
    (C1 + "/descriptor1", DESC, 4, b"\x01", "org.bluez.Error.InvalidOffset", 7, "past the value's 3 bytes"),
], ids=["offset", "length", "descriptor-offset"])
def test_a_refused_write_is_no_server_write(bluez, board, path, interface, offset, written,
                                            error, att, reason):
    process = board(LONG)
    events = watcher(process, "server-*")
    try:
        got, _, _ = bluez.remote_call(path, interface, "WriteValue",
                                      [GLib.Variant("ay", written),
                                       bluez.read_options(REMOTE, offset)])
        assert got == error
        # An accepted write after it: the refused one must have given its own kind only.
        assert bluez.remote_write(C1, b"\x42", REMOTE)[0] == ""
        refused, accepted = events.next(), events.next()
    finally:
        events.close()
    assert refused["kind"] == "server-write-refused"
    assert (refused["path"], refused["offset"], refused["value"]) == (path, offset, written.hex())
    assert (refused["error"], refused["att_error"]) == (error, att)
    assert reason in refused["reason"]
    assert (accepted["kind"], accepted["value"]) == ("server-write", "42")


def test_demonstration_writes_still_give_server_write(bluez, daemon):
    bluez.add_adapter("hci0", Address="AA:BB:CC:DD:EE:FF")
    process = daemon()
    process.wait_line(r"^Controller ")
    assert "gatt-service success" in process.skiff("gatt-service")[1]
    events = watcher(process, "server-write*")
    try:
        assert bluez.remote_write(C1, b"\x05\x06", REMOTE)[0] == ""
        event = events.next()
    finally:
        events.close()
    assert (event["kind"], event["uuid"], event["short_uuid"], event["value"]) == (
        "server-write", sig("2a06"), "2a06", "0506")


# ----- one spelling -----

@pytest.mark.parametrize("address", ["2a6e", "0x2A6E", "181a/2a6e", sig("2a6e").upper()])
def test_value_records_carry_the_128_bit_uuid_whatever_was_typed(bluez, board, address):
    process = board(LONG)
    status, records, _, _ = process.api_json("ble-service-read", address)
    assert status == 0
    assert (records[0]["uuid"], records[0]["short_uuid"], records[0]["path"]) == (
        sig("2a6e"), "2a6e", C1)


def test_a_uuid_without_a_short_form_has_a_null_short_member(bluez, board):
    own = "f0e1d2c3-0000-4000-8000-00000000a001"
    process = board({"uuid": own.upper(), "flags": ["read", "write"], "value": "0x01"})
    events = watcher(process, "server-read")
    try:
        status, records, _, _ = process.api_json("ble-service-read", own.upper())
        event = events.next()
    finally:
        events.close()
    assert status == 0
    assert (records[0]["uuid"], records[0]["short_uuid"]) == (own, None)
    assert (event["uuid"], event["short_uuid"]) == (own, None)


# ----- value-set -----

SENSOR = {"uuid": "2a6e", "flags": ["read", "notify"], "value": "0x0000"}
ALARM = {"uuid": "2a06", "flags": ["read", "indicate"], "value": "0x00"}


def value_signals(bluez, path):
    return [bytes(s[4][1]["Value"]) for s in bluez.signals("PropertiesChanged")
            if s[1] == path and "Value" in s[4][1]]


def wait_for(predicate, what, seconds=5):
    deadline = time.monotonic() + seconds
    while not (result := predicate()):
        assert time.monotonic() < deadline, what
        time.sleep(0.02)
    return result


@pytest.mark.parametrize("characteristic, address, path, sent", [
    (SENSOR, "181a/2a6e", C1, "notification"),
    (ALARM, "2a06", C1, "indication"),
])
def test_value_set_sends_to_subscribers(bluez, board, characteristic, address, path, sent):
    process = board(characteristic)
    assert bluez.remote_call(path, CHAR, "StartNotify")[0] == ""
    events = watcher(process, "server-notification", "server-indication")
    try:
        status, records, _, _ = process.api_json("value-set", address, "0x" + "ab" * 30)
        event = events.next()
    finally:
        events.close()
    assert status == 0
    assert (records[0]["sent"], records[0]["value"], records[0]["uuid"]) == (
        sent, "ab" * 30, characteristic_uuid(characteristic))
    assert (event["kind"], event["value"]) == ("server-" + sent, "ab" * 30)
    assert wait_for(lambda: value_signals(bluez, path), "no PropertiesChanged")[-1] == b"\xab" * 30


def characteristic_uuid(characteristic):
    return sig(characteristic["uuid"])


def test_value_set_without_a_subscriber_stores_the_value(bluez, board):
    process = board(SENSOR)
    status, records, _, _ = process.api_json("value-set", "2a6e", "0x0102")
    assert status == 0 and records[0]["sent"] is None
    error, _, values = bluez.remote_read(C1, REMOTE)
    assert error == "" and bytes(values[0]) == b"\x01\x02"
    # Nothing was sent: no Value change went to BlueZ.
    time.sleep(0.2)
    assert value_signals(bluez, C1) == []
    # The command socket's notify-send keeps its refusal.
    status, out = process.skiff("notify-send", "2a6e", "0x03")
    assert "notify-send bluetooth service connected failed" in out


def test_value_set_after_unsubscribing_sends_nothing(bluez, board):
    process = board(SENSOR)
    assert bluez.remote_call(C1, CHAR, "StartNotify")[0] == ""
    assert process.api_json("value-set", "2a6e", "0x01")[2]["status"] == 0
    wait_for(lambda: value_signals(bluez, C1), "no PropertiesChanged")
    assert bluez.remote_call(C1, CHAR, "StopNotify")[0] == ""
    status, records, _, _ = process.api_json("value-set", "2a6e", "0x02")
    assert status == 0 and records[0]["sent"] is None
    time.sleep(0.2)
    assert value_signals(bluez, C1) == [b"\x01"]


def test_value_set_on_the_demonstration_service(bluez, daemon):
    bluez.add_adapter("hci0", Address="AA:BB:CC:DD:EE:FF")
    process = daemon()
    process.wait_line(r"^Controller ")
    assert "gatt-service success" in process.skiff("gatt-service")[1]
    status, records, _, _ = process.api_json("value-set", "2afa", "0x07")
    assert status == 0 and records[0]["uuid"] == sig("2afa") and records[0]["sent"] is None
    error, _, values = bluez.remote_read(C2, REMOTE)
    assert error == "" and bytes(values[0]) == b"\x07"


@pytest.mark.parametrize("words, status, message", [
    (("2a19", "0x01"), 2, "failed to find characteristic"),
    (("2901", "0x01"), 2, "failed to find characteristic"),  # a descriptor is no characteristic
    (("2a6e",), 10, "a characteristic and a value are needed"),
    (("2a6e", "0x01", "0x02"), 10, "a characteristic and a value are needed"),
    (("2a6e", "0x0"), 10, "odd number"),
    (("2a6e", "0x" + "00" * 513), 10, None),
])
def test_value_set_refusals_change_nothing(bluez, board, words, status, message):
    process = board(dict(SENSOR, descriptors=[{"uuid": "2901", "flags": ["read"], "value": "x"}]))
    got, _, result, err = process.api_json("value-set", *words)
    assert got == status, result
    if message:
        assert message in result["message"]
    error, _, values = bluez.remote_read(C1, REMOTE)
    assert bytes(values[0]) == b"\x00\x00"
