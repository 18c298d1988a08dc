"""A characteristic's Value change is a notify event only while notifications are on for it;
the change that the daemon's own read causes (BlueZ stores and signals every value read) is the
read event alone. The log lines stay as they are."""
import re

import pytest

from test_events import without_time, skiffs  # noqa: F401 (skiffs is a fixture)

ADAPTER = "/org/bluez/hci0"
ADDRESS = "AA:BB:CC:DD:EE:01"
MEASUREMENT = "00002a37-0000-1000-8000-00805f9b34fb"
CHAR = "org.bluez.GattCharacteristic1"


@pytest.fixture
def board(bluez, daemon):
    bluez.add_adapter("hci0", Powered=True)
    device = bluez.add_device(ADAPTER, ADDRESS, connected=True)
    service = bluez.add_service(device, uuid="0000180d-0000-1000-8000-00805f9b34fb")
    process = daemon()
    process.char = bluez.add_characteristic(service, uuid=MEASUREMENT, flags=("read", "notify"),
                                            value=b"\x07\x07")
    process.wait_line(r"^     %s$" % MEASUREMENT)
    return process


def kinds_and_values(watcher, count):
    return [(e["kind"], e["value"]) for e in map(without_time, watcher.events(count))]


def read(board):
    status, records, result, _ = board.api_json("ble-read", MEASUREMENT)
    assert status == 0, result
    return records[0]["value"]


def test_a_read_is_no_notification(bluez, board, skiffs):
    watcher = skiffs(board, "watch", "-j", "notify", "read")
    start = board.line_index()
    # Notifications never switched on, then on and off again: a read is a read only.
    assert read(board) == "0707"
    assert board.api_json("notify", MEASUREMENT, "on")[0] == 0
    assert board.api_json("notify", MEASUREMENT, "off")[0] == 0
    bluez.set_property(board.char, CHAR, "Value", b"\x08", emit=False)
    assert read(board) == "08"
    # Notifications on: the read's own change is still the read alone, a notification a notify.
    assert board.api_json("notify", MEASUREMENT, "on")[0] == 0
    bluez.set_property(board.char, CHAR, "Value", b"\x09", emit=False)
    assert read(board) == "09"
    bluez.notify(board.char, b"\x0a")
    assert kinds_and_values(watcher, 4) == [("read", "0707"), ("read", "08"), ("read", "09"),
                                            ("notify", "0a")]
    # Off again: a value BlueZ still signals is no notification; the next read comes next.
    assert board.api_json("notify", MEASUREMENT, "off")[0] == 0
    bluez.notify(board.char, b"\x0b")
    assert read(board) == "0b"
    assert kinds_and_values(watcher, 5)[4] == ("read", "0b")
    # The log shows every value BlueZ signalled, as it always did.
    values = [line for line in board.lines()[start:] if re.match(r"^0x[0-9a-f]{2} ", line)]
    assert [v.split()[0] for v in values] == ["0x07", "0x08", "0x09", "0x0a", "0x0b", "0x0b"], values


def test_notifications_already_on_at_start_are_taken(bluez, daemon, skiffs):
    """Notifying learnt from the object list: a daemon started after `notify on` (by itself
    earlier, or another client) takes the notifications as such."""
    bluez.add_adapter("hci0", Powered=True)
    device = bluez.add_device(ADAPTER, ADDRESS, connected=True)
    service = bluez.add_service(device, uuid="0000180d-0000-1000-8000-00805f9b34fb")
    char = bluez.add_characteristic(service, uuid=MEASUREMENT, flags=("read", "notify"))
    bluez.set_property(char, CHAR, "Notifying", True)
    board = daemon()
    board.wait_line(r"^     %s$" % MEASUREMENT)
    watcher = skiffs(board, "watch", "-j", "notify")
    bluez.notify(char, b"\x01")
    assert kinds_and_values(watcher, 1) == [("notify", "01")]
