"""Hostile clients, peers and owners of BlueZ's name: a client that never reads, names that try
to forge log lines, request bytes that are not UTF-8, floods, owners that vanish mid-call."""
import json
import os
import random
import re
import select
import socket
import threading
import time

import pytest

import harness
from test_faults import sanitized as harness_sanitized


def start(daemon, bluez):
    halyard = daemon()
    for interfaces in bluez.managed_objects().values():
        if "org.bluez.Device1" in interfaces:
            halyard.wait_line(r"^Device %s " % re.escape(interfaces["org.bluez.Device1"]["Address"]))
    return halyard


def test_a_client_that_never_reads_its_reply_holds_no_command_up(bluez, daemon):
    # A reply of several hundred KiB: far more than the socket holds.
    adapter = bluez.add_adapter("hci0", Powered=True)
    for index in range(200):
        bluez.add_device(adapter, "AA:BB:CC:00:%02X:%02X" % (index // 256, index % 256),
                         alias="x" * 2000)
    halyard = start(daemon, bluez)
    stalled = halyard.api_connect()
    stalled.sendall(b"v=1 cmd=list-devices\n")
    time.sleep(0.5)  # the command runs and fills the socket
    began = time.monotonic()
    status, out = halyard.skiff("power", "on", timeout=10)
    assert (status, out.splitlines()[-1]) == (0, "[get 14 bytes:] power success")
    assert time.monotonic() - began < 4
    status, records, result, _ = halyard.api_json("-t", "5", "power", "on", timeout=10)
    assert (status, result["result"]) == (0, "success")
    halyard.wait_line(r"^api: the client stopped reading its reply; its connection is closed$")
    # The stalled client finds its connection closed: what the socket held, and no result.
    stalled.settimeout(10)
    received = b""
    while chunk := stalled.recv(65536):
        received += chunk
    stalled.close()
    assert received and not re.search(rb"^result ", received, re.M)


def test_an_owner_that_dies_while_the_advertisement_is_registered_again_refused_nothing(
        bus, bluez, daemon):
    bluez.add_adapter("hci0", Address="AA:BB:CC:DD:EE:FF", Alias="board")
    board = daemon()
    board.wait_line(r"^Controller ")
    assert board.skiff("advertise", "on")[1].splitlines()[-1] == \
        "[get 18 bytes:] advertise success"
    start = board.line_index()
    old = bluez.unique_name
    bluez.proc.kill()
    board.wait_line(r"^%s gave up org.bluez" % re.escape(old), start=start)
    dying = harness.FakeBluez(bus)
    dying.stall_next("RegisterAdvertisement", seconds=30)
    dying.add_adapter("hci0", Address="AA:BB:CC:DD:EE:FF", Alias="board")
    dying.wait_calls("RegisterAdvertisement")
    dying.proc.kill()  # the call is in flight: it ends without an answer
    try:
        failure = board.wait_line(r"^re-registering the advertisement with %s failed: " %
                                  re.escape(dying.control_name), start=start, timeout=10)
        returned = harness.FakeBluez(bus)
        try:
            returned.add_adapter("hci0", Address="AA:BB:CC:DD:EE:FF", Alias="board")
            board.wait_line(r"^re-registered the advertisement with %s " %
                            re.escape(returned.unique_name), start=start, timeout=10)
            assert len(returned.advertisements()) == 1
            assert board.skiff("advertise", "off")[1].splitlines()[-1] == \
                "[get 18 bytes:] advertise success"
            assert returned.advertisements() == []
        finally:
            returned.stop()
    finally:
        dying.stop()
    assert failure.endswith("NoReply: Message recipient disconnected from message bus without "
                            "replying; the advertisement waits for the next owner"), failure


HOSTILE = "Evil\nController 66:66:66:66:66:66 forged-by-remote\x1b[31m\x07\r\u2028\u2029\u0085"
HOSTILE_LOGGED = (r"Evil\x0aController 66:66:66:66:66:66 forged-by-remote\x1b[31m\x07\x0d"
                  r"\xe2\x80\xa8\xe2\x80\xa9\xc2\x85")


def test_remote_names_and_uuids_cannot_forge_log_lines(bluez, daemon):
    adapter = bluez.add_adapter("hci0", Powered=True, Name="board\nController forged")
    bluez.add_device(adapter, "AA:BB:CC:DD:EE:01", alias=HOSTILE)
    halyard = daemon()
    halyard.wait_line(r"^Controller 00:AA:01:00:00:00 board\\x0aController forged$")
    halyard.wait_line(r"^Device AA:BB:CC:DD:EE:01 %s Paired: False Connected: False$"
                      % re.escape(HOSTILE_LOGGED))
    start = halyard.line_index()
    device = bluez.add_device(adapter, "AA:BB:CC:DD:EE:02", alias=HOSTILE)
    halyard.wait_line(r"^Device AA:BB:CC:DD:EE:02 %s$" % re.escape(HOSTILE_LOGGED), start=start)
    bluez.add_service(device, uuid="0000180f\nController forged-uuid")
    halyard.wait_line(r"^     0000180f\\x0aController forged-uuid$", start=start)
    bluez.set_property(adapter, "org.bluez.Adapter1", "UUIDs", ["x\ny\u2028"])
    halyard.wait_line(r"^UUIDS: x\\x0ay\\xe2\\x80\\xa8 $", start=start)
    bluez.emit_properties_changed(adapter, "org.bluez.LEAdvertisingManager1",
                                  {"Label": harness.GLib.Variant("s", "a\u2028b\nc")})
    halyard.wait_line(r"'Label': <'a\\u2028b\\nc'>", start=start)
    status, out = halyard.skiff("list-devices")
    assert status == 0
    lines = halyard.lines()
    assert not [line for line in lines if line.startswith("Controller 66") or
                line.startswith("Controller forged") or
                re.search("[\x00-\x08\x0b-\x1f\x7f\u2028\u2029\u0085]", line)], lines


def api_reply(halyard, request):
    """The reply lines of one raw request, as bytes."""
    return halyard.api_raw(request + b"\n")


def result_of(lines):
    """Every line valid UTF-8 and one line of JSON after its tag; returns the last payload."""
    payloads = []
    for line in lines:
        text = line.decode("utf-8")  # raises on any byte that is not UTF-8
        tag, payload = text.split(" ", 1) if text.startswith(("ready ", "data ", "message ")) \
            else text.split(" ", 2)[::2] if text.startswith("result ") else (None, text)
        assert tag is not None, line
        payloads.append(json.loads(payload))
    return payloads[-1]


@pytest.mark.parametrize("request_line, result", [
    (b"v=1 cmd=%FF", "unknown command \\xff"),
    (b"v=1 cmd=\xff\xfe", "unknown command \\xff\\xfe"),
    (b"v=1 cmd=show \xe2\x82=1", "unknown field \\xe2\\x82"),
    (b"v=1 cmd=show " + "é".encode() * 30 + b"x=1", "unknown field " + "\\xc3\\xa9" * 20),
    (b"v=1 cmd=show \xc3", "field without a value: \\xc3"),
    (b"v=%C3", "unsupported protocol version \\xc3"),
    (b"v=1 cmd=wait kind=%E2%80", "unknown event kind: \\xe2\\x80"),
    (b"v=1 cmd=show cmd=\xf0\x9f", "field cmd given twice"),
])
def test_every_reply_is_valid_utf8_json(running, request_line, result):
    payload = result_of(api_reply(running, request_line))
    assert (payload["status"], payload["result"]) == (64, result)


def test_random_requests_get_valid_utf8_json(running):
    rng = random.Random(30)
    names = [b"v", b"cmd", b"arg", b"device", b"format", b"timeout", b"kind", b"match", b"x"]
    words = [b"show", b"wait", b"watch", b"list-devices", b"1", b"json", b"%FF", b"%C3%A9"]
    for _ in range(300):
        fields = [b"v=1"] + [rng.choice(names) + b"=" + (
            rng.choice(words) if rng.random() < 0.3 else
            bytes(rng.choice(b"%\xff\xc3\xe2\x80\xa8\x0aAF09=") for _ in range(rng.randint(0, 8))))
            for _ in range(rng.randint(0, 4))]
        request_line = b" ".join(fields).replace(b"\n", b"%0A")
        if (b"watch" in request_line or b"wait" in request_line) and b"timeout=" not in request_line:
            continue  # a valid watch streams for ever, a valid wait without time-out too
        lines = api_reply(running, request_line)
        assert lines, request_line
        for line in lines:
            line.decode("utf-8")  # raises on any byte that is not UTF-8
            tag, _, payload = line.partition(b" ")
            if tag == b"result":
                payload = payload.partition(b" ")[2]
            if payload.startswith(b"{"):
                json.loads(payload)


def test_request_text_echoed_cannot_forge_log_or_reply_lines(running):
    start = running.line_index()
    payload = result_of(api_reply(running, b"v=1 cmd=x%0AFORGED-LOG-LINE-1"))
    assert payload["result"] == "unknown command x\\x0aFORGED-LOG-LINE-1"
    running.wait_line(r"^api: x\\x0aFORGED-LOG-LINE-1 refused: unknown command "
                      r"x\\x0aFORGED-LOG-LINE-1$", start=start)
    lines = api_reply(running, b"v=1 format=text cmd=watch kind=x%0Aresult%200%20success")
    assert lines == [b"result 64 unknown event kind: x\\x0aresult 0 success"]
    lines = api_reply(running, b"v=1 format=text cmd=x%E2%80%A8y%C2%85z%0D")
    assert lines == [b"result 64 unknown command x\\xe2\\x80\\xa8y\\xc2\\x85z\\x0d"]
    assert not [line for line in running.lines()[start:] if line.startswith("FORGED")]


def test_a_match_that_is_not_utf8_is_repeated_as_valid_utf8(running):
    lines = api_reply(running, b"v=1 cmd=wait kind=connected timeout=1 match=%FF%0A")
    ready = json.loads(lines[0].decode("utf-8").split(" ", 1)[1])
    assert ready["matches"] == ["\ufffd\n"]
    assert result_of(lines[1:])["status"] == 124


def rss_mb(process):
    with open("/proc/%d/status" % process.pid) as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:")) / 1024


def settles(process, limit_mb, seconds=10):
    """True once the daemon's RSS is at most limit_mb, within `seconds`."""
    deadline = time.monotonic() + seconds
    while rss_mb(process) > limit_mb:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.25)
    return True


@pytest.mark.slow
def test_the_memory_of_a_flood_is_given_back(bluez, daemon):
    adapter = bluez.add_adapter("hci0", Powered=True)
    device = bluez.add_device(adapter, "AA:BB:CC:DD:EE:01", connected=True)
    char = bluez.add_characteristic(bluez.add_service(device), flags=("read", "notify"),
                                    value=b"\x01")
    halyard = daemon()
    if harness_sanitized(halyard):
        pytest.skip("a sanitizer's allocator holds freed memory back")
    bluez.set_property(char, "org.bluez.GattCharacteristic1", "Notifying", True)
    halyard.wait_line(r"notifing on$")
    time.sleep(0.5)
    start = rss_mb(halyard)

    def flood(count, size, tag=0):
        for index in range(count):
            value = bytes([tag % 256, index % 256]) * (size // 2)
            typed = harness.GLib.Variant.new_from_bytes(harness.GLib.VariantType("ay"),
                                                        harness.GLib.Bytes(value), True)
            bluez.emit_properties_changed(char, "org.bluez.GattCharacteristic1", {"Value": typed})
        halyard.sync_main_loop(timeout=60)

    figures = []
    flood(5, 4 << 20)  # no watcher
    assert settles(halyard, start + 8), (start, rss_mb(halyard))
    figures.append(rss_mb(halyard))
    for size, count in ((4 << 20, 5), (64 << 10, 300)):  # one stalled watcher
        stalled = halyard.api_connect()
        stalled.sendall(b"v=1 cmd=watch\n")
        halyard.wait_line(r"^api: watch started$", start=halyard.line_index() - 1)
        flood(count, size)
        figures.append(rss_mb(halyard))
        stalled.close()
        assert settles(halyard, start + 8), (start, figures, rss_mb(halyard))
    watchers = []  # stalled one after another: each holds lines of its own
    for index in range(24):
        watchers.append(halyard.api_connect())
        watchers[-1].sendall(b"v=1 cmd=watch\n")
        flood(8, 64 << 10, index)
    figures.append(rss_mb(halyard))
    for sock in watchers:
        sock.close()
    assert settles(halyard, start + 8), (start, figures, rss_mb(halyard))
    print("RSS start %.1f MB, peaks %s MB, end %.1f MB" % (
        start, ", ".join("%.1f" % f for f in figures), rss_mb(halyard)))


def test_a_pass_overtaken_by_a_newer_owner_credits_nobody_wrongly(bus, bluez, daemon):
    bluez.add_adapter("hci0", Address="AA:BB:CC:DD:EE:FF", Alias="board")
    board = daemon()
    board.wait_line(r"^Controller ")
    for words, answer in ((("gatt-service",), "gatt-service success"),
                          (("advertise", "on"), "advertise success")):
        assert board.skiff(*words)[1].strip().endswith(answer)
    start = board.line_index()
    old = bluez.unique_name
    bluez.proc.kill()
    board.wait_line(r"^%s gave up org.bluez" % re.escape(old), start=start)
    first = harness.FakeBluez(bus)
    first.stall_next("RegisterApplication", seconds=2)
    first.add_adapter("hci0", Address="AA:BB:CC:DD:EE:FF", Alias="board")
    first.wait_calls("RegisterApplication")
    # While the first owner is still answering the pass, a second one takes the name.
    first.release_name()
    second = harness.FakeBluez(bus)
    try:
        second.add_adapter("hci0", Address="AA:BB:CC:DD:EE:FF", Alias="board")
        a, b = re.escape(first.control_name), re.escape(second.unique_name)
        board.wait_line(r"^re-registered the advertisement with %s " % b, start=start, timeout=10)
        board.wait_line(r"^re-registered the GATT application with %s " % b, start=start)
        assert len(second.applications()) == 1 and len(second.advertisements()) == 1
        board.wait_line(r"^re-registration with %s superseded: %s took org.bluez$" % (a, b),
                        start=start)
        assert not [line for line in board.lines()[start:]
                    if re.match(r"^re-register(ed|ing) the advertisement with %s" % a, line)]
    finally:
        second.stop()
        first.stop()


def test_a_watch_finds_a_place_while_sixteen_commands_hold_theirs(bluez, daemon):
    adapter = bluez.add_adapter("hci0", Powered=True)
    bluez.add_device(adapter, "AA:BB:CC:DD:EE:01")
    halyard = start(daemon, bluez)
    bluez.stall_next("Pair", seconds=4)
    start_index = halyard.line_index()
    commands = [halyard.api_connect(timeout=20)]
    commands[0].sendall(b"v=1 cmd=pair arg=AA:BB:CC:DD:EE:01\n")
    halyard.wait_line(r"^btctl_pair$", start=start_index)
    # Each waits for the device's turn behind the pair, holding a command's place (a listing
    # would not: it reads the daemon's copy without a turn).
    for _ in range(15):
        commands.append(halyard.api_connect(timeout=20))
        commands[-1].sendall(b"v=1 cmd=connect arg=AA:BB:CC:DD:EE:01\n")
    time.sleep(0.5)
    try:
        with halyard.api_connect() as watcher:
            watcher.sendall(b"v=1 cmd=watch kind=connected\n")
            assert watcher.makefile("rb").readline().startswith(b"ready ")
        # A seventeenth command is told, in the format it asked for.
        assert api_reply(halyard, b"v=1 format=text cmd=show") == \
            [b"result 75 too many connections"]
    finally:
        for sock in commands:
            sock.close()


def test_a_matched_wait_whose_client_never_reads_gives_its_place_back(bluez, daemon):
    adapter = bluez.add_adapter("hci0", Powered=True)
    device = bluez.add_device(adapter, "AA:BB:CC:DD:EE:01", connected=True)
    char = bluez.add_characteristic(bluez.add_service(device), flags=("read", "notify"),
                                    value=b"\x01")
    halyard = start(daemon, bluez)
    bluez.set_property(char, "org.bluez.GattCharacteristic1", "Notifying", True)
    halyard.wait_line(r"notifing on$")
    waiter = halyard.api_connect()
    waiter.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    waiter.sendall(b"v=1 cmd=wait kind=notify\n")
    halyard.wait_line(r"^api: wait started$")
    # The one event it waits for, far larger than its socket holds; it is never read.
    bluez.notify(char, b"\x5a" * (1 << 20))
    matched = time.monotonic()
    ready = select.poll()
    ready.register(waiter, select.POLLHUP)
    assert any(events & select.POLLHUP for _, events in ready.poll(16000)), \
        "the wait kept its connection: %s" % "\n".join(l[:200] for l in halyard.lines()[-15:])
    assert 9 < time.monotonic() - matched < 16
    waiter.close()


@pytest.mark.parametrize("prepare, refusal", [
    ("mkdir /tmp/d && chown 65534 /tmp/d", "is owned by uid 65534"),
    ("mkdir -m 0777 /tmp/d", "is writable by other users"),
    ("mkdir -m 0770 /tmp/d", "is writable by other users"),
    ("mkdir /tmp/real && chown 65534 /tmp/real && ln -s /tmp/real /tmp/d", "is owned by uid 65534"),
    ("mkdir /tmp/real && ln -s /tmp/real /tmp/d && chown -h 65534 /tmp/d", "is a link of uid 65534"),
    ("mkdir -m 1777 /tmp/d", None),  # sticky, as /tmp is: served
    ("mkdir -m 0700 /tmp/d", None),
])
def test_a_runtime_directory_others_can_change_is_refused(bus, bluez, prepare, refusal):
    bluez.add_adapter("hci0")
    halyard = harness.Daemon(bus, prepare=prepare, args=("--api-socket", "/tmp/d/api.sock"))
    try:
        halyard.wait_ready()
        halyard.wait_line(r"^Controller ")
        status, out = halyard.skiff("power", "on")
        assert out.splitlines()[-1] == "[get 14 bytes:] power success"
        served = os.path.exists(halyard.tmp_path("d/api.sock"))
        if refusal:
            halyard.wait_line(r"^api: not serving /tmp/d/api.sock: /tmp/d %s$" % re.escape(refusal))
            assert not served
        else:
            assert served and not [line for line in halyard.lines() if "not serving" in line]
            status, _, result, _ = halyard.api_json("-S", "/tmp/d/api.sock", "show")
            assert status == 0
    finally:
        halyard.stop()
