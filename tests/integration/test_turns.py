"""What runs beside what on the scripting protocol: reads of the daemon's copy never wait for a
command, whatever BlueZ keeps it waiting on."""
import statistics
import time

import pytest

ADAPTER = "/org/bluez/hci0"
ADDR = "AA:BB:CC:00:00:01"
DEVICE = ADAPTER + "/dev_" + ADDR.replace(":", "_")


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


def timed(process, cmd, device=None):
    """(seconds, reply lines) of one request from connect to the daemon's close."""
    started = time.monotonic()
    lines = process.api_raw(request_line(cmd, device=device, timeout=5), timeout=30)
    return time.monotonic() - started, lines


@pytest.fixture
def board(bluez, daemon):
    bluez.add_adapter("hci0")
    bluez.add_device(ADAPTER, ADDR, alias="sensor")
    process = daemon()
    process.wait_line(r"^Controller ")
    return process


@pytest.mark.stress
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
