"""bash completion for skiff, run in a real bash with bash-completion loaded.

Device addresses come from a simulated org.bluez on a private bus, read by the
real busctl through DBUS_SYSTEM_BUS_ADDRESS, as on a board.
"""
import os
import re
import shlex
import subprocess
import threading
from pathlib import Path

import pytest
from gi.repository import Gio, GLib

from conftest import PACKAGING_DIR

BASH_COMPLETION = Path("/usr/share/bash-completion/bash_completion")
pytestmark = pytest.mark.skipif(not BASH_COMPLETION.exists(), reason="bash-completion is not installed")

OPEN_POLICY = """<policy context="default">
  <allow user="*"/><allow own="*"/>
  <allow send_type="method_call"/><allow send_type="signal"/>
  <allow send_type="method_return"/><allow send_type="error"/>
  <allow receive_type="method_call"/><allow receive_type="method_return"/>
  <allow receive_type="error"/><allow receive_type="signal"/>
</policy>"""

OBJECT_MANAGER_XML = """<node><interface name="org.freedesktop.DBus.ObjectManager">
  <method name="GetManagedObjects"><arg type="a{oa{sa{sv}}}" direction="out"/></method>
</interface></node>"""

DEVICES = ["00:11:22:33:44:55", "AA:BB:CC:DD:EE:0F"]

LOCAL_CHARACTERISTICS = ["00002a06-0000-1000-8000-00805f9b34fb", "00002afa-0000-1000-8000-00805f9b34fb"]
LOCAL_DESCRIPTORS = ["8260c653-1a54-426b-9e36-e84c238bc669", "00000000-1a54-426b-9e36-e84c238bc669"]


def managed_objects():
    objects = {"/org/bluez/hci0": {"org.bluez.Adapter1": {"Address": GLib.Variant("s", "C0:FF:EE:00:00:01")}}}
    for address in DEVICES:
        path = "/org/bluez/hci0/dev_" + address.replace(":", "_")
        objects[path] = {"org.bluez.Device1": {"Address": GLib.Variant("s", address),
                                               "Adapter": GLib.Variant("o", "/org/bluez/hci0")}}
        objects[path + "/service0001"] = {"org.bluez.GattService1": {"Device": GLib.Variant("o", path)}}
    return GLib.Variant("(a{oa{sa{sv}}})", (objects,))


@pytest.fixture
def bluez_bus(start_bus):
    bus = start_bus(OPEN_POLICY)
    bluez = bus.connect()
    bluez.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                    GLib.Variant("(su)", ("org.bluez", 4)), None, Gio.DBusCallFlags.NONE, 5000, None)
    context = GLib.MainContext.new()
    context.push_thread_default()
    node = Gio.DBusNodeInfo.new_for_xml(OBJECT_MANAGER_XML)
    bluez.register_object("/", node.interfaces[0],
                          lambda *call: call[-1].return_value(managed_objects()), None, None)
    context.pop_thread_default()
    loop = GLib.MainLoop.new(context, False)
    thread = threading.Thread(target=loop.run, daemon=True)
    thread.start()
    yield bus
    loop.quit()
    thread.join(timeout=5)


def complete(words, bus_address=None, path=None):
    """The COMPREPLY of _skiff for a command line whose last word is being typed."""
    env = dict(os.environ)
    env.pop("DBUS_SYSTEM_BUS_ADDRESS", None)
    # Nothing listens here: busctl fails at once.
    env["DBUS_SYSTEM_BUS_ADDRESS"] = bus_address or "unix:path=/nonexistent/halyard-test-bus"
    if path is not None:
        env["PATH"] = path
    line = " ".join(words)
    # bash itself splits the line at COMP_WORDBREAKS, colons included.
    comp_words = [part for word in words for part in re.split(r"(:)", word) if part] or [""]
    if words[-1] == "":
        comp_words.append("")
    script = f"""
source {BASH_COMPLETION}
source {PACKAGING_DIR / 'skiff.bash-completion'}
COMP_WORDS=({' '.join(shlex.quote(w) for w in comp_words)})
COMP_CWORD={len(comp_words) - 1}
COMP_LINE={shlex.quote(line)}
COMP_POINT={len(line)}
COMP_WORDBREAKS=$' \\t\\n"\\'><=;|&(:'
_skiff skiff {shlex.quote(comp_words[-1])} {shlex.quote(comp_words[-2])}
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    result = subprocess.run(["/bin/bash", "--norc", "-c", script], capture_output=True, text=True,
                            env=env, timeout=30)
    assert result.stderr == ""
    return sorted(filter(None, result.stdout.split("\n")))


def skiff_usage_words():
    skiff = Path(os.environ.get("HALYARD_BUILD_DIR", "build")) / "skiff"
    if not skiff.exists():
        pytest.skip("skiff not built (set HALYARD_BUILD_DIR)")
    usage = subprocess.run([str(skiff)], capture_output=True, text=True, timeout=10)
    assert usage.returncode == 255
    return sorted(line.split(" -> ")[0] for line in usage.stdout.splitlines()[1:])


TABLE_WORDS = sorted(re.findall(r'^    \{"([a-z-]+)", \{', (
    PACKAGING_DIR.parent / "src" / "common" / "command_table.cpp").read_text(), re.M))


def test_command_words_are_the_command_tables():
    words = skiff_usage_words()
    assert len(words) == 25 and set(words) < set(TABLE_WORDS)
    # Every row of the table, the scripting protocol's own words with the command socket's:
    # skiff sends each where it is known, with or without options.
    assert len(TABLE_WORDS) > 25
    assert complete(["skiff", ""]) == TABLE_WORDS
    assert complete(["skiff", "-j", ""]) == TABLE_WORDS


EVENT_KINDS = sorted(re.findall(r'"([a-z-]+)"', re.search(
    r"EVENT_KINDS\[\] = \{(.*?)\};", (PACKAGING_DIR.parent / "src" / "halyard" / "events" / "daemon_events.h").read_text(),
    re.S).group(1)))


@pytest.mark.parametrize("words,expected", [
    (["skiff", "wa"], ["wait", "watch"]),
    (["skiff", "-j", "wa"], ["wait", "watch"]),
    (["skiff", "watch", ""], EVENT_KINDS),
    (["skiff", "watch", "connected", "spp-d"], ["spp-data", "spp-disconnected"]),
    (["skiff", "wait", "-t", "5", "notify-"], ["notify-state"]),
    (["skiff", "wait", "-t", ""], []),
    (["skiff", "watch", "--o"], ["--output"]),
    (["skiff", "wait", "--"], ["--decoded", "--json", "--ready", "--timeout"]),
    (["skiff", "-j", "scan", "on", ""], ["--duplicates", "--for", "--pathloss", "--rssi", "--transport", "--uuid"]),
    # skiff sends a filter on the scripting protocol by itself.
    (["skiff", "scan", "on", ""], ["--duplicates", "--for", "--pathloss", "--rssi", "--transport", "--uuid"]),
])
def test_event_words(words, expected):
    assert complete(words) == sorted(expected)


def test_wait_offers_addresses_after_its_kind(bluez_bus):
    assert complete(["skiff", "wait", "connected", ""], bluez_bus.address) == sorted(DEVICES)
    assert complete(["skiff", "wait", "-t", "9", "connected", "AA:BB:CC:DD:EE:"], bluez_bus.address) == ["0F"]


@pytest.mark.parametrize("words,expected", [
    (["skiff", "spp-"], ["spp-connect", "spp-disconnect", "spp-send", "spp-server", "spp-serverstop"]),
    (["skiff", "power", ""], ["off", "on"]),
    (["skiff", "scan", "o"], ["off", "on"]),
    (["skiff", "advertise", "of"], ["off"]),
    (["skiff", "power", "on", ""], []),
    (["skiff", "notify", "x", ""], ["off", "on"]),
    (["skiff", "notify-send", ""], LOCAL_CHARACTERISTICS),
    (["skiff", "indicate-send", "00002a0"], LOCAL_CHARACTERISTICS[:1]),
    (["skiff", "ble-service-read", ""], sorted(LOCAL_CHARACTERISTICS + LOCAL_DESCRIPTORS)),
    (["skiff", "ble-service-write", "8260", ""], []),
    (["skiff", "ble-read", ""], []),
    (["skiff", "list-devices", ""], []),
    (["skiff", "--j"], ["--json"]),
    (["skiff", "-j", "--t"], ["--timeout"]),
    (["skiff", "-j", "sh"], ["show"]),  # only the scripting protocol has it
    (["skiff", "-j", "tr"], ["trust"]),
    (["skiff", "ag"], ["agent-reply"]),
    (["skiff", "val"], ["value-set"]),
    (["skiff", "gatt-reply", "7", ""], ["accept", "reject"]),
    (["skiff", "gatt-reply", "7", "reject", "in"], ["in-progress", "invalid-length", "invalid-offset"]),
    (["skiff", "gatt-reply", "7", "0x01", ""], []),
    (["skiff", "value-set", ""], LOCAL_CHARACTERISTICS),
    (["skiff", "sh"], ["show"]),
    (["skiff", "ke"], ["keep"]),
    (["skiff", "-j", "-t", "5", "power", ""], ["off", "on"]),
    (["skiff", "--json", "--", "notify", "x", ""], ["off", "on"]),
    (["skiff", "-t", ""], []),
    (["skiff", "-d", "00:11:22:33:44:55", "notify-send", ""], LOCAL_CHARACTERISTICS),
])
def test_words_after_the_command(words, expected):
    assert complete(words) == sorted(expected)


@pytest.mark.parametrize("command", ["pair", "remove", "connect", "disconnect", "list-attributes", "spp-connect"])
def test_addresses_of_known_devices(bluez_bus, command):
    assert complete(["skiff", command, ""], bluez_bus.address) == sorted(DEVICES)


def test_device_option_offers_addresses(bluez_bus):
    assert complete(["skiff", "-j", "-d", ""], bluez_bus.address) == sorted(DEVICES)
    assert complete(["skiff", "--device", ""], bluez_bus.address) == sorted(DEVICES)


def test_address_typed_up_to_a_colon(bluez_bus):
    # bash splits words at colons; the completion offers what follows the typed part.
    assert complete(["skiff", "pair", "AA:BB:CC:DD:EE:"], bluez_bus.address) == ["0F"]
    assert complete(["skiff", "spp-connect", "00:11:22:33:4"], bluez_bus.address) == ["44:55"]


def test_no_addresses_without_bus_or_busctl(tmp_path):
    assert complete(["skiff", "connect", ""]) == []
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("grep", "sed", "sort"):
        (bin_dir / tool).symlink_to(subprocess.check_output(["which", tool], text=True).strip())
    assert complete(["skiff", "connect", ""], path=str(bin_dir)) == []
