"""Adapter and device commands and the device lookups, driven through the real skiff."""
import re

import pytest

ADAPTER = "/org/bluez/hci0"
ADDR1 = "AA:BB:CC:00:00:01"
ADDR2 = "AA:BB:CC:00:00:02"
ADDR3 = "AA:BB:CC:00:00:03"


def dev_path(address):
    return ADAPTER + "/dev_" + address.replace(":", "_")


def run(process, *words):
    """Runs one command through skiff. Returns (skiff's reply line, the lines the command body
    printed). The body's lines are those between the request's last argument line and the
    result code line; property-change lines printed meanwhile by the main loop are left out."""
    start = process.line_index()
    status, out = process.skiff(*words)
    assert status == 0, out
    process.wait_line(r"^\[result\]: ", start=start)
    lines = process.lines()[start:]
    first = max(i for i, line in enumerate(lines) if re.search(r"(data_len|^data |^func_name =|^argv\[)", line)) + 1
    last = max(i for i, line in enumerate(lines) if re.match(r"^error -?\d+$", line))
    body = [line for line in lines[first:last]
            if not re.match(r"^(changed property: |Connected$|Disconnected$|Device /|\*\* Message: |device_path|"
                            r"adapter_property_changed, |UUIDS: )", line)]
    reply = out.strip().splitlines()[-1]
    return reply, body


def reply_line(command, text):
    payload = "%s %s" % (command, text)
    return "[get %d bytes:] %s" % (len(payload) + 1, payload)


def daemon_calls(bluez, process, **filters):
    return [c for c in bluez.calls(**filters) if c.sender not in ("", None) and
            c.interface != "io.halyard.FakeBluez1"]


@pytest.fixture
def running(bluez, daemon):
    bluez.add_adapter("hci0")
    bluez.add_device(ADAPTER, ADDR1, alias="first")
    bluez.add_device(ADAPTER, ADDR2, alias="second", paired=True, connected=True)
    process = daemon()
    process.wait_line(r"^Controller ")
    process.wait_line(r"^Device %s second Paired: True Connected: True$" % ADDR2)
    bluez.clear_calls()
    return process


@pytest.mark.parametrize("words, body, code, call", [
    (("power", "on"), ["btctl_power"], "success", ("Set", "Powered", True)),
    (("power", "on", "off"), ["btctl_power"], "success", ("Set", "Powered", True)),
    (("power", "ON"), ["btctl_power", "wrong instruction!"], "unknown error", None),
    (("power",), ["parameter is needed"], "unknown error", None),
    (("discoverable", "on"), ["btctl_discoverable"], "success", ("Set", "Discoverable", True)),
    (("discoverable", "Off"), ["btctl_discoverable", "wrong instruction!"], "unknown error", None),
    (("discoverable",), ["parameter is needed"], "unknown error", None),
    (("pairable", "off"), ["btctl_pairable"], "success", ("Set", "Pairable", False)),
    (("pairable",), ["btctl_pairable", "parameter is needed"], "unknown error", None),
    (("pairable", "yes"), ["btctl_pairable", "wrong instruction!"], "unknown error", None),
    (("scan", "on"), ["btctl_scan"], "success", ("StartDiscovery",)),
    (("scan",), ["btctl_scan", "parameter is needed"], "unknown error", None),
    (("scan", "ON"), ["btctl_scan", "wrong instruction!"], "unknown error", None),
])
def test_switch_commands(running, bluez, words, body, code, call):
    reply, printed = run(running, *words)
    assert reply == reply_line(words[0], code)
    assert printed == body
    made = daemon_calls(bluez, running, path=ADAPTER)
    if call is None:
        assert made == []
    elif call[0] == "Set":
        assert [(c.method, c.interface, c.args) for c in made] == [
            ("Set", "org.freedesktop.DBus.Properties", ["org.bluez.Adapter1", call[1], call[2]])]
        assert bluez.value(ADAPTER, "org.bluez.Adapter1", call[1]) == call[2]
    else:
        assert [(c.method, c.interface) for c in made] == [(call[0], "org.bluez.Adapter1")]


def test_power_change_is_reported_by_the_main_loop(running):
    start = running.line_index()
    run(running, "power", "on")
    running.wait_line(r"^changed property: Powered, on$", start=start)


def test_set_refused_by_bluez(running, bluez):
    bluez.fail_next("Set", error="org.bluez.Error.Busy", message="Operation in progress")
    reply, printed = run(running, "power", "off")
    assert reply == reply_line("power", "unknown error")
    assert printed == ["btctl_power", "failed to set Powered on/off: GDBus.Error:org.bluez.Error.Busy: Operation in progress"]


def test_discovery_belongs_to_the_client_that_started_it(running, bluez):
    reply, printed = run(running, "scan", "off")
    assert reply == reply_line("scan", "unknown error")
    assert printed == ["btctl_scan", "failed to discovery: GDBus.Error:org.bluez.Error.Failed: No discovery started"]
    assert run(running, "scan", "on")[0] == reply_line("scan", "success")
    assert bluez.value(ADAPTER, "org.bluez.Adapter1", "Discovering") is True
    reply, printed = run(running, "scan", "on")
    assert printed == ["btctl_scan", "failed to discovery: GDBus.Error:org.bluez.Error.InProgress: Operation already in progress"]
    assert run(running, "scan", "off")[0] == reply_line("scan", "success")
    assert bluez.value(ADAPTER, "org.bluez.Adapter1", "Discovering") is False


def test_adapter_commands_before_the_adapter_is_known(bluez, daemon):
    bluez.add_adapter("hci0")
    bluez.stall_next("GetManagedObjects", seconds=3)
    process = daemon(subscribed=False)
    for words, body in [
        (("power", "on"), ["btctl_power", "failed to set Powered on/off: adapter not known yet"]),
        (("scan", "on"), ["btctl_scan", "failed to discovery: adapter not known yet"]),
        (("pairable", "on"), ["btctl_pairable", "failed to set Pairable on/off: adapter not known yet"]),
    ]:
        reply, printed = run(process, *words)
        assert reply == reply_line(words[0], "unknown error")
        assert printed == body
    assert [c.method for c in daemon_calls(bluez, process)] == ["GetManagedObjects"]
    process.wait_line(r"^Controller ", timeout=10)
    assert run(process, "power", "on")[0] == reply_line("power", "success")


@pytest.mark.parametrize("words, method, success", [
    (("pair", ADDR1), "Pair", "%s has been paired" % ADDR1),
    (("connect", ADDR1), "Connect", "%s has been connected" % ADDR1),
    # connect and disconnect share one body, and so its messages
    (("disconnect", ADDR2), "Disconnect", "%s has been connected" % ADDR2),
])
def test_device_commands(running, bluez, words, method, success):
    reply, printed = run(running, *words)
    assert reply == reply_line(words[0], "success")
    name = "btctl_pair" if words[0] == "pair" else "btctl_connect"
    assert printed == [name, success]
    calls = daemon_calls(bluez, running, path=dev_path(words[1]), interface="org.bluez.Device1")
    assert [c.method for c in calls] == [method]


def test_lookup_walks_the_list_in_order_and_stops_at_the_match(running, bluez):
    run(running, "pair", ADDR2)
    # pair reads the device's Paired and the adapter's Pairable too (for the bond), after the walk.
    gets = daemon_calls(bluez, running, method="Get")
    lookups = [(c.path, c.args) for c in gets if c.args[1] == "Address"]
    assert lookups == [
        (dev_path(ADDR1), ["org.bluez.Device1", "Address"]),
        (dev_path(ADDR2), ["org.bluez.Device1", "Address"])]
    assert [(c.path, c.args) for c in gets][:2] == lookups


@pytest.mark.parametrize("words, body", [
    (("pair", "AA:BB:CC:00:00:09"), ["failed to find device"]),
    (("pair", ADDR1.lower()), ["failed to find device"]),  # letter case counts
    (("pair",), ["illegal device address"]),
    (("remove", "AA:BB:CC:00:00:09"), ["failed to find device"]),
    (("remove",), ["illegal device address"]),
    (("connect", "nonsense"), ["failed to find device"]),
    (("disconnect",), ["illegal device address"]),
])
def test_device_commands_without_a_device(running, bluez, words, body):
    reply, printed = run(running, *words)
    assert reply == reply_line(words[0], "unknown error")
    assert printed == body
    changing = [c for c in daemon_calls(bluez, running) if c.method not in ("Get",)]
    assert changing == []


@pytest.mark.parametrize("words, body", [
    (("pair", ADDR2), ["btctl_pair", "failed to pair: GDBus.Error:org.bluez.Error.AlreadyExists: Already Exists"]),
    (("disconnect", ADDR1), ["btctl_connect", "failed to connect: GDBus.Error:org.bluez.Error.NotConnected: Not Connected"]),
])
def test_device_commands_refused_by_bluez(running, words, body):
    reply, printed = run(running, *words)
    assert reply == reply_line(words[0], "unknown error")
    assert printed == body


def test_a_device_that_cannot_be_asked_is_skipped_by_the_lookup(running, bluez):
    bluez.fail_properties(dev_path(ADDR1))
    reply, printed = run(running, "connect", ADDR2)
    assert reply == reply_line("connect", "success")
    assert printed == ["btctl_connect", "%s has been connected" % ADDR2]


def test_remove_leaves_the_list_to_the_removal_signal(running, bluez):
    reply, printed = run(running, "remove", ADDR1)
    assert reply == reply_line("remove", "success")
    assert printed == ["btctl_remove", "%s has been removed" % ADDR1]
    calls = daemon_calls(bluez, running, method="RemoveDevice")
    assert [(c.path, c.interface, c.args) for c in calls] == [
        (ADAPTER, "org.bluez.Adapter1", [dev_path(ADDR1)])]
    reply, printed = run(running, "list-devices")
    assert printed == ["Device %s second Paired: True Connected: True" % ADDR2]
    reply, printed = run(running, "remove", ADDR1)
    assert printed == ["failed to find device"]


def test_remove_refused_by_bluez(running, bluez):
    bluez.fail_next("RemoveDevice", error="org.bluez.Error.DoesNotExist", message="Does Not Exist")
    reply, printed = run(running, "remove", ADDR1)
    assert reply == reply_line("remove", "unknown error")
    assert printed == ["btctl_remove", "failed to remove device: GDBus.Error:org.bluez.Error.DoesNotExist: Does Not Exist"]


def test_list_devices(running, bluez):
    reply, printed = run(running, "list-devices")
    assert reply == reply_line("list-devices", "success")
    assert printed == ["Device %s first Paired: False Connected: False" % ADDR1,
                       "Device %s second Paired: True Connected: True" % ADDR2]
    assert [(c.path, c.args) for c in daemon_calls(bluez, running, method="GetAll")] == [
        (dev_path(ADDR1), ["org.bluez.Device1"]), (dev_path(ADDR2), ["org.bluez.Device1"])]


def test_list_devices_stops_at_a_failed_getall(running, bluez):
    bluez.add_device(ADAPTER, ADDR3, alias="third")
    running.wait_line(r"^Device %s third$" % ADDR3)
    bluez.fail_properties(dev_path(ADDR2))
    reply, printed = run(running, "list-devices")
    assert reply == reply_line("list-devices", "unknown error")
    assert printed == ["Device %s first Paired: False Connected: False" % ADDR1,
                       "wrong device information"]
    assert dev_path(ADDR3) not in [c.path for c in bluez.calls(method="GetAll")]


def test_list_devices_empty(bluez, daemon):
    bluez.add_adapter("hci0")
    process = daemon()
    process.wait_line(r"^Controller ")
    reply, printed = run(process, "list-devices")
    assert reply == reply_line("list-devices", "success")
    assert printed == []


def test_list_devices_shows_missing_texts_as_unknown(running, bluez):
    bluez.add_object(ADAPTER + "/dev_bare", {"org.bluez.Device1": {"Paired": True}})
    running.wait_line(r"^Device \(unknown\) \(unknown\)$")
    reply, printed = run(running, "list-devices")
    assert printed[-1] == "Device (unknown) (unknown) Paired: True Connected: False"


def test_a_held_path_stays_valid_after_removal(running, bluez):
    # The lookup hands out the path, then BlueZ removes the device while Pair waits.
    bluez.stall_next("Pair", seconds=0.5)
    start = running.line_index()
    import threading
    result = {}
    worker = threading.Thread(target=lambda: result.update(r=run(running, "pair", ADDR1)))
    worker.start()
    bluez.wait_calls("Pair")
    bluez.remove(dev_path(ADDR1))
    worker.join(10)
    reply, printed = result["r"]
    assert printed[0] == "btctl_pair"
    assert printed[1].startswith("failed to pair: ") or printed[1] == "%s has been paired" % ADDR1
    assert running.proc.poll() is None
    assert run(running, "list-devices")[1] == [
        "Device %s second Paired: True Connected: True" % ADDR2]
    del start
