#!/usr/bin/python3
"""Every halyard command against the real BlueZ stack in the guest.

halyard runs on hci0 and is driven through the real skiff. hci1 is the remote
device: the scenario drives it through the same bluetoothd's D-Bus API (agent,
external profile, GATT application, advertisement, discovery, GATT client
calls) and plain RFCOMM sockets, plus sdptool/btmgmt.

Each step checks skiff's reply, halyard's output lines and the effect on the
other side. A command that halyard's table does not have yet answers "cmd not
found ..."; such a step is reported as pending and counted neither way, and
the scenario then brings the stack into the state the step would have left
(so later steps still test what they can). Ends with the line
"N passed, N failed"; exit status 0 only without failures.
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BLUEZ = 'org.bluez'
PROPS = 'org.freedesktop.DBus.Properties'
OBJECT_MANAGER = 'org.freedesktop.DBus.ObjectManager'
ADAPTER = 'org.bluez.Adapter1'
DEVICE = 'org.bluez.Device1'
GATT_CHRC = 'org.bluez.GattCharacteristic1'
HCI0, HCI1 = '/org/bluez/hci0', '/org/bluez/hci1'
# A second LE peer, and hci3 that hci2 holds a link to first (see peer2_setup); powered only
# for the parallel-reads step.
HCI2, HCI3 = '/org/bluez/hci2', '/org/bluez/hci3'
NOT_IN_TABLE = 'cmd not found or not input cmd, please check FAIL'

# halyard's demonstration service (fixed in the daemon).
ALERT_LEVEL = '00002a06-0000-1000-8000-00805f9b34fb'      # read, write, indicate
LEVEL = '00002afa-0000-1000-8000-00805f9b34fb'            # read, write, notify
ALERT_DESC = '8260c653-1a54-426b-9e36-e84c238bc669'
IMMEDIATE_ALERT = '00001802-0000-1000-8000-00805f9b34fb'
TEST_TEXT = b'bluez spp test send string'

# The peer's own GATT application on hci1.
PEER_SERVICE = '12345678-1234-5678-1234-56789abcdef0'
PEER_CHRC = '12345678-1234-5678-1234-56789abcdef1'
PEER_DESC = '12345678-1234-5678-1234-56789abcdef2'
# The peer's external profile, so that a BR/EDR Device1.Connect has a profile to connect.
PEER_PROFILE = '7d1e4b2a-52c3-4b8e-9a61-3f5d2c8e0b17'
PEER_PROFILE_CHANNEL = 5
PEER_SPP_CHANNEL = 3  # channel 1 is halyard's own listening socket (bound to any adapter)

parser = argparse.ArgumentParser()
parser.add_argument('--skiff', required=True)
parser.add_argument('--halyard-log', required=True)
parser.add_argument('--halyard-pid', type=int, required=True)
parser.add_argument('--bluetoothd', help='the command line that started bluetoothd')
parser.add_argument('--bluetoothd-pid', type=int, help='its process id')
ARGS = parser.parse_args()
LOGS = os.environ.get('RIG_LOGS', '/tmp')
T0 = time.monotonic()

# One thread drives the bus: bluetoothd calls back into the scenario's objects
# (agent, profile, GATT application, advertisement) while a call of ours or a
# skiff command waits, so every wait pumps the main context instead of
# blocking, and calls go out asynchronously.
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SystemBus()
CONTEXT = GLib.MainContext.default()


def pump(seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not CONTEXT.iteration(False):
            time.sleep(0.01)


def call(method, *args, timeout=30, **keywords):
    """An asynchronous bus call, answered while the main context runs."""
    outcome = {}
    method(*args, reply_handler=lambda *r: outcome.setdefault('reply', r),
           error_handler=lambda e: outcome.setdefault('error', e), timeout=timeout, **keywords)
    deadline = time.monotonic() + timeout + 5
    while not outcome:
        if time.monotonic() > deadline:
            raise TimeoutError('no reply to %s' % getattr(method, '_method_name', method))
        if not CONTEXT.iteration(False):
            time.sleep(0.005)
    if 'error' in outcome:
        raise outcome['error']
    reply = outcome['reply']
    return reply[0] if len(reply) == 1 else None


def run_program(argv, timeout):
    """subprocess.run with the main context pumped meanwhile."""
    # Files, not pipes: a full pipe would stall the program while only the bus is pumped.
    with tempfile.TemporaryFile('w+') as out, tempfile.TemporaryFile('w+') as err:
        process = subprocess.Popen(argv, stdout=out, stderr=err, text=True)
        deadline = time.monotonic() + timeout
        while process.poll() is None:
            if time.monotonic() > deadline:
                process.kill()
                process.wait()
                raise TimeoutError('%s did not end within %ss' % (' '.join(argv), timeout))
            pump(0.05)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(argv, process.returncode, out.read(), err.read())


def log(*words):
    print('[%6.1f]' % (time.monotonic() - T0), *words, flush=True)


class Pending(Exception):
    def __init__(self, command):
        super().__init__(command)
        self.command = command


class Check(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Check(what)


# ---------------------------------------------------------------- bus helpers

def proxy(path, iface):
    # introspect=False with explicit argument types: dbus-python otherwise
    # races its own introspection and guesses wrong signatures.
    return dbus.Interface(bus.get_object(BLUEZ, path, introspect=False), iface)


def prop(path, iface, name):
    return call(proxy(path, PROPS).Get, iface, name)


def prop_or_none(path, iface, name):
    try:
        return prop(path, iface, name)
    except dbus.DBusException:
        return None


def set_prop(path, iface, name, value):
    call(proxy(path, PROPS).Set, iface, name, value, signature='ssv')


def objects():
    return call(proxy('/', OBJECT_MANAGER).GetManagedObjects)


def wait(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = condition()
            if value:
                return value
        except dbus.DBusException:
            pass
        if time.monotonic() > deadline:
            raise Check('timed out after %ss waiting for %s' % (timeout, what))
        pump(0.2)


def dev(adapter, address):
    return '%s/dev_%s' % (adapter, address.replace(':', '_'))


def find_chrc(device_path, uuid):
    for path, ifaces in objects().items():
        chrc = ifaces.get(GATT_CHRC)
        if chrc and str(path).startswith(device_path + '/') and str(chrc['UUID']) == uuid:
            return str(path)
    return None


def find_desc(device_path, uuid):
    for path, ifaces in objects().items():
        desc = ifaces.get('org.bluez.GattDescriptor1')
        if desc and str(path).startswith(device_path + '/') and str(desc['UUID']) == uuid:
            return str(path)
    return None


def empty_options():
    return dbus.Dictionary({}, signature='sv')


def remove_device(adapter, address):
    path = dev(adapter, address)
    if path in objects():
        call(proxy(adapter, ADAPTER).RemoveDevice, dbus.ObjectPath(path))
        wait(lambda: path not in objects(), 15, 'removal of ' + path)


# ------------------------------------------------------------ halyard side

class HalyardOutput:
    """halyard's standard output, read from its log file from a mark on."""

    def __init__(self, path):
        self.path = path

    def mark(self):
        return os.path.getsize(self.path)

    def since(self, mark):
        with open(self.path, 'rb') as f:
            f.seek(mark)
            return f.read().decode('utf-8', 'replace')

    def wait(self, pattern, mark, timeout=20):
        regex = re.compile(pattern, re.M)
        deadline = time.monotonic() + timeout
        while True:
            found = regex.search(self.since(mark))
            if found:
                return found
            if time.monotonic() > deadline:
                raise Check('halyard printed no line matching %r within %ss' % (pattern, timeout))
            pump(0.2)

    def absent(self, pattern, mark):
        check(not re.search(pattern, self.since(mark), re.M),
              'halyard printed %r' % pattern)


HALYARD = HalyardOutput(ARGS.halyard_log)


def skiff(*words, timeout=90):
    """Runs the real skiff; returns the reply text (without the NUL)."""
    run = run_program([ARGS.skiff] + list(words), timeout)
    replies = re.findall(r'^\[get (-?\d+) bytes:\] (.*)$', run.stdout, re.M)
    log('skiff', ' '.join(words), '->', replies[-1][1] if replies else run.stdout.strip())
    check(run.returncode == 0, 'skiff exit status %d: %s %s' % (run.returncode, run.stdout, run.stderr))
    check(len(replies) == 1, 'skiff printed %d replies: %r' % (len(replies), run.stdout))
    count, text = int(replies[0][0]), replies[0][1]
    check(count == len(text.encode()) + 1, 'reply count %d for %r' % (count, text))
    return text


def command(expected, *words, timeout=90):
    """Sends one command; the reply must be '<word> <expected>'."""
    reply = skiff(*words, timeout=timeout)
    if reply == NOT_IN_TABLE:
        raise Pending(words[0])
    check(reply == '%s %s' % (words[0], expected),
          'reply %r, expected %r' % (reply, '%s %s' % (words[0], expected)))
    return reply


def api(*args, timeout=90):
    """Runs skiff -j on the scripting socket (its default path); returns (exit status, data
    records, result object), all parsed from its JSON lines."""
    run = run_program([ARGS.skiff, '-j'] + list(args), timeout)
    lines = run.stdout.splitlines()
    log('skiff -j', ' '.join(args), '->', run.returncode, lines[-1] if lines else run.stderr.strip())
    records = [json.loads(line) for line in lines]
    check(records and records[-1]['kind'] == 'result',
          'no result line: %r %r' % (run.stdout, run.stderr))
    check(records[-1]['status'] == run.returncode,
          'exit status %d, result %r' % (run.returncode, records[-1]))
    return run.returncode, records[:-1], records[-1]


# ------------------------------------------------------------ peer objects

class Agent(dbus.service.Object):
    """Accepts every request (NoInputNoOutput); serves both adapters."""
    IFACE = 'org.bluez.Agent1'

    @dbus.service.method(IFACE, in_signature='', out_signature='')
    def Release(self):
        pass

    @dbus.service.method(IFACE, in_signature='os', out_signature='')
    def AuthorizeService(self, device, uuid):
        log('agent: AuthorizeService', device, uuid)

    @dbus.service.method(IFACE, in_signature='o', out_signature='s')
    def RequestPinCode(self, device):
        return '0000'

    @dbus.service.method(IFACE, in_signature='o', out_signature='u')
    def RequestPasskey(self, device):
        return dbus.UInt32(0)

    @dbus.service.method(IFACE, in_signature='ouq', out_signature='')
    def DisplayPasskey(self, device, passkey, entered):
        pass

    @dbus.service.method(IFACE, in_signature='os', out_signature='')
    def DisplayPinCode(self, device, code):
        pass

    @dbus.service.method(IFACE, in_signature='ou', out_signature='')
    def RequestConfirmation(self, device, passkey):
        log('agent: RequestConfirmation', device)

    @dbus.service.method(IFACE, in_signature='o', out_signature='')
    def RequestAuthorization(self, device):
        log('agent: RequestAuthorization', device)

    @dbus.service.method(IFACE, in_signature='', out_signature='')
    def Cancel(self):
        pass


class Profile(dbus.service.Object):
    """External profile: the peer accepts (and the stack connects) it over RFCOMM."""
    IFACE = 'org.bluez.Profile1'

    def __init__(self, path):
        super().__init__(bus, path)
        self.connections = {}
        self.disconnect_requests = []

    @dbus.service.method(IFACE, in_signature='', out_signature='')
    def Release(self):
        pass

    @dbus.service.method(IFACE, in_signature='oha{sv}', out_signature='')
    def NewConnection(self, device, fd, properties):
        log('profile: NewConnection', device)
        self.connections[str(device)] = fd.take()

    @dbus.service.method(IFACE, in_signature='o', out_signature='')
    def RequestDisconnection(self, device):
        log('profile: RequestDisconnection', device)
        self.disconnect_requests.append(str(device))
        fd = self.connections.pop(str(device), None)
        if fd is not None:
            os.close(fd)


class GattObject(dbus.service.Object):
    def __init__(self, path, iface):
        super().__init__(bus, path)
        self.path, self.iface = path, iface

    def properties(self):
        raise NotImplementedError

    @dbus.service.method(PROPS, in_signature='s', out_signature='a{sv}')
    def GetAll(self, iface):
        return self.properties() if iface == self.iface else {}

    @dbus.service.method(PROPS, in_signature='ss', out_signature='v')
    def Get(self, iface, name):
        return self.properties()[name]


class PeerService(GattObject):
    def __init__(self, path):
        super().__init__(path, 'org.bluez.GattService1')

    def properties(self):
        return {'UUID': PEER_SERVICE, 'Primary': True}


class PeerCharacteristic(GattObject):
    def __init__(self, path, service):
        super().__init__(path, GATT_CHRC)
        self.service = service
        self.value = b'peer'
        self.reads = 0
        # While set, reads are answered this many seconds late (a slow sensor), and the
        # (arrival, answer) times of each read are kept.
        self.read_delay = 0
        self.read_times = []
        self.writes = []
        self.notifying = False
        self.start_calls = 0
        self.stop_calls = 0

    def properties(self):
        return {'UUID': PEER_CHRC, 'Service': dbus.ObjectPath(self.service),
                'Value': dbus.ByteArray(self.value), 'Notifying': dbus.Boolean(self.notifying),
                'Flags': dbus.Array(['read', 'write', 'notify'], signature='s')}

    @dbus.service.method(GATT_CHRC, in_signature='a{sv}', out_signature='ay',
                         async_callbacks=('reply', 'error'))
    def ReadValue(self, options, reply, error):
        self.reads += 1
        if not self.read_delay:
            reply(dbus.ByteArray(self.value))
            return
        arrived = time.monotonic()
        value = dbus.ByteArray(self.value)

        def answer():
            self.read_times.append((arrived, time.monotonic()))
            reply(value)
            return False
        GLib.timeout_add(int(self.read_delay * 1000), answer)

    @dbus.service.method(GATT_CHRC, in_signature='aya{sv}', out_signature='')
    def WriteValue(self, value, options):
        self.writes.append(bytes(value))
        self.value = bytes(value)

    @dbus.service.method(GATT_CHRC, in_signature='', out_signature='')
    def StartNotify(self):
        self.notifying = True
        self.start_calls += 1

    @dbus.service.method(GATT_CHRC, in_signature='', out_signature='')
    def StopNotify(self):
        self.notifying = False
        self.stop_calls += 1

    @dbus.service.signal(PROPS, signature='sa{sv}as')
    def PropertiesChanged(self, iface, changed, invalidated):
        pass

    def notify(self, value):
        self.value = value
        self.PropertiesChanged(GATT_CHRC, dbus.Dictionary({'Value': dbus.ByteArray(value)}, signature='sv'),
                               dbus.Array([], signature='s'))


class PeerDescriptor(GattObject):
    def __init__(self, path, chrc):
        super().__init__(path, 'org.bluez.GattDescriptor1')
        self.chrc = chrc
        self.value = b'dsc'

    def properties(self):
        return {'UUID': PEER_DESC, 'Characteristic': dbus.ObjectPath(self.chrc),
                'Flags': dbus.Array(['read', 'write'], signature='s')}

    @dbus.service.method('org.bluez.GattDescriptor1', in_signature='a{sv}', out_signature='ay')
    def ReadValue(self, options):
        return dbus.ByteArray(self.value)

    @dbus.service.method('org.bluez.GattDescriptor1', in_signature='aya{sv}', out_signature='')
    def WriteValue(self, value, options):
        self.value = bytes(value)


class PeerApplication(dbus.service.Object):
    def __init__(self, root):
        super().__init__(bus, root)
        self.service = PeerService(root + '/service0')
        self.chrc = PeerCharacteristic(root + '/service0/char0', self.service.path)
        self.desc = PeerDescriptor(root + '/service0/char0/desc0', self.chrc.path)

    @dbus.service.method(OBJECT_MANAGER, out_signature='a{oa{sa{sv}}}')
    def GetManagedObjects(self):
        return {dbus.ObjectPath(o.path): {o.iface: o.properties()}
                for o in (self.service, self.chrc, self.desc)}


class Advertisement(dbus.service.Object):
    """A short advertisement: btvirt drops (and dies on) data over 31 bytes."""
    IFACE = 'org.bluez.LEAdvertisement1'

    def __init__(self, path, name):
        super().__init__(bus, path)
        self.path, self.name = path, name

    @dbus.service.method(PROPS, in_signature='s', out_signature='a{sv}')
    def GetAll(self, iface):
        # Discoverable: an unfiltered discovery ignores LE advertisers without the flag.
        return {'Type': 'peripheral', 'LocalName': dbus.String(self.name), 'Discoverable': dbus.Boolean(True)}

    @dbus.service.method(IFACE, in_signature='', out_signature='')
    def Release(self):
        pass


class RfcommPeer:
    """One RFCOMM stream on the peer side, collecting what arrives."""

    def __init__(self, sock):
        self.sock = sock
        self.data = b''
        self.closed = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            while True:
                chunk = self.sock.recv(4096)
                if not chunk:
                    break
                self.data += chunk
        except OSError:
            pass
        self.closed = True

    def wait_bytes(self, count, timeout):
        wait(lambda: len(self.data) >= count, timeout, '%d bytes at the peer (have %d)' % (count, len(self.data)))

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def rfcomm_connect(source, target, channel):
    sock = socket.socket(socket.AF_BLUETOOTH, socket.SOCK_STREAM, socket.BTPROTO_RFCOMM)
    sock.bind((source, 0))
    sock.settimeout(30)
    sock.connect((target, channel))
    sock.settimeout(None)
    return RfcommPeer(sock)


def sdp_serial_ports(interface, target):
    """RFCOMM channels of the Serial Port records that interface finds on target."""
    run = run_program(['sdptool', '-i', interface, 'search', '--bdaddr', target, 'SP'], 60)
    return [int(c) for c in re.findall(r'Channel: (\d+)', run.stdout)]


# ---------------------------------------------------------------- the steps

results = []
PENDING = set()


def requires(word):
    """A step that builds on a command not in the table yet is pending with it."""
    if word in PENDING:
        raise Pending(word)


def diagnostics(mark):
    print('--- halyard output of this step:')
    print(HALYARD.since(mark)[-6000:])
    try:
        with open(os.path.join(LOGS, 'bluetoothd.log'), errors='replace') as f:
            print('--- bluetoothd log (tail):')
            print(''.join(f.readlines()[-40:]))
    except OSError:
        pass
    snoop = os.path.join(LOGS, 'btmon.snoop')
    if os.path.exists(snoop):
        run = run_program(['btmon', '-r', snoop], 60)
        print('--- btmon trace (tail):')
        print('\n'.join(run.stdout.splitlines()[-60:]))


def step(name, body, ensure=None):
    """Runs one step; ensure() then brings about the state later steps need."""
    mark = HALYARD.mark()
    started = time.monotonic()
    log('=== ' + name)
    try:
        body(mark)
        results.append((name, 'passed'))
        log('PASS %s (%.1f s)' % (name, time.monotonic() - started))
    except Pending as pending:
        results.append((name, 'pending'))
        PENDING.add(pending.command)
        print('pending: %s not in the command table' % pending.command, flush=True)
    except Exception as error:
        results.append((name, 'failed'))
        log('FAIL %s (%.1f s): %s' % (name, time.monotonic() - started, error))
        traceback.print_exc(file=sys.stdout)
        try:
            diagnostics(mark)
        except Exception as error:
            log('diagnostics incomplete: %r' % error)
    if ensure:
        try:
            ensure()
        except Exception as error:
            log('could not bring about the state after "%s": %r' % (name, error))


A0 = str(prop(HCI0, ADAPTER, 'Address'))
A1 = str(prop(HCI1, ADAPTER, 'Address'))
log('hci0 (halyard) =', A0, ' hci1 (peer) =', A1)
D0 = dev(HCI0, A1)   # hci0's object for the peer
D1 = dev(HCI1, A0)   # hci1's object for halyard's adapter
NOWHERE = '00:11:22:33:44:55'

# Short aliases: halyard advertises the alias and btvirt takes at most 31 bytes.
set_prop(HCI0, ADAPTER, 'Alias', dbus.String('dut'))
set_prop(HCI1, ADAPTER, 'Alias', dbus.String('peer'))
set_prop(HCI1, ADAPTER, 'Powered', dbus.Boolean(True))
wait(lambda: prop(HCI1, ADAPTER, 'Powered'), 15, 'hci1 powered')
set_prop(HCI1, ADAPTER, 'Discoverable', dbus.Boolean(True))
set_prop(HCI1, ADAPTER, 'Pairable', dbus.Boolean(True))

agent = Agent(bus, '/rig/agent')


def register_agent():
    """The rig's agent accepts Just Works pairing; a restarted bluetoothd needs it again."""
    agent_manager = proxy('/org/bluez', 'org.bluez.AgentManager1')
    call(agent_manager.RegisterAgent, dbus.ObjectPath('/rig/agent'), 'NoInputNoOutput')
    call(agent_manager.RequestDefaultAgent, dbus.ObjectPath('/rig/agent'))


register_agent()

profile = Profile('/rig/profile')
call(proxy('/org/bluez', 'org.bluez.ProfileManager1').RegisterProfile,
     dbus.ObjectPath('/rig/profile'), PEER_PROFILE,
    dbus.Dictionary({'Name': 'rig', 'Channel': dbus.UInt16(PEER_PROFILE_CHANNEL),
                     'AutoConnect': dbus.Boolean(True), 'RequireAuthentication': dbus.Boolean(False),
                     'RequireAuthorization': dbus.Boolean(False)}, signature='sv'))


# -- ensure helpers: the state a step leaves, made directly when it did not.

def ensure_adapter(name, value):
    def run():
        if bool(prop(HCI0, ADAPTER, name)) != value:
            set_prop(HCI0, ADAPTER, name, dbus.Boolean(value))
            wait(lambda: bool(prop(HCI0, ADAPTER, name)) == value, 15, 'hci0 ' + name)
    return run


def discover(adapter, path, timeout, transport=None):
    """The scenario's own discovery (it belongs to this client) until path exists."""
    if path in objects():
        return
    adapter_proxy = proxy(adapter, ADAPTER)
    call(adapter_proxy.SetDiscoveryFilter,
         dbus.Dictionary({'Transport': transport} if transport else {}, signature='sv'))
    call(adapter_proxy.StartDiscovery)
    try:
        wait(lambda: path in objects(), timeout, path)
    finally:
        call(adapter_proxy.StopDiscovery)
        call(adapter_proxy.SetDiscoveryFilter, empty_options())


def ensure_paired():
    if not prop(D0, DEVICE, 'Paired'):
        call(proxy(D0, DEVICE).Pair, timeout=60)
        wait(lambda: prop(D0, DEVICE, 'Paired'), 15, 'paired')


def ensure_disconnected(path):
    def run():
        if path in objects() and prop(path, DEVICE, 'Connected'):
            call(proxy(path, DEVICE).Disconnect)
            wait(lambda: not prop(path, DEVICE, 'Connected'), 20, path + ' disconnected')
    return run


# -- adapter and device commands (BR/EDR)

def t_power(mark):
    command('unknown error', 'power', 'ON')
    HALYARD.wait(r'^wrong instruction!$', mark)
    command('success', 'power', 'on')
    wait(lambda: prop(HCI0, ADAPTER, 'Powered'), 15, 'hci0 Powered')
    HALYARD.wait(r'^changed property: Powered, on$', mark)


def t_discoverable(mark):
    command('success', 'discoverable', 'on')
    wait(lambda: prop(HCI0, ADAPTER, 'Discoverable'), 15, 'hci0 Discoverable')
    HALYARD.wait(r'^changed property: Discoverable, on$', mark)


def t_pairable(mark):
    command('success', 'pairable', 'off')
    wait(lambda: not prop(HCI0, ADAPTER, 'Pairable'), 15, 'hci0 not Pairable')
    command('success', 'pairable', 'on')
    wait(lambda: prop(HCI0, ADAPTER, 'Pairable'), 15, 'hci0 Pairable')
    HALYARD.wait(r'^changed property: Pairable, on$', mark)


def t_scan(mark):
    command('success', 'scan', 'on')
    wait(lambda: prop(HCI0, ADAPTER, 'Discovering'), 15, 'hci0 Discovering')
    HALYARD.wait(r'^Device %s ' % A1, mark, timeout=60)
    check(D0 in objects(), 'no %s on the bus' % D0)
    command('success', 'scan', 'off')
    wait(lambda: not prop(HCI0, ADAPTER, 'Discovering'), 15, 'hci0 not Discovering')


def t_pair(mark):
    command('unknown error', 'pair', NOWHERE)
    HALYARD.wait(r'^failed to find device$', mark)
    command('success', 'pair', A1, timeout=120)
    HALYARD.wait(r'^%s has been paired$' % A1, mark)
    wait(lambda: prop(D0, DEVICE, 'Paired'), 15, 'hci0 sees the peer Paired')
    wait(lambda: prop(D1, DEVICE, 'Paired'), 15, 'hci1 sees halyard Paired')


def t_list_devices(mark):
    command('success', 'list-devices')
    HALYARD.wait(r'^Device %s peer Paired: True Connected: (True|False)$' % A1, mark)


def t_api_list_devices(mark):
    status, records, result = api('list-devices')
    check(status == 0 and result['result'] == 'success', 'result %r' % result)
    peer = [r for r in records if r['kind'] == 'device' and r['address'] == A1]
    check(len(peer) == 1, 'peer not listed once: %r' % records)
    check(peer[0]['paired'] is True and peer[0]['path'] == D0 and peer[0]['alias'] == 'peer' and
          peer[0]['adapter'] == 'hci0', 'peer record %r' % peer[0])
    # The same bluetoothd has hci1's object for the board (D1): another adapter's, not listed.
    check(D1 in objects(), 'hci1 has no object for the board')
    check(all(r['path'].startswith(HCI0 + '/') for r in records if r['kind'] == 'device'),
          'another adapter\'s device listed: %r' % records)
    # BlueZ's own error name for pairing a device that is paired already.
    status, _, result = api('pair', A1)
    check(status == 1 and result.get('error', {}).get('name') == 'org.bluez.Error.AlreadyExists',
          'second pair gave %r' % result)
    status, records, _ = api('show')
    check(status == 0 and records[0]['address'] == A0 and records[0]['powered'] is True,
          'show gave %r' % records)


def t_connect(mark):
    command('success', 'connect', A1, timeout=120)
    HALYARD.wait(r'^%s has been connected$' % A1, mark)
    wait(lambda: prop(D0, DEVICE, 'Connected'), 15, 'hci0 sees the peer Connected')
    wait(lambda: D1 in profile.connections, 20, 'the peer profile accepting the connection')


def t_disconnect(mark):
    command('success', 'disconnect', A1, timeout=60)
    HALYARD.wait(r'^%s has been connected$' % A1, mark)   # the shared connect/disconnect message
    wait(lambda: not prop(D0, DEVICE, 'Connected'), 20, 'hci0 sees the peer disconnected')
    wait(lambda: not prop(D1, DEVICE, 'Connected'), 20, 'hci1 sees halyard disconnected')


# -- SPP server, then client (halyard's own record must be gone before the
#    peer's: removing the record takes the first Serial Port record of the
#    one SDP server both adapters share).

spp = {}


def t_spp_server(mark):
    command('success', 'spp-server')
    HALYARD.wait(r'^Serial Port service registered$', mark)
    HALYARD.wait(r'^spp_server m_rfcomm_thread_id: -?\d+$', mark)
    command('unknown error', 'spp-server')
    HALYARD.wait(r'^spp_server has started, do not restart$', mark)
    channels = sdp_serial_ports('hci1', A0)
    check(1 in channels, 'hci1 finds no Serial Port record with channel 1 on hci0 (channels %s)' % channels)
    spp['server'] = rfcomm_connect(A1, A0, 1)
    HALYARD.wait(r'^Connection from %s$' % A1, mark)
    spp['server'].sock.sendall(b'ping-server')
    HALYARD.wait(r'^get 11 str: ping-server$', mark)


def t_spp_send_server(mark):
    requires('spp-server')
    check('server' in spp, 'no server-side connection')
    command('success', 'spp-send')
    spp['server'].wait_bytes(len(TEST_TEXT), 20)
    check(spp['server'].data == TEST_TEXT, 'peer received %r' % spp['server'].data)


def t_spp_disconnect_server(mark):
    requires('spp-server')
    check('server' in spp, 'no server-side connection')
    command('success', 'spp-disconnect')
    HALYARD.wait(r'^close m_server_sk: \d+$', mark)
    wait(lambda: spp['server'].closed, 20, 'the peer seeing the connection closed')


def t_spp_serverstop(mark):
    command('success', 'spp-serverstop')
    HALYARD.wait(r'^del_sdp_spp$', mark)
    HALYARD.wait(r'^SPP Service Record deleted\.$', mark)
    channels = sdp_serial_ports('hci1', A0)
    check(not channels, 'hci1 still finds Serial Port records on hci0: channels %s' % channels)


def start_peer_spp():
    """A Serial Port record for hci1 and an RFCOMM listener behind it."""
    if 'listener' in spp:
        return
    run = subprocess.run(['sdptool', '-i', 'hci1', 'add', '--channel=%d' % PEER_SPP_CHANNEL, 'SP'],
                         capture_output=True, text=True, timeout=30)
    check(run.returncode == 0, 'sdptool add: %s %s' % (run.stdout, run.stderr))
    listener = socket.socket(socket.AF_BLUETOOTH, socket.SOCK_STREAM, socket.BTPROTO_RFCOMM)
    listener.bind((A1, PEER_SPP_CHANNEL))
    listener.listen(1)
    spp['listener'] = listener

    def accept():
        sock, address = listener.accept()
        spp['client_from'] = address[0]
        spp['client'] = RfcommPeer(sock)
    threading.Thread(target=accept, daemon=True).start()


def t_spp_connect(mark):
    start_peer_spp()
    check(PEER_SPP_CHANNEL in sdp_serial_ports('hci0', A1), 'peer record not found on hci1')
    # The address in lower case with dashes: halyard reads the digit pairs at fixed places.
    command('success', 'spp-connect', A1.lower().replace(':', '-'), timeout=120)
    HALYARD.wait(r'^spp_do_connect$', mark)
    wait(lambda: 'client' in spp, 20, 'the peer accepting the RFCOMM connection')
    check(spp['client_from'] == A0, 'connection came from %s' % spp['client_from'])
    spp['client'].sock.sendall(b'ping-client')
    HALYARD.wait(r'^get 11 str: ping-client$', mark)
    # Bytes that would make log lines or terminal codes of their own print escaped.
    spp['client'].sock.sendall(b'x\n[result]: power success\x1b[2J')
    HALYARD.wait(r'^get 29 str: x\\x0a\[result\]: power success\\x1b\[2J$', mark)
    HALYARD.absent(r'^\[result\]: power success', mark)


def t_spp_send_text(mark):
    requires('spp-connect')
    check('client' in spp, 'no client connection')
    command('success', 'spp-send')
    spp['client'].wait_bytes(len(TEST_TEXT), 20)
    check(spp['client'].data == TEST_TEXT, 'peer received %r' % spp['client'].data)


def t_spp_send_file(mark):
    requires('spp-connect')
    check('client' in spp, 'no client connection')
    payload = os.urandom(20000)
    path = '/tmp/spp-payload.bin'
    with open(path, 'wb') as f:
        f.write(payload)
    before = len(spp['client'].data)
    command('success', 'spp-send', path, timeout=120)
    HALYARD.wait(r'^the path: %s$' % re.escape(path), mark)
    HALYARD.wait(r'^\[FILE_SIZE\]: 20000 bytes$', mark)
    HALYARD.wait(r'^\[START_TIME\]: \d+\.\d{9}$', mark)
    HALYARD.wait(r'^\[STOP_TIME\]: \d+\.\d{9}$', mark)
    spp['client'].wait_bytes(before + len(payload), 60)
    received = spp['client'].data[before:]
    check(hashlib.sha256(received).digest() == hashlib.sha256(payload).digest(),
          'peer received %d bytes that differ from the file' % len(received))


def t_api_spp_send(mark):
    requires('spp-connect')
    check('client' in spp, 'no client connection')
    payload = os.urandom(30000)
    path = '/tmp/spp-payload-api.bin'
    with open(path, 'wb') as f:
        f.write(payload)
    before = len(spp['client'].data)
    status, records, _ = api('spp-send', path, timeout=120)
    check(status == 0, 'spp-send status %d' % status)
    check(len(records) == 1 and records[0]['kind'] == 'transfer' and records[0]['bytes'] == 30000
          and records[0]['total'] == 30000 and records[0]['elapsed_us'] >= 0, 'records %r' % records)
    spp['client'].wait_bytes(before + len(payload), 60)
    check(spp['client'].data[before:] == payload, 'the peer received other bytes')
    # The test text, with its figures.
    before = len(spp['client'].data)
    status, records, _ = api('spp-send')
    check(status == 0 and [(r['kind'], r['bytes'], r['total']) for r in records]
          == [('transfer', len(TEST_TEXT), len(TEST_TEXT))], 'test text records %r' % records)
    spp['client'].wait_bytes(before + len(TEST_TEXT), 20)
    check(spp['client'].data[before:] == TEST_TEXT, 'the peer received other bytes')


def skiff_on_terminal(*args, timeout=120):
    """skiff with its standard error on a terminal: (exit status, standard output, what the
    terminal showed)."""
    controller, terminal = os.openpty()
    try:
        with tempfile.TemporaryFile('w+') as out:
            process = subprocess.Popen([ARGS.skiff] + list(args), stdout=out, stderr=terminal, text=True)
            os.close(terminal)
            terminal = -1
            shown = b''
            os.set_blocking(controller, False)
            deadline = time.monotonic() + timeout
            ended = False
            while True:
                try:
                    chunk = os.read(controller, 4096)
                except BlockingIOError:
                    chunk = None
                except OSError:  # EIO: the terminal's last writer has gone, all read
                    break
                if chunk:
                    shown += chunk
                    continue
                if ended or chunk == b'':
                    break
                # One more pass after the end takes what it wrote last.
                ended = process.poll() is not None
                check(time.monotonic() < deadline, 'skiff %s did not end' % ' '.join(args))
                if not ended:
                    pump(0.02)
            process.wait()
            out.seek(0)
            return process.returncode, out.read(), shown.decode(errors='replace')
    finally:
        os.close(controller)
        if terminal >= 0:
            os.close(terminal)


def t_api_spp_progress(mark):
    requires('spp-connect')
    check('client' in spp, 'no client connection')
    size = 512 * 1024
    payload = os.urandom(size)
    path = '/tmp/spp-payload-progress.bin'
    with open(path, 'wb') as f:
        f.write(payload)
    before = len(spp['client'].data)
    status, out, shown = skiff_on_terminal('-t', '120', 'spp-send', path)
    log('terminal showed %d bytes; standard output %r' % (len(shown), out))
    check(status == 0, 'spp-send status %d: %r' % (status, shown))
    lines = out.splitlines()
    check(len(lines) == 1 and lines[0].startswith('transfer bytes=%d total=%d elapsed_us=' % (size, size)),
          'standard output %r' % out)
    seconds = int(re.search(r' elapsed_us=(\d+) ', lines[0]).group(1)) / 1e6
    spp['client'].wait_bytes(before + size, 120)
    check(spp['client'].data[before:] == payload, 'the peer received other bytes')
    # Progress is one line rewritten in place, ended before the result; a transfer that took
    # over half a second has shown at least one.
    shown = shown.replace('\r\n', '\n')  # the terminal's own line ends
    progress = [p for p in shown.split('\r') if p.startswith('bytes=')]
    check(all(re.match(r'bytes=\d+ total=%d elapsed_us=\d+ rate=\d+( left_us=\d+)?\x1b\[K' % size, p)
              for p in progress), 'progress lines %r' % progress)
    check(seconds < 0.6 or progress, 'no progress shown for a transfer of %.2f s: %r' % (seconds, shown))
    check(not progress or shown.endswith('\x1b[K\n'), 'progress line not ended: %r' % shown[-80:])


def t_spp_send_not_a_file(mark):
    requires('spp-connect')
    check('client' in spp, 'no client connection')
    before = len(spp['client'].data)
    command('unknown error', 'spp-send', '/tmp')
    HALYARD.wait(r'^ERROR: /tmp is not a regular file, not sent$', mark)
    time.sleep(1)
    check(len(spp['client'].data) == before, 'the peer received data for a directory')


def t_spp_disconnect_client(mark):
    requires('spp-connect')
    check('client' in spp, 'no client connection')
    command('success', 'spp-disconnect')
    HALYARD.wait(r'^close m_client_sk: \d+$', mark)
    wait(lambda: spp['client'].closed, 20, 'the peer seeing the connection closed')


def t_remove(mark):
    command('success', 'remove', A1)
    HALYARD.wait(r'^%s has been removed$' % A1, mark)
    wait(lambda: D0 not in objects(), 15, 'the peer gone from hci0')
    after = HALYARD.mark()
    command('success', 'list-devices')
    pump(0.5)
    HALYARD.absent(r'^Device %s ' % A1, after)


# -- LE: halyard as GATT client of the peer's application on hci1

peer_app = PeerApplication('/rig/app')
peer_adv = {}


def peer_advertise():
    """(Re)registers the peer's advertisement: each start makes btvirt send a report."""
    manager = proxy(HCI1, 'org.bluez.LEAdvertisingManager1')
    if 'adv' in peer_adv:
        call(manager.UnregisterAdvertisement, dbus.ObjectPath(peer_adv['adv'].path))
    else:
        peer_adv['adv'] = Advertisement('/rig/adv1', 'peer')
    call(manager.RegisterAdvertisement, dbus.ObjectPath(peer_adv['adv'].path), empty_options())


def le_setup():
    """The peer becomes an LE-only peripheral (a dual-mode peer draws Connect to BR/EDR)."""
    remove_device(HCI0, A1)
    remove_device(HCI1, A0)
    set_prop(HCI1, ADAPTER, 'Powered', dbus.Boolean(False))
    wait(lambda: not prop(HCI1, ADAPTER, 'Powered'), 15, 'hci1 off')
    run = run_program(['btmgmt', '--index', '1', 'bredr', 'off'], 30)
    log('btmgmt --index 1 bredr off:', run.stdout.strip().replace('\n', ' | '))
    set_prop(HCI1, ADAPTER, 'Powered', dbus.Boolean(True))
    wait(lambda: prop(HCI1, ADAPTER, 'Powered'), 15, 'hci1 on')
    set_prop(HCI1, ADAPTER, 'Discoverable', dbus.Boolean(True))
    call(proxy(HCI1, 'org.bluez.GattManager1').RegisterApplication, dbus.ObjectPath('/rig/app'), empty_options())


def t_le_setup(mark):
    le_setup()


def t_scan_le(mark):
    command('success', 'scan', 'on')
    try:
        wait(lambda: prop(HCI0, ADAPTER, 'Discovering'), 15, 'hci0 Discovering')
        for attempt in range(5):
            pump(0.5)
            peer_advertise()
            try:
                HALYARD.wait(r'^Device %s ' % A1, mark, timeout=8)
                break
            except Check:
                log('advertisement not seen yet (try %d)' % (attempt + 1))
        HALYARD.wait(r'^Device %s ' % A1, mark, timeout=1)
    finally:
        stop_reply = skiff('scan', 'off')
    check(stop_reply == 'scan success', 'scan off answered %r' % stop_reply)
    wait(lambda: not prop(HCI0, ADAPTER, 'Discovering'), 15, 'hci0 not Discovering')


# ------------------------------------------------------------ advertising data and filters

DATA_SERVICE = '0000feaa-0000-1000-8000-00805f9b34fb'
ABSENT_SERVICE = '0000aaaa-0000-1000-8000-00805f9b34fb'


class DataAdvertisement(dbus.service.Object):
    """hci1's advertisement with manufacturer and service data, within btvirt's 31 bytes:
    flags 3, service UUID 4, manufacturer data 7, service data 6, name 6."""
    IFACE = 'org.bluez.LEAdvertisement1'

    def __init__(self, path):
        super().__init__(bus, path)
        self.path = path

    @dbus.service.method(PROPS, in_signature='s', out_signature='a{sv}')
    def GetAll(self, iface):
        return {'Type': 'peripheral', 'LocalName': dbus.String('data'), 'Discoverable': dbus.Boolean(True),
                'ServiceUUIDs': dbus.Array(['feaa'], signature='s'),
                'ManufacturerData': dbus.Dictionary(
                    {dbus.UInt16(0xffff): dbus.Array([dbus.Byte(1), dbus.Byte(2), dbus.Byte(3)], signature='y')},
                    signature='qv'),
                'ServiceData': dbus.Dictionary(
                    {'feaa': dbus.Array([dbus.Byte(0x10), dbus.Byte(0x20)], signature='y')}, signature='sv')}

    @dbus.service.method(IFACE, in_signature='', out_signature='')
    def Release(self):
        pass


data_adv = {}


def with_data_advertisement(body):
    """Runs body(advertise) with hci1 advertising its data instead of its plain advertisement;
    advertise() registers it again, which makes btvirt send a report."""
    manager = proxy(HCI1, 'org.bluez.LEAdvertisingManager1')
    if 'adv' not in data_adv:
        data_adv['adv'] = DataAdvertisement('/rig/advdata')
    plain = peer_adv.get('adv')
    if plain:
        try:
            call(manager.UnregisterAdvertisement, dbus.ObjectPath(plain.path))
        except Exception as error:  # not registered at the moment
            log('plain advertisement not registered:', error)
    registered = []

    def advertise():
        if registered:
            call(manager.UnregisterAdvertisement, dbus.ObjectPath(data_adv['adv'].path))
            registered.clear()
        call(manager.RegisterAdvertisement, dbus.ObjectPath(data_adv['adv'].path), empty_options())
        registered.append(True)
    try:
        body(advertise)
    finally:
        try:
            if registered:
                call(manager.UnregisterAdvertisement, dbus.ObjectPath(data_adv['adv'].path))
        finally:
            if plain:
                call(manager.RegisterAdvertisement, dbus.ObjectPath(plain.path), empty_options())


def t_advert_data(mark):
    """hci1 advertises manufacturer and service data; skiff wait advert shows the bytes."""
    requires('advert')

    def body(advertise):
        waiter = SkiffStream('wait', '-j', 'advert', A1, 'manufacturer_data=0xffff=010203', timeout=90)
        status, _, result = api('scan', 'on', '--transport', 'le', '--duplicates')
        check(status == 0, 'scan on with a filter: %r' % result)
        try:
            for attempt in range(12):
                pump(0.5)
                advertise()
                if waiter.process.poll() is not None:
                    break
                pump(4)
                if waiter.process.poll() is not None:
                    break
                log('no advert with the data yet (try %d)' % (attempt + 1))
            event = waiter.event()
        finally:
            status, _, result = api('scan', 'off')
        check(status == 0, 'scan off: %r' % result)
        check(event['address'] == A1 and event['path'] == D0, 'advert of %r' % event)
        check(event['manufacturer_data'] == {'0xffff': '010203'}, 'manufacturer data %r' % event)
        check(event['service_data'].get(DATA_SERVICE) == '1020', 'service data %r' % event)
        check(DATA_SERVICE in event['uuids'], 'uuids %r' % event)
        status, records, _ = api('-d', A1, 'show')
        check(status == 0 and records[0]['manufacturer_data'] == {'0xffff': '010203'},
              'the record of %s: %r' % (A1, records))
    with_data_advertisement(body)


def t_advert_decoded(mark):
    """skiff wait --decoded advert: the daemon reads hci1's Eddystone service data (10 20, a URL
    frame cut short) as the decoders do, the raw hex beside it."""
    requires('advert')

    def body(advertise):
        waiter = SkiffStream('wait', '-j', '--decoded', 'advert', A1, 'manufacturer_data=0xffff=010203', timeout=90)
        status, _, result = api('scan', 'on', '--transport', 'le', '--duplicates')
        check(status == 0, 'scan on: %r' % result)
        try:
            for attempt in range(12):
                pump(0.5)
                advertise()
                if waiter.process.poll() is not None:
                    break
                pump(4)
                if waiter.process.poll() is not None:
                    break
                log('no advert with the data yet (try %d)' % (attempt + 1))
            event = waiter.event()
        finally:
            status, _, result = api('scan', 'off')
        check(status == 0, 'scan off: %r' % result)
        check(event['service_data'].get(DATA_SERVICE) == '1020', 'service data %r' % event)
        check(event.get('decoded') == {'format': 'eddystone-url',
                                       'decode_error': 'URL frame of 2 bytes (3 to 20 expected)'},
              'decoded %r' % event.get('decoded'))
    with_data_advertisement(body)


def t_scan_filter_uuid(mark):
    """A filter by a UUID hci1 does not advertise hides it; one by its UUID finds it."""
    requires('advert')
    remove_device(HCI0, A1)
    wait(lambda: D0 not in objects(), 15, 'hci0 forgot hci1')

    def scan_with(uuid, until, seconds):
        status, _, result = api('scan', 'on', '--uuid', uuid, '--transport', 'le')
        check(status == 0, 'scan on --uuid %s: %r' % (uuid, result))
        try:
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline and not until():
                advertise_now[0]()
                pump(2)
        finally:
            status, _, result = api('scan', 'off')
        check(status == 0, 'scan off: %r' % result)
        return until()
    advertise_now = [None]

    def body(advertise):
        advertise_now[0] = advertise
        check(not scan_with('aaaa', lambda: D0 in objects(), 12),
              'hci1 was found by a filter for %s it does not advertise' % ABSENT_SERVICE)
        check(scan_with('0xFEAA', lambda: D0 in objects(), 40), 'hci1 not found by its UUID feaa')
    with_data_advertisement(body)


def ensure_le_peer_found():
    if D0 in objects():
        return
    adapter_proxy = proxy(HCI0, ADAPTER)
    call(adapter_proxy.SetDiscoveryFilter, dbus.Dictionary({'Transport': 'le'}, signature='sv'))
    call(adapter_proxy.StartDiscovery)
    try:
        for _ in range(5):
            pump(0.5)
            peer_advertise()
            try:
                wait(lambda: D0 in objects(), 8, D0)
                return
            except Check:
                pass
    finally:
        call(adapter_proxy.StopDiscovery)
        call(adapter_proxy.SetDiscoveryFilter, empty_options())


def t_connect_le(mark):
    command('success', 'connect', A1, timeout=120)
    HALYARD.wait(r'^%s has been connected$' % A1, mark)
    wait(lambda: prop(D0, DEVICE, 'ServicesResolved'), 40, 'services of the peer resolved')
    HALYARD.wait(r'^\[NEW\]Primary Service\n +%s/service\w+\n +%s$' % (D0, PEER_SERVICE), mark)


def ensure_le_connected():
    if not prop(D0, DEVICE, 'Connected'):
        call(proxy(D0, DEVICE).Connect, timeout=60)
    wait(lambda: prop(D0, DEVICE, 'ServicesResolved'), 40, 'services of the peer resolved')


def t_list_attributes(mark):
    command('unknown error', 'list-attributes', NOWHERE)
    HALYARD.wait(r'^failed to find device$', mark)
    after = HALYARD.mark()
    command('success', 'list-attributes', A1)
    text = ('^\\[NEW\\]Primary Service\n    {d}/(service\\w+)\n    {s}\n'
            '\\[NEW\\]Characteristic\n    {d}/service\\w+/(char\\w+)\n    {c}\n'
            # BlueZ lists the client configuration descriptor (0x2902) first.
            '(?:\\[NEW\\]Descriptor\n    \\S+\n    \\S+\n)*?'
            '\\[NEW\\]Descriptor\n    {d}/service\\w+/char\\w+/(desc\\w+)\n    {e}$').format(
        d=D0, s=PEER_SERVICE, c=PEER_CHRC, e=PEER_DESC)
    HALYARD.wait(text, after)


def t_ble_read(mark):
    chrc = find_chrc(D0, PEER_CHRC)
    check(chrc, 'peer characteristic not on hci0')
    reads = peer_app.chrc.reads
    command('success', 'ble-read', PEER_CHRC)
    check(peer_app.chrc.reads > reads, 'the peer was not read')
    # The value itself is printed by the property-change tracking.
    # Printed from the main loop, so lines of the command thread may come in between.
    HALYARD.wait(r'^%s  Value:$' % re.escape(chrc), mark)
    HALYARD.wait(r'^0x70 0x65 0x65 0x72 +peer$', mark)
    command('success', 'ble-read', PEER_DESC)
    HALYARD.wait(r'^  Value:\n0x64 0x73 0x63 +dsc$', mark)


def t_ble_write(mark):
    command('success', 'ble-write', PEER_CHRC, 'hi')
    wait(lambda: peer_app.chrc.writes, 10, 'a write at the peer')
    check(peer_app.chrc.writes[-1] == b'hi\x00', 'peer got %r' % peer_app.chrc.writes[-1])


def t_api_gatt(mark):
    status, records, _ = api('list-attributes', A1)
    check(status == 0, 'list-attributes status %d' % status)
    by_uuid = {r['uuid']: r for r in records}
    service, chrc, desc = (by_uuid.get(u) for u in (PEER_SERVICE, PEER_CHRC, PEER_DESC))
    check(service and service['kind'] == 'service' and service['device'] == D0, 'service %r' % service)
    check(chrc and chrc['kind'] == 'characteristic' and chrc['service'] == service['path']
          and {'read', 'write', 'notify'} <= set(chrc['flags']), 'characteristic %r' % chrc)
    check(desc and desc['kind'] == 'descriptor' and desc['characteristic'] == chrc['path'],
          'descriptor %r' % desc)
    # Binary bytes, zeros included, written exactly to the device named, then read back.
    status, _, _ = api('-d', A1, 'ble-write', PEER_CHRC, '0x00ff0102')
    check(status == 0, 'ble-write status %d' % status)
    wait(lambda: peer_app.chrc.writes and peer_app.chrc.writes[-1] == b'\x00\xff\x01\x02', 10,
         'the exact bytes at the peer')
    status, records, _ = api('-d', A1, 'ble-read', PEER_CHRC)
    check(status == 0 and records == [{'kind': 'value', 'uuid': PEER_CHRC, 'short_uuid': None,
                                       'path': chrc['path'], 'value': '00ff0102', 'length': 4}],
          'ble-read %r' % records)
    status, records, _ = api('ble-read', PEER_DESC)
    check(status == 0 and records[0]['value'] == b'dsc'.hex(), 'descriptor read %r' % records)
    status, _, result = api('ble-read', '0000ffff-0000-1000-8000-00805f9b34fb')
    check(status == 8 and result['result'] == 'this gatt characteristic not fin', 'unknown uuid %r' % result)


peer2 = {}


def peer2_setup():
    """hci2 becomes a second LE-only peripheral with an application of its own, found by hci0."""
    a2 = str(prop(HCI2, ADAPTER, 'Address'))
    peer2['address'], peer2['device'] = a2, dev(HCI0, a2)
    remove_device(HCI0, a2)
    run = run_program(['btmgmt', '--index', '2', 'bredr', 'off'], 30)
    log('btmgmt --index 2 bredr off:', run.stdout.strip().replace('\n', ' | '))
    set_prop(HCI2, ADAPTER, 'Alias', dbus.String('peer2'))
    set_prop(HCI2, ADAPTER, 'Powered', dbus.Boolean(True))
    wait(lambda: prop(HCI2, ADAPTER, 'Powered'), 15, 'hci2 on')
    set_prop(HCI2, ADAPTER, 'Discoverable', dbus.Boolean(True))
    # btvirt reports to a peripheral its central's connection handle, yet routes the
    # peripheral's data under a handle of its own (the lowest free one from 42), so a peripheral
    # hears nothing back unless both handles agree. hci0 holds hci1's link, so its link to hci2
    # takes the next handle: hci2 holds one link first, to hci3, so that its own handle for
    # hci0 is the next one too.
    a3 = str(prop(HCI3, ADAPTER, 'Address'))
    peer2['hci3'] = a3
    run = run_program(['btmgmt', '--index', '3', 'bredr', 'off'], 30)
    log('btmgmt --index 3 bredr off:', run.stdout.strip().replace('\n', ' | '))
    set_prop(HCI3, ADAPTER, 'Alias', dbus.String('p3'))
    set_prop(HCI3, ADAPTER, 'Powered', dbus.Boolean(True))
    wait(lambda: prop(HCI3, ADAPTER, 'Powered'), 15, 'hci3 on')
    if 'adv3' not in peer2:
        peer2['adv3'] = Advertisement('/rig/adv3', 'p3')
    call(proxy(HCI3, 'org.bluez.LEAdvertisingManager1').RegisterAdvertisement, dbus.ObjectPath('/rig/adv3'),
         empty_options())
    peer2['advertising3'] = True
    call(proxy(HCI2, ADAPTER).ConnectDevice,
         dbus.Dictionary({'Address': a3, 'AddressType': 'public'}, signature='sv'), timeout=60)
    wait(lambda: prop(dev(HCI2, a3), DEVICE, 'Connected'), 30, 'hci2 connected to hci3')
    if 'app' not in peer2:
        peer2['app'] = PeerApplication('/rig/app2')
        peer2['app'].chrc.value = b'two'
        peer2['adv'] = Advertisement('/rig/adv2', 'peer2')
    call(proxy(HCI2, 'org.bluez.GattManager1').RegisterApplication, dbus.ObjectPath('/rig/app2'),
         empty_options())
    manager = proxy(HCI2, 'org.bluez.LEAdvertisingManager1')
    adapter_proxy = proxy(HCI0, ADAPTER)
    call(adapter_proxy.SetDiscoveryFilter, dbus.Dictionary({'Transport': 'le'}, signature='sv'))
    call(adapter_proxy.StartDiscovery)
    try:
        registered = False
        for _ in range(6):
            if registered:
                call(manager.UnregisterAdvertisement, dbus.ObjectPath('/rig/adv2'))
            pump(0.5)
            call(manager.RegisterAdvertisement, dbus.ObjectPath('/rig/adv2'), empty_options())
            registered = True
            try:
                wait(lambda: peer2['device'] in objects(), 8, peer2['device'])
                break
            except Check:
                pass
        # Left on: btvirt connects only to an advertising peer.
        peer2['advertising'] = registered
    finally:
        call(adapter_proxy.StopDiscovery)
        call(adapter_proxy.SetDiscoveryFilter, empty_options())
    check(peer2['device'] in objects(), 'hci0 did not find hci2')


def peer2_teardown():
    peer_app.chrc.read_delay = 0
    if 'address' not in peer2:
        return
    if 'app' in peer2:
        peer2['app'].chrc.read_delay = 0
    device = peer2['device']
    try:
        if device in objects() and prop(device, DEVICE, 'Connected'):
            call(proxy(device, DEVICE).Disconnect, timeout=30)
    except dbus.exceptions.DBusException as error:
        log('hci2 disconnect:', error)
    remove_device(HCI0, peer2['address'])
    remove_device(HCI2, A0)
    try:
        if peer2.pop('advertising', False):
            call(proxy(HCI2, 'org.bluez.LEAdvertisingManager1').UnregisterAdvertisement,
                 dbus.ObjectPath('/rig/adv2'))
        call(proxy(HCI2, 'org.bluez.GattManager1').UnregisterApplication, dbus.ObjectPath('/rig/app2'))
    except dbus.exceptions.DBusException as error:
        log('hci2 application:', error)
    if 'hci3' in peer2:
        hci3_device = dev(HCI2, peer2['hci3'])
        try:
            if hci3_device in objects() and prop(hci3_device, DEVICE, 'Connected'):
                call(proxy(hci3_device, DEVICE).Disconnect, timeout=30)
            if peer2.pop('advertising3', False):
                call(proxy(HCI3, 'org.bluez.LEAdvertisingManager1').UnregisterAdvertisement,
                     dbus.ObjectPath('/rig/adv3'))
        except dbus.exceptions.DBusException as error:
            log('hci3:', error)
        remove_device(HCI2, peer2['hci3'])
        remove_device(HCI3, peer2['address'])
        remove_device(HCI0, peer2['hci3'])
        set_prop(HCI3, ADAPTER, 'Powered', dbus.Boolean(False))
        wait(lambda: not prop(HCI3, ADAPTER, 'Powered'), 15, 'hci3 off')
    set_prop(HCI2, ADAPTER, 'Powered', dbus.Boolean(False))
    wait(lambda: not prop(HCI2, ADAPTER, 'Powered'), 15, 'hci2 off')


def t_two_peers_parallel(mark):
    """hci1 and hci2 connected at once; two skiff -d ADDR ble-read, each answered 2 s late by
    its peer, must both be outstanding at the peers together: a daemon serving one read at a
    time would pass the second one on only after the first was answered."""
    ensure_le_connected()
    peer2_setup()
    a2, d2 = peer2['address'], peer2['device']
    try:
        command('success', 'connect', a2, timeout=120)
        wait(lambda: prop(d2, DEVICE, 'ServicesResolved'), 40, 'services of hci2 resolved')
        check(prop(D0, DEVICE, 'Connected'), 'hci1 no longer connected')
        wait(lambda: find_chrc(d2, PEER_CHRC), 20, 'hci2\'s characteristic on hci0')
        apps = [(A1, peer_app, bytes(peer_app.chrc.value)), (a2, peer2['app'], b'two')]
        for _, app, _ in apps:
            app.chrc.read_delay = 2
            app.chrc.read_times = []
        outs = []
        started = time.monotonic()
        for address, _, _ in apps:
            out = tempfile.TemporaryFile('w+')
            outs.append((out, subprocess.Popen([ARGS.skiff, '-j', '-d', address, 'ble-read', PEER_CHRC],
                                               stdout=out, stderr=subprocess.STDOUT, text=True)))
        ended = {}
        deadline = started + 60
        while len(ended) < len(outs):
            check(time.monotonic() < deadline, 'the two reads did not end within 60 s')
            for index, (_, process) in enumerate(outs):
                if index not in ended and process.poll() is not None:
                    ended[index] = time.monotonic() - started
            pump(0.02)
        wall = time.monotonic() - started
        for (address, app, value), (out, process) in zip(apps, outs):
            out.seek(0)
            text = out.read()
            log('skiff -j -d %s ble-read ->' % address, process.returncode, text.strip().replace('\n', ' | '))
            check(process.returncode == 0, 'ble-read of %s: status %d' % (address, process.returncode))
            records = [json.loads(line) for line in text.splitlines()]
            check(records[0].get('value') == value.hex(), 'ble-read of %s gave %r' % (address, records))
            check(len(app.chrc.read_times) == 1, 'peer %s answered %d reads' % (address, len(app.chrc.read_times)))
        (arrived1, answered1), (arrived2, answered2) = (app.chrc.read_times[0] for _, app, _ in apps)
        log('two peers: reads at the peers %.2f-%.2f s and %.2f-%.2f s; skiff ended at %.2f s and %.2f s; '
            'wall %.2f s for two 2 s reads' % (arrived1 - started, answered1 - started, arrived2 - started,
                                               answered2 - started, ended[0], ended[1], wall))
        check(max(arrived1, arrived2) < min(answered1, answered2),
              'the reads did not overlap at the peers: one arrived after the other was answered')
        check(wall < ended[0] + ended[1], 'wall %.2f s not less than the sum %.2f s' % (wall, ended[0] + ended[1]))
    finally:
        peer2_teardown()
    check(prop(D0, DEVICE, 'Connected'), 'hci1 disconnected by the step')


def t_notify(mark):
    chrc = find_chrc(D0, PEER_CHRC)
    check(chrc, 'peer characteristic not on hci0')
    command('success', 'notify', PEER_CHRC, 'on')
    wait(lambda: peer_app.chrc.notifying, 15, 'StartNotify at the peer')
    HALYARD.wait(r'^characteristic\(%s\): notifing on$' % re.escape(chrc), mark)
    peer_app.chrc.notify(b'n1')
    HALYARD.wait(r'^%s  Value:$' % re.escape(chrc), mark)
    HALYARD.wait(r'^0x6e 0x31 +n1$', mark)
    peer_app.chrc.notify(b'n\n[r]')
    HALYARD.wait(r'^0x6e 0x0a 0x5b 0x72 0x5d +n\\x0a\[r\]$', mark)
    command('success', 'notify', PEER_CHRC, 'off')
    wait(lambda: not peer_app.chrc.notifying, 15, 'StopNotify at the peer')


def t_disconnect_le(mark):
    command('success', 'disconnect', A1, timeout=60)
    wait(lambda: not prop(D0, DEVICE, 'Connected'), 20, 'hci0 sees the peer disconnected')


# -- LE: halyard as GATT server, hci1 as its client

own_adv = {}
notified = {}


def t_gatt_service(mark):
    command('success', 'gatt-service')
    service = '%s/dev_%s/service1' % (HCI0, A0.replace(':', '_'))
    HALYARD.wait(r'^\[NEW\]Primary Service\n +%s\n +%s$' % (service, IMMEDIATE_ALERT), mark)


def hci1_sees_halyard():
    return D1 in objects()


def advertise_until_seen(seen, what):
    """advertise on while hci1 scans, then off and on again until hci1 sees it: btvirt reports
    an advertisement only when advertising is switched on."""
    command('success', 'advertise', 'on')
    for attempt in range(4):
        try:
            wait(seen, 8, what)
            break
        except Check:
            log('advertisement not seen yet (try %d)' % (attempt + 1))
            command('success', 'advertise', 'off')
            command('success', 'advertise', 'on')
    wait(seen, 1, what)


def t_advertise_on(mark):
    remove_device(HCI1, A0)
    scanner = proxy(HCI1, ADAPTER)
    call(scanner.SetDiscoveryFilter, dbus.Dictionary({'Transport': 'le'}, signature='sv'))
    call(scanner.StartDiscovery)
    try:
        wait(lambda: prop(HCI1, ADAPTER, 'Discovering'), 15, 'hci1 Discovering')
        pump(0.5)
        advertise_until_seen(hci1_sees_halyard, 'hci1 seeing the advertisement')
    finally:
        call(scanner.StopDiscovery)
        call(scanner.SetDiscoveryFilter, empty_options())
    name = prop_or_none(D1, DEVICE, 'Name')
    log('hci1 sees halyard advertising as', name)
    check(int(prop(HCI0, 'org.bluez.LEAdvertisingManager1', 'ActiveInstances')) >= 1, 'no active advertisement')
    command('bluetooth service connected failed', 'advertise', 'on')
    HALYARD.wait(r'^failed to register advertise object: ', mark)


def ensure_advertising():
    """The scenario's own advertisement on hci0, switched on while hci1 scans."""
    manager = proxy(HCI0, 'org.bluez.LEAdvertisingManager1')
    if D1 in objects():
        return
    scanner = proxy(HCI1, ADAPTER)
    call(scanner.SetDiscoveryFilter, dbus.Dictionary({'Transport': 'le'}, signature='sv'))
    call(scanner.StartDiscovery)
    try:
        for _ in range(4):
            pump(0.5)
            if 'adv' in own_adv:
                call(manager.UnregisterAdvertisement, dbus.ObjectPath('/rig/adv0'))
            elif int(prop(HCI0, 'org.bluez.LEAdvertisingManager1', 'ActiveInstances')) == 0:
                own_adv['adv'] = Advertisement('/rig/adv0', 'dut')
            if 'adv' in own_adv:
                call(manager.RegisterAdvertisement, dbus.ObjectPath('/rig/adv0'), empty_options())
            try:
                wait(hci1_sees_halyard, 8, 'hci1 seeing hci0 advertise')
                return
            except Check:
                pass
    finally:
        call(scanner.StopDiscovery)
        call(scanner.SetDiscoveryFilter, empty_options())


def hci1_connect_le():
    """hci1 connects to hci0 over LE (ConnectDevice picks the bearer; hci0 is dual-mode)."""
    if D1 in objects() and prop(D1, DEVICE, 'Connected') and prop(D1, DEVICE, 'ServicesResolved'):
        return
    remove_device(HCI1, A0)
    call(proxy(HCI1, ADAPTER).ConnectDevice,
         dbus.Dictionary({'Address': A0, 'AddressType': 'public'}, signature='sv'), timeout=60)
    wait(lambda: prop(D1, DEVICE, 'ServicesResolved'), 40, 'hci1 resolving halyard\'s services')


def remote(uuid):
    path = find_chrc(D1, uuid)
    check(path, 'characteristic %s of halyard not seen from hci1' % uuid)
    return proxy(path, GATT_CHRC), path


def t_remote_access(mark):
    requires('gatt-service')
    hci1_connect_le()
    alert, _ = remote(ALERT_LEVEL)
    value = list(call(alert.ReadValue, empty_options()))
    check(value == [0], 'hci1 read %r' % value)
    HALYARD.wait(r'^charateristic\(%s\): read value\nvalue: 0x00 $' % ALERT_LEVEL, mark)
    # The write also reaches a script waiting for it, with the writer named.
    waiter = SkiffStream('wait', '-j', 'server-write', ALERT_LEVEL, 'local=false')
    call(alert.WriteValue, dbus.ByteArray(b'\x07'), empty_options())
    HALYARD.wait(r'^charateristic\(%s\): write value\nfrom: %s\nvalue: 0x07$' % (ALERT_LEVEL, D0), mark)
    event = waiter.event()
    event.pop('path', None)
    expect_event(event, {'kind': 'server-write', 'uuid': ALERT_LEVEL, 'short_uuid': '2a06',
                         'service': '00001802-0000-1000-8000-00805f9b34fb', 'offset': 0,
                         'device': D0, 'address': A1, 'value': '07', 'local': False})
    check(list(call(alert.ReadValue, empty_options())) == [7], 'written value not read back')


def t_service_read(mark):
    requires('gatt-service')
    command('success', 'ble-service-read', ALERT_LEVEL)
    HALYARD.wait(r'^charateristic\(%s\): read value\nvalue: 0x07 $' % ALERT_LEVEL, mark)
    command('success', 'ble-service-read', ALERT_DESC)
    HALYARD.wait(r'^descriptor\(%s\): read value\nvalue: 0x00 $' % ALERT_DESC, mark)
    command('this gatt service not find', 'ble-service-read', IMMEDIATE_ALERT)
    HALYARD.wait(r'^failed to find path from uuid$', mark)


def t_service_write(mark):
    requires('gatt-service')
    command('success', 'ble-service-write', ALERT_LEVEL, '5')
    HALYARD.wait(r'^charateristic\(%s\): write value\nfrom: %s\nvalue: 0x35$' % (ALERT_LEVEL, HCI0), mark)
    hci1_connect_le()
    alert, _ = remote(ALERT_LEVEL)
    value = list(call(alert.ReadValue, empty_options()))
    check(value == [0x35], 'hci1 reads %r after the local write' % value)


def subscribe(uuid):
    chrc, path = remote(uuid)
    notified[path] = []
    bus.add_signal_receiver(
        lambda iface, changed, invalidated, p=path: 'Value' in changed and notified[p].append(list(changed['Value'])),
        'PropertiesChanged', PROPS, BLUEZ, path)
    call(chrc.StartNotify)
    return chrc, path


def t_notify_send(mark):
    requires('gatt-service')
    command('bluetooth service connected failed', 'notify-send', LEVEL, '1')
    HALYARD.wait(r'^Connected client is not at notifying status$', mark)
    hci1_connect_le()
    chrc, path = subscribe(LEVEL)
    HALYARD.wait(r'^charateristic\(%s\): start notify$' % LEVEL, mark)
    command('success', 'notify-send', LEVEL, '5')
    HALYARD.wait(r'^send value: 5 $', mark)
    HALYARD.wait(r'^GATT server sending notification$', mark)
    wait(lambda: [5] in notified[path], 20, 'the notification at hci1')
    call(chrc.StopNotify)
    HALYARD.wait(r'^charateristic\(%s\): stop notify$' % LEVEL, mark)


def t_indicate_send(mark):
    requires('gatt-service')
    hci1_connect_le()
    chrc, path = subscribe(ALERT_LEVEL)
    HALYARD.wait(r'^charateristic\(%s\): start notify$' % ALERT_LEVEL, mark)
    command('success', 'indicate-send', ALERT_LEVEL, '9')
    HALYARD.wait(r'^GATT server sending indication\nGATT server received confirmation$', mark)
    wait(lambda: [9] in notified[path], 20, 'the indication at hci1')
    call(chrc.StopNotify)


def bluez_owner():
    try:
        return str(call(proxy_of_bus().GetNameOwner, BLUEZ))
    except dbus.DBusException:
        return None


def proxy_of_bus():
    return dbus.Interface(bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus',
                                         introspect=False), 'org.freedesktop.DBus')


bluetoothd = {'pid': ARGS.bluetoothd_pid}
restart_times = {}


def restart_bluetoothd(while_down=None):
    """kill -9, then the same command line again, as its unit's Restart= does after a crash.
    while_down() runs between the two."""
    check(ARGS.bluetoothd and bluetoothd['pid'], 'no bluetoothd command line or pid given')
    old = bluez_owner()
    os.kill(bluetoothd['pid'], signal.SIGKILL)
    wait(lambda: bluez_owner() is None, 20, 'org.bluez gone after kill -9')
    if while_down:
        while_down()
    with open(os.path.join(LOGS, 'bluetoothd.log'), 'ab') as out:
        process = subprocess.Popen(ARGS.bluetoothd.split(), stdout=out, stderr=subprocess.STDOUT)
    bluetoothd['pid'] = process.pid
    with open(os.path.join(LOGS, 'bluetoothd.pid'), 'w') as f:
        f.write('%d\n' % process.pid)
    wait(lambda: bluez_owner() not in (None, old), 20, 'a new owner of org.bluez')
    owner = bluez_owner()
    log('bluetoothd restarted as pid %d, %s (was %s)' % (process.pid, owner, old))
    wait(lambda: HCI0 in objects() and HCI1 in objects(), 30, 'both adapters back on the bus')
    # The rig is a client of bluetoothd too: its agent went with the old one.
    register_agent()
    return owner


def kernel_bt_sockets():
    """The kernel's RFCOMM and L2CAP socket tables (debugfs), for a refused connection."""
    if not os.path.isdir('/sys/kernel/debug/bluetooth'):
        subprocess.run(['mount', '-t', 'debugfs', 'none', '/sys/kernel/debug'],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    found = []
    for name in ('rfcomm', 'rfcomm_dlc', 'l2cap'):
        try:
            with open('/sys/kernel/debug/bluetooth/' + name) as f:
                found.append('%s: %s' % (name, ' | '.join(f.read().split('\n')).strip(' |')))
        except OSError as e:
            found.append('%s: %s' % (name, e))
    return '; '.join(found)


def hci1_bredr(on):
    """BR/EDR of hci1 (the LE steps switch it off). Switched back on, hci1 also gets Secure
    Simple Pairing again, which the kernel drops with BR/EDR and a bluetoothd that started with
    BR/EDR off does not set: without it hci1 pairs the legacy way and its later RFCOMM links
    are refused. btmgmt changes these only while the controller is off."""
    set_prop(HCI1, ADAPTER, 'Powered', dbus.Boolean(False))
    wait(lambda: not prop(HCI1, ADAPTER, 'Powered'), 15, 'hci1 off')
    for words in ((['bredr', 'on'], ['ssp', 'on']) if on else (['bredr', 'off'],)):
        run = run_program(['btmgmt', '--index', '1'] + words, 30)
        log('btmgmt --index 1 %s:' % ' '.join(words), run.stdout.strip().replace('\n', ' | '))
    set_prop(HCI1, ADAPTER, 'Powered', dbus.Boolean(True))
    wait(lambda: prop(HCI1, ADAPTER, 'Powered'), 15, 'hci1 on')
    set_prop(HCI1, ADAPTER, 'Discoverable', dbus.Boolean(True))


class KernelScan:
    """hci1 scanning LE through the kernel's management interface (btmgmt find), one run after
    another until stopped, independent of bluetoothd. btvirt reports an advertiser to a scanner
    only when its advertising is switched on: a scan running across the restart sees the
    advertisement that the re-registration switches on."""

    def __init__(self):
        self.out = tempfile.TemporaryFile('w+')
        self.stop_flag = threading.Event()
        self.process = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop_flag.is_set():
            self.process = subprocess.Popen(['btmgmt', '--index', '1', 'find', '-l'],
                                            stdout=self.out, stderr=subprocess.STDOUT, text=True)
            self.process.wait()

    def found(self, address):
        self.out.seek(0)
        return re.search(r'dev_found: %s type LE' % re.escape(address), self.out.read()) is not None

    def stop(self):
        self.stop_flag.set()
        if self.process and self.process.poll() is None:
            self.process.terminate()
        self.thread.join(15)
        self.out.close()


def watched_events(out, count, timeout):
    """The first `count` JSON lines that skiff watch -j wrote to the file `out`."""
    deadline = time.monotonic() + timeout
    while True:
        out.seek(0)
        lines = [line for line in out.read().splitlines() if line.strip()]
        if len(lines) >= count or time.monotonic() > deadline:
            return [json.loads(line) for line in lines[:count]]
        pump(0.1)


def peer_listed_and_connectable_after_restart():
    """The LE peer that hci0 knew before the restart: the new bluetoothd loads it from its
    storage, halyard lists it and connects it (the peer advertises again for the new bluetoothd,
    its registrations went with the old one)."""
    wait(lambda: D0 in objects(), 30, 'the new bluetoothd loading %s' % D0)

    def listed():
        status, records, _ = api('list-devices')
        return status == 0 and A1 in [r['address'] for r in records if r['kind'] == 'device']
    wait(listed, 20, 'halyard listing %s after the restart' % A1)
    manager = proxy(HCI1, 'org.bluez.LEAdvertisingManager1')
    call(manager.RegisterAdvertisement, dbus.ObjectPath(peer_adv['adv'].path), empty_options())
    try:
        status, _, result = api('connect', A1, timeout=120)
        check(status == 0, 'connect %s after the restart gave %r' % (A1, result))
        wait(lambda: prop(D0, DEVICE, 'Connected'), 20, 'hci0 sees the peer Connected')
        status, _, result = api('disconnect', A1, timeout=60)
        check(status == 0, 'disconnect %s gave %r' % (A1, result))
        wait(lambda: not prop(D0, DEVICE, 'Connected'), 20, 'hci0 sees the peer disconnected')
    finally:
        call(manager.UnregisterAdvertisement, dbus.ObjectPath(peer_adv['adv'].path))


def t_bluetoothd_restart(mark):
    requires('gatt-service')
    requires('advertise')
    command('success', 'spp-server')
    HALYARD.wait(r'^Serial Port service registered$', mark)
    # The value the board holds before the restart; the exported objects keep it.
    before = HALYARD.mark()
    command('success', 'ble-service-read', ALERT_LEVEL)
    held = int(HALYARD.wait(r'^charateristic\(%s\): read value\nvalue: 0x([0-9a-f]{2}) $' % ALERT_LEVEL,
                            before).group(1), 16)
    ensure_disconnected(D1)()
    remove_device(HCI1, A0)
    check(D0 in objects(), 'hci0 knows no %s before the restart' % D0)
    after_kill = HALYARD.mark()
    # A watcher of the event stream hears BlueZ leave and return and each re-registration.
    events_out = tempfile.TemporaryFile('w+')
    watcher = subprocess.Popen([ARGS.skiff, 'watch', '-j', 'bluez-*'], stdout=events_out,
                               stderr=subprocess.DEVNULL, text=True)
    scan = {}
    try:
        pump(1.0)  # the subscription is in place before the kill
        old_owner = bluez_owner()
        owner = restart_bluetoothd(while_down=lambda: scan.setdefault('hci1', KernelScan()))
        name = re.escape(owner)
        # The pairing agent comes back last: the check below that nothing registers again
        # starts after it.
        for what in ('GATT application', 'advertisement', 'Serial Port record', 'pairing agent'):
            found = HALYARD.wait(r'^re-registered the %s with %s(?:: [^(]*)? \((\d+) ms after it '
                                 r'took org\.bluez\)$' % (what, name), after_kill, timeout=40)
            restart_times[what] = int(found.group(1))
        HALYARD.absent(r'^re-registering ', after_kill)
        events = watched_events(events_out, 5, 15)
        after_restart = HALYARD.mark()
        # hci1 finds the advertisement that the new bluetoothd got from the re-registration.
        wait(lambda: scan['hci1'].found(A0), 20, 'hci1 finding the advertisement after the restart')
    finally:
        watcher.terminate()
        watcher.wait(5)
        events_out.close()
        if 'hci1' in scan:
            scan['hci1'].stop()
    check([(e.get('kind'), e.get('owner')) for e in events[:2]] ==
          [('bluez-gone', old_owner), ('bluez-back', owner)],
          'events before the re-registrations: %r' % events[:2])
    check([(e.get('kind'), e.get('what'), e.get('owner'), e.get('ok')) for e in events[2:]] ==
          [('bluez-reregistered', what, owner, True)
           for what in ('gatt-application', 'advertisement', 'spp-record')],
          're-registration events: %r' % events[2:])
    log('re-registration events (time after the name): %s' %
        ', '.join('%s %d us' % (e['what'], e['elapsed_us']) for e in events[2:]))
    log('re-registration after the new name appeared: %s' %
        ', '.join('%s %d ms' % item for item in restart_times.items()))
    # What the earlier steps switched on, as the stack keeps it (hci0 answers SDP and RFCOMM from
    # hci1 only while discoverable).
    def switches_on():
        for adapter, setting in ((HCI0, 'Powered'), (HCI1, 'Powered'), (HCI0, 'Discoverable'),
                                 (HCI0, 'Pairable'), (HCI1, 'Pairable')):
            if not prop(adapter, ADAPTER, setting):
                log('%s came back with %s off: switching it on' % (adapter, setting))
                set_prop(adapter, ADAPTER, setting, dbus.Boolean(True))
                wait(lambda: prop(adapter, ADAPTER, setting), 15, '%s %s' % (adapter, setting))
    switches_on()
    check(int(prop(HCI0, 'org.bluez.LEAdvertisingManager1', 'ActiveInstances')) >= 1,
          'the new bluetoothd has no active advertisement')
    peer_listed_and_connectable_after_restart()

    # The application: hci1 reads and writes a characteristic through the new bluetoothd.
    hci1_connect_le()
    alert, _ = remote(ALERT_LEVEL)
    value = list(call(alert.ReadValue, empty_options()))
    check(value == [held], 'hci1 read %r after the restart (the value before it was 0x%02x)' % (value, held))
    call(alert.WriteValue, dbus.ByteArray(b'\x0b'), empty_options())
    HALYARD.wait(r'^charateristic\(%s\): write value\nfrom: %s\nvalue: 0x0b$' % (ALERT_LEVEL, D0),
                 after_kill)
    check(list(call(alert.ReadValue, empty_options())) == [0x0b], 'written value not read back')
    ensure_disconnected(D1)()

    # The Serial Port record: found on channel 1, and the channel answers. SDP and RFCOMM go over
    # BR/EDR, which hci1 has off since the LE steps: on for this part, off again after it. RFCOMM
    # on these SSP controllers wants a bonded link; the LE steps removed the bond, so halyard
    # finds and pairs the peer again, as the BR/EDR steps did (with the new bluetoothd).
    remove_device(HCI0, A1)
    remove_device(HCI1, A0)
    hci1_bredr(True)
    try:
        paired = HALYARD.mark()
        command('success', 'scan', 'on')
        try:
            HALYARD.wait(r'^Device %s ' % A1, paired, timeout=60)
        finally:
            command('success', 'scan', 'off')
        # The reply waits for the service discovery after the bonding, which the loaded
        # emulation may stall or cut off with the link; the bond itself is what RFCOMM needs.
        # The link the bonding used is then dropped: SDP and RFCOMM get a fresh, encrypted one.
        reply = skiff('pair', A1, timeout=120)
        wait(lambda: D0 in objects() and prop(D0, DEVICE, 'Paired'), 30, 'hci0 sees the peer Paired')
        wait(lambda: D1 in objects() and prop(D1, DEVICE, 'Paired'), 30, 'hci1 sees halyard Paired')
        if reply != 'pair success':
            log('pair replied %r, but both sides hold the bond' % reply)
        ensure_disconnected(D0)()
        wait(lambda: not prop(D1, DEVICE, 'Connected'), 20, 'hci1 sees halyard disconnected')
        # The new bluetoothd's own SDP database holds the record the re-registration gave it.
        run = run_program(['sdptool', 'search', '--bdaddr', 'local', 'SP'], 60)
        local = [int(c) for c in re.findall(r'Channel: (\d+)', run.stdout)]
        check(local == [1], 'the new bluetoothd holds Serial Port channels %s (one record, '
              'channel 1 expected)' % local)
        # Over the air, from hci1; the emulated link may be slow to settle under load.
        for attempt in range(3):
            channels = sdp_serial_ports('hci1', A0)
            if channels:
                break
            log('hci1 found no Serial Port record yet (try %d)' % (attempt + 1))
            pump(2.0)
        check(channels == [1], 'hci1 finds Serial Port channels %s on hci0 (one record, channel 1 '
              'expected)' % channels)
        for attempt in range(3):
            try:
                peer = rfcomm_connect(A1, A0, 1)
                break
            except ConnectionRefusedError:
                log('RFCOMM connect refused (try %d); kernel sockets: %s' %
                    (attempt + 1, kernel_bt_sockets()))
                if attempt == 2:
                    raise
                pump(3.0)
        try:
            HALYARD.wait(r'^Connection from %s$' % A1, after_kill)
            peer.sock.sendall(b'ping-restart')
            HALYARD.wait(r'^get 12 str: ping-restart$', after_kill)
        finally:
            peer.close()
        command('success', 'spp-serverstop')
        HALYARD.wait(r'^SPP Service Record deleted\.$', after_kill)
    finally:
        ensure_disconnected(D1)()
        remove_device(HCI0, A1)
        remove_device(HCI1, A0)
        hci1_bredr(False)
    # Adapters switched off and on are no new owner: nothing was registered a second time.
    HALYARD.absent(r'^re-registering |^re-registered ', after_restart)


def t_advertise_off(mark):
    requires('advertise')
    ensure_disconnected(D1)()
    remove_device(HCI1, A0)
    command('success', 'advertise', 'off')
    check(int(prop(HCI0, 'org.bluez.LEAdvertisingManager1', 'ActiveInstances')) == 0,
          'advertisement still active')
    # Scanning switched on makes btvirt report every advertiser: none must be halyard.
    scanner = proxy(HCI1, ADAPTER)
    call(scanner.SetDiscoveryFilter, dbus.Dictionary({'Transport': 'le'}, signature='sv'))
    call(scanner.StartDiscovery)
    try:
        pump(6)
        check(not hci1_sees_halyard(), 'hci1 still sees halyard advertising')
    finally:
        call(scanner.StopDiscovery)
        call(scanner.SetDiscoveryFilter, empty_options())
    command('bluetooth service connected failed', 'advertise', 'off')
    HALYARD.wait(r'^there is no RegisterAdvertisement$', mark)


def t_gatt_service_unregister(mark):
    command('success', 'gatt-service-unregister')
    command('this gatt service not find', 'ble-service-read', ALERT_LEVEL)


def t_second_halyard(mark):
    before = os.lstat('/tmp/bt_demo')
    halyard = os.path.join(os.path.dirname(ARGS.skiff), 'halyard')
    run = run_program([halyard], 30)
    check(run.returncode == 2, 'second halyard exit status %d: %s' % (run.returncode, run.stdout))
    check('halyard is already running on /tmp/bt_demo' in run.stdout.splitlines(),
          'second halyard said %r' % run.stdout)
    after = os.lstat('/tmp/bt_demo')
    check((after.st_dev, after.st_ino) == (before.st_dev, before.st_ino),
          'the running daemon\'s socket was replaced')
    # Its probe connected and sent nothing: the running daemon saw a client that closed.
    HALYARD.wait(r'read\(\) failed, the peer of fd\(\d+\) is shutdown$', mark)
    command('success', 'power', 'on')


def t_adapter_choice(mark):
    """A second halyard with --adapter hci1, in a mount namespace of its own (its own
    /tmp/bt_demo) and with its scripting socket in /run: its commands drive hci1, hci0 is left
    as it was."""
    # A copy outside /tmp: the namespace's own /tmp hides a build directory that lies below it.
    halyard = '/run/halyard-hci1-bin'
    shutil.copy2(os.path.join(os.path.dirname(ARGS.skiff), 'halyard'), halyard)
    socket_path = '/run/halyard-hci1.sock'
    watched = ('Powered', 'Discoverable', 'Pairable', 'Discovering', 'Alias')
    hci0_before = {name: prop(HCI0, ADAPTER, name) for name in watched}
    pairable_before = prop(HCI1, ADAPTER, 'Pairable')
    log_path = os.path.join(tempfile.gettempdir(), 'halyard-hci1.log')
    out = open(log_path, 'w')
    second = subprocess.Popen(
        ['unshare', '-m', '--propagation', 'private', 'sh', '-c',
         'mount -t tmpfs tmpfs /tmp && exec "$0" "$@"', halyard, '--adapter', 'hci1', '--no-agent',
         '--state-dir', '/tmp/state', '--api-socket', socket_path], stdout=out, stderr=subprocess.STDOUT)

    def in_second(*words):
        run = run_program([ARGS.skiff, '-S', socket_path] + list(words), 60)
        log('second halyard: skiff', ' '.join(words), '->', run.returncode, run.stdout.strip()[-200:],
            run.stderr.strip()[-200:])
        check(run.returncode == 0, 'skiff %s on the second halyard: %d %r %r; its log: %s' % (
            ' '.join(words), run.returncode, run.stdout, run.stderr, open(log_path).read()[-600:]))
        return run
    try:
        wait(lambda: 'Controller %s ' % A1 in open(log_path).read() or second.poll() is not None, 30,
             'the second halyard on hci1')
        check(second.poll() is None, 'the second halyard ended: %s' % open(log_path).read()[-500:])
        wait(lambda: os.path.exists(socket_path), 30, 'the second halyard\'s scripting socket')
        run = in_second('-j', 'show')
        check(json.loads(run.stdout.splitlines()[0])['path'] == HCI1,
              'show of the second halyard: %r' % run.stdout)
        # hci1's devices alone, named so; hci0's object for the peer is not among them.
        run = in_second('-j', 'list-devices')
        listed = [json.loads(line) for line in run.stdout.splitlines()][:-1]
        check(all(r['path'].startswith(HCI1 + '/') and r['adapter'] == 'hci1' for r in listed),
              'list-devices of the second halyard: %r' % listed)
        check((D1 in objects()) == (D1 in [r['path'] for r in listed]),
              'hci1\'s object for the board and the listing disagree: %r' % listed)
        in_second('pairable', 'off')
        wait(lambda: not prop(HCI1, ADAPTER, 'Pairable'), 15, 'hci1 not pairable')
        in_second('pairable', 'on')
        wait(lambda: prop(HCI1, ADAPTER, 'Pairable'), 15, 'hci1 pairable again')
        in_second('scan', 'on')
        wait(lambda: prop(HCI1, ADAPTER, 'Discovering'), 15, 'hci1 discovering')
        check(not prop(HCI0, ADAPTER, 'Discovering'), 'hci0 discovers too')
        in_second('scan', 'off')
        wait(lambda: not prop(HCI1, ADAPTER, 'Discovering'), 15, 'hci1 not discovering')
    finally:
        second.terminate()
        second.wait(20)
        out.close()
    hci0_after = {name: prop(HCI0, ADAPTER, name) for name in watched}
    check(hci0_after == hci0_before, 'hci0 changed: %r -> %r' % (hci0_before, hci0_after))
    check(prop(HCI1, ADAPTER, 'Pairable') == pairable_before, 'hci1 Pairable not restored')


def t_halyard_alive(mark):
    try:
        os.kill(ARGS.halyard_pid, 0)
    except ProcessLookupError:
        raise Check('halyard has exited')
    reply = skiff('no-such-command')
    check(reply == NOT_IN_TABLE, 'reply %r to an unknown command' % reply)


# ------------------------------------------------------------ events

class SkiffStream:
    """skiff wait or skiff watch on the scripting socket, in the background. It has the daemon's
    subscription (its -r file exists) before the scenario causes the event; finish() pumps the
    bus until it ends."""
    count = 0

    def __init__(self, verb, *words, timeout=60):
        SkiffStream.count += 1
        self.ready = os.path.join(tempfile.gettempdir(), 'skiff-ready-%d' % SkiffStream.count)
        if os.path.exists(self.ready):
            os.unlink(self.ready)
        self.out = tempfile.TemporaryFile('w+')
        self.err = tempfile.TemporaryFile('w+')
        self.timeout = timeout
        argv = [ARGS.skiff, verb, '-r', self.ready, '-t', str(timeout)] + list(words)
        log('skiff', ' '.join(argv[1:]), '(in the background)')
        self.process = subprocess.Popen(argv, stdout=self.out, stderr=self.err, text=True)
        wait(lambda: os.path.exists(self.ready) or self.process.poll() is not None, 20,
             'skiff %s subscribed' % verb)
        if self.process.poll() is not None:
            status, out, err = self.finish()
            raise Check('skiff %s ended before its subscription: %d %s %s' % (verb, status, out, err))

    def finish(self):
        """(exit status, standard output, standard error)."""
        deadline = time.monotonic() + self.timeout + 15
        while self.process.poll() is None:
            if time.monotonic() > deadline:
                self.process.kill()
                self.process.wait()
                raise Check('skiff did not end within %d s' % (self.timeout + 15))
            pump(0.05)
        self.out.seek(0)
        self.err.seek(0)
        out, err = self.out.read(), self.err.read()
        log('skiff ended with', self.process.returncode, out.strip()[:300], err.strip()[:300])
        return self.process.returncode, out, err

    def event(self):
        """The one event a wait printed (JSON), its exit status checked."""
        status, out, err = self.finish()
        check(status == 0 and err == '', 'skiff wait exit status %d: %s %s' % (status, out, err))
        lines = out.splitlines()
        check(len(lines) == 1, 'skiff wait printed %d lines: %r' % (len(lines), out))
        event = json.loads(lines[0])
        check(re.match(r'^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$', event.pop('time', '')),
              'event without a time stamp: %r' % lines[0])
        check(isinstance(event.pop('seq', None), int), 'event without a sequence number: %r' % lines[0])
        return event


def expect_event(event, expected):
    check(event == expected, 'event %r, expected %r' % (event, expected))


def t_wait_spp_data(mark):
    """skiff wait takes SPP data from hci1 (binary), skiff watch -o writes a file's worth."""
    requires('spp-connect')
    check('client' in spp, 'no client connection')
    waiter = SkiffStream('wait', '-j', 'spp-data', 'side=client', 'address=' + A1)
    spp['client'].sock.sendall(b'\x00\x01\xfe\xffhci1')
    expect_event(waiter.event(), {'kind': 'spp-data', 'side': 'client', 'address': A1, 'length': 8,
                                  'data': '0001feff68636931'})
    path = '/tmp/spp-received.bin'
    payload = os.urandom(20000)
    watcher = SkiffStream('watch', 'spp-data', '-o', path, '-q', '5', timeout=120)
    spp['client'].sock.sendall(payload)
    status, out, err = watcher.finish()
    check((status, out, err) == (0, '', ''), 'skiff watch -o: %d %r %r' % (status, out, err))
    with open(path, 'rb') as f:
        received = f.read()
    check(hashlib.sha256(received).digest() == hashlib.sha256(payload).digest(),
          'skiff wrote %d bytes that differ from the %d sent' % (len(received), len(payload)))


def t_wait_notify(mark):
    """skiff wait takes a notification from hci1's characteristic."""
    requires('notify')
    chrc = find_chrc(D0, PEER_CHRC)
    check(chrc, 'peer characteristic not on hci0')
    command('success', 'notify', PEER_CHRC, 'on')
    wait(lambda: peer_app.chrc.notifying, 15, 'StartNotify at the peer')
    try:
        waiter = SkiffStream('wait', '-j', 'notify', PEER_CHRC, 'address=' + A1)
        peer_app.chrc.notify(b'\x00\xffev')
        expect_event(waiter.event(), {'kind': 'notify', 'address': A1, 'path': chrc, 'uuid': PEER_CHRC,
                                      'value': '00ff6576'})
    finally:
        command('success', 'notify', PEER_CHRC, 'off')
    wait(lambda: not peer_app.chrc.notifying, 15, 'StopNotify at the peer')


def t_api_failure_reasons(mark):
    """Every failure says why in its result: BlueZ's refusal in the words of the log, an
    unknown device (68) and a malformed address (10) before any call to bluetoothd."""
    status, _, result = api('pair', A1)
    check(status == 1 and 'AlreadyExists' in result.get('message', ''),
          'second pair gave %r' % result)
    status, _, result = api('-d', NOWHERE, 'ble-read', '2a00')
    check((status, result.get('message')) == (68, 'no listed device has the address ' + NOWHERE),
          '-d of an unknown device gave %r' % result)
    status, _, result = api('connect', 'AA:BB')
    check((status, result.get('message')) == (10, 'invalid device address: AA:BB'),
          'connect of a malformed address gave %r' % result)
    status, _, result = api('spp-send', '/nonexistent/file')
    check((status, result.get('message')) == (1, 'ERROR: Unable to open print file'),
          'spp-send of a missing file gave %r' % result)


def t_api_read_is_no_notification(mark):
    """bluetoothd changes the characteristic's Value on a read, as on a notification: the read
    is told as a read, notifications only while they are on."""
    chrc = find_chrc(D0, PEER_CHRC)
    check(chrc, 'peer characteristic not on hci0')
    check(not peer_app.chrc.notifying, 'notifications still on at the peer')
    watcher = SkiffStream('watch', '-j', 'notify', 'read', timeout=30)
    try:
        status, records, result = api('-d', A1.lower(), 'ble-read', PEER_CHRC)
        check(status == 0 and len(records) == 1, 'ble-read gave %r %r' % (records, result))
        value = records[0]['value']
        HALYARD.wait(r'^%s  Value:$' % re.escape(chrc), mark)
        command('success', 'notify', PEER_CHRC, 'on')
        wait(lambda: peer_app.chrc.notifying, 15, 'StartNotify at the peer')
        peer_app.chrc.notify(b'on')
        deadline = time.monotonic() + 20
        while True:
            watcher.out.seek(0)
            events = [json.loads(line) for line in watcher.out.read().splitlines() if line.strip()]
            if len(events) >= 2 or time.monotonic() > deadline:
                break
            pump(0.1)
    finally:
        watcher.process.terminate()
        watcher.finish()
        command('success', 'notify', PEER_CHRC, 'off')
        wait(lambda: not peer_app.chrc.notifying, 15, 'StopNotify at the peer')
    check([(e['kind'], e['value']) for e in events[:2]] == [('read', value), ('notify', b'on'.hex())],
          'events %r' % events)


def t_api_wait_current(mark):
    """A wait for a state that holds already ends at once: the peer is connected."""
    ensure_le_connected()
    began = time.monotonic()
    run = run_program([ARGS.skiff, 'wait', '-j', '-t', '10', 'connected', A1.lower()], 30)
    took = time.monotonic() - began
    log('skiff wait connected (already connected) took %.2f s: %s' % (took, run.stdout.strip()))
    check(run.returncode == 0 and took < 5, 'wait for a state that holds: %d %r %r' %
          (run.returncode, run.stdout, run.stderr))
    event = json.loads(run.stdout.splitlines()[0])
    check(event.get('current') is True and event.get('seq') == 0 and event.get('address') == A1
          and event.get('path') == D0, 'current record %r' % event)
    run = run_program([ARGS.skiff, 'wait', '-t', '2', 'disconnected', A1], 30)
    check(run.returncode == 124, 'wait for a state that does not hold: %d %r' % (run.returncode, run.stdout))


def t_keep_reconnects(mark):
    """A kept LE peer: hci1 off for 10 s and on again; the board connects again within 5 s of
    hci1 advertising, and hci1's notification arrives through skiff wait notify with no command
    in between."""
    ensure_le_connected()
    chrc = find_chrc(D0, PEER_CHRC)
    check(chrc, 'peer characteristic not on hci0')
    status, records, result = api('keep', A1, '--notify', PEER_CHRC)
    if status == 64:
        raise Pending('keep')
    check(status == 0 and records == [{'kind': 'kept', 'address': A1, 'notify': [PEER_CHRC], 'scan': False, 'known': True}],
          'keep answered %d %r %r' % (status, records, result))
    try:
        HALYARD.wait(r'^keep: %s notifies %s$' % (A1, PEER_CHRC), mark, timeout=30)
        wait(lambda: peer_app.chrc.notifying, 15, 'StartNotify at the peer (the kept device)')
        off = HALYARD.mark()
        set_prop(HCI1, ADAPTER, 'Powered', dbus.Boolean(False))
        wait(lambda: not prop(D0, DEVICE, 'Connected'), 30, 'hci0 seeing hci1 gone')
        pump(10)
        set_prop(HCI1, ADAPTER, 'Powered', dbus.Boolean(True))
        wait(lambda: prop(HCI1, ADAPTER, 'Powered'), 15, 'hci1 on')
        # Powered on, hci1 advertises its registered advertisement again; registered afresh
        # too, since btvirt reports an advertiser when its advertising is switched on.
        advertising = time.monotonic()
        peer_advertise()
        wait(lambda: prop(D0, DEVICE, 'Connected'), 5, 'hci0 connected to hci1 again')
        log('reconnected %.1f s after hci1 advertised again' % (time.monotonic() - advertising))
        HALYARD.wait(r'^keep: %s connected after \d+ attempt\(s\)' % A1, off, timeout=10)
        HALYARD.wait(r'^keep: %s notifies %s$' % (A1, PEER_CHRC), off, timeout=40)
        wait(lambda: peer_app.chrc.notifying, 15, 'StartNotify at the peer again')
        attempts = re.findall(r'^keep: connecting %s \(attempt (\d+)\)$' % A1, HALYARD.since(off), re.M)
        log('attempts since hci1 went off: %s' % ', '.join(attempts))
        check(attempts, 'no attempt of the keeper after the loss')
        waiter = SkiffStream('wait', '-j', 'notify', PEER_CHRC, 'address=' + A1)
        peer_app.chrc.notify(b'kept')
        expect_event(waiter.event(), {'kind': 'notify', 'address': A1, 'path': find_chrc(D0, PEER_CHRC),
                                      'uuid': PEER_CHRC, 'value': b'kept'.hex()})
    finally:
        status, _, _ = api('forget', A1)
        check(status == 0, 'forget answered %d' % status)


def t_wait_connected(mark):
    """skiff wait sees hci1 connect to the board over LE, named by address and path."""
    requires('advertise')
    ensure_disconnected(D1)()
    if D0 in objects():
        wait(lambda: not prop(D0, DEVICE, 'Connected'), 20, 'hci0 seeing hci1 disconnected')
    waiter = SkiffStream('wait', '-j', 'connected', A1, timeout=150)
    hci1_connect_le()
    expect_event(waiter.event(), {'kind': 'connected', 'address': A1, 'path': D0, 'adapter': 'hci0'})


# -- the board's own peripheral from a GATT file: a second daemon, started with it

SENSOR_SERVICE = '0000181a-0000-1000-8000-00805f9b34fb'
FILE_LONG = 'f0e1d2c3-0000-4000-8000-00000000b001'      # read: 100 bytes
FILE_WRITE = 'f0e1d2c3-0000-4000-8000-00000000b002'     # write
FILE_NOTIFY = 'f0e1d2c3-0000-4000-8000-00000000b003'    # read, notify
FILE_SECRET = 'f0e1d2c3-0000-4000-8000-00000000b004'    # encrypt-read
FILE_ASK = 'f0e1d2c3-0000-4000-8000-00000000b005'       # read and write answered by a script
LONG_VALUE = bytes(range(100))
# Short enough for btvirt's 31 bytes: flags, one 16-bit UUID, 3 bytes of manufacturer data, a
# four-letter name.
GATT_FILE = {
    'services': [{'uuid': '181a', 'characteristics': [
        {'uuid': FILE_LONG, 'flags': ['read'], 'value': '0x' + LONG_VALUE.hex()},
        {'uuid': FILE_WRITE, 'flags': ['read', 'write'], 'value': ''},
        {'uuid': FILE_NOTIFY, 'flags': ['read', 'notify'], 'value': '0x00'},
        {'uuid': FILE_SECRET, 'flags': ['encrypt-read'], 'value': 'secret'},
        {'uuid': FILE_ASK, 'flags': ['read', 'write'], 'value': '0x00', 'read': 'ask', 'write': 'ask'}]}],
    'advertisement': {'local_name': 'b-17', 'service_uuids': ['181a'],
                      'manufacturer_data': {'0xffff': '0x010203'}},
}
file_board = {}


def start_file_board(document=GATT_FILE, log_name='halyard-gatt-file.log'):
    """Ends the running halyard (SIGTERM, as systemctl stop does: the scenario's first one, or
    the file board before) and starts one with the GATT file `document`; its output goes to a
    log of its own."""
    global HALYARD
    path = '/tmp/rig-gatt.json'
    with open(path, 'w') as f:
        json.dump(document, f)
    halyard = os.path.join(os.path.dirname(ARGS.skiff), 'halyard')
    run = run_program([halyard, '--check-gatt-file', path], 30)
    check(run.returncode == 0, '--check-gatt-file: %d %s %s' % (run.returncode, run.stdout, run.stderr))
    if 'process' in file_board:
        file_board.pop('process').terminate()
    else:
        os.kill(ARGS.halyard_pid, signal.SIGTERM)
    wait(lambda: not os.path.exists('/tmp/bt_demo'), 20, 'the halyard before ending')
    log_path = os.path.join(LOGS, log_name)
    out = open(log_path, 'w')
    file_board['process'] = subprocess.Popen([halyard, '--gatt-file', path], stdout=out,
                                             stderr=subprocess.STDOUT, cwd='/tmp')
    wait(lambda: os.path.exists('/tmp/bt_demo'), 20, 'halyard --gatt-file up')
    HALYARD = HalyardOutput(log_path)
    HALYARD.wait(r'^listen_thread$', 0)
    return HALYARD.mark()


def manufacturer_data(path):
    data = prop_or_none(path, DEVICE, 'ManufacturerData') or {}
    return {int(k): bytes(v) for k, v in data.items()}


def median_ms(action, runs=30):
    times = []
    for _ in range(runs):
        started = time.monotonic()
        action()
        times.append((time.monotonic() - started) * 1000)
    return sorted(times)[len(times) // 2]


def bench_remote_read(chrc):
    """A remote read of the board's 100-byte value through BlueZ (hci1's bluetoothd client, ATT
    over the virtual link, bluetoothd's server, the daemon's handler), against the floor of the
    same warm client: a Properties.Get that bluetoothd answers itself. Reported, never failed."""
    read = median_ms(lambda: call(chrc.ReadValue, empty_options()))
    small, _ = remote(FILE_NOTIFY)
    one = median_ms(lambda: call(small.ReadValue, empty_options()))
    floor = median_ms(lambda: prop(D1, DEVICE, 'Connected'))
    log('bench: remote ReadValue of 100 bytes %.2f ms, of 1 byte %.2f ms (medians of 30), floor '
        '(warm Properties.Get on bluetoothd) %.2f ms, ratio %.1f and %.1f' %
        (read, one, floor, read / floor if floor else 0, one / floor if floor else 0))


def t_gatt_file(mark):
    """hci1 finds the board by the file's service UUID and manufacturer data, sees an
    advertise-set change, reads a 100-byte value whole, writes 20 bytes (the event names hci1),
    gets a 40-byte notify-send, and is refused an encrypt-read value until it has bonded."""
    for adapter, address in ((HCI1, A0), (HCI0, A1)):
        remove_device(adapter, address)
    mark = start_file_board()
    command('success', 'power', 'on')
    command('success', 'gatt-service')
    scanner = proxy(HCI1, ADAPTER)
    call(scanner.SetDiscoveryFilter, dbus.Dictionary({'Transport': 'le'}, signature='sv'))
    call(scanner.StartDiscovery)
    try:
        wait(lambda: prop(HCI1, ADAPTER, 'Discovering'), 15, 'hci1 Discovering')
        pump(0.5)

        def advertised():
            return D1 in objects() and SENSOR_SERVICE in [str(u) for u in prop_or_none(D1, DEVICE, 'UUIDs') or []] \
                and manufacturer_data(D1).get(0xffff) == b'\x01\x02\x03'
        advertise_until_seen(advertised, 'hci1 seeing the service UUID and manufacturer data')
        status, _, result = api('advertise-set', 'manufacturer_data', '0xffff', '0x0a0b0c')
        check(status == 0, 'advertise-set: %r' % result)
        wait(lambda: manufacturer_data(D1).get(0xffff) == b'\x0a\x0b\x0c', 20,
             'hci1 seeing the advertise-set change')
    finally:
        call(scanner.StopDiscovery)
        call(scanner.SetDiscoveryFilter, empty_options())
    hci1_connect_le()

    long_chrc, _ = remote(FILE_LONG)
    value = bytes(call(long_chrc.ReadValue, empty_options()))
    check(value == LONG_VALUE, 'hci1 read %d bytes: %r' % (len(value), value))
    bench_remote_read(long_chrc)

    waiter = SkiffStream('wait', '-j', 'server-write', FILE_WRITE, 'local=false')
    written = bytes(range(0xa0, 0xb4))
    write_chrc, _ = remote(FILE_WRITE)
    call(write_chrc.WriteValue, dbus.ByteArray(written), empty_options())
    event = waiter.event()
    check(event.get('address') == A1 and event.get('value') == written.hex()
          and event.get('service') == SENSOR_SERVICE,
          'server-write event %r' % event)
    check(bytes(call(write_chrc.ReadValue, empty_options())) == written, 'written value not read back')

    chrc, path = subscribe(FILE_NOTIFY)
    HALYARD.wait(r'^charateristic\(%s\): start notify$' % FILE_NOTIFY, mark)
    sent = bytes(range(40))
    status, _, result = api('notify-send', FILE_NOTIFY, '0x' + sent.hex())
    check(status == 0, 'notify-send: %r' % result)
    wait(lambda: list(sent) in notified[path], 20, 'the 40-byte notification at hci1')
    call(chrc.StopNotify)

    secret, _ = remote(FILE_SECRET)
    check(not prop(D1, DEVICE, 'Paired'), 'hci1 bonded with the board already')
    set_prop(HCI0, ADAPTER, 'Pairable', dbus.Boolean(False))
    try:
        refused = None
        try:
            call(secret.ReadValue, empty_options(), timeout=60)
        except dbus.DBusException as error:
            refused = error.get_dbus_name()
        log('encrypt-read before bonding:', refused)
        check(refused is not None, 'hci1 read the encrypt-read value without a bond')
    finally:
        set_prop(HCI0, ADAPTER, 'Pairable', dbus.Boolean(True))
    hci1_connect_le()
    if not prop(D1, DEVICE, 'Paired'):
        call(proxy(D1, DEVICE).Pair, timeout=60)
        wait(lambda: prop(D1, DEVICE, 'Paired'), 20, 'hci1 bonded with the board')
    secret, _ = remote(FILE_SECRET)
    check(bytes(call(secret.ReadValue, empty_options(), timeout=60)) == b'secret',
          'encrypt-read value after bonding')


class GattScript:
    """A script answering the board's held requests, as a user's would: skiff -j watch
    server-read-request server-write-request, each read answered with `value`, each write of more
    than 4 bytes refused with invalid-length and the others accepted."""

    def __init__(self, value):
        self.value = value
        self.answered = 0
        self.ready = os.path.join(tempfile.gettempdir(), 'gatt-script-ready')
        if os.path.exists(self.ready):
            os.unlink(self.ready)
        self.process = subprocess.Popen(
            [ARGS.skiff, '-j', 'watch', '-r', self.ready, 'server-read-request', 'server-write-request'],
            stdout=subprocess.PIPE, text=True)
        self.thread = threading.Thread(target=self.answer, daemon=True)
        self.thread.start()
        wait(lambda: os.path.exists(self.ready), 20, 'the script\'s watch in place')

    def answer(self):
        for line in self.process.stdout:
            request = json.loads(line)
            if request['kind'] == 'server-read-request':
                words = [str(request['id']), '0x' + self.value.hex()]
            elif len(bytes.fromhex(request['value'])) > 4:
                words = [str(request['id']), 'reject', 'invalid-length']
            else:
                words = [str(request['id']), 'accept']
            done = subprocess.run([ARGS.skiff, 'gatt-reply'] + words, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True)
            if done.returncode != 0:
                log('gatt-reply', ' '.join(words), '->', done.returncode, done.stderr.strip())
            self.answered += 1

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def t_gatt_ask(mark):
    """On the GATT file's board: hci1 reads a characteristic whose reads a script answers, is
    refused a write the script rejects (the ATT error Invalid Attribute Value Length), gets
    value-set notifications, and value-set without a subscriber stores the value."""
    hci1_connect_le()
    script = GattScript(b'hi')
    try:
        asked, _ = remote(FILE_ASK)
        value = bytes(call(asked.ReadValue, empty_options()))
        check(value == b'hi', 'hci1 read %r from the script' % value)
        refused = None
        try:
            call(asked.WriteValue, dbus.ByteArray(b'\x01' * 5), empty_options())
        except dbus.DBusException as error:
            refused = '%s: %s' % (error.get_dbus_name(), error.get_dbus_message())
        log('a write the script refused, at hci1:', refused)
        check(refused is not None and ('0x0d' in refused.lower() or 'length' in refused.lower()),
              'the refused write reached hci1 as %r' % refused)
        call(asked.WriteValue, dbus.ByteArray(b'\x02'), empty_options())
        status, records, result = api('ble-service-read', FILE_ASK)
        check(status == 0 and records and records[0].get('value') == '02',
              'the accepted write stored: %r %r' % (records, result))
        # The added cost of a script's answer: a held read against a stored one of the same
        # size, both from hci1 through BlueZ. Reported, never failed.
        stored, _ = remote(FILE_NOTIFY)
        held = median_ms(lambda: call(asked.ReadValue, empty_options()), runs=15)
        plain = median_ms(lambda: call(stored.ReadValue, empty_options()), runs=15)
        log('bench: remote ReadValue answered by a script %.2f ms, stored %.2f ms (medians of 15): '
            '%.2f ms added' % (held, plain, held - plain))
    finally:
        script.stop()
    chrc, path = subscribe(FILE_NOTIFY)
    HALYARD.wait(r'^charateristic\(%s\): start notify$' % FILE_NOTIFY, mark)
    status, records, result = api('value-set', FILE_NOTIFY, '0x0a0b')
    check(status == 0 and records and records[0].get('sent') == 'notification',
          'value-set with a subscriber: %r %r' % (records, result))
    wait(lambda: [0x0a, 0x0b] in notified[path], 20, 'the value-set notification at hci1')
    call(chrc.StopNotify)
    HALYARD.wait(r'^charateristic\(%s\): stop notify$' % FILE_NOTIFY, mark)
    status, records, result = api('value-set', FILE_NOTIFY, '0x0c')
    check(status == 0 and records and records[0].get('sent') is None,
          'value-set without a subscriber: %r %r' % (records, result))
    check(bytes(call(chrc.ReadValue, empty_options())) == b'\x0c', 'the stored value-set value at hci1')


EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                        'docs', 'examples')
WIFI_SSID = 'f0e1d2c3-0000-4000-8000-00000000b001'
WIFI_PASSPHRASE = 'f0e1d2c3-0000-4000-8000-00000000b002'
WIFI_STATUS = 'f0e1d2c3-0000-4000-8000-00000000b003'


def t_wifi_provisioning(mark):
    """The Wi-Fi provisioning example end to end: its services on a board, its script answering,
    hci1 bonded (the SSID and passphrase are encrypt-write) writing them, refused an SSID over
    32 bytes, and notified of the status."""
    with open(os.path.join(EXAMPLES, 'wifi-provisioning.json')) as f:
        document = json.load(f)
    # The example's advertisement carries a 128-bit UUID and a name: over btvirt's 31 bytes.
    document['advertisement'] = {'local_name': 'b-17'}
    for adapter, address in ((HCI1, A0), (HCI0, A1)):
        remove_device(adapter, address)
    mark = start_file_board(document, 'halyard-wifi.log')
    command('success', 'power', 'on')
    command('success', 'gatt-service')
    scanner = proxy(HCI1, ADAPTER)
    call(scanner.SetDiscoveryFilter, dbus.Dictionary({'Transport': 'le'}, signature='sv'))
    call(scanner.StartDiscovery)
    try:
        wait(lambda: prop(HCI1, ADAPTER, 'Discovering'), 15, 'hci1 Discovering')
        pump(0.5)
        advertise_until_seen(lambda: D1 in objects(), 'hci1 seeing the provisioning board')
    finally:
        call(scanner.StopDiscovery)
        call(scanner.SetDiscoveryFilter, empty_options())
    hci1_connect_le()
    if not prop(D1, DEVICE, 'Paired'):
        call(proxy(D1, DEVICE).Pair, timeout=60)
        wait(lambda: prop(D1, DEVICE, 'Paired'), 20, 'hci1 bonded with the board')
    joined, ready = '/tmp/wifi-joined', '/tmp/wifi-script-ready'
    for leftover in (joined, ready):
        if os.path.exists(leftover):
            os.unlink(leftover)
    script = subprocess.Popen(
        [sys.executable, os.path.join(EXAMPLES, 'wifi-provisioning.py'), '--ready', ready,
         '--apply', 'printf "%%s|%%s" "$WIFI_SSID" "$WIFI_PASSPHRASE" > %s' % joined],
        env=dict(os.environ, SKIFF=ARGS.skiff), stderr=subprocess.DEVNULL)
    try:
        wait(lambda: os.path.exists(ready), 20, 'the example script\'s watch in place')
        status_chrc, status_path = subscribe(WIFI_STATUS)
        ssid, _ = remote(WIFI_SSID)
        passphrase, _ = remote(WIFI_PASSPHRASE)
        refused = None
        try:
            call(ssid.WriteValue, dbus.ByteArray(b'x' * 33), empty_options(), timeout=60)
        except dbus.DBusException as error:
            refused = '%s: %s' % (error.get_dbus_name(), error.get_dbus_message())
        log('an SSID of 33 bytes, at hci1:', refused)
        check(refused is not None and 'length' in refused.lower(),
              'the 33-byte SSID reached hci1 as %r' % refused)
        call(ssid.WriteValue, dbus.ByteArray(b'homenet'), empty_options(), timeout=60)
        call(passphrase.WriteValue, dbus.ByteArray(b'correct horse'), empty_options(), timeout=60)
        wait(lambda: list(b'connected') in notified[status_path], 30, 'the connected status at hci1')
        check(notified[status_path] == [list(b'ssid'), list(b'applying'), list(b'connected')],
              'statuses at hci1: %r' % notified[status_path])
        with open(joined) as f:
            got = f.read()
        check(got == 'homenet|correct horse', 'the apply command got %r' % got)
        call(status_chrc.StopNotify)
    finally:
        script.terminate()
        script.wait(10)


# ------------------------------------------------------------ MQTT bridge

class MqttRig:
    """Mosquitto, halyard-mqtt and a subscriber, all in the guest: the guest has no network
    (qemu -nic none), so no broker on the host is reachable. The subscriber writes every message
    to the shared folder (logs/mqtt-subscriber.log), where run.sh reads it again on the host."""
    PORT = 18830
    BOARD = 'guest'

    def __init__(self):
        bridge = os.path.join(os.path.dirname(os.path.abspath(ARGS.skiff)), 'halyard-mqtt')
        for program in (bridge, '/usr/sbin/mosquitto', '/usr/bin/mosquitto_sub', '/usr/bin/mosquitto_pub'):
            check(os.access(program, os.X_OK), 'no %s (scripts/install-deps.sh installs it)' % program)
        config = '/tmp/mqtt-rig.conf'
        with open(config, 'w') as f:
            f.write('listener %d 127.0.0.1\nallow_anonymous true\nuser root\n' % self.PORT)
        self.capture = os.path.join(LOGS, 'mqtt-subscriber.log')
        self.processes = []
        self.start(['/usr/sbin/mosquitto', '-c', config], 'mosquitto.log')
        wait(self.listening, 20, 'the broker listening')
        self.topics = 'halyard/%s/' % self.BOARD
        self.start(['/usr/bin/mosquitto_sub', '-h', '127.0.0.1', '-p', str(self.PORT), '-V', '5', '-q', '1',
                    '-F', '%t\t%D\t%p', '-t', self.topics + '#'], self.capture)
        self.start([bridge, '--broker', '127.0.0.1:%d' % self.PORT, '--board', self.BOARD], 'halyard-mqtt.log')

    def listening(self):
        try:
            socket.create_connection(('127.0.0.1', self.PORT), timeout=1).close()
            return True
        except OSError:
            return False

    def start(self, argv, log_name):
        log(' '.join(argv), '(in the background)')
        out = open(os.path.join(LOGS, log_name), 'w')
        self.processes.append((subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT), out))

    def messages(self):
        with open(self.capture, errors='replace') as f:
            return [line.rstrip('\n').split('\t', 2) for line in f if line.count('\t') >= 2]

    def wait_message(self, topic, condition, what, timeout=60):
        def found():
            for got_topic, correlation, payload in self.messages():
                if got_topic == self.topics + topic and condition(correlation, payload):
                    return payload
            return None
        return wait(found, timeout, what)

    def request(self, correlation, **request):
        run = run_program(['/usr/bin/mosquitto_pub', '-h', '127.0.0.1', '-p', str(self.PORT), '-V', '5', '-q', '1',
                           '-t', self.topics + 'cmd', '-m', json.dumps(request),
                           '-D', 'publish', 'correlation-data', correlation], 30)
        check(run.returncode == 0, 'mosquitto_pub: %s' % run.stderr)
        return json.loads(self.wait_message('reply/' + request['id'], lambda c, p: c == correlation,
                                            'the reply to %s' % request['id']))

    def stop(self):
        for process, out in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
            out.close()


def t_mqtt_bridge(mark):
    """Through halyard-mqtt and a broker: a ble-read of hci1's characteristic round trip with its
    correlation data, and a notification from hci1 as event/notify."""
    requires('notify')
    chrc = find_chrc(D0, PEER_CHRC)
    check(chrc, 'peer characteristic not on hci0')
    rig = MqttRig()
    try:
        rig.wait_message('status', lambda c, p: p == 'online', 'the bridge online')
        reads = peer_app.chrc.reads
        reply = rig.request('guest-1', id='g1', cmd='ble-read', args=[PEER_CHRC])
        log('mqtt reply', json.dumps(reply)[:300])
        check(reply['result']['status'] == 0, 'ble-read through the broker: %r' % reply)
        check([r['kind'] for r in reply['records']] == ['value'] and reply['records'][0]['uuid'] == PEER_CHRC,
              'records %r' % reply['records'])
        check(peer_app.chrc.reads > reads, 'the peer was not read')
        reply = rig.request('guest-2', id='g2', cmd='notify', args=[PEER_CHRC, 'on'], queue='peer')
        check(reply['result']['status'] == 0, 'notify on through the broker: %r' % reply)
        wait(lambda: peer_app.chrc.notifying, 15, 'StartNotify at the peer')
        peer_app.chrc.notify(b'\x00mq')
        event = json.loads(rig.wait_message('event/notify', lambda c, p: json.loads(p).get('value') == '006d71',
                                            'event/notify from hci1'))
        check(event['kind'] == 'notify' and event['address'] == A1 and event['uuid'] == PEER_CHRC,
              'event %r' % event)
        reply = rig.request('guest-3', id='g3', cmd='notify', args=[PEER_CHRC, 'off'], queue='peer')
        check(reply['result']['status'] == 0, 'notify off through the broker: %r' % reply)
        wait(lambda: not peer_app.chrc.notifying, 15, 'StopNotify at the peer')
    finally:
        rig.stop()



BOARD_PERSIST = 'f0e1d2c3-0000-4000-8000-00000000c001'   # read, write, persist
BOARD_FILE = {
    'adapter': {'powered': True, 'alias': 'dut', 'pairable': True},
    'peripheral': {'gatt': {
        'services': [{'uuid': '181a', 'characteristics': [
            {'uuid': BOARD_PERSIST, 'flags': ['read', 'write'], 'value': '0x01', 'persist': True}]}],
        'advertisement': {'local_name': 'b-17', 'service_uuids': ['181a']}},
        'advertising': True},
    'agent': {'capability': 'DisplayOnly', 'passkey': {'*': 123456}},
    'serial_port': {'server': True},
}


def start_board_file(log_name):
    """Ends the running halyard and starts one with the board file and a state directory of its
    own; returns once its start-up pass is logged, with the time the process started."""
    global HALYARD
    path, state = '/tmp/rig-board.json', '/tmp/rig-board-state'
    with open(path, 'w') as f:
        json.dump(BOARD_FILE, f)
    halyard = os.path.join(os.path.dirname(ARGS.skiff), 'halyard')
    run = run_program([halyard, '--check-board-file', path], 30)
    check(run.returncode == 0, '--check-board-file: %d %s %s' % (run.returncode, run.stdout, run.stderr))
    if 'process' in file_board:
        process = file_board.pop('process')
        process.kill()  # as a crash: no SIGTERM, nothing taken down
        process.wait()
    else:
        os.kill(ARGS.halyard_pid, signal.SIGKILL)
    if os.path.exists('/tmp/bt_demo'):
        os.unlink('/tmp/bt_demo')
    log_path = os.path.join(LOGS, log_name)
    out = open(log_path, 'w')
    started = time.monotonic()
    file_board['process'] = subprocess.Popen([halyard, '--board-file', path, '--state-dir', state],
                                             stdout=out, stderr=subprocess.STDOUT, cwd='/tmp')
    HALYARD = HalyardOutput(log_path)
    HALYARD.wait(r'^board: applied \(start\)', 0, timeout=30)
    return started


def board_items():
    status, records, result = api('board')
    check(status == 0, 'board: %r' % result)
    return {r['item']: r for r in records if r.get('kind') == 'board-item'}


def advertised_by_board():
    return D1 in objects() and SENSOR_SERVICE in [str(u) for u in prop_or_none(D1, DEVICE, 'UUIDs') or []]


def t_board_file(mark):
    """A board file with a service, advertising, a passkey policy and an SPP server: applied at
    start without a command; after kill -9 and a new start, and after bluetoothd restarted with
    AutoEnable off, the service and the advertisement are back and hci1 sees them; a persisted
    value reads back after the restart."""
    for adapter, address in ((HCI1, A0), (HCI0, A1)):
        remove_device(adapter, address)
    start_board_file('halyard-board.log')
    items = board_items()
    drift = {k: v for k, v in items.items() if v['state'] != 'ok'}
    check(not drift, 'board items not as declared: %r' % drift)
    check(prop(HCI0, ADAPTER, 'Powered'), 'hci0 not powered by the board file')
    status, _, result = api('value-set', BOARD_PERSIST, '0x2a')
    check(status == 0, 'value-set: %r' % result)
    pump(1.0)  # the values file is written by a thread of its own

    scanner = proxy(HCI1, ADAPTER)
    call(scanner.SetDiscoveryFilter, dbus.Dictionary({'Transport': 'le'}, signature='sv'))
    call(scanner.StartDiscovery)
    try:
        wait(lambda: prop(HCI1, ADAPTER, 'Discovering'), 15, 'hci1 Discovering')
        remove_device(HCI1, A0)
        started = start_board_file('halyard-board-2.log')
        wait(lambda: int(prop(HCI0, 'org.bluez.LEAdvertisingManager1', 'ActiveInstances')) >= 1, 10,
             'the advertisement registered again')
        registered = time.monotonic() - started
        wait(advertised_by_board, 20, 'hci1 seeing the board after the restart')
        seen = time.monotonic() - started
        log('board file: after kill -9 and a new start, advertisement registered in %.2f s, '
            'seen from hci1 in %.2f s' % (registered, seen))
        check(registered < 2.0, 'the advertisement took %.2f s to come back' % registered)
    finally:
        call(scanner.StopDiscovery)
        call(scanner.SetDiscoveryFilter, empty_options())
    status, records, result = api('ble-service-read', BOARD_PERSIST)
    check(status == 0 and records and records[0].get('value') == '2a',
          'persisted value after the restart: %r %r' % (records, result))
    # The peer reads the service over LE: served again, with the persisted value.
    hci1_connect_le()
    chrc, _ = remote(BOARD_PERSIST)
    value = bytes(call(chrc.ReadValue, empty_options()))
    check(value == b'\x2a', 'hci1 read %r from the persisted characteristic' % value)
    call(proxy(D1, DEVICE).Disconnect)

    # bluetoothd restarted with AutoEnable off, the controller switched off meanwhile: the new
    # bluetoothd leaves it off, and only the board file powers it again.
    bluetoothd_back = {}

    def power_off_while_down():
        run = run_program(['btmgmt', '--index', '0', 'power', 'off'], 30)
        log('btmgmt --index 0 power off:', run.stdout.strip().replace('\n', ' | '))
        bluetoothd_back['at'] = time.monotonic()
    restart_bluetoothd(while_down=power_off_while_down)
    wait(lambda: prop(HCI0, ADAPTER, 'Powered'), 10, 'hci0 powered again by the board file')
    wait(lambda: int(prop(HCI0, 'org.bluez.LEAdvertisingManager1', 'ActiveInstances')) >= 1, 10,
         'the advertisement registered with the new bluetoothd')
    back = time.monotonic() - bluetoothd_back['at']
    log('board file: bluetoothd restarted, hci0 powered and advertising again %.2f s after the restart' % back)
    check(back < 3.0, 'powered and advertising %.2f s after the restart' % back)
    HALYARD.wait(r'^board: applied \(.*\): .*adapter\.powered on', 0)
    items = board_items()
    drift = {k: v for k, v in items.items() if v['state'] != 'ok'}
    check(not drift, 'board items after the bluetoothd restart: %r' % drift)

STEPS = [
    ('power on', t_power, ensure_adapter('Powered', True)),
    ('discoverable on', t_discoverable, ensure_adapter('Discoverable', True)),
    ('pairable off/on', t_pairable, ensure_adapter('Pairable', True)),
    ('scan finds hci1 (BR/EDR)', t_scan, lambda: discover(HCI0, D0, 40)),
    ('pair', t_pair, ensure_paired),
    ('list-devices', t_list_devices, None),
    ('JSON: list-devices, pair again, show', t_api_list_devices, None),
    ('JSON: failures say why (unknown device 68, bad address 10)', t_api_failure_reasons, None),
    ('connect (BR/EDR, peer profile)', t_connect, None),
    ('disconnect (BR/EDR)', t_disconnect, ensure_disconnected(D0)),
    ('spp-server: hci1 finds the record and connects to channel 1', t_spp_server, None),
    ('spp-send test text to the server-side peer', t_spp_send_server, None),
    ('spp-disconnect (server side)', t_spp_disconnect_server, None),
    ('spp-serverstop removes the record', t_spp_serverstop, None),
    ('spp-connect to the Serial Port record of hci1', t_spp_connect, None),
    ('spp-send test text', t_spp_send_text, None),
    ('spp-send file arrives whole', t_spp_send_file, None),
    ('JSON: spp-send file and test text report their transfer', t_api_spp_send, None),
    ('spp-send progress on a terminal', t_api_spp_progress, None),
    ('spp-send refuses a directory', t_spp_send_not_a_file, None),
    ('skiff wait and watch -o take SPP data from hci1', t_wait_spp_data, None),
    ('spp-disconnect (client side)', t_spp_disconnect_client, None),
    ('remove', t_remove, lambda: remove_device(HCI0, A1)),
    ('LE peer set-up on hci1 (GATT application, BR/EDR off)', t_le_setup, None),
    ('scan finds hci1 (LE)', t_scan_le, ensure_le_peer_found),
    ('skiff wait advert shows hci1\'s manufacturer and service data', t_advert_data, None),
    ('skiff wait --decoded advert reads hci1\'s service data as the decoders do', t_advert_decoded, None),
    ('a scan filter by UUID hides hci1, one by its UUID finds it', t_scan_filter_uuid, ensure_le_peer_found),
    ('connect (LE) resolves the peer services', t_connect_le, ensure_le_connected),
    ('list-attributes', t_list_attributes, None),
    ('ble-read characteristic and descriptor', t_ble_read, None),
    ('ble-write', t_ble_write, None),
    ('JSON: list-attributes, hex ble-write, ble-read', t_api_gatt, None),
    ('two LE peers (hci1, hci2) connected at once, read in parallel', t_two_peers_parallel,
     ensure_le_connected),
    ('notify on/off', t_notify, None),
    ('JSON: a read is told as a read, a notification as notify', t_api_read_is_no_notification, None),
    ('skiff wait connected ends at once when connected', t_api_wait_current, None),
    ('skiff wait takes a notification from hci1', t_wait_notify, None),
    ('halyard-mqtt: a command round trip and a notification from hci1 through a broker', t_mqtt_bridge, None),
    ('keep: hci1 off 10 s and on, connected again and notifying', t_keep_reconnects, ensure_le_connected),
    ('disconnect (LE)', t_disconnect_le, ensure_disconnected(D0)),
    ('gatt-service', t_gatt_service, None),
    ('advertise on, seen from hci1', t_advertise_on, ensure_advertising),
    ('skiff wait sees hci1 connect (LE)', t_wait_connected, None),
    ('remote read/write from hci1', t_remote_access, None),
    ('ble-service-read', t_service_read, None),
    ('ble-service-write, read back from hci1', t_service_write, None),
    ('notify-send arrives at hci1', t_notify_send, None),
    ('indicate-send arrives at hci1', t_indicate_send, None),
    ('bluetoothd killed and restarted: advertisement, GATT and SPP record come back', t_bluetoothd_restart,
     None),
    ('advertise off, gone for hci1', t_advertise_off, None),
    ('gatt-service-unregister', t_gatt_service_unregister, None),
    ('a second halyard refuses to start and leaves the socket alone', t_second_halyard, None),
    ('a second halyard with --adapter hci1 drives hci1 and leaves hci0 alone', t_adapter_choice, None),
    ('halyard still running', t_halyard_alive, None),
    ('GATT file: scan by UUID and manufacturer data, advertise-set, long read, write, notify, '
     'encrypt-read after bonding', t_gatt_file, None),
    ('GATT file: a read answered by a script, a write it refuses, value-set notifications',
     t_gatt_ask, None),
    ('the Wi-Fi provisioning example end to end with a bonded hci1', t_wifi_provisioning, None),
    ('board file: applied at start, back after kill -9 and after bluetoothd restarts (AutoEnable off)',
     t_board_file, None),
]

for name, body, ensure in STEPS:
    step(name, body, ensure)

print()
for name, status in results:
    print('%-8s %s' % (status, name))
passed = sum(1 for _, s in results if s == 'passed')
failed = sum(1 for _, s in results if s == 'failed')
pending = sum(1 for _, s in results if s == 'pending')
log('scenario took %.1f s; %d pending' % (time.monotonic() - T0, pending))
if restart_times:
    log('re-registration times after the restart: %s' %
        ', '.join('%s %d ms' % item for item in restart_times.items()))
print('%d passed, %d failed' % (passed, failed), flush=True)
sys.exit(1 if failed else 0)
