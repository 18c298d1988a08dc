"""Home Assistant's MQTT discovery (ha-discovery = yes) against a real Mosquitto broker and a
real subscriber: config topics of the documented shape with the required keys and types, the
board's switches driving the adapter, a kept device's presence, a sensor per decoded
measurement with its state, config topics cleared when a device is forgotten or goes, and
availability on the status topic that the bridge's will sets."""
import json
import os
import re
import signal

from gi.repository import GLib

from mqtt_harness import ADDRESS
from mqtt_harness import Subscriber, publish

TOPICS = "halyard/b1/"
NODE = "halyard_b1"
DEVICE_NODE = NODE + "_" + ADDRESS.replace(":", "").lower()
BTHOME = "0000fcd2-0000-1000-8000-00805f9b34fb"
CONFIG_TOPIC = re.compile(r"^homeassistant/(switch|sensor|binary_sensor)/[A-Za-z0-9_-]+/[A-Za-z0-9_-]+/config$")
# The keys every component's config must have, and their JSON types (Home Assistant's schema
# for the entities of a device found by discovery).
REQUIRED = {
    "switch": {"name": str, "unique_id": str, "command_topic": str, "state_topic": str, "value_template": str,
               "command_template": str, "availability": list, "device": dict},
    "sensor": {"name": str, "unique_id": str, "state_topic": str, "availability": list, "device": dict},
    "binary_sensor": {"name": str, "unique_id": str, "state_topic": str, "value_template": str,
                      "device_class": str, "availability": list, "device": dict},
}


def start(workdir, bridge, broker):
    config = os.path.join(workdir, "bridge.conf")
    with open(config, "w") as f:
        f.write("ha-discovery = yes\n")
    sub = Subscriber(broker, "homeassistant/#", TOPICS + "#")
    process = bridge("--config", config)
    sub.wait(lambda m: m[0] == TOPICS + "status" and m[3] == "online")
    return process, sub


def configs(sub):
    """The last message of each config topic: its payload parsed, None when cleared."""
    last = {}
    for topic, retained, _, body in sub.messages:
        if topic.startswith("homeassistant/"):
            last[topic] = json.loads(body) if body else None
    return last


def check_schema(topic, payload):
    match = CONFIG_TOPIC.match(topic)
    assert match, topic
    component = match.group(1)
    for key, kind in REQUIRED[component].items():
        assert isinstance(payload.get(key), kind), (topic, key, payload.get(key))
    device = payload["device"]
    assert isinstance(device["identifiers"], list) and device["identifiers"] and \
        all(isinstance(i, str) for i in device["identifiers"]), topic
    assert isinstance(device["name"], str), topic
    for entry in payload["availability"]:
        assert entry["topic"] == TOPICS + "status" and isinstance(entry["value_template"], str), topic
    for key in ("state_topic", "command_topic"):
        if key in payload:
            assert payload[key].startswith(TOPICS) and "+" not in payload[key] and "#" not in payload[key], topic
    return component


def test_the_board_is_a_device_with_its_switches_sensor_and_daemon(workdir, board, broker, bridge):
    _, sub = start(workdir, bridge, broker)
    board_topics = {"homeassistant/switch/%s/power/config" % NODE, "homeassistant/switch/%s/discoverable/config" % NODE,
                    "homeassistant/sensor/%s/devices_seen/config" % NODE,
                    "homeassistant/binary_sensor/%s/daemon/config" % NODE}
    sub.wait(lambda m: m[0] in board_topics, count=len(board_topics))
    sub.wait(lambda m: m[0] == TOPICS + "ha/devices_seen" and m[3] == "1")
    found = configs(sub)
    assert board_topics <= set(found)
    # Retained: a Home Assistant that starts later finds them.
    later = Subscriber(broker, "homeassistant/#")
    later.wait(lambda m: m[0] in board_topics and m[1], count=len(board_topics))
    ids = [found[t]["unique_id"] for t in board_topics]
    assert len(set(ids)) == len(ids)
    for topic in board_topics:
        check_schema(topic, found[topic])
        assert found[topic]["device"]["identifiers"] == [NODE]
    power = found["homeassistant/switch/%s/power/config" % NODE]
    assert power["state_topic"] == TOPICS + "state/adapter" and power["command_topic"] == TOPICS + "cmd"
    assert power["value_template"] == "{{ 'ON' if value_json.powered else 'OFF' }}"
    adapter = json.loads(sub.wait(lambda m: m[0] == TOPICS + "state/adapter")[0][3])
    assert adapter["powered"] is True and "discoverable" in adapter
    # The command as Home Assistant renders it for OFF: a request on the bridge's cmd topic.
    rendered = power["command_template"].replace("{{ 'on' if value == 'ON' else 'off' }}", "off")
    assert json.loads(rendered) == {"id": "ha-power", "cmd": "power", "args": ["off"]}
    publish(broker, power["command_topic"], rendered)
    assert json.loads(sub.wait(lambda m: m[0] == TOPICS + "reply/ha-power")[0][3])["result"]["status"] == 0
    sub.wait(lambda m: m[0] == TOPICS + "state/adapter" and json.loads(m[3])["powered"] is False)
    daemon = found["homeassistant/binary_sensor/%s/daemon/config" % NODE]
    assert daemon["state_topic"] == TOPICS + "status" and daemon["device_class"] == "connectivity"


def test_availability_follows_the_bridges_will(workdir, board, broker, bridge):
    process, sub = start(workdir, bridge, broker)
    sub.wait(lambda m: m[0] == "homeassistant/switch/%s/power/config" % NODE)
    availability = configs(sub)["homeassistant/switch/%s/power/config" % NODE]["availability"]
    assert [a["topic"] for a in availability] == [TOPICS + "status"]
    process.stop(signal.SIGKILL)  # vanished: the broker says the will
    sub.wait(lambda m: m[0] == TOPICS + "status" and m[3] == "offline", timeout=30)


def test_a_kept_devices_presence_and_its_removal_when_forgotten(workdir, board, broker, bridge):
    _, sub = start(workdir, bridge, broker)
    topic = "homeassistant/binary_sensor/%s/presence/config" % DEVICE_NODE
    publish(broker, TOPICS + "cmd", json.dumps({"id": "k1", "cmd": "keep", "args": [ADDRESS]}))
    assert json.loads(sub.wait(lambda m: m[0] == TOPICS + "reply/k1")[0][3])["result"]["status"] == 0
    presence = json.loads(sub.wait(lambda m: m[0] == topic and m[3], timeout=15)[0][3])
    check_schema(topic, presence)
    assert presence["state_topic"] == TOPICS + "state/devices/" + ADDRESS
    assert presence["value_template"] == "{{ 'ON' if value_json.connected else 'OFF' }}"
    assert presence["device"]["via_device"] == NODE
    assert presence["device"]["connections"] == [["bluetooth", ADDRESS.lower()]]
    record = json.loads(sub.wait(lambda m: m[0] == TOPICS + "state/devices/" + ADDRESS and json.loads(m[3])["kept"])[0][3])
    assert isinstance(record["connected"], bool)  # what the template reads (keep connects it)
    publish(broker, TOPICS + "cmd", json.dumps({"id": "f1", "cmd": "forget", "args": [ADDRESS]}))
    sub.wait(lambda m: m[0] == topic and m[3] == "", timeout=15)


def test_decoded_measurements_become_sensors_and_go_with_their_device(workdir, board, broker, bridge):
    _, sub = start(workdir, bridge, broker)
    publish(broker, TOPICS + "cmd", json.dumps({"id": "s1", "cmd": "scan", "args": ["on", "--duplicates"]}))
    sub.wait(lambda m: m[0] == TOPICS + "reply/s1")
    board.fake.emit_properties_changed(board.device, "org.bluez.Device1", {
        "RSSI": GLib.Variant("n", -40),
        "ServiceData": GLib.Variant("a{sv}", {BTHOME: GLib.Variant("ay", bytes.fromhex("4002c40903bf13"))})})
    expected = {"temperature": ("temperature", "°C", 25.0), "humidity": ("humidity", "%", 50.55)}
    topics = {"homeassistant/sensor/%s/%s/config" % (DEVICE_NODE, name): name for name in expected}
    sub.wait(lambda m: m[0] in topics, count=len(topics))
    state = json.loads(sub.wait(lambda m: m[0] == TOPICS + "ha/sensors/" + ADDRESS)[0][3])
    found = configs(sub)
    for topic, name in topics.items():
        check_schema(topic, found[topic])
        device_class, unit, value = expected[name]
        assert found[topic]["device_class"] == device_class and found[topic]["unit_of_measurement"] == unit
        assert found[topic]["state_class"] == "measurement"
        assert found[topic]["state_topic"] == TOPICS + "ha/sensors/" + ADDRESS
        assert found[topic]["value_template"] == "{{ value_json['%s'] }}" % name
        assert state[name] == value
    # An iBeacon's identity is no measurement: no sensor for it.
    assert not [t for t in found if "/uuid/" in t or "/major/" in t]
    # The device goes from BlueZ, and from the mirror: its config topics are cleared.
    board.fake.remove(board.device)
    for topic in topics:
        sub.wait(lambda m, topic=topic: m[0] == topic and m[3] == "", timeout=15)
    sub.wait(lambda m: m[0] == TOPICS + "ha/sensors/" + ADDRESS and m[3] == "", timeout=15)


def test_without_the_setting_nothing_is_announced(board, broker, bridge):
    sub = Subscriber(broker, "homeassistant/#", TOPICS + "status")
    bridge()
    sub.wait(lambda m: m[0] == TOPICS + "status" and m[3] == "online")
    board.sync_main_loop()
    assert [m for m in sub.messages if m[0].startswith("homeassistant/")] == []
