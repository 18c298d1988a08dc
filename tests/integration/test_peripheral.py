"""The daemon's own peripheral as a script sees it: write events only for accepted writes, one
spelling of UUIDs in records, value-set for every subscriber, and requests held for a script."""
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
    events = watcher(process, "server-write", "server-write-refused")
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
    # Missing and surplus words: the command table's refusal, with the synopsis.
    (("2a6e",), 64, "missing argument; usage: value-set [SERVICE/]CHARACTERISTIC VALUE"),
    (("2a6e", "0x01", "0x02"), 64, "too many arguments; usage: value-set [SERVICE/]CHARACTERISTIC VALUE"),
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


# ----- requests held for a script -----

ASKED = {"uuid": "2a6e", "flags": ["read", "write"], "value": "0x0a0b", "read": "ask", "write": "ask",
         "descriptors": [{"uuid": "2901", "flags": ["read"], "value": "t", "read": "ask"}]}


class peer_call(threading.Thread):
    """A remote client's call through the fake BlueZ, in the background: it is held."""

    def __init__(self, bluez, path, method, args, interface=CHAR):
        super().__init__(daemon=True)
        self.bluez, self.call = bluez, (path, interface, method, args)
        self.started_at = time.monotonic()
        self.start()

    def run(self):
        self.result = self.bluez.remote_call(*self.call)
        self.elapsed = time.monotonic() - self.started_at

    def outcome(self, seconds=10):
        self.join(seconds)
        assert not self.is_alive(), "the held call was never answered"
        return self.result


def peer_read(bluez, path=C1, offset=0, interface=CHAR):
    return peer_call(bluez, path, "ReadValue", [bluez.read_options(REMOTE, offset)], interface)


def peer_write(bluez, value, path=C1, offset=0):
    return peer_call(bluez, path, "WriteValue",
                     [GLib.Variant("ay", value), bluez.read_options(REMOTE, offset)])


def reply(process, *words):
    """gatt-reply on the scripting socket: (status, result object)."""
    status, _, result, _ = process.api_json("gatt-reply", *words)
    return status, result


@pytest.fixture
def asking(board):
    process = board(ASKED)
    events = watcher(process, "server-read-request", "server-write-request", "server-request-ended",
                     "server-write")
    yield process, events
    events.close()


def test_a_held_read_is_published_and_answered_by_the_script(bluez, asking):
    process, events = asking
    call = peer_read(bluez, offset=1)
    request = events.next()
    assert request["kind"] == "server-read-request"
    assert (request["path"], request["uuid"], request["short_uuid"], request["service"]) == (
        C1, sig("2a6e"), "2a6e", sig("181a"))
    assert (request["offset"], request["mtu"], request["link"], request["device"]) == (1, 517, "LE", REMOTE)
    assert request["timeout_us"] == 5000000
    # The script gives the whole value; the peer gets it from its offset.
    assert reply(process, str(request["id"]), "0x010203")[0] == 0
    error, _, values = call.outcome()
    assert error == "" and bytes(values[0]) == b"\x02\x03"
    ended = events.next()
    assert (ended["kind"], ended["id"], ended["by"], ended["answer"]) == (
        "server-request-ended", request["id"], "reply", "value")
    # The stored value is the file's, untouched by the answer.
    assert process.api_json("ble-service-read", "2a6e")[1][0]["value"] == "0a0b"


def test_accept_answers_from_the_record(bluez, asking):
    process, events = asking
    call = peer_read(bluez, path=C1 + "/descriptor1", interface=DESC)
    request = events.next()
    assert (request["path"], request["characteristic"]) == (C1 + "/descriptor1", sig("2a6e"))
    assert reply(process, str(request["id"]), "accept")[0] == 0
    error, _, values = call.outcome()
    assert error == "" and bytes(values[0]) == b"t"


READ_REFUSALS = [
    ("not-permitted", "org.bluez.Error.NotPermitted", "", 0x02),
    ("not-authorized", "org.bluez.Error.NotAuthorized", "", 0x08),
    ("invalid-offset", "org.bluez.Error.InvalidOffset", "", 0x07),
    ("invalid-length", "org.bluez.Error.InvalidValueLength", "", 0x0d),
    ("not-supported", "org.bluez.Error.NotSupported", "", 0x06),
    ("in-progress", "org.bluez.Error.InProgress", "", 0xfe),
    ("unlikely-error", "org.bluez.Error.UnlikelyError", "", 0x0e),
    ("0x80", "org.bluez.Error.Failed", "0x80", 0x80),
    ("0x9f", "org.bluez.Error.Failed", "0x9f", 0x9f),
]


@pytest.mark.parametrize("word, name, message, att", READ_REFUSALS, ids=[r[0] for r in READ_REFUSALS])
def test_a_held_read_rejected(bluez, asking, word, name, message, att):
    process, events = asking
    call = peer_read(bluez)
    request = events.next()
    assert reply(process, str(request["id"]), "reject", word)[0] == 0
    error, got_message, _ = call.outcome()
    assert error == name
    if message:
        assert got_message == message  # BlueZ reads the application error from the message
    ended = events.next()
    assert (ended["answer"], ended["error"], ended["att_error"]) == ("reject", word, att)


@pytest.mark.parametrize("word, name, att", [
    ("not-permitted", "org.bluez.Error.NotPermitted", 0x03),  # Write Not Permitted for a write
    ("invalid-length", "org.bluez.Error.InvalidValueLength", 0x0d),
    ("not-authorized", "org.bluez.Error.NotAuthorized", 0x08),
    ("invalid-offset", "org.bluez.Error.InvalidOffset", 0x07),
    ("not-supported", "org.bluez.Error.NotSupported", 0x06),
    ("in-progress", "org.bluez.Error.InProgress", 0xfe),
    ("unlikely-error", "org.bluez.Error.UnlikelyError", 0x0e),
    ("0x85", "org.bluez.Error.Failed", 0x85),
])
def test_a_held_write_refused_changes_nothing(bluez, asking, word, name, att):
    process, events = asking
    call = peer_write(bluez, b"\x99\x98")
    request = events.next()
    assert (request["kind"], request["value"], request["type"]) == ("server-write-request", "9998", None)
    assert reply(process, str(request["id"]), "reject", word)[0] == 0
    assert call.outcome()[0] == name
    ended = events.next()
    assert (ended["kind"], ended["att_error"]) == ("server-request-ended", att)
    assert process.api_json("ble-service-read", "2a6e")[1][0]["value"] == "0a0b"


def test_a_held_write_accepted_is_stored(bluez, asking):
    process, events = asking
    call = peer_write(bluez, b"\x99\x98")
    request = events.next()
    # A value is no answer to a write: the request stays open.
    status, result = reply(process, str(request["id"]), "0x01")
    assert status == 10 and "is a write" in result["message"]
    assert reply(process, str(request["id"]), "accept")[0] == 0
    assert call.outcome()[0] == ""
    written = events.next()
    assert (written["kind"], written["value"]) == ("server-write", "9998")
    assert process.api_json("ble-service-read", "2a6e")[1][0]["value"] == "9998"


def test_a_second_answer_and_unknown_ids_get_10(bluez, asking):
    process, events = asking
    call = peer_read(bluez)
    request = events.next()
    assert reply(process, str(request["id"]), "0x01")[0] == 0
    call.outcome()
    status, result = reply(process, str(request["id"]), "0x02")
    assert status == 10
    assert result["message"] == "gatt request %d has ended: answered" % request["id"]
    status, result = reply(process, "999999", "0x02")
    assert status == 10 and result["message"] == "no gatt request 999999"
    # Bad words are refused before any request is looked at.
    for words in (("x", "0x01"), (str(request["id"]),), (str(request["id"]), "reject"),
                  (str(request["id"]), "0x01", "0x02")):
        assert reply(process, *words)[0] == 64, words


def test_a_reply_that_asks_for_progress_is_taken(bluez, asking):
    # skiff asks for progress lines whenever its standard error is a terminal.
    process, events = asking
    call = peer_read(bluez)
    request = events.next()
    line = "v=1 cmd=gatt-reply progress=1 arg=%d arg=0x07\n" % request["id"]
    assert process.api_raw(line.encode())[-1].startswith(b"result 0 ")
    assert bytes(call.outcome()[2][0]) == b"\x07"


def test_a_refusal_word_that_is_no_att_error_leaves_the_request_open(bluez, asking):
    process, events = asking
    call = peer_read(bluez)
    request = events.next()
    status, result = reply(process, str(request["id"]), "reject", "0xa0")
    assert status == 10 and "not an ATT error" in result["message"]
    assert reply(process, str(request["id"]), "reject", "0x80")[0] == 0
    assert call.outcome()[0] == "org.bluez.Error.Failed"


@pytest.mark.parametrize("fallback, expected_error, expected_value", [
    (None, "org.bluez.Error.UnlikelyError", None),
    ("not-authorized", "org.bluez.Error.NotAuthorized", None),
    ("accept", "", b"\x0a\x0b"),
])
def test_an_unanswered_read_gets_the_declared_default_at_its_deadline(bluez, board, fallback,
                                                                      expected_error, expected_value):
    entry = dict(ASKED, ask_timeout_ms=400)
    if fallback:
        entry["ask_default"] = fallback
    process = board(entry)
    events = watcher(process, "server-read-request", "server-request-ended")
    try:
        call = peer_read(bluez)
        request = events.next()
        assert request["timeout_us"] == 400000
        error, _, values = call.outcome()
        ended = events.next()
    finally:
        events.close()
    assert error == expected_error
    if expected_value is not None:
        assert bytes(values[0]) == expected_value
    assert call.elapsed >= 0.4
    assert (ended["by"], ended["why"]) == ("default", "expired")
    status, result = reply(process, str(request["id"]), "0x01")
    assert status == 10 and result["message"] == "gatt request %d has ended: expired" % request["id"]


def test_without_a_watcher_the_default_comes_at_once(bluez, board):
    process = board(dict(ASKED, ask_timeout_ms=20000))
    started = time.monotonic()
    error, _, _ = bluez.remote_read(C1, REMOTE)
    assert error == "org.bluez.Error.UnlikelyError"
    assert time.monotonic() - started < 5  # not the 20 s deadline
    assert process.wait_line(r"nobody watches server-read-request: unlikely-error")


def test_the_daemons_own_commands_are_not_held(bluez, asking):
    process, events = asking
    status, records, _, _ = process.api_json("ble-service-read", "2a6e")
    assert status == 0 and records[0]["value"] == "0a0b"
    assert process.api_json("ble-service-write", "2a6e", "0x0c")[0] == 0
    # The only event is the local write's, no request.
    event = events.next()
    assert (event["kind"], event["local"]) == ("server-write", True)


def test_gatt_reply_does_not_wait_for_the_command_turn(bluez, asking):
    process, events = asking
    # A command holds the turn in a stalled call to BlueZ while the peer's read waits.
    bluez.stall_next("StartDiscovery", seconds=8)
    stalled = threading.Thread(target=process.skiff, args=("scan", "on"), kwargs={"timeout": 20},
                               daemon=True)
    stalled.start()
    process.wait_line(r"^cmd: scan on|scan on")
    call = peer_read(bluez)
    request = events.next()
    # The turn is taken: a command waits for it in vain.
    assert process.api_json("-t", "1", "pairable", "on")[0] == 124
    started = time.monotonic()
    status, _ = reply(process, str(request["id"]), "0x55")
    assert status == 0 and time.monotonic() - started < 4
    error, _, values = call.outcome()
    assert error == "" and bytes(values[0]) == b"\x55"
    stalled.join(20)


# ----- the file's ask entries -----

def check_file(document):
    directory = tempfile.mkdtemp(prefix="gatt-files-", dir=harness.BUILD_DIR)
    try:
        path = os.path.join(directory, "ask.json")
        with open(path, "w") as f:
            json.dump({"services": [{"uuid": "181a", "characteristics": [document]}]}, f)
        done = subprocess.run([os.path.join(harness.BUILD_DIR, "halyard"), "--check-gatt-file", path],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=10)
        return done.returncode, done.stdout.decode(), done.stderr.decode()
    finally:
        shutil.rmtree(directory)


AT = "services[0].characteristics[0]"


@pytest.mark.parametrize("extra, where, reason", [
    ({"read": "maybe"}, AT + ".read", 'must be "stored" or "ask" (value "maybe")'),
    ({"write": True}, AT + ".write", "must be a string"),
    ({"read": "ask", "ask_timeout_ms": 50}, AT + ".ask_timeout_ms", "from 100 to 20000"),
    ({"read": "ask", "ask_timeout_ms": 25000}, AT + ".ask_timeout_ms", "from 100 to 20000"),
    ({"read": "ask", "ask_timeout_ms": 1.5}, AT + ".ask_timeout_ms", "whole number"),
    ({"read": "ask", "ask_default": "0xa0"}, AT + ".ask_default", "must be accept, not-permitted"),
    ({"ask_default": "accept"}, AT + ".ask_default", 'only for an attribute with "read" or "write" "ask"'),
    ({"descriptors": [{"uuid": "2901", "flags": ["read"], "read": "later"}]},
     AT + ".descriptors[0].read", '(value "later")'),
])
def test_bad_ask_entries_are_refused(extra, where, reason):
    status, out, err = check_file(dict({"uuid": "2a6e", "flags": ["read", "write"]}, **extra))
    assert status == 2 and out == ""
    (line,) = [l for l in err.splitlines() if ": " + where + ": " in l]
    assert reason in line


def test_ask_entries_are_printed_by_the_check():
    status, out, _ = check_file({"uuid": "2a6e", "flags": ["read", "write"], "read": "ask",
                                 "write": "stored", "ask_timeout_ms": 800, "ask_default": "accept"})
    assert status == 0
    assert "  characteristic %s [read, write] 0 bytes ask read (800 ms, else accept)" % sig("2a6e") \
        in out.splitlines()


# ----- indications and the peripheral's links -----

def test_an_indication_confirmed_by_bluez(bluez, board):
    process = board(ALARM)
    assert bluez.remote_call(C1, CHAR, "StartNotify")[0] == ""
    events = watcher(process, "server-indication*")
    try:
        assert process.api_json("value-set", "2a06", "0x01")[0] == 0
        assert events.next()["kind"] == "server-indication"
        assert bluez.remote_call(C1, CHAR, "Confirm")[0] == ""
        confirmed = events.next()
        # A Confirm with no indication waiting is reported too, without a time.
        assert bluez.remote_call(C1, CHAR, "Confirm")[0] == ""
        stray = events.next()
    finally:
        events.close()
    assert (confirmed["kind"], confirmed["uuid"], confirmed["service"]) == (
        "server-indication-confirmed", sig("2a06"), sig("181a"))
    assert 0 <= confirmed["elapsed_us"] < 10000000
    assert (stray["kind"], stray["elapsed_us"]) == ("server-indication-confirmed", None)


def test_an_unconfirmed_indication_is_lost_after_the_att_time_out(bluez, board):
    process = board(ALARM)
    assert bluez.remote_call(C1, CHAR, "StartNotify")[0] == ""
    events = watcher(process, "server-indication-lost", "server-indication-confirmed")
    events.sock.settimeout(45)
    try:
        started = time.monotonic()
        assert process.api_json("value-set", "2a06", "0x01")[0] == 0
        lost = events.next()
        waited = time.monotonic() - started
    finally:
        events.close()
    assert (lost["kind"], lost["uuid"]) == ("server-indication-lost", sig("2a06"))
    assert 29.5 <= waited < 40


def test_a_central_is_reported_connected_at_its_first_access_and_disconnected(bluez, board):
    device = bluez.add_device("/org/bluez/hci0", "11:22:33:44:55:66", connected=True)
    process = board(LONG)
    events = watcher(process, "server-connected", "server-disconnected")
    try:
        assert bluez.remote_read(C1, REMOTE)[0] == ""
        assert bluez.remote_write(C1, b"\x01", REMOTE)[0] == ""  # the same central: no new event
        bluez.set_property(device, "org.bluez.Device1", "Connected", False)
        connected, disconnected = events.next(), events.next()
    finally:
        events.close()
    assert (connected["kind"], connected["address"], connected["path"], connected["mtu"]) == (
        "server-connected", "11:22:33:44:55:66", REMOTE, 517)
    assert (disconnected["kind"], disconnected["address"]) == ("server-disconnected", "11:22:33:44:55:66")


# ----- the Wi-Fi provisioning example -----

EXAMPLES = os.path.join(harness.REPO, "docs", "examples")
WIFI_SSID = S1 + "/characteristic1"
WIFI_PASSPHRASE = S1 + "/characteristic2"
WIFI_STATUS = S1 + "/characteristic3"


def test_the_wifi_provisioning_example_answers_a_phone(bluez, daemon):
    bluez.add_adapter("hci0", Address="AA:BB:CC:DD:EE:FF", Alias="board-alias")
    process = daemon(args=("--gatt-file", os.path.join(EXAMPLES, "wifi-provisioning.json")))
    process.wait_line(r"^Controller ")
    assert "gatt-service success" in process.skiff("gatt-service")[1]
    assert bluez.remote_call(WIFI_STATUS, CHAR, "StartNotify")[0] == ""
    directory = tempfile.mkdtemp(prefix="wifi-", dir=harness.BUILD_DIR)
    ready, joined = os.path.join(directory, "ready"), os.path.join(directory, "joined")
    skiff = "nsenter -t %d -m %s -S %s" % (process.pid, os.path.join(harness.BUILD_DIR, "skiff"),
                                          harness.API_SOCKET)
    script = subprocess.Popen(
        [os.path.join(EXAMPLES, "wifi-provisioning.py"), "--ready", ready,
         "--apply", 'printf "%%s|%%s" "$WIFI_SSID" "$WIFI_PASSPHRASE" > %s' % joined],
        env=dict(os.environ, SKIFF=skiff))
    try:
        wait_for(lambda: os.path.exists(ready), "the script's watch is not ready", 10)
        # The passphrase before an SSID, and an SSID over 32 bytes, are refused.
        assert bluez.remote_write(WIFI_PASSPHRASE, b"correct horse", REMOTE)[0] == \
            "org.bluez.Error.NotPermitted"
        assert bluez.remote_write(WIFI_SSID, b"x" * 33, REMOTE)[0] == "org.bluez.Error.InvalidValueLength"
        assert bluez.remote_write(WIFI_SSID, b"homenet", REMOTE)[0] == ""
        assert bluez.remote_write(WIFI_PASSPHRASE, b"short", REMOTE)[0] == "org.bluez.Error.InvalidValueLength"
        assert bluez.remote_write(WIFI_PASSPHRASE, b"correct horse", REMOTE)[0] == ""
        statuses = wait_for(lambda: (s := value_signals(bluez, WIFI_STATUS)) and s[-1] == b"connected" and s,
                            "no connected status", 10)
        assert statuses == [b"ssid", b"applying", b"connected"]
        with open(joined) as f:
            assert f.read() == "homenet|correct horse"
        # The encrypt-write values stay out of the daemon's log.
        log = "\n".join(process.lines())
        assert "value: 13 bytes, not shown (an encrypted write)" in log
        assert b"correct horse".hex() not in log.replace("0x", "").replace(" ", "")
    finally:
        script.terminate()
        script.wait(10)
        shutil.rmtree(directory)
