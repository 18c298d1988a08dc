"""What a scripting caller is told of a failure: every failed result carries a message with the
reason the log has; a device the daemon does not know has a status of its own (68) and a
malformed address is "parameter invalid" (10), both before any bus call; addresses are taken
without regard to case and short UUIDs in the Bluetooth base UUID."""
import re
import time

import pytest

from test_api import ADDRESS, ALERT, MEASUREMENT, OTHER, peers  # noqa: F401 (peers is a fixture)

UNKNOWN = "AA:BB:CC:DD:EE:09"


@pytest.mark.parametrize("args, status, result, message", [
    # Addresses the daemon does not list: 68, whatever the command (the -d option too).
    (("pair", UNKNOWN), 68, "unknown device", "no listed device has the address " + UNKNOWN),
    (("connect", UNKNOWN), 68, "unknown device", "no listed device has the address " + UNKNOWN),
    (("remove", UNKNOWN), 68, "unknown device", "no listed device has the address " + UNKNOWN),
    (("disconnect", UNKNOWN), 68, "unknown device", "no listed device has the address " + UNKNOWN),
    (("list-attributes", UNKNOWN), 68, "unknown device", "no listed device has the address " + UNKNOWN),
    (("-d", UNKNOWN, "ble-read", MEASUREMENT), 68, "unknown device",
     "no listed device has the address " + UNKNOWN),
    # Malformed addresses: the command's "parameter invalid"; a missing one, as every missing
    # argument, is refused with the synopsis.
    (("pair", "AA:BB"), 10, "parameter invalid", "invalid device address: AA:BB"),
    (("disconnect",), 64, "missing argument; usage: disconnect ADDRESS",
     "missing argument; usage: disconnect ADDRESS"),
    (("spp-connect", "AA:BB:CC:DD:EE:0G"), 10, "parameter invalid",
     "invalid device address: AA:BB:CC:DD:EE:0G"),
    (("-d", "kitchen\nscale", "ble-read", MEASUREMENT), 10, "parameter invalid",
     "invalid device address: kitchen\\x0ascale"),
])
def test_addresses_are_checked_before_any_bus_call(bluez, peers, args, status, result, message):
    bluez.clear_calls()
    got, records, reply, err = peers.api_json(*args)
    assert (got, records, err) == (status, [], "")
    assert reply["result"] == result and reply["message"] == message, reply
    assert ("code" in reply) == (status == 10), reply
    assert bluez.calls() == []


def test_failures_say_why_in_the_words_of_the_log(bluez, peers):
    cases = [
        (("gatt-service",), 0, None),
        (("advertise", "on"), 0, None),
        (("notify-send", ALERT, "5"), 2, "Connected client is not at notifying status"),
        (("spp-send", "/nonexistent/file"), 1, "ERROR: Unable to open print file"),
        # The reason of a failed system call, which the log has on standard error.
        (("spp-send",), 1, "ERROR: Error writing to device: Transport endpoint is not connected"),
        (("ble-write", MEASUREMENT, "0x1"), 10, "hex value with an odd number of digits"),
        (("-d", ADDRESS, "ble-read", "2a99"), 8, "No such characteristic or descriptor!"),
    ]
    for args, status, message in cases:
        got, _, reply, err = peers.api_json(*args)
        assert got == status, (args, reply)
        # A value refused is also said at once, as a message line.
        assert err in ("", '{"kind":"message","message":"%s"}\n' % message), (args, err)
        assert reply.get("message") == message, (args, reply)
    # The text rendering says it too, on standard error.
    assert peers.api("spp-send", "/nonexistent/file") == (
        1, "", "skiff: unknown error: ERROR: Unable to open print file\n")


def test_the_protocol_line_after_a_line_without_its_end_has_one_of_its_own(peers):
    start = peers.line_index()
    assert peers.api_json("spp-send", "/nonexistent/file")[0] == 1
    peers.wait_line(r"^api: spp-send 1 unknown error$", start=start)
    lines = peers.lines()[start:]
    assert "ERROR: Unable to open print file" in lines, lines


def test_addresses_without_regard_to_case_and_short_uuids(bluez, peers):
    # -d in lower case, the characteristic as 16 bits in three spellings.
    for uuid in ("2a37", "0x2A37", "00002A37"):
        status, records, reply, _ = peers.api_json("-d", OTHER.lower(), "ble-read", uuid)
        assert status == 0, reply
        assert [(r["uuid"], r["value"]) for r in records] == [(MEASUREMENT, "ff007f")]
    bluez.clear_calls()
    status, _, reply, _ = peers.api_json("connect", ADDRESS.lower())
    assert status == 0, reply
    assert [c.path for c in bluez.calls(method="Connect")] == [peers.trees[ADDRESS]["device"]]
    status, records, _, _ = peers.api_json("list-attributes", "aa:bb:cc:dd:ee:02")
    assert status == 0 and [r["kind"] for r in records] == ["service", "characteristic", "descriptor"]
    # The daemon's own characteristic by its 16 bits.
    assert peers.api_json("gatt-service")[0] == 0
    status, records, reply, _ = peers.api_json("ble-service-read", "2a06")
    assert status == 0 and records[0]["uuid"] == ALERT, reply


def test_the_command_socket_keeps_its_exact_comparisons(bluez, peers):
    # Its bytes and replies stay as they were: a lower-case address is no device it knows.
    status, out = peers.skiff("pair", UNKNOWN.lower())
    assert status == 0 and "pair unknown error" in out
    peers.wait_line(r"^failed to find device$")
    status, out = peers.skiff("ble-read", "2a37")
    assert "ble-read this gatt characteristic not fin" in out, out


def test_the_time_out_ends_the_command_and_says_the_outcome_is_unknown(bluez, peers):
    """skiff -t 1 against a WriteValue that BlueZ holds for 4 s: the daemon ends the command at
    the deadline (the turn is free at once) and says 124, outcome unknown; the write still
    lands later, which is why a script must read back rather than write again."""
    char = peers.trees[OTHER]["char"]
    bluez.stall_next("WriteValue", seconds=4)
    began = time.monotonic()
    status, _, result, err = peers.api_json("-t", "1", "-d", OTHER, "ble-write", MEASUREMENT, "0x0a0b")
    took = time.monotonic() - began
    assert status == 124 and took < 2.5, (result, err, took)
    assert result["result"] == "timed out, outcome unknown" and result["code"] == 1, result
    assert result["message"] == ("the request's time-out of 1 s passed during WriteValue: its outcome "
                                 "is unknown"), result
    # The turn is free: the next command runs while BlueZ still holds the write.
    status, records, _, _ = peers.api_json("-t", "2", "-d", OTHER, "ble-read", MEASUREMENT)
    assert status == 0 and time.monotonic() - began < 3.5
    deadline = time.monotonic() + 6
    while bytes(bluez.value(char, "org.bluez.GattCharacteristic1", "Value")) != b"\x0a\x0b":
        assert time.monotonic() < deadline, "the held write never landed"
        time.sleep(0.1)
    # In text mode too, on standard error.
    bluez.stall_next("WriteValue", seconds=3)
    status, out, err = peers.api("-t", "1", "-d", OTHER, "ble-write", MEASUREMENT, "0x0c")
    assert (status, out) == (124, "")
    assert err.startswith("skiff: timed out, outcome unknown: the request's time-out of 1 s passed during "
                          "WriteValue: its outcome is unknown (")
    assert err.endswith(": Timeout was reached)\n")


@pytest.mark.parametrize("address", [UNKNOWN, UNKNOWN.lower()])
def test_spp_connect_takes_an_address_no_listed_device_has(bluez, peers, address):
    """spp-connect reaches a peer through SDP and RFCOMM by its address alone: an address BlueZ
    does not list is no refusal (68) but an attempt, which fails here at SDP (no Bluetooth
    sockets on the test machine)."""
    start = peers.line_index()
    status, records, reply, _ = peers.api_json("spp-connect", address)
    assert (status, records, reply["result"]) == (1, [], "unknown error"), reply
    assert reply["message"] == "ERROR: Can't open Bluetooth connection", reply
    peers.wait_line(r"^ERROR: Can't open Bluetooth connection$", start=start)
    assert not [line for line in peers.lines()[start:] if "no listed device" in line]
