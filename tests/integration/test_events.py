"""Events to the caller through the real skiff: watch and wait on the scripting socket, every
kind the daemon produces from the simulated BlueZ checked field by field, and watchers that read
slowly or never, or come and go during a burst."""
import itertools
import json
import os
import re
import socket
import subprocess
import threading
import time

import pytest
from gi.repository import GLib

import harness
from test_faults import assert_nothing_leaked, resources, sanitized

ADAPTER = "/org/bluez/hci0"
ADDRESS = "AA:BB:CC:DD:EE:01"
DEVICE = ADAPTER + "/dev_AA_BB_CC_DD_EE_01"
REMOTE = "/org/bluez/hci0/dev_11_22_33_44_55_66"
HEART_RATE = "0000180d-0000-1000-8000-00805f9b34fb"
MEASUREMENT = "00002a37-0000-1000-8000-00805f9b34fb"
USER_DESC = "00002901-0000-1000-8000-00805f9b34fb"
ALERT = "00002a06-0000-1000-8000-00805f9b34fb"  # the daemon's own characteristics
LEVEL = "00002afa-0000-1000-8000-00805f9b34fb"
LEVEL_DESC = "00000000-1a54-426b-9e36-e84c238bc669"
OWN_SERVICE_UUID = "00001802-0000-1000-8000-00805f9b34fb"
OWN_SERVICE = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF/service1"
OWN_C1 = OWN_SERVICE + "/characteristic1"
OWN_C2 = OWN_SERVICE + "/characteristic2"
OWN_D2 = OWN_C2 + "/descriptor1"
CHAR = "org.bluez.GattCharacteristic1"
DESC = "org.bluez.GattDescriptor1"
STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
_ready_names = itertools.count()


class Skiff:
    """skiff watch or skiff wait running in the daemon's namespace. Its standard output is read
    line by line as it comes; started() returns once the daemon has the subscription (the file
    that --ready names exists)."""

    def __init__(self, process, verb, *args, ready=True):
        self.process = process
        self.ready = "/tmp/ready-%d-%d" % (os.getpid(), next(_ready_names))
        extra = ["--ready", self.ready] if ready else []
        self.proc = subprocess.Popen(
            ["nsenter", "-t", str(process.pid), "-m", os.path.join(harness.BUILD_DIR, "skiff"),
             "-S", harness.API_SOCKET, verb, *extra, *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if ready:
            self.started()

    def _read(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def started(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        path = self.process.tmp_path(os.path.basename(self.ready))
        while not os.path.exists(path):
            assert self.proc.poll() is None, self.proc.stderr.read().decode()
            assert time.monotonic() < deadline, "skiff did not get its subscription"
            time.sleep(0.01)
        return self

    def wait_lines(self, count, timeout=10.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.lines) < count:
                remaining = deadline - time.monotonic()
                assert remaining > 0 and (self.reader.is_alive() or len(self.lines) >= count), \
                    "%d of %d lines: %r" % (len(self.lines), count, self.lines)
                self.cond.wait(min(remaining, 0.1))
            return list(self.lines)

    def events(self, count, timeout=10.0):
        return [json.loads(line) for line in self.wait_lines(count, timeout)[:count]]

    def finish(self, timeout=15.0):
        """(exit status, standard output lines, standard error text) once skiff has ended."""
        status = self.proc.wait(timeout)
        self.reader.join(5)
        return status, list(self.lines), self.proc.stderr.read().decode()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)
        self.reader.join(5)


@pytest.fixture
def skiffs():
    started = []

    def start(process, verb, *args, **kwargs):
        watcher = Skiff(process, verb, *args, **kwargs)
        started.append(watcher)
        return watcher

    yield start
    for watcher in started:
        watcher.stop()


def without_time(record):
    """An event without its stamp and sequence number, which every event has (checked here)."""
    assert STAMP.match(record["time"]), record
    assert isinstance(record["seq"], int) and record["seq"] > 0, record
    return {k: v for k, v in record.items() if k not in ("time", "seq")}


@pytest.fixture
def board(bluez, daemon):
    """A powered adapter with one known LE device with a heart-rate tree; the daemon up."""
    adapter = bluez.add_adapter("hci0", Powered=True, Address="AA:BB:CC:DD:EE:FF", Alias="board")
    device = bluez.add_device(adapter, ADDRESS, alias="Kitchen scale", RSSI=-52)
    service = bluez.add_service(device, uuid=HEART_RATE)
    char = bluez.add_characteristic(service, uuid=MEASUREMENT, flags=("read", "notify"),
                                    value=b"\x01\x02")
    desc = bluez.add_descriptor(char, uuid=USER_DESC, value=b"hi")
    process = daemon()
    process.wait_line(r"^Device %s " % ADDRESS)
    process.unique_name = re.match(r"service unique name: (\S+)",
                                   process.wait_line(r"^service unique name: ")).group(1)
    process.paths = dict(device=device, service=service, char=char, desc=desc)
    return process


def api_ok(process, *args):
    status, out, err = process.api(*args)
    assert status == 0, out + err


def remote_ok(bluez, path, method, args=(), interface=CHAR):
    error, message, values = bluez.remote_call(path, interface, method, args)
    assert error == "", (error, message)
    return values


# ----- every kind, field by field -----

def adapter_powered_off(bluez, board):
    bluez.set_property(ADAPTER, "org.bluez.Adapter1", "Powered", False)


def adapter_discoverable(bluez, board):
    bluez.set_property(ADAPTER, "org.bluez.Adapter1", "Discoverable", True)


def adapter_pairable(bluez, board):
    bluez.set_property(ADAPTER, "org.bluez.Adapter1", "Pairable", True)


def adapter_discovering(bluez, board):
    bluez.set_property(ADAPTER, "org.bluez.Adapter1", "Discovering", True)


def device_added(bluez, board):
    bluez.add_device(ADAPTER, "11:22:33:44:55:66", alias="Door", RSSI=-70)


def device_added_without_rssi(bluez, board):
    bluez.add_device(ADAPTER, "11:22:33:44:55:66")


def device_removed(bluez, board):
    bluez.remove(DEVICE)


def device_property(name, value):
    def change(bluez, board):
        bluez.set_property(DEVICE, "org.bluez.Device1", name, value)
    change.__name__ = "device_" + name
    return change


def device_disconnected(bluez, board):
    bluez.set_property(DEVICE, "org.bluez.Device1", "Connected", True)
    bluez.set_property(DEVICE, "org.bluez.Device1", "Connected", False)


def notified(bluez, board):
    api_ok(board, "-d", ADDRESS, "notify", MEASUREMENT, "on")
    bluez.notify(board.paths["char"], b"\x00\x7f\xff")


def notify_state(bluez, board):
    api_ok(board, "-d", ADDRESS, "notify", MEASUREMENT, "on")


def value_read(bluez, board):
    api_ok(board, "-d", ADDRESS, "ble-read", MEASUREMENT)


def descriptor_read(bluez, board):
    api_ok(board, "-d", ADDRESS, "ble-read", USER_DESC)


def own_service(board):
    assert board.skiff("gatt-service")[0] == 0


def server_write(bluez, board):
    own_service(board)
    remote_ok(bluez, OWN_C1, "WriteValue", [GLib.Variant("ay", b"\x05\x06"), bluez.read_options(REMOTE)])


def server_descriptor_write(bluez, board):
    own_service(board)
    remote_ok(bluez, OWN_D2, "WriteValue", [GLib.Variant("ay", b"\x41"), bluez.read_options(REMOTE)],
              interface=DESC)


def server_read(bluez, board):
    own_service(board)
    remote_ok(bluez, OWN_C2, "ReadValue", [bluez.read_options(REMOTE)])


def server_local_write(bluez, board):
    own_service(board)
    api_ok(board, "ble-service-write", ALERT, "0x07")


def server_subscribed(bluez, board):
    own_service(board)
    remote_ok(bluez, OWN_C2, "StartNotify")


def server_unsubscribed(bluez, board):
    own_service(board)
    remote_ok(bluez, OWN_C2, "StartNotify")
    remote_ok(bluez, OWN_C2, "StopNotify")


def server_notification(bluez, board):
    own_service(board)
    remote_ok(bluez, OWN_C2, "StartNotify")
    assert board.skiff("notify-send", LEVEL, "5")[0] == 0


def server_indication(bluez, board):
    own_service(board)
    remote_ok(bluez, OWN_C2, "StartNotify")
    assert board.skiff("indicate-send", LEVEL, "9")[0] == 0


def advertisement_registered(bluez, board):
    assert board.skiff("advertise", "on")[0] == 0


def advertisement_released(bluez, board):
    assert board.skiff("advertise", "on")[0] == 0
    assert board.skiff("advertise", "off")[0] == 0


def bluez_gone(bluez, board):
    bluez.release_name()


def bluez_back(bluez, board):
    bluez.release_name()
    bluez.acquire_name()


KINDS = [
    (adapter_powered_off, "adapter-changed",
     {"adapter": ADAPTER, "property": "Powered", "value": False}),
    (adapter_discoverable, "adapter-changed",
     {"adapter": ADAPTER, "property": "Discoverable", "value": True}),
    (adapter_pairable, "adapter-changed",
     {"adapter": ADAPTER, "property": "Pairable", "value": True}),
    (adapter_discovering, "adapter-changed",
     {"adapter": ADAPTER, "property": "Discovering", "value": True}),
    (device_added, "device-added", {"address": "11:22:33:44:55:66", "alias": "Door", "rssi": -70,
                                    "path": REMOTE, "adapter": "hci0"}),
    (device_added_without_rssi, "device-added",
     {"address": "11:22:33:44:55:66", "alias": "11-22-33-44-55-66", "rssi": None, "path": REMOTE, "adapter": "hci0"}),
    (device_removed, "device-removed", {"address": ADDRESS, "path": DEVICE, "adapter": "hci0"}),
    (device_property("Connected", True), "device-changed",
     {"address": ADDRESS, "path": DEVICE, "property": "Connected", "value": True, "adapter": "hci0"}),
    (device_property("Connected", True), "connected", {"address": ADDRESS, "path": DEVICE, "adapter": "hci0"}),
    (device_disconnected, "disconnected", {"address": ADDRESS, "path": DEVICE, "adapter": "hci0"}),
    (device_property("Paired", True), "device-changed",
     {"address": ADDRESS, "path": DEVICE, "property": "Paired", "value": True, "adapter": "hci0"}),
    (device_property("Trusted", True), "device-changed",
     {"address": ADDRESS, "path": DEVICE, "property": "Trusted", "value": True, "adapter": "hci0"}),
    (device_property("RSSI", GLib.Variant("n", -33)), "device-changed",
     {"address": ADDRESS, "path": DEVICE, "property": "RSSI", "value": -33, "adapter": "hci0"}),
    (device_property("ServicesResolved", True), "device-changed",
     {"address": ADDRESS, "path": DEVICE, "property": "ServicesResolved", "value": True, "adapter": "hci0"}),
    (notified, "notify", {"address": ADDRESS, "path": DEVICE + "/service0001/char0002",
                          "uuid": MEASUREMENT, "value": "007fff"}),
    (notify_state, "notify-state", {"address": ADDRESS, "path": DEVICE + "/service0001/char0002",
                                    "uuid": MEASUREMENT, "notifying": True}),
    (value_read, "read", {"address": ADDRESS, "path": DEVICE + "/service0001/char0002",
                          "uuid": MEASUREMENT, "attribute": "characteristic", "value": "0102"}),
    (descriptor_read, "read", {"address": ADDRESS, "path": DEVICE + "/service0001/char0002/desc0003",
                               "uuid": USER_DESC, "attribute": "descriptor", "value": "6869"}),
    (server_write, "server-write", {"path": OWN_C1, "uuid": ALERT, "short_uuid": "2a06", "service": OWN_SERVICE_UUID,
                                    "offset": 0, "device": REMOTE,
                                    "address": None, "value": "0506", "local": False}),
    (server_descriptor_write, "server-write", {"path": OWN_D2, "uuid": LEVEL_DESC, "short_uuid": None,
                                               "service": OWN_SERVICE_UUID, "characteristic": LEVEL,
                                               "offset": 0, "device": REMOTE,
                                               "address": None, "value": "41", "local": False}),
    (server_read, "server-read", {"path": OWN_C2, "uuid": LEVEL, "short_uuid": "2afa", "service": OWN_SERVICE_UUID,
                                  "offset": 0, "device": REMOTE,
                                  "address": None, "local": False}),
    # The daemon's own write names the adapter as its device (and the offset 1 of its options).
    (server_local_write, "server-write", {"path": OWN_C1, "uuid": ALERT, "short_uuid": "2a06", "service": OWN_SERVICE_UUID,
                                          "offset": 1, "device": ADAPTER,
                                          "address": None, "value": "07", "local": True}),
    (server_subscribed, "server-subscribed", {"path": OWN_C2, "uuid": LEVEL, "short_uuid": "2afa",
                                              "service": OWN_SERVICE_UUID}),
    (server_unsubscribed, "server-unsubscribed", {"path": OWN_C2, "uuid": LEVEL, "short_uuid": "2afa",
                                                  "service": OWN_SERVICE_UUID}),
    (server_notification, "server-notification", {"path": OWN_C2, "uuid": LEVEL, "short_uuid": "2afa", "value": "05"}),
    (server_indication, "server-indication", {"path": OWN_C2, "uuid": LEVEL, "short_uuid": "2afa", "value": "09"}),
    (advertisement_registered, "advertisement-registered", {"path": "/org/bluez/advertising"}),
    (advertisement_released, "advertisement-released", {"path": "/org/bluez/advertising"}),
    (bluez_gone, "bluez-gone", {"owner": None}),
    (bluez_back, "bluez-back", {"owner": None}),
]


@pytest.mark.parametrize("action, kind, fields", KINDS,
                         ids=["%s-%s" % (k, a.__name__) for a, k, _ in KINDS])
def test_each_kind_field_by_field(bluez, board, skiffs, action, kind, fields):
    watcher = skiffs(board, "watch", "-j", kind)
    owner = bluez.unique_name
    action(bluez, board)
    (event,) = watcher.events(1)
    if "owner" in fields:
        fields = dict(fields, owner=owner)
    assert without_time(event) == dict(kind=kind, **fields)
    assert list(event)[:3] == ["kind", "time", "seq"]


# ----- wait -----

def test_wait_ends_at_the_first_match_only(bluez, board, skiffs):
    other = bluez.add_device(ADAPTER, "11:22:33:44:55:66")
    board.wait_line(r"^Device 11:22:33:44:55:66 ")
    waiter = skiffs(board, "wait", "-j", "-t", "20", "connected", ADDRESS.lower())
    # Another device connecting, and ours changing something else or leaving, do not end it.
    bluez.set_property(other, "org.bluez.Device1", "Connected", True)
    bluez.set_property(DEVICE, "org.bluez.Device1", "Trusted", True)
    bluez.set_property(DEVICE, "org.bluez.Device1", "Connected", False)
    time.sleep(0.3)
    assert waiter.proc.poll() is None and waiter.lines == []
    bluez.set_property(DEVICE, "org.bluez.Device1", "Connected", True)
    status, lines, err = waiter.finish()
    assert (status, err) == (0, "")
    assert [without_time(json.loads(line)) for line in lines] == [
        {"kind": "connected", "address": ADDRESS, "path": DEVICE, "adapter": "hci0"}]


@pytest.mark.parametrize("matches, ends", [
    ((), True),
    (("property=RSSI",), True),
    (("property=RSSI", "value=-40"), True),
    (("-40",), True),
    (("value=-41",), False),
    (("address=" + ADDRESS, "property=Paired"), False),
    (("RSSI=-40",), False),  # a field name, not the property's
])
def test_wait_matches_every_word_against_the_fields(bluez, board, skiffs, matches, ends):
    waiter = skiffs(board, "wait", "-t", "1", "device-changed", *matches)
    bluez.set_property(DEVICE, "org.bluez.Device1", "RSSI", GLib.Variant("n", -40))
    status, lines, err = waiter.finish()
    if ends:
        assert (status, err) == (0, "")
        (line,) = lines
        stamp, rest = line.split(" ", 1)
        assert STAMP.match(stamp)
        assert rest == "device-changed address=%s path=%s property=RSSI value=-40 adapter=hci0" % (ADDRESS, DEVICE)
    else:
        assert (status, lines, err) == (124, [], "skiff: no matching event within 1 s\n")


def test_wait_times_out_with_124(board, skiffs):
    started = time.monotonic()
    waiter = skiffs(board, "wait", "-t", "1", "notify", MEASUREMENT)
    status, lines, err = waiter.finish()
    took = time.monotonic() - started
    assert (status, lines, err) == (124, [], "skiff: no matching event within 1 s\n")
    assert 0.9 < took < 5


@pytest.mark.parametrize("args, status, err", [
    (("wait",), 64, "skiff: wait needs an event kind\nTry 'skiff --help'.\n"),
    (("wait", "conected", ADDRESS), 64, "skiff: unknown event kind: conected\n"),
    (("watch", "spp-*", "nosuch"), 64, "skiff: unknown event kind: nosuch\n"),
    (("watch", "zz*"), 64, "skiff: unknown event kind: zz*\n"),
    (("wait", "-t", "0", "connected"), 64,
     "skiff: the time-out must be a whole number of seconds above 0: 0\nTry 'skiff --help'.\n"),
    (("watch", "-q", "2"), 64, "skiff: --quiet goes with --output\nTry 'skiff --help'.\n"),
    (("watch", "connected", "-o", "/tmp/x"), 64,
     "skiff: --output takes the spp-data events only\nTry 'skiff --help'.\n"),
    (("wait", "-o", "/tmp/x", "spp-data"), 64, "skiff: unknown option: -o\nTry 'skiff --help'.\n"),
])
def test_refusals(board, args, status, err):
    assert board.api(*args, timeout=10) == (status, "", err)


def test_refused_request_fields_on_the_socket(board):
    # Arguments and the device option are refused by the command table, as for any command.
    for line, reason in [(b"v=1 cmd=watch arg=x\n", "too many arguments; usage: watch"),
                         (b"v=1 cmd=wait\n", "wait needs a kind"),
                         (b"v=1 cmd=watch kind=connected device=AA\n", "watch takes no device"),
                         (b"v=1 cmd=watch kind=connected progress=1\n",
                          "takes only kind, match, format and timeout fields")]:
        (reply,) = board.api_raw(line)
        assert json.loads(reply.split(b" ", 2)[2]) == {"kind": "result", "status": 64, "result": reason,
                                                       "cmd": line.split()[1][4:].decode(),
                                                       "message": reason}


def test_raw_stream_begins_with_ready_and_carries_stamped_events(bluez, board):
    with board.api_connect() as sock:
        sock.sendall(b"v=1 cmd=watch kind=adapter-* kind=connected match=%s\n" % b"Powered")
        stream = sock.makefile("rb")
        tag, payload = stream.readline().rstrip(b"\n").split(b" ", 1)
        assert tag == b"ready"
        assert json.loads(payload) == {"kind": "ready", "cmd": "watch", "events": 1,
                                       "kinds": ["adapter-*", "connected"], "matches": ["Powered"]}
        before = time.time()
        bluez.set_property(ADAPTER, "org.bluez.Adapter1", "Discoverable", True)  # no match
        bluez.set_property(ADAPTER, "org.bluez.Adapter1", "Powered", False)
        tag, payload = stream.readline().rstrip(b"\n").split(b" ", 1)
        assert tag == b"event"
        event = json.loads(payload)
        stamp = time.mktime(time.strptime(event["time"][:19], "%Y-%m-%dT%H:%M:%S")) - time.timezone
        assert before - 2 < stamp + float("0." + event["time"][20:26]) < time.time() + 1
        assert without_time(event) == {"kind": "adapter-changed", "adapter": ADAPTER,
                                       "property": "Powered", "value": False}


def test_watch_prints_text_lines_in_order_and_flushes_each(bluez, board, skiffs):
    watcher = skiffs(board, "watch", "device-changed", "device-added", "connected")
    bluez.set_property(DEVICE, "org.bluez.Device1", "Connected", True)
    # Each line arrives while skiff still runs: it is flushed, not held in a pipe buffer.
    lines = watcher.wait_lines(2)
    bluez.add_device(ADAPTER, "11:22:33:44:55:66", alias="two words")
    lines = watcher.wait_lines(3)
    assert [line.split(" ", 1)[1] for line in lines] == [
        "device-changed address=%s path=%s property=Connected value=true adapter=hci0" % (ADDRESS, DEVICE),
        "connected address=%s path=%s adapter=hci0" % (ADDRESS, DEVICE),
        'device-added address=11:22:33:44:55:66 alias="two words" rssi=- path=%s adapter=hci0' % REMOTE]
    assert watcher.proc.poll() is None


def test_watch_ends_when_the_daemon_does(board, skiffs):
    watcher = skiffs(board, "watch")
    board.stop()
    status, lines, err = watcher.finish()
    assert (status, lines, err) == (255, [], "skiff: halyard closed the connection\n")


# ----- slow watchers, many watchers -----

BURST = 10000
WATCHERS = 64
STARTING = 8


def rss_kb(process, field="VmRSS"):
    with open("/proc/%d/status" % process.pid) as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))


def never_reading(process, *kinds):
    """A watcher on the raw socket that subscribes and then reads nothing at all."""
    sock = process.api_connect()
    sock.sendall(b"v=1 cmd=watch format=json%s\n" % b"".join(b" kind=" + k.encode() for k in kinds))
    return sock


def churned_events(path):
    """(sequence numbers of the churn's events, other lines) of one watcher's output file."""
    seqs, other = [], []
    with open(path) as output:
        for line in output:
            record = json.loads(line)
            if record["kind"] in ("device-added", "device-removed") and \
                    record["address"].startswith("C0:DE:"):
                seqs.append(record["seq"])
            else:
                other.append(line)
    return seqs, other


def run_churn(bluez, steps, timeout=120, start=True):
    if start:
        bluez.churn(ADAPTER, devices=32, steps=steps)
    deadline = time.monotonic() + timeout
    while bluez.churn_steps() < steps:
        assert time.monotonic() < deadline, "the churn did not finish"
        time.sleep(0.05)


def test_burst_reaches_every_reading_watcher_in_order_past_one_that_never_reads(
        bluez, board, workdir):
    """64 watchers, one of which never reads, and a burst of 10 000 events (devices added and
    removed by the simulated BlueZ): the 63 skiff watch processes get every event in order, the
    daemon goes on serving commands meanwhile, and its memory stays bounded."""
    rss_start = rss_kb(board)
    stuck = never_reading(board, "device-*")
    outputs, watchers = [], []

    def await_ready(i):
        deadline = time.monotonic() + 20
        while not os.path.exists(board.tmp_path("burst-ready-%d" % i)):
            assert watchers[i].poll() is None and time.monotonic() < deadline
            time.sleep(0.01)

    for i in range(WATCHERS - 1):
        # At most STARTING watchers connect at a time: a connection holds one of the 16 places
        # until its request is read, and more at once would be told 75 (busy), as documented.
        if i >= STARTING:
            await_ready(i - STARTING)
        outputs.append(os.path.join(workdir, "watch-%d" % i))
        ready = "/tmp/burst-ready-%d" % i
        with open(outputs[-1], "wb") as out:
            watchers.append(subprocess.Popen(
                ["nsenter", "-t", str(board.pid), "-m", os.path.join(harness.BUILD_DIR, "skiff"),
                 "-S", harness.API_SOCKET, "watch", "-j", "--ready", ready,
                 "device-added", "device-removed"], stdout=out, stderr=subprocess.STDOUT))
    for i in range(WATCHERS - 1):
        await_ready(i)
    rss_before = rss_kb(board)
    started = time.monotonic()
    bluez.churn(ADAPTER, devices=32, steps=BURST)
    # A command during the burst is answered as ever.
    status, out = board.skiff("pairable", "on")
    assert status == 0 and out.endswith("pairable success\n"), out
    assert bluez.churn_steps() < BURST, "the command came after the burst"
    run_churn(bluez, BURST, start=False)
    deadline = time.monotonic() + 60
    while True:
        counts = [len(churned_events(path)[0]) for path in outputs]
        if min(counts) >= BURST or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    took = time.monotonic() - started
    rss_after = rss_kb(board)
    peak = rss_kb(board, "VmHWM")
    for watcher in watchers:
        watcher.terminate()
        watcher.wait(5)
    for path in outputs:
        seqs, other = churned_events(path)
        assert len(seqs) == BURST, (path, len(seqs), other[:3])
        # All of them (the count), each once and in the order published (the daemon's counter).
        assert all(b > a for a, b in zip(seqs, seqs[1:])), "out of order"
        assert other == []  # no "events lost" among them
    stuck.close()
    print("burst of %d events to %d watchers (one never reading): all %d readers got every event "
          "in order in %.1f s; daemon RSS %d kB at start, %d kB with the watchers, %d kB after the "
          "burst, peak %d kB" % (BURST, WATCHERS, WATCHERS - 1, took, rss_start, rss_before,
                                 rss_after, peak))
    if not sanitized(board):
        # The one that never read holds at most its queue's bound of shared lines.
        assert rss_after - rss_before < 16 * 1024, (rss_before, rss_after)


def test_watcher_that_never_reads_loses_events_with_one_notice_and_memory_stays_bounded(
        bluez, board):
    """Past its queue's bound a watcher that never reads loses events: its memory stops
    growing, and once it reads it gets what was queued, one "events lost: N" line, and then
    events again."""
    stuck = never_reading(board, "device-*")
    stuck.settimeout(10)
    time.sleep(0.2)
    rss_before = rss_kb(board)
    samples = []
    total = 3 * 16384 + 5000
    bluez.churn(ADAPTER, devices=32, steps=total)
    deadline = time.monotonic() + 180
    while bluez.churn_steps() < total:
        assert time.monotonic() < deadline, "the churn did not finish"
        samples.append(rss_kb(board))
        time.sleep(0.2)
    board.sync_main_loop()
    rss_after = rss_kb(board)
    stream = stuck.makefile("rb")
    assert stream.readline().startswith(b"ready ")
    got, lost, notices = 0, 0, 0
    while True:
        line = stream.readline()
        event = json.loads(line.split(b" ", 1)[1])
        if event["kind"] == "events-lost":
            notices += 1
            lost = event["count"]
            assert event["message"] == "events lost: %d" % lost
            break
        got += 1
    # Events flow again after the notice.
    bluez.add_device(ADAPTER, "11:22:33:44:55:66")
    while True:
        event = json.loads(stream.readline().split(b" ", 1)[1])
        if event["address"] == "11:22:33:44:55:66":
            break
    stuck.close()
    assert notices == 1 and lost > 0 and got >= 16384
    # Every event of the churn was either delivered before the notice or counted in it.
    assert got + lost <= total
    print("watcher that never read: %d events of %d queued or in its socket, then 'events lost: "
          "%d'; daemon RSS %d kB before, at most %d kB during, %d kB after" % (
              got, total, lost, rss_before, max(samples or [rss_after]), rss_after))
    if not sanitized(board):
        assert max(samples or [rss_after]) - rss_before < 24 * 1024


@pytest.mark.stress
def test_watchers_coming_and_going_during_a_burst_leave_nothing_behind(bluez, board, skiffs):
    """skiff watch and wait processes started and killed, raw watchers closed unread, and
    waits that time out, all while BlueZ churns: afterwards the daemon holds no more
    descriptors, threads or memory than before."""
    def round_of_watchers():
        procs = [skiffs(board, "watch", "-j", "device-*", ready=False) for _ in range(4)]
        procs += [skiffs(board, "wait", "-t", "1", "connected", "nosuch", ready=False)]
        raw = [never_reading(board) for _ in range(4)]
        time.sleep(0.3)
        for sock in raw:
            sock.close()
        for watcher in procs[:4]:
            watcher.proc.kill()
        for watcher in procs:
            watcher.proc.wait(10)
            watcher.reader.join(5)

    round_of_watchers()  # warms caches up
    before = resources(board)
    # An even number of passes over the 32 addresses: every device the churn adds is gone again
    # at its end, so whatever the daemon still holds then is held for nothing.
    steps = 32 * 640
    bluez.churn(ADAPTER, devices=32, steps=steps)
    for _ in range(6):
        round_of_watchers()
    while bluez.churn_steps() < steps:
        time.sleep(0.05)
    board.sync_main_loop()
    deadline = time.monotonic() + 10
    while True:
        after = resources(board)
        if after[0] <= before[0] and after[1] <= before[1] or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert_nothing_leaked(board, before, after)


def readme_events_script():
    with open(os.path.join(harness.REPO, "README.md")) as f:
        text = f.read()
    return re.search(r"### Events\n.*?```sh\n(.*?)```", text, re.S).group(1)


def test_the_readme_events_script_runs_on_the_simulated_bluez(bluez, board):
    other = bluez.add_device(ADAPTER, "11:22:33:44:55:66", connected=True)
    other_char = bluez.add_characteristic(bluez.add_service(other, uuid=HEART_RATE), uuid=MEASUREMENT,
                                          flags=("read", "notify"))
    board.wait_line(r"^Device 11:22:33:44:55:66 ")
    env = dict(os.environ, HALYARD_API_SOCKET=harness.API_SOCKET,
               PATH=harness.BUILD_DIR + ":" + os.environ["PATH"])
    start = board.line_index()
    script = subprocess.Popen(["nsenter", "-t", str(board.pid), "-m", "sh", "-c", readme_events_script()],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    board.wait_line(r"^api: wait started$", start=start)
    # Connected, then resolved, as BlueZ reports a connection (the command waits for the latter).
    bluez.set_property(DEVICE, "org.bluez.Device1", "Connected", True)
    bluez.set_property(DEVICE, "org.bluez.Device1", "ServicesResolved", True)
    bluez.wait_calls("StartNotify")
    # Another device's value does not end the wait.
    bluez.notify(other_char, b"\x01")
    bluez.notify(board.paths["char"], b"\x48\x00")
    out, err = script.communicate(timeout=60)
    assert (script.returncode, out, err) == (0, "measurement: 4800\n", "")


def test_watchers_have_a_cap_of_their_own_and_leave_commands_their_connections(bluez, board):
    """128 watchers at once; the next is told the daemon is full, while commands (whose 16
    connections watchers do not take) are served; once one watcher leaves, another may come."""
    def subscribe():
        sock = board.api_connect()
        sock.sendall(b"v=1 cmd=watch format=text kind=connected\n")
        stream = sock.makefile("rb")
        return sock, stream, stream.readline()

    watchers = [subscribe() for _ in range(128)]
    assert all(first.startswith(b"ready ") for _, _, first in watchers)
    extra, _, first = subscribe()
    assert first == b"result 75 too many watchers\n"
    assert extra.recv(1) == b""
    extra.close()
    status, records, result, err = board.api_json("show")
    assert status == 0 and records[0]["kind"] == "adapter"
    # Every one of them still gets events.
    bluez.set_property(DEVICE, "org.bluez.Device1", "Connected", True)
    for _, stream, _ in watchers:
        line = stream.readline()
        assert b" connected address=%s " % ADDRESS.encode() in line, line
    leaving, leaving_stream, _ = watchers.pop()
    leaving_stream.close()
    leaving.close()
    deadline = time.monotonic() + 5
    while True:
        sock, stream, first = subscribe()
        if first.startswith(b"ready ") or time.monotonic() > deadline:
            break
        stream.close()
        sock.close()
        time.sleep(0.05)
    assert first.startswith(b"ready ")
    stream.close()
    sock.close()
    for sock, stream, _ in watchers:
        stream.close()
        sock.close()


# ----- scan on --for -----

@pytest.mark.parametrize("json_mode", [False, True])
def test_scan_for_prints_each_device_found_once_then_stops(bluez, board, json_mode):
    """skiff scan on --for N: subscribed before discovery starts, each device once (a new one
    as it is added, a known one at its first RSSI), then scan off and its status."""
    def discovery():
        bluez.wait_calls("StartDiscovery")
        bluez.add_device(ADAPTER, "11:22:33:44:55:66", alias="Door", RSSI=-70)
        bluez.set_property(DEVICE, "org.bluez.Device1", "RSSI", GLib.Variant("n", -48))
        bluez.set_property(DEVICE, "org.bluez.Device1", "RSSI", GLib.Variant("n", -47))
        bluez.set_property(DEVICE, "org.bluez.Device1", "Trusted", True)
    helper = threading.Thread(target=discovery)
    helper.start()
    started = time.monotonic()
    status, out, err = board.api(*(["-j"] if json_mode else []), "scan", "on", "--for", "2")
    took = time.monotonic() - started
    helper.join()
    assert (status, err) == (0, "")
    assert 1.9 < took < 10
    lines = out.splitlines()
    if json_mode:
        records = [json.loads(line) for line in lines]
        assert [without_time(r) for r in records[:2]] == [
            {"kind": "device-added", "address": "11:22:33:44:55:66", "alias": "Door", "rssi": -70,
             "path": REMOTE, "adapter": "hci0"},
            {"kind": "device-changed", "address": ADDRESS, "path": DEVICE, "property": "RSSI", "value": -48,
             "adapter": "hci0"}]
        assert records[2:] == [{"kind": "result", "status": 0, "result": "success", "code": 0, "cmd": "scan"}]
    else:
        assert [line.split(" ", 1)[1] for line in lines] == [
            "device-added address=11:22:33:44:55:66 alias=Door rssi=-70 path=%s adapter=hci0" % REMOTE,
            "device-changed address=%s path=%s property=RSSI value=-48 adapter=hci0" % (ADDRESS, DEVICE)]
    assert [c.method for c in bluez.calls() if c.method in ("StartDiscovery", "StopDiscovery")] == \
        ["StartDiscovery", "StopDiscovery"]
    assert bluez.value(ADAPTER, "org.bluez.Adapter1", "Discovering") is False


def test_scan_for_refusals(bluez, board):
    assert board.api("scan", "on", "--for", "0") == (
        64, "", "skiff: the scan time must be a whole number of seconds above 0: 0\nTry 'skiff --help'.\n")
    # A failed start is its status; discovery is not stopped when it never started.
    bluez.fail_next("StartDiscovery", error="org.bluez.Error.NotReady", message="Resource Not Ready")
    status, out, err = board.api("-j", "scan", "on", "--for", "1")
    assert status != 0 and json.loads(out)["error"]["name"] == "org.bluez.Error.NotReady"
    assert [c.method for c in bluez.calls() if c.method == "StopDiscovery"] == []


# ----- skiff's side of the stream, against a stand-in server -----

def serve_once(path, lines):
    """A one-connection stand-in for the daemon on `path`: reads the request line, sends
    `lines` and closes. Returns (thread, list that receives the request)."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1)
    received = []

    def run():
        conn, _ = listener.accept()
        with conn:
            stream = conn.makefile("rb")
            received.append(stream.readline())
            for line in lines:
                conn.sendall(line)
            stream.close()
        listener.close()
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, received


@pytest.mark.parametrize("lines, status, err, written", [
    # Losses make the file incomplete: said, and not a success.
    ([b"event T spp-data side=client address=- length=2 data=0041\n", b"event events lost: 5\n"],
     1, "skiff: events lost: 5; {out} misses data\n", b"\x00A"),
    ([b"event T spp-data side=client address=- length=1 data=4\n"],
     1, "skiff: unreadable spp-data event: T spp-data side=client address=- length=1 data=4\n", b""),
    # The daemon going away is no end of the transfer.
    ([b"event T spp-data side=client address=- length=1 data=ff\n"],
     255, "skiff: halyard closed the connection\n", b"\xff"),
    # Other kinds are not data; the end is the disconnection.
    ([b"event T spp-connected side=server address=AA\n",
      b"event T spp-data side=server address=AA length=3 data=0a0d00\n",
      b"event T spp-disconnected side=server address=AA by=peer\n"], 0, "", b"\n\r\x00"),
])
def test_output_mode_against_a_stand_in(workdir, lines, status, err, written):
    path = os.path.join(workdir, "api.sock")
    out = os.path.join(workdir, "received.bin")
    thread, request = serve_once(path, [b"ready cmd=watch events=1 kinds=spp-data,spp-disconnected matches=-\n"]
                                 + lines)
    done = subprocess.run([os.path.join(harness.BUILD_DIR, "skiff"), "-S", path, "watch", "spp-data", "-o", out],
                          capture_output=True, timeout=20)
    thread.join(5)
    assert request == [b"v=1 cmd=watch format=text kind=spp-data kind=spp-disconnected\n"]
    assert (done.returncode, done.stderr.decode()) == (status, err.format(out=out))
    with open(out, "rb") as f:
        assert f.read() == written
    if status == 0:
        assert done.stdout == b"T spp-disconnected side=server address=AA by=peer\n"
