"""Clients that send a request and never read its reply: however many there are, the other
commands on both sockets are answered at once, and each stalled connection is closed after its
own 3 s."""
import re
import select
import threading
import time

import pytest

ADDRESS = "AA:BB:CC:DD:EE:01"
VALUE_UUID = "00002a19-0000-1000-8000-00805f9b34fb"
# The time one stalled client may make its writer wait (REPLY_STALL_MS).
STALL_S = 3.0
# A command on a daemon with stalled readers is answered well within what one stalled reader
# used to cost; an ordinary answer takes some tens of milliseconds, a loaded machine's jitter
# some hundreds.
ANSWER_BOUND_S = 1.5

# Not marked stress: its bounds are the release build's answer times, which ThreadSanitizer's
# slowdown does not keep; the writer's threads run under it in the unit tests.


def start_with_large_replies(bluez, daemon, reader):
    """A daemon whose reply to `reader` is far larger than a connection's socket holds (some
    200 KiB): a listing of 200 devices of long names, or a read of a 160 KiB value (sent as
    320 KiB of hex)."""
    adapter = bluez.add_adapter("hci0", Powered=True)
    if reader == "list-devices":
        for index in range(200):
            bluez.add_device(adapter, "AA:BB:CC:00:%02X:%02X" % (index // 256, index % 256),
                             alias="x" * 2000)
    else:
        device = bluez.add_device(adapter, ADDRESS, connected=True)
        bluez.add_characteristic(bluez.add_service(device), uuid=VALUE_UUID, flags=("read",),
                                 value=bytes(range(256)) * 640)
    halyard = daemon()
    for interfaces in bluez.managed_objects().values():
        if "org.bluez.Device1" in interfaces:
            halyard.wait_line(r"^Device %s " % re.escape(interfaces["org.bluez.Device1"]["Address"]))
    return halyard


REQUESTS = {
    # Reads the daemon's copy: no turn, but a command's place while it runs.
    "list-devices": b"v=1 cmd=list-devices\n",
    # Takes the device's turn and reads through BlueZ.
    "ble-read": b"v=1 cmd=ble-read device=%s arg=%s\n" % (ADDRESS.encode(), VALUE_UUID.encode()),
}


def stall(halyard, reader, count):
    """`count` connections that send `reader`'s request and never read; returns them once every
    reply has begun (a reply that waited for another's stall would begin 3 s after it)."""
    stalled = []
    for _ in range(count):
        stalled.append(halyard.api_connect(timeout=60))
        stalled[-1].sendall(REQUESTS[reader])
    waiting, deadline = set(stalled), time.monotonic() + 10
    while waiting and time.monotonic() < deadline:
        waiting -= set(select.select(list(waiting), [], [], deadline - time.monotonic())[0])
    assert not waiting, "%d of %d replies did not begin" % (len(waiting), count)
    time.sleep(0.3)  # the last reply fills its socket
    return stalled


def timed(call):
    began = time.monotonic()
    outcome = call()
    return outcome, time.monotonic() - began


def answers_on_both_sockets(halyard):
    """`skiff power on` (the command socket), `skiff -j power on` and a listing that is read
    (the scripting socket), all at once: (their outcomes, how long each took)."""
    answers = {}
    runs = {
        "command socket": lambda: halyard.skiff("power", "on", timeout=90)[1].splitlines()[-1],
        "scripting socket": lambda: halyard.api_json("power", "on", timeout=90)[2]["result"],
        "listing": lambda: halyard.api_json("list-devices", timeout=90)[2]["result"],
    }
    threads = [threading.Thread(target=lambda name=name, run=run: answers.__setitem__(name, timed(run)))
               for name, run in runs.items()]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return answers


def closed_within(sockets, seconds):
    """True when the daemon has closed every socket in time, while nothing was read (reading
    would make room for the rest); then each holds the start of its reply and no result."""
    deadline = time.monotonic() + seconds
    for sock in sockets:
        hangup = select.poll()
        hangup.register(sock, select.POLLHUP)
        left_ms = max(0, int((deadline - time.monotonic()) * 1000))
        if not any(events & select.POLLHUP for _, events in hangup.poll(left_ms)):
            return False
    for sock in sockets:
        received = b""
        while chunk := sock.recv(1 << 20):
            received += chunk
        assert received and not re.search(rb"^result ", received, re.M)
    return True


@pytest.mark.parametrize("reader", ["ble-read", "list-devices"])
@pytest.mark.parametrize("count", [1, 4, 15])
def test_commands_on_both_sockets_are_answered_at_once_beside_stalled_readers(
        bluez, daemon, reader, count):
    halyard = start_with_large_replies(bluez, daemon, reader)
    stalled = stall(halyard, reader, count)
    stalled_at = time.monotonic()
    try:
        answers = answers_on_both_sockets(halyard)
        assert answers["command socket"][0] == "[get 14 bytes:] power success"
        assert answers["scripting socket"][0] == answers["listing"][0] == "success"
        took = {name: round(seconds, 2) for name, (_, seconds) in answers.items()}
        assert max(took.values()) < ANSWER_BOUND_S, took
        # Each stalled reply has its own 3 s, at the same time as the others'.
        assert closed_within(stalled, STALL_S + 4), time.monotonic() - stalled_at
    finally:
        for sock in stalled:
            sock.close()
    assert len([line for line in halyard.lines()
                if line == "api: the client stopped reading its reply; its connection is closed"]) == count


def test_stalled_replies_keep_no_command_out_of_the_sixteen_places(bluez, daemon):
    halyard = start_with_large_replies(bluez, daemon, "list-devices")
    stalled = stall(halyard, "list-devices", 16)
    try:
        (status, _, result, _), took = timed(lambda: halyard.api_json("power", "on", timeout=90))
        assert (status, result["result"]) == (0, "success")
        assert took < ANSWER_BOUND_S
        # The sixteen places for the rest of a reply are taken: a seventeenth rest that does not
        # fit its socket at once is cut at once, while the others still have their time.
        late = stall(halyard, "list-devices", 1)
        assert closed_within(late, ANSWER_BOUND_S)
        assert closed_within(stalled, STALL_S + 4)
    finally:
        for sock in stalled:
            sock.close()
