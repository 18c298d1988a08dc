#!/usr/bin/python3
"""The pairing cases on two guests (pairing.sh), each with its own bluetoothd.

  pairing.py peer   the peer: an agent of its own, and requests from the board's scenario over
                    the control line (one JSON object per line each way)
  pairing.py board  the board: halyard with nothing else answering pairings; runs the cases and
                    closes with "pairing: N passed, N failed"

A pairing holds when the command succeeded, both sides report Paired and both stored a key:
Paired alone is not a bond.
"""
import argparse
import json
import os
import select
import signal
import subprocess
import sys
import termios
import threading
import time
import tty

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

ADAPTER = "/org/bluez/hci0"
ADAPTER_IFACE = "org.bluez.Adapter1"
DEVICE_IFACE = "org.bluez.Device1"
T0 = time.monotonic()
ROLE = "?"


def log(*words):
    print("[%6.1f] %s:" % (time.monotonic() - T0, ROLE), *words, flush=True)


class Line:
    """The control line: JSON objects, one per line, over a raw serial port."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        attributes = termios.tcgetattr(self.fd)
        attributes[2] &= ~termios.CRTSCTS
        attributes[2] |= termios.CLOCAL
        termios.tcsetattr(self.fd, termios.TCSANOW, attributes)
        self.buffer = b""

    def send(self, record):
        os.write(self.fd, json.dumps(record).encode() + b"\n")

    def receive(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            readable, _, _ = select.select([self.fd], [], [], left)
            if readable:
                self.buffer += os.read(self.fd, 4096)
        line, self.buffer = self.buffer.split(b"\n", 1)
        try:
            return json.loads(line)
        except ValueError:
            return {"garbled": line.decode(errors="replace")}


class Bluez:
    def __init__(self):
        dbus.mainloop.glib.threads_init()
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        self.bus = dbus.SystemBus()
        threading.Thread(target=GLib.MainLoop().run, daemon=True).start()

    def iface(self, path, interface):
        return dbus.Interface(self.bus.get_object("org.bluez", path, introspect=False), interface)

    def get(self, path, interface, name):
        return self.iface(path, "org.freedesktop.DBus.Properties").Get(interface, name)

    def set(self, path, interface, name, value):
        self.iface(path, "org.freedesktop.DBus.Properties").Set(interface, name, value, signature="ssv")

    def objects(self):
        return self.iface("/", "org.freedesktop.DBus.ObjectManager").GetManagedObjects()

    def device(self, address):
        return "%s/dev_%s" % (ADAPTER, address.replace(":", "_"))

    def state(self, address):
        """Paired and Bonded as BlueZ says, and whether a key is stored for the device."""
        path = self.device(address)
        if path not in self.objects():
            return {"known": False, "paired": False, "bonded": False, "key": False}
        me = str(self.get(ADAPTER, ADAPTER_IFACE, "Address"))
        try:
            with open("/var/lib/bluetooth/%s/%s/info" % (me, address)) as f:
                info = f.read()
        except OSError:
            info = ""
        sections = [line.strip("[]") for line in info.splitlines() if line.startswith("[")]
        # BR/EDR keeps a link key; LE a long-term key, under the role it was made in.
        keys = {"LinkKey", "LongTermKey", "PeripheralLongTermKey", "SlaveLongTermKey"}
        return {"known": True, "paired": bool(self.get(path, DEVICE_IFACE, "Paired")),
                "bonded": bool(self.get(path, DEVICE_IFACE, "Bonded")),
                "key": bool(keys & set(sections)), "sections": sections}


def wait_until(check, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = check()
            if value:
                return value
        except dbus.DBusException:
            pass
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.2)


# ----- the peer -----

class PeerAgent(dbus.service.Object):
    """Accepts everything and answers a PIN request with 1234; it confirms a moment late, as
    btvirt can deliver Authentication Complete to the wrong side when the board confirms last."""
    calls = []

    @dbus.service.method("org.bluez.Agent1", in_signature="", out_signature="")
    def Release(self):
        pass

    @dbus.service.method("org.bluez.Agent1", in_signature="o", out_signature="s")
    def RequestPinCode(self, device):
        self.calls.append("RequestPinCode")
        return "1234"

    @dbus.service.method("org.bluez.Agent1", in_signature="o", out_signature="u")
    def RequestPasskey(self, device):
        self.calls.append("RequestPasskey")
        return dbus.UInt32(0)

    @dbus.service.method("org.bluez.Agent1", in_signature="ou", out_signature="")
    def RequestConfirmation(self, device, passkey):
        self.calls.append("RequestConfirmation")
        time.sleep(1.5)

    @dbus.service.method("org.bluez.Agent1", in_signature="o", out_signature="")
    def RequestAuthorization(self, device):
        self.calls.append("RequestAuthorization")

    @dbus.service.method("org.bluez.Agent1", in_signature="os", out_signature="")
    def AuthorizeService(self, device, uuid):
        self.calls.append("AuthorizeService")

    @dbus.service.method("org.bluez.Agent1", in_signature="os", out_signature="")
    def DisplayPinCode(self, device, code):
        self.calls.append("DisplayPinCode")

    @dbus.service.method("org.bluez.Agent1", in_signature="ouq", out_signature="")
    def DisplayPasskey(self, device, passkey, entered):
        self.calls.append("DisplayPasskey")

    @dbus.service.method("org.bluez.Agent1", in_signature="", out_signature="")
    def Cancel(self):
        self.calls.append("Cancel")


def run_peer(options):
    bluez = Bluez()
    PeerAgent(bluez.bus, "/peer/agent")
    agents = bluez.iface("/org/bluez", "org.bluez.AgentManager1")
    line = Line(options.control)
    registered = False

    def setup(request):
        nonlocal registered
        bluez.set(ADAPTER, ADAPTER_IFACE, "Powered", dbus.Boolean(False))
        wait_until(lambda: not bluez.get(ADAPTER, ADAPTER_IFACE, "Powered"), 10, "powered off")
        # Simple Pairing is switched off only before it was ever on (btvirt keeps it over a reset).
        subprocess.run(["btmgmt", "--index", "0", "ssp", "on" if request["ssp"] else "off"],
                       capture_output=True, timeout=20)
        if request.get("le"):
            # An LE-only peer: a dual-mode one makes the board's Pair choose BR/EDR.
            subprocess.run(["btmgmt", "--index", "0", "bredr", "off"], capture_output=True, timeout=20)
        if registered:
            agents.UnregisterAgent(dbus.ObjectPath("/peer/agent"))
        agents.RegisterAgent(dbus.ObjectPath("/peer/agent"), request["capability"])
        agents.RequestDefaultAgent(dbus.ObjectPath("/peer/agent"))
        registered = True
        bluez.set(ADAPTER, ADAPTER_IFACE, "Alias", request["alias"])
        bluez.set(ADAPTER, ADAPTER_IFACE, "Powered", dbus.Boolean(True))
        wait_until(lambda: bluez.get(ADAPTER, ADAPTER_IFACE, "Powered"), 10, "powered on")
        bluez.set(ADAPTER, ADAPTER_IFACE, "Pairable", dbus.Boolean(True))
        # Over LE too: BlueZ's discovery passes over advertisers without a discoverable flag.
        bluez.set(ADAPTER, ADAPTER_IFACE, "Discoverable", dbus.Boolean(True))
        PeerAgent.calls.clear()
        return {"ok": True}

    def advertise(request):
        # btvirt reports an advertiser only when advertising or scanning is switched on.
        for word in ("off", "on"):
            subprocess.run(["btmgmt", "--index", "0", "advertising", word], capture_output=True, timeout=20)
        return {"ok": True}

    def pair(request):
        """The peer pairs with the board: discover it, then Pair."""
        path = bluez.device(request["address"])
        adapter = bluez.iface(ADAPTER, ADAPTER_IFACE)
        for attempt in range(4):
            adapter.StartDiscovery()
            try:
                wait_until(lambda: path in bluez.objects(), 15, "board discovered")
                break
            except TimeoutError:
                if attempt == 3:
                    raise
            finally:
                adapter.StopDiscovery()
        # Asynchronously: a blocking call holds back every other message of the connection, and
        # the peer's own agent is asked on it meanwhile.
        done, answer = threading.Event(), {}

        def paired():
            answer["ok"] = True
            done.set()

        def failed(e):
            answer.update(ok=False, error=e.get_dbus_name(), message=e.get_dbus_message())
            done.set()

        bluez.iface(path, DEVICE_IFACE).Pair(reply_handler=paired, error_handler=failed, timeout=60)
        if not done.wait(70):
            return {"ok": False, "error": "no answer to Pair"}
        return answer

    def remove(request):
        path = bluez.device(request["address"])
        if path in bluez.objects():
            bluez.iface(ADAPTER, ADAPTER_IFACE).RemoveDevice(dbus.ObjectPath(path))
        return {"ok": True}

    handlers = {
        "hello": lambda r: {"ok": True, "address": str(bluez.get(ADAPTER, ADAPTER_IFACE, "Address"))},
        "setup": setup,
        "advertise": advertise,
        "pair": pair,
        "remove": remove,
        "state": lambda r: dict(bluez.state(r["address"]), ok=True, agent=list(PeerAgent.calls)),
    }
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        request = line.receive(5)
        if request is None:
            continue
        command = request.get("cmd")
        if command == "quit":
            line.send({"ok": True})
            log("quit")
            return 0
        try:
            answer = handlers[command](request)
        except Exception as e:  # the board's case fails with the reason; the peer serves on
            answer = {"ok": False, "error": type(e).__name__, "message": str(e)}
        log(command, "->", json.dumps(answer))
        line.send(answer)
    return 1


# ----- the board -----

class Board:
    def __init__(self, options):
        self.options = options
        self.bluez = Bluez()
        self.line = Line(options.control)
        self.halyard = None
        self.halyard_log = None
        self.runs = 0
        self.passed = 0
        self.failed = 0

    def peer(self, cmd, timeout=90, **fields):
        self.line.send(dict(fields, cmd=cmd))
        answer = self.line.receive(timeout)
        if answer is None:
            raise TimeoutError("the peer did not answer %s" % cmd)
        return answer

    def hello(self):
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            self.line.send({"cmd": "hello"})
            answer = self.line.receive(2)
            if answer and answer.get("address"):
                # Anything the peer sent for earlier hellos is dropped with the pause.
                time.sleep(1)
                while self.line.receive(0.5):
                    pass
                return answer["address"]
        raise TimeoutError("no answer from the peer's guest")

    def skiff(self, *words, timeout=120):
        done = subprocess.run([self.options.skiff, *words], capture_output=True, text=True, timeout=timeout)
        log("skiff", *words, "->", done.returncode, done.stdout.strip()[-300:], done.stderr.strip()[-300:])
        return done

    def skiff_json(self, *words, timeout=120):
        done = self.skiff("-j", *words, timeout=timeout)
        records = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
        return done.returncode, records

    def start_halyard(self, policy):
        self.stop_halyard()
        self.runs += 1
        path = "/tmp/agent-%d.json" % self.runs
        with open(path, "w") as f:
            json.dump(policy, f)
        # The file is checked as a unit's ExecStartPre would: the policy printed, no code in it.
        checked = subprocess.run([self.options.halyard, "--check-agent-file", path], capture_output=True,
                                 text=True, timeout=30)
        log("halyard --check-agent-file ->", checked.returncode, checked.stdout.strip().splitlines()[-1:])
        check(checked.returncode == 0 and checked.stdout.endswith(path + ": ok\n") and not checked.stderr,
              "--check-agent-file: %d %s %s" % (checked.returncode, checked.stdout, checked.stderr))
        for code in list(policy.get("pin", {}).values()) + list(policy.get("passkey", {}).values()):
            check(str(code) not in checked.stdout, "--check-agent-file printed a code")
        self.halyard_log = os.path.join(self.options.logs, "halyard-%d.log" % self.runs)
        out = open(self.halyard_log, "w")
        self.halyard = subprocess.Popen([self.options.halyard, "--agent-file", path], stdout=out,
                                        stderr=subprocess.STDOUT, cwd="/tmp")
        wait_until(lambda: self.log_has("agent: registered "), 30, "halyard's agent registered")
        log("halyard %d with %s" % (self.runs, json.dumps(policy)))

    def stop_halyard(self):
        if self.halyard and self.halyard.poll() is None:
            self.halyard.send_signal(signal.SIGTERM)
            self.halyard.wait(20)

    def log_has(self, text):
        with open(self.halyard_log) as f:
            return text in f.read()

    def board_state(self, address):
        status, records = self.skiff_json("list-devices")
        for record in records:
            if record.get("kind") == "device" and record.get("address") == address:
                return record
        return {}

    def find(self, address):
        """Scans until the peer is listed (btvirt's inquiry takes some seconds under TCG)."""
        for _ in range(3):
            self.skiff_json("scan", "on", "--for", "10", timeout=60)
            if self.board_state(address):
                return
        raise AssertionError("the board did not find %s" % address)

    def forget(self, address, me):
        self.skiff("remove", address)
        self.peer("remove", address=me)

    def case(self, name, body):
        log("=== " + name)
        started = time.monotonic()
        try:
            body()
            self.passed += 1
            log("PASS %s (%.1f s)" % (name, time.monotonic() - started))
        except Exception as e:
            self.failed += 1
            log("FAIL %s: %s: %s" % (name, type(e).__name__, e))
            # The next case starts from no bond on either side.
            try:
                self.forget(self.peer_address, self.address)
            except Exception as cleanup:
                log("forgetting after the failure failed:", cleanup)


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def run_board(options):
    board = Board(options)
    peer = board.hello()
    me = str(board.bluez.get(ADAPTER, ADAPTER_IFACE, "Address"))
    board.peer_address, board.address = peer, me
    log("peer", peer, "board", me)

    def bonded_both(address):
        # A pairing the peer started reaches the board's record with BlueZ's PropertiesChanged,
        # which may come after the peer's own call has returned.
        deadline = time.monotonic() + 10
        while True:
            state = board.board_state(address)
            if (state.get("paired") and state.get("bonded")) or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        check(state.get("paired") and state.get("bonded"), "the board holds no bond: %s" % state)
        # bluetoothd writes its storage a moment after it reports the bond.
        deadline = time.monotonic() + 10
        while True:
            theirs = board.peer("state", address=me)
            if (theirs.get("paired") and theirs.get("key")) or time.monotonic() > deadline:
                break
            time.sleep(1)
        check(theirs.get("paired") and theirs.get("key"), "the peer holds no key: %s" % theirs)
        return theirs

    def board_pairs(policy, peer_setup, expect_agent_line, code=None):
        board.start_halyard(policy)
        check(board.peer("setup", **peer_setup).get("ok"), "peer set-up")
        board.skiff("power", "on")
        board.find(peer)
        words = ["pair", peer] + ([code] if code else [])
        status, records = board.skiff_json(*words, timeout=200)
        check(status == 0, "pair: %s" % records)
        check(board.log_has(expect_agent_line), "no '%s' in halyard's log" % expect_agent_line)
        return bonded_both(peer)

    def legacy_pin():
        theirs = board_pairs({"pin": {"pair-peer*": "1234"}},
                             {"ssp": False, "capability": "KeyboardDisplay", "alias": "pair-peer"},
                             "agent: RequestPinCode for %s: accepted (pin of the policy)" % peer)
        check("RequestPinCode" in theirs["agent"], "the peer was not asked for a PIN: %s" % theirs)
        check(not board.log_has("1234"), "the PIN is in halyard's log")
        board.forget(peer, me)

    def comparison_by_policy():
        board_pairs({"capability": "DisplayYesNo", "confirm": "accept"},
                    {"ssp": True, "capability": "DisplayYesNo", "alias": "pair-peer"},
                    "agent: RequestConfirmation for %s: accepted (confirm)" % peer)
        board.forget(peer, me)

    def comparison_by_reply():
        board.start_halyard({"capability": "DisplayYesNo"})
        check(board.peer("setup", ssp=True, capability="DisplayYesNo", alias="pair-peer").get("ok"), "peer set-up")
        board.skiff("power", "on")
        board.find(peer)
        ready = "/tmp/agent-ready"
        if os.path.exists(ready):
            os.unlink(ready)
        waiting = subprocess.Popen([options.skiff, "-j", "wait", "-t", "120", "-r", ready, "agent-request",
                                    "method=RequestConfirmation"], stdout=subprocess.PIPE, text=True)
        wait_until(lambda: os.path.exists(ready), 20, "wait subscribed")
        pairing = subprocess.Popen([options.skiff, "-j", "pair", peer], stdout=subprocess.PIPE, text=True)
        request = json.loads(waiting.communicate(timeout=120)[0])
        log("agent-request", json.dumps(request))
        check(request["address"] == peer and isinstance(request["passkey"], int), "request %s" % request)
        done = board.skiff("agent-reply", str(request["id"]), "accept")
        check(done.returncode == 0, "agent-reply")
        out = pairing.communicate(timeout=200)[0]
        check(pairing.returncode == 0, "pair: %s" % out)
        bonded_both(peer)
        board.forget(peer, me)

    def unanswered_expires():
        board.start_halyard({"capability": "DisplayYesNo", "ask_timeout": 5})
        check(board.peer("setup", ssp=True, capability="DisplayYesNo", alias="pair-peer").get("ok"), "peer set-up")
        board.skiff("power", "on")
        board.find(peer)
        ready = "/tmp/agent-ready"
        if os.path.exists(ready):
            os.unlink(ready)
        waiting = subprocess.Popen([options.skiff, "-j", "wait", "-t", "120", "-r", ready,
                                    "agent-request-expired"], stdout=subprocess.PIPE, text=True)
        wait_until(lambda: os.path.exists(ready), 20, "wait subscribed")
        status, records = board.skiff_json("pair", peer, timeout=200)
        expired = json.loads(waiting.communicate(timeout=60)[0])
        check(expired["address"] == peer, "expired %s" % expired)
        check(status != 0, "pair succeeded: %s" % records)
        result = records[-1] if records else {}
        log("pair failed with", json.dumps(result.get("error")))
        check(not board.board_state(peer).get("paired"), "paired after all")
        board.forget(peer, me)

    def peer_pairs(pairable):
        """The board shows a code (DisplayYesNo) so that the kernel asks its agent: with
        NoInputNoOutput it accepts a peer's Just Works itself, and btvirt never asks the board's
        host for its capabilities, where the kernel would refuse a bonding while not pairable."""
        def body():
            board.start_halyard({"capability": "DisplayYesNo", "confirm": "accept"})
            check(board.peer("setup", ssp=True, capability="DisplayYesNo", alias="pair-peer").get("ok"),
                  "peer set-up")
            board.skiff("power", "on")
            board.skiff("pairable", "on" if pairable else "off")
            board.skiff("discoverable", "on")
            answer = board.peer("pair", timeout=150, address=me)
            if pairable:
                check(answer.get("ok"), "the peer's pairing failed: %s" % answer)
                check(board.log_has("agent: RequestConfirmation for %s: accepted (confirm)" % peer),
                      "halyard's agent did not accept")
                wait_until(lambda: board.board_state(peer).get("bonded"), 20, "bonded on the board")
                bonded_both(peer)
                wait_until(lambda: board.board_state(peer).get("trusted"), 20, "trusted after the pairing")
            else:
                check(not answer.get("ok"), "the peer paired while pairable was off: %s" % answer)
                check(board.log_has("agent: RequestConfirmation for %s: rejected (a peer's pairing while the "
                                    "adapter is not pairable)" % peer), "halyard's agent did not refuse")
                state = board.board_state(peer)
                check(not state.get("bonded"), "a bond while pairable was off: %s" % state)
                theirs = board.peer("state", address=me)
                check(not theirs.get("key"), "the peer stored a key: %s" % theirs)
            board.skiff("discoverable", "off")
            board.forget(peer, me)
        return body

    def le_board_pairs():
        board.start_halyard({})
        check(board.peer("setup", le=True, ssp=True, capability="NoInputNoOutput", alias="pair-le").get("ok"),
              "peer set-up")
        board.skiff("power", "on")
        for _ in range(4):
            scan = subprocess.Popen([options.skiff, "-j", "scan", "on", "--for", "12"], stdout=subprocess.DEVNULL)
            time.sleep(3)
            board.peer("advertise")
            scan.wait(60)
            if board.board_state(peer):
                break
        check(board.board_state(peer), "the board did not find the LE peer")
        status, records = board.skiff_json("pair", peer, timeout=200)
        check(status == 0, "pair: %s" % records)
        # With a NoInputNoOutput agent registered bluetoothd confirms Just Works itself; with no
        # agent at all it refused ("No agent available for request type 2").
        check(board.log_has("agent: registered /io/halyard/agent as the default agent (NoInputNoOutput)"),
              "halyard's agent is not the default agent")
        theirs = bonded_both(peer)
        log("peer's agent:", theirs["agent"])
        board.forget(peer, me)

    def le_peer_pairs():
        board.start_halyard({})
        check(board.peer("setup", le=True, ssp=True, capability="DisplayYesNo", alias="pair-le").get("ok"),
              "peer set-up")
        board.skiff("power", "on")
        board.skiff("pairable", "on")
        board.skiff("discoverable", "on")
        # btvirt reports an advertiser only when advertising or scanning is switched on: the
        # advertisement goes off and on while the peer scans.
        stop = threading.Event()

        def readvertise():
            for _ in range(6):
                if stop.wait(3):
                    return
                board.skiff("advertise", "off")
                board.skiff("advertise", "on")

        toggling = threading.Thread(target=readvertise)
        toggling.start()
        try:
            answer = board.peer("pair", timeout=150, address=me)
        finally:
            stop.set()
            toggling.join()
        check(answer.get("ok"), "the phone-like peer's pairing failed: %s" % answer)
        check(board.log_has("agent: RequestAuthorization for %s: accepted (just_works: the adapter is pairable)"
                            % peer), "halyard's agent was not asked to confirm the peer's Just Works")
        wait_until(lambda: board.board_state(peer).get("bonded"), 20, "bonded on the board")
        bonded_both(peer)
        board.skiff("advertise", "off")
        board.skiff("discoverable", "off")
        board.skiff("pairable", "off")
        board.forget(peer, me)

    # The legacy PIN case first: Simple Pairing must never have been on for the peer.
    board.case("the board pairs a peer without Simple Pairing using the policy's PIN", legacy_pin)
    board.case("the board pairs with numeric comparison accepted by the policy", comparison_by_policy)
    board.case("the board pairs with numeric comparison accepted by agent-reply", comparison_by_reply)
    board.case("a pairing left unanswered expires", unanswered_expires)
    board.case("a peer pairs with the board while pairable is on", peer_pairs(True))
    board.case("a peer is refused while pairable is off", peer_pairs(False))
    # LE last: the peer stays LE-only from here on.
    board.case("the board pairs an LE peer (Secure Connections, Just Works)", le_board_pairs)
    board.case("a phone-like peer (DisplayYesNo) pairs with the board over LE", le_peer_pairs)
    board.stop_halyard()
    try:
        board.peer("quit", timeout=10)
    except TimeoutError:
        pass
    print("pairing: %d passed, %d failed" % (board.passed, board.failed), flush=True)
    return 0 if board.failed == 0 else 1


def main():
    global ROLE
    parser = argparse.ArgumentParser()
    parser.add_argument("role", choices=("peer", "board"))
    parser.add_argument("--skiff")
    parser.add_argument("--halyard")
    parser.add_argument("--logs")
    parser.add_argument("--control")
    options = parser.parse_args()
    ROLE = options.role
    return run_peer(options) if ROLE == "peer" else run_board(options)


if __name__ == "__main__":
    status = main()
    # Straight out: dbus-python's loop thread can crash the interpreter's own shutdown.
    sys.stdout.flush()
    os._exit(status)
