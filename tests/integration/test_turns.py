"""What runs beside what on the scripting protocol: reads of the daemon's copy never wait for a
command, whatever BlueZ keeps it waiting on."""
import json
import socket
import statistics
import threading
import time

import pytest

ADAPTER = "/org/bluez/hci0"
ADDR = "AA:BB:CC:00:00:01"
DEVICE = ADAPTER + "/dev_" + ADDR.replace(":", "_")

# Commands running side by side: also run under ThreadSanitizer.
pytestmark = pytest.mark.stress


def request_line(cmd, *args, device=None, timeout=None):
    fields = ["v=1", "cmd=" + cmd] + ["arg=" + a for a in args]
    if device:
        fields.append("device=" + device)
    if timeout is not None:
        fields.append("timeout=%d" % timeout)
    return (" ".join(fields) + "\n").encode()


def held_open(process, cmd, *args, **fields):
    """Sends a request on a connection of its own and leaves it open, unread."""
    sock = process.api_connect(timeout=90)
    sock.sendall(request_line(cmd, *args, **fields))
    return sock


def timed_request(process, data):
    """(seconds, reply lines) of one request from connect to the daemon's close."""
    started = time.monotonic()
    lines = process.api_raw(data, timeout=30)
    return time.monotonic() - started, lines


def timed(process, cmd, device=None):
    return timed_request(process, request_line(cmd, device=device, timeout=5))


@pytest.fixture
def board(bluez, daemon):
    bluez.add_adapter("hci0")
    bluez.add_device(ADAPTER, ADDR, alias="sensor")
    process = daemon()
    process.wait_line(r"^Controller ")
    return process


def test_reads_of_the_copy_answer_while_a_pair_stalls(bluez, board):
    bluez.clear_calls()
    bluez.stall_next("Pair", seconds=60)
    pairing = held_open(board, "pair", ADDR)
    try:
        bluez.wait_calls("Pair")
        took = {"show": [], "list-devices": [], "-d show": []}
        for _ in range(10):
            for name, (cmd, device) in (("show", ("show", None)), ("list-devices", ("list-devices", None)),
                                        ("-d show", ("show", ADDR))):
                seconds, lines = timed(board, cmd, device)
                assert lines and lines[-1].startswith(b"result 0 "), (name, lines)
                took[name].append(seconds)
        assert b'"address":"%s"' % ADDR.encode() in b"".join(timed(board, "list-devices")[1])
        for name, seconds in took.items():
            print("%s: median %.1f ms, max %.1f ms" % (name, statistics.median(seconds) * 1000,
                                                       max(seconds) * 1000))
            # Before, each waited for the pair's 60 s; the machine is shared and loaded, so a
            # single slow answer is allowed up to a second, the usual one 50 ms.
            assert statistics.median(seconds) < 0.05, (name, seconds)
            assert max(seconds) < 1.0, (name, seconds)
        # The pair was never answered meanwhile: the reads did not wait for it to end.
        pairing.setblocking(False)
        with pytest.raises(BlockingIOError):
            pairing.recv(1)
    finally:
        pairing.close()


SENSORS = ["AA:BB:CC:00:01:%02X" % n for n in range(5)]


def sensor_path(address):
    return ADAPTER + "/dev_" + address.replace(":", "_")


@pytest.fixture
def sensors(bluez, daemon):
    bluez.add_adapter("hci0")
    for address in SENSORS:
        bluez.add_device(ADAPTER, address, alias="sensor")
    process = daemon()
    process.wait_line(r"^Controller ")
    return process


def answered_in_background(process, data):
    """Sends data from a thread; returns (thread, dict that receives the lines and when)."""
    got = {}

    def run():
        got["lines"] = process.api_raw(data, timeout=60)
        got["at"] = time.monotonic()

    thread = threading.Thread(target=run)
    thread.start()
    return thread, got


def test_connects_to_five_devices_run_side_by_side(bluez, sensors):
    for address in SENSORS:
        bluez.stall_next("Connect", seconds=2.0, path=sensor_path(address))
    began = time.monotonic()
    runs = [answered_in_background(sensors, request_line("connect", address)) for address in SENSORS]
    for thread, _ in runs:
        thread.join(60)
    took = time.monotonic() - began
    print("five connects stalled 2 s each: %.2f s" % took)
    assert [got["lines"][-1].split(b" ")[:2] for _, got in runs] == [[b"result", b"0"]] * 5
    # One after another they took 10 s; side by side 2 s and the machine's delays.
    assert took < 3.0, took
    assert all(bluez.value(sensor_path(a), "org.bluez.Device1", "Connected") for a in SENSORS)


def test_commands_on_one_device_are_served_in_order(bluez, sensors):
    first, other = SENSORS[0], SENSORS[1]
    bluez.clear_calls()
    bluez.stall_next("Connect", seconds=2.0, path=sensor_path(first))
    bluez.stall_next("Set", seconds=1.0, path=sensor_path(first))
    began = time.monotonic()
    connecting, connected = answered_in_background(sensors, request_line("connect", first))
    bluez.wait_calls("Connect")
    # A command on another device runs beside it; those on the same device wait, in order.
    seconds, lines = timed_request(sensors, request_line("trust", other))
    assert lines[-1].startswith(b"result 0 ") and seconds < 1.0, (seconds, lines)
    trusting, trusted = answered_in_background(sensors, request_line("trust", first))
    time.sleep(0.3)  # so that the trust is the first to arrive
    disconnecting, disconnected = answered_in_background(sensors, request_line("disconnect", first))
    for thread in (connecting, trusting, disconnecting):
        thread.join(60)
    for got in (connected, trusted, disconnected):
        assert got["lines"][-1].startswith(b"result 0 "), got
    # The trust waited for the connect's 2 s, the disconnect for those and the trust's 1 s.
    assert trusted["at"] - began > 1.8, trusted["at"] - began
    assert disconnected["at"] - began > 2.8, disconnected["at"] - began
    calls = [c.method for c in bluez.calls() if c.path == sensor_path(first)
             and c.method in ("Connect", "Set", "Disconnect")]
    assert calls == ["Connect", "Set", "Disconnect"], calls


def test_adapter_commands_take_one_turn_beside_the_devices(bluez, sensors):
    """power and scan wait for each other, never for a device's command."""
    bluez.clear_calls()
    bluez.stall_next("Connect", seconds=3.0, path=sensor_path(SENSORS[0]))
    connecting, _ = answered_in_background(sensors, request_line("connect", SENSORS[0]))
    bluez.wait_calls("Connect")
    seconds, lines = timed_request(sensors, request_line("power", "on"))
    assert lines[-1].startswith(b"result 0 ") and seconds < 1.0, (seconds, lines)
    bluez.stall_next("StartDiscovery", seconds=2.0)
    scanning, scanned = answered_in_background(sensors, request_line("scan", "on"))
    bluez.wait_calls("StartDiscovery")
    seconds, lines = timed_request(sensors, request_line("power", "on", timeout=1))
    assert lines[-1].startswith(b"result 124 "), lines  # behind the scan
    scanning.join(60)
    connecting.join(60)
    assert scanned["lines"][-1].startswith(b"result 0 ")


def test_the_command_socket_waits_for_a_device_command(bluez, sensors):
    """The command socket serves one command at a time, beside no command of the protocol."""
    bluez.clear_calls()
    bluez.stall_next("Connect", seconds=2.0, path=sensor_path(SENSORS[0]))
    connecting, connected = answered_in_background(sensors, request_line("connect", SENSORS[0]))
    bluez.wait_calls("Connect")
    began = time.monotonic()
    assert sensors.request(b"connect " + SENSORS[1].encode(), timeout=30) == b"connect success\0"
    waited = time.monotonic() - began
    connecting.join(60)
    assert waited > 1.0, waited
    assert connected["lines"][-1].startswith(b"result 0 ")
    connects = [c.path for c in bluez.calls(method="Connect")]
    assert connects == [sensor_path(SENSORS[0]), sensor_path(SENSORS[1])]


@pytest.mark.parametrize("cmd, stalled, called_off", [
    ("pair", "Pair", "CancelPairing"),
    ("connect", "Connect", "Disconnect"),
])
def test_a_client_that_closes_calls_its_command_off(bluez, board, cmd, stalled, called_off):
    bluez.clear_calls()
    bluez.stall_next(stalled, seconds=60)
    running = held_open(board, cmd, ADDR)
    bluez.wait_calls(stalled)
    start = board.line_index()
    waiting, got = answered_in_background(board, request_line("trust", ADDR))
    time.sleep(0.3)  # the trust waits for the device's turn
    assert "lines" not in got
    closed = time.monotonic()
    running.close()
    waiting.join(30)
    released = got["at"] - closed
    print("%s closed: the next command on its device answered after %.1f ms" % (cmd, released * 1000))
    assert got["lines"][-1].startswith(b"result 0 "), got
    # The trust's own calls take a few milliseconds; the stalled call held the turn 60 s.
    assert released < 0.1, released
    board.wait_line(r"^api: %s cancelled by its client: %s %s$" % (cmd, called_off, DEVICE), start=start)
    assert [c.path for c in bluez.calls(method=called_off)] == [DEVICE]


def test_a_client_that_only_stops_sending_gets_its_reply(bluez, board):
    """Shutting the writing side after the request is no cancel: the client still reads."""
    bluez.stall_next("Connect", seconds=0.5)
    with board.api_connect(timeout=30) as sock:
        sock.sendall(request_line("connect", ADDR))
        sock.shutdown(socket.SHUT_WR)
        reply = sock.makefile("rb").read()
    assert reply.splitlines()[-1].startswith(b"result 0 "), reply
    assert bluez.calls(method="Disconnect") == []


@pytest.fixture
def bounded(bluez, daemon):
    """Two connections at once at most; two of the five sensors are connected."""
    bluez.add_adapter("hci0")
    for index, address in enumerate(SENSORS):
        bluez.add_device(ADAPTER, address, alias="sensor", Connected=index < 2)
    process = daemon(args=("--max-connections", "2"))
    process.wait_line(r"^Controller ")
    return process


def watch_events(process, kind):
    sock = process.api_connect(timeout=30)
    sock.sendall(("v=1 cmd=watch kind=%s\n" % kind).encode())
    stream = sock.makefile("rb")
    assert stream.readline().startswith(b"ready ")
    return sock, stream


def test_a_connect_beyond_the_bound_waits_for_a_slot(bluez, bounded):
    sock, stream = watch_events(bounded, "connect-waiting")
    try:
        bluez.clear_calls()
        waiting, got = answered_in_background(bounded, request_line("connect", SENSORS[2]))
        event = json.loads(stream.readline().split(b" ", 1)[1])
        assert (event["kind"], event["address"], event["connections"], event["bound"]) == (
            "connect-waiting", SENSORS[2], 2, 2), event
        time.sleep(0.3)
        assert bluez.calls(method="Connect") == [] and "lines" not in got
        # A connected device goes: the waiting connect takes its slot.
        freed = time.monotonic()
        bluez.set_property(sensor_path(SENSORS[0]), "org.bluez.Device1", "Connected", False)
        waiting.join(30)
        assert got["lines"][-1].startswith(b"result 0 "), got
        assert got["at"] - freed < 1.0
        assert [c.path for c in bluez.calls(method="Connect")] == [sensor_path(SENSORS[2])]
    finally:
        sock.close()
    # A device that is connected already takes no second slot.
    assert bounded.api_raw(request_line("connect", SENSORS[1]))[-1].startswith(b"result 0 ")


def test_the_wait_for_a_slot_ends_with_the_requests_time_out(bluez, bounded):
    bluez.clear_calls()
    began = time.monotonic()
    lines = bounded.api_raw(request_line("connect", SENSORS[3], timeout=1), timeout=30)
    took = time.monotonic() - began
    result = json.loads(lines[-1].split(b" ", 2)[2])
    assert result["status"] == 1 and 0.9 < took < 3.0, (result, took)
    assert result["message"] == "no connection slot within the request's time-out (2 of 2 in use)"
    assert bluez.calls(method="Connect") == []
    # The command socket keeps its behaviour: its connect is not bounded.
    assert bounded.request(b"connect " + SENSORS[3].encode(), timeout=30) == b"connect success\0"


def test_a_request_whose_client_leaves_while_it_waits_never_runs(bluez, board):
    bluez.clear_calls()
    bluez.stall_next("Pair", seconds=60)
    pairing = held_open(board, "pair", ADDR)
    bluez.wait_calls("Pair")
    start = board.line_index()
    queued = held_open(board, "trust", ADDR)
    time.sleep(0.3)  # it waits for the device's turn
    queued.close()
    board.wait_line(r"^api: trust given up by its client before its turn came$", start=start)
    pairing.close()
    board.wait_line(r"^api: pair cancelled by its client", start=start)
    # The next command on the device runs at once; the one given up never did.
    assert board.api_raw(request_line("untrust", ADDR))[-1].startswith(b"result 0 ")
    trusted = [c.args for c in bluez.calls(method="Set", path=DEVICE)]
    assert trusted == [["org.bluez.Device1", "Trusted", False]], trusted


def test_requests_given_up_while_waiting_free_their_places_at_once(bluez, board):
    """The daemon serves 16 commands at once: 15 left behind a stalled pair by their clients
    must not keep a 17th request out for the pair's 60 s."""
    bluez.stall_next("Pair", seconds=60)
    pairing = held_open(board, "pair", ADDR)
    try:
        bluez.wait_calls("Pair")
        start = board.line_index()
        for _ in range(15):
            held_open(board, "trust", ADDR).close()
        deadline = time.monotonic() + 10
        while sum(1 for line in board.lines()[start:]
                  if line == "api: trust given up by its client before its turn came") < 15:
            assert time.monotonic() < deadline, board.lines()[start:]
            time.sleep(0.05)
        assert board.api_raw(request_line("show"))[-1].startswith(b"result 0 ")
    finally:
        pairing.close()
