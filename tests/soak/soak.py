#!/usr/bin/python3
"""Soak: the daemon under steady mixed load for a given time, with the simulated BlueZ adding
and removing devices, failing and stalling calls now and then, and clients leaving early.
Samples descriptors, threads and RSS once a minute and fails when any of them grows after the
first sample, or when any command goes unanswered or gets a wrong reply.

    tests/soak/run.sh [seconds]     (default 3600; HALYARD_BUILD_DIR selects the build)
"""
import os
import random
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))

import harness  # noqa: E402
from test_faults import ADAPTER, ADDR, reply, resources, sanitized  # noqa: E402
from test_load import MIX, send  # noqa: E402

CLIENTS = 8
# A listing whose walk meets a device that BlueZ has just removed stops with an error: with
# devices coming and going that reply is as right as success.
CHURN_REPLIES = {(b"list-devices", reply("list-devices", "unknown error"))}
SAMPLE_SECONDS = 60
RSS_SLACK_KB = 2048


def main():
    duration = float(sys.argv[1]) if len(sys.argv) > 1 else 3600
    workdir = harness.workdir()
    bus = harness.Bus(workdir)
    bluez = harness.FakeBluez(bus)
    process = None
    try:
        bluez.add_adapter("hci0", Alias="board")
        bluez.add_device(ADAPTER, ADDR, alias="phone", paired=True)
        process = harness.Daemon(bus).wait_ready()
        process.wait_line(r"^Controller ")
        assert send(process, b"gatt-service") == reply("gatt-service", "success")
        return soak(process, bluez, duration)
    finally:
        if process:
            process.stop()
            reports = process.sanitizer_reports()
            if reports:
                print("sanitizer report:\n" + "\n".join(reports))
        bluez.stop()
        bus.stop()


def soak(process, bluez, duration):
    end = time.monotonic() + duration
    lock = threading.Lock()
    counts = {"commands": 0, "wrong": 0, "faults": 0, "cut": 0}
    wrong = []

    def client(seed):
        rng = random.Random(seed)
        while time.monotonic() < end:
            request, expected = rng.choice(MIX)
            got = send(process, request)
            with lock:
                counts["commands"] += 1
                if (request, got) in CHURN_REPLIES:
                    counts["cut"] += 1
                elif got != expected:
                    counts["wrong"] += 1
                    wrong.append((request, got))

    def disturb():
        rng = random.Random(0)
        extra = ADAPTER + "/dev_AA_BB_CC_00_00_09"
        while time.monotonic() < end:
            time.sleep(rng.uniform(0.5, 2.0))
            kind = rng.randrange(3)
            # Each fault targets a call no client command depends on for its expected reply.
            if kind == 0:
                bluez.add_device(ADAPTER, "AA:BB:CC:00:00:09", alias="visitor")
                time.sleep(0.2)
                bluez.remove(extra)
            elif kind == 1:
                bluez.fail_next("StartDiscovery")
                got = send(process, b"scan on")
                if got != reply("scan", "unknown error"):
                    with lock:
                        wrong.append((b"scan on (failed by BlueZ)", got))
            else:
                # A client that leaves before its reply (a blocking connect, as skiff's).
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
                    sock.connect(process.tmp_path())
                    sock.sendall(b"list-devices")
            with lock:
                counts["faults"] += 1

    threads = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
    threads.append(threading.Thread(target=disturb))
    began = time.monotonic()
    for thread in threads:
        thread.start()
    samples = []
    while any(t.is_alive() for t in threads):
        samples.append((time.monotonic() - began, counts["commands"]) + resources(process))
        print("t=%5.0f s commands=%d fds=%d threads=%d rss=%d kB" % samples[-1], flush=True)
        for _ in range(SAMPLE_SECONDS * 10):
            if not any(t.is_alive() for t in threads):
                break
            time.sleep(0.1)
    for thread in threads:
        thread.join()
    samples.append((time.monotonic() - began, counts["commands"]) + resources(process))
    print("t=%5.0f s commands=%d fds=%d threads=%d rss=%d kB" % samples[-1])

    first, last = samples[1] if len(samples) > 2 else samples[0], samples[-1]
    elapsed = last[0]
    print("soak: %.0f s, %d commands (%.0f/s), %d faults injected, %d listings cut short by a "
          "removed device, %d wrong replies; "
          "fds %d -> %d, threads %d -> %d, RSS %d -> %d kB (max %d)" % (
              elapsed, counts["commands"], counts["commands"] / elapsed, counts["faults"],
              counts["cut"], len(wrong), first[2], last[2], first[3], last[3], first[4], last[4],
              max(s[4] for s in samples)))
    failed = bool(wrong) or last[2] > first[2] or last[3] > first[3] or \
        (not sanitized(process) and last[4] - first[4] > RSS_SLACK_KB)
    if wrong:
        print("first wrong replies: %r" % wrong[:5])
    print("soak: FAILED" if failed else "soak: ok")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
