"""list-devices walking the device list again and again while the simulated BlueZ adds and
removes devices as fast as it can. Meant for the sanitizer build (HALYARD_BUILD_DIR=build-asan)."""
import re
import time

from test_btctl import ADAPTER

LISTED = re.compile(r"Device [0-9A-F:]{17} [0-9A-F-]{17} Paired: (True|False) Connected: (True|False)$")
ANNOUNCED = re.compile(r"Device [0-9A-F:]{17} [0-9A-F-]{17}$")
REPLIES = {b"list-devices success\x00", b"list-devices unknown error\x00"}


def test_listing_while_devices_come_and_go(bluez, daemon):
    bluez.add_adapter("hci0")
    process = daemon()
    process.wait_line(r"^Controller ")
    bluez.churn(ADAPTER, devices=24, steps=200000)
    replies = []
    deadline = time.monotonic() + 8
    while time.monotonic() < deadline:
        replies.append(process.request(b"list-devices", timeout=30))
    steps = bluez.churn_steps()
    assert process.proc.poll() is None
    assert set(replies) <= REPLIES, set(replies) - REPLIES
    lines = process.lines()
    assert not [l for l in lines if "Sanitizer" in l or "runtime error" in l]
    device_lines = [l[l.index("Device "):] for l in lines if "Device " in l]
    torn = [l for l in device_lines if not (LISTED.match(l) or ANNOUNCED.match(l))]
    assert torn == []
    # The walks really overlapped the churn: many listings, many changes, devices listed.
    assert len(replies) > 50 and steps > 1000
    assert sum(1 for l in device_lines if LISTED.match(l)) > 100
    print("listings %d (%d failed), churn steps %d, listed device lines %d" % (
        len(replies), replies.count(b"list-devices unknown error\x00"), steps,
        sum(1 for l in device_lines if LISTED.match(l))))
