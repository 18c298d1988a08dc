"""The scripting protocol through the real skiff with options (and raw requests), asserting
on the JSON it returns."""
import json
import os
import re
import stat
import subprocess
import threading
import time

import pytest

import harness

ADDRESS = "AA:BB:CC:DD:EE:01"
OTHER = "AA:BB:CC:DD:EE:02"
HEART_RATE = "0000180d-0000-1000-8000-00805f9b34fb"
MEASUREMENT = "00002a37-0000-1000-8000-00805f9b34fb"
USER_DESC = "00002901-0000-1000-8000-00805f9b34fb"
CHAR_IFACE = "org.bluez.GattCharacteristic1"
ALERT = "00002a06-0000-1000-8000-00805f9b34fb"  # the daemon's own characteristic


def start(daemon, bluez):
    halyard = daemon()
    for interfaces in bluez.managed_objects().values():
        if "org.bluez.Device1" in interfaces:
            halyard.wait_line(r"^Device %s " % re.escape(interfaces["org.bluez.Device1"]["Address"]))
    return halyard


@pytest.fixture
def peers(bluez, daemon):
    """Two connected LE devices, each with the same heart-rate tree but its own value."""
    adapter = bluez.add_adapter("hci0", Powered=True)
    trees = {}
    for address, value, extra in ((ADDRESS, b"\x01\x02", {"alias": "Kitchen scale", "RSSI": -52,
                                                          "trusted": True, "name": "KS-1",
                                                          "AddressType": "random",
                                                          "uuids": [HEART_RATE]}),
                                  (OTHER, b"\xff\x00\x7f", {})):
        device = bluez.add_device(adapter, address, connected=True, **extra)
        service = bluez.add_service(device, uuid=HEART_RATE)
        char = bluez.add_characteristic(service, uuid=MEASUREMENT,
                                        flags=("read", "write", "notify"), value=value)
        desc = bluez.add_descriptor(char, uuid=USER_DESC, value=b"hi")
        trees[address] = dict(device=device, service=service, char=char, desc=desc, value=value)
    halyard = start(daemon, bluez)
    halyard.trees = trees
    halyard.adapter = adapter
    return halyard


def test_show_gives_the_adapter(bluez, daemon):
    bluez.add_adapter("hci0", Powered=True, Discoverable=True, Name="board")
    halyard = start(daemon, bluez)
    status, records, result, err = halyard.api_json("show")
    assert (status, err) == (0, "")
    assert records == [{"kind": "adapter", "address": "00:AA:01:00:00:00", "address_type": "public",
                        "name": "board", "alias": "board", "powered": True, "discoverable": True,
                        "pairable": False, "discovering": False, "uuids": [], "kept": [],
                        "path": "/org/bluez/hci0"}]
    assert result == {"kind": "result", "status": 0, "result": "success", "code": 0, "cmd": "show"}


def test_list_devices_gives_every_field(peers):
    status, records, result, _ = peers.api_json("list-devices")
    assert status == 0 and result["result"] == "success"
    assert records == [
        {"kind": "device", "address": ADDRESS, "address_type": "random", "alias": "Kitchen scale",
         "name": "KS-1", "paired": False, "connected": True, "trusted": True, "bonded": False,
         "rssi": -52, "tx_power": None, "uuids": [HEART_RATE], "kept": False,
         "manufacturer_data": {}, "service_data": {}, "battery": None,
         "path": peers.trees[ADDRESS]["device"], "adapter": "hci0"},
        {"kind": "device", "address": OTHER, "address_type": "public",
         "alias": OTHER.replace(":", "-"), "name": None, "paired": False, "connected": True,
         "trusted": False, "bonded": False, "rssi": None, "tx_power": None, "uuids": [],
         "kept": False, "manufacturer_data": {}, "service_data": {}, "battery": None,
         "path": peers.trees[OTHER]["device"], "adapter": "hci0"},
    ]


def test_list_devices_text_rendering_quotes_words_with_blanks(peers):
    status, out, err = peers.api("list-devices")
    assert (status, err) == (0, "")
    assert out.splitlines()[0] == (
        'device address=%s address_type=random alias="Kitchen scale" name=KS-1 paired=false '
        'connected=true trusted=true bonded=false rssi=-52 tx_power=- uuids=%s kept=false '
        'manufacturer_data={} service_data={} battery=- path=%s adapter=hci0'
        % (ADDRESS, HEART_RATE, peers.trees[ADDRESS]["device"]))


def test_list_attributes_gives_the_tree(peers):
    tree = peers.trees[OTHER]
    status, records, _, _ = peers.api_json("list-attributes", OTHER)
    assert status == 0
    assert records == [
        {"kind": "service", "path": tree["service"], "uuid": HEART_RATE, "device": tree["device"],
         "primary": True},
        {"kind": "characteristic", "path": tree["char"], "uuid": MEASUREMENT,
         "service": tree["service"], "flags": ["read", "write", "notify"]},
        {"kind": "descriptor", "path": tree["desc"], "uuid": USER_DESC,
         "characteristic": tree["char"], "flags": ["read"]},
    ]


def test_list_attributes_gives_a_deeper_tree_depth_first_and_only_the_named_device(bluez, daemon):
    adapter = bluez.add_adapter("hci0", Powered=True)
    device = bluez.add_device(adapter, ADDRESS, connected=True)
    other = bluez.add_device(adapter, OTHER, connected=True)
    bluez.add_characteristic(bluez.add_service(other, uuid=HEART_RATE), uuid=MEASUREMENT)
    battery = bluez.add_service(device, name="service0001", primary=False)
    level = bluez.add_characteristic(battery, name="char0002", flags=("read", "notify"))
    ccc = bluez.add_descriptor(level, name="desc0003")
    user = bluez.add_descriptor(level, name="desc0004", uuid=USER_DESC, flags=("read", "write"))
    heart = bluez.add_service(device, name="service0005", uuid=HEART_RATE)
    measurement = bluez.add_characteristic(heart, name="char0006", uuid=MEASUREMENT,
                                           flags=("write-without-response",))
    halyard = start(daemon, bluez)
    status, records, _, _ = halyard.api_json("list-attributes", ADDRESS)
    assert status == 0
    assert [(r["kind"], r["path"], r.get("service") or r.get("characteristic") or r["device"])
            for r in records] == [
        ("service", battery, device),
        ("characteristic", level, battery),
        ("descriptor", ccc, level),
        ("descriptor", user, level),
        ("service", heart, device),
        ("characteristic", measurement, heart),
    ]
    assert [records[0]["primary"], records[4]["primary"]] == [False, True]
    assert records[1]["flags"] == ["read", "notify"] and records[3]["flags"] == ["read", "write"]
    assert records[3]["uuid"] == USER_DESC and records[5]["flags"] == ["write-without-response"]


@pytest.mark.parametrize("options, address", [
    ((), ADDRESS),  # the first connected device, as on the command socket
    (("-d", OTHER), OTHER),
    (("--device=" + ADDRESS,), ADDRESS),
])
def test_ble_read_gives_the_bytes_of_the_chosen_device(peers, options, address):
    tree = peers.trees[address]
    status, records, _, _ = peers.api_json(*options, "ble-read", MEASUREMENT)
    assert status == 0
    assert records == [{"kind": "value", "uuid": MEASUREMENT, "short_uuid": "2a37", "path": tree["char"],
                        "value": tree["value"].hex(), "length": len(tree["value"])}]
    status, records, _, _ = peers.api_json(*options, "ble-read", USER_DESC)
    assert records[0]["value"] == b"hi".hex() and records[0]["path"] == tree["desc"]


def written(bluez, path):
    return bytes(bluez.value(path, CHAR_IFACE, "Value"))


@pytest.mark.parametrize("value, sent", [
    ("0x0102", b"\x01\x02"),
    ("hex:00ff00", b"\x00\xff\x00"),
    ("0x" + "00" * 512, b"\x00" * 512),
    ("hex:" + bytes(range(256)).hex() * 2, bytes(range(256)) * 2),
    ("0x", b""),
    ("two words", b"two words\x00"),  # text: as the command socket sends it, with its zero
    ("text:0x01", b"0x01\x00"),
    ("a" * 511, b"a" * 511 + b"\x00"),
])
def test_ble_write_sends_exactly_the_bytes(bluez, peers, value, sent):
    status, records, result, _ = peers.api_json("-d", OTHER, "ble-write", MEASUREMENT, value)
    assert (status, records, result["result"]) == (0, [], "success")
    assert written(bluez, peers.trees[OTHER]["char"]) == sent
    assert written(bluez, peers.trees[ADDRESS]["char"]) == b"\x01\x02"


@pytest.mark.parametrize("value, reason", [
    ("0x" + "00" * 513, "value longer than 512 bytes"),
    ("a" * 512, "value longer than 512 bytes"),
    ("0x012", "hex value with an odd number of digits"),
    ("hex:zz", "hex value with a character that is not a hex digit"),
])
def test_ble_write_refuses_bad_values_before_any_bus_call(bluez, peers, value, reason):
    bluez.clear_calls()
    status, out, err = peers.api("ble-write", MEASUREMENT, value)
    assert (status, out) == (10, "")
    assert err.splitlines() == [reason, "skiff: parameter invalid: " + reason]
    assert bluez.calls(method="WriteValue") == []


def test_notify_on_the_chosen_device(bluez, peers):
    status, _, result, _ = peers.api_json("-d", OTHER, "notify", MEASUREMENT, "on")
    assert (status, result["result"]) == (0, "success")
    assert [c.path for c in bluez.calls(method="StartNotify")] == [peers.trees[OTHER]["char"]]


def test_local_service_write_and_read_give_the_bytes(bluez, daemon):
    bluez.add_adapter("hci0", Address="AA:BB:CC:DD:EE:FF")
    halyard = start(daemon, bluez)
    assert halyard.api_json("gatt-service")[0] == 0
    assert halyard.api_json("ble-service-write", ALERT, "0x7f")[0] == 0
    status, records, _, _ = halyard.api_json("ble-service-read", ALERT)
    assert status == 0
    assert records == [{"kind": "value", "uuid": ALERT, "short_uuid": "2a06",
                        "path": "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF/service1/characteristic1",
                        "value": "7f", "length": 1}]


def test_bluez_error_name_and_message_reach_the_result(bluez, peers):
    assert peers.api_json("pair", ADDRESS)[0] == 0
    status, _, result, _ = peers.api_json("pair", ADDRESS)
    assert status == 1
    # The reason in the words of the log, and BlueZ's own error apart.
    assert result == {"kind": "result", "status": 1, "result": "unknown error", "code": 1,
                      "cmd": "pair",
                      "message": "failed to pair: GDBus.Error:org.bluez.Error.AlreadyExists: Already Exists",
                      "error": {"name": "org.bluez.Error.AlreadyExists", "message": "Already Exists"}}
    status, out, err = peers.api("pair", ADDRESS)
    assert (status, out) == (1, "")
    assert err == ("skiff: unknown error: failed to pair: GDBus.Error:org.bluez.Error.AlreadyExists: "
                   "Already Exists (org.bluez.Error.AlreadyExists: Already Exists)\n")


# Every exit status that a command or skiff itself can give.
@pytest.mark.parametrize("args, status", [
    (("power", "on"), 0),
    (("power", "maybe"), 1),
    (("notify-send", ALERT, "0x01"), 2),
    (("notify-send", ALERT), 64),  # a value is needed
    (("ble-service-read", ALERT), 7),
    (("ble-read", "0000ffff-0000-1000-8000-00805f9b34fb"), 8),
    (("ble-write", MEASUREMENT, "0x1"), 10),
    (("-d", "11:22:33:44:55:66", "ble-read", MEASUREMENT), 68),  # no such device: a status of its own
    (("-d", "11:22:33", "ble-read", MEASUREMENT), 10),  # no address at all
    (("no-such-command",), 64),
    (("-d", ADDRESS, "power", "on"), 64),  # power takes no device
    (("--frobnicate", "power"), 64),  # refused by skiff itself
    (("-t", "0", "power", "on"), 64),
    (("remove", "x" * 17000), 64),  # longer than a request may be: refused by skiff itself
    (("-j",), 64),
    (("-S", "/tmp/nothing-here.sock", "power", "on"), 255),
])
def test_exit_status(peers, args, status):
    got, out, err = peers.api(*args)
    assert got == status, out + err
    assert out == ""  # text mode: a failure goes to standard error only
    assert (err == "") == (status == 0)


def test_help_and_version_are_answered_by_skiff(peers):
    status, out, err = peers.api("-S", "/tmp/nothing-here.sock", "--help")
    assert status == 0 and out.startswith("Usage: skiff [options] COMMAND [ARGS]") and err == ""
    assert "--timeout SECONDS" in out and "\nspp-send -> " in out
    status, out, err = peers.api("-S", "/tmp/nothing-here.sock", "--version")
    assert status == 0 and re.fullmatch(r"skiff \d+\.\d+\.\d+\n", out)


def test_time_out_gives_124(bluez, peers):
    bluez.stall_next("Pair", seconds=4)
    began = time.monotonic()
    status, out, err = peers.api("-j", "-t", "1", "pair", ADDRESS)
    # The daemon ends the command at the deadline and says so itself.
    assert (status, err) == (124, "")
    result = json.loads(out)
    assert (result["status"], result["result"]) == (124, "timed out, outcome unknown"), result
    # Named as a time-out of the daemon's, never by GLib's made-up name for its error.
    assert result["error"]["name"] == "io.halyard.Error.TimedOut", result
    assert "org.gtk" not in out
    assert time.monotonic() - began < 3
    # The daemon serves on at once.
    assert peers.api_json("show")[0] == 0


def legacy(halyard, *words, results):
    results.append(halyard.skiff(*words, timeout=20))


@pytest.mark.parametrize("first", ["legacy", "api"])
def test_one_command_at_a_time_across_both_sockets(bluez, peers, first):
    """A command on one socket waits while one runs on the other (a read of the daemon's copy
    does not: tests/integration/test_turns.py)."""
    bluez.stall_next("Pair", seconds=1.5)
    results = []
    if first == "legacy":
        runner = threading.Thread(target=legacy, args=(peers, "pair", ADDRESS), kwargs={"results": results})
    else:
        runner = threading.Thread(target=lambda: results.append(peers.api_json("pair", ADDRESS)))
    start = peers.line_index()
    runner.start()
    peers.wait_line(r"^btctl_pair$", start=start)
    began = time.monotonic()
    if first == "legacy":
        status, _, _, _ = peers.api_json("trust", ADDRESS)
        assert status == 0
    else:
        status, out = peers.skiff("list-devices")
        assert out.splitlines()[-1] == "[get 21 bytes:] list-devices success"
    waited = time.monotonic() - began
    runner.join()
    assert waited > 0.8  # it waited for the stalled pair
    lines = peers.lines()[start:]
    # The listing ran after the pair had ended, not in the middle of it.
    paired = lines.index("%s has been paired" % ADDRESS)
    if first == "legacy":
        assert lines.index("%s has been trusted" % ADDRESS) > paired
    else:
        assert lines.index("Device %s Kitchen scale Paired: True Connected: True" % ADDRESS) > paired


def test_a_full_house_gets_75_and_the_next_client_is_served(peers):
    """Sixteen connections that send nothing yet hold every place; the seventeenth is told so
    at once, the command socket serves on, and places come back as those clients go."""
    holders = [peers.api_connect() for _ in range(16)]
    try:
        status, out, err = peers.api("show")
        assert (status, out, err) == (
            75, "", "skiff: halyard is serving its maximum of connections; try again\n")
        status, _, result, _ = peers.api_json("show")
        assert (status, result) == (75, {"kind": "result", "status": 75, "result": "too many connections",
                                         "message": "too many connections"})
        status, out = peers.skiff("power", "on")
        assert out.splitlines()[-1] == "[get 14 bytes:] power success"
    finally:
        for sock in holders:
            sock.close()
    deadline = time.monotonic() + 5
    while (status := peers.api_json("show")[0]) == 75 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert status == 0


def test_waiting_for_the_turn_times_out(bluez, peers):
    bluez.stall_next("Pair", seconds=3)
    results = []
    runner = threading.Thread(target=legacy, args=(peers, "pair", ADDRESS), kwargs={"results": results})
    start = peers.line_index()
    runner.start()
    peers.wait_line(r"^btctl_pair$", start=start)
    with peers.api_connect() as sock:
        sock.sendall(b"v=1 cmd=power arg=on timeout=1\n")
        reply = sock.makefile("rb").read().decode()
    runner.join()
    assert reply == ('result 124 {"kind":"result","status":124,"result":"timed out waiting for '
                     'another command to end","cmd":"power","message":"timed out waiting for another '
                     'command to end"}\n')


@pytest.mark.parametrize("request_line, reason", [
    (b"cmd=show\n", "the first field must be v=1"),
    (b"v=2 cmd=show\n", "unsupported protocol version 2"),
    (b"v=1\n", "no cmd field"),
    (b"\n", "empty request"),
    (b"v=1 cmd=show color=red\n", "unknown field color"),
    (b"v=1 cmd=show format=xml\n", "format must be json or text"),
    (b"v=1 cmd=show timeout=soon\n", "timeout must be a whole number of seconds above 0"),
    (b"v=1 cmd=show cmd=list-devices\n", "field cmd given twice"),
    (b"v=1 cmd=sh%zzow\n", "badly encoded value of field cmd"),
    (b"v=1 cmd=show arg=a%00b\n", "badly encoded value of field arg"),
    (b"v=1 show\n", "field without a value: show"),
    (b"v=1 cmd=show arg=" + b"x" * 17000 + b"\n", "request longer than 16384 bytes"),
    (b"v=1 cmd=" + b"x" * 20000, "request longer than 16384 bytes"),
    (b"v=1 cmd=reboot\n", "unknown command reboot"),
])
def test_bad_requests_get_a_clear_error_and_the_daemon_serves_on(peers, request_line, reason):
    lines = peers.api_raw(request_line)
    assert len(lines) == 1 and lines[0].startswith(b"result 64 {")
    result = json.loads(lines[0][len(b"result 64 "):])
    assert result["status"] == 64 and result["result"] == reason
    assert peers.api_json("show")[0] == 0


def test_request_of_4_kib_with_blanks_and_line_ends_in_words(bluez, daemon):
    bluez.add_adapter("hci0")
    halyard = start(daemon, bluez)
    word = ("a b\nc\td%" * 512)[:4096]
    # A word that is no address is refused before the body; a UUID word reaches it as it is.
    status, _, result, _ = halyard.api_json("remove", word)
    assert (status, result["result"]) == (10, "parameter invalid")
    mark = halyard.line_index()
    status, _, result, _ = halyard.api_json("ble-read", word)
    assert (status, result["result"]) == (8, "this gatt characteristic not fin")
    assert halyard.wait_line(r"^failed to find device$", start=mark)


def test_socket_is_private_and_removed_at_exit(bluez, daemon):
    bluez.add_adapter("hci0")
    halyard = start(daemon, bluez)
    path = halyard.tmp_path(os.path.basename(harness.API_SOCKET))
    mode = os.stat(path).st_mode
    assert stat.S_ISSOCK(mode) and stat.S_IMODE(mode) == 0o600
    os.chmod(path, 0o666)
    # Another user is refused by its credentials even where the file lets it connect.
    done = subprocess.run(["nsenter", "-t", str(halyard.pid), "-m", "setpriv", "--reuid=65534",
                           "--regid=65534", "--clear-groups",
                           os.path.join(harness.BUILD_DIR, "skiff"), "-S", harness.API_SOCKET, "show"],
                          capture_output=True, timeout=20)
    assert done.returncode == 255
    assert done.stderr == b"skiff: halyard closed the connection without a result\n"
    halyard.wait_line(r"^refused command client fd\(\d+\): uid 65534 ")
    halyard.signal()
    assert halyard.wait_exit() == 1
    assert not os.path.exists(path)


def test_a_stale_socket_file_is_replaced(bluez, daemon):
    bluez.add_adapter("hci0")
    halyard = daemon(
        prepare="python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"%s\")'"
        % harness.API_SOCKET)
    assert halyard.api_json("show")[0] == 0


def readme_script():
    with open(os.path.join(harness.REPO, "README.md")) as f:
        text = f.read()
    return re.search(r"## Scripting\n.*?```sh\n(.*?)```", text, re.S).group(1)


@pytest.mark.parametrize("paired", [False, True])
def test_the_readme_script_runs_on_the_simulated_bluez(bluez, daemon, paired):
    adapter = bluez.add_adapter("hci0", Powered=True)
    bluez.add_device(adapter, OTHER, alias="Hall light")
    device = bluez.add_device(adapter, ADDRESS, alias="Kitchen scale", paired=paired)
    service = bluez.add_service(device, uuid=HEART_RATE)
    char = bluez.add_characteristic(service, uuid=MEASUREMENT, flags=("read", "write"), value=b"\x48\x00")
    halyard = start(daemon, bluez)
    env = dict(os.environ, HALYARD_API_SOCKET=harness.API_SOCKET,
               PATH=harness.BUILD_DIR + ":" + os.environ["PATH"])
    done = subprocess.run(["nsenter", "-t", str(halyard.pid), "-m", "sh", "-c", readme_script()],
                          capture_output=True, text=True, env=env, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "measurement: 4800\nwritten\n", "")
    assert bluez.value(device, "org.bluez.Device1", "Connected") is True
    assert bytes(bluez.value(char, CHAR_IFACE, "Value")) == b"\x00\xff\x01"
