"""The bridge's mirror of device records: which devices (mirror, mirror-min-rssi), how often a
device's topic may change (mirror-interval), and the topics of devices that leave it cleared."""
import json
import os
import time

from gi.repository import GLib

from mqtt_harness import ADDRESS, Subscriber, publish

TOPICS = "halyard/b1/"
DEVICES = TOPICS + "state/devices/"


def config_file(workdir, text):
    path = os.path.join(workdir, "bridge.conf")
    with open(path, "w") as f:
        f.write(text)
    return path


def device_topics(sub):
    """The device topics that hold a record now, as the messages seen tell."""
    held = {}
    for topic, _, _, payload in sub.messages:
        if topic.startswith(DEVICES):
            held[topic[len(DEVICES):]] = payload
    return {address for address, payload in held.items() if payload}


def test_a_thousand_devices_with_mirror_kept_publish_only_the_kept(workdir, board, broker, bridge):
    many = ["AA:BB:CC:%02X:%02X:%02X" % (i // 65536, i // 256 % 256, i % 256) for i in range(1, 1000)]
    for address in many:
        board.fake.add_device(board.adapter, address, RSSI=-60)
    board.wait_line(r"^Device %s " % many[-1], timeout=60)
    chosen = [many[10], many[500], many[998]]
    for address in chosen[:2]:
        status, _, result, _ = board.api_json("-S", board.api_socket, "keep", address)
        assert status == 0, result
    sub = Subscriber(broker, DEVICES + "#")
    bridge("--config", config_file(workdir, "mirror = kept\nmirror-interval = 0\n"))
    sub.wait(lambda m: m[0] == DEVICES + chosen[1])
    sub.wait(lambda m: m[0] == DEVICES + chosen[0])
    # One more kept: it joins; one forgotten: its retained topic is cleared.
    assert board.api_json("-S", board.api_socket, "keep", chosen[2])[0] == 0
    sub.wait(lambda m: m[0] == DEVICES + chosen[2] and json.loads(m[3])["kept"] is True, timeout=15)
    # forget tells no event: the bridge reads the state again after a keep or forget it ran.
    publish(broker, TOPICS + "cmd", json.dumps({"id": "f", "cmd": "forget", "args": [chosen[0]]}))
    sub.wait(lambda m: m[0] == DEVICES + chosen[0] and m[3] == "", timeout=15)
    late = Subscriber(broker, DEVICES + "#")
    late.wait(lambda m: m[0] == DEVICES + chosen[2])
    time.sleep(1)
    assert device_topics(late) == set(chosen[1:]), device_topics(late)
    assert {m[0] for m in sub.messages} <= {DEVICES + a for a in chosen}


def test_a_minimum_rssi_lets_devices_in_and_out(workdir, board, broker, bridge):
    sub = Subscriber(broker, DEVICES + "#")
    bridge("--config", config_file(workdir, "mirror-min-rssi = -70\nmirror-interval = 0\n"))
    sub.wait(lambda m: m[0] == DEVICES + ADDRESS and json.loads(m[3])["rssi"] == -52)
    board.fake.set_property(board.device, "org.bluez.Device1", "RSSI", GLib.Variant("n", -85))
    sub.wait(lambda m: m[0] == DEVICES + ADDRESS and m[3] == "")
    board.fake.set_property(board.device, "org.bluez.Device1", "RSSI", GLib.Variant("n", -60))
    sub.wait(lambda m: m[0] == DEVICES + ADDRESS and m[3] and json.loads(m[3])["rssi"] == -60)
    # Connected, it stays whatever its RSSI.
    board.fake.set_property(board.device, "org.bluez.Device1", "Connected", True)
    sub.wait(lambda m: m[0] == DEVICES + ADDRESS and m[3] and json.loads(m[3])["connected"] is True)
    board.fake.set_property(board.device, "org.bluez.Device1", "RSSI", GLib.Variant("n", -99))
    sub.wait(lambda m: m[0] == DEVICES + ADDRESS and m[3] and json.loads(m[3])["rssi"] == -99)


def test_a_devices_topic_changes_at_most_once_an_interval_and_ends_current(workdir, board, broker, bridge):
    """mirror-interval = 2: of a burst of changes the first record goes at once, the rest wait;
    the last change is never lost, it comes when the interval has passed."""
    sub = Subscriber(broker, DEVICES + "#")
    bridge("--config", config_file(workdir, "mirror-interval = 2\n"))
    first = sub.wait(lambda m: m[0] == DEVICES + ADDRESS)[0]
    assert json.loads(first[3])["alias"] == "Kitchen scale"
    started = time.monotonic()
    for index in range(8):
        board.fake.set_property(board.device, "org.bluez.Device1", "Alias", "scale %d" % index)
        time.sleep(0.4)
    sub.wait(lambda m: m[0] == DEVICES + ADDRESS and json.loads(m[3])["alias"] == "scale 7", timeout=10)
    stamps = sub.stamps(lambda m: m[0] == DEVICES + ADDRESS)
    aliases = [json.loads(m[3])["alias"] for m in sub.on(DEVICES + ADDRESS)]
    # 3.2 s of changes, one a 0.4 s: every change would be 9 records; at most one each 2 s is
    # the first and two or three more.
    assert 2 <= len(aliases) <= 4, aliases
    assert aliases[-1] == "scale 7"
    gaps = [b - a for a, b in zip(stamps, stamps[1:])]
    assert min(gaps) > 1.7, gaps
    assert time.monotonic() - started < 9
