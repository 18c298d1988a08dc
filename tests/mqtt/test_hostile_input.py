"""halyard-mqtt under hostile input: oversized requests, response topics aimed at the board's own
topics, settings that are not UTF-8, aliases that look like topics, and a broker that goes away
while commands run."""
import json
import os
import subprocess

import mqtt_harness
from mqtt_harness import ADDRESS, Subscriber, publish

TOPICS = "halyard/b1/"


def reply(subscriber, request_id, timeout=15.0):
    return json.loads(subscriber.wait(lambda m: m[0] == TOPICS + "reply/%s" % request_id,
                                      timeout=timeout)[0][3])


def memory_kb(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


def publish_file(broker, topic, path):
    """mosquitto_pub of a file's content: larger than a command line can carry."""
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-V", "5", "-q", "1",
                    "-t", topic, "-f", path], check=True, timeout=120)


def test_an_oversized_request_neither_fills_the_memory_nor_goes_unanswered(workdir, board, broker, bridge):
    """The bridge announces a maximum packet size: the broker never hands it a 50 MB request
    (without that, its peak RSS grew by more than 100 MB). A request just over the 64 KiB limit
    still arrives and is refused on reply/ID, its id read."""
    process = bridge()
    sub = Subscriber(broker, TOPICS + "reply/#", TOPICS + "error")
    publish(broker, TOPICS + "cmd", json.dumps({"id": "warm", "cmd": "show"}))
    assert reply(sub, "warm")["result"]["status"] == 0
    peak_before = memory_kb(process.pid, "VmHWM")
    rss_before = memory_kb(process.pid, "VmRSS")

    huge = os.path.join(workdir, "huge.json")
    with open(huge, "w") as f:
        f.write('{"id": "huge", "cmd": "show", "args": ["' + "x" * (50 << 20) + '"]}')
    publish_file(broker, TOPICS + "cmd", huge)
    over = os.path.join(workdir, "over.json")
    with open(over, "w") as f:
        f.write('{"cmd": "show", "args": ["' + "x" * 70000 + '"], "id": "over"}')
    publish_file(broker, TOPICS + "cmd", over)

    refused = reply(sub, "over")
    assert refused["id"] == "over"
    assert (refused["result"]["status"], refused["result"]["result"]) == (64, "request longer than 65536 bytes")
    publish(broker, TOPICS + "cmd", json.dumps({"id": "after", "cmd": "show"}))
    assert reply(sub, "after")["result"]["status"] == 0
    peak_after = memory_kb(process.pid, "VmHWM")
    rss_after = memory_kb(process.pid, "VmRSS")
    print("RSS %d kB -> %d kB, peak %d kB -> %d kB" % (rss_before, rss_after, peak_before, peak_after))
    assert peak_after - peak_before < 20 * 1024, (peak_before, peak_after)
    assert sub.on(TOPICS + "reply/huge") == [] and sub.on(TOPICS + "error") == []
    assert process.proc.poll() is None


def test_a_response_topic_in_the_boards_own_tree_is_refused(board, broker, bridge):
    """A requester allowed to write cmd alone must not make the bridge publish the board's
    status or events. Only the board's reply/ space may be a response topic there."""
    bridge()
    sub = Subscriber(broker, TOPICS + "#")
    for index, topic in enumerate((TOPICS + "status", TOPICS + "event/connected", TOPICS + "status/daemon",
                                   TOPICS + "state/devices/" + ADDRESS, TOPICS + "cmd")):
        request_id = "aimed%d" % index
        publish(broker, TOPICS + "cmd", json.dumps({"id": request_id, "cmd": "power", "args": ["off"]}),
                response_topic=topic, correlation="c%d" % index)
        got = reply(sub, request_id)
        assert got["result"]["status"] == 64, topic
        assert got["result"]["result"] == "the response topic may not be in halyard/b1/# but under halyard/b1/reply/"
        assert got["result"]["cmd"] == "power"
    # Refused, not run, and nothing but the refusals reached the board's tree.
    assert board.fake.calls(method="Set") == []
    publish(broker, TOPICS + "cmd", json.dumps({"id": "mine", "cmd": "show"}),
            response_topic=TOPICS + "reply/console-7", correlation="ok")
    copy = sub.wait(lambda m: m[0] == TOPICS + "reply/console-7")[0]
    assert copy[2] == "ok" and json.loads(copy[3])["result"]["status"] == 0
    # Each refusal went to its reply/ID alone (the copies carry the correlation data).
    aimed = sorted((m[2], m[0]) for m in sub.messages if m[2].startswith("c") and m[0] != TOPICS + "cmd")
    assert aimed == [("c%d" % i, TOPICS + "reply/aimed%d" % i) for i in range(5)], aimed
    assert {m[3] for m in sub.on(TOPICS + "status")} == {"online"}


def test_settings_that_are_not_utf8_are_a_configuration_fault(workdir):
    """Exit 2 (not retried by the unit), not 1 with a stale errno from the MQTT client."""
    path = os.path.join(workdir, "bridge.conf")
    with open(path, "wb") as f:
        f.write(b"board = b\xc3\x281\n")
    cases = [((b"--board", b"b\xff1"), "option --board: must be valid UTF-8"),
             ((b"--board", b"b1", b"--prefix", b"site/\xfe"), "option --prefix: must be valid UTF-8"),
             ((b"--config", path.encode()), path + ":1: board: must be valid UTF-8")]
    for args, message in cases:
        done = subprocess.run([mqtt_harness.BRIDGE, *args], capture_output=True, timeout=10)
        assert done.returncode == 2, (args, done.stderr)
        assert done.stderr.decode().splitlines() == ["halyard-mqtt: " + message,
                                                     "halyard-mqtt: 1 error, not started"]


HOSTILE_ALIASES = ["../../status", "x/#", "+/+", "evil\n/cmd", "\u202e#tluser", "a/" * 200]


def test_hostile_aliases_stay_in_payloads(workdir, board, broker, bridge):
    """An alias is data: it reaches subscribers inside the records and events, never in a
    topic. The only device topics are the devices' addresses."""
    sub = Subscriber(broker, TOPICS + "#")
    config = os.path.join(workdir, "bridge.conf")
    with open(config, "w") as f:
        f.write("mirror-interval = 0\n")  # every change, at once
    bridge("--config", config)
    sub.wait(lambda m: m[0] == TOPICS + "status" and m[3] == "online")
    second = "AA:BB:CC:DD:EE:02"
    board.fake.add_device(board.adapter, second, alias=HOSTILE_ALIASES[0])
    for alias in HOSTILE_ALIASES:
        board.fake.set_property(board.device, "org.bluez.Device1", "Alias", alias)
        sub.wait(lambda m, a=alias: m[0] == TOPICS + "state/devices/" + ADDRESS and json.loads(m[3])["alias"] == a)
        sub.wait(lambda m, a=alias: m[0] == TOPICS + "event/device-changed" and json.loads(m[3]).get("value") == a)
    sub.wait(lambda m: m[0] == TOPICS + "state/devices/" + second and
             json.loads(m[3])["alias"] == HOSTILE_ALIASES[0])
    allowed_state = {TOPICS + "state/adapter", TOPICS + "state/devices/" + ADDRESS, TOPICS + "state/devices/" + second}
    for topic in {m[0] for m in sub.messages}:
        if topic.startswith(TOPICS + "state/"):
            assert topic in allowed_state, topic
        elif topic.startswith(TOPICS + "event/"):
            assert topic.count("/") == 3 and "#" not in topic and "+" not in topic, topic
        else:
            assert topic in (TOPICS + "status", TOPICS + "status/daemon"), topic


def test_a_broker_outage_with_commands_in_flight(board, broker, bridge):
    """Commands run while the broker goes away: each is run once, and its reply reaches the
    broker when it is back, in the order the commands ended."""
    process = bridge()
    board.fake.stall_next("Set", seconds=2.0)
    publish(broker, TOPICS + "cmd", json.dumps({"id": "slow", "cmd": "power", "args": ["on"], "queue": "q"}))
    publish(broker, TOPICS + "cmd", json.dumps({"id": "next", "cmd": "discoverable", "args": ["on"], "queue": "q"}))
    board.fake.wait_calls("Set")
    index = process.line_index()
    broker.stop()
    process.wait_line("connection lost", start=index)
    # Both end while the broker is away.
    board.wait_line(r"^api: discoverable 0 success", timeout=15)
    late = mqtt_harness.broker_back_with_subscriber(process, broker, TOPICS + "reply/#")
    answers = late.wait(lambda m: True, count=2, timeout=40)
    assert [m[0] for m in answers] == [TOPICS + "reply/slow", TOPICS + "reply/next"]
    assert [json.loads(m[3])["result"]["status"] for m in answers] == [0, 0]
    # Run once each: the outage did not make the bridge or the broker run them again.
    assert [c.args[1] for c in board.fake.calls(method="Set")] == ["Powered", "Discoverable"]
    publish(broker, TOPICS + "cmd", json.dumps({"id": "back", "cmd": "show"}))
    assert reply(late, "back")["result"]["status"] == 0
