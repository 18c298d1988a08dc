"""Kept devices: keep/forget on the scripting socket, attempts paced by the error class and
the global bound, waits while the device, the adapter or BlueZ is missing, notifications once
the services are resolved, and the kept set across a restart of the daemon."""
import errno
import json
import os
import queue
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import pytest

import harness
from gi.repository import GLib

ADAPTER = "/org/bluez/hci0"
A1 = "AA:BB:CC:DD:EE:01"
DEVICE = "org.bluez.Device1"
HEART_RATE = "00002a37-0000-1000-8000-00805f9b34fb"
ABORT = ("org.bluez.Error.Failed", "le-connection-abort-by-local")


def dev_path(address):
    return "%s/dev_%s" % (ADAPTER, address.replace(":", "_"))


@pytest.fixture
def board(bluez, daemon):
    bluez.add_adapter("hci0", Powered=True)
    process = daemon()
    process.wait_line(r"^Controller ")
    return process


class Watch:
    """A watcher of the keep-* events (and others named), subscribed before the test acts;
    each event comes with the time this side read it."""

    def __init__(self, board, *kinds):
        self.sock = board.api_connect(timeout=30.0)
        fields = " ".join("kind=" + k for k in (kinds or ("keep-*",)))
        self.sock.sendall(("v=1 cmd=watch %s\n" % fields).encode())
        self.sock.settimeout(None)
        self.stream = self.sock.makefile("rb")
        assert self.stream.readline().startswith(b"ready ")
        self.records = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.stream:
            tag, payload = line.rstrip(b"\n").split(b" ", 1)
            assert tag == b"event", (tag, payload)
            record = json.loads(payload)
            record["at"] = time.monotonic()
            self.records.put(record)

    def next(self, timeout=10.0):
        try:
            return self.records.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no event within %.1f s" % timeout) from None

    def until(self, kind, timeout=10.0, **fields):
        """The events up to and including the first of `kind` with those fields."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            record = self.next(max(0.1, deadline - time.monotonic()))
            seen.append(record)
            if record["kind"] == kind and all(record.get(k) == v for k, v in fields.items()):
                return seen

    def nothing_for(self, seconds):
        try:
            record = self.records.get(timeout=seconds)
        except queue.Empty:
            return True
        raise AssertionError("unexpected event: %r" % record)

    def drain(self, quiet=0.3):
        out = []
        while True:
            try:
                out.append(self.records.get(timeout=quiet))
            except queue.Empty:
                return out


def api_ok(board, *args):
    status, records, result, err = board.api_json(*args)
    assert status == 0, (result, err)
    return records


def keep(board, *args):
    return api_ok(board, "keep", *args)


def connects(bluez, path):
    return [c for c in bluez.calls(method="Connect") if c.path == path]


def drop(bluez, path):
    """The link is lost: BlueZ reports the services gone, then the connection."""
    bluez.set_property(path, DEVICE, "ServicesResolved", False)
    bluez.set_property(path, DEVICE, "Connected", False)


def gaps(records):
    return [b["at"] - a["at"] for a, b in zip(records, records[1:])]


def test_a_peer_that_refuses_four_times_is_connected_on_the_fifth(bluez, board):
    path = bluez.add_device(ADAPTER, A1)
    assert keep(board, A1) == [{"kind": "kept", "address": A1, "notify": [], "scan": False, "known": True}]
    board.wait_line(r"^keep: %s connected after 1 attempt" % A1)
    bluez.fail_next("Connect", *ABORT, path=path, count=4)
    bluez.clear_calls()
    watch = Watch(board)
    start = board.line_index()
    drop(bluez, path)
    seen = watch.until("keep-connected")
    attempts = [r for r in seen if r["kind"] == "keep-attempt"]
    assert [r["attempt"] for r in attempts] == [1, 2, 3, 4, 5]
    # The first attempt has no error before it; each later one names its predecessor's.
    assert (attempts[0]["error"], attempts[0]["message"], attempts[0]["class"]) == (None, None, None)
    for record in attempts[1:]:
        assert (record["error"], record["message"], record["class"]) == ABORT + ("transient",)
    assert [r["next_in_ms"] for r in attempts] == [250, 500, 1000, 2000, 4000]
    # The spacing doubles from a quarter second: 0.25, 0.5, 1, 2.
    for gap, spacing in zip(gaps(attempts), (0.25, 0.5, 1.0, 2.0)):
        assert spacing - 0.02 <= gap <= spacing + 0.4, gaps(attempts)
    connected = seen[-1]
    assert connected["address"] == A1 and connected["path"] == path and connected["attempts"] == 5
    assert 3500 <= connected["since_loss_ms"] <= 6000
    assert len(connects(bluez, path)) == 5
    assert bluez.value(path, DEVICE, "Connected") is True
    board.wait_line(r"^keep: %s connected after 5 attempt\(s\), \d+\.\d s after the loss$" % A1, start=start)


def test_a_device_never_seen_connected_was_not_lost(bluez, board):
    """No time since a loss for a device this daemon never saw connected: null, not the time
    since it was kept."""
    path = bluez.add_device(ADAPTER, A1)
    bluez.fail_next("Connect", *ABORT, path=path, count=1)
    watch = Watch(board)
    start = board.line_index()
    keep(board, A1)
    connected = watch.until("keep-connected")[-1]
    assert connected["attempts"] == 2 and connected["since_loss_ms"] is None, connected
    line = board.wait_line(r"^keep: %s connected after 2 attempt\(s\)" % A1, start=start)
    assert line == "keep: %s connected after 2 attempt(s)" % A1


@pytest.mark.parametrize("error, message, spacing", [
    ("org.bluez.Error.Failed", "le-connection-abort-by-local", 0.25),
    ("org.bluez.Error.Failed", "br-connection-canceled", 0.25),
    ("org.bluez.Error.InProgress", "Operation already in progress", 0.25),
    ("org.freedesktop.DBus.Error.NoReply", "Did not receive a reply", 0.25),
    ("org.bluez.Error.Failed", "Input/output error", 1.0),
    ("org.bluez.Error.AuthenticationFailed", "Authentication Failed", 1.0),
    # Not ready while the adapter reads as powered: a pause, not a wait.
    ("org.bluez.Error.NotReady", "Resource Not Ready", 1.0),
])
def test_the_first_pause_follows_the_error_class(bluez, board, error, message, spacing):
    path = bluez.add_device(ADAPTER, A1)
    bluez.fail_next("Connect", error, message, path=path, count=2)
    watch = Watch(board)
    keep(board, A1)
    attempts = [r for r in watch.until("keep-connected", timeout=15) if r["kind"] == "keep-attempt"]
    assert len(attempts) == 3
    first, second = gaps(attempts)
    assert spacing - 0.02 <= first <= spacing + 0.4
    assert 2 * spacing - 0.02 <= second <= 2 * spacing + 0.4
    assert attempts[1]["error"] == error and attempts[1]["message"] == message


def test_a_device_bluez_does_not_have_is_waited_for_until_it_is_seen(bluez, board):
    path = bluez.add_device(ADAPTER, A1)
    # Removed under the daemon's feet: the first attempt learns it is gone.
    bluez.fail_next("Connect", "org.freedesktop.DBus.Error.UnknownObject", "Unknown object", path=path)
    watch = Watch(board)
    keep(board, A1)
    assert watch.next()["attempt"] == 1
    board.wait_line(r"^keep: %s not connected \(attempt 1\): org.freedesktop.DBus.Error.UnknownObject: "
                    r"Unknown object; waiting for it to be seen again$" % A1)
    assert watch.nothing_for(1.5)
    assert len(connects(bluez, path)) == 1
    assert bluez.calls(method="StartDiscovery") == []  # no scan unless asked for
    bluez.remove(path)
    bluez.add_device(ADAPTER, A1)
    seen = watch.until("keep-connected")
    assert [r["attempt"] for r in seen if r["kind"] == "keep-attempt"] == [2]
    assert seen[-1]["attempts"] == 2


def test_keeping_a_connected_device_only_starts_its_notifications(bluez, board):
    path = bluez.add_device(ADAPTER, A1, Connected=True)
    char = characteristic(bluez, path)
    board.sync_main_loop()
    watch = Watch(board)
    start = board.line_index()
    keep(board, A1, "--notify", HEART_RATE)
    board.wait_line(r"^keep: %s notifies %s$" % (A1, HEART_RATE), start=start)
    assert watch.nothing_for(1.0)  # no attempt, and no reconnection to tell of
    assert bluez.calls(method="Connect") == []
    assert [c.path for c in bluez.calls(method="StartNotify")] == [char]
    assert not [line for line in board.lines()[start:] if "has no characteristic" in line]
    # No event will tell of this connection: a wait for it ends at once with the current state.
    status, out, err = board.api("wait", "-j", "-t", "5", "keep-connected", A1)
    record = json.loads(out)
    assert status == 0 and {k: record[k] for k in ("kind", "address", "path", "attempts", "current")} == {
        "kind": "keep-connected", "address": A1, "path": path, "attempts": 0, "current": True}, (out, err)
    # A device that is not kept has no such state.
    other = bluez.add_device(ADAPTER, "AA:BB:CC:DD:EE:02", Connected=True)
    status, out, err = board.api("wait", "-j", "-t", "1", "keep-connected", "AA:BB:CC:DD:EE:02")
    assert status == 124 and out == "" and other


def test_without_an_object_list_the_device_waits_to_be_announced(bluez, board):
    path = bluez.add_device(ADAPTER, A1)
    bluez.fail_next("GetManagedObjects", "org.bluez.Error.Failed", "busy", path="/")
    watch = Watch(board)
    keep(board, A1)
    board.wait_line(r"^keep: no object list from org.bluez: busy$")
    assert watch.nothing_for(1.0)
    bluez.announce(path)
    assert watch.until("keep-connected")[-1]["attempts"] == 1


def test_vanishing_and_returning(bluez, board):
    path = bluez.add_device(ADAPTER, A1)
    keep(board, A1)
    board.wait_line(r"^keep: %s connected after 1 attempt" % A1)
    watch = Watch(board)
    bluez.remove(path)
    board.wait_line(r"^keep: %s is gone from org.bluez: waiting for it to be seen again$" % A1)
    assert watch.nothing_for(1.5)
    bluez.clear_calls()
    start = time.monotonic()
    bluez.add_device(ADAPTER, A1)
    seen = watch.until("keep-connected")
    assert time.monotonic() - start < 1.0
    assert [r["kind"] for r in seen] == ["keep-attempt", "keep-connected"]
    assert len(connects(bluez, path)) == 1


def test_scan_is_started_only_when_asked_and_stopped_once_the_device_is_seen(bluez, board):
    watch = Watch(board)
    keep(board, A1, "--scan")
    board.wait_line(r"^keep: discovery started to find kept devices$")
    assert [c.path for c in bluez.calls(method="StartDiscovery")] == [ADAPTER]
    assert bluez.value(ADAPTER, "org.bluez.Adapter1", "Discovering") is True
    bluez.add_device(ADAPTER, A1)
    watch.until("keep-connected")
    board.wait_line(r"^keep: discovery stopped: every kept device is seen$")
    deadline = time.monotonic() + 5
    while bluez.value(ADAPTER, "org.bluez.Adapter1", "Discovering"):
        assert time.monotonic() < deadline
        time.sleep(0.05)


def test_no_attempts_while_the_adapter_is_off(bluez, board):
    path = bluez.add_device(ADAPTER, A1)
    bluez.set_property(ADAPTER, "org.bluez.Adapter1", "Powered", False)
    board.sync_main_loop()
    watch = Watch(board)
    keep(board, A1)
    assert watch.nothing_for(1.5)
    assert connects(bluez, path) == []
    assert api_ok(board, "power", "on") == []
    seen = watch.until("keep-connected")
    assert seen[-1]["attempts"] == 1


@pytest.mark.stress  # command threads and the main loop share the kept set and the table
def test_forget_stops_the_attempts(bluez, board):
    path = bluez.add_device(ADAPTER, A1)
    bluez.fail_next("Connect", *ABORT, path=path, count=1000)
    watch = Watch(board)
    keep(board, A1)
    watch.until("keep-attempt", attempt=3)
    status, _, result, err = board.api_json("forget", A1)
    assert status == 0, result
    calls = len(connects(bluez, path))
    assert watch.nothing_for(2.5)
    assert len(connects(bluez, path)) == calls
    adapter = api_ok(board, "show")[0]
    assert adapter["kept"] == []
    device = api_ok(board, "list-devices")[0]
    assert device["address"] == A1 and device["kept"] is False
    status, _, result, err = board.api_json("forget", A1)
    assert status == 10 and json.loads(err)["message"] == "%s is not kept" % A1


def test_forget_while_an_attempt_waits_for_bluez(bluez, board):
    """A Connect that BlueZ answers late holds neither the commands nor the main loop; forget
    drops it, and keeping the device again starts afresh."""
    path = bluez.add_device(ADAPTER, A1)
    bluez.stall_next("Connect", seconds=20, path=path)
    watch = Watch(board)
    keep(board, A1)
    assert watch.next()["attempt"] == 1
    start = time.monotonic()
    assert api_ok(board, "show")[0]["kept"] == [A1]  # commands go on meanwhile
    board.sync_main_loop()  # and so does the main loop
    status, _, _, _ = board.api_json("forget", A1)
    assert status == 0 and time.monotonic() - start < 3
    keep(board, A1)
    seen = watch.until("keep-connected")
    assert [r["attempt"] for r in seen if r["kind"] == "keep-attempt"] == [1]
    assert len(connects(bluez, path)) == 2


@pytest.mark.stress  # command threads and the main loop share the kept set and the table
def test_keep_shows_in_show_and_device_records(bluez, board):
    bluez.add_device(ADAPTER, A1)
    bluez.add_device(ADAPTER, "AA:BB:CC:DD:EE:02")
    assert keep(board, A1.lower(), "--notify", "2a37", "--notify", HEART_RATE.upper(), "--scan") == [
        {"kind": "kept", "address": A1, "notify": [HEART_RATE], "scan": True, "known": True}]
    assert api_ok(board, "show")[0]["kept"] == [A1]
    kept = {r["address"]: r["kept"] for r in api_ok(board, "list-devices")}
    assert kept == {A1: True, "AA:BB:CC:DD:EE:02": False}
    # Text form too.
    status, out, err = board.api("show")
    assert status == 0 and " kept=%s " % A1 in out


@pytest.mark.parametrize("args, message", [
    (("AA:BB:CC:DD:EE",), "not a device address: AA:BB:CC:DD:EE"),
    (("AA:BB:CC:DD:EE:0G",), "not a device address: AA:BB:CC:DD:EE:0G"),
    ((A1, "--notify"), "--notify needs a UUID"),
    ((A1, "--notify", "2a3"), "--notify needs a UUID"),
    ((A1, "--notify", "00002a37-0000-1000-8000-00805f9b34fz"), "--notify needs a UUID"),
    ((A1, "--later"), "unknown option of keep: --later"),
])
def test_keep_refuses_malformed_arguments(bluez, board, args, message):
    status, records, result, err = board.api_json("keep", *args)
    assert (status, records, result["result"]) == (10, [], "parameter invalid")
    assert json.loads(err) == {"kind": "message", "message": message}
    assert api_ok(board, "show")[0]["kept"] == []


def characteristic(bluez, path, name="service1"):
    service = bluez.add_service(path, name=name)
    return bluez.add_characteristic(service, uuid=HEART_RATE, flags=("read", "notify"))


def test_notifications_wait_for_resolved_services_and_come_back_after_a_drop(bluez, board):
    path = bluez.add_device(ADAPTER, A1)
    char = characteristic(bluez, path)
    bluez.connect_resolves(path, 1.0)
    watch = Watch(board, "keep-*", "notify-state", "notify")
    keep(board, A1, "--notify", "2a37")
    seen = watch.until("notify-state", notifying=True)
    connected = next(r for r in seen if r["kind"] == "keep-connected")
    # StartNotify only once BlueZ says the services are resolved, a second after the connection.
    assert seen[-1]["at"] - connected["at"] >= 0.9
    assert [c.path for c in bluez.calls(method="StartNotify")] == [char]
    bluez.notify(char, b"\x01\x02")
    assert watch.until("notify")[-1]["value"] == "0102"

    # The link drops: BlueZ ends the notifications; after the reconnection they are enabled again.
    bluez.clear_calls()
    bluez.set_property(char, "org.bluez.GattCharacteristic1", "Notifying", False)
    drop(bluez, path)
    seen = watch.until("notify-state", notifying=True)
    assert [r["kind"] for r in seen if r["kind"].startswith("keep-")] == ["keep-attempt", "keep-connected"]
    assert [c.path for c in bluez.calls(method="StartNotify")] == [char]
    waiter = threading.Thread(target=lambda: bluez.notify(char, b"\x03"))
    status = {}

    def wait():
        status["wait"] = board.api("wait", "-j", "-t", "10", "-r", "/tmp/ready", "notify", "address=" + A1)

    thread = threading.Thread(target=wait)
    thread.start()
    deadline = time.monotonic() + 10
    while not os.path.exists(board.tmp_path("ready")):
        assert time.monotonic() < deadline
        time.sleep(0.02)
    waiter.start()
    thread.join(15)
    waiter.join(5)
    code, out, err = status["wait"]
    assert code == 0 and json.loads(out.splitlines()[0])["value"] == "03", (out, err)


def test_characteristic_objects_that_come_after_the_resolution(bluez, board):
    path = bluez.add_device(ADAPTER, A1)
    bluez.connect_resolves(path, 0)
    keep(board, A1, "--notify", HEART_RATE)
    board.wait_line(r"^keep: %s has no characteristic %s yet$" % (A1, HEART_RATE))
    char = characteristic(bluez, path)
    board.wait_line(r"^keep: %s notifies %s$" % (A1, HEART_RATE))
    assert [c.path for c in bluez.calls(method="StartNotify")] == [char]


def test_bluez_restarting(bus, bluez, board):
    path = bluez.add_device(ADAPTER, A1)
    characteristic(bluez, path)
    keep(board, A1, "--notify", HEART_RATE)
    board.wait_line(r"^keep: %s notifies %s$" % (A1, HEART_RATE))
    start = board.line_index()
    bluez.proc.kill()
    board.wait_line(r"gave up org.bluez", start=start)
    returned = harness.FakeBluez(bus)
    try:
        board.fake = returned
        returned.add_adapter("hci0", Powered=True)
        new_path = returned.add_device(ADAPTER, A1)
        char = characteristic(returned, new_path)
        board.wait_line(r"^keep: %s connected after 1 attempt" % A1, start=start)
        board.wait_line(r"^keep: %s notifies %s$" % (A1, HEART_RATE), start=start)
        assert [c.path for c in returned.calls(method="Connect")] == [new_path]
        assert [c.path for c in returned.calls(method="StartNotify")] == [char]
    finally:
        returned.stop()


def proc_counts(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return cpu, len(os.listdir("/proc/%d/fd" % pid)), len(os.listdir("/proc/%d/task" % pid))


def test_eight_dropped_at_once_stay_within_the_bounds(bluez, board):
    addresses = ["AA:BB:CC:DD:EE:%02X" % n for n in range(1, 9)]
    paths = [bluez.add_device(ADAPTER, a) for a in addresses]
    for address in addresses:
        keep(board, address)
    for address in addresses:
        board.wait_line(r"^keep: %s connected after 1 attempt" % address)
    watch = Watch(board)
    for path in paths:
        bluez.fail_next("Connect", *ABORT, path=path, count=1000)
    bluez.clear_calls()
    cpu0, fds0, threads0 = proc_counts(board.pid)
    for path in paths:
        drop(bluez, path)
    window = 6.0
    time.sleep(window)
    cpu1, fds1, threads1 = proc_counts(board.pid)
    calls = bluez.calls(method="Connect")
    # The spacing of each device (0, 0.25, 0.75, 1.75, 3.75 s) gives five attempts in six
    # seconds; all of them together never more than eight in one second.
    per_device = {p: len([c for c in calls if c.path == p]) for p in paths}
    assert all(4 <= n <= 5 for n in per_device.values()), per_device
    events = watch.drain()
    times = sorted(r["at"] for r in events if r["kind"] == "keep-attempt")
    assert len(times) == len(calls)
    for i in range(len(times) - 8):
        assert times[i + 8] - times[i] >= 0.9, times
    print("eight dropped: %d attempts in %.0f s (%r per device), %.3f s of CPU" %
          (len(calls), window, sorted(per_device.values()), cpu1 - cpu0))
    assert cpu1 - cpu0 < 0.5, "the daemon used %.2f s of CPU" % (cpu1 - cpu0)
    assert (fds1, threads1) == (fds0, threads0)


@pytest.fixture
def state_dir():
    path = tempfile.mkdtemp(prefix="halyard-state-", dir="/var/tmp")
    yield path
    shutil.rmtree(path, ignore_errors=True)


def test_the_kept_set_survives_a_restart(bluez, daemon, state_dir):
    bluez.add_adapter("hci0", Powered=True)
    args = ("--state-dir", state_dir)
    first = daemon(args=args)
    first.wait_line(r"^Controller ")
    p1 = bluez.add_device(ADAPTER, A1)
    char = characteristic(bluez, p1)
    keep(first, A1, "--notify", "2a37")
    keep(first, "AA:BB:CC:DD:EE:02", "--scan")
    keep(first, A1, "--notify", HEART_RATE)  # again: replaces, not adds
    # Each change is a line of the journal.
    with open(os.path.join(state_dir, "kept.journal")) as f:
        assert [json.loads(line) for line in f] == [
            {"keep": {"address": A1, "notify": [HEART_RATE], "scan": False}},
            {"keep": {"address": "AA:BB:CC:DD:EE:02", "notify": [], "scan": True}},
            {"keep": {"address": A1, "notify": [HEART_RATE], "scan": False}}]
    assert os.listdir(state_dir) == ["kept.journal"]
    first.wait_line(r"^keep: %s notifies" % A1)
    first.stop()
    drop(bluez, p1)
    bluez.set_property(char, "org.bluez.GattCharacteristic1", "Notifying", False)
    bluez.clear_calls()

    second = daemon(args=args)
    second.wait_line(r"^keep: 2 kept device\(s\) from %s/kept.json$" % re.escape(state_dir))
    # Start-up writes the journal's changes into one file.
    with open(os.path.join(state_dir, "kept.json")) as f:
        assert json.load(f) == {"version": 1, "devices": [
            {"address": A1, "notify": [HEART_RATE], "scan": False},
            {"address": "AA:BB:CC:DD:EE:02", "notify": [], "scan": True}]}
    assert os.listdir(state_dir) == ["kept.json"]  # no journal, no temporary file
    second.wait_line(r"^keep: %s notifies %s$" % (A1, HEART_RATE))
    assert [c.path for c in bluez.calls(method="Connect")] == [p1]
    assert api_ok(second, "show")[0]["kept"] == [A1, "AA:BB:CC:DD:EE:02"]
    status, _, _, _ = second.api_json("forget", A1)
    assert status == 0
    with open(os.path.join(state_dir, "kept.journal")) as f:
        assert [json.loads(line) for line in f] == [{"forget": A1}]
    second.stop()
    third = daemon(args=args)
    third.wait_line(r"^keep: 1 kept device\(s\) from %s/kept.json$" % re.escape(state_dir))
    assert api_ok(third, "show")[0]["kept"] == ["AA:BB:CC:DD:EE:02"]


def test_a_damaged_state_file_is_put_aside(bluez, daemon, state_dir):
    bluez.add_adapter("hci0", Powered=True)
    with open(os.path.join(state_dir, "kept.json"), "w") as f:
        f.write('{"version": 1, "devices": [{"address": "AA:BB:CC:DD:EE:01"}, {"address": "nope"}]}')
    process = daemon(args=("--state-dir", state_dir))
    process.wait_line(r"^keep: %s/kept.json refused \(device 1: no valid address\): put aside as "
                      r"%s/kept.json.bad, nothing kept$" % (re.escape(state_dir), re.escape(state_dir)))
    assert api_ok(process, "show")[0]["kept"] == []
    assert sorted(os.listdir(state_dir)) == ["kept.json.bad"]


@pytest.mark.stress  # command threads and the main loop share the kept set and the table
def test_gatt_commands_wait_for_the_resolution(bluez, board):
    path = bluez.add_device(ADAPTER, A1, Connected=True, ServicesResolved=False)
    board.sync_main_loop()
    result = {}

    def read():
        result["read"] = board.api_json("-t", "10", "-d", A1, "ble-read", HEART_RATE)

    reader = threading.Thread(target=read)
    start = time.monotonic()
    reader.start()
    time.sleep(1.0)
    char = characteristic(bluez, path)
    bluez.set_property(path, DEVICE, "ServicesResolved", True)
    reader.join(15)
    status, records, outcome, err = result["read"]
    assert status == 0, (outcome, err)
    assert records[0]["path"] == char and time.monotonic() - start >= 1.0

    # Never resolved: the command gives up at its time-out with the lookup's failure. (Raw
    # protocol: skiff's own -t of the same length would end at the same moment.)
    # Its attributes from an earlier connection are still listed (BlueZ keeps a bonded device's).
    other = bluez.add_device(ADAPTER, "AA:BB:CC:DD:EE:02", Connected=True, ServicesResolved=False)
    characteristic(bluez, other)
    board.sync_main_loop()
    start = time.monotonic()
    lines = board.api_raw(b"v=1 cmd=ble-read timeout=2 device=AA:BB:CC:DD:EE:02 arg=" +
                          HEART_RATE.encode() + b"\n")
    assert lines[-1].startswith(b"result 8 ") and 1.9 <= time.monotonic() - start < 4.0, lines
    board.wait_line(r"^the services of %s were not resolved within the request's time-out$" % other)


def test_keep_of_an_address_bluez_does_not_know_says_so(bluez, board):
    status, records, result, err = board.api_json("keep", A1)
    assert status == 0, (result, err)
    assert records == [{"kind": "kept", "address": A1, "notify": [], "scan": False, "known": False}]
    assert json.loads(err) == {"kind": "message", "message": "BlueZ does not know %s: it is kept, and "
                               "connected once BlueZ sees it" % A1}
    assert api_ok(board, "show")[0]["kept"] == [A1]
    # Kept all the same: connected once BlueZ announces it.
    bluez.add_device(ADAPTER, A1)
    board.wait_line(r"^keep: %s connected after 1 attempt" % A1)


def plant_fifo(path):
    os.mkfifo(path)


def plant_zero_link(path):
    os.symlink("/dev/zero", path)


def plant_deep(path):
    with open(path, "w") as f:
        f.write('{"version": 1, "devices": [' + "[" * 200000 + "]" * 200000 + "]}")


def plant_foreign(path):
    with open(path, "w") as f:
        f.write('{"version": 1, "devices": [{"address": "%s"}]}' % A1)
    os.chown(path, 65534, 65534)


def plant_group_writable(path):
    with open(path, "w") as f:
        f.write('{"version": 1, "devices": [{"address": "%s"}]}' % A1)
    os.chmod(path, 0o664)


@pytest.mark.parametrize("name, plant, why", [
    ("kept.json", plant_fifo, "a FIFO"),
    ("kept.json", plant_zero_link, "a link"),
    ("kept.json", plant_deep, "1:42: nested deeper than 16 levels"),
    ("kept.json", plant_foreign, "owned by another user (uid 65534)"),
    ("kept.json", plant_group_writable, "writable by group or others"),
    ("kept.journal", plant_fifo, "kept.journal: a FIFO"),
    ("kept.journal", plant_zero_link, "kept.journal: a link"),
])
def test_a_planted_state_file_is_put_aside_and_start_up_goes_on(bluez, daemon, state_dir, name, plant, why):
    bluez.add_adapter("hci0", Powered=True)
    path = os.path.join(state_dir, name)
    plant(path)
    started = time.monotonic()
    process = daemon(args=("--state-dir", state_dir))
    process.wait_line(r"^keep: %s/kept.json refused \(%s\): put aside as %s/kept.json.bad, nothing kept$"
                      % (re.escape(state_dir), re.escape(why), re.escape(state_dir)))
    assert time.monotonic() - started < 5
    assert api_ok(process, "show")[0]["kept"] == []
    # Put aside as it was (a link stays a link), and the set starts afresh.
    assert os.listdir(state_dir) == [name + ".bad"]
    assert os.path.islink(path + ".bad") == (plant is plant_zero_link)
    keep(process, A1)
    assert os.path.isfile(os.path.join(state_dir, "kept.journal"))
    with open("/proc/%d/status" % process.pid) as f:
        assert int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)) < 200000


@pytest.mark.parametrize("make, why", [
    (lambda d: (os.rename(d, d + "-real"), os.symlink(d + "-real", d)), "a link"),
    (lambda d: os.chown(d, 65534, 65534), "owned by another user (uid 65534)"),
    (lambda d: os.chmod(d, 0o777), "writable by group or others"),
])
def test_a_state_directory_not_ours_is_not_used(bluez, daemon, state_dir, make, why):
    bluez.add_adapter("hci0", Powered=True)
    with open(os.path.join(state_dir, "kept.json"), "w") as f:
        f.write('{"version": 1, "devices": [{"address": "%s"}]}' % A1)
    make(state_dir)
    process = daemon(args=("--state-dir", state_dir))
    process.wait_line(r"^keep: %s refused \(%s\): nothing kept, keep and forget fail$"
                      % (re.escape(state_dir), re.escape(why)))
    assert api_ok(process, "show")[0]["kept"] == []
    status, records, result, err = process.api_json("keep", A1)
    assert (status, records) == (3, []), (result, err)
    assert json.loads(err)["message"] == "the state directory %s is not used: %s" % (state_dir, why)
    assert sorted(os.listdir(state_dir)) == ["kept.json"]  # nothing written, nothing put aside
    if os.path.islink(state_dir):
        os.unlink(state_dir)
        os.rename(state_dir + "-real", state_dir)


def test_a_state_dir_that_is_a_file_ends_the_daemon(bluez, daemon, state_dir):
    bluez.add_adapter("hci0", Powered=True)
    file = os.path.join(state_dir, "file")
    open(file, "w").close()
    process = daemon(args=("--state-dir", file), wait=False)
    assert process.wait_exit(10) == 2
    assert process.lines() == ["halyard: --state-dir %s is not a directory" % file]


def read_journal(board):
    with open(board.tmp_path("halyard-state/kept.journal")) as f:
        text = f.read()
    assert text == "" or text.endswith("\n"), "a torn line stayed: %r" % text[-80:]
    return [json.loads(line) for line in text.splitlines()]


def test_a_full_disk_under_keep_and_forget(bluez, daemon):
    """The state directory on a file system of 16 pages, filled up: the change that no longer
    fits fails with 3 and leaves no part of itself, in memory or on disk; once there is room
    again the set goes on from where it was."""
    bluez.add_adapter("hci0", Powered=True)
    board = daemon(prepare="mkdir -p /tmp/halyard-state && mount -t tmpfs -o size=64k,mode=0755 tmpfs "
                           "/tmp/halyard-state")
    board.wait_line(r"^Controller ")
    kept = ["AA:BB:CC:DD:EE:%02X" % n for n in range(20)]
    for address in kept:
        keep(board, address)
    filler = board.tmp_path("halyard-state/filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
    try:
        while os.write(fd, b"\0" * 4096) > 0:
            pass
    except OSError as error:
        assert error.errno == errno.ENOSPC
    finally:
        os.close(fd)
    # The last page of the journal still has room for some lines: keep until it has none, with
    # long lines, then with short ones, so that hardly a forget fits.
    n = 0
    for options in (("--notify", "2a37", "--notify", "2a38", "--notify", "2a39"), ()):
        refusal = None
        for n in range(n + 1, n + 200):
            address = "AA:BB:CC:DD:%02X:%02X" % (n // 256, n % 256)
            status, records, result, err = board.api_json("keep", address, *options)
            if status != 0:
                refusal = (status, json.loads(err.splitlines()[0])["message"])
                break
            kept.append(address)
        assert refusal is not None, "the disk never filled"
        assert refusal[0] == 3 and refusal[1].endswith(": No space left on device"), refusal
    assert api_ok(board, "show")[0]["kept"] == kept
    assert {e["keep"]["address"] for e in read_journal(board)} == set(kept[16:])  # since the snapshot
    # Forget, the same: what cannot be written is not done.
    forgotten = []
    for address in kept:
        status, _, result, err = board.api_json("forget", address)
        if status != 0:
            assert status == 3 and "No space left on device" in json.loads(err)["message"], (result, err)
            break
        forgotten.append(address)
    else:
        pytest.fail("every forget was written on a full disk:\n" + "\n".join(board.lines()[-40:]))
    assert api_ok(board, "show")[0]["kept"] == [a for a in kept if a not in forgotten]
    assert [e["forget"] for e in read_journal(board) if "forget" in e] == forgotten
    assert not [n for n in os.listdir(board.tmp_path("halyard-state")) if n.startswith("kept.json.")]
    # Room again: the next change is written after the last whole one.
    os.unlink(filler)
    keep(board, "AA:BB:CC:DD:EE:FF")
    entries = read_journal(board)
    assert entries[-1] == {"keep": {"address": "AA:BB:CC:DD:EE:FF", "notify": [], "scan": False}}


def test_keep_with_an_unwritable_state_directory_answers_3_and_changes_nothing(bluez, board):
    a2 = "AA:BB:CC:DD:EE:02"
    path = bluez.add_device(ADAPTER, a2)
    keep(board, A1)
    subprocess.run(["nsenter", "-t", str(board.pid), "-m", "sh", "-c",
                    "mount --bind /tmp/halyard-state /tmp/halyard-state && "
                    "mount -o remount,bind,ro /tmp/halyard-state"], check=True)
    for args in ((a2,), (A1, "--scan")):
        status, records, result, err = board.api_json("keep", *args)
        assert (status, records, result["result"]) == (3, [], "file operat error"), (result, err)
        assert json.loads(err)["message"].endswith(": Read-only file system"), err
    status, _, result, err = board.api_json("forget", A1)
    assert status == 3, (result, err)
    assert api_ok(board, "show")[0]["kept"] == [A1]
    assert {r["address"]: r["kept"] for r in api_ok(board, "list-devices")} == {a2: False}
    board.sync_main_loop()
    assert connects(bluez, path) == []  # no attempt for a device that is not kept
    assert read_journal(board) == [{"keep": {"address": A1, "notify": [], "scan": False}}]


def test_after_a_connection_a_later_loss_starts_again_at_a_quarter_second(bluez, board):
    path = bluez.add_device(ADAPTER, A1)
    bluez.fail_next("Connect", *ABORT, path=path, count=5)
    watch = Watch(board)
    keep(board, A1)
    # Five failures: the spacing has grown to 8 s.
    first = [r for r in watch.until("keep-connected", timeout=20) if r["kind"] == "keep-attempt"]
    assert first[-1]["next_in_ms"] == 8000
    bluez.fail_next("Connect", *ABORT, path=path, count=1)
    drop(bluez, path)
    seen = watch.until("keep-connected")
    attempts = [r for r in seen if r["kind"] == "keep-attempt"]
    assert [(r["attempt"], r["next_in_ms"]) for r in attempts] == [(1, 250), (2, 500)]
    # 0.25 s, not the 16 s the spacing before the connection would give.
    assert 0.23 <= gaps(attempts)[0] <= 0.65, gaps(attempts)


def test_when_more_are_due_than_the_window_allows_the_earliest_due_go_first(bluez, board):
    # Ten devices lost one after another; the window of 8 a second holds the last two back. When
    # it opens again they are due since their loss, earlier than the first eight's second
    # attempts, and go first, although their addresses sort last.
    addresses = ["AA:BB:CC:DD:EE:%02X" % n for n in range(1, 11)]
    paths = [bluez.add_device(ADAPTER, a) for a in addresses]
    for address in addresses:
        keep(board, address)
    for address in addresses:
        board.wait_line(r"^keep: %s connected after 1 attempt" % address)
    time.sleep(1.1)  # the window is empty again
    for path in paths:
        bluez.fail_next("Connect", *ABORT, path=path, count=1000)
    watch = Watch(board)
    for path in paths:
        drop(bluez, path)
    attempts = []
    while len(attempts) < 12:
        record = watch.next()
        if record["kind"] == "keep-attempt":
            attempts.append(record)
    order = [r["address"] for r in attempts]
    assert order[:8] == addresses[:8], order
    assert order[8:10] == addresses[8:], order
    assert attempts[8]["at"] - attempts[0]["at"] >= 0.9
    assert order[10:12] == addresses[:2], order  # then the first eight in their order


def test_start_notify_in_progress_counts_as_started(bluez, board):
    path = bluez.add_device(ADAPTER, A1)
    char = characteristic(bluez, path)
    bluez.fail_next("StartNotify", "org.bluez.Error.InProgress", "In Progress", path=char)
    start = board.line_index()
    keep(board, A1, "--notify", HEART_RATE)
    board.wait_line(r"^keep: %s notifies %s$" % (A1, HEART_RATE), start=start)
    # More changes of the device: each looks at its notifications again.
    for rssi in (-60, -61, -62):
        bluez.set_property(path, DEVICE, "RSSI", GLib.Variant("n", rssi))
    bluez.set_property(path, DEVICE, "ServicesResolved", True)
    board.sync_main_loop()
    assert [c.path for c in bluez.calls(method="StartNotify")] == [char]
    assert not [line for line in board.lines()[start:] if "StartNotify of" in line]


def test_a_device_returning_with_another_layout_notifies_on_its_new_paths(bluez, board):
    path = bluez.add_device(ADAPTER, A1)
    old = characteristic(bluez, path, name="service0010")
    keep(board, A1, "--notify", HEART_RATE)
    board.wait_line(r"^keep: %s notifies %s$" % (A1, HEART_RATE))
    bluez.remove(path)
    board.wait_line(r"^keep: %s is gone from org.bluez" % A1)
    bluez.clear_calls()
    start = board.line_index()
    # Back with the characteristic in another service: the old path sorts first, and is gone.
    assert bluez.add_device(ADAPTER, A1) == path
    new = characteristic(bluez, path, name="service0020")
    assert new != old
    board.wait_line(r"^keep: %s notifies %s$" % (A1, HEART_RATE), start=start)
    assert [c.path for c in bluez.calls(method="StartNotify")] == [new]


def probe_main_loop(board, stop, delays):
    """Until `stop`: the time the main loop takes to handle a signal, every 20 ms."""
    adapter = ADAPTER
    n = 0
    while not stop.is_set():
        n += 1
        marker = "'KeeperProbe': <uint32 %d>" % n
        start = board.line_index()
        sent = time.monotonic()
        board.fake.emit_properties_changed(adapter, "org.bluez.LEAdvertisingManager1",
                                           {"KeeperProbe": GLib.Variant("u", n)})
        board.wait_line(re.escape(marker), timeout=120, start=start)
        delays.append(time.monotonic() - sent)
        time.sleep(0.02)


def run_commands(board, requests, clients=4, within=30.0):
    """Each request on a connection of its own, from `clients` threads; every one must succeed,
    and all within `within` seconds (the rest are not sent)."""
    failures = []
    deadline = time.monotonic() + within

    def client(part):
        for request in part:
            if time.monotonic() > deadline:
                failures.append((request, "not sent within %.0f s" % within))
                return
            lines = board.api_raw(request, timeout=60)
            if not lines or not lines[-1].startswith(b"result 0 "):
                failures.append((request, lines))

    threads = [threading.Thread(target=client, args=(requests[i::clients],)) for i in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == [], failures[:3]


# A figure of the release build's speed: not marked stress, so it does not run under
# ThreadSanitizer, whose slowdown is no fault of the keeper's.
def test_ten_thousand_keeps_and_forgets_leave_the_main_loop_free(bluez, board):
    """Each keep and forget costs the same whatever the size of the set: 10 000 of each within
    10 s, and the main loop answers a signal within a fraction of a second throughout."""
    addresses = ["AA:BB:CC:%02X:%02X:%02X" % (n >> 16, (n >> 8) & 255, n & 255) for n in range(10000)]
    for address in addresses[::200]:  # BlueZ knows a few of them
        bluez.add_device(ADAPTER, address)
    board.sync_main_loop()
    figures = {}
    for command in ("keep", "forget"):
        stop, delays = threading.Event(), []
        prober = threading.Thread(target=probe_main_loop, args=(board, stop, delays))
        prober.start()
        start = time.monotonic()
        try:
            run_commands(board, [b"v=1 cmd=%s arg=%s\n" % (command.encode(), a.encode()) for a in addresses])
        finally:
            elapsed = time.monotonic() - start
            stop.set()
            prober.join(130)
        figures[command] = (elapsed, max(delays), sorted(delays)[len(delays) // 2], len(delays))
        if command == "keep":
            assert len(api_ok(board, "show")[0]["kept"]) == 10000
    assert api_ok(board, "show")[0]["kept"] == []
    for command, (elapsed, worst, median, probes) in figures.items():
        print("10000 %s: %.2f s; main loop: worst %.0f ms, median %.1f ms over %d probes" %
              (command, elapsed, worst * 1000, median * 1000, probes))
    for command, (elapsed, worst, median, probes) in figures.items():
        assert elapsed < 10.0, figures
        # The goal is 50 ms; a probe here also crosses the bus and two Python threads.
        assert worst < 0.25, figures


@pytest.mark.parametrize("kept", [False, True], ids=["nothing-kept", "one-kept"])
def test_start_up_lists_bluez_objects_once_and_the_keeper_takes_that_list(bluez, daemon, state_dir, kept):
    bluez.add_adapter("hci0", Powered=True)
    args = ("--state-dir", state_dir)
    p1 = bluez.add_device(ADAPTER, A1)
    if kept:
        first = daemon(args=args)
        first.wait_line(r"^Controller ")
        keep(first, A1)
        first.wait_line(r"^keep: %s connected" % A1)
        first.stop()
        drop(bluez, p1)
    bluez.clear_calls()

    board = daemon(args=args)
    board.wait_line(r"^Controller ")
    api_ok(board, "show")
    if kept:  # found in the start-up list, then connected
        board.wait_line(r"^keep: %s connected" % A1)
    time.sleep(0.5)  # a list asked for at start-up would have been answered by now
    lists = len(bluez.calls(method="GetManagedObjects"))
    assert lists == 1
    if not kept:  # the first device kept brings the one list it needs
        keep(board, A1)
        board.wait_line(r"^keep: %s connected" % A1)
        assert len(bluez.calls(method="GetManagedObjects")) == lists + 1
    assert api_ok(board, "show")[0]["kept"] == [A1]
    assert [c.path for c in bluez.calls(method="Connect")] == [p1]
