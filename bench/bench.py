#!/usr/bin/python3
"""Benchmark of halyard and skiff against their floors and peers, on one private bus with the
fast BlueZ stand-in (bench/fakebluez_fast.c).

Prints one table: figure, ours, the floor or peer, the ratio, the goal and whether it is met;
then the scaling table, and writes the scaling plot. It measures and prints; it passes or fails
nothing. Run through bench/run.sh, which builds what it needs."""
import argparse
import datetime
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import threading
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
CONTROL_PATH = "/io/halyard/BenchBluez"
CONTROL_IFACE = "io.halyard.BenchBluez1"
INSTANT_SOCKET = "/tmp/instant.sock"


def log(text):
    print(text, file=sys.stderr, flush=True)


# Every daemon of the benchmark runs with a state directory in its private /tmp and a /run of
# its own (a tmpfs in its mount namespace), so that no run reads or writes the machine's
# /var/lib/halyard (the kept devices, which it would reconnect) or /run/halyard.
def private_run_script(kept=()):
    """Shell steps that put a fresh tmpfs on /run; each directory of `kept` under /run (a socket
    that a process outside the namespace reaches) is opened first and bound back at its path."""
    opened = "".join('exec %d<"%s"; ' % (8 + i, path) for i, path in enumerate(kept))
    bound = "".join(' && mkdir -p "%s" && mount --no-canonicalize --bind /proc/self/fd/%d "%s" && exec %d<&-'
                    % (path, 8 + i, path, 8 + i) for i, path in enumerate(kept))
    return opened + "mount -t tmpfs tmpfs /run" + bound


PRIVATE_STATE_ARGS = ("--state-dir", harness.STATE_DIR)


class LoggedDaemon(harness.Daemon):
    """The daemon with its standard output in a log file in its namespace, as a service's log
    would be. Through the harness's pipe every line wakes a Python reader thread, which costs
    each command about 0.2 ms that is not the daemon's."""

    LOG = "halyard.log"

    def __init__(self, bus, env=None, prepare="", args=(), api_socket=harness.API_SOCKET):
        # A socket outside the private /tmp is under /run, where a process outside the namespace
        # reaches it: its directory stays the machine's.
        kept = [] if api_socket.startswith("/tmp/") else [os.path.dirname(api_socket)]
        super().__init__(bus, prepare=private_run_script(kept) + " && " + (prepare + " && " if prepare else "") +
                         "exec >/tmp/%s 2>&1" % self.LOG, env=env,
                         args=("--api-socket", api_socket, *PRIVATE_STATE_ARGS, *args))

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


class StandIn:
    """bench/fakebluez_fast, the fast BlueZ stand-in, owning org.bluez on the bus."""

    def __init__(self, bus, program, devices):
        self.bus = bus
        self.devices = devices
        self.proc = subprocess.Popen([program, "--devices", str(devices)], env=bus.env,
                                     stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("the BlueZ stand-in did not start")

    def control(self, method, count, timeout=300):
        self.bus.call("org.bluez", CONTROL_PATH, CONTROL_IFACE, method,
                      harness.GLib.Variant("(u)", (count,)), timeout=timeout)
        if method == "AddDevices":
            self.devices += count
        elif method == "RemoveDevices":
            self.devices = max(0, self.devices - count)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class LogTail:
    """Counts the daemon's log lines that match, reading only what was added since the last look."""

    def __init__(self, daemon, prefix):
        self.path = daemon.tmp_path(LoggedDaemon.LOG)
        self.prefix = prefix
        self.offset = os.path.getsize(self.path)
        self.partial = ""
        self.count = 0

    def poll(self):
        with open(self.path, errors="replace") as f:
            f.seek(self.offset)
            data = f.read()
            self.offset = f.tell()
        lines = (self.partial + data).split("\n")
        self.partial = lines.pop()
        self.count += sum(1 for line in lines if line.startswith(self.prefix))
        return self.count

    def wait(self, count, timeout):
        deadline = time.monotonic() + timeout
        while self.poll() < count:
            if time.monotonic() > deadline:
                raise RuntimeError("%d of %d %r lines" % (self.count, count, self.prefix))
            time.sleep(0.001)
        return time.monotonic()


class EventWatch:
    """`skiff watch KIND` in the daemon's namespace, on the scripting socket; a thread notes when
    the count-th event line arrives. skiff flushes its output after every read from the socket."""

    def __init__(self, daemon, skiff, kind, count, json_lines=False, extra=()):
        self.count, self.seen, self.lost, self.done_at = count, 0, False, None
        ready = "watch-ready-%d" % time.monotonic_ns()
        self.proc = subprocess.Popen(["nsenter", "-t", str(daemon.pid), "-m", skiff, "-S",
                                      harness.API_SOCKET, *(["-j"] if json_lines else []),
                                      "watch", *extra, "-r", "/tmp/" + ready, kind],
                                     stdout=subprocess.PIPE, env=daemon.bus.env)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        deadline = time.monotonic() + 10
        while not os.path.exists(daemon.tmp_path(ready)):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("skiff watch did not get its subscription")
            time.sleep(0.005)

    def _read(self):
        for line in self.proc.stdout:
            if b"events lost" in line:
                self.lost = True
            if self.seen == 0:
                self.first = line
            self.seen += 1
            if self.seen == self.count:
                self.done_at = time.monotonic()

    def wait(self, timeout):
        self.reader.join(0)  # nothing to wait for yet when the events are all in
        deadline = time.monotonic() + timeout
        while self.done_at is None:
            if time.monotonic() > deadline or self.lost:
                raise RuntimeError("skiff watch: %d of %d events%s" % (
                    self.seen, self.count, ", some lost" if self.lost else ""))
            time.sleep(0.001)
        return self.done_at

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class Bench:
    def __init__(self, opts):
        self.opts = opts
        self.tools = os.path.abspath(opts.tools)
        self.skiff = os.path.join(harness.BUILD_DIR, "skiff")
        self.halyard = os.path.join(harness.BUILD_DIR, "halyard")
        tool = lambda name: os.path.join(self.tools, name)  # noqa: E731
        self.benchtool, self.busclient_path = tool("benchtool"), tool("busclient")
        self.noop_client, self.fakebluez_fast = tool("noop_client"), tool("fakebluez_fast")
        self.shim = tool("rfcomm_shim.so")
        self.rows = []
        self.scaling = {}
        self.workdir = harness.workdir()
        self.bus = harness.Bus(self.workdir)
        self.standin = None
        self.daemons = []
        self.children = []

    # ----- processes -----
    def use_standin(self, devices):
        """A fresh stand-in with `devices` devices; the daemons of the last one are stopped."""
        self.stop_daemons()
        if self.standin:
            self.standin.stop()
        self.standin = StandIn(self.bus, self.fakebluez_fast, devices)

    def start_daemon(self, env=None, prepare="", args=()):
        daemon = LoggedDaemon(self.bus, env=env, prepare=prepare, args=args)
        self.daemons.append(daemon)
        daemon.wait_ready()
        daemon.wait_line(r"^Controller ", timeout=60)
        # Ready once the start-up scan has printed every device.
        deadline = time.monotonic() + 120
        while sum(1 for line in daemon.lines() if line.startswith("Device ")) < self.standin.devices:
            if time.monotonic() > deadline:
                raise RuntimeError("the start-up scan did not list every device")
            time.sleep(0.02)
        return daemon

    def stop_daemons(self):
        for child in self.children:
            child.kill()
            child.wait()
        self.children = []
        for daemon in self.daemons:
            daemon.stop()
        self.daemons = []

    def in_namespace(self, daemon, argv, timeout=900):
        """Runs argv in the daemon's mount namespace, where /tmp/bt_demo is its socket."""
        done = subprocess.run(["nsenter", "-t", str(daemon.pid), "-m", *argv], env=self.bus.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=timeout)
        if done.returncode != 0:
            raise RuntimeError("%s failed (%d): %s" % (argv[0], done.returncode, done.stderr))
        return done.stdout

    def start_instant(self, daemon):
        """The floor's socket in the daemon's namespace: it answers every request at once."""
        instant = subprocess.Popen(["nsenter", "-t", str(daemon.pid), "-m", self.benchtool,
                                    "instant", INSTANT_SOCKET, "power success"],
                                   stdout=subprocess.PIPE, text=True)
        self.children.append(instant)
        if instant.stdout.readline().strip() != "ready":
            raise RuntimeError("the instant socket did not start")

    def hyperfine(self, daemon, commands, runs, warmup):
        """One round: the median seconds of each command line, timed by hyperfine in the
        daemon's namespace, the commands in turn."""
        self.in_namespace(daemon, ["hyperfine", "-N", "--style", "none", "--warmup", str(warmup),
                                   "--runs", str(max(2, runs)), "--export-json",
                                   "/tmp/hyperfine.json", *commands])
        with open(daemon.tmp_path("hyperfine.json")) as f:
            return [statistics.median(result["times"]) for result in json.load(f)["results"]]

    def rounds(self, measures, rounds=3):
        """Medians over interleaved rounds: each measure is a function that returns a list of
        figures; a change in the machine's load while the benchmark runs falls on all alike."""
        collected = None
        for _ in range(rounds):
            figures = [figure for measure in measures for figure in measure()]
            collected = collected or [[] for _ in figures]
            for bucket, figure in zip(collected, figures):
                bucket.append(figure)
        return [statistics.median(bucket) for bucket in collected]

    def busclient(self, mode, count):
        done = subprocess.run([self.busclient_path, mode, str(count)], env=self.bus.env,
                              stdout=subprocess.PIPE, text=True, check=True)
        return float(done.stdout.strip())

    def bare_client_rss(self, maps=False):
        """A GDBus client that only connects and reads the object tree once: what GLib and GIO
        cost before any of the daemon's own work. With maps, also its resident KiB by mapping."""
        client = subprocess.Popen([self.busclient_path, "idle", "60"], stdout=subprocess.PIPE,
                                  env=self.bus.env)
        try:
            client.stdout.readline()
            rss = self.settle_rss(client.pid)
            return (rss, self.rss_by_mapping(client.pid)) if maps else rss
        finally:
            client.kill()
            client.wait()

    def available(self, daemon, *words):
        """False while the command (or option) is not in this build: its branch has not landed."""
        status, out = daemon.skiff(*words)
        return status == 0 and NOT_FOUND not in out

    @staticmethod
    def rss_kib(pid):
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmRSS for %d" % pid)

    @staticmethod
    def rss_by_mapping(pid):
        """Resident KiB by the name of the mapped file ("" for anonymous memory)."""
        by_name, name = {}, ""
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                fields = line.split()
                if re.match(r"^[0-9a-f]+-[0-9a-f]+$", fields[0]):
                    name = os.path.basename(fields[5]) if len(fields) > 5 and fields[5].startswith("/") else ""
                elif fields[0] == "Rss:":
                    by_name[name] = by_name.get(name, 0) + int(fields[1])
        return by_name

    def bluetoothctl_rss(self, settle):
        """bluetoothctl run interactively on the same bus, once it has read the object tree."""
        proc = subprocess.Popen(["bluetoothctl"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=self.bus.env)
        try:
            time.sleep(settle)
            return self.settle_rss(proc.pid, steady_for=4)
        finally:
            proc.stdin.write(b"quit\n")
            proc.stdin.close()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    @staticmethod
    def settle_rss(pid, steady_for=1):
        """VmRSS once it has not changed for `steady_for` looks a quarter of a second apart."""
        previous, steady = -1, 0
        for _ in range(80):
            rss = Bench.rss_kib(pid)
            steady = steady + 1 if rss == previous else 0
            if steady >= steady_for:
                return rss
            previous = rss
            time.sleep(0.25)
        return previous

    # ----- the table -----
    def row(self, figure, ours, floor, unit, goal=None, floor_text=None, note=""):
        """goal: the highest ratio ours/floor that meets it (the lowest for throughput), with its
        text; None for a figure that is shown without a goal."""
        self.rows.append((figure, ours, floor, unit, goal, floor_text, note))

    def pending(self, figure, goal, what):
        self.rows.append((figure, None, None, "", goal, None, "pending: %s not in this build" % what))

    @staticmethod
    def fmt(value, unit):
        if unit == "s":
            return "%.2f ms" % (value * 1e3) if value < 10 else "%.1f s" % value
        if unit == "KiB":
            return "%.2f MB" % (value * 1024 / 1e6)
        if unit == "MB/s":
            return "%.0f MB/s" % value
        if unit == "cmd/s":
            return "%.0f cmd/s" % value
        if unit == "µs":
            return "%.1f µs" % value
        return "%s %s" % (value, unit)

    def table(self):
        lines = ["| figure | ours | floor or peer | ratio | goal | met |", "|---|---|---|---|---|---|"]
        for figure, ours, floor, unit, goal, floor_text, note in self.rows:
            goal_text = goal[1] if goal else "—"
            if ours is None:
                lines.append("| %s | %s | | | %s | pending |" % (figure, note, goal_text))
                continue
            ours_text = self.fmt(ours, unit) + (" (%s)" % note if note else "")
            if isinstance(floor, (int, float)):
                ratio = ours / floor
                ratio_text = "%.2f ×" % ratio
                floor_shown = self.fmt(floor, unit) + (" (%s)" % floor_text if floor_text else "")
            else:
                ratio, ratio_text, floor_shown = None, "—", floor_text or ""
            if goal is None:
                met = "—"
            elif ratio is None:
                met = "yes" if goal[0] else "no"
            elif unit in ("MB/s", "cmd/s"):  # rates: higher is better
                met = "yes" if ratio >= goal[0] else "no"
            else:
                met = "yes" if ratio <= goal[0] else "no"
            lines.append("| %s | %s | %s | %s | %s | %s |" % (figure, ours_text, floor_shown,
                                                              ratio_text, goal_text, met))
        return "\n".join(lines)

    # ----- figures on the stand-in without devices -----
    def memory_idle(self, daemon):
        ours = self.settle_rss(daemon.pid, steady_for=2)
        ours_maps = self.rss_by_mapping(daemon.pid)
        floor, floor_maps = self.bare_client_rss(maps=True)
        self.row("idle RSS vs a bare GDBus client", ours, floor, "KiB", (1.05, "≤ 1.05 ×"),
                 "busclient idle")
        # What is left once the files that only the daemon maps (its own binary with the C++
        # runtime in it, and the libraries the bare client does not load) are taken off.
        only_ours = {name: kib for name, kib in ours_maps.items() if name and name not in floor_maps}
        self.row("idle RSS less the files only halyard maps vs the bare client", ours - sum(only_ours.values()),
                 floor, "KiB", None, "busclient idle",
                 note="less " + ", ".join("%s %d KiB" % item for item in
                                          sorted(only_ours.items(), key=lambda item: -item[1])))
        peer = self.bluetoothctl_rss(settle=1.0)
        self.row("idle RSS vs interactive bluetoothctl", ours, peer, "KiB", (1.0, "≤ 1.0 ×"))

    def round_trip(self, daemon):
        if not self.available(daemon, "power", "on"):
            for figure in ("power on round trip", "power on vs dbus-send", "power on vs bluetoothctl"):
                self.pending(figure, None, "power")
            return
        self.start_instant(daemon)
        runs = max(10, self.opts.runs // 3)
        commands = ["%s power on" % self.skiff, "%s %s" % (self.noop_client, INSTANT_SOCKET),
                    " ".join(SET_POWERED), "bluetoothctl power on"]
        ours, noop, send, ctl, warm_set = self.rounds([
            lambda: self.hyperfine(daemon, commands, runs=runs, warmup=5),
            lambda: [self.busclient("set", 500)]])
        self.row("floor: static no-op client, one round trip on a socket that answers at once",
                 noop, None, "s")
        self.row("floor: one Set from a warm GDBus client", warm_set, None, "s")
        self.row("skiff power on vs (no-op round trip + warm Set)", ours, noop + warm_set, "s",
                 (1.25, "≤ 1.25 ×"))
        self.row("skiff power on vs dbus-send Set", ours, send, "s", (0.35, "≤ 0.35 ×"))
        self.row("skiff power on vs bluetoothctl power on", ours, ctl, "s", (0.10, "≤ 0.10 ×"))
        # The floors against the peers: no one-shot client of this daemon can do better.
        self.row("best reachable: (no-op round trip + warm Set) vs dbus-send Set", noop + warm_set,
                 send, "s")
        self.row("best reachable: (no-op round trip + warm Set) vs bluetoothctl power on",
                 noop + warm_set, ctl, "s")

    def command_load(self, daemon):
        figure = "command load: 32 clients × 200 power on"
        if not self.available(daemon, "power", "on"):
            self.pending(figure, None, "power")
            return
        out = self.in_namespace(daemon, [self.benchtool, "load", "32", "200", "power", "on"])
        stats = dict(item.split("=") for item in out.split())
        answered = "%s of %s answered, %s wrong, p50 %.2f ms, p99 %.2f ms" % (
            stats["answered"], stats["sent"], stats["wrong"], float(stats["p50_ms"]),
            float(stats["p99_ms"]))
        ceiling = 1.0 / self.busclient("set", 2000)
        all_answered = stats["answered"] == stats["sent"] and stats["wrong"] == "0"
        self.row(figure, float(stats["per_second"]), None, "cmd/s", (all_answered, "all answered"),
                 "%s: one warm client's Set rate" % self.fmt(ceiling, "cmd/s"), note=answered)

    # ----- figures with DEVICES devices -----
    def memory_devices(self, daemon, label):
        ours = self.settle_rss(daemon.pid, steady_for=2)
        peer = self.bluetoothctl_rss(settle=2.0)
        self.row("RSS %s vs interactive bluetoothctl" % label, ours, peer, "KiB", (1.0, "≤ 1.0 ×"))
        return ours

    def listing(self, daemon, devices, runs):
        """Median seconds of skiff list-devices and of the warm client's pass of GetAll."""
        return self.rounds([
            lambda: self.hyperfine(daemon, ["%s list-devices" % self.skiff], runs=runs, warmup=1),
            lambda: [self.busclient("getall", max(1, runs))]], rounds=self.opts.rounds)

    def list_devices(self, daemon):
        figure = "list-devices of %d devices vs a warm client's %d GetAll" % (DEVICES, DEVICES)
        if not self.available(daemon, "list-devices"):
            self.pending(figure, (1.2, "≤ 1.2 ×"), "list-devices")
            return
        ours, floor = self.listing(daemon, DEVICES, runs=max(3, self.opts.runs // 20))
        self.row(figure, ours, floor, "s", (1.2, "≤ 1.2 ×"), "busclient getall")
        self.json_listing(daemon)

    def json_listing(self, daemon):
        figure = "skiff -j list-devices vs legacy list-devices, %d devices" % DEVICES
        goal = (1.3, "≤ 1.3 ×")
        status, _, _ = daemon.api("-j", "list-devices", timeout=120)
        if status != 0:
            self.pending(figure, goal, "skiff -j")
            return
        runs = max(3, self.opts.runs // 20)
        json_time, legacy = self.rounds([lambda: self.hyperfine(daemon, [
            "%s -S %s -j list-devices" % (self.skiff, harness.API_SOCKET),
            "%s list-devices" % self.skiff], runs=runs, warmup=1)], rounds=self.opts.rounds)
        self.row(figure, json_time, legacy, "s", goal, "skiff list-devices")

    def start_up(self, devices, runs, rounds):
        """Median seconds of: exec of halyard to its first answered power on; exec of the static
        no-op program to its exit; one GetManagedObjects from a warm GDBus client; exec of a
        GDBus client that connects and makes one GetManagedObjects, to its exit; exec of a
        program linked with GIO to its exit, before it connects."""
        def ours():
            done = subprocess.run(
                ["unshare", "-m", "--propagation", "private", "sh", "-c",
                 '%s %s && exec "$0" startup %d %s power on'
                 % (harness.private_tmp_script(), private_run_script(), runs, self.halyard), self.benchtool],
                env=self.bus.env, stdout=subprocess.PIPE, text=True, timeout=900)
            if done.returncode != 0:
                raise RuntimeError("start-up probe: %s" % done.stdout)
            return [statistics.median(float(t) for t in done.stdout.split())]

        def exec_floor():
            done = subprocess.run([self.benchtool, "spawn", str(runs * 3), self.noop_client],
                                  stdout=subprocess.PIPE, text=True, check=True)
            return [statistics.median(float(t) for t in done.stdout.split())]

        def fresh_client():
            done = subprocess.run([self.benchtool, "spawn", str(runs), self.busclient_path, "gmo", "0"],
                                  stdout=subprocess.PIPE, text=True, check=True, env=self.bus.env)
            return [statistics.median(float(t) for t in done.stdout.split())]

        def gio_exec():
            done = subprocess.run([self.benchtool, "spawn", str(runs * 3), self.busclient_path, "exit"],
                                  stdout=subprocess.PIPE, text=True, check=True)
            return [statistics.median(float(t) for t in done.stdout.split())]

        return self.rounds([ours, exec_floor, lambda: [self.busclient("gmo", runs)], fresh_client,
                            gio_exec], rounds=rounds)

    def start_up_figures(self):
        runs = max(5, self.opts.runs // 10)
        ours, spawn, gmo, fresh, gio = self.start_up(DEVICES, runs, rounds=self.opts.rounds)
        self.row("floor: exec of the static no-op program", spawn, None, "s")
        self.row("floor: exec of a program linked with GIO, to its exit before connecting", gio,
                 None, "s")
        self.row("floor: one GetManagedObjects of %d devices from a warm GDBus client" % DEVICES,
                 gmo, None, "s")
        self.row("start-up to the first answer, %d devices, vs (no-op exec + warm GetManagedObjects)"
                 % DEVICES, ours, spawn + gmo, "s", (1.3, "≤ 1.3 ×"))
        self.row("start-up vs (GIO program's exec + warm GetManagedObjects)", ours, gio + gmo, "s")
        self.row("start-up vs a fresh GDBus client: exec, connect, one GetManagedObjects, exit",
                 ours, fresh, "s", None, "busclient gmo 0")
        send = self.rounds([lambda: self.hyperfine(self.daemons[0], [" ".join(GET_MANAGED)],
                                                   runs=runs, warmup=1)], rounds=1)[0]
        self.row("start-up vs one GetManagedObjects from a fresh dbus-send", ours, send, "s",
                 (1.5, "≤ 1.5 ×"))

    def spp_throughput(self):
        figure, goal = "SPP throughput: spp-send 64 MiB vs dd bs=2048", (0.9, "≥ 0.9 ×")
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
        ours, dd = self.rounds([lambda: self.hyperfine(daemon, [
            "%s spp-send /tmp/spp.bin" % self.skiff,
            "%s connect-exec /tmp/peer-1 dd if=/tmp/spp.bin bs=2048 status=none" % self.benchtool],
            runs=max(5, self.opts.runs // 12), warmup=1)])
        mb = SPP_FILE_SIZE / 1e6
        self.row(figure, mb / ours, mb / dd, "MB/s", goal, "dd")

    def start_file_daemon(self, tree):
        """A daemon serving the GATT file `tree` (JSON text), its tree registered: (daemon, its
        unique name, the path of its first service)."""
        daemon = self.start_daemon(prepare="printf '%%s' '%s' >/tmp/gatt.json" % tree,
                                   args=("--gatt-file", "/tmp/gatt.json"))
        status, out = daemon.skiff("gatt-service")
        if "gatt-service success" not in out:
            raise RuntimeError("gatt-service on the stand-in: %s" % out)
        own = re.match(r"service unique name: (\S+)",
                       daemon.wait_line(r"^service unique name: ")).group(1)
        address = self.bus.call("org.bluez", ADAPTER, "org.freedesktop.DBus.Properties", "Get",
                                harness.GLib.Variant("(ss)", ("org.bluez.Adapter1", "Address"))
                                ).unpack()[0]
        return daemon, own, "%s/dev_%s/service1" % (ADAPTER, address.replace(":", "_"))

    def gatt_remote_access(self):
        """A remote client's read of a 100-byte value and write of 20 bytes, as BlueZ forwards
        them to the daemon's own characteristic (the stand-in calls ReadValue and WriteValue,
        one after the other, from a warm connection), against the floor: the same calls to a
        characteristic that answers at once, in the stand-in itself."""
        figure = "GATT server: a remote ReadValue of 100 bytes (as BlueZ forwards it)"
        tree = json.dumps({"services": [{"uuid": "181a", "characteristics": [
            {"uuid": "2a6e", "flags": ["read", "write"], "value": "0x" + "5a" * 100}]}]})
        daemon, own, service = self.start_file_daemon(tree)
        path = service + "/characteristic1"
        runs = max(200, self.opts.runs * 5)

        def times(dest, target, method):
            reply = self.bus.call("org.bluez", CONTROL_PATH, CONTROL_IFACE, "GattTimes",
                                  harness.GLib.Variant("(sosu)", (dest, target, method, runs)),
                                  timeout=300)
            return statistics.median(reply.unpack()[0])

        standin = self.bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "GetNameOwner",
                                harness.GLib.Variant("(s)", ("org.bluez",))).unpack()[0]
        floor_path = CONTROL_PATH + "/characteristic"
        read, read_floor, write, write_floor = self.rounds([lambda: [
            times(own, path, "ReadValue"), times(standin, floor_path, "ReadValue"),
            times(own, path, "WriteValue"), times(standin, floor_path, "WriteValue")]],
            rounds=self.opts.rounds)
        self.row(figure, read, read_floor, "s", None, "the same ReadValue answered at once")
        self.row("GATT server: a remote WriteValue of 20 bytes (as BlueZ forwards it)", write,
                 write_floor, "s", None, "the same WriteValue answered at once")
        daemon.stop()
        self.daemons.remove(daemon)

    # A script that answers every held read with the same value, as a user writes it: one
    # `skiff -j watch server-read-request`, one `skiff gatt-reply` per request. It runs in the
    # daemon's namespace, so that skiff reaches its socket without nsenter per reply.
    ANSWERING_SCRIPT = """
import json, subprocess, sys
skiff, socket, value, ready = sys.argv[1:5]
watch = subprocess.Popen([skiff, "-S", socket, "-j", "watch", "-r", ready, "server-read-request"],
                         stdout=subprocess.PIPE, text=True)
for line in watch.stdout:
    subprocess.run([skiff, "-S", socket, "gatt-reply", str(json.loads(line)["id"]), value],
                   stdout=subprocess.DEVNULL)
"""

    def gatt_held_read(self):
        """A remote client's read held for a script (skiff watch and a gatt-reply per request)
        against a read of a stored value of the same 100 bytes, both as BlueZ forwards them (the
        stand-in's GattTimes): the time a script's answer adds."""
        value = "0x" + "5a" * 100
        tree = json.dumps({"services": [{"uuid": "181a", "characteristics": [
            {"uuid": "2a6e", "flags": ["read"], "value": value},
            {"uuid": "2a6f", "flags": ["read"], "read": "ask", "ask_timeout_ms": 20000}]}]})
        daemon, own, service = self.start_file_daemon(tree)
        ready = "answering-ready-%d" % time.monotonic_ns()
        script = subprocess.Popen(["nsenter", "-t", str(daemon.pid), "-m", sys.executable, "-c",
                                   self.ANSWERING_SCRIPT, self.skiff, harness.API_SOCKET, value,
                                   "/tmp/" + ready], env=self.bus.env)
        self.children.append(script)
        deadline = time.monotonic() + 10
        while not os.path.exists(daemon.tmp_path(ready)):
            if time.monotonic() > deadline or script.poll() is not None:
                raise RuntimeError("the answering script did not get its subscription")
            time.sleep(0.005)
        runs = max(100, self.opts.runs * 2)

        def times(target):
            reply = self.bus.call("org.bluez", CONTROL_PATH, CONTROL_IFACE, "GattTimes",
                                  harness.GLib.Variant("(sosu)", (own, target, "ReadValue", runs)),
                                  timeout=300)
            return statistics.median(reply.unpack()[0])

        held, stored = self.rounds([lambda: [times(service + "/characteristic2"),
                                             times(service + "/characteristic1")]],
                                   rounds=self.opts.rounds)
        self.row("GATT server: a remote ReadValue answered by a script (skiff watch + gatt-reply)",
                 held, stored, "s", None, "the same read of a stored value",
                 note="added: %.2f ms" % ((held - stored) * 1000))
        daemon.stop()
        self.daemons.remove(daemon)

    def run_held_read(self):
        """Only the held read (bench/run.sh --only held-read)."""
        try:
            self.use_standin(0)
            self.gatt_held_read()
        finally:
            self.stop_everything()

    # ----- devices as a gateway sees them -----
    def gateway(self, daemon):
        """Listings from the daemon's copy against the peers that answer the same question, one
        device's record against the no-op round trip, then advertising reports to a watcher."""
        goals = [("skiff -j list-devices, %d devices, vs dbus-send GetManagedObjects (the whole tree)" % DEVICES,
                  (0.2, "≤ 0.2 ×")),
                 ("skiff -j list-devices, %d devices, vs bluetoothctl devices" % DEVICES, (0.05, "≤ 0.05 ×")),
                 ("skiff -j -d ADDR show vs the no-op client round trip", (1.5, "≤ 1.5 ×"))]
        if daemon.api("-j", "-d", "AA:BB:00:00:00:07", "show", timeout=30)[0] != 0:
            for figure, goal in goals:
                self.pending(figure, goal, "show from the copy")
            return
        self.start_instant(daemon)
        api = "%s -S %s -j" % (self.skiff, harness.API_SOCKET)
        listing, gmo, ctl = self.rounds([lambda: self.hyperfine(daemon, [
            "%s list-devices" % api, " ".join(GET_MANAGED), "bluetoothctl devices"],
            runs=max(5, self.opts.runs // 10), warmup=2)], rounds=self.opts.rounds)
        show, noop = self.rounds([lambda: self.hyperfine(daemon, [
            "%s -d AA:BB:00:00:00:07 show" % api, "%s %s" % (self.noop_client, INSTANT_SOCKET)],
            runs=max(10, self.opts.runs // 3), warmup=5)], rounds=self.opts.rounds)
        for (figure, goal), ours, floor, floor_text in zip(
                goals, (listing, listing, show), (gmo, ctl, noop),
                ("dbus-send", "bluetoothctl", "noop_client")):
            self.row(figure, ours, floor, "s", goal, floor_text)
        self.advert_stream(daemon)

    def advert_stream(self, daemon, reports=10000):
        """`reports` advertising reports (PropertiesChanged of RSSI and ManufacturerData, each
        new) from the stand-in at its own rate to a `skiff watch advert`, against a warm GDBus
        client that only receives the signals; the daemon's RSS before and after."""
        figure = "advert events: %d reports to skiff watch -j advert vs a warm client receiving the signals" % reports
        # Each report carries new data, so each is an event with or without --duplicates.
        # A build without the kind refuses the wait (64) instead of timing out (124).
        if daemon.api("wait", "-t", "1", "advert", timeout=30)[0] != 124 or \
                daemon.api("scan", "on", timeout=30)[0] != 0:
            self.pending(figure, (1.2, "≤ 1.2 ×"), "advert events")
            return
        self.sync_main_loop(daemon)
        before = self.settle_rss(daemon.pid, steady_for=1)
        times = []
        for _ in range(max(1, self.opts.rounds)):
            listener = subprocess.Popen([self.busclient_path, "signals", str(reports), "PropertiesChanged"],
                                        stdout=subprocess.PIPE, text=True, env=self.bus.env)
            listener.stdout.readline()
            watch = EventWatch(daemon, self.skiff, "advert", reports, json_lines=True)
            start = time.monotonic()
            try:
                self.standin.control("Advertise", reports)
                watched = watch.wait(timeout=300) - start
            finally:
                watch.stop()
            floor = float(listener.stdout.readline()) - start
            listener.wait(10)
            times.append((watched, floor))
            self.sync_main_loop(daemon)
        after = self.settle_rss(daemon.pid, steady_for=1)
        daemon.api("scan", "off", timeout=30)
        watched = statistics.median(t[0] for t in times)
        floor = statistics.median(t[1] for t in times)
        self.row(figure, watched, floor, "s", (1.2, "≤ 1.2 ×"), "busclient signals")
        self.row("RSS after %d × %d advert events vs before" % (len(times), reports), after, before, "KiB",
                 (1.02, "≤ 1.02 × (flat)"))

    # ----- scaling -----
    def announcements(self, daemon, devices):
        """Seconds from the stand-in's first InterfacesAdded to the daemon's line for the last of
        `devices` new devices, the same for a warm GDBus client that only receives them, and to
        the arrival of the last device-added event at a `skiff watch` (None without watch)."""
        self.standin.control("RemoveDevices", devices)
        self.sync_main_loop(daemon)
        listener = subprocess.Popen([self.busclient_path, "signals", str(devices), "InterfacesAdded"],
                                    stdout=subprocess.PIPE, text=True, env=self.bus.env)
        listener.stdout.readline()
        watch = EventWatch(daemon, self.skiff, "device-added", devices) if self.has_watch else None
        tail = LogTail(daemon, "Device ")
        start = time.monotonic()
        try:
            self.standin.control("AddDevices", devices)
            ours = tail.wait(devices, timeout=300) - start
            watched = watch.wait(timeout=300) - start if watch else None
        finally:
            if watch:
                watch.stop()
        floor = float(listener.stdout.readline()) - start
        listener.wait(10)
        return ours, floor, watched

    def sync_main_loop(self, daemon):
        """Returns once the daemon's main loop has handled every signal the stand-in sent before:
        a probe that the daemon prints whole comes after them in the same stream."""
        self.probes = getattr(self, "probes", 0) + 1
        tail = LogTail(daemon, "('org.bluez.LEAdvertisingManager1', {'HalyardProbe': <uint32 %d>}"
                       % self.probes)
        self.standin.control("Probe", self.probes)
        tail.wait(1, timeout=300)

    def scale(self):
        for devices in self.opts.scaling:
            log("scaling: %d devices" % devices)
            self.use_standin(devices)
            runs = max(2, min(10, 2000 // devices))
            up, spawn, gmo, fresh, _ = self.start_up(devices, runs, rounds=2)
            daemon = self.start_daemon()
            rss = self.settle_rss(daemon.pid, steady_for=2)
            rss_floor = self.bare_client_rss()
            listing, getall = self.listing(daemon, devices, runs=runs)
            json_listing, gmo_send = self.rounds([lambda: self.hyperfine(daemon, [
                "%s -S %s -j list-devices" % (self.skiff, harness.API_SOCKET), " ".join(GET_MANAGED)],
                runs=runs, warmup=1)], rounds=2)
            self.has_watch = " watch " in daemon.api("--help", timeout=10)[1]
            if self.has_watch:
                announced, received, watched = self.rounds(
                    [lambda: self.announcements(daemon, devices)], rounds=2)
            else:
                announced, received, watched = self.rounds(
                    [lambda: self.announcements(daemon, devices)[:2]], rounds=2) + [None]
            self.scaling[devices] = {
                "start-up": (up, spawn + gmo, fresh), "list-devices": (listing, getall),
                "skiff -j list-devices": (json_listing, gmo_send),
                "RSS": (rss, rss_floor), "device announcements": (announced, received),
                "event stream": (watched, received)}

    def scaling_table(self):
        lines = ["| devices | start-up (floor) | list-devices (floor) | skiff -j list-devices "
                 "(dbus-send GetManagedObjects) | RSS (floor) | "
                 "announcements: log line (floor) | event stream: skiff watch (floor) | "
                 "start-up vs a fresh GDBus client |",
                 "|---|---|---|---|---|---|---|---|"]
        for devices, figures in sorted(self.scaling.items()):
            cells = []
            for name in ("start-up", "list-devices", "skiff -j list-devices", "RSS", "device announcements",
                         "event stream"):
                if name not in figures:  # figures saved before it was measured
                    cells.append("—")
                    continue
                ours, floor = figures[name][:2]
                unit = "KiB" if name == "RSS" else "s"
                if ours is None:
                    cells.append("pending: skiff watch not in this build")
                    continue
                cells.append("%s (%s) %.2f ×" % (self.fmt(ours, unit), self.fmt(floor, unit),
                                                 ours / floor))
            up, _, fresh = figures["start-up"]
            cells.append("%s %.2f ×" % (self.fmt(fresh, "s"), up / fresh))
            lines.append("| %d | %s |" % (devices, " | ".join(cells)))
        lines.append("")
        lines.append("Per device, ours: " + "; ".join(
            "%d: %s" % (devices, ", ".join(
                "%s %.1f µs" % (name, figures[name][0] / devices * 1e6)
                for name in ("start-up", "list-devices", "skiff -j list-devices", "device announcements",
                             "event stream")
                if name in figures and figures[name][0] is not None))
            for devices, figures in sorted(self.scaling.items())))
        return "\n".join(lines)

    def plot(self, path, machine=None):
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        names = [("start-up", "start-up to the first answer", "s", "no-op exec + warm GetManagedObjects"),
                 ("list-devices", "list-devices", "s", "warm client's GetAll pass"),
                 ("RSS", "resident set after start-up", "MB", "bare GDBus client, tree read once"),
                 ("device announcements", "N more devices announced (InterfacesAdded)",
                  "s", "warm client receiving them")]
        figure, axes = plt.subplots(2, 2, figsize=(11, 8))
        counts = sorted(self.scaling)
        for axis, (name, title, unit, floor_label) in zip(axes.flat, names):
            scale = 1024 / 1e6 if unit == "MB" else 1.0
            ours = [self.scaling[n][name][0] * scale for n in counts]
            floor = [self.scaling[n][name][1] * scale for n in counts]
            axis.plot(counts, ours, "o-", label="halyard: its log line for the last device"
                      if name == "device announcements" else "halyard")
            axis.plot(counts, floor, "s--", label="floor: " + floor_label)
            if name == "list-devices" and all("skiff -j list-devices" in self.scaling[n] for n in counts):
                axis.plot(counts, [self.scaling[n]["skiff -j list-devices"][0] for n in counts], "D-",
                          label="skiff -j list-devices (from the daemon's copy)")
                axis.plot(counts, [self.scaling[n]["skiff -j list-devices"][1] for n in counts], "x:",
                          label="dbus-send GetManagedObjects")
            if name == "start-up":
                fresh = [self.scaling[n][name][2] for n in counts]
                axis.plot(counts, fresh, "^:", label="fresh GDBus client: exec, connect, GetManagedObjects")
            watched = [self.scaling[n]["event stream"][0] for n in counts]
            if name == "device announcements" and None not in watched:
                axis.plot(counts, watched, "v-", label="event stream: skiff watch gets the last device-added")
            axis.set_xscale("log")
            axis.set_yscale("log")
            axis.set_xlabel("devices")
            axis.set_ylabel(unit)
            axis.set_title(title)
            axis.grid(True, which="both", alpha=0.3)
            axis.legend(fontsize="small")
        figure.suptitle("halyard against its floors, fast BlueZ stand-in (%s)" % (machine or machine_line()))
        figure.tight_layout()
        figure.savefig(path, dpi=90)

    def run(self):
        if self.opts.only == "gateway":
            return self.run_gateway()
        if self.opts.only == "decoding":
            return self.run_decoding()
        if self.opts.only == "held-read":
            return self.run_held_read()
        if self.opts.only == "concurrency":
            return self.run_concurrency()
        try:
            self.use_standin(0)
            daemon = self.start_daemon()
            log("idle memory")
            self.memory_idle(daemon)
            log("round trip")
            self.round_trip(daemon)
            log("command load")
            self.command_load(daemon)
            log("adding %d devices" % DEVICES)
            tail = LogTail(daemon, "Device ")
            self.standin.control("AddDevices", DEVICES)
            tail.wait(DEVICES, timeout=120)
            log("memory with devices")
            self.memory_devices(daemon, "with %d devices registered" % DEVICES)
            log("list-devices")
            self.list_devices(daemon)
            self.memory_devices(daemon, "after listing %d devices" % DEVICES)
            log("gateway: listings from the copy, advert events")
            self.gateway(daemon)
            log("start-up")
            self.start_up_figures()
            log("SPP throughput")
            self.spp_throughput()
            log("GATT server remote access")
            self.use_standin(0)
            self.gatt_remote_access()
            self.gatt_held_read()
            if self.opts.scaling:
                self.scale()
        finally:
            self.stop_everything()

    def stop_everything(self):
        self.stop_daemons()
        if self.standin:
            self.standin.stop()
        self.bus.stop()

    def run_gateway(self):
        """Only the gateway figures (bench/run.sh --only gateway), with the scaling as asked."""
        try:
            self.use_standin(DEVICES)
            daemon = self.start_daemon()
            self.gateway(daemon)
            if self.opts.scaling:
                self.scale()
        finally:
            self.stop_everything()


    # ----- scripting clients side by side -----
    def concurrent_shows(self, daemon, seconds=3.0):
        """1, 4 and 16 scripting clients each sending `-d ADDR show` as fast as it is answered:
        reads of the copy take no turn, so the daemon answers them side by side."""
        line = "v=1 cmd=show device=AA:BB:00:00:00:07"
        stats = {}
        for clients in (1, 4, 16):
            out = self.in_namespace(daemon, [self.benchtool, "api-load", str(clients), str(seconds),
                                             harness.API_SOCKET, line])
            stats[clients] = {k: float(v) for k, v in (item.split("=") for item in out.split())}
            got = stats[clients]
            log("%2d clients: %.0f shows/s, p50 %.3f ms, p99 %.3f ms, %d wrong, %d refused" % (
                clients, got["per_second"], got["p50_ms"], got["p99_ms"], got["wrong"], got["refused"]))
        one = stats[1]["per_second"]
        for clients in (1, 4, 16):
            got = stats[clients]
            note = "p50 %.3f ms, p99 %.3f ms, %d wrong, %d refused" % (
                got["p50_ms"], got["p99_ms"], got["wrong"], got["refused"])
            self.row("-d ADDR show, %d scripting clients at full rate" % clients, got["per_second"], None,
                     "cmd/s", None, note=note)
        self.row("-d ADDR show throughput, 16 clients vs 1", stats[16]["per_second"], one, "cmd/s",
                 (4.0, "≥ 4 ×"), "one client's rate")
        for clients in (1, 4, 16):
            got = stats[clients]
            self.row("-d ADDR show p99 vs p50, %d clients" % clients, got["p99_ms"] / 1000, got["p50_ms"] / 1000,
                     "s", (3.0, "≤ 3 ×"), "p50")

    def run_concurrency(self):
        """Only the concurrent scripting clients (bench/run.sh --only concurrency)."""
        try:
            self.use_standin(DEVICES)
            daemon = self.start_daemon()
            self.concurrent_shows(daemon)
        finally:
            self.stop_everything()

    # ----- decoded adverts -----
    def run_decoding(self, reports=20000):
        """The daemon's CPU per advertising report to a `skiff watch -j --decoded advert`
        against the same reports to a `skiff watch -j advert` (no decoding), for BTHome frames
        (plain, and encrypted with the device's key from --keys) and an iBeacon frame. The
        daemon's user and system time over the reports (all its threads), in interleaved rounds;
        each report carries a new RSSI, so each is an event."""
        from cryptography.hazmat.primitives.ciphers.aead import AESCCM
        key = bytes.fromhex("231d39c1d7cc1ab1aee224cd096db932")
        address = "AA:BB:00:00:00:00"  # the stand-in's first device
        counter = bytes.fromhex("00112233")
        nonce = bytes.fromhex(address.replace(":", "")) + b"\xd2\xfc\x41" + counter
        sealed = AESCCM(key, tag_length=4).encrypt(nonce, bytes.fromhex("02ca0903bf1301610c020c"), None)
        bthome = "0000fcd2-0000-1000-8000-00805f9b34fb"
        frames = [
            ("BTHome plain", bthome, 0, bytes.fromhex("4002ca0903bf1301610c020c")),
            ("BTHome encrypted", bthome, 0, b"\x41" + sealed[:-4] + counter + sealed[-4:]),
            ("iBeacon", "", 0x004c, bytes.fromhex("0215e2c56db5dffb48d2b060d0f5a71096e000010002c5")),
        ]
        try:
            self.use_standin(1)
            keys = json.dumps({address: key.hex()})
            daemon = self.start_daemon(prepare="printf %%s '%s' > /tmp/keys.json && chmod 600 /tmp/keys.json" % keys,
                                       args=("--keys", "/tmp/keys.json"))
            if daemon.api("scan", "on", timeout=30)[0] != 0:
                raise RuntimeError("scan on failed")
            ticks = os.sysconf("SC_CLK_TCK")

            def cpu_seconds():
                with open("/proc/%d/stat" % daemon.pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                return (int(fields[11]) + int(fields[12])) / ticks

            def per_report(extra):
                self.sync_main_loop(daemon)
                watch = EventWatch(daemon, self.skiff, "advert", reports, json_lines=True, extra=extra)
                try:
                    self.sync_main_loop(daemon)
                    before = cpu_seconds()
                    self.standin.control("Advertise", reports)
                    watch.wait(timeout=300)
                    self.sync_main_loop(daemon)
                    spent = (cpu_seconds() - before) / reports * 1e6
                    # The decoded form must be the measurements, not an error.
                    event = json.loads(watch.first)
                    if extra and ("decoded" not in event or "decode_error" in event["decoded"]):
                        raise RuntimeError("not decoded: %r" % event.get("decoded"))
                    return spent
                finally:
                    watch.stop()

            for name, uuid, company, data in frames:
                log("decoding: %s" % name)
                self.bus.call("org.bluez", CONTROL_PATH, CONTROL_IFACE, "AdvertiseFrame",
                              harness.GLib.Variant("(sqay)", (uuid, company, data)), timeout=30)
                plain, decoded = [], []
                for _ in range(max(1, self.opts.rounds)):
                    plain.append(per_report(()))
                    decoded.append(per_report(("--decoded",)))
                self.row("daemon CPU per advert, %s, skiff watch -j --decoded vs without" % name,
                         statistics.median(decoded), statistics.median(plain), "µs", (1.1, "≤ 1.1 ×"),
                         "undecoded advert event")
                log("decoding: %s: without %s, decoded %s" % (name, plain, decoded))
        finally:
            self.stop_everything()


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
    parser.add_argument("--tools",
                        help="directory of benchtool, busclient, noop_client, fakebluez_fast, rfcomm_shim.so")
    parser.add_argument("--runs", type=int, default=100, help="hyperfine runs of the short commands")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds of the long figures")
    parser.add_argument("--scaling", default="10,100,1000,10000",
                        help="device counts of the scaling figures (empty: none)")
    parser.add_argument("--plot", help="write the scaling plot to this PNG file")
    parser.add_argument("--only", choices=["gateway", "decoding", "held-read", "concurrency"],
                        help="measure only these figures (gateway: listings from the copy, advert events;"
                             " decoding: the daemon's CPU per decoded advert;"
                             " concurrency: 1, 4 and 16 scripting clients sending -d ADDR show)")
    parser.add_argument("--figures", help="also write the scaling figures, unrounded, to this JSON file")
    parser.add_argument("--replot", metavar="JSON",
                        help="measure nothing: draw --plot from a file that --figures wrote")
    opts = parser.parse_args()
    if opts.replot:
        if not opts.plot:
            parser.error("--replot needs --plot")
        with open(opts.replot) as f:
            saved = json.load(f)
        bench = Bench.__new__(Bench)
        bench.scaling = {int(n): {name: tuple(values) for name, values in figures.items()}
                         for n, figures in saved["scaling"].items()}
        bench.plot(opts.plot, machine=saved["machine"])
        print("plot: " + opts.plot)
        return
    if not opts.tools:
        parser.error("--tools is needed to measure")
    opts.scaling = [int(n) for n in opts.scaling.split(",") if n]
    bench = Bench(opts)
    bench.run()
    machine = machine_line()
    print("machine: " + machine)
    print()
    print(bench.table())
    if bench.scaling:
        print()
        print(bench.scaling_table())
        if opts.figures:
            with open(opts.figures, "w") as f:
                json.dump({"machine": machine, "scaling": bench.scaling}, f, indent=1)
        if opts.plot:
            bench.plot(opts.plot, machine=machine)
            print()
            print("plot: " + opts.plot)


if __name__ == "__main__":
    main()
