"""The daemon's own GATT application and LE advertisement, driven through skiff and a remote
client played by the simulated BlueZ."""
import os
import re
import threading
import time

import pytest
from gi.repository import Gio, GLib

import harness

CHAR = "org.bluez.GattCharacteristic1"
DESC = "org.bluez.GattDescriptor1"
ALERT = "00002a06-0000-1000-8000-00805f9b34fb"
ALERT_DESC = "8260c653-1a54-426b-9e36-e84c238bc669"
LEVEL = "00002afa-0000-1000-8000-00805f9b34fb"
LEVEL_DESC = "00000000-1a54-426b-9e36-e84c238bc669"
SERVICE_UUID = "00001802-0000-1000-8000-00805f9b34fb"

SERVICE = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF/service1"
C1 = SERVICE + "/characteristic1"
D1 = C1 + "/descriptor1"
C2 = SERVICE + "/characteristic2"
D2 = C2 + "/descriptor1"
TREE = [SERVICE, C1, D1, C2, D2]
REMOTE = "/org/bluez/hci0/dev_11_22_33_44_55_66"

SERVER_ERROR = "bluetooth service connected failed"


@pytest.fixture
def halyard(bluez, daemon):
    bluez.add_adapter("hci0", Address="AA:BB:CC:DD:EE:FF", Alias="board-alias")
    process = daemon()
    process.wait_line(r"^Controller ")
    process.unique_name = re.match(r"service unique name: (\S+)",
                                   process.wait_line(r"^service unique name: ")).group(1)
    return process


@pytest.fixture
def served(bluez, halyard):
    assert reply(halyard, "gatt-service") == "gatt-service success"
    return halyard


def reply(process, *words):
    status, out = process.skiff(*words)
    assert status == 0, out
    return re.search(r"\[get \d+ bytes:\] (.*)\x00?$", out.strip()).group(1).rstrip("\x00")


def run(process, *words):
    """Runs a command; returns (result text, the daemon's lines up to its result line)."""
    start = process.line_index()
    result = reply(process, *words)
    process.wait_line(r"^\[result\]: ", start=start)
    lines = process.lines()[start:]
    end = next(i for i, line in enumerate(lines) if line.startswith("[result]: "))
    return result.split(" ", 1)[1], lines[:end]


def own_signals(bluez, process, member, expect=0, timeout=5.0):
    """The daemon's signals that the fake recorded, waiting until at least `expect` arrived."""
    deadline = time.monotonic() + timeout
    while True:
        found = [s for s in bluez.signals(member) if s[0] == process.unique_name]
        if len(found) >= expect or time.monotonic() > deadline:
            return found
        time.sleep(0.02)


def remote_ok(bluez, path, method, args=(), interface=CHAR):
    error, message, values = bluez.remote_call(path, interface, method, args)
    assert error == "", (error, message)
    return values


def value_of(bluez, path, interface=CHAR):
    return bytes(remote_ok(bluez, path, "ReadValue", [bluez.read_options(REMOTE)], interface)[0])


def managed_objects(bluez):
    return remote_ok(bluez, "/", "GetManagedObjects", interface="org.freedesktop.DBus.ObjectManager")[0]


def third_party_error(bus, dest, path, iface, method, args=None):
    try:
        bus.call(dest, path, iface, method, args)
    except GLib.Error as error:
        return Gio.DBusError.get_remote_error(error)
    return None


# ----- the object model and registration -----

def test_gatt_service_exports_announces_then_registers(bluez, served):
    added = own_signals(bluez, served, "InterfacesAdded", expect=5)
    assert [s[1] for s in added] == ["/"] * 5
    assert [s[4][0] for s in added] == TREE
    payloads = [s[4][1] for s in added]
    assert payloads[0] == {"org.bluez.GattService1": {
        "UUID": SERVICE_UUID, "Primary": True, "Characteristics": []}}
    assert payloads[1] == {CHAR: {"UUID": ALERT, "Service": SERVICE,
                                  "Flags": ["read", "write", "indicate"], "Descriptors": []}}
    assert payloads[2] == {DESC: {"UUID": ALERT_DESC, "Characteristic": C1,
                                  "Flags": ["read", "write"]}}
    assert payloads[3][CHAR]["Flags"] == ["read", "write", "notify"]
    assert payloads[4] == {DESC: {"UUID": LEVEL_DESC, "Characteristic": C2,
                                  "Flags": ["read", "write"]}}

    register = bluez.calls(method="RegisterApplication")
    assert [(c.sender, c.path, c.args) for c in register] == [
        (served.unique_name, "/org/bluez/hci0", ["/", {}])]
    # The fake read the tree back while the command waited, and accepted it.
    (app,) = bluez.applications()
    assert app[0] == served.unique_name and app[2] == "/"
    assert list(app[3]) == TREE


def test_get_managed_objects_order_flags_and_notifying(bluez, served):
    remote_ok(bluez, C2, "StartNotify")
    objects = managed_objects(bluez)
    assert list(objects) == TREE
    assert objects[SERVICE] == {"org.bluez.GattService1": {
        "UUID": SERVICE_UUID, "Primary": True, "Characteristics": [C1, C2]}}
    assert objects[C1] == {CHAR: {"UUID": ALERT, "Service": SERVICE, "Value": [0],
                                  "Flags": ["read", "write", "indicate"], "Notifying": False,
                                  "Descriptors": [D1]}}
    # Subscribed, yet reported as not notifying.
    assert objects[C2][CHAR]["Notifying"] is False
    assert objects[C2][CHAR]["Flags"] == ["read", "write", "notify"]
    assert objects[D2] == {DESC: {"UUID": LEVEL_DESC, "Value": [0], "Flags": ["read", "write"],
                                  "Characteristic": C2}}


def test_second_gatt_service_is_refused_and_changes_nothing(bluez, served):
    result, lines = run(served, "gatt-service")
    assert result == SERVER_ERROR
    assert any(l.startswith("failed to register object manager: ") for l in lines)
    assert lines[-2:] == ["failed to register", "error 2"]
    assert len(own_signals(bluez, served, "InterfacesAdded")) == 5
    assert len(bluez.calls(method="RegisterApplication")) == 1
    assert list(managed_objects(bluez)) == TREE


def test_unregister_with_nothing_exported(bluez, halyard):
    result, lines = run(halyard, "gatt-service-unregister")
    assert result == SERVER_ERROR
    assert "failed to unregister object manager" in lines
    assert bluez.calls(method="UnregisterApplication") == []


def test_register_unregister_register_gives_same_paths(bluez, served):
    assert run(served, "gatt-service-unregister")[0] == "success"
    assert [c.args for c in bluez.calls(method="UnregisterApplication")] == [["/"]]
    assert bluez.applications() == []
    error, _, _ = bluez.remote_call(C1, CHAR, "ReadValue", [bluez.read_options(REMOTE)],
                                    dest=served.unique_name)
    assert error.startswith("org.freedesktop.DBus.Error.Unknown")
    assert run(served, "gatt-service")[0] == "success"
    assert [s[4][0] for s in own_signals(bluez, served, "InterfacesAdded", expect=10)] == TREE * 2
    assert list(bluez.applications()[0][3]) == TREE


def test_adapter_at_another_path(bluez, daemon):
    bluez.add_adapter("hci1", Address="00:11:22:33:44:55")
    process = daemon()
    process.wait_line(r"^Controller ")
    assert reply(process, "gatt-service") == "gatt-service success"
    (app,) = bluez.applications()
    assert app[1] == "/org/bluez/hci1"
    assert list(app[3])[0] == "/org/bluez/hci1/dev_00_11_22_33_44_55/service1"
    # The advertising manager is the adapter's, wherever it is.
    assert reply(process, "advertise", "on") == "advertise success"
    assert [a[1] for a in bluez.advertisements()] == ["/org/bluez/hci1"]
    assert reply(process, "advertise", "off") == "advertise success"
    assert [c.path for c in bluez.calls(method="UnregisterAdvertisement")] == ["/org/bluez/hci1"]


# ----- the handlers -----

def test_remote_writes_keep_one_byte_and_print_per_kind(bluez, served):
    start = served.line_index()
    remote_ok(bluez, C1, "WriteValue", [GLib.Variant("ay", b"\x01\x02"), bluez.read_options(REMOTE)])
    served.wait_line(r"^value: 0x01$", start=start)
    lines = served.lines()[start:]
    i = lines.index("charateristic(%s): write value" % ALERT)
    assert lines[i:i + 4] == ["charateristic(%s): write value" % ALERT, "from: " + REMOTE,
                              "value: 0x01", ""]
    assert value_of(bluez, C1) == b"\x01"

    start = served.line_index()
    remote_ok(bluez, D2, "WriteValue", [GLib.Variant("ay", b"\x41\x42"), bluez.read_options(REMOTE)],
              interface=DESC)
    served.wait_line(r"^value: 0x41 $", start=start)
    lines = served.lines()[start:]
    i = lines.index("descriptor(%s): write value" % LEVEL_DESC)
    assert lines[i:i + 3] == ["descriptor(%s): write value" % LEVEL_DESC, "from: " + REMOTE,
                              "value: 0x41 "]
    read_from = served.line_index()
    assert value_of(bluez, D2, DESC) == b"\x41"
    # The read's own printing may still be on its way: let it land before the next step.
    served.wait_line(r"^descriptor\(%s\): read value$" % LEVEL_DESC, start=read_from)
    served.wait_line(r"^value: 0x41 $", start=read_from)

    # Empty writes change nothing; without a "device" option there is no "from:" line.
    start = served.line_index()
    remote_ok(bluez, C1, "WriteValue", [GLib.Variant("ay", b""), GLib.Variant("a{sv}", {})])
    remote_ok(bluez, D2, "WriteValue", [GLib.Variant("ay", b""), GLib.Variant("a{sv}", {})],
              interface=DESC)
    assert value_of(bluez, C1) == b"\x01" and value_of(bluez, D2, DESC) == b"\x41"
    served.wait_line(r"^descriptor\(%s\): read value$" % LEVEL_DESC, start=start)
    lines = served.lines()[start:]
    assert [l for l in lines if l.startswith("value: ")][:2] == ["value: ", "value: "]
    assert not [l for l in lines if l.startswith("from: ")]


def test_reads_answer_one_byte_whatever_the_offset(bluez, served):
    values = remote_ok(bluez, C2, "ReadValue", [bluez.read_options(REMOTE, offset=5)])
    assert bytes(values[0]) == b"\x00"
    served.wait_line(r"^charateristic\(%s\): read value$" % LEVEL)
    served.wait_line(r"^value: 0x00 $")


def test_start_and_stop_notify_emit_notifying(bluez, served):
    for method in ("StartNotify", "StartNotify", "StopNotify"):
        remote_ok(bluez, C2, method)
    changed = [s for s in own_signals(bluez, served, "PropertiesChanged", expect=3) if s[1] == C2]
    assert [s[4] for s in changed] == [[CHAR, {"Notifying": True}, []]] * 2 + \
        [[CHAR, {"Notifying": False}, []]]
    served.wait_line(r"^charateristic\(%s\): stop notify$" % LEVEL)


def test_unserved_calls_are_answered(bluez, served):
    # IndicateConfirm and the advertisement's GetManagedObjects have nothing to return.
    remote_ok(bluez, C1, "IndicateConfirm", [GLib.Variant("s", "11:22:33:44:55:66"),
                                              GLib.Variant("b", True)])
    for path, iface, method, args in [
            (C1, "org.freedesktop.DBus.Properties", "GetAll", [GLib.Variant("s", CHAR)]),
            (D1, "org.freedesktop.DBus.Properties", "Get", [GLib.Variant("s", DESC),
                                                            GLib.Variant("s", "UUID")]),
            (SERVICE, "org.freedesktop.DBus.Properties", "GetAll",
             [GLib.Variant("s", "org.bluez.GattService1")])]:
        error, _, _ = bluez.remote_call(path, iface, method, args, timeout=3)
        assert error.startswith("org.freedesktop.DBus.Error."), (path, method, error)
        assert error != "org.freedesktop.DBus.Error.NoReply"


def test_third_party_sender_is_refused(bus, bluez, served):
    remote_ok(bluez, C1, "WriteValue", [GLib.Variant("ay", b"\x07"), bluez.read_options(REMOTE)])
    assert reply(served, "advertise", "on") == "advertise success"
    denied = "org.freedesktop.DBus.Error.AccessDenied"
    name = served.unique_name
    for path, iface, method, args in [
            ("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", None),
            (C1, CHAR, "ReadValue", GLib.Variant("(a{sv})", ({},))),
            (C1, CHAR, "WriteValue", GLib.Variant("(aya{sv})", (b"\x09", {}))),
            (C2, CHAR, "StartNotify", None),
            (D1, DESC, "WriteValue", GLib.Variant("(aya{sv})", (b"\x09", {}))),
            (SERVICE, "org.freedesktop.DBus.Properties", "GetAll",
             GLib.Variant("(s)", ("org.bluez.GattService1",))),
            ("/org/bluez/advertising", "org.freedesktop.DBus.Properties", "GetAll",
             GLib.Variant("(s)", ("org.bluez.LEAdvertisement1",)))]:
        assert third_party_error(bus, name, path, iface, method, args) == denied, (path, method)
    assert value_of(bluez, C1) == b"\x07" and value_of(bluez, D1, DESC) == b"\x00"
    assert not [s for s in own_signals(bluez, served, "PropertiesChanged") if s[1] == C2]
    assert reply(served, "notify-send", LEVEL, "1").endswith(SERVER_ERROR)


def test_new_owner_of_org_bluez_is_followed(bus, bluez, served):
    """After BlueZ restarts under a new unique name, the old name is refused."""
    old = bluez.unique_name
    bluez.release_name()
    second = harness.FakeBluez(bus, wait=True)
    try:
        assert second.unique_name != old
        error, _, _ = bluez.remote_call(C1, CHAR, "ReadValue", [bluez.read_options(REMOTE)],
                                        dest=served.unique_name)
        assert error == "org.freedesktop.DBus.Error.AccessDenied"
        error, _, values = second.remote_call(C1, CHAR, "ReadValue",
                                              [second.read_options(REMOTE)],
                                              dest=served.unique_name)
        assert error == "" and bytes(values[0]) == b"\x00"
    finally:
        second.stop()


# ----- local attribute commands -----

@pytest.mark.parametrize("words, result, line", [
    (("ble-service-read", ALERT), "this gatt service not find", "failed to find path from uuid"),
    (("ble-service-write", ALERT, "5"), "this gatt service not find",
     "failed to find path from uuid"),
    (("notify-send", LEVEL, "5"), SERVER_ERROR, "failed to find characteristic"),
    (("indicate-send", ALERT, "5"), SERVER_ERROR, "failed to find characteristic"),
    (("notify-send", LEVEL), SERVER_ERROR, "parameters are needed"),
])
def test_local_commands_before_gatt_service(halyard, words, result, line):
    got, lines = run(halyard, *words)
    assert got == result and line in lines


def test_service_write_and_read_go_through_the_handlers(bluez, served):
    result, lines = run(served, "ble-service-write", ALERT, "5")
    assert result == "success"
    i = lines.index("charateristic(%s): write value" % ALERT)
    assert lines[i:i + 4] == ["charateristic(%s): write value" % ALERT, "from: /org/bluez/hci0",
                              "value: 0x35", ""]
    assert value_of(bluez, C1) == b"\x35"

    result, lines = run(served, "ble-service-read", ALERT_DESC)
    assert result == "success"
    i = lines.index("descriptor(%s): read value" % ALERT_DESC)
    assert lines[i + 1] == "value: 0x00 "

    # A missing value is refused before any write reaches the handler.
    result, lines = run(served, "ble-service-write", ALERT)
    assert result == "parameter invalid"
    assert not [l for l in lines if "write value" in l]
    assert value_of(bluez, C1) == b"\x35"


@pytest.mark.parametrize("words", [
    ("ble-service-read", ALERT.upper()),
    ("ble-service-read", SERVICE_UUID),
    ("ble-service-write", LEVEL.upper(), "1"),
])
def test_uuids_not_found(served, words):
    result, lines = run(served, *words)
    assert result == "this gatt service not find"
    assert "failed to find path from uuid" in lines


@pytest.mark.parametrize("words", [("notify-send", LEVEL.upper(), "1"),
                                   ("notify-send", LEVEL_DESC, "1")])
def test_notify_send_needs_a_characteristic(served, words):
    result, lines = run(served, *words)
    assert result == SERVER_ERROR and "failed to find characteristic" in lines


def test_notify_send_refused_before_subscription(bluez, served):
    result, lines = run(served, "notify-send", LEVEL, "5")
    assert result == SERVER_ERROR
    assert "Connected client is not at notifying status" in lines
    assert value_of(bluez, C2) == b"\x00"


@pytest.mark.parametrize("text, byte", [("5", 5), ("256", 0), ("-1", 255), ("300", 0x2c),
                                        ("abc", 0)])
def test_notify_send_after_subscription(bluez, served, text, byte):
    remote_ok(bluez, C2, "StartNotify")
    bluez.clear_signals()
    result, lines = run(served, "notify-send", LEVEL, text)
    assert result == "success"
    assert "send value: %d " % byte in lines
    assert lines[lines.index("send value: %d " % byte) + 1] == "GATT server sending notification"
    changed = own_signals(bluez, served, "PropertiesChanged", expect=1)
    assert [(s[1], s[4]) for s in changed] == [(C2, [CHAR, {"Value": [byte]}, []])]
    assert value_of(bluez, C2) == bytes([byte])


def test_indicate_send_on_notify_only_characteristic(bluez, served):
    remote_ok(bluez, C2, "StartNotify")
    result, lines = run(served, "indicate-send", LEVEL, "9")
    assert result == "success"
    i = lines.index("send value: 9 ")
    assert lines[i + 1:i + 3] == ["GATT server sending indication",
                                  "GATT server received confirmation"]
    assert [s[4][1] for s in own_signals(bluez, served, "PropertiesChanged", expect=2)][-1] == \
        {"Value": [9]}


# ----- the advertisement -----

def test_advertise_on_reads_name_and_type_then_off_twice(bluez, halyard):
    assert run(halyard, "advertise", "on")[0] == "success"
    (advert,) = bluez.advertisements()
    assert advert[0] == halyard.unique_name
    assert (advert[1], advert[2]) == ("/org/bluez/hci0", "/org/bluez/advertising")
    assert advert[3] == {"LocalName": "board-alias", "Type": "peripheral"}
    assert [c.args for c in bluez.calls(method="Get", path="/org/bluez/hci0")
            if c.sender == halyard.unique_name][-1] == ["org.bluez.Adapter1", "Alias"]

    assert run(halyard, "advertise", "off")[0] == "success"
    assert bluez.advertisements() == []
    assert [c.args for c in bluez.calls(method="UnregisterAdvertisement")] == [
        ["/org/bluez/advertising"]]

    # Off again: nothing is registered any more, and BlueZ is not asked a second time.
    result, lines = run(halyard, "advertise", "off")
    assert result == SERVER_ERROR
    assert lines[lines.index("argv[0] =off") + 1:] == ["there is no RegisterAdvertisement", "error 2"]
    assert len(bluez.calls(method="UnregisterAdvertisement")) == 1


def test_advertise_without_alias_reports_type_only(bluez, halyard):
    bluez.fail_properties("/org/bluez/hci0")
    result, lines = run(halyard, "advertise", "on")
    bluez.fail_properties("/org/bluez/hci0", error="")
    assert result == "success"
    assert any(l.startswith("failed to get local name: ") for l in lines)
    assert bluez.advertisements()[0][3] == {"Type": "peripheral"}


def test_advertise_on_twice_keeps_the_first(bluez, halyard):
    assert run(halyard, "advertise", "on")[0] == "success"
    result, lines = run(halyard, "advertise", "on")
    assert result == SERVER_ERROR
    assert any(l.startswith("failed to register advertise object: ") for l in lines)
    assert len(bluez.calls(method="RegisterAdvertisement")) == 1
    assert len(bluez.advertisements()) == 1
    assert run(halyard, "advertise", "off")[0] == "success"


@pytest.mark.parametrize("words, result, line", [
    (("advertise", "off"), SERVER_ERROR, "there is no RegisterAdvertisement"),
    (("advertise", "On"), "unknown error", "wrong instruction!"),
    (("advertise",), SERVER_ERROR, "intput status is NULL"),
])
def test_advertise_refusals(bluez, halyard, words, result, line):
    got, lines = run(halyard, *words)
    assert got == result and line in lines
    assert bluez.calls(method="RegisterAdvertisement") == []
    assert bluez.calls(method="UnregisterAdvertisement") == []


def test_advertise_refused_by_bluez_unexports(bus, bluez, halyard):
    bluez.fail_next("RegisterAdvertisement", "org.bluez.Error.Failed", "no slot")
    result, lines = run(halyard, "advertise", "on")
    assert result == SERVER_ERROR
    assert [l for l in lines if l.startswith("advertise register failed: ")
            and l.endswith("no slot")]
    assert third_party_error(bus, halyard.unique_name, "/org/bluez/advertising",
                             "org.freedesktop.DBus.Properties", "GetAll",
                             GLib.Variant("(s)", ("org.bluez.LEAdvertisement1",))
                             ).startswith("org.freedesktop.DBus.Error.Unknown")
    assert run(halyard, "advertise", "on")[0] == "success"


# ----- concurrency -----

# A few seconds in every run, so that the sanitizer build sees handlers racing the teardown;
# HALYARD_STRESS_SECONDS sets a longer run (the ThreadSanitizer step). However slow the build
# or the machine, the service comes and goes at least STRESS_CYCLES times under the calls.
STRESS_SECONDS = 3.0
STRESS_CYCLES = 11


@pytest.mark.stress
def test_remote_traffic_while_the_service_comes_and_goes(bus, bluez, halyard):
    seconds = float(os.environ.get("HALYARD_STRESS_SECONDS") or STRESS_SECONDS)
    deadline = time.monotonic() + seconds
    outcomes = {"answered": 0, "gone": 0}
    unexpected = []
    lock = threading.Lock()
    stop = threading.Event()

    def remote_client():
        # GDBus connections are thread-safe: the clients share the control connection.
        n = 0
        while not stop.is_set():
            n += 1
            path, iface = (C1, CHAR) if n % 2 else (D1, DESC)
            if n % 3:
                args = [bluez.read_options(REMOTE)]
                method = "ReadValue"
            else:
                args = [GLib.Variant("ay", bytes([n & 0xff, 2])), bluez.read_options(REMOTE)]
                method = "WriteValue"
            error, message, _ = bluez.remote_call(path, iface, method, args,
                                                   dest=halyard.unique_name, timeout=5)
            with lock:
                if error == "":
                    outcomes["answered"] += 1
                elif error.startswith("org.freedesktop.DBus.Error.Unknown") or \
                        error == "org.bluez.Error.Failed":
                    outcomes["gone"] += 1
                else:
                    unexpected.append((method, path, error, message))

    threads = [threading.Thread(target=remote_client) for i in range(3)]
    for thread in threads:
        thread.start()
    cycles = 0
    try:
        while time.monotonic() < deadline or cycles < STRESS_CYCLES:
            assert reply(halyard, "gatt-service") == "gatt-service success"
            reply(halyard, "ble-service-write", ALERT, "7")
            assert reply(halyard, "gatt-service-unregister") == "gatt-service-unregister success"
            cycles += 1
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    print("stress: %d service cycles, remote calls %r" % (cycles, outcomes))
    assert halyard.proc.poll() is None
    assert unexpected == []
    assert outcomes["answered"] > 0, (outcomes, cycles)
    report = [l for l in halyard.lines() if "Sanitizer" in l or "runtime error" in l]
    assert report == []
