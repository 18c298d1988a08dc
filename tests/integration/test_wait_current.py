"""A wait for a state that already holds ends at once with the current record, marked
"current": true; edge kinds and states that do not hold are waited for as before."""
import json
import time

import pytest

from test_events import without_time

ADAPTER = "/org/bluez/hci0"
ON = "AA:BB:CC:DD:EE:01"
OFF = "AA:BB:CC:DD:EE:02"
MEASUREMENT = "00002a37-0000-1000-8000-00805f9b34fb"
CHAR = "org.bluez.GattCharacteristic1"


@pytest.fixture
def board(bluez, daemon):
    bluez.add_adapter("hci0", Powered=True)
    on = bluez.add_device(ADAPTER, ON, connected=True)
    bluez.add_device(ADAPTER, OFF)
    service = bluez.add_service(on, uuid="0000180d-0000-1000-8000-00805f9b34fb")
    char = bluez.add_characteristic(service, uuid=MEASUREMENT, flags=("read", "notify"), value=b"\x07")
    bluez.set_property(char, CHAR, "Notifying", True)
    process = daemon()
    process.wait_line(r"^Device %s " % OFF)
    process.paths = {"on": on, "off": ADAPTER + "/dev_" + OFF.replace(":", "_"), "char": char}
    return process


def wait_json(board, *words, seconds=5):
    began = time.monotonic()
    status, out, err = board.api("-j", "wait", "-t", str(seconds), *words)
    return status, [json.loads(line) for line in out.splitlines()], err, time.monotonic() - began


@pytest.mark.parametrize("words, expected", [
    (("connected", ON), {"kind": "connected", "address": ON, "path": "on", "adapter": "hci0"}),
    (("disconnected", OFF.lower()), {"kind": "disconnected", "address": OFF, "path": "off", "adapter": "hci0"}),
    (("notify-state", "uuid=2a37", "notifying=true"),
     {"kind": "notify-state", "address": ON, "path": "char", "uuid": MEASUREMENT, "notifying": True}),
    (("adapter-changed", "property=Powered", "value=true"),
     {"kind": "adapter-changed", "adapter": ADAPTER, "property": "Powered", "value": True}),
])
def test_a_state_that_holds_ends_the_wait_at_once(board, words, expected):
    status, events, err, took = wait_json(board, *words)
    assert (status, err) == (0, ""), err
    assert len(events) == 1 and took < 3
    # Not a published event: no number of the event counter.
    assert events[0]["seq"] == 0
    expected = dict(expected, current=True)
    if "path" in expected:
        expected["path"] = board.paths[expected["path"]]
    assert {k: v for k, v in events[0].items() if k not in ("time", "seq")} == expected
    assert without_time(dict(events[0], seq=1))  # stamped as every event is


@pytest.mark.parametrize("words", [
    ("connected", OFF),                      # a state that does not hold
    ("notify-state", "notifying=false"),     # no characteristic has it off
    ("adapter-changed", "property=Powered", "value=false"),
    ("adapter-changed",),                    # a bare wait is for the next change of anything
    ("notify", MEASUREMENT),                 # an edge: the value held is no notification
    ("read",),
])
def test_other_waits_wait_as_before(board, words):
    status, events, err, took = wait_json(board, *words, seconds=1)
    assert (status, events) == (124, []), (events, err)
    assert took >= 1


def test_the_text_rendering_marks_the_record_current(board):
    status, out, err = board.api("wait", "-t", "5", "connected", ON)
    assert (status, err) == (0, "")
    assert out.split(" ", 1)[1] == "connected address=%s path=%s adapter=hci0 current=true\n" % (ON, board.paths["on"])


def test_a_state_reached_later_is_a_live_event(bluez, board):
    """The look at the current state comes after the subscription: a state that comes later
    is the live event, once."""
    watcher = board.api_connect(timeout=10.0)
    watcher.sendall(b"v=1 cmd=wait timeout=5 kind=connected match=%s\n" % OFF.encode())
    stream = watcher.makefile("rb")
    assert stream.readline().startswith(b"ready ")
    bluez.set_property(board.paths["off"], "org.bluez.Device1", "Connected", True)
    tag, payload = stream.readline().rstrip(b"\n").split(b" ", 1)
    assert tag == b"event"
    record = json.loads(payload)
    assert record["seq"] > 0 and "current" not in record
    assert stream.readline().startswith(b"result 0 ")
    assert stream.readline() == b""
    watcher.close()
