#!/usr/bin/python3
"""Benchmark of halyard and skiff against their peers, on one private bus with the simulated BlueZ.

Prints one table: figure, ours, the peer, the ratio ours/peer, and the goal. It measures and
prints; it passes or fails nothing. Run through bench/run.sh, which builds what it needs."""
import argparse
import datetime
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "integration"))

import harness  # noqa: E402

ADAPTER = "/org/bluez/hci0"
DEVICES = 1000
SPP_FILE_SIZE = 64 << 20
SET_POWERED = ["dbus-send", "--system", "--print-reply", "--dest=org.bluez", ADAPTER,
               "org.freedesktop.DBus.Properties.Set", "string:org.bluez.Adapter1",
               "string:Powered", "variant:boolean:true"]
GET_MANAGED = ["dbus-send", "--system", "--print-reply", "--dest=org.bluez", "/",
               "org.freedesktop.DBus.ObjectManager.GetManagedObjects"]
NOT_FOUND = "cmd not found"


def log(text):
    print(text, file=sys.stderr, flush=True)


class LoggedDaemon(harness.Daemon):
    """The daemon with its standard output in a log file in its namespace, as a service's log
    would be. Through the harness's pipe every line wakes a Python reader thread, which costs
    each command about 0.2 ms that is not the daemon's."""

    LOG = "halyard.log"

    def __init__(self, bus, env=None):
        super().__init__(bus, prepare="exec >/tmp/%s 2>&1" % self.LOG, env=env)

    def lines(self):
        try:
            with open(self.tmp_path(self.LOG), errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def line_index(self):
        return len(self.lines())

    def _await_result_line(self, timeout=5.0):
        # The harness's skiff() waits for the command's "[result]" line; here it is in the log.
        self.skiff_answered = getattr(self, "skiff_answered", 0) + 1
        deadline = time.monotonic() + timeout
        while sum(1 for line in self.lines() if line.startswith("[result]")) < self.skiff_answered:
            if time.monotonic() > deadline:
                raise RuntimeError("no [result] line for a received reply")
            time.sleep(0.01)

    def wait_line(self, regex, timeout=5.0, start=0):
        pattern = re.compile(regex)
        deadline = time.monotonic() + timeout
        while True:
            for line in self.lines()[start:]:
                if pattern.search(line):
                    return line
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("no line matching %r from the daemon" % regex)
            time.sleep(0.02)


class Bench:
    def __init__(self, opts):
        self.opts = opts
        self.tools = opts.tools
        self.skiff = os.path.join(harness.BUILD_DIR, "skiff")
        self.halyard = os.path.join(harness.BUILD_DIR, "halyard")
        self.benchtool = os.path.join(self.tools, "benchtool")
        self.busclient_path = os.path.join(self.tools, "busclient")
        self.shim = os.path.join(self.tools, "rfcomm_shim.so")
        self.rows = []
        self.workdir = harness.workdir()
        self.bus = harness.Bus(self.workdir)
        self.fake = harness.FakeBluez(self.bus)
        self.fake.add_adapter("hci0")
        self.daemons = []
        self.children = []

    # ----- processes -----
    def start_daemon(self, env=None):
        daemon = LoggedDaemon(self.bus, env=env)
        self.daemons.append(daemon)
        daemon.wait_ready()
        daemon.wait_line(r"^Controller ", timeout=30)
        return daemon

    def in_namespace(self, daemon, argv, timeout=600):
        """Runs argv in the daemon's mount namespace, where /tmp/bt_demo is its socket."""
        done = subprocess.run(["nsenter", "-t", str(daemon.pid), "-m", *argv], env=self.bus.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=timeout)
        if done.returncode != 0:
            raise RuntimeError("%s failed (%d): %s" % (argv[0], done.returncode, done.stderr))
        return done.stdout

    def hyperfine(self, daemon, commands, runs, warmup, rounds=3):
        """Median seconds of each command line, timed by hyperfine inside the namespace. The
        commands take turns over a few rounds, so that a change in the machine's load while
        the benchmark runs does not fall on one of them alone."""
        times = [[] for _ in commands]
        for _ in range(rounds):
            self.in_namespace(daemon, ["hyperfine", "-N", "--style", "none", "--warmup", str(warmup),
                                       "--runs", str(max(3, runs // rounds)), "--export-json",
                                       "/tmp/hyperfine.json", *commands])
            with open(daemon.tmp_path("hyperfine.json")) as f:
                for collected, result in zip(times, json.load(f)["results"]):
                    collected.extend(result["times"])
        return [statistics.median(t) for t in times]

    def busclient(self, mode, count):
        done = subprocess.run([self.busclient_path, mode, str(count)], env=self.bus.env,
                              stdout=subprocess.PIPE, text=True, check=True)
        return float(done.stdout.strip())

    def available(self, daemon, *words):
        """False while the daemon's command table lacks the command (its branch has not landed)."""
        status, out = daemon.skiff(*words)
        return status == 0 and NOT_FOUND not in out

    @staticmethod
    def rss_kib(pid):
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmRSS for %d" % pid)

    def bluetoothctl_rss(self, settle):
        """bluetoothctl run interactively on the same bus, once it has read the object tree."""
        proc = subprocess.Popen(["bluetoothctl"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=self.bus.env)
        try:
            previous, rss = -1, 0
            deadline = time.monotonic() + 30
            time.sleep(settle)
            # Settled once its RSS has not changed for a second.
            steady = 0
            while time.monotonic() < deadline and steady < 4:
                rss = self.rss_kib(proc.pid)
                steady = steady + 1 if rss == previous else 0
                previous = rss
                time.sleep(0.25)
            return rss
        finally:
            proc.stdin.write(b"quit\n")
            proc.stdin.close()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    @staticmethod
    def settle_rss(pid):
        previous = -1
        for _ in range(40):
            rss = Bench.rss_kib(pid)
            if rss == previous:
                return rss
            previous = rss
            time.sleep(0.25)
        return previous

    # ----- the table -----
    def row(self, figure, ours, peer, unit, goal, lower_is_better=True, note=""):
        self.rows.append((figure, ours, peer, unit, goal, lower_is_better, note))

    def pending(self, figure, goal, command):
        self.rows.append((figure, None, None, "", goal, True, "pending: %s not on main yet" % command))

    @staticmethod
    def fmt(value, unit):
        if value is None:
            return "pending"
        if unit == "s":
            return "%.2f ms" % (value * 1e3) if value < 10 else "%.1f s" % value
        if unit == "KiB":
            return "%.1f MB" % (value * 1024 / 1e6)
        if unit == "MB/s":
            return "%.0f MB/s" % value
        if unit == "cmd/s":
            return "%.0f cmd/s" % value
        return "%s %s" % (value, unit)

    def table(self):
        lines = ["| figure | ours | peer | ratio | goal |", "|---|---|---|---|---|"]
        for figure, ours, peer, unit, goal, _, note in self.rows:
            if ours is None:
                ratio = "pending"
            elif peer is None or isinstance(peer, str):
                ratio = "—"
            else:
                ratio = "%.2f ×" % (ours / peer)
            peer_text = peer if isinstance(peer, str) else ("" if ours is None else self.fmt(peer, unit))
            ours_text = self.fmt(ours, unit) if ours is not None else "pending"
            if note and ours is not None:
                ours_text += " (%s)" % note
            lines.append("| %s | %s | %s | %s | %s |" % (figure, ours_text, peer_text, ratio, goal))
        return "\n".join(lines)

    # ----- figures -----
    def round_trip(self, daemon):
        goal_send, goal_ctl = "≤ 0.5 × dbus-send", "≤ 0.15 × bluetoothctl"
        if not self.available(daemon, "power", "on"):
            self.pending("round trip: skiff power on vs dbus-send Set", goal_send, "power")
            self.pending("round trip: skiff power on vs bluetoothctl power on", goal_ctl, "power")
            return
        runs = self.opts.runs
        ours, send, ctl = self.hyperfine(daemon, [
            "%s power on" % self.skiff, " ".join(SET_POWERED), "bluetoothctl power on"],
            runs=runs, warmup=10)
        self.row("round trip: skiff power on vs dbus-send Set", ours, send, "s", goal_send)
        self.row("round trip: skiff power on vs bluetoothctl power on", ours, ctl, "s", goal_ctl)
        floor = self.busclient("set", 2000)
        self.row("round-trip floor: one Set from a warm GDBus client", floor, ours, "s",
                 "(fake's share of skiff power on)")
        # Both commands wait for the same Set in the simulated BlueZ; without it:
        self.row("round trip less the fake's Set: skiff vs dbus-send", ours - floor, send - floor,
                 "s", goal_send)
        self.row("round trip less the fake's Set: skiff vs bluetoothctl", ours - floor,
                 ctl - floor, "s", goal_ctl)

    def command_load(self, daemon):
        goal = "all answered"
        if not self.available(daemon, "power", "on"):
            self.pending("command load: 32 clients × 200 power on", goal, "power")
            return
        out = self.in_namespace(daemon, [self.benchtool, "load", "32", "200", "power", "on"])
        stats = dict(item.split("=") for item in out.split())
        answered = "%s of %s answered, %s wrong, p50 %.2f ms, p99 %.2f ms" % (
            stats["answered"], stats["sent"], stats["wrong"], float(stats["p50_ms"]),
            float(stats["p99_ms"]))
        rate = float(stats["per_second"])
        floor = 1.0 / self.busclient("set", 6400)
        self.row("command load: 32 clients × 200 power on", rate,
                 "%s (one warm client's Set rate: the fake's ceiling)" % self.fmt(floor, "cmd/s"),
                 "cmd/s", goal, note=answered)

    def spp_throughput(self):
        figure, goal = "SPP throughput: spp-send 64 MiB vs dd bs=2048", "≥ 0.9 ×"
        daemon = self.start_daemon(env={"LD_PRELOAD": self.shim, "HALYARD_BENCH_RFCOMM_DIR": "/tmp"})
        if not self.available(daemon, "spp-disconnect"):
            self.pending(figure, goal, "spp-send")
            return
        sink = subprocess.Popen(["nsenter", "-t", str(daemon.pid), "-m", self.benchtool, "sink",
                                 "/tmp/peer-1"], stdout=subprocess.PIPE, text=True)
        self.children.append(sink)
        sink.stdout.readline()
        with open(daemon.tmp_path("spp.bin"), "wb") as f:
            f.write(os.urandom(SPP_FILE_SIZE))
        status, out = daemon.skiff("spp-connect", "00:11:22:33:44:55")
        if "success" not in out:
            raise RuntimeError("spp-connect to the stand-in peer failed: %s" % out)
        ours, dd = self.hyperfine(daemon, [
            "%s spp-send /tmp/spp.bin" % self.skiff,
            "%s connect-exec /tmp/peer-1 dd if=/tmp/spp.bin bs=2048 status=none" % self.benchtool],
            runs=max(15, self.opts.runs // 4), warmup=2)
        mb = SPP_FILE_SIZE / 1e6
        self.row(figure, mb / ours, mb / dd, "MB/s", goal)

    def memory_idle(self, daemon):
        ours = self.settle_rss(daemon.pid)
        peer = self.bluetoothctl_rss(settle=1.0)
        self.row("memory idle: halyard RSS vs interactive bluetoothctl", ours, peer, "KiB", "≤ 1.0 ×")
        client = subprocess.Popen([self.busclient_path, "idle", "30"], stdout=subprocess.PIPE,
                                  env=self.bus.env)
        try:
            client.stdout.readline()
            floor = self.settle_rss(client.pid)
        finally:
            client.kill()
            client.wait()
        self.row("memory floor: a bare GDBus client vs bluetoothctl", floor, peer, "KiB",
                 "(what GLib/GIO alone cost)")

    def add_devices(self, daemon):
        start = daemon.line_index()
        for n in range(DEVICES):
            self.fake.add_device(ADAPTER, "AA:BB:%02X:%02X:%02X:%02X" % (
                n >> 24 & 255, n >> 16 & 255, n >> 8 & 255, n & 255), paired=bool(n % 2))
        deadline = time.monotonic() + 60
        while sum(1 for line in daemon.lines()[start:] if line.startswith("Device ")) < DEVICES:
            if time.monotonic() > deadline:
                raise RuntimeError("the daemon did not register %d devices" % DEVICES)
            time.sleep(0.05)

    def memory_devices(self, daemon):
        ours = self.settle_rss(daemon.pid)
        peer = self.bluetoothctl_rss(settle=2.0)
        self.row("memory, %d devices registered: halyard vs bluetoothctl" % DEVICES, ours, peer,
                 "KiB", "≤ 1.0 ×")
        return peer

    def list_devices(self, daemon, bluetoothctl_rss):
        figure, goal = "listing %d devices: skiff list-devices vs warm GDBus client" % DEVICES, "≤ 1.2 ×"
        if not self.available(daemon, "list-devices"):
            self.pending(figure, goal, "list-devices")
            return
        # In turns, as in start_up(): the fake's 1000 GetAll are nearly all of both.
        ours, peer = [], []
        for _ in range(3):
            ours += self.hyperfine(daemon, ["%s list-devices" % self.skiff],
                                   runs=max(4, self.opts.runs // 25), warmup=1, rounds=1)
            peer.append(self.busclient("getall", max(4, self.opts.runs // 25)))
        ours, peer = statistics.median(ours), statistics.median(peer)
        self.row(figure, ours, peer, "s", goal)
        rss = self.settle_rss(daemon.pid)
        self.row("memory after listing %d devices: halyard vs bluetoothctl" % DEVICES, rss,
                 bluetoothctl_rss, "KiB", "≤ 1.0 ×")

    def start_up(self):
        figure = "start-up, %d devices: exec to first answered power on vs dbus-send GetManagedObjects" % DEVICES
        runs, rounds = max(30, self.opts.runs // 3), 3
        daemon = self.daemons[0]
        peers = [" ".join(GET_MANAGED),
                 "gdbus call --system --dest org.bluez --object-path / "
                 "--method org.freedesktop.DBus.ObjectManager.GetManagedObjects"]
        ours, send, gdbus = [], [], []
        # Rounds of ours and the peers in turn, as in hyperfine(): the fake's GetManagedObjects
        # is most of each and its speed follows the machine's load.
        for _ in range(rounds):
            done = subprocess.run(
                ["unshare", "-m", "--propagation", "private", "sh", "-c",
                 '%s exec "$0" startup %d %s power on'
                 % (harness.private_tmp_script(), runs // rounds, self.halyard), self.benchtool],
                env=self.bus.env, stdout=subprocess.PIPE, text=True, timeout=600)
            if done.returncode != 0:
                self.pending(figure, "≤ 1.5 ×", "power")
                return
            ours.extend(float(t) for t in done.stdout.split())
            median_send, median_gdbus = self.hyperfine(daemon, peers, runs=runs // rounds,
                                                       warmup=1, rounds=1)
            send.append(median_send)
            gdbus.append(median_gdbus)
        ours = statistics.median(ours)
        self.row(figure, ours, statistics.median(send), "s", "≤ 1.5 ×")
        self.row("start-up vs gdbus call GetManagedObjects", ours, statistics.median(gdbus), "s", "—")
        floor = self.busclient("gmo", 10)
        self.row("start-up floor: one GetManagedObjects from a warm GDBus client", floor, ours, "s",
                 "(fake's share of start-up)")

    def run(self):
        try:
            daemon = self.start_daemon()
            log("memory idle")
            self.memory_idle(daemon)
            log("round trip")
            self.round_trip(daemon)
            log("command load")
            self.command_load(daemon)
            log("adding %d devices" % DEVICES)
            self.add_devices(daemon)
            log("memory with devices")
            bluetoothctl_rss = self.memory_devices(daemon)
            log("list-devices")
            self.list_devices(daemon, bluetoothctl_rss)
            log("start-up")
            self.start_up()
            log("SPP throughput")
            self.spp_throughput()
        finally:
            for child in self.children:
                child.kill()
                child.wait()
            for daemon in self.daemons:
                daemon.stop()
            self.fake.stop()
            self.bus.stop()


def machine_line():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return "%s, %d cores, Linux %s, %s" % (model, os.cpu_count(), platform.release(),
                                           datetime.datetime.now(datetime.timezone.utc)
                                           .strftime("%Y-%m-%d %H:%M UTC"))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--tools", required=True, help="directory of benchtool, busclient, rfcomm_shim.so")
    parser.add_argument("--runs", type=int, default=100, help="hyperfine runs of the short commands")
    opts = parser.parse_args()
    bench = Bench(opts)
    bench.run()
    print("machine: " + machine_line())
    print()
    print(bench.table())


if __name__ == "__main__":
    main()
