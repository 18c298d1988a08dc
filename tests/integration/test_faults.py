"""Faults around the daemon: the simulated BlueZ vanishes, fails everything, stalls past the bus
time-out or comes back under a new unique name; a command client leaves before its reply. In
each the daemon answers what it can, says why on its output, keeps serving, and holds no more
descriptors, threads or memory afterwards than before."""
import os
import socket
import threading
import time

import pytest

import harness

ADAPTER = "/org/bluez/hci0"
ADDR = "AA:BB:CC:00:00:01"
DEVICE = ADAPTER + "/dev_" + ADDR.replace(":", "_")
# The kernel keeps a process's RSS page-granular and GLib caches a little: allow this much.
RSS_SLACK_KB = 1024


def reply(command, text):
    return ("%s %s" % (command, text)).encode() + b"\0"


def resources(process, samples=5):
    """(descriptors, threads, RSS in kB) of the daemon process: the least of a few samples
    50 ms apart, so that a descriptor or thread that is only passing through (a connection
    being closed, a sanitizer helper) is not counted, while a leaked one always is."""
    proc = "/proc/%d" % process.pid
    taken = []
    for sample in range(samples):
        if sample:
            time.sleep(0.05)
        with open(proc + "/status") as status:
            rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
        taken.append((len(os.listdir(proc + "/fd")), len(os.listdir(proc + "/task")), rss))
    return tuple(min(values) for values in zip(*taken))


def sanitized(process):
    """True for a sanitizer build, whose allocator holds freed memory back (RSS says nothing)."""
    with open("/proc/%d/maps" % process.pid) as maps:
        return any("libasan" in line or "libtsan" in line for line in maps)


def assert_nothing_leaked(process, before, after):
    print("fds %d -> %d, threads %d -> %d, RSS %d -> %d kB" % (before[0], after[0], before[1],
                                                              after[1], before[2], after[2]))
    assert after[0] <= before[0], "descriptors %d -> %d" % (before[0], after[0])
    assert after[1] <= before[1], "threads %d -> %d" % (before[1], after[1])
    if not sanitized(process):
        assert after[2] - before[2] <= RSS_SLACK_KB, "RSS %d kB -> %d kB" % (before[2], after[2])


def measured(process, scenario, rounds):
    """Runs scenario once to warm caches up, then rounds times; returns (before, after)."""
    scenario()
    before = resources(process)
    for _ in range(rounds):
        scenario()
    return before, resources(process)


def request_in_background(process, data):
    """Sends one request from a thread; returns (thread, list that receives the reply)."""
    result = []
    thread = threading.Thread(target=lambda: result.append(process.request(data, timeout=60)))
    thread.start()
    return thread, result


def stalled_in_background(bluez, process, method, seconds, data):
    """Sends data from a thread while BlueZ holds its next `method` call for `seconds`;
    returns (thread, list that receives the reply) once that call has reached BlueZ."""
    bluez.clear_calls()  # an earlier call of the same method must not pass for this one
    bluez.stall_next(method, seconds=seconds)
    thread, result = request_in_background(process, data)
    bluez.wait_calls(method)
    return thread, result


@pytest.fixture
def running(bluez, daemon):
    bluez.add_adapter("hci0")
    bluez.add_device(ADAPTER, ADDR, alias="phone", paired=True)
    process = daemon()
    process.wait_line(r"^Controller ")
    return process


def test_bluez_vanishes_in_the_middle_of_a_command(bus, bluez, running):
    assert running.request(b"power on") == reply("power", "success")
    before = resources(running)
    thread, result = stalled_in_background(bluez, running, "Set", 30, b"power on")
    start = running.line_index()
    bluez.proc.kill()  # a crash: no reply, the bus drops the name and the pending call
    thread.join(30)
    assert result == [reply("power", "unknown error")]
    running.wait_line(r"^failed to set Powered on/off: .*(NoReply|disconnected)", start=start)

    # Nobody owns "org.bluez" now: commands fail at once, and the daemon keeps serving.
    for words, command in ((b"power off", "power"), (b"pair " + ADDR.encode(), "pair"),
                           (b"list-devices", "list-devices")):
        assert running.request(words) in (reply(command, "unknown error"),
                                          reply(command, "success")), words
    assert running.request(b"nothing") == reply("cmd not found or not input cmd, please check",
                                                "FAIL")

    # BlueZ comes back: the same adapter path works again.
    returned = harness.FakeBluez(bus)
    try:
        returned.add_adapter("hci0")
        assert running.request(b"power on") == reply("power", "success")
        assert returned.calls(method="Set")
        assert_nothing_leaked(running, before, resources(running))
    finally:
        returned.stop()


ERROR_CASES = [
    (b"power on", "power", r"^failed to set Powered on/off: GDBus.Error:org.bluez.Error.Failed"),
    (b"scan on", "scan", r"^failed to discovery: GDBus.Error:org.bluez.Error.Failed"),
    (b"pair " + ADDR.encode(), "pair", r"^failed to find device$"),
    (b"list-devices", "list-devices", r"^wrong device information$"),
    (b"gatt-service", "gatt-service", r"^failed to get address: GDBus.Error:org.bluez.Error.Failed"),
    (b"advertise on", "advertise", r"^advertise register failed: GDBus.Error:org.bluez.Error.Failed"),
    (b"list-attributes " + ADDR.encode(), "list-attributes", r"."),
]


def test_bluez_fails_every_method(bluez, running):
    bluez.fail_next("", count=1_000_000)  # every method on every object
    for request, command, line in ERROR_CASES:
        start = running.line_index()
        got = running.request(request)
        assert got.startswith(command.encode() + b" ") and got.endswith(b"\0"), got
        assert got != reply(command, "success"), request
        running.wait_line(line, start=start)

    def round_of_commands():
        for request, command, _ in ERROR_CASES:
            assert running.request(request).startswith(command.encode() + b" ")
    before, after = measured(running, round_of_commands, rounds=20)
    assert_nothing_leaked(running, before, after)

    bluez.clear_rules()
    assert running.request(b"power on") == reply("power", "success")


@pytest.mark.slow
def test_a_call_stalled_past_the_bus_time_out(bluez, running):
    """One call waits out GDBus's default time-out of 25 s; meanwhile the main loop still
    serves BlueZ's signals, and afterwards the next command is answered at once."""
    assert running.request(b"pairable on") == reply("pairable", "success")
    before = resources(running)
    thread, result = stalled_in_background(bluez, running, "Set", 40, b"power on")
    start = running.line_index()
    bluez.emit_properties_changed(ADAPTER, "org.bluez.Adapter1",
                                  {"Discoverable": harness.GLib.Variant("b", True)})
    running.wait_line(r"^changed property: Discoverable, on$", start=start)
    thread.join(40)
    assert result == [reply("power", "unknown error")]
    running.wait_line(r"^failed to set Powered on/off: .*Timeout was reached", start=start)
    began = time.monotonic()
    assert running.request(b"pairable on") == reply("pairable", "success")
    assert time.monotonic() - began < 5
    assert_nothing_leaked(running, before, resources(running))


def test_bluez_restarts_under_a_new_unique_name(bus, bluez, running):
    """The objects of the old owner are forgotten when it gives the name up; the new owner's
    are listed; what the old one still sends is ignored."""
    old_name = bluez.unique_name
    assert running.request(b"list-devices") == reply("list-devices", "success")
    before = resources(running)
    start = running.line_index()
    bluez.release_name()
    running.wait_line(r"^%s gave up org.bluez: its objects are no longer listed$" % old_name,
                      start=start)
    returned = harness.FakeBluez(bus)
    try:
        assert returned.unique_name != old_name
        returned.add_adapter("hci0")
        new_device = returned.add_device(ADAPTER, "AA:BB:CC:00:00:02", alias="tablet")
        running.wait_line(r"^Device AA:BB:CC:00:00:02 tablet$", start=start)

        # The old owner is still on the bus: what it announces or withdraws is not taken.
        bluez.add_device(ADAPTER, "AA:BB:CC:00:00:03", alias="stale")
        running.wait_line(r"^ignored InterfacesAdded from %s: not the owner of org.bluez$"
                          % old_name, start=start)
        bluez.remove(DEVICE)
        running.wait_line(r"^ignored InterfacesRemoved from %s: not the owner of org.bluez$"
                          % old_name, start=start)

        start = running.line_index()
        returned.clear_calls()
        assert running.request(b"list-devices") == reply("list-devices", "success")
        listed = [line for line in running.lines()[start:] if line.startswith("Device ")]
        assert listed == ["Device AA:BB:CC:00:00:02 tablet Paired: False Connected: False"]
        assert [c.path for c in returned.calls(method="GetAll")] == [new_device]
        assert running.request(b"pair " + ADDR.encode()) == reply("pair", "unknown error")
        running.wait_line(r"^failed to find device$", start=start)
        assert_nothing_leaked(running, before, resources(running))
    finally:
        returned.stop()


def test_client_vanishes_before_the_reply(bluez, running):
    def leave_early():
        start = running.line_index()
        bluez.stall_next("Set", seconds=0.3)
        with running.connect() as sock:
            sock.sendall(b"power on")
        # BlueZ answers after the client has gone: the reply finds a closed connection.
        running.wait_line(r"^write power success to client_fd:\d+ fail \(error:Broken pipe\)$",
                          start=start)
        assert running.request(b"pairable on") == reply("pairable", "success")

    before, after = measured(running, leave_early, rounds=10)
    assert_nothing_leaked(running, before, after)
