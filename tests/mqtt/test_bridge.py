"""halyard-mqtt against a real Mosquitto broker and the daemon on the simulated BlueZ."""
import json
import os
import signal
import subprocess
import time

import pytest
from gi.repository import GLib

import harness
import mqtt_harness
from mqtt_harness import ADDRESS
from mqtt_harness import Subscriber, publish

TOPICS = "halyard/b1/"


def payloads(messages):
    return [json.loads(m[3]) for m in messages]


def set_rssi(process, value):
    process.fake.set_property(process.device, "org.bluez.Device1", "RSSI", GLib.Variant("n", value))


def rssi_events(subscriber, count, timeout=20.0):
    found = subscriber.wait(lambda m: m[0] == TOPICS + "event/device-changed" and
                            json.loads(m[3]).get("property") == "RSSI", count=count, timeout=timeout)
    return [json.loads(m[3])["value"] for m in found]


def reply(subscriber, request_id, timeout=15.0):
    return json.loads(subscriber.wait(lambda m: m[0] == TOPICS + "reply/%s" % request_id,
                                      timeout=timeout)[0][3])


# Commands whose status and result text the bridge must give as skiff -j gives them.
SAME_AS_SKIFF = [
    ("show", []),
    ("list-devices", []),
    ("power", ["on"]),
    ("connect", ["AA:BB:CC:DD:EE:99"]),
    ("ble-read", ["2a37"]),
    ("power", ["sideways"]),
    ("frobnicate", []),
]


def test_commands_answer_as_skiff_does_with_correlation(board, broker, bridge):
    bridge()
    sub = Subscriber(broker, TOPICS + "#", "inbox/me")
    for index, (cmd, args) in enumerate(SAME_AS_SKIFF):
        publish(broker, TOPICS + "cmd", json.dumps({"id": "r%d" % index, "cmd": cmd, "args": args}),
                response_topic="inbox/me", correlation="corr-%d" % index)
        answer = sub.wait(lambda m, i=index: m[0] == TOPICS + "reply/r%d" % i)[0]
        got = json.loads(answer[3])
        status, records, result, _ = board.api_json("-S", board.api_socket, cmd, *args)
        assert got["id"] == "r%d" % index
        assert answer[2] == "corr-%d" % index
        assert (got["result"]["status"], got["result"]["result"]) == (status, result["result"]), cmd
        assert [r["kind"] for r in got["records"]] == [r["kind"] for r in records]
        # The MQTT 5 response topic gets the same reply with the request's correlation data.
        copy = sub.wait(lambda m, i=index: m[0] == "inbox/me" and m[2] == "corr-%d" % i)[0]
        assert json.loads(copy[3]) == got
    listed = reply(sub, "r1")["records"]
    assert [r["address"] for r in listed] == [ADDRESS]
    # An integer id is answered on reply/ID too.
    publish(broker, TOPICS + "cmd", json.dumps({"id": 77, "cmd": "show"}))
    assert reply(sub, 77)["id"] == 77


BAD_REQUESTS = [
    # payload, topic of the answer (None: error), what the message says
    (b"not json", None, "not JSON"),
    (b"[1, 2]", None, "JSON object"),
    (b'{"cmd": "show"}', None, "no readable id"),
    (b'{"id": "a/b", "cmd": "show"}', None, "no readable id"),
    (b'{"id": "x1", "cmd": "show", "colour": "red"}', "x1", "unknown member: colour"),
    (b'{"id": "x2"}', "x2", "cmd must be"),
    (b'{"id": "x3", "cmd": "power", "args": "on"}', "x3", "args must be a list"),
    (b'{"id": "x4", "cmd": "power", "args": [{"a": 1}]}', "x4", "args must be a list"),
    (b'{"id": "x5", "cmd": "show", "timeout": 0}', "x5", "timeout must be"),
    (b'{"id": "x6", "cmd": "watch"}', "x6", "event/KIND"),
    (b'{"id": "x7", "cmd": "show", "queue": ""}', "x7", "queue must be"),
    (b'{"id": "x8", "cmd": "show", "device": 5}', "x8", "device must be"),
]


def test_what_json_glib_alone_would_change_is_refused_on_the_error_topic(board, broker, bridge):
    """json-glib alone ran the last of a repeated cmd ("show" instead of "power off") and wrapped
    an id out of range onto reply/30; the strict reader refuses both, with no id to answer on."""
    bridge()
    sub = Subscriber(broker, TOPICS + "#")
    requests = [
        (b'{"id": "d1", "cmd": "power", "args": ["off"], "cmd": "show"}',
         "not JSON: cmd: a key given twice in one object"),
        (b'{"id": -18446744073709551586, "cmd": "show"}',
         'not JSON: id: a whole number out of range (-9223372036854775808 to 9223372036854775807) '
         '(value "-18446744073709551586")'),
        (b'{"id": "c1", "cmd": "show"} // and power off', "not JSON: 1:29: a comment: JSON has none"),
    ]
    for count, (payload, message) in enumerate(requests, 1):
        publish(broker, TOPICS + "cmd", payload.decode())
        got = payloads(sub.wait(lambda m: m[0] == TOPICS + "error", count=count))[-1]
        assert (got["id"], got["result"]["status"], got["result"]["result"]) == (None, 64, message)
    publish(broker, TOPICS + "cmd", json.dumps({"id": "after", "cmd": "show"}))
    assert reply(sub, "after")["result"]["status"] == 0
    assert not [m for m in sub.messages if m[0].startswith(TOPICS + "reply/") and m[0] != TOPICS + "reply/after"]
    assert not board.fake.calls(method="Set")


def test_bad_requests_are_answered_with_64(board, broker, bridge):
    bridge()
    sub = Subscriber(broker, TOPICS + "#")
    errors = 0
    for payload, answer_id, message in BAD_REQUESTS:
        publish(broker, TOPICS + "cmd", payload.decode())
        if answer_id is None:
            errors += 1
            got = payloads(sub.wait(lambda m: m[0] == TOPICS + "error", count=errors))[-1]
            assert got["id"] is None
        else:
            got = reply(sub, answer_id)
            assert got["id"] == answer_id
        assert got["result"]["status"] == 64, payload
        assert message in got["result"]["result"], (payload, got)
        # The daemon's shape: kind, status, result, the command word when there was one, and
        # the message every failed result has.
        assert got["result"]["kind"] == "result" and got["result"]["message"] == got["result"]["result"]
        sent = json.loads(payload) if payload.startswith(b"{") else {}
        assert got["result"].get("cmd") == (sent.get("cmd") or None), (payload, got)
    # The bridge went on serving.
    publish(broker, TOPICS + "cmd", json.dumps({"id": "after", "cmd": "show"}))
    assert reply(sub, "after")["result"]["status"] == 0


def test_a_queue_runs_in_order(board, broker, bridge):
    """The first request stalls in BlueZ; the next of its queue may wait for its turn only 1 s.
    Run beside it, it would time out (124); run after it, as its queue asks, it succeeds."""
    bridge()
    sub = Subscriber(broker, TOPICS + "reply/#")
    board.fake.stall_next("Set", seconds=2.0)
    steps = [("power", "on"), ("discoverable", "on"), ("pairable", "on"), ("power", "off"),
             ("discoverable", "off"), ("pairable", "off")]
    for index, (cmd, value) in enumerate(steps):
        publish(broker, TOPICS + "cmd", json.dumps({"id": "q%d" % index, "cmd": cmd, "args": [value],
                                                     "queue": "adapter", "timeout": 1 if index else 30}))
    answers = sub.wait(lambda m: True, count=len(steps), timeout=30)
    assert [m[0] for m in answers] == [TOPICS + "reply/q%d" % i for i in range(len(steps))]
    assert [json.loads(m[3])["result"]["status"] for m in answers] == [0] * len(steps)
    sets = [(c.args[1], c.args[2]) for c in board.fake.calls(method="Set")]
    names = {"power": "Powered", "discoverable": "Discoverable", "pairable": "Pairable"}
    assert sets == [(names[cmd], value == "on") for cmd, value in steps]


def test_requests_of_no_queue_run_beside_each_other(board, broker, bridge):
    """Without a queue the second request does not wait for the first: it reaches the daemon,
    which gives it 124 after its 1 s wait for the command turn."""
    bridge()
    sub = Subscriber(broker, TOPICS + "reply/#")
    board.fake.stall_next("Set", seconds=2.5)
    publish(broker, TOPICS + "cmd", json.dumps({"id": "slow", "cmd": "power", "args": ["on"]}))
    time.sleep(0.3)
    publish(broker, TOPICS + "cmd", json.dumps({"id": "quick", "cmd": "discoverable", "args": ["on"],
                                                 "timeout": 1}))
    first = sub.wait(lambda m: True, count=1, timeout=10)[0]
    assert first[0] == TOPICS + "reply/quick"
    assert json.loads(first[3])["result"]["status"] == 124
    assert reply(sub, "slow")["result"]["status"] == 0


def test_a_stopping_bridge_answers_what_it_holds(board, broker, bridge):
    """SIGTERM while one request runs (stalled in BlueZ) and one of its queue waits: both are
    answered, with 255 and why, before the bridge says offline."""
    process = bridge()
    sub = Subscriber(broker, TOPICS + "reply/#", TOPICS + "status")
    board.fake.stall_next("Set", seconds=3.0)
    for request_id in ("running", "waiting"):
        publish(broker, TOPICS + "cmd", json.dumps({"id": request_id, "cmd": "power", "args": ["on"], "queue": "q"}))
    board.fake.wait_calls("Set")
    assert process.stop() == 0
    running, waiting = reply(sub, "running")["result"], reply(sub, "waiting")["result"]
    assert (running["status"], running["result"]) == (
        255, "halyard-mqtt stopped before the result came; the outcome is unknown")
    assert (waiting["status"], waiting["result"]) == (255, "halyard-mqtt is stopping; the command was not run")
    sub.wait(lambda m: m[0] == TOPICS + "status" and m[3] == "offline")
    assert len(board.fake.calls(method="Set")) == 1


def test_status_will_and_clean_stop(board, broker, bridge):
    sub = Subscriber(broker, TOPICS + "status", TOPICS + "status/daemon")
    process = bridge()
    sub.wait(lambda m: m[0] == TOPICS + "status" and m[3] == "online")
    assert sub.on(TOPICS + "status/daemon")[-1][3] == "up"
    # "online" only after the cmd subscription: the bridge's log has it first.
    lines = process.lines()
    assert any("subscribed to halyard/b1/cmd" in line for line in lines)
    # Killed: the broker publishes the will.
    process.stop(signal.SIGKILL)
    sub.wait(lambda m: m[0] == TOPICS + "status" and m[3] == "offline")
    # Retained: a subscriber that comes later learns it too.
    late = Subscriber(broker, TOPICS + "status")
    assert late.wait(lambda m: m[0] == TOPICS + "status")[0][1:] == (True, "", "offline")
    # A new bridge says online again; stopped cleanly it says offline itself.
    second = bridge()
    late.wait(lambda m: m[3] == "online")
    assert second.stop() == 0
    assert late.wait(lambda m: m[3] == "offline", count=2)[1][1] is False
    assert any("stopping" in line for line in second.lines())


def test_after_kill_9_nothing_retained_says_the_daemon_is_up(board, broker, bridge):
    """The will covers status alone: status/daemon is not retained (status says daemon-offline
    itself), so a bridge killed leaves nothing that says its daemon is up. A retained "up" an
    older bridge left is cleared."""
    publish(broker, TOPICS + "status/daemon", "up", retain=True)
    sub = Subscriber(broker, TOPICS + "status", TOPICS + "status/daemon")
    process = bridge()
    sub.wait(lambda m: m[0] == TOPICS + "status" and m[3] == "online")
    sub.wait(lambda m: m[0] == TOPICS + "status/daemon" and m[3] == "up" and not m[1])
    process.stop(signal.SIGKILL)
    sub.wait(lambda m: m[0] == TOPICS + "status" and m[3] == "offline")
    late = Subscriber(broker, TOPICS + "status", TOPICS + "status/daemon")
    assert late.wait(lambda m: m[0] == TOPICS + "status")[0][1:] == (True, "", "offline")
    assert late.on(TOPICS + "status/daemon") == []


@pytest.mark.parametrize("options, keepalive", [((), 10), (("--keepalive", "5"), 5)])
def test_keepalive_is_what_the_option_says(board, broker, bridge, options, keepalive):
    """The keepalive the bridge asks for, as the broker logs it for the connection (k10 ...),
    and a silent (stopped) bridge is declared offline by the broker after 1.5 keepalives."""
    sub = Subscriber(broker, TOPICS + "status")
    process = bridge(*options)
    sub.wait(lambda m: m[3] == "online")
    with open(broker.log) as log:
        assert "as halyard-mqtt-b1 (p5, c1, k%d)" % keepalive in log.read()
    if keepalive == 5:
        started = time.monotonic()
        process.proc.send_signal(signal.SIGSTOP)
        try:
            sub.wait(lambda m: m[3] == "offline", timeout=20)
            assert time.monotonic() - started >= 7
        finally:
            process.proc.send_signal(signal.SIGCONT)


def test_retained_state_kept_current_and_sent_again_after_a_reconnect(workdir, board, api_socket, bridge):
    # A broker without persistence forgets every retained message when it restarts.
    broker = mqtt_harness.Broker(workdir, persistence=False)
    try:
        process = mqtt_harness.Bridge("--broker", broker.address(), "--board", "b1", "--api-socket", api_socket)
        process.wait_line("subscribed to")
        sub = Subscriber(broker, TOPICS + "state/#")
        device_topic = TOPICS + "state/devices/" + ADDRESS
        adapter = json.loads(sub.wait(lambda m: m[0] == TOPICS + "state/adapter")[0][3])
        assert adapter["kind"] == "adapter" and adapter["address"] == "AA:BB:CC:DD:EE:FF"
        record = json.loads(sub.wait(lambda m: m[0] == device_topic)[0][3])
        assert record["kind"] == "device" and record["alias"] == "Kitchen scale"
        # Kept current from events: the record follows the device's changes.
        board.fake.set_property(board.device, "org.bluez.Device1", "Alias", "Scale 2")
        sub.wait(lambda m: m[0] == device_topic and json.loads(m[3])["alias"] == "Scale 2")
        sub.stop()

        index = process.line_index()
        broker.restart()
        process.wait_line("subscribed to", start=index, timeout=40)
        late = Subscriber(broker, TOPICS + "state/#")
        got = late.wait(lambda m: m[0] == device_topic)[0]
        assert got[1] is True and json.loads(got[3])["alias"] == "Scale 2"
        assert late.wait(lambda m: m[0] == TOPICS + "state/adapter")[0][1] is True

        # A removed device: an empty retained message clears its topic.
        board.fake.remove(board.device)
        late.wait(lambda m: m[0] == device_topic and m[3] == "")
        after = Subscriber(broker, TOPICS + "state/#")
        after.wait(lambda m: m[0] == TOPICS + "state/adapter")
        assert after.on(device_topic) == []
        process.stop()
    finally:
        broker.stop()


def test_events_held_while_the_broker_is_away_and_the_dropped_counted(workdir, board, broker, bridge):
    config = os.path.join(workdir, "bridge.conf")
    with open(config, "w") as f:
        f.write("queue-limit = 20\nevents = device-changed\n")
    process = bridge("--config", config)
    before = Subscriber(broker, TOPICS + "event/#")
    set_rssi(board, -1)
    assert rssi_events(before, 1) == [-1]

    index = process.line_index()
    broker.stop()
    process.wait_line("connection lost", start=index)
    for value in range(2, 52):
        set_rssi(board, -value)
    board.sync_main_loop()
    sub = mqtt_harness.broker_back_with_subscriber(process, broker, TOPICS + "event/#")
    process.wait_line("subscribed to", start=index, timeout=40)
    set_rssi(board, -99)
    # The first 20 held, in order, then the count of the 30 that did not fit, then live ones.
    assert rssi_events(sub, 21, timeout=40) == [-v for v in range(2, 22)] + [-99]
    lost = sub.wait(lambda m: m[0] == TOPICS + "event/events-lost")[0]
    assert json.loads(lost[3])["count"] == 30
    order = [m[0].rsplit("/", 1)[1] for m in sub.messages if m[0].startswith(TOPICS + "event/")]
    assert order.index("events-lost") == 20 and len(order) == 22


def test_daemon_restarted(board, broker, bridge, daemon):
    sub = Subscriber(broker, TOPICS + "#")
    process = bridge()
    sub.wait(lambda m: m[0] == TOPICS + "status" and m[3] == "online")
    board.stop()
    sub.wait(lambda m: m[0] == TOPICS + "status/daemon" and m[3] == "down")
    sub.wait(lambda m: m[0] == TOPICS + "status" and m[3] == "daemon-offline")
    publish(broker, TOPICS + "cmd", json.dumps({"id": "away", "cmd": "show"}))
    assert reply(sub, "away")["result"]["status"] == 255
    late = Subscriber(broker, TOPICS + "status")
    assert late.wait(lambda m: True)[0][1:] == (True, "", "daemon-offline")

    daemon()
    sub.wait(lambda m: m[0] == TOPICS + "status/daemon" and m[3] == "up", timeout=20)
    sub.wait(lambda m: m[0] == TOPICS + "status" and m[3] == "online", count=2)
    publish(broker, TOPICS + "cmd", json.dumps({"id": "back", "cmd": "show"}))
    assert reply(sub, "back")["result"]["status"] == 0
    assert process.proc.poll() is None


def test_events_pass_through_and_the_configured_kinds(workdir, board, broker, bridge):
    config = os.path.join(workdir, "bridge.conf")
    with open(config, "w") as f:
        f.write("events = connected disconnected\n")
    bridge("--config", config)
    sub = Subscriber(broker, TOPICS + "event/#", TOPICS + "state/devices/#")
    board.fake.set_property(board.device, "org.bluez.Device1", "Connected", True)
    event = sub.wait(lambda m: m[0] == TOPICS + "event/connected")[0]
    record = json.loads(event[3])
    assert record["kind"] == "connected" and record["address"] == ADDRESS
    assert {"time", "seq"} <= set(record)
    # The state follows although device-changed is not published.
    sub.wait(lambda m: m[0] == TOPICS + "state/devices/" + ADDRESS and json.loads(m[3])["connected"] is True)
    assert [m for m in sub.messages if m[0] == TOPICS + "event/device-changed"] == []


def test_a_broker_that_never_answers_neither_holds_the_bridge_nor_its_stop(api_socket):
    """A listener whose accept queue is full drops further SYNs, as a firewall that swallows
    them would: the connection stays pending. The bridge gives it up after its keepalive and
    tries again, and a SIGTERM meanwhile ends it at once."""
    import socket
    with socket.socket() as full:
        full.bind(("127.0.0.1", mqtt_harness.free_port()))
        full.listen(0)
        fillers = []
        for _ in range(3):  # more than the backlog of 0 admits
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(full.getsockname())
            fillers.append(filler)
        time.sleep(0.2)
        process = mqtt_harness.Bridge("--broker", "127.0.0.1:%d" % full.getsockname()[1], "--board", "b1",
                                      "--api-socket", api_socket, "--keepalive", "5")
        try:
            process.wait_line("no answer from the broker; trying again", timeout=15)
            time.sleep(1)
            started = time.monotonic()
            assert process.stop() == 0
            assert time.monotonic() - started < 3
        finally:
            process.stop()
            for filler in fillers:
                filler.close()


def test_a_refused_subscription_is_tried_again_with_longer_pauses(api_socket):
    """Mosquitto grants every subscription and filters by its ACL on delivery; a broker with an
    ACL plugin may refuse one (SUBACK 0x87). That connection can take no request: the bridge
    closes it and tries again, each pause longer, until the broker grants it. A listener that
    speaks just enough MQTT 5 refuses the first two."""
    import socket
    import threading

    def packet(conn):
        def exactly(count):
            data = b""
            while len(data) < count:
                chunk = conn.recv(count - len(data))
                if not chunk:
                    raise EOFError
                data += chunk
            return data
        kind = exactly(1)[0] >> 4
        length, shift = 0, 0
        while True:
            byte = exactly(1)[0]
            length |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                return kind, exactly(length)

    subscribes = []
    refusals = 3

    def serve(listener):
        while len(subscribes) <= refusals:
            conn, _ = listener.accept()
            with conn:
                try:
                    packet(conn)  # CONNECT
                    conn.sendall(bytes([0x20, 3, 0, 0, 0]))  # CONNACK: accepted, no properties
                    kind, body = packet(conn)
                    assert kind == 8, kind  # SUBSCRIBE
                    subscribes.append(time.monotonic())
                    reason = 0x87 if len(subscribes) <= refusals else 0x01  # not authorized; granted QoS 1
                    conn.sendall(bytes([0x90, 4]) + body[:2] + bytes([0, reason]))
                    while True:  # whatever else comes, until the bridge closes
                        packet(conn)
                except EOFError:
                    pass

    with socket.socket() as listener:
        listener.bind(("127.0.0.1", mqtt_harness.free_port()))
        listener.listen(4)
        server = threading.Thread(target=serve, args=(listener,), daemon=True)
        server.start()
        process = mqtt_harness.Bridge("--broker", "127.0.0.1:%d" % listener.getsockname()[1], "--board", "b1",
                                      "--api-socket", api_socket)
        try:
            process.wait_line("subscribed to halyard/b1/cmd", timeout=30)
        finally:
            process.stop()
        lines = process.lines()
    print("\n".join(lines))
    assert sum("refused the subscription to halyard/b1/cmd" in line for line in lines) == refusals, lines
    # Pauses of 0.5, 1 and 2 s, each ±20 %: the third is at least 1.6 s. A back-off that a
    # CONNACK reset would make every pause 0.4 to 0.6 s; the margins (0.3 s and more) are
    # larger than the ±20 % and than the time a loaded machine adds to a connection.
    pauses = [later - earlier for earlier, later in zip(subscribes, subscribes[1:])]
    assert 0.35 < pauses[0] < 1.0, pauses
    assert pauses[2] > 1.3 and pauses[2] > 2 * pauses[0], pauses


def test_after_a_reconnect_status_online_follows_the_state(workdir, board, api_socket):
    """A broker restarted without persistence gets everything again; "online" comes last, so a
    subscriber that takes it as its cue finds the state already there."""
    broker = mqtt_harness.Broker(workdir, persistence=False)
    try:
        process = mqtt_harness.Bridge("--broker", broker.address(), "--board", "b1", "--api-socket", api_socket)
        process.wait_line("subscribed to")
        first = Subscriber(broker, TOPICS + "state/#")
        first.wait(lambda m: m[0] == TOPICS + "state/devices/" + ADDRESS)
        index = process.line_index()
        broker.stop()
        process.wait_line("connection lost", start=index)
        sub = mqtt_harness.broker_back_with_subscriber(process, broker, TOPICS + "#")
        process.wait_line("subscribed to", start=index, timeout=40)
        sub.wait(lambda m: m[0] == TOPICS + "status" and m[3] == "online")
        order = [m[0] for m in sub.messages]
        before_online = order[:order.index(TOPICS + "status")]
        for topic in ("state/adapter", "state/devices/" + ADDRESS):
            assert TOPICS + topic in before_online, (topic, order)
        process.stop()
    finally:
        broker.stop()


def test_with_events_notify_a_device_change_still_refreshes_its_state(workdir, board, broker, bridge):
    """No state kind listed: the bridge still watches the kinds that change the state, for the
    mirror, and publishes only notify."""
    config = os.path.join(workdir, "bridge.conf")
    with open(config, "w") as f:
        f.write("events = notify\n")
    bridge("--config", config)
    sub = Subscriber(broker, TOPICS + "event/#", TOPICS + "state/devices/#")
    device_topic = TOPICS + "state/devices/" + ADDRESS
    sub.wait(lambda m: m[0] == device_topic and json.loads(m[3])["alias"] == "Kitchen scale")
    board.fake.set_property(board.device, "org.bluez.Device1", "Alias", "Pantry scale")
    sub.wait(lambda m: m[0] == device_topic and json.loads(m[3])["alias"] == "Pantry scale")
    assert [m for m in sub.messages if m[0].startswith(TOPICS + "event/")] == []


class FakeDaemon:
    """A listener on the daemon's socket path that notes each watch request and closes its
    connection without a word: the bridge's watch fails at once, and each attempt's time is
    seen. (The state mirror's reads are closed as well, not noted.)"""

    def __init__(self, path):
        import socket
        import threading
        self.path = path
        if os.path.exists(path):
            os.unlink(path)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(8)
        self.accepted = []
        self._cond = threading.Condition()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            at = time.monotonic()
            conn.settimeout(2)
            try:
                request = conn.recv(4096)
            except OSError:
                request = b""
            conn.close()
            if request.startswith(b"v=1 cmd=watch"):
                with self._cond:
                    self.accepted.append(at)
                    self._cond.notify_all()

    def wait(self, count, timeout):
        with self._cond:
            self._cond.wait_for(lambda: len(self.accepted) >= count, timeout)
            return list(self.accepted)

    def close(self):
        import socket
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        os.unlink(self.path)


def test_after_a_daemon_connection_that_worked_the_retry_starts_again_at_0_2_s(board, broker, bridge, daemon):
    """The retries after the daemon went grow from 0.2 s to 5 s; a connection that worked in
    between starts them at 0.2 s again, so a second restart is taken up as fast as the first."""
    process = bridge()
    index = process.line_index()
    board.stop()
    fake = FakeDaemon(board.api_socket)
    try:
        grown = fake.wait(5, timeout=20)
        assert len(grown) == 5, grown
        # 0.4, 0.8, 1.6, then 3.2 s between attempts: the pauses have grown.
        assert grown[4] - grown[3] > 2.5, grown
    finally:
        fake.close()
    second = daemon()
    process.wait_line("watching events", start=index + 1, timeout=20)
    stopped = time.monotonic()
    second.stop()
    fake = FakeDaemon(board.api_socket)
    try:
        # With the back-off reset: attempts about 0.2, 0.6 and 1.4 s after the loss; left at
        # 5 s, the third would come after 10 s.
        attempts = fake.wait(3, timeout=8)
        assert len(attempts) == 3 and attempts[2] - stopped < 4.0, [a - stopped for a in attempts]
    finally:
        fake.close()


def test_a_time_out_carries_the_daemons_result(board, broker, bridge):
    """The bridge waits a grace past the request's time-out, as skiff does, for the daemon's
    own result, which tells more than a time-out of the bridge's would."""
    bridge()
    sub = Subscriber(broker, TOPICS + "reply/#")
    board.fake.stall_next("Set", seconds=4.0)
    publish(broker, TOPICS + "cmd", json.dumps({"id": "t", "cmd": "power", "args": ["on"], "timeout": 1}))
    result = reply(sub, "t")["result"]
    assert (result["status"], result["result"], result["cmd"]) == (124, "timed out, outcome unknown", "power")
    assert "code" in result and "Set" in result["message"], result


@pytest.mark.slow
def test_a_pair_that_takes_40_s_succeeds(board, broker, bridge):
    """Without a timeout the daemon gives pair its own, longer deadline, and the bridge waits
    as long as skiff without -t: a pairing BlueZ is still making is not cut at 30 s."""
    bridge()
    sub = Subscriber(broker, TOPICS + "reply/#")
    board.fake.stall_next("Pair", seconds=40.0)
    started = time.monotonic()
    publish(broker, TOPICS + "cmd", json.dumps({"id": "p", "cmd": "pair", "args": [ADDRESS]}))
    result = reply(sub, "p", timeout=90)["result"]
    assert (result["status"], result["result"]) == (0, "success"), result
    assert time.monotonic() - started > 39


def test_round_trips_stay_fast_on_a_broker_with_its_default_settings(board, broker, bridge):
    """Mosquitto without set_tcp_nodelay holds a request back until the bridge's kernel has
    acknowledged the broker's last packet; with delayed acknowledgement that is about 40 ms a
    command. The bridge acknowledges at once: one command after another, the median round trip
    stays at a few milliseconds (the 15 ms bound leaves room for a loaded machine, and is well
    below the 40 ms a delayed ACK adds)."""
    bridge()
    sub = Subscriber(broker, TOPICS + "reply/#")
    requests = subprocess.Popen(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-V", "5", "-q", "1",
                                 "-t", TOPICS + "cmd", "-l"], stdin=subprocess.PIPE)
    try:
        times = []
        for index in range(30):
            started = time.monotonic()
            requests.stdin.write(json.dumps({"id": "rt%d" % index, "cmd": "show"}).encode() + b"\n")
            requests.stdin.flush()
            assert reply(sub, "rt%d" % index)["result"]["status"] == 0
            times.append(time.monotonic() - started)
    finally:
        requests.stdin.close()
        requests.wait(5)
    times.sort()
    assert times[len(times) // 2] < 0.015, times
