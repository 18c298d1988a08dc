"""The daemon's pairing agent against the simulated BlueZ: registration and re-registration,
each Agent1 method against the policy, the ask flow (agent-request events answered by
`skiff agent-reply`, expiry, BlueZ's Cancel and their races), the board's own `pair` with a
code, pairable for its pairing, trust, and who may talk to the agent."""
import json
import os
import re
import shlex
import subprocess
import threading
import time

import pytest
from gi.repository import GLib

import harness

AGENT_PATH = "/io/halyard/agent"
ADDRESS = "11:22:33:44:55:66"
DEVICE = "/org/bluez/hci0/dev_11_22_33_44_55_66"
ADAPTER = "/org/bluez/hci0"
DEVICE_IFACE = "org.bluez.Device1"
SPP = "00001101-0000-1000-8000-00805f9b34fb"


def policy_file(workdir, policy):
    path = os.path.join(workdir, "agent-%d.json" % abs(hash(json.dumps(policy, sort_keys=True))))
    with open(path, "w") as f:
        json.dump(policy, f)
    return path


@pytest.fixture
def board(bluez, daemon, workdir):
    """Factory: a daemon with one adapter and the device HC-05, with the given policy."""
    def start(policy=None, pairable=True, device=None, args=()):
        bluez.add_adapter("hci0", Pairable=pairable)
        props = {"Name": "HC-05"}
        props.update(device or {})
        bluez.add_device(ADAPTER, ADDRESS, **props)
        options = list(args)
        prepare = ""
        if policy is not None:
            # The daemon's /tmp is a private one: the file is written there.
            prepare = "printf %%s %s > /tmp/agent.json" % shlex.quote(json.dumps(policy))
            options += ["--agent-file", "/tmp/agent.json"]
        process = daemon(prepare=prepare, args=options)
        process.wait_line(r"^agent: (registered|not registered|registering)")
        return process
    return start


def watch_agent(process):
    return harness.EventWatch(process, "agent-*", timeout=30.0)


class Background:
    """A call that blocks (BlueZ waiting on the agent, a pair waiting on BlueZ), in a thread."""

    def __init__(self, function, *args, **kwargs):
        self.result = None
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(function, args, kwargs), daemon=True)
        self.thread.start()

    def _run(self, function, args, kwargs):
        try:
            self.result = function(*args, **kwargs)
        except Exception as e:  # re-raised in the test's thread by join()
            self.error = e

    def join(self, timeout=30.0):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "still running"
        if self.error:
            raise self.error
        return self.result


def agent_args(method):
    device = GLib.Variant("o", DEVICE)
    return {
        "RequestPinCode": [device],
        "RequestPasskey": [device],
        "RequestConfirmation": [device, GLib.Variant("u", 123456)],
        "RequestAuthorization": [device],
        "AuthorizeService": [device, GLib.Variant("s", SPP)],
    }[method]


def messages(err):
    """The message lines that skiff -j writes on standard error, as one text."""
    return "".join(json.loads(line)["message"] + "\n" for line in err.splitlines())


def reply(process, *words):
    """agent-reply: (status, records, result, messages)."""
    status, records, result, err = process.api_json("agent-reply", *[str(w) for w in words])
    return status, records, result, messages(err)


def api(process, *words, **kwargs):
    status, records, result, err = process.api_json(*words, **kwargs)
    return status, records, result, messages(err)


# ----- registration -----

def test_registered_as_the_default_agent_at_start(board):
    halyard = board()
    line = halyard.wait_line(r"^agent: registered ")
    assert line == "agent: registered /io/halyard/agent as the default agent (NoInputNoOutput)"
    agents = halyard.fake.agents()
    assert len(agents) == 1
    sender, path, capability, default = agents[0]
    assert (path, capability, default) == (AGENT_PATH, "NoInputNoOutput", True)
    assert [c.method for c in halyard.fake.calls(sender=sender, path="/org/bluez")] == \
        ["RegisterAgent", "RequestDefaultAgent"]


def test_capability_from_the_policy_file(board):
    halyard = board(policy={"capability": "KeyboardDisplay"})
    halyard.wait_line(r"^agent: registered .*\(KeyboardDisplay\)$")
    assert halyard.fake.agents()[0][2] == "KeyboardDisplay"


def test_no_agent_leaves_pairing_to_another(board):
    halyard = board(args=("--no-agent",))
    halyard.wait_line(r"^agent: not registered \(--no-agent\)$")
    assert halyard.fake.agents() == []
    assert halyard.fake.calls(path="/org/bluez") == []


def test_a_refused_registration_is_logged_and_the_daemon_serves_on(bluez, board):
    bluez.fail_next("RegisterAgent", "org.bluez.Error.AlreadyExists", "Already Exists")
    halyard = board()
    halyard.wait_line(r"^agent: registering /io/halyard/agent failed: "
                      r"GDBus.Error:org.bluez.Error.AlreadyExists: Already Exists$")
    assert halyard.api_json("show")[0] == 0


def test_registered_again_with_a_new_owner_of_org_bluez(bus, bluez, board):
    halyard = board()
    start = halyard.line_index()
    old = bluez.unique_name
    bluez.proc.kill()
    halyard.wait_line(r"^%s gave up org.bluez" % re.escape(old), start=start)
    returned = harness.FakeBluez(bus)
    try:
        returned.add_adapter("hci0")
        halyard.wait_line(r"^re-registered the pairing agent with %s: default agent, NoInputNoOutput "
                          % re.escape(returned.unique_name), start=start, timeout=10)
        agents = returned.agents()
        assert [(a[1], a[2], a[3]) for a in agents] == [(AGENT_PATH, "NoInputNoOutput", True)]
    finally:
        returned.stop()


def test_release_is_logged(bluez, board):
    halyard = board()
    assert bluez.agent_call("Release")[0] == ""
    halyard.wait_line(r"^agent: released by org.bluez; registered again when it returns$")


# ----- the policy file -----

@pytest.mark.parametrize("option", ["--agent-file", "--check-agent-file"])
def test_a_bad_policy_file_is_refused_with_every_error(workdir, option):
    path = policy_file(workdir, {"capability": "Telepathy", "just_works": "maybe",
                                 "pin": {"HC-05*": "", "AA:BB:CC:DD:EE:FF": 1234},
                                 "passkey": {"*": 1000000}, "authorize": "bonded",
                                 "confirm": "bonded", "ask_timeout": 0, "trust_after_pair": "yes",
                                 "colour": "blue", "\x1b[31m": 1})
    done = subprocess.run([os.path.join(harness.BUILD_DIR, "halyard"), option, path],
                          capture_output=True, text=True, timeout=10)
    assert done.returncode == 2
    prefix = "%s: " % path
    assert done.stderr.splitlines() == [prefix + e for e in [
        'capability: must be DisplayOnly, DisplayYesNo, KeyboardOnly, NoInputNoOutput or '
        'KeyboardDisplay (value "Telepathy")',
        'just_works: must be accept, ask or reject (value "maybe")',
        'pin["HC-05*"]: a PIN is 1 to 16 printable characters (value "")',
        'pin["AA:BB:CC:DD:EE:FF"]: must be a string (value "1234")',
        'passkey["*"]: a passkey is a whole number from 0 to 999999 (value "1000000")',
        'confirm: must be accept, ask or reject (value "bonded")',
        'ask_timeout: must be a whole number of seconds from 1 to 55 (value "0")',
        'trust_after_pair: must be true or false (value "yes")',
        "colour: unknown key",
        # A control byte of a key is escaped, not sent to the terminal.
        '["\\u001b[31m"]: unknown key',
        "10 errors, nothing loaded",
    ]]
    assert done.stdout == ""


@pytest.mark.parametrize("text,error", [
    ("{", "1:1: Parse error"),
    ("[1]", "the file must hold one JSON object, not an array"),
])
def test_a_policy_file_that_is_no_object_is_refused(workdir, text, error):
    path = os.path.join(workdir, "broken.json")
    with open(path, "w") as f:
        f.write(text)
    done = subprocess.run([os.path.join(harness.BUILD_DIR, "halyard"), "--agent-file", path],
                          capture_output=True, text=True, timeout=10)
    assert done.returncode == 2
    assert done.stderr.startswith(("%s:" if error[0].isdigit() else "%s: ") % path + error), done.stderr
    assert done.stderr.endswith("%s: 1 error, nothing loaded\n" % path)


def test_a_missing_policy_file_is_refused(workdir):
    path = os.path.join(workdir, "none.json")
    done = subprocess.run([os.path.join(harness.BUILD_DIR, "halyard"), "--agent-file", path],
                          capture_output=True, text=True, timeout=10)
    assert done.returncode == 2
    assert done.stderr.startswith("%s: " % path) and "No such file" in done.stderr


# ----- method x policy -----

ACCEPT = ("", None)
REJECT = ("org.bluez.Error.Rejected", None)

# (policy, adapter pairable, device properties, method, expected (error, reply values))
# (policy, adapter pairable, device properties, method, expected (error, reply values))
TABLE = [
    # RequestAuthorization: BlueZ's Just Works question
    (None, True, {}, "RequestAuthorization", ACCEPT),
    (None, False, {}, "RequestAuthorization", REJECT),
    ({"just_works": "reject"}, True, {}, "RequestAuthorization", REJECT),
    # a peer's pairing while not pairable is refused whatever the policy says
    ({"just_works": "accept"}, False, {}, "RequestAuthorization", REJECT),
    ({"confirm": "accept"}, False, {}, "RequestConfirmation", REJECT),
    ({"pin": {"HC-05*": "1234"}}, False, {}, "RequestPinCode", REJECT),
    # numeric comparison
    ({"confirm": "accept"}, True, {}, "RequestConfirmation", ACCEPT),
    ({"confirm": "reject"}, True, {}, "RequestConfirmation", REJECT),
    # codes: by address (any case), by name pattern, the address before the pattern
    ({"pin": {"HC-05*": "1234"}}, True, {}, "RequestPinCode", ("", ["1234"])),
    ({"pin": {"hc-06*": "1234"}}, True, {}, "RequestPinCode", REJECT),  # asked; nobody watches
    ({"pin": {"HC-05*": "1234", "11:22:33:44:55:66": "0000"}}, True, {}, "RequestPinCode",
     ("", ["0000"])),
    ({"passkey": {"11:22:33:44:55:66": "000042"}}, True, {}, "RequestPasskey", ("", [42])),
    ({"passkey": {"HC-*": 123456}}, True, {}, "RequestPasskey", ("", [123456])),
    # services: not a pairing, so pairable does not count
    (None, False, {"Paired": True, "Trusted": True}, "AuthorizeService", ACCEPT),
    (None, True, {"Paired": True}, "AuthorizeService", REJECT),
    (None, True, {"Trusted": True}, "AuthorizeService", REJECT),
    ({"authorize": "accept"}, False, {}, "AuthorizeService", ACCEPT),
    ({"authorize": "reject"}, True, {"Paired": True, "Trusted": True}, "AuthorizeService", REJECT),
]


@pytest.mark.parametrize("policy,pairable,device,method,expected", TABLE)
def test_each_method_against_the_policy(board, policy, pairable, device, method, expected):
    halyard = board(policy=policy, pairable=pairable, device=device)
    error, message, values = halyard.fake.agent_call(method, agent_args(method))
    assert error == expected[0], (error, message)
    if expected[1] is not None:
        assert values == expected[1]
    line = halyard.wait_line(r"^agent: %s for %s: " % (method, ADDRESS))
    assert ("accepted" in line) == (expected[0] == "")


def test_display_methods_become_events_and_keep_codes_out_of_the_log(board):
    halyard = board()
    watch = watch_agent(halyard)
    try:
        assert halyard.fake.agent_call("DisplayPasskey", [GLib.Variant("o", DEVICE), GLib.Variant("u", 987654),
                                                          GLib.Variant("q", 2)])[0] == ""
        assert watch.next() == {"kind": "agent-display", "method": "DisplayPasskey", "address": ADDRESS,
                                "name": "HC-05", "pincode": None, "passkey": 987654, "entered": 2}
        assert halyard.fake.agent_call("DisplayPinCode", [GLib.Variant("o", DEVICE),
                                                          GLib.Variant("s", "5173")])[0] == ""
        assert watch.next() == {"kind": "agent-display", "method": "DisplayPinCode", "address": ADDRESS,
                                "name": "HC-05", "pincode": "5173", "passkey": None, "entered": None}
    finally:
        watch.close()
    halyard.wait_line(r"^agent: DisplayPinCode for ")
    assert not any("987654" in line or "5173" in line for line in halyard.lines())


def test_only_the_owner_of_org_bluez_may_call_the_agent(bus, board):
    halyard = board(policy={"just_works": "accept"})
    with pytest.raises(GLib.Error) as refused:
        bus.call(halyard.fake.agents()[0][0], AGENT_PATH, "org.bluez.Agent1", "RequestAuthorization",
                 GLib.Variant("(o)", (DEVICE,)))
    assert "AccessDenied" in refused.value.message
    halyard.wait_line(r"^agent: refused RequestAuthorization from :[0-9.]+: not the owner of org.bluez$")


# ----- asking a script -----

def ask(halyard, method="RequestConfirmation", timeout=30.0):
    """BlueZ calls the agent in the background; returns (the call, the agent-request event)."""
    watch = watch_agent(halyard)
    call = Background(halyard.fake.agent_call, method, agent_args(method), timeout=timeout)
    request = watch.next()
    return call, request, watch


def test_an_asked_confirmation_is_answered_by_agent_reply(board):
    halyard = board()  # confirm: ask by default
    call, request, watch = ask(halyard)
    try:
        assert request == {"kind": "agent-request", "id": request["id"], "method": "RequestConfirmation",
                           "address": ADDRESS, "name": "HC-05", "passkey": 123456, "uuid": None,
                           "path": DEVICE, "timeout_us": 30000000}
        status, _, result, _ = reply(halyard, request["id"], "accept")
        assert (status, result["result"]) == (0, "success")
        assert call.join()[0] == ""
        assert watch.next() == {"kind": "agent-answered", "id": request["id"], "method": "RequestConfirmation",
                                "address": ADDRESS, "answer": "accept", "by": "reply"}
        # A second reply is told that the request has ended.
        status, _, result, err = reply(halyard, request["id"], "reject")
        assert (status, result["result"]) == (10, "parameter invalid")
        assert err == "agent request %d has ended: answered\n" % request["id"]
    finally:
        watch.close()


def test_a_reject_reply_answers_rejected(board):
    halyard = board()
    call, request, watch = ask(halyard)
    watch.close()
    assert reply(halyard, request["id"], "reject")[0] == 0
    assert call.join()[0] == "org.bluez.Error.Rejected"


@pytest.mark.parametrize("words,status,message", [
    (("accept",), 10, "RequestPinCode needs a PIN of 1 to 16 printable characters\n"),
    (("accept", "x" * 17), 10, "RequestPinCode needs a PIN of 1 to 16 printable characters\n"),
    # The bytes FF FE 31 32 (skiff sends %FF%FE12): GLib sent "[Invalid UTF-8]" and said success.
    (("accept", "\udcff\udcfe12"), 10,
     "RequestPinCode needs a PIN of 1 to 16 printable characters: the code is not UTF-8\n"),
    (("reject", "1234"), 64, ""),
    (("maybe",), 64, ""),
])
def test_a_pin_request_needs_a_good_code_and_stays_open_until_then(board, words, status, message):
    halyard = board()
    call, request, watch = ask(halyard, "RequestPinCode")
    watch.close()
    got, _, result, err = reply(halyard, request["id"], *words)
    assert (got, err) == (status, message), result
    assert reply(halyard, request["id"], "accept", "1234")[0] == 0
    assert call.join()[2] == ["1234"]
    assert not any("1234" in line for line in halyard.lines())


def test_a_passkey_reply(board):
    halyard = board()
    call, request, watch = ask(halyard, "RequestPasskey")
    watch.close()
    assert reply(halyard, request["id"], "accept", "12a")[0] == 10
    assert reply(halyard, request["id"], "accept", "012345")[0] == 0
    assert call.join()[2] == [12345]


def test_a_reply_to_an_unknown_request(board):
    halyard = board()
    status, _, _, err = reply(halyard, 4242, "accept")
    assert (status, err) == (10, "no agent request 4242\n")
    assert reply(halyard, "0", "accept")[0] == 64
    # Without options skiff still takes the word to the scripting socket.
    done = subprocess.run(["nsenter", "-t", str(halyard.pid), "-m", "env",
                           "HALYARD_API_SOCKET=" + harness.API_SOCKET,
                           os.path.join(harness.BUILD_DIR, "skiff"), "agent-reply", "4242", "accept"],
                          capture_output=True, text=True, timeout=20)
    # The result carries the reason itself, not "parameter invalid" alone.
    assert (done.returncode, done.stderr) == (10, "no agent request 4242\nskiff: parameter invalid: no agent "
                                                  "request 4242\n")


def test_a_late_reply_after_many_ended_requests_is_told_it_ended(board):
    """The daemon keeps how the last 256 requests ended; an older one has ended all the same
    (it said "no agent request 1")."""
    halyard = board()
    watch = watch_agent(halyard)
    ids = []
    for _ in range(258):
        call = Background(halyard.fake.agent_call, "RequestConfirmation", agent_args("RequestConfirmation"))
        request = watch.next()
        ids.append(request["id"])
        line = b"v=1 cmd=agent-reply arg=%d arg=reject\n" % request["id"]
        assert halyard.api_raw(line)[-1].startswith(b"result 0 "), request
        assert call.join()[0] == "org.bluez.Error.Rejected"
        assert watch.next()["kind"] == "agent-answered"
    watch.close()
    status, _, _, err = reply(halyard, ids[0], "accept")
    assert (status, err) == (10, "agent request %d has ended: long ago (how is kept for the last 256 "
                                 "requests)\n" % ids[0])
    assert reply(halyard, ids[-1], "accept")[3] == "agent request %d has ended: answered\n" % ids[-1]
    assert reply(halyard, ids[-1] + 1, "accept")[3] == "no agent request %d\n" % (ids[-1] + 1)


def test_an_unanswered_request_expires(board):
    halyard = board(policy={"ask_timeout": 1})
    started = time.monotonic()
    call, request, watch = ask(halyard)
    try:
        assert call.join()[0] == "org.bluez.Error.Rejected"
        assert 1.0 <= time.monotonic() - started < 5  # never before its time
        assert watch.next() == {"kind": "agent-request-expired", "id": request["id"],
                                "method": "RequestConfirmation", "address": ADDRESS}
    finally:
        watch.close()
    status, _, _, err = reply(halyard, request["id"], "accept")
    assert (status, err) == (10, "agent request %d has ended: expired\n" % request["id"])
    halyard.wait_line(r"^agent: request %d \(RequestConfirmation for %s\) expired after 1 s: rejected$"
                      % (request["id"], ADDRESS))


def test_bluez_cancels_an_open_request(board):
    halyard = board()
    call, request, watch = ask(halyard)
    try:
        assert halyard.fake.agent_call("Cancel")[0] == ""
        assert call.join()[0] == "org.bluez.Error.Canceled"
        assert watch.next() == {"kind": "agent-cancelled", "id": request["id"],
                                "method": "RequestConfirmation", "address": ADDRESS}
    finally:
        watch.close()
    status, _, _, err = reply(halyard, request["id"], "accept")
    assert (status, err) == (10, "agent request %d has ended: cancelled\n" % request["id"])


def test_a_bluez_that_leaves_takes_its_open_requests_along(board):
    halyard = board()
    call, request, watch = ask(halyard)
    try:
        halyard.fake.proc.kill()
        with pytest.raises(GLib.Error):
            call.join()
        assert watch.next()["kind"] == "agent-cancelled"
    finally:
        watch.close()
    halyard.wait_line(r"^agent: request %d \(RequestConfirmation for %s\) cancelled: BlueZ left the bus$"
                      % (request["id"], ADDRESS))
    status, _, _, err = reply(halyard, request["id"], "accept")
    assert (status, err) == (10, "agent request %d has ended: cancelled\n" % request["id"])


@pytest.mark.stress
def test_a_reply_racing_a_cancel_has_one_winner(board):
    halyard = board()
    for _ in range(6):
        call, request, watch = ask(halyard)
        replying = Background(reply, halyard, request["id"], "accept")
        cancelling = Background(halyard.fake.agent_call, "Cancel")
        status, _, _, err = replying.join()
        assert cancelling.join()[0] == ""
        answer = call.join()[0]
        ended = watch.next()
        watch.close()
        if status == 0:
            assert answer == "" and ended["kind"] == "agent-answered"
        else:
            assert status == 10 and err == "agent request %d has ended: cancelled\n" % request["id"]
            assert answer == "org.bluez.Error.Canceled" and ended["kind"] == "agent-cancelled"


def test_nobody_watching_means_no_at_once(board):
    halyard = board()
    started = time.monotonic()
    assert halyard.fake.agent_call("RequestConfirmation", agent_args("RequestConfirmation"))[0] == \
        "org.bluez.Error.Rejected"
    assert time.monotonic() - started < 3
    halyard.wait_line(r"^agent: RequestConfirmation for %s: rejected \(the policy asks, and nobody "
                      r"watches agent-request\)$" % ADDRESS)


def test_a_reply_from_another_user_is_refused(board):
    halyard = board()
    call, request, watch = ask(halyard)
    watch.close()
    path = halyard.tmp_path(os.path.basename(harness.API_SOCKET))
    os.chmod(path, 0o666)  # the file would let it in: its credentials must not
    done = subprocess.run(["nsenter", "-t", str(halyard.pid), "-m", "setpriv", "--reuid=65534",
                           "--regid=65534", "--clear-groups", os.path.join(harness.BUILD_DIR, "skiff"),
                           "-S", harness.API_SOCKET, "agent-reply", str(request["id"]), "accept"],
                          capture_output=True, timeout=20)
    assert done.returncode == 255
    halyard.wait_line(r"^refused command client fd\(\d+\): uid 65534 ")
    assert reply(halyard, request["id"], "reject")[0] == 0
    assert call.join()[0] == "org.bluez.Error.Rejected"


# ----- the board's own pairing -----

def test_pair_with_a_code_answers_the_pin_request(board):
    halyard = board()
    halyard.fake.pair_asks(DEVICE, "RequestPinCode", expected=[GLib.Variant("s", "5678")])
    status, _, result, err = api(halyard, "pair", ADDRESS, "5678")
    assert (status, err) == (0, ""), result
    halyard.wait_line(r"^agent: RequestPinCode for %s: accepted \(the code given to pair\)$" % ADDRESS)
    assert halyard.fake.value(DEVICE, DEVICE_IFACE, "Paired")
    assert not any("5678" in line for line in halyard.lines())


def test_pair_uses_the_policy_pin_for_a_name_pattern(board):
    halyard = board(policy={"pin": {"HC-05*": "1234"}})
    halyard.fake.pair_asks(DEVICE, "RequestPinCode", expected=[GLib.Variant("s", "1234")])
    assert halyard.api_json("pair", ADDRESS)[0] == 0


def test_pair_with_a_wrong_code_carries_bluez_error(board):
    halyard = board()
    halyard.fake.pair_asks(DEVICE, "RequestPinCode", expected=[GLib.Variant("s", "1234")])
    status, _, result, _ = halyard.api_json("pair", ADDRESS, "9999")
    assert status == 1
    assert result["error"] == {"name": "org.bluez.Error.AuthenticationFailed",
                               "message": "Authentication Failed"}


def test_pair_makes_the_adapter_pairable_for_the_pairing_and_restores_it(board):
    halyard = board(pairable=False)
    assert halyard.api_json("pair", ADDRESS)[0] == 0
    assert halyard.fake.value(DEVICE, DEVICE_IFACE, "Bonded") is True
    assert halyard.fake.value(ADAPTER, "org.bluez.Adapter1", "Pairable") is False
    assert halyard.fake.value(DEVICE, DEVICE_IFACE, "Trusted") is True
    sets = [c.args for c in halyard.fake.calls(method="Set", path=ADAPTER)]
    assert [a[1:] for a in sets] == [["Pairable", True], ["Pairable", False]]
    status, records, _, _ = halyard.api_json("list-devices")
    assert (records[0]["paired"], records[0]["bonded"], records[0]["trusted"]) == (True, True, True)


def test_pair_leaves_a_pairable_adapter_alone_and_trust_after_pair_can_be_off(board):
    halyard = board(pairable=True, policy={"trust_after_pair": False})
    assert halyard.api_json("pair", ADDRESS)[0] == 0
    assert halyard.fake.calls(method="Set", path=ADAPTER) == []
    assert halyard.fake.value(DEVICE, DEVICE_IFACE, "Trusted") is False


def test_the_command_socket_pair_makes_a_bond_too(board):
    halyard = board(pairable=False)
    status, out = halyard.skiff("pair", ADDRESS)
    assert status == 0 and "success" in out
    assert halyard.fake.value(DEVICE, DEVICE_IFACE, "Bonded") is True
    halyard.wait_line(r"^%s has been paired$" % ADDRESS)


def test_a_reply_while_pair_holds_the_command_turn(board):
    halyard = board(pairable=False)
    halyard.fake.pair_asks(DEVICE, "RequestConfirmation", extra=[GLib.Variant("u", 4321)])
    watch = watch_agent(halyard)
    try:
        pairing = Background(halyard.api_json, "pair", ADDRESS)
        request = watch.next()
        assert (request["method"], request["passkey"]) == ("RequestConfirmation", 4321)
        # The turn is held by pair: another command on the device waits for it, agent-reply
        # does not.
        assert halyard.api_raw(b"v=1 cmd=trust arg=%s timeout=1\n" % ADDRESS.encode())[-1].startswith(
            b"result 124 ")
        assert reply(halyard, request["id"], "accept")[0] == 0
        assert pairing.join()[0] == 0
    finally:
        watch.close()
    assert halyard.fake.value(DEVICE, DEVICE_IFACE, "Bonded") is True


def test_a_peer_pairing_while_the_board_pairs_is_judged_by_the_users_setting(board):
    """Pairable is on only for the board's own pairing: another peer's Just Works is refused."""
    halyard = board(pairable=False)
    halyard.fake.add_device(ADAPTER, "77:88:99:AA:BB:CC", Name="phone")
    halyard.fake.pair_asks(DEVICE, "RequestConfirmation", extra=[GLib.Variant("u", 1)])
    watch = watch_agent(halyard)
    try:
        pairing = Background(halyard.api_json, "pair", ADDRESS)
        request = watch.next()
        other = halyard.fake.agent_call("RequestAuthorization",
                                        [GLib.Variant("o", "/org/bluez/hci0/dev_77_88_99_AA_BB_CC")])
        assert other[0] == "org.bluez.Error.Rejected"
        assert reply(halyard, request["id"], "accept")[0] == 0
        assert pairing.join()[0] == 0
    finally:
        watch.close()


def test_pair_fails_on_a_paired_device_with_a_hint_about_the_dropped_bond(board):
    halyard = board(device={"Paired": True})
    halyard.fake.fail_next("Pair", "org.bluez.Error.AuthenticationFailed", "Authentication Failed")
    status, _, result, err = api(halyard, "pair", ADDRESS)
    assert status == 1 and result["error"]["name"] == "org.bluez.Error.AuthenticationFailed"
    assert err == ("the device was paired already: the peer may have dropped the bond; "
                   "`remove %s` clears ours, then pair again\n" % ADDRESS)


@pytest.mark.parametrize("code, message", [
    ("x" * 17, "a code is 1 to 16 printable characters\n"),
    # C3 28 31 32 (%C3%2812): no UTF-8, which D-Bus cannot carry.
    ("\udcc3(12", "a code is 1 to 16 printable characters: the code is not UTF-8\n"),
])
def test_pair_refuses_a_malformed_code_before_any_call(board, code, message):
    halyard = board()
    halyard.fake.clear_calls()
    status, _, _, err = api(halyard, "pair", ADDRESS, code)
    assert (status, err) == (10, message)
    assert halyard.fake.calls(method="Pair") == []


@pytest.mark.slow
@pytest.mark.parametrize("client", ["skiff", "raw"])
def test_the_pair_call_outlasts_the_default_bus_timeout(board, client):
    """An ask takes up to ask_timeout; Pair waits 2 x ask_timeout + 30 s: it is not given up
    after the bus's default 25 s, nor cut at the request's default time-out of 30 s, by skiff
    without -t or a request without a timeout field. With ask_timeout 10 the call may take
    50 s: a stall of 45 s, which a wait of ask_timeout + 30 s (40 s) would cut, 5 s either side."""
    halyard = board(policy={"ask_timeout": 10})
    halyard.fake.stall_next("Pair", seconds=45)
    started = time.monotonic()
    if client == "skiff":
        status, _, result, _ = halyard.api_json("pair", ADDRESS, timeout=90)
        assert status == 0, result
    else:
        lines = halyard.api_raw(("v=1 cmd=pair arg=%s\n" % ADDRESS).encode(), timeout=90)
        assert lines[-1].startswith(b"result 0 "), lines
    assert time.monotonic() - started > 44


def test_trust_and_untrust(board):
    halyard = board()
    assert halyard.api_json("trust", ADDRESS)[0] == 0
    assert halyard.fake.value(DEVICE, DEVICE_IFACE, "Trusted") is True
    assert halyard.api_json("untrust", ADDRESS)[0] == 0
    assert halyard.fake.value(DEVICE, DEVICE_IFACE, "Trusted") is False
    status, _, _, _ = halyard.api_json("trust", "00:00:00:00:00:01")
    assert status == 1
    halyard.wait_line(r"^failed to find device$")


# ----- name patterns: which name, and its case -----

@pytest.fixture
def peer(bluez, daemon):
    """Factory: a daemon with one pairable adapter and one device that has exactly the given
    Name and Alias (the simulated BlueZ gives every device an Alias of its own otherwise)."""
    def start(policy, **names):
        bluez.add_adapter("hci0", Pairable=True)
        bluez.add_device(ADAPTER, ADDRESS, **names)
        process = daemon(prepare="printf %%s %s > /tmp/agent.json" % shlex.quote(json.dumps(policy)),
                         args=("--agent-file", "/tmp/agent.json"))
        process.wait_line(r"^agent: registered ")
        return process
    return start


NO_CODE = ("org.bluez.Error.Rejected", None)  # no code for it: asked, and nobody watches

# (device names, policy, method, expected (error, reply values))
NAME_PATTERNS = [
    # A device with an Alias and no Name: the Alias is the name patterns see.
    ({"Alias": "HC-05 kit"}, {"pin": {"HC-05*": "1234"}}, "RequestPinCode", ("", ["1234"])),
    ({"Alias": "HC-05 kit"}, {"passkey": {"HC-05*": 4321}}, "RequestPasskey", ("", [4321])),
    # A Name wins over an Alias the user gave the device.
    ({"Name": "Sensor", "Alias": "HC-05 kit"}, {"pin": {"HC-05*": "1234"}}, "RequestPinCode", NO_CODE),
    ({"Name": "Sensor", "Alias": "HC-05 kit"}, {"pin": {"HC-05*": "1234", "Sens?r": "0000"}},
     "RequestPinCode", ("", ["0000"])),
    # Patterns are compared case for case, on the Name and on the Alias alike.
    ({"Name": "HC-05"}, {"pin": {"hc-05*": "1234"}}, "RequestPinCode", NO_CODE),
    ({"Name": "HC-05"}, {"passkey": {"hc-05": 4321}}, "RequestPasskey", NO_CODE),
    ({"Alias": "hc-05 kit"}, {"pin": {"HC-05*": "1234"}}, "RequestPinCode", NO_CODE),
    ({"Name": "hc-05"}, {"pin": {"HC-05*": "1234", "hc-05": "4321"}}, "RequestPinCode", ("", ["4321"])),
]


@pytest.mark.parametrize("names,policy,method,expected", NAME_PATTERNS)
def test_name_patterns_see_the_name_else_the_alias_case_for_case(peer, names, policy, method,
                                                                 expected):
    halyard = peer(policy, **names)
    error, message, values = halyard.fake.agent_call(method, agent_args(method))
    assert error == expected[0], (error, message)
    line = halyard.wait_line(r"^agent: %s for %s: " % (method, ADDRESS))
    if expected[0] == "":
        assert values == expected[1]
        assert line.endswith("accepted (%s of the policy)" % ("pin" if method == "RequestPinCode"
                                                             else "passkey")), line
    else:
        assert line.endswith("rejected (the policy asks, and nobody watches agent-request)"), line


# ----- registration refused, at start-up and again with a new owner -----

@pytest.mark.parametrize("method,prefix", [
    ("RegisterAgent", ""),
    ("RequestDefaultAgent", "not the default agent: "),
])
def test_a_refused_registration_step_is_reported_at_start_and_again(bus, bluez, board, method,
                                                                     prefix):
    failure = prefix + "GDBus.Error:org.bluez.Error.Failed: Refused by the test"
    bluez.fail_next(method, "org.bluez.Error.Failed", "Refused by the test")
    halyard = board()
    line = halyard.wait_line(r"^agent: (registered|registering) ")
    assert line == "agent: registering /io/halyard/agent failed: " + failure
    assert [a[3] for a in bluez.agents()] == ([] if method == "RegisterAgent" else [False])

    watch = harness.EventWatch(halyard, "bluez-reregistered")
    try:
        start = halyard.line_index()
        old = bluez.unique_name
        bluez.proc.kill()
        halyard.wait_line(r"^%s gave up org.bluez" % re.escape(old), start=start)
        returned = harness.FakeBluez(bus)
        try:
            # The pass waits for an adapter: the refusal is in place before it registers.
            returned.fail_next(method, "org.bluez.Error.Failed", "Refused by the test")
            returned.add_adapter("hci0")
            name = returned.unique_name
            line = halyard.wait_line(r"^re-register(ed|ing) the pairing agent with %s" % re.escape(name),
                                     start=start, timeout=10)
            assert line == "re-registering the pairing agent with %s failed: %s" % (name, failure)
            event = watch.next()
            while event["what"] != "agent":
                event = watch.next()
            assert (event["owner"], event["ok"], event["detail"]) == (name, False, failure)
            assert [a[3] for a in returned.agents()] == ([] if method == "RegisterAgent" else [False])
        finally:
            returned.stop()
    finally:
        watch.close()


# ----- trust after a peer's pairing -----

@pytest.mark.parametrize("trust_after_pair", [True, False])
def test_a_peer_pairing_the_agent_accepted_is_trusted_as_the_policy_says(board, trust_after_pair):
    halyard = board(pairable=True, policy={"trust_after_pair": trust_after_pair})
    assert halyard.fake.agent_call("RequestAuthorization", agent_args("RequestAuthorization"))[0] == ""
    start = halyard.line_index()
    halyard.fake.set_property(DEVICE, DEVICE_IFACE, "Paired", True)
    if trust_after_pair:
        halyard.wait_line(r"^agent: %s paired by the peer: trusted$" % DEVICE, start=start)
        deadline = time.monotonic() + 5
        while not halyard.fake.value(DEVICE, DEVICE_IFACE, "Trusted"):
            assert time.monotonic() < deadline, "not trusted"
            time.sleep(0.05)
    else:
        # The main loop has seen Paired once it has seen the probe sent after it.
        halyard.sync_main_loop()
        assert not [line for line in halyard.lines()[start:] if "trusted" in line]
        assert halyard.fake.calls(method="Set", path=DEVICE) == []
        assert halyard.fake.value(DEVICE, DEVICE_IFACE, "Trusted") is False


# ----- who may call the agent, and answers that race -----

# Every Agent1 method, with arguments BlueZ would send.
OUTSIDER_CALLS = [
    ("RequestPinCode", GLib.Variant("(o)", (DEVICE,))),
    ("RequestPasskey", GLib.Variant("(o)", (DEVICE,))),
    ("RequestConfirmation", GLib.Variant("(ou)", (DEVICE, 123456))),
    ("RequestAuthorization", GLib.Variant("(o)", (DEVICE,))),
    ("AuthorizeService", GLib.Variant("(os)", (DEVICE, SPP))),
    ("DisplayPinCode", GLib.Variant("(os)", (DEVICE, "5173"))),
    ("DisplayPasskey", GLib.Variant("(ouq)", (DEVICE, 987654, 2))),
    ("Cancel", None),
    ("Release", None),
]


def test_no_agent_method_serves_a_bus_peer_other_than_bluez(bus, board):
    """A caller that does not own org.bluez is refused by every method, and changes nothing:
    no code is handed out, nothing is shown or released, and BlueZ's open request stays open
    (an outsider's Cancel does not end it)."""
    halyard = board(policy={"pin": {"HC-05*": "1234"}, "passkey": {"HC-05*": 4321},
                            "authorize": "accept"})
    call, request, watch = ask(halyard)
    try:
        agent_name = halyard.fake.agents()[0][0]
        start = halyard.line_index()
        for method, args in OUTSIDER_CALLS:
            with pytest.raises(GLib.Error) as refused:
                bus.call(agent_name, AGENT_PATH, "org.bluez.Agent1", method, args)
            assert "AccessDenied" in refused.value.message, method
            halyard.wait_line(r"^agent: refused %s from :[0-9.]+: not the owner of org.bluez$" % method,
                              start=start)
        assert [line for line in halyard.lines()[start:] if not line.startswith("agent: refused ")] == []
        # BlueZ's request is still open; the first event after it is its answer.
        assert reply(halyard, request["id"], "accept")[0] == 0
        assert call.join()[0] == ""
        answered = watch.next()
        assert (answered["kind"], answered["id"], answered["answer"]) == \
            ("agent-answered", request["id"], "accept")
    finally:
        watch.close()


def test_a_former_owner_of_org_bluez_is_refused_as_any_peer(bus, bluez, board):
    halyard = board(policy={"pin": {"HC-05*": "1234"}})
    start = halyard.line_index()
    bluez.release_name()
    returned = harness.FakeBluez(bus)
    try:
        returned.add_adapter("hci0", Pairable=True)
        returned.add_device(ADAPTER, ADDRESS, Name="HC-05")
        halyard.wait_line(r"^re-registered the pairing agent with %s: " % re.escape(returned.unique_name),
                          start=start, timeout=10)
        # The first owner lives on and calls the agent it knows, as BlueZ would.
        error, _, values = bluez.agent_call("RequestPinCode", agent_args("RequestPinCode"))
        assert (error, values) == ("org.freedesktop.DBus.Error.AccessDenied", [])
        halyard.wait_line(r"^agent: refused RequestPinCode from %s: not the owner of org.bluez$"
                          % re.escape(bluez.control_name), start=start)
        assert returned.agent_call("RequestPinCode", agent_args("RequestPinCode"))[::2] == ("", ["1234"])
    finally:
        returned.stop()


@pytest.mark.stress
def test_two_replies_racing_each_other_have_one_winner(board):
    halyard = board()
    for _ in range(10):
        call, request, watch = ask(halyard)
        start = halyard.line_index()
        racing = {answer: Background(reply, halyard, request["id"], answer)
                  for answer in ("accept", "reject")}
        outcomes = {answer: background.join() for answer, background in racing.items()}
        winners = [answer for answer, outcome in outcomes.items() if outcome[0] == 0]
        assert len(winners) == 1, outcomes
        winner = winners[0]
        loser = outcomes["reject" if winner == "accept" else "accept"]
        assert (loser[0], loser[3]) == (10, "agent request %d has ended: answered\n" % request["id"])
        assert call.join()[0] == ("" if winner == "accept" else "org.bluez.Error.Rejected")
        answered = watch.next()
        watch.close()
        assert (answered["kind"], answered["id"], answered["answer"]) == \
            ("agent-answered", request["id"], winner)
        answer_lines = [line for line in halyard.lines()[start:]
                        if re.match(r"^agent: request %d \(.*\) (accepted|rejected) by agent-reply$"
                                    % request["id"], line)]
        assert answer_lines == ["agent: request %d (RequestConfirmation for %s) %s by agent-reply" % (
            request["id"], ADDRESS, "accepted" if winner == "accept" else "rejected")]
