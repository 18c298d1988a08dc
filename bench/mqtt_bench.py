#!/usr/bin/python3
"""halyard-mqtt against its floors, one run, side by side, on one Mosquitto broker (Debian's):

- an event to a subscriber through the bridge and the broker (from the daemon's own time stamp
  to the subscriber's receipt), against mosquitto_pub to mosquitto_sub on the same broker;
- a command's round trip through the broker, against `skiff -j` of the same command plus the
  broker's own round trip (mosquitto_pub to mosquitto_sub), on a broker with Mosquitto's default
  settings and on one with set_tcp_nodelay true, with the bridge's CPU time per command;
- ten daemons with ten bridges on one broker, 10 000 events in a burst from each: events lost,
  and each bridge's peak memory.

The daemons run on the fast BlueZ stand-in (bench/fakebluez_fast), as in bench.py. Prints a
table; passes or fails nothing. Run as root (the daemons' mount namespaces):
    bench/mqtt_bench.py [--events 500] [--commands 300] [--fleet 10] [--burst 10000] [--round-trip-only]"""
import argparse
import datetime
import json
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "integration"))
sys.path.insert(0, os.path.join(REPO, "tests", "mqtt"))
sys.path.insert(0, os.path.join(REPO, "bench"))

import harness  # noqa: E402
import mqtt_harness  # noqa: E402
from bench import LoggedDaemon, StandIn  # noqa: E402


def log(text):
    print(text, file=sys.stderr, flush=True)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


class Board:
    """A private bus, the stand-in with `devices` devices, the daemon and its bridge."""

    def __init__(self, tools, broker, name, devices=0, extra=()):
        self.workdir = harness.workdir()
        self.bus = harness.Bus(self.workdir)
        self.standin = StandIn(self.bus, os.path.join(tools, "fakebluez_fast"), devices)
        self.socket_dir = mqtt_harness.api_socket_dir()
        self.api_socket = os.path.join(self.socket_dir, "api.sock")
        self.daemon = LoggedDaemon(self.bus, api_socket=self.api_socket)
        self.daemon.wait_ready()
        self.daemon.wait_line(r"^Controller ", timeout=60)
        self.bridge = mqtt_harness.Bridge("--broker", broker.address(), "--board", name,
                                          "--api-socket", self.api_socket, *extra)
        self.bridge.wait_line("subscribed to", timeout=30)
        self.name = name

    def cpu_seconds(self):
        """The bridge's user and system time so far."""
        with open("/proc/%d/stat" % self.bridge.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def status(self, field):
        with open("/proc/%d/status" % self.bridge.proc.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])  # kB
        return 0

    def stop(self):
        self.bridge.stop()
        self.daemon.stop()
        self.standin.stop()
        self.bus.stop()
        mqtt_harness.remove_tree(self.socket_dir)
        mqtt_harness.remove_tree(self.workdir)


class Stamped:
    """mosquitto_sub with every message stamped (time.time()) as it is read."""

    def __init__(self, broker, *topics, fmt="%t\t%p"):
        args = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-V", "5", "-q", "1", "-F", fmt]
        for topic in topics:
            args += ["-t", topic]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, bufsize=0)
        self.messages = []
        self.cond = threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()
        time.sleep(0.3)  # subscribed: the bench publishes nothing before it is

    def read(self):
        for raw in iter(self.proc.stdout.readline, b""):
            now = time.time()
            with self.cond:
                self.messages.append((now, raw.decode(errors="replace").rstrip("\n")))
                self.cond.notify_all()

    def wait_count(self, count, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.messages) < count and time.monotonic() < deadline:
                self.cond.wait(0.1)
            return len(self.messages)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)


class Publisher:
    """mosquitto_pub -l: one connection, a message per line written to it."""

    def __init__(self, broker, topic):
        self.proc = subprocess.Popen(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-V", "5",
                                      "-q", "1", "-t", topic, "-l"], stdin=subprocess.PIPE, bufsize=0)
        time.sleep(0.3)

    def send(self, line):
        self.proc.stdin.write(line.encode() + b"\n")

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(5)


def event_time(payload):
    stamp = json.loads(payload)["time"]
    return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def event_latency(tools, broker, count):
    """Events one at a time (Connected flipped on one device, every 20 ms), and as many floor
    messages, interleaved in rounds so that a change in the machine's load falls on both."""
    board = Board(tools, broker, "lat", devices=1, extra=("--config", write_config({"events": "connected disconnected"})))
    ours, floor, direct = [], [], []
    try:
        # The daemon's own share: the same events read by skiff watch straight from its socket.
        watch = subprocess.Popen([os.path.join(harness.BUILD_DIR, "skiff"), "-j", "-S", board.api_socket, "watch",
                                  "connected", "disconnected"], stdout=subprocess.PIPE, bufsize=0)
        watched = []
        reader = threading.Thread(target=lambda: [watched.append((time.time(), raw)) for raw in
                                                  iter(watch.stdout.readline, b"")], daemon=True)
        reader.start()
        sub = Stamped(broker, "halyard/lat/event/#", "floor/event")
        pub = Publisher(broker, "floor/event")
        for round_start in range(0, count, 50):
            base = len(sub.messages)
            for _ in range(min(50, count - round_start)):
                board.standin.control("FlipConnected", 1)
                time.sleep(0.02)
                pub.send("%.6f" % time.time())
                time.sleep(0.02)
            sub.wait_count(base + 2 * min(50, count - round_start), 30)
        time.sleep(0.5)
        for received, line in sub.messages:
            topic, payload = line.split("\t", 1)
            if topic == "floor/event":
                floor.append((received - float(payload)) * 1e6)
            elif topic.rsplit("/", 1)[1] in ("connected", "disconnected"):
                ours.append((received - event_time(payload)) * 1e6)
        watch.terminate()
        watch.wait(5)
        # Per event: what the bridge and the broker add to what a direct client (skiff) sees.
        by_seq = {json.loads(raw)["seq"]: received for received, raw in watched}
        for received, line in sub.messages:
            topic, payload = line.split("\t", 1)
            if topic != "floor/event" and json.loads(payload)["seq"] in by_seq:
                direct.append((received - by_seq[json.loads(payload)["seq"]]) * 1e6)
        sub.stop()
        pub.stop()
    finally:
        board.stop()
    return ours, floor, direct


def command_round_trip(tools, broker, count):
    board = Board(tools, broker, "rtt", devices=10)
    ours, floor, skiff = [], [], []
    skiff_path = os.path.join(harness.BUILD_DIR, "skiff")
    cpu = 0.0
    try:
        sub = Stamped(broker, "halyard/rtt/reply/#", "floor/rtt")
        requests = Publisher(broker, "halyard/rtt/cmd")
        echo = Publisher(broker, "floor/rtt")
        for index in range(count):
            for publisher, line, sink in ((requests, json.dumps({"id": "c%d" % index, "cmd": "show"}), ours),
                                          (echo, "e%d" % index, floor)):
                base = len(sub.messages)
                sent = time.time()
                before = board.cpu_seconds() if sink is ours else 0
                publisher.send(line)
                if sub.wait_count(base + 1, 10) > base:
                    sink.append((sub.messages[base][0] - sent) * 1e6)
                if sink is ours:
                    cpu += board.cpu_seconds() - before
            started = time.perf_counter()
            subprocess.run([skiff_path, "-j", "-S", board.api_socket, "show"], stdout=subprocess.DEVNULL, check=True)
            skiff.append((time.perf_counter() - started) * 1e6)
        sub.stop()
        requests.stop()
        echo.stop()
    finally:
        board.stop()
    return ours, floor, skiff, cpu / max(1, len(ours))


def fleet_burst(tools, broker, boards, burst):
    """Each stand-in adds `burst` devices at once: `burst` device-added events per daemon."""
    fleet = []
    try:
        for index in range(boards):
            fleet.append(Board(tools, broker, "f%d" % index))
        idle = {b.name: b.status("VmRSS") for b in fleet}
        sub = Stamped(broker, "halyard/+/event/device-added", "halyard/+/event/events-lost", fmt="%t")
        started = time.monotonic()
        threads = [threading.Thread(target=b.standin.control, args=("AddDevices", burst)) for b in fleet]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        sub.wait_count(boards * burst, 300)
        elapsed = time.monotonic() - started
        time.sleep(2)  # anything late, or a count of lost events
        counts = {b.name: 0 for b in fleet}
        lost = []
        for _, topic in sub.messages:
            board = topic.split("/")[1]
            if topic.endswith("/events-lost"):
                lost.append(board)
            else:
                counts[board] += 1
        peaks = {b.name: b.status("VmHWM") for b in fleet}
        sub.stop()
        return counts, lost, elapsed, idle, peaks
    finally:
        for board in fleet:
            board.stop()


def cpu_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def mirror_load(tools, broker, devices, seconds, settings):
    """A site: `devices` devices in range of one board, each advertising once a second (RSSI and
    manufacturer data change each time), for `seconds`. Per mirror setting: the state/devices
    messages and bytes a second the broker gets, and the CPU the bridge and the daemon spend."""
    results = []
    for label, values in settings:
        config = write_config(values)
        board = Board(tools, broker, "m", devices=devices, extra=("--config", config))
        try:
            sub = Stamped(broker, "halyard/m/state/devices/#", fmt="%t\t%p")
            time.sleep(3)  # the first publication of every device, and the retained ones
            start_count = len(sub.messages)
            start_bytes = sum(len(m[1]) for m in sub.messages)
            bridge_cpu, daemon_cpu = board.cpu_seconds(), cpu_of(board.daemon.pid)
            started = time.monotonic()
            for second in range(seconds):
                board.standin.control("Advertise", devices)
                time.sleep(max(0.0, started + second + 1 - time.monotonic()))
            time.sleep(1)
            elapsed = time.monotonic() - started
            with sub.cond:
                count = len(sub.messages) - start_count
                size = sum(len(m[1]) for m in sub.messages) - start_bytes
            results.append((label, count / elapsed, size / elapsed, (board.cpu_seconds() - bridge_cpu) / elapsed,
                            (cpu_of(board.daemon.pid) - daemon_cpu) / elapsed))
            sub.stop()
        finally:
            board.stop()
    return results


CONFIGS = []


def write_config(values):
    path = os.path.join(harness.workdir(), "bridge.conf")
    with open(path, "w") as f:
        f.write("".join("%s = %s\n" % item for item in values.items()))
    CONFIGS.append(os.path.dirname(path))
    return path


MIRROR_SETTINGS = [
    ("mirror = all, mirror-interval = 0 (every change)", {"mirror": "all", "mirror-interval": "0"}),
    ("mirror = all, mirror-interval = 1", {"mirror": "all", "mirror-interval": "1"}),
    ("mirror = all, mirror-interval = 5 (the default)", {"mirror": "all"}),
    ("mirror = all, mirror-interval = 30", {"mirror": "all", "mirror-interval": "30"}),
    ("mirror = none", {"mirror": "none"}),
]


def mirror_rows(opts, broker):
    log("mirror: %d devices, each advertising once a second, %d s per setting" % (opts.site, opts.site_seconds))
    results = mirror_load(opts.tools, broker, opts.site, opts.site_seconds, MIRROR_SETTINGS)
    print("%-52s %12s %12s %12s %12s" % ("mirror setting", "messages/s", "kB/s", "bridge CPU", "daemon CPU"))
    for label, messages, size, bridge_cpu, daemon_cpu in results:
        print("%-52s %12.0f %12.1f %11.0f%% %11.0f%%" % (label, messages, size / 1000, bridge_cpu * 100, daemon_cpu * 100))


def print_rows(rows):
    print("%-62s %14s %34s %7s %6s" % ("figure", "ours", "against", "ratio", "goal"))
    for name, value, floor_text, ratio, goal in rows:
        if goal is None:
            print("%-62s %14s" % (name, value))
        else:
            print("%-62s %14s %34s %7.2f %6s %s" % (name, value, floor_text, ratio, "<=%.1f" % goal,
                                                     "met" if ratio <= goal else "NOT met"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tools", default=os.path.join(harness.BUILD_DIR, "bench"))
    parser.add_argument("--events", type=int, default=500)
    parser.add_argument("--commands", type=int, default=300)
    parser.add_argument("--fleet", type=int, default=10)
    parser.add_argument("--burst", type=int, default=10000)
    parser.add_argument("--nagle", action="store_true",
                        help="leave set_tcp_nodelay off on the broker of the events and the fleet")
    parser.add_argument("--round-trip-only", action="store_true", help="only the command round trips")
    parser.add_argument("--mirror-only", action="store_true", help="only the mirror's load at a site")
    parser.add_argument("--site", type=int, default=1000, help="devices in range for the mirror's load")
    parser.add_argument("--site-seconds", type=int, default=20)
    opts = parser.parse_args()
    workdir = harness.workdir()
    # Without set_tcp_nodelay the broker holds a request back behind its PUBACK of the previous
    # reply until the bridge's delayed ACK (about 40 ms); a broker that serves commands wants it.
    broker = mqtt_harness.Broker(workdir, persistence=False,
                                 extra="" if opts.nagle else "set_tcp_nodelay true\n")
    rows = []
    if opts.mirror_only:
        try:
            mirror_rows(opts, broker)
        finally:
            broker.stop()
            mqtt_harness.remove_tree(workdir)
            for path in CONFIGS:
                mqtt_harness.remove_tree(path)
        return
    # The round trip on a broker as Debian installs it, and on one with set_tcp_nodelay true.
    for name, extra in (("default broker", ""), ("set_tcp_nodelay true", "set_tcp_nodelay true\n")):
        log("command round trip, %s: %d commands" % (name, opts.commands))
        own_broker = mqtt_harness.Broker(workdir, persistence=False, extra=extra)
        try:
            ours, floor, skiff, cpu = command_round_trip(opts.tools, own_broker, opts.commands)
        finally:
            own_broker.stop()
        a, b, c = statistics.median(ours), statistics.median(floor), statistics.median(skiff)
        rows.append(("command round trip (show), median, %s" % name, "%.0f us" % a,
                     "%.0f + %.0f us (skiff -j + broker)" % (c, b), a / (b + c), 1.5))
        rows.append(("  bridge CPU per command", "%.0f us" % (cpu * 1e6), "", 0.0, None))
    if opts.round_trip_only:
        broker.stop()
        mqtt_harness.remove_tree(workdir)
        print_rows(rows)
        return
    try:
        log("event latency: %d events" % opts.events)
        ours, floor, direct = event_latency(opts.tools, broker, opts.events)
        for name, fraction in (("median", 0.5), ("p99", 0.99)):
            a, b = percentile(ours, fraction), percentile(floor, fraction)
            rows.append(("event to subscriber, %s (%d / %d)" % (name, len(ours), len(floor)),
                         "%.0f us" % a, "%.0f us" % b, a / b, 1.5))
        for name, fraction in (("median", 0.5), ("p99", 0.99)):
            a, b = percentile(direct, fraction), percentile(floor, fraction)
            rows.append(("  later than skiff watch gets it, %s" % name, "%.0f us" % a, "%.0f us" % b, a / b, 1.5))
        log("fleet: %d boards, %d events each" % (opts.fleet, opts.burst))
        counts, lost, elapsed, idle, peaks = fleet_burst(opts.tools, broker, opts.fleet, opts.burst)
    finally:
        broker.stop()
        mqtt_harness.remove_tree(workdir)
        for path in CONFIGS:
            mqtt_harness.remove_tree(path)
    print_rows(rows)
    delivered = sum(counts.values())
    print("fleet burst: %d boards x %d events: %d delivered, %d missing, %d events-lost messages, %.1f s" % (
        len(counts), opts.burst, delivered, len(counts) * opts.burst - delivered, len(lost), elapsed))
    print("bridge memory (VmRSS idle -> VmHWM peak, kB): " +
          ", ".join("%s %d->%d" % (name, idle[name], peaks[name]) for name in sorted(peaks)))


if __name__ == "__main__":
    main()
