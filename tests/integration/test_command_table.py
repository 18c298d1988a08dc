"""One table of commands: skiff without options sends a word where it is known, the command
socket keeps its bytes, and the scripting socket refuses missing and surplus words with the
command's synopsis."""
import json
import re

import pytest
from gi.repository import GLib

import harness

ADDRESS = "AA:BB:CC:DD:EE:01"
PAIR_ADDRESS = "11:22:33:44:55:66"
PAIR_DEVICE = "/org/bluez/hci0/dev_11_22_33_44_55_66"
HEART_RATE = "0000180d-0000-1000-8000-00805f9b34fb"
# skiff without options finds the scripting socket as a script would, from the environment.
SOCKET_ENV = ("env", "HALYARD_API_SOCKET=" + harness.API_SOCKET)


@pytest.fixture
def board(bluez, daemon):
    adapter = bluez.add_adapter("hci0", Powered=True, Pairable=True)
    bluez.add_device(adapter, ADDRESS, connected=True, alias="Kitchen scale")
    bluez.add_device(adapter, PAIR_ADDRESS, Name="HC-05")
    halyard = daemon()
    halyard.wait_line(r"^Device %s " % ADDRESS)
    halyard.wait_line(r"^Device %s " % PAIR_ADDRESS)
    return halyard


def plain(halyard, *words):
    """skiff without options: (exit status, everything it printed)."""
    return halyard.skiff(*words, prefix=SOCKET_ENV, timeout=60)


def test_words_only_the_scripting_protocol_knows_go_there_without_options(bluez, board):
    status, out = plain(board, "show")
    assert status == 0 and "FAIL" not in out, out
    assert re.search(r"^adapter address=00:AA:01:00:00:00 ", out, re.M), out

    status, out = plain(board, "trust", ADDRESS)
    assert status == 0 and "FAIL" not in out, out
    device = "/org/bluez/hci0/dev_" + ADDRESS.replace(":", "_")
    assert bluez.value(device, "org.bluez.Device1", "Trusted") is True

    status, out = plain(board, "keep", ADDRESS)
    assert status == 0 and "FAIL" not in out, out
    assert re.search(r"^kept address=%s " % ADDRESS, out, re.M), out
    assert board.api_json("-d", ADDRESS, "show")[1][0]["kept"] is True

    # Refused there as with options: a status and a reason, never "FAIL" with 0.
    status, out = plain(board, "forget")
    assert status == 64 and "usage: forget ADDRESS" in out, out


def test_pair_with_a_code_without_options_gives_the_code(bluez, board):
    bluez.pair_asks(PAIR_DEVICE, "RequestPinCode", expected=[GLib.Variant("s", "5678")])
    status, out = plain(board, "pair", PAIR_ADDRESS, "5678")
    assert status == 0, out
    assert bluez.value(PAIR_DEVICE, "org.bluez.Device1", "Paired")


def test_scan_with_a_filter_without_options_sets_the_filter(bluez, board):
    bluez.clear_calls()
    status, out = plain(board, "scan", "on", "--uuid", "180d")
    assert status == 0, out
    assert [c.method for c in bluez.calls()] == ["SetDiscoveryFilter", "StartDiscovery"]
    assert list(bluez.discovery_filters().values()) == [{"UUIDs": [HEART_RATE], "DuplicateData": False}]


@pytest.mark.parametrize("words,answer", [
    (("power", "on"), "power success"),
    # Words that neither protocol takes stay the command socket's to ignore.
    (("power", "on", "off"), "power success"),
    (("scan", "on"), "scan success"),
    (("no-such-command",), "cmd not found or not input cmd, please check FAIL"),
])
def test_the_command_sockets_words_keep_their_bytes(board, words, answer):
    status, out = board.skiff(*words)
    assert status == 0
    assert out.startswith("cmd: %s\n[get %d bytes:] %s\n" % (" ".join(words), len(answer) + 1, answer)), out


@pytest.mark.parametrize("words,message", [
    (("show", "extra", "words"), "too many arguments; usage: show (-d ADDRESS)"),
    (("power", "on", "xx"), "too many arguments; usage: power on|off"),
    (("list-devices", "foo"), "too many arguments; usage: list-devices"),
    (("power",), "missing argument; usage: power on|off"),
    (("ble-write", "2a37"), "missing argument; usage: ble-write UUID VALUE (-d ADDRESS)"),
    (("pair", ADDRESS, "1234", "5678"), "too many arguments; usage: pair ADDRESS [CODE]"),
    (("agent-reply", "1"), "missing argument; usage: agent-reply ID accept|reject [CODE]"),
    (("keep",), "missing argument; usage: keep ADDRESS [--notify UUID]... [--scan]"),
])
def test_the_scripting_socket_refuses_missing_and_surplus_words(bluez, board, words, message):
    bluez.clear_calls()
    status, out, err = board.api("-j", *words)
    result = json.loads(out.splitlines()[-1])
    assert (status, result["status"], result["message"]) == (64, 64, message), out
    assert "code" not in result
    # Refused before any call to BlueZ.
    assert [c for c in bluez.calls() if c.method not in ("GetManagedObjects",)] == []
    board.wait_line(r"^api: %s refused: %s$" % (re.escape(words[0]), re.escape(message)))
