"""The board: registrations that are in place already, the board file (--board-file) applied at
start, after BlueZ returns and on reload, and `skiff -j board`."""
import re
import signal
import time

import pytest

SERVER_ERROR = "bluetooth service connected failed"


def reply(process, *words):
    status, out = process.skiff(*words)
    assert status == 0, out
    return re.search(r"\[get \d+ bytes:\] (.*)$", out.strip()).group(1).rstrip("\x00")


@pytest.fixture
def powered(bluez, daemon):
    bluez.add_adapter("hci0", Powered=True, Alias="sensor")
    return daemon()


# ----- a registration in place already -----

@pytest.mark.parametrize("words, method", [
    (("gatt-service",), "RegisterApplication"),
    (("advertise", "on"), "RegisterAdvertisement"),
])
def test_a_second_registration_is_a_success_that_says_so(bluez, powered, words, method):
    status, _, result, err = powered.api_json(*words)
    assert status == 0 and "message" not in result, (result, err)
    bluez.clear_calls()
    status, records, result, err = powered.api_json(*words)
    assert (status, records, result["result"]) == (0, [], "success"), result
    assert err == '{"kind":"message","message":"already registered"}\n'
    assert bluez.calls(method=method) == []
    # The command socket keeps its refusal of a second one, and what is registered stays.
    assert reply(powered, *words) == words[0] + " " + SERVER_ERROR
    assert len(bluez.applications() if method == "RegisterApplication" else bluez.advertisements()) == 1


# ----- the board file -----

import json  # noqa: E402
import os  # noqa: E402
import shlex  # noqa: E402

import harness  # noqa: E402
from test_events import skiffs  # noqa: F401,E402 (a fixture)

ADAPTER = "/org/bluez/hci0"
ADAPTER1 = "org.bluez.Adapter1"
EXAMPLE = os.path.join(harness.REPO, "docs", "examples", "board.json")
KEPT = "AA:BB:CC:DD:EE:01"


def board_items(process):
    status, records, result, err = process.api_json("board")
    assert status == 0, (result, err)
    assert records[0]["kind"] == "board"
    return records[0], {r["item"]: r for r in records[1:]}


def start_with(daemon, board, path="/tmp/board.json", args=()):
    """The daemon with `board` (a dict) written into its private /tmp, or an existing path."""
    prepare = ""
    if isinstance(board, dict):
        prepare = "printf %%s %s > %s" % (shlex.quote(json.dumps(board)), path)
    else:
        path = board
    process = daemon(prepare=prepare, args=("--board-file", path, *args))
    process.wait_line(r"^board: applied \(start\)", timeout=10)
    return process


@pytest.fixture
def sensor(bluez, daemon):
    """The example board file on an adapter that is off, hidden and named otherwise."""
    bluez.add_adapter("hci0", Powered=False, Alias="factory-name", Class=0x240404)
    bluez.add_device(ADAPTER, KEPT, alias="Heart")
    return start_with(daemon, EXAMPLE)


def test_the_example_is_applied_at_start_item_by_item(bluez, sensor):
    adapter = lambda name: bluez.value(ADAPTER, ADAPTER1, name)  # noqa: E731
    assert (adapter("Powered"), adapter("Alias"), adapter("Discoverable"), adapter("Pairable")) == (
        True, "sensor-board", True, True)
    assert (adapter("DiscoverableTimeout"), adapter("PairableTimeout")) == (0, 0)
    assert len(bluez.applications()) == 1
    (advert,) = bluez.advertisements()
    assert advert[3]["LocalName"] == "sensor-board"
    assert adapter("Discovering") is True
    filters = bluez.discovery_filters()
    assert list(filters.values()) == [{"DuplicateData": False, "RSSI": -80, "Transport": "le",
                                       "UUIDs": ["0000181a-0000-1000-8000-00805f9b34fb"]}]

    board, items = board_items(sensor)
    assert board["file"] == EXAMPLE
    states = {name: (i["declared"], i["actual"], i["state"]) for name, i in items.items()}
    assert states["adapter.alias"] == ('"sensor-board"', '"sensor-board"', "ok")
    assert states["adapter.powered"] == ("on", "on", "ok")
    assert states["adapter.discoverable"] == ("on", "on", "ok")
    assert states["adapter.discoverable_timeout"] == ("0", "0", "ok")
    assert states["adapter.pairable"] == ("on", "on", "ok")
    assert states["peripheral.gatt"] == ("inline", "registered", "ok")
    assert states["peripheral.advertising"] == ("on", "on", "ok")
    assert states["agent"][2] == "ok"
    assert states['kept_devices["00:11:22:33:44:55"]'] == ("kept", "kept", "ok")
    assert states['kept_devices["%s"]' % KEPT] == ("kept", "kept", "ok")
    assert states["gateway.scan"] == ("on --uuid 181a --rssi -80 --transport le", "on", "ok")
    # No RFCOMM here: the server is declared, not running, and the listing says why.
    assert states["serial_port.server"][:3] == ("on channel 1", "off", "drift")
    assert items["serial_port.server"]["detail"]

    # The start-up pass said what it did, and what it could not do, in the log.
    applied = sensor.wait_line(r"^board: applied \(start\): ")
    for done in ("adapter.powered on", 'adapter.alias "sensor-board"', "peripheral.gatt inline",
                 "peripheral.advertising on", "gateway.scan on"):
        assert done in applied, applied
    drift = sensor.wait_line(r"^board: drift \(start\): ")
    assert "serial_port.server on channel 1 (actual off: " in drift


def test_the_kept_devices_of_the_file_cannot_be_forgotten(sensor):
    status, _, result, _ = sensor.api_json("forget", KEPT)
    assert status == 10, result
    assert result["message"] == (KEPT + " is kept by the board file (" + EXAMPLE +
                                 "): remove it from kept_devices and reload")
    _, items = board_items(sensor)
    assert items['kept_devices["%s"]' % KEPT]["state"] == "ok"


def test_a_power_off_by_another_client_is_mended(bluez, sensor, skiffs):
    watcher = skiffs(sensor, "watch", "-j", "board-applied")
    start = sensor.line_index()
    bluez.set_property(ADAPTER, ADAPTER1, "Powered", False)
    line = sensor.wait_line(r"^board: applied \(powered-off\): ", start=start, timeout=10)
    assert "adapter.powered on" in line
    assert bluez.value(ADAPTER, ADAPTER1, "Powered") is True
    _, items = board_items(sensor)
    assert items["adapter.powered"]["actual"] == "on"
    (event,) = watcher.events(1)
    assert event["kind"] == "board-applied" and event["reason"] == "powered-off"
    assert "adapter.powered on" in event["done"]


def test_the_class_is_compared_and_reported_as_drift(bluez, daemon):
    bluez.add_adapter("hci0", Powered=True, Class=0x240404)
    process = start_with(daemon, {"adapter": {"class": 0x5a020c}})
    _, items = board_items(process)
    item = items["adapter.class"]
    assert (item["declared"], item["actual"], item["state"]) == ("0x5a020c", "0x240404", "drift")
    assert "Class" in item["detail"]


def test_a_refused_setting_is_drift_with_blue_zs_reason(bluez, daemon):
    bluez.add_adapter("hci0", Powered=False)
    bluez.fail_next("Set", error="org.bluez.Error.Blocked", message="rfkill blocks it")
    process = start_with(daemon, {"adapter": {"powered": True}})
    line = process.wait_line(r"^board: drift \(start\): ")
    assert "adapter.powered on (actual off: " in line and "rfkill blocks it" in line


def test_a_returning_bluez_gets_the_whole_board_again(bus, bluez, daemon):
    """bluetoothd restarted with AutoEnable off: its adapter is off and has nothing of ours."""
    from test_bluez_return import restart
    bluez.add_adapter("hci0", Powered=False)
    process = start_with(daemon, EXAMPLE)
    returned, start = restart(bus, bluez, process)
    try:
        process.wait_line(r"^board: applied \(.*(bluez-back|adapter-appeared).*\): .*adapter\.powered on",
                          start=start, timeout=10)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not (returned.applications() and returned.advertisements()):
            time.sleep(0.05)
        assert returned.value(ADAPTER, ADAPTER1, "Powered") is True
        assert returned.value(ADAPTER, ADAPTER1, "Alias") == "sensor-board"
        assert len(returned.applications()) == 1 and len(returned.advertisements()) == 1
        assert returned.value(ADAPTER, ADAPTER1, "Discovering") is True
        _, items = board_items(process)
        drift = {name for name, item in items.items() if item["state"] != "ok"}
        assert drift == {"serial_port.server"}, items
    finally:
        returned.stop()


def test_an_adapter_plugged_in_again_is_set_up_again(bluez, daemon):
    bluez.add_adapter("hci0", Powered=True)
    process = start_with(daemon, {"adapter": {"powered": True, "alias": "dongle-board"}})
    assert bluez.value(ADAPTER, ADAPTER1, "Alias") == "dongle-board"
    start = process.line_index()
    bluez.remove(ADAPTER)
    time.sleep(0.3)
    bluez.add_adapter("hci0", Powered=False)
    line = process.wait_line(r"^board: applied \(adapter-appeared\): ", start=start, timeout=10)
    assert "adapter.powered on" in line and 'adapter.alias "dongle-board"' in line
    assert bluez.value(ADAPTER, ADAPTER1, "Powered") is True


def test_check_board_file_lists_every_fault_and_exits_2(workdir):
    import subprocess
    path = os.path.join(workdir, "board.json")
    with open(path, "w") as f:
        json.dump({"adapter": {"powered": "yes"}, "serial_port": {"channel": 2},
                   "kept_devices": ["AA:BB\x1b"]}, f)
    done = subprocess.run([os.path.join(harness.BUILD_DIR, "halyard"), "--check-board-file", path],
                          capture_output=True, text=True, timeout=10)
    assert done.returncode == 2
    assert done.stderr.splitlines() == [
        path + ': adapter.powered: must be true or false, not a string (value "yes")',
        path + ': serial_port.channel: the server listens on channel 1 only (value "2")',
        path + ': kept_devices[0]: ' + done.stderr.splitlines()[2].split(": ", 2)[2],
        path + ": 3 errors, nothing loaded",
    ]
    assert "\x1b" not in done.stderr and '(value "AA:BB\\u001b")' in done.stderr
    done = subprocess.run([os.path.join(harness.BUILD_DIR, "halyard"), "--check-board-file", EXAMPLE],
                          capture_output=True, text=True, timeout=10)
    assert (done.returncode, done.stdout.splitlines()[-1]) == (0, EXAMPLE + ": ok")
    # The daemon refuses to start on it as well, before it does anything.
    done = subprocess.run([os.path.join(harness.BUILD_DIR, "halyard"), "--board-file", path],
                          capture_output=True, text=True, timeout=10)
    assert done.returncode == 2 and done.stderr.endswith("3 errors, nothing loaded\n")


# ----- reload -----

def sig(short):
    return "0000%s-0000-1000-8000-00805f9b34fb" % short


def tree(*services):
    return {"services": [{"uuid": uuid, "characteristics": [
        {"uuid": c, "flags": ["read", "write", "notify"], "value": v} for c, v in chars]}
        for uuid, chars in services]}


BEFORE = {"adapter": {"powered": True, "alias": "before"},
          "peripheral": {"gatt": tree(("181a", [("2a6e", "0x0100"), ("2a6f", "0x0200")]),
                                      ("180f", [("2a19", "0x64")])), "advertising": True}}
AFTER = {"adapter": {"powered": True, "alias": "after"},
         "peripheral": {"gatt": tree(("181a", [("2a6e", "0x0100"), ("2a6f", "0x0300")]),
                                     ("180a", [("2a29", "text:maker")])), "advertising": True}}


def rewrite(process, board):
    """Replaces the file the daemon was started with, in its private /tmp."""
    with open(process.tmp_path("board.json"), "w") as f:
        json.dump(board, f)


def local_value(process, address):
    status, records, result, _ = process.api_json("ble-service-read", address)
    assert status == 0, result
    return records[0]["value"]


def served_services(bluez):
    (app,) = bluez.applications()
    return sorted(props["org.bluez.GattService1"]["UUID"] for props in app[3].values()
                  if "org.bluez.GattService1" in props)


@pytest.fixture
def reloadable(bluez, daemon):
    bluez.add_adapter("hci0", Powered=True)
    process = start_with(daemon, BEFORE)
    assert served_services(bluez) == sorted([sig("181a"), sig("180f")])
    # A value the board's updater set while it ran.
    assert process.api_json("value-set", "181a/2a6e", "0x0909")[0] == 0
    return process


@pytest.mark.parametrize("how", ["skiff", "SIGHUP"])
def test_reload_replaces_the_tree_and_keeps_unchanged_values(bluez, reloadable, how):
    rewrite(reloadable, AFTER)
    start = reloadable.line_index()
    if how == "skiff":
        status, out, err = reloadable.api("reload")
        assert (status, err) == (0, ""), out
    else:
        reloadable.signal(signal.SIGHUP)
    line = reloadable.wait_line(r"^board: applied \(.*\): ", start=start, timeout=10)
    assert "peripheral.gatt replaced (1 values kept)" in line and 'adapter.alias "after"' in line
    assert served_services(bluez) == sorted([sig("181a"), sig("180a")])
    assert local_value(reloadable, "181a/2a6e") == "0909"      # unchanged: its value kept
    assert local_value(reloadable, "181a/2a6f") == "0300"      # changed: the new initial value
    assert local_value(reloadable, "180a/2a29") == b"maker".hex()  # added
    assert bluez.value(ADAPTER, ADAPTER1, "Alias") == "after"
    assert len(bluez.advertisements()) == 1
    _, items = board_items(reloadable)
    assert all(item["state"] == "ok" for item in items.values()), items
    assert reloadable.proc.poll() is None


def test_a_bad_file_on_reload_is_refused_whole(bluez, reloadable):
    bad = dict(AFTER, adapter={"powered": True, "alias": "after", "pairable": "yes"})
    bad["peripheral"] = {"gatt": tree(("zz", []))}
    rewrite(reloadable, bad)
    bluez.clear_calls()
    status, records, result, err = reloadable.api_json("reload")
    assert (status, records, result["result"]) == (3, [], "file operat error"), result
    assert result["message"] == "2 errors, nothing changed"
    messages = [json.loads(line)["message"] for line in err.splitlines()]
    path = "/tmp/board.json"
    assert messages == [path + ': adapter.pairable: must be true or false, not a string (value "yes")',
                        path + ': peripheral.gatt.services[0].uuid: not a 16-, 32- or 128-bit UUID (value "zz")']
    # Nothing of the running board changed, and BlueZ was asked for nothing.
    assert [c for c in bluez.calls() if c.method in ("Set", "UnregisterApplication", "RegisterApplication",
                                                      "UnregisterAdvertisement")] == []
    assert served_services(bluez) == sorted([sig("181a"), sig("180f")])
    assert bluez.value(ADAPTER, ADAPTER1, "Alias") == "before"
    assert local_value(reloadable, "181a/2a6e") == "0909"
    # SIGHUP with the bad file: refused in the log, the daemon runs on.
    start = reloadable.line_index()
    reloadable.signal(signal.SIGHUP)
    line = reloadable.wait_line(r"^board: reload refused: ", start=start, timeout=10)
    assert line.endswith('adapter.pairable: must be true or false, not a string (value "yes")')
    assert reloadable.proc.poll() is None
    _, items = board_items(reloadable)
    assert items["adapter.alias"]["declared"] == '"before"'


# ----- persisted values -----

import shutil  # noqa: E402
import tempfile  # noqa: E402

PERSISTED = {"peripheral": {"gatt": {"services": [{"uuid": "181a", "characteristics": [
    {"uuid": "2a6e", "flags": ["read", "write"], "value": "0x0100", "persist": True},
    {"uuid": "2a6f", "flags": ["read", "write"], "value": "0x0200", "persist": True},
    {"uuid": "2a19", "flags": ["read", "write"], "value": "0x64"}]}]}}}


@pytest.fixture
def state_dir():
    path = tempfile.mkdtemp(prefix="halyard-state-", dir="/var/tmp")
    yield path
    shutil.rmtree(path, ignore_errors=True)


def wait_file(path, predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path) as f:
                text = f.read()
            if predicate(text):
                return text
        time.sleep(0.02)
    raise AssertionError("%s never held what was expected" % path)


def test_persisted_values_survive_a_killed_daemon(bluez, daemon, state_dir):
    bluez.add_adapter("hci0", Powered=True)
    args = ("--state-dir", state_dir)
    first = start_with(daemon, PERSISTED, args=args)
    assert first.api_json("value-set", "181a/2a6e", "0x0a0b")[0] == 0
    # A remote client's write of the other one, and of the one that does not persist.
    (app,) = bluez.applications()
    paths = {props["org.bluez.GattCharacteristic1"]["UUID"]: path for path, props in app[3].items()
             if "org.bluez.GattCharacteristic1" in props}
    device = bluez.add_device(ADAPTER, KEPT)
    for uuid, value in ((sig("2a6f"), b"\x0c"), (sig("2a19"), b"\x10")):
        error, message, _ = bluez.remote_write(paths[uuid], value, device)
        assert error == "", message
    values = os.path.join(state_dir, "values.json")
    text = wait_file(values, lambda t: "0c" in t and "0a0b" in t)
    assert json.loads(text) == {"version": 1, "values": {
        sig("181a") + "/" + sig("2a6e"): "0a0b", sig("181a") + "/" + sig("2a6f"): "0c"}}
    mode = os.stat(values).st_mode & 0o777
    assert mode == 0o600, oct(mode)
    assert sorted(os.listdir(state_dir)) == ["values.json"]  # no temporary file left
    first.signal(signal.SIGKILL)
    first.wait_exit()

    second = start_with(daemon, PERSISTED, args=args)
    second.wait_line(r"^board: 2 persisted values restored$")
    assert local_value(second, "181a/2a6e") == "0a0b"
    assert local_value(second, "181a/2a6f") == "0c"
    assert local_value(second, "181a/2a19") == "64"  # not persisted: the file's value
    (app,) = bluez.applications()


@pytest.mark.parametrize("plant, why", [
    ("link", "link"),
    ("damaged", "damaged"),
])
def test_a_planted_or_damaged_values_file_restores_nothing(bluez, daemon, state_dir, plant, why):
    bluez.add_adapter("hci0", Powered=True)
    values = os.path.join(state_dir, "values.json")
    if plant == "link":
        target = os.path.join(state_dir, "elsewhere.json")
        with open(target, "w") as f:
            json.dump({"version": 1, "values": {sig("181a") + "/" + sig("2a6e"): "ffff"}}, f)
        os.symlink(target, values)
    else:
        with open(values, "w") as f:
            f.write('{"version": 1, "values": {"181a/2a6e": "fff"}}')
    process = start_with(daemon, PERSISTED, args=("--state-dir", state_dir))
    line = process.wait_line(r"^board: %s " % re.escape(values))
    assert ("refused" if plant == "link" else "damaged") in line
    assert local_value(process, "181a/2a6e") == "0100"


def test_a_kept_value_still_takes_a_whole_value_after_reload(bluez, reloadable):
    # A value kept across the reload sits in a buffer that must still hold the longest value.
    rewrite(reloadable, AFTER)
    assert reloadable.api("reload")[0] == 0
    long_value = bytes(range(256)) * 2
    assert reloadable.api_json("value-set", "181a/2a6e", "0x" + long_value.hex())[0] == 0
    assert local_value(reloadable, "181a/2a6e") == long_value.hex()
    for _ in range(3):
        assert "gatt-service-unregister success" in reloadable.skiff("gatt-service-unregister")[1]
        assert "gatt-service success" in reloadable.skiff("gatt-service")[1]
        assert reloadable.api_json("value-set", "181a/2a6e", "0x" + long_value.hex())[0] == 0
    assert reloadable.proc.poll() is None


def test_an_advertisement_blue_z_dropped_is_registered_again(bluez, sensor, skiffs):
    watcher = skiffs(sensor, "watch", "-j", "board-applied")
    start = sensor.line_index()
    bluez.release_advertisements()
    sensor.wait_line(r"^advertisement: released by BlueZ$", start=start)
    line = sensor.wait_line(r"^board: applied \(registration-dropped\): ", start=start, timeout=10)
    assert "peripheral.advertising on" in line
    (advert,) = bluez.advertisements()
    assert advert[3]["LocalName"] == "sensor-board"
    (event,) = watcher.events(1)
    assert event["reason"] == "registration-dropped" and "peripheral.advertising on" in event["done"]


def test_advertise_on_after_blue_z_released_it_registers_it_again(bluez, powered):
    assert powered.api_json("advertise", "on")[0] == 0
    start = powered.line_index()
    bluez.release_advertisements()
    powered.wait_line(r"^advertisement: released by BlueZ$", start=start)
    assert bluez.advertisements() == []
    status, _, result, err = powered.api_json("advertise", "on")
    assert (status, err) == (0, ""), result
    assert len(bluez.advertisements()) == 1


def test_without_a_board_file_board_lists_nothing_and_reload_refuses(powered):
    status, records, result, _ = powered.api_json("board")
    assert (status, records) == (0, [{"kind": "board", "file": None}]), result
    status, _, result, err = powered.api_json("reload")
    assert status == 3 and result["message"] == "1 error, nothing changed", result
    assert err == '{"kind":"message","message":"the daemon was started without --board-file"}\n'
    # SIGHUP, which ended the daemon before, is only said.
    start = powered.line_index()
    powered.signal(signal.SIGHUP)
    powered.wait_line(r"^board: SIGHUP: reading \(no board file\) again$", start=start)
    assert reply(powered, "power", "on") == "power success"


def test_power_off_by_a_command_is_the_users_wish(bluez, sensor):
    start = sensor.line_index()
    assert reply(sensor, "power", "off") == "power success"
    sensor.wait_line(r"^board: the adapter was switched off by a command; the file says powered$", start=start)
    time.sleep(1.0)  # the settling time of a pass and then some: none may come
    assert bluez.value(ADAPTER, ADAPTER1, "Powered") is False
    assert not [l for l in sensor.lines()[start:] if l.startswith("board: applied (powered-off)")]
    _, items = board_items(sensor)
    assert (items["adapter.powered"]["actual"], items["adapter.powered"]["state"]) == ("off", "drift")


def test_a_held_write_that_is_accepted_persists_too(bluez, daemon, state_dir):
    """A write held for a script and accepted (here by the file's default, nobody watching)."""
    bluez.add_adapter("hci0", Powered=True)
    board = {"peripheral": {"gatt": {"services": [{"uuid": "181a", "characteristics": [
        {"uuid": "2a6e", "flags": ["read", "write"], "value": "0x00", "persist": True,
         "write": "ask", "ask_default": "accept"}]}]}}}
    start_with(daemon, board, args=("--state-dir", state_dir))
    (app,) = bluez.applications()
    (path,) = [p for p, props in app[3].items() if "org.bluez.GattCharacteristic1" in props]
    error, message, _ = bluez.remote_write(path, b"\x33", bluez.add_device(ADAPTER, KEPT))
    assert error == "", message
    text = wait_file(os.path.join(state_dir, "values.json"), lambda t: "33" in t)
    assert json.loads(text)["values"] == {sig("181a") + "/" + sig("2a6e"): "33"}
