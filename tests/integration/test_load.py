"""Load: 32 clients at once send 10 000 mixed commands; every one is answered with its own
reply, and the daemon's descriptors, threads and memory are the same at the end."""
import json
import os
import socket
import threading
import time

import pytest

from test_faults import ADAPTER, ADDR, reply, resources, sanitized

CLIENTS = 32
COMMANDS = int(os.environ.get("HALYARD_LOAD_COMMANDS", "10000"))
RSS_SLACK_KB = 2048
NOT_FOUND = reply("cmd not found or not input cmd, please check", "FAIL")
LEVEL_UUID = "00002afa-0000-1000-8000-00805f9b34fb"

# (request, expected reply): adapter and device calls to BlueZ, the daemon's own exported
# objects through the main loop, replies without a bus call, and a refused request.
MIX = [
    (b"power on", reply("power", "success")),
    (b"pairable off", reply("pairable", "success")),
    (b"list-devices", reply("list-devices", "success")),
    (b"connect " + ADDR.encode(), reply("connect", "success")),
    (b"ble-service-read " + LEVEL_UUID.encode(), reply("ble-service-read", "success")),
    (b"ble-service-write " + LEVEL_UUID.encode() + b" 7", reply("ble-service-write", "success")),
    (b"power", reply("power", "unknown error")),
    (b"   ", NOT_FOUND),
    (b"no-such-command x y", NOT_FOUND),
]


def send(process, data):
    """One request the way skiff sends it: a blocking connect, which waits in the listen queue
    (backlog 1) instead of failing while the daemon serves other clients."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.connect(process.tmp_path())
        sock.settimeout(60)
        sock.sendall(data)
        answer = b""
        while chunk := sock.recv(4096):
            answer += chunk
        return answer


def run_clients(process, total):
    """total requests over CLIENTS threads; returns (wrong answers, seconds)."""
    wrong = []
    lock = threading.Lock()
    counter = iter(range(total))

    def client():
        while True:
            with lock:
                index = next(counter, None)
            if index is None:
                return
            request, expected = MIX[index % len(MIX)]
            try:
                got = send(process, request)
            except OSError as error:
                got = repr(error)
            if got != expected:
                with lock:
                    wrong.append((request, got))

    threads = [threading.Thread(target=client) for _ in range(CLIENTS)]
    began = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return wrong, time.monotonic() - began


@pytest.mark.stress
def test_concurrent_clients_all_answered_nothing_kept(bluez, daemon):
    bluez.add_adapter("hci0", Alias="board")
    bluez.add_device(ADAPTER, ADDR, alias="phone", paired=True)
    process = daemon()
    process.wait_line(r"^Controller ")
    assert process.request(b"gatt-service") == reply("gatt-service", "success")

    wrong, _ = run_clients(process, 500)  # warm-up: caches, GSlice magazines, stdio buffers
    assert wrong == []
    before = resources(process)
    wrong, seconds = run_clients(process, COMMANDS)
    after = resources(process)

    assert wrong == [], "%d of %d wrong, first: %r" % (len(wrong), COMMANDS, wrong[:3])
    # Every request reached a handler once: one result line per command, none lost or doubled.
    assert len([l for l in process.lines() if l.startswith("[result]: ")]) == COMMANDS + 500 + 1
    assert after[0] <= before[0] and after[1] <= before[1], (before, after)
    if not sanitized(process):
        assert after[2] - before[2] <= RSS_SLACK_KB, (before, after)
    print("%d commands from %d clients in %.1f s (%.0f/s); fds %d -> %d, threads %d -> %d, "
          "RSS %d -> %d kB" % (COMMANDS, CLIENTS, seconds, COMMANDS / seconds, before[0],
                                after[0], before[1], after[1], before[2], after[2]))


# The scripting socket's requests for the run below, each with its result status.
API_MIX = [
    (b"v=1 cmd=power arg=on\n", 0),
    (b"v=1 cmd=list-devices\n", 0),
    (b"v=1 cmd=show\n", 0),
    (b"v=1 cmd=ble-service-read arg=" + LEVEL_UUID.encode() + b"\n", 0),
    (b"v=1 cmd=power arg=maybe\n", 1),
]


@pytest.mark.stress
def test_both_sockets_at_once_take_turns(bluez, daemon):
    """Command-socket clients and scripting-protocol clients at the same time: every request of
    either gets its own answer, and under ThreadSanitizer the shared command turn is checked."""
    bluez.add_adapter("hci0", Alias="board")
    bluez.add_device(ADAPTER, ADDR, alias="phone", paired=True)
    process = daemon()
    process.wait_line(r"^Controller ")
    assert process.request(b"gatt-service") == reply("gatt-service", "success")
    seconds = float(os.environ.get("HALYARD_STRESS_SECONDS") or 3.0)
    deadline = time.monotonic() + seconds
    wrong = []
    answered = {"legacy": 0, "api": 0}
    lock = threading.Lock()

    def legacy_client(offset):
        index = offset
        while time.monotonic() < deadline:
            request, expected = MIX[index % len(MIX)]
            index += 1
            got = send(process, request)
            with lock:
                answered["legacy"] += 1
                if got != expected:
                    wrong.append((request, got))

    def api_client(offset):
        index = offset
        while time.monotonic() < deadline:
            request, status = API_MIX[index % len(API_MIX)]
            index += 1
            lines = process.api_raw(request, timeout=60)
            tag, got_status, payload = lines[-1].split(b" ", 2)
            result = json.loads(payload)
            with lock:
                answered["api"] += 1
                if (tag, int(got_status), result["cmd"]) != (b"result", status,
                                                               request.split(b"=")[2].split()[0].decode()):
                    wrong.append((request, lines[-1]))

    threads = [threading.Thread(target=legacy_client, args=(n,)) for n in range(4)]
    threads += [threading.Thread(target=api_client, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert wrong == [], wrong[:3]
    assert answered["legacy"] > 0 and answered["api"] > 0, answered
    assert process.proc.poll() is None
    print("in %.0f s: %d command-socket and %d protocol requests" % (
        seconds, answered["legacy"], answered["api"]))
