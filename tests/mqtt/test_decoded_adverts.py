"""event/advert carries the decoded form beside the raw hex, through a real broker."""
import json

from gi.repository import GLib

from mqtt_harness import ADDRESS
from mqtt_harness import Subscriber, publish

TOPICS = "halyard/b1/"
BTHOME = "0000fcd2-0000-1000-8000-00805f9b34fb"


def test_event_advert_carries_the_decoded_measurements(board, broker, bridge):
    bridge()
    sub = Subscriber(broker, TOPICS + "event/advert", TOPICS + "reply/#")
    publish(broker, TOPICS + "cmd", json.dumps({"id": "s1", "cmd": "scan", "args": ["on", "--duplicates"]}))
    got = sub.wait(lambda m: m[0] == TOPICS + "reply/s1")[0]
    assert json.loads(got[3])["result"]["status"] == 0, got
    frame = bytes.fromhex("4002c40903bf13")
    board.fake.emit_properties_changed(board.device, "org.bluez.Device1", {
        "RSSI": GLib.Variant("n", -40),
        "ServiceData": GLib.Variant("a{sv}", {BTHOME: GLib.Variant("ay", frame)})})
    advert = json.loads(sub.wait(lambda m: m[0] == TOPICS + "event/advert")[0][3])
    assert advert["address"] == ADDRESS and advert["service_data"] == {BTHOME: frame.hex()}
    assert advert["decoded"] == {"format": "bthome", "encrypted": False,
                                 "temperature": {"value": 25.0, "unit": "°C"},
                                 "humidity": {"value": 50.55, "unit": "%"}}
