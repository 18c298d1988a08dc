"""Processes of one integration test: a private bus, the simulated BlueZ and halyard."""
import itertools
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import uuid

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.path.abspath(os.environ.get("HALYARD_BUILD_DIR", os.path.join(REPO, "build")))
FAKEBLUEZ = os.path.join(REPO, "tests", "fakebluez", "fakebluez.py")
PYTHON = "/usr/bin/python3"

CONTROL_PATH = "/io/halyard/FakeBluez"
CONTROL_IFACE = "io.halyard.FakeBluez1"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:abstract=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""


def connect_bus(address):
    return Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)



def byte_array(value):
    """An "ay" of the bytes, without PyGObject's element-by-element conversion."""
    return GLib.Variant.new_from_bytes(GLib.VariantType.new("ay"), GLib.Bytes.new(bytes(value)), True)

class Bus:
    """A private dbus-daemon acting as the system bus, on an abstract socket so that it is
    reachable from the daemon's private mount namespace too."""

    def __init__(self, workdir):
        self.config = os.path.join(workdir, "bus.conf")
        with open(self.config, "w") as f:
            f.write(BUS_CONFIG % ("halyard-test-" + uuid.uuid4().hex))
        self.proc = subprocess.Popen(
            ["dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + self.config],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self._conn = None

    @property
    def conn(self):
        """A connection of the test itself, for third-party calls and signals."""
        if self._conn is None:
            self._conn = connect_bus(self.address)
        return self._conn

    def call(self, dest, path, iface, method, args=None, timeout=5.0):
        return self.conn.call_sync(dest, path, iface, method, args, None,
                                   Gio.DBusCallFlags.NONE, int(timeout * 1000), None)

    def has_owner(self, name):
        reply = self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus", "NameHasOwner", GLib.Variant("(s)", (name,)))
        return reply.unpack()[0]

    def stop(self):
        if self._conn is not None:
            self._conn.close_sync(None)
        self.proc.terminate()
        self.proc.wait(5)


class Call:
    def __init__(self, sender, path, interface, method, args):
        self.sender, self.path, self.interface, self.method = sender, path, interface, method
        self.args = args  # Python values

    def __repr__(self):
        return "Call(%s %s %s.%s %r)" % (self.sender, self.path, self.interface, self.method,
                                         self.args)


class FakeBluez:
    """The simulated BlueZ process and a client for its control interface."""

    def __init__(self, bus, args=(), wait=True):
        self.bus = bus
        self.proc = subprocess.Popen([PYTHON, FAKEBLUEZ, *args], env=bus.env)
        self.conn = connect_bus(bus.address)
        if wait:
            self.wait_ready()

    def wait_ready(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.managed_objects()
                break
            except GLib.Error:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the simulated BlueZ did not come up")
                time.sleep(0.02)
        # Control calls go to the unique name, so they work while "org.bluez" is released.
        self.control_name = self.unique_name

    @property
    def unique_name(self):
        reply = self.bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "GetNameOwner",
                              GLib.Variant("(s)", ("org.bluez",)))
        return reply.unpack()[0]

    def _control(self, method, signature=None, args=(), timeout=10.0, params=None):
        if params is None and signature:
            params = GLib.Variant("(%s)" % signature, tuple(args))
        reply = self.conn.call_sync(self.control_name, CONTROL_PATH, CONTROL_IFACE, method, params, None,
                                    Gio.DBusCallFlags.NONE, int(timeout * 1000), None)
        return reply.unpack()

    def managed_objects(self):
        reply = self.conn.call_sync("org.bluez", "/", "org.freedesktop.DBus.ObjectManager",
                                    "GetManagedObjects", None, None, Gio.DBusCallFlags.NONE,
                                    2000, None)
        return reply.unpack()[0]

    # objects
    def add_adapter(self, name="hci0", **props):
        return self._control("AddAdapter", "ss", (name, json.dumps(props)))[0]

    def add_device(self, adapter, address, **props):
        """Properties by their BlueZ names, or lower-case short forms: alias, paired,
        connected, trusted, name, uuids."""
        named = {("UUIDs" if k == "uuids" else k[0].upper() + k[1:]): v for k, v in props.items()}
        return self._control("AddDevice", "oss", (adapter, address, json.dumps(named)))[0]

    def add_object(self, path, interfaces):
        """interfaces: {"org.bluez.GattService1": {"UUID": ..., ...}} with JSON values, or
        GLib.Variant values for types the fake does not know."""
        if any(isinstance(v, GLib.Variant) for p in interfaces.values() for v in p.values()):
            typed = {i: {n: v if isinstance(v, GLib.Variant) else None for n, v in p.items()}
                     for i, p in interfaces.items()}
            if any(v is None for p in typed.values() for v in p.values()):
                raise ValueError("mix of typed and untyped values")
            self._control("AddObjectTyped", "oa{sa{sv}}", (path, typed))
        else:
            self._control("AddObject", "os", (path, json.dumps(interfaces)))
        return path

    def add_interfaces(self, path, interfaces):
        """Interfaces (JSON values) that the existing object at `path` gains, announced alone."""
        self._control("AddInterfaces", "os", (path, json.dumps(interfaces)))

    def add_service(self, device, name="service0001", uuid="0000180f-0000-1000-8000-00805f9b34fb",
                    primary=True):
        return self.add_object(device + "/" + name, {"org.bluez.GattService1": {
            "UUID": uuid, "Primary": primary, "Device": device, "Includes": []}})

    def add_characteristic(self, service, name="char0002",
                           uuid="00002a19-0000-1000-8000-00805f9b34fb", flags=("read",),
                           value=b""):
        return self.add_object(service + "/" + name, {"org.bluez.GattCharacteristic1": {
            "UUID": uuid, "Service": service, "Value": list(value), "Notifying": False,
            "Flags": list(flags)}})

    def add_descriptor(self, characteristic, name="desc0003",
                       uuid="00002902-0000-1000-8000-00805f9b34fb", flags=("read",), value=b""):
        return self.add_object(characteristic + "/" + name, {"org.bluez.GattDescriptor1": {
            "UUID": uuid, "Characteristic": characteristic, "Value": list(value),
            "Flags": list(flags)}})

    def remove(self, path):
        self._control("RemoveObject", "o", (path,))

    def announce(self, path):
        self._control("Announce", "o", (path,))

    def add_interface(self, path, interface, props):
        """props: {name: GLib.Variant}; BlueZ's InterfacesAdded for that interface alone."""
        self._control("AddInterface", "osa{sv}", (path, interface, props))

    def remove_interface(self, path, interface):
        self._control("RemoveInterface", "os", (path, interface))

    def report(self, device, props):
        """One advertising report: props ({name: GLib.Variant}) set and signalled together,
        unchanged ones too."""
        self._control("Report", "oa{sv}", (device, props))

    def discovery_filters(self):
        """The discovery filter each client set: {unique name: {key: value}}."""
        return self._control("DiscoveryFilters")[0]

    def set_property(self, path, interface, name, value, emit=True):
        """value: a GLib.Variant, or a Python value typed by the property's known signature."""
        if not isinstance(value, GLib.Variant):
            value = GLib.Variant(self.property(path, interface, name).get_type_string(), value)
        self._control("SetProperty", "ossvb", (path, interface, name, value, emit))

    def property(self, path, interface, name):
        """The current value as a GLib.Variant."""
        reply = self.conn.call_sync("org.bluez", path, "org.freedesktop.DBus.Properties", "Get",
                                    GLib.Variant("(ss)", (interface, name)), None,
                                    Gio.DBusCallFlags.NONE, 2000, None)
        return reply.get_child_value(0).get_variant()

    def value(self, path, interface, name):
        return self.property(path, interface, name).unpack()

    def emit(self, path, interface, name, body):
        """Emits any signal from the fake; body is a GLib.Variant of any shape."""
        self._control("EmitSignal", "ossv", (path, interface, name, body))

    def emit_properties_changed(self, path, interface, changed, invalidated=()):
        self.emit(path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                  GLib.Variant.new_tuple(GLib.Variant("s", interface),
                                         GLib.Variant("a{sv}", changed),
                                         GLib.Variant("as", list(invalidated))))

    def notify(self, characteristic, value):
        """The remote side changes a characteristic's value (a notification)."""
        # PyGObject converts an "ay" byte by byte (seconds for a megabyte): bytes go in whole.
        self._control("Notify", params=GLib.Variant.new_tuple(GLib.Variant("o", characteristic), byte_array(value)))

    # failures
    def fail_next(self, method="", error="org.bluez.Error.Failed", message="Operation failed",
                  path="", interface="", count=1):
        self._control("FailNext", "sssuss", (path, interface, method, count, error, message))

    def connect_resolves(self, device, seconds):
        """Connect of device sets Connected at once and ServicesResolved `seconds` later (at
        once for 0, never for a negative value)."""
        self._control("ConnectResolves", "od", (device, seconds))

    def stall_next(self, method="", seconds=5.0, path="", interface="", count=1):
        self._control("StallNext", "sssud", (path, interface, method, count, seconds))

    def fail_properties(self, path, error="org.bluez.Error.Failed", message="Operation failed"):
        """Get/GetAll/Set on path fail until fail_properties(path, error="")."""
        self._control("FailProperties", "oss", (path, error, message))

    def clear_rules(self):
        self._control("ClearRules")

    # what the fake received
    def calls(self, method=None, path=None, interface=None, sender=None):
        """Recorded calls in order; the test's own reads through this client are left out."""
        own = self.conn.get_unique_name()
        found = []
        for s, p, i, m, args in self._control("Calls")[0]:
            if s != own and (method is None or m == method) and (path is None or p == path) and \
                    (interface is None or i == interface) and (sender is None or s == sender):
                found.append(Call(s, p, i, m, args))
        return found

    def wait_calls(self, method, timeout=5.0):
        """Waits until the fake has received at least one call of `method`; returns the calls."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.calls(method=method)
            if found:
                return found
            assert time.monotonic() < deadline, "no %s call within %.1f s" % (method, timeout)
            time.sleep(0.01)

    def clear_calls(self):
        self._control("ClearCalls")

    def signals(self, member=None, sender=None):
        """Signals other bus clients emitted: (sender, path, interface, member, args)."""
        return [s for s in self._control("Signals")[0]
                if (member is None or s[3] == member) and (sender is None or s[0] == sender)]

    def clear_signals(self):
        self._control("ClearSignals")

    def agents(self):
        """Registered agents: (sender, path, capability, is the default)."""
        return self._control("Agents")[0]

    def pair_asks(self, device, method, extra=(), expected=()):
        """The next Pair of device asks the default agent; see the fake's PairAsks."""
        self._control("PairAsks", "osavav", (device, method, list(extra), list(expected)))

    def agent_call(self, method, args=(), timeout=10.0):
        """Calls the default agent's method as BlueZ would: (error name or "", message, values)."""
        default = [a for a in self.agents() if a[3]]
        assert default, "no default agent"
        return self.remote_call(default[0][1], "org.bluez.Agent1", method, args, dest=default[0][0],
                                timeout=timeout)

    def applications(self):
        return self._control("Applications")[0]

    def advertisements(self):
        return self._control("Advertisements")[0]

    def release_advertisements(self):
        """Drops every advertisement, calling its Release, as bluetoothd does by itself."""
        self._control("ReleaseAdvertisements")

    def remote_call(self, path, interface, method, args=(), dest="", timeout=10.0):
        """Calls an object of a registered application as BlueZ would. args: GLib.Variant
        arguments. Returns (error name or "", error message, reply values)."""
        return self._control("RemoteCall", "sossavd",
                             (dest, path, interface, method, list(args), timeout),
                             timeout=timeout + 5)

    @staticmethod
    def read_options(device, offset=0, mtu=517, link="LE"):
        return GLib.Variant("a{sv}", {"device": GLib.Variant("o", device),
                                      "offset": GLib.Variant("q", offset),
                                      "mtu": GLib.Variant("q", mtu),
                                      "link": GLib.Variant("s", link)})

    def remote_read(self, path, device, offset=0, interface="org.bluez.GattCharacteristic1"):
        return self.remote_call(path, interface, "ReadValue",
                                [self.read_options(device, offset)])

    def remote_write(self, path, value, device, offset=0,
                     interface="org.bluez.GattCharacteristic1"):
        return self.remote_call(path, interface, "WriteValue",
                                [GLib.Variant("ay", bytes(value)),
                                 self.read_options(device, offset)])

    def churn(self, adapter, devices=16, steps=10000):
        """Starts adding and removing devices of adapter in the fake's main loop."""
        self._control("Churn", "ouu", (adapter, devices, steps))

    def churn_steps(self):
        return self._control("ChurnSteps")[0]

    # name and process
    def release_name(self):
        self._control("ReleaseName")

    def acquire_name(self):
        self._control("AcquireName")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.conn.close_sync(None)


# What AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer and ThreadSanitizer print
# when they find something.
SANITIZER_REPORT = re.compile(r"ERROR: \w+Sanitizer|WARNING: ThreadSanitizer|runtime error: ")
# What GLib's log handler prints for g_critical (a failed precondition such as a GVariant of
# the wrong type) and g_warning, in any log domain: "(halyard:7): GLib-CRITICAL **: ...",
# "GLib-GIO-WARNING **: ...", "** (halyard:7): WARNING **: ...".
GLIB_REPORT = re.compile(r"\b(CRITICAL|WARNING) \*\*: ")
# The leak check at termination stops the process and walks its memory: allow it time.
STOP_TIMEOUT = 20


def private_tmp_script():
    """Shell steps that put a fresh tmpfs on /tmp. A checkout or build that itself lies below
    /tmp is opened first and bound back at its own path, so the binaries stay reachable."""
    kept = []
    for path in sorted({REPO, BUILD_DIR}):
        if path.startswith("/tmp/") and not any(path.startswith(k + "/") for k in kept):
            kept.append(path)
    opened = "".join('exec %d<"%s"; ' % (3 + i, path) for i, path in enumerate(kept))
    bound = "".join('mkdir -p "%s" && mount --no-canonicalize --bind /proc/self/fd/%d "%s" && '
                    'exec %d<&- && ' % (path, 3 + i, path, 3 + i) for i, path in enumerate(kept))
    return opened + "mount -t tmpfs tmpfs /tmp && " + bound


# The scripting protocol's socket inside the daemon's private /tmp: tests never share one.
API_SOCKET = "/tmp/halyard-api.sock"
# The state directory (the kept devices) there too, so that no test writes the machine's own.
STATE_DIR = "/tmp/halyard-state"
DAEMON_ARGS = ("--api-socket", API_SOCKET, "--state-dir", STATE_DIR)


class Daemon:
    """build/halyard in a private mount namespace with a tmpfs on /tmp."""

    def __init__(self, bus, prepare="", env=None, args=DAEMON_ARGS, wrapper=()):
        """`wrapper`: a command line that runs the daemon, such as setpriv with its options."""
        self.bus = bus
        script = "%s%s exec \"$0\" \"$@\"" % (private_tmp_script(),
                                              prepare + " &&" if prepare else "")
        self.proc = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c", script,
             *wrapper, os.path.join(BUILD_DIR, "halyard"), *args],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=dict(bus.env, **(env or {})))
        self.pid = self.proc.pid
        self._lines = []
        self._stamps = []
        self._results_printed = 0  # "[result]: " lines read so far
        self._results_answered = 0  # replies that skiff() or request() received
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.holder = None
        self.fake = None  # the simulated BlueZ, when the test has one

    def _read(self):
        for raw in self.proc.stdout:
            with self._cond:
                line = raw.decode(errors="replace").rstrip("\n")
                self._lines.append(line)
                if "[result]: " in line:
                    self._results_printed += 1
                self._stamps.append(time.monotonic())
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def hold_namespace(self):
        """Keeps the daemon's mount namespace alive past its exit, to look at its /tmp."""
        # Until stop(): a long run (the soak) must not lose the path to the socket.
        self.holder = subprocess.Popen(["nsenter", "-t", str(self.pid), "-m", "sleep", "infinity"])
        self.root = "/proc/%d/root" % self.holder.pid
        deadline = time.monotonic() + 5
        while not os.path.exists(self.root + "/tmp") or \
                os.stat(self.root + "/tmp").st_dev == os.stat("/tmp").st_dev:
            if time.monotonic() > deadline:
                raise RuntimeError("namespace holder did not enter")
            time.sleep(0.01)

    def tmp_path(self, name="bt_demo"):
        root = self.root if self.holder else "/proc/%d/root" % self.pid
        return root + "/tmp/" + name

    def lines(self):
        with self._cond:
            return list(self._lines)

    def wait_line(self, regex, timeout=5.0, start=0):
        """Returns the first output line from index start on that matches regex."""
        pattern = re.compile(regex)
        deadline = time.monotonic() + timeout
        with self._cond:
            index = start
            while True:
                while index < len(self._lines):
                    if pattern.search(self._lines[index]):
                        return self._lines[index]
                    index += 1
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError("no line matching %r in:\n%s" %
                                         (regex, "\n".join(self._lines[start:])))
                self._cond.wait(min(remaining, 0.1))

    def line_index(self):
        with self._cond:
            return len(self._lines)

    def wait_ready(self, timeout=10.0):
        self.wait_line(r"^listen_thread$", timeout)
        self.hold_namespace()
        return self

    def sync_main_loop(self, timeout=10.0):
        """Returns once the main loop has handled every signal the simulated BlueZ (self.fake)
        sent before: a probe (an advertising-manager change, which the daemon prints whole)
        comes after them in the same stream. Retried while start-up has not yet subscribed to
        BlueZ's PropertiesChanged, its last step before the main loop."""
        adapter = next(path for path, interfaces in self.fake.managed_objects().items()
                       if "org.bluez.Adapter1" in interfaces)
        deadline = time.monotonic() + timeout
        while True:
            self._probes = getattr(self, "_probes", 0) + 1
            marker = "'HalyardProbe': <uint32 %d>" % self._probes
            start = self.line_index()
            self.fake.emit_properties_changed(adapter, "org.bluez.LEAdvertisingManager1",
                                              {"HalyardProbe": GLib.Variant("u", self._probes)})
            try:
                self.wait_line(re.escape(marker), timeout=0.2, start=start)
                return self
            except AssertionError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise

    def skiff(self, *args, timeout=10.0, prefix=()):
        """Runs the real skiff in the daemon's namespace: (exit status, stdout text)."""
        done = subprocess.run(["nsenter", "-t", str(self.pid), "-m", *prefix,
                               os.path.join(BUILD_DIR, "skiff"), *args],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
        out = done.stdout.decode(errors="replace")
        answered = re.search(r"\[get (\d+) bytes:\]", out)
        if answered and int(answered.group(1)) > 0:
            self._await_result_line()
        return done.returncode, out

    def api(self, *args, timeout=40.0, env=None, stdin=None):
        """Runs skiff with options against the scripting socket, in the daemon's namespace:
        (exit status, stdout text, stderr text). Unless args name a socket, -S points at ours."""
        options = [] if any(a in ("-S", "--socket") or a.startswith("--socket=") for a in args) \
            else ["-S", API_SOCKET]
        done = subprocess.run(["nsenter", "-t", str(self.pid), "-m",
                               os.path.join(BUILD_DIR, "skiff"), *options, *args],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                              env=env, stdin=stdin)
        return (done.returncode, done.stdout.decode(errors="replace"),
                done.stderr.decode(errors="replace"))

    def api_json(self, *args, **kwargs):
        """skiff -j: (exit status, data records, result object, stderr text)."""
        status, out, err = self.api("-j", *args, **kwargs)
        records = [json.loads(line) for line in out.splitlines()]
        assert records and records[-1]["kind"] == "result", out + err
        return status, records[:-1], records[-1], err

    def api_connect(self, timeout=5.0):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(timeout)
        sock.connect(self.tmp_path(os.path.basename(API_SOCKET)))
        return sock

    def api_raw(self, data, timeout=10.0):
        """Sends raw bytes on the scripting socket; returns the reply lines as bytes."""
        with self.api_connect(timeout) as sock:
            sock.sendall(data)
            reply = b""
            while True:
                try:
                    chunk = sock.recv(65536)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                reply += chunk
        return reply.splitlines()

    def _await_result_line(self, timeout=5.0):
        """The daemon prints its "[result]" line before it writes the reply, but our reader
        thread may not have read it yet: wait for it, so that a test that looks at the lines
        after a reply sees all of that command's output."""
        deadline = time.monotonic() + timeout
        with self._cond:
            self._results_answered += 1
            while self._results_printed < self._results_answered:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError("no [result] line for a received reply")
                self._cond.wait(remaining)

    def connect(self, timeout=5.0):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(timeout)
        sock.connect(self.tmp_path())
        return sock

    def request(self, data, timeout=10.0):
        """Sends raw bytes as one request; returns everything the daemon sent before closing."""
        with self.connect(timeout) as sock:
            sock.sendall(data)
            reply = b""
            while True:
                try:
                    chunk = sock.recv(4096)
                except ConnectionResetError:
                    # The daemon closed with bytes of ours still unread (a request over 254).
                    if reply:
                        self._await_result_line()
                    return reply
                if not chunk:
                    if reply:
                        self._await_result_line()
                    return reply
                reply += chunk

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout=5.0):
        status = self.proc.wait(timeout)
        self._reader.join(timeout)
        return status

    def sanitizer_reports(self):
        """The output from the first sanitizer report on (a fault or a leak), or []."""
        lines = self.lines()
        for index, line in enumerate(lines):
            if SANITIZER_REPORT.search(line):
                return lines[index:index + 80]
        return []

    def glib_reports(self):
        """Every GLib critical or warning line of the output."""
        return [line for line in self.lines() if GLIB_REPORT.search(line)]

    def stop(self):
        if self.proc.poll() is None:
            # SIGTERM, not SIGKILL: a sanitizer build checks for leaks on that way out.
            self.proc.terminate()
            try:
                self.proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(5)
        if self.holder:
            self.holder.kill()
            self.holder.wait()


class EventWatch:
    """A watcher on the scripting socket (kinds: a watch request's kind words), subscribed once
    the constructor returns. next() gives the next event without its time and seq."""

    def __init__(self, process, *kinds, timeout=10.0):
        self.sock = process.api_connect(timeout=timeout)
        fields = "".join(" kind=" + k for k in kinds)
        self.sock.sendall(("v=1 cmd=watch%s\n" % fields).encode())
        self.stream = self.sock.makefile("rb")
        assert self.stream.readline().startswith(b"ready ")

    def next(self):
        tag, payload = self.stream.readline().rstrip(b"\n").split(b" ", 1)
        assert tag == b"event", (tag, payload)
        record = json.loads(payload)
        return {k: v for k, v in record.items() if k not in ("time", "seq")}

    def close(self):
        self.stream.close()
        self.sock.close()


def workdir():
    return tempfile.mkdtemp(prefix="halyard-it-")
