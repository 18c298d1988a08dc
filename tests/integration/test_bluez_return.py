"""A BlueZ that restarts: the new owner of "org.bluez" gets the board's GATT application and
advertisement again (the exported objects stay as they were), the adapter path is looked up
again, and while nobody owns the name the daemon waits without retrying and keeps answering."""
import json
import re
import threading
import time

import pytest

import harness

ALERT = "00002a06-0000-1000-8000-00805f9b34fb"
SERVICE = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF/service1"
C1 = SERVICE + "/characteristic1"
REMOTE = "/org/bluez/hci0/dev_11_22_33_44_55_66"
ADVERTISEMENT = "/org/bluez/advertising"
SERVER_ERROR = "bluetooth service connected failed"
REGISTRATIONS = ("RegisterApplication", "RegisterAdvertisement")


@pytest.fixture
def board(bluez, daemon):
    bluez.add_adapter("hci0", Address="AA:BB:CC:DD:EE:FF", Alias="board")
    process = daemon()
    process.wait_line(r"^Controller ")
    return process


def reply(process, *words):
    status, out = process.skiff(*words)
    assert status == 0, out
    return re.search(r"\[get \d+ bytes:\] (.*)$", out.strip()).group(1).rstrip("\x00")


def restart(bus, bluez, board, adapters=("hci0",), before_adapters=None):
    """Kills the simulated BlueZ as a crash would and starts another, which takes the name
    first and announces its adapters after, as bluetoothd does. Returns (new fake, index of the
    daemon's first line after the kill)."""
    start = board.line_index()
    old = bluez.unique_name
    bluez.proc.kill()
    board.wait_line(r"^%s gave up org.bluez" % re.escape(old), start=start)
    returned = harness.FakeBluez(bus)
    assert returned.unique_name != old
    board.wait_line(r"^%s took org.bluez$" % re.escape(returned.unique_name), start=start)
    if before_adapters:
        before_adapters(returned)
    for name in adapters:
        returned.add_adapter(name, Address="AA:BB:CC:DD:EE:FF", Alias="board-" + name)
    return returned, start


class Events(harness.EventWatch):
    """A watcher of the bluez-* events on the scripting socket, subscribed before the restart."""

    def __init__(self, board):
        super().__init__(board, "bluez-*")


def reregistered(what, owner, ok=True, detail=None, adapter="/org/bluez/hci0"):
    """The expected bluez-reregistered event, its time aside (checked apart)."""
    return {"kind": "bluez-reregistered", "what": what, "owner": owner, "ok": ok,
            "detail": detail, "adapter": adapter}


def without_ms(record):
    assert isinstance(record.get("elapsed_us"), int) and 0 <= record["elapsed_us"] < 10**7, record
    return {k: v for k, v in record.items() if k != "elapsed_us"}


def wait_quiet(board, seconds=0.3, timeout=5.0):
    """Returns once the daemon has printed nothing for `seconds`."""
    deadline = time.monotonic() + timeout
    count = board.line_index()
    while time.monotonic() < deadline:
        time.sleep(seconds)
        now = board.line_index()
        if now == count:
            return
        count = now
    raise AssertionError("the daemon kept printing")


@pytest.mark.stress  # the re-registration thread also runs under ThreadSanitizer
@pytest.mark.parametrize("application, advertisement", [
    (False, False), (True, False), (False, True), (True, True)])
def test_restart_registers_what_was_registered(bus, bluez, board, application, advertisement):
    if application:
        assert reply(board, "gatt-service") == "gatt-service success"
        assert reply(board, "ble-service-write", ALERT, "7") == "ble-service-write success"
    if advertisement:
        assert reply(board, "advertise", "on") == "advertise success"
    assert len(bluez.applications()) == int(application)
    assert len(bluez.advertisements()) == int(advertisement)

    events = Events(board)
    old = bluez.unique_name
    begin = board.line_index()

    def wait_for_the_lookup(returned):
        # The adapter comes only after the daemon has looked and found none; added earlier, it
        # could be in the first object list the daemon gets, and no wait would be printed.
        board.wait_line(r"^%s owns org.bluez but lists no adapter yet: re-registration waits "
                        r"for it$" % re.escape(returned.unique_name), start=begin)

    returned, start = restart(bus, bluez, board, before_adapters=wait_for_the_lookup)
    try:
        # The watcher hears BlueZ leave and return, then one event per piece registered again,
        # in the order of the lines.
        assert events.next() == {"kind": "bluez-gone", "owner": old}
        assert events.next() == {"kind": "bluez-back", "owner": returned.unique_name}
        for what, wanted in (("gatt-application", application), ("advertisement", advertisement)):
            if wanted:
                assert without_ms(events.next()) == reregistered(what, returned.unique_name)
        name = re.escape(returned.unique_name)
        if application:
            board.wait_line(r"^re-registered the GATT application with %s \(\d+ ms after it "
                            r"took org.bluez\)$" % name, start=start)
        if advertisement:
            board.wait_line(r"^re-registered the advertisement with %s \(\d+ ms after it took "
                            r"org.bluez\)$" % name, start=start)
        # The lookup of the adapter, then the registrations in the order of start-up.
        deadline = time.monotonic() + 5
        expected = [m for m, wanted in zip(REGISTRATIONS, (application, advertisement)) if wanted]
        while [c.method for c in returned.calls() if c.method in REGISTRATIONS] != expected:
            assert time.monotonic() < deadline, returned.calls()
            time.sleep(0.02)
        wait_quiet(board)
        calls = [c for c in returned.calls() if c.method in REGISTRATIONS + ("GetManagedObjects",)]
        assert calls[0].method == "GetManagedObjects" and calls[0].path == "/"
        registrations = [(c.method, c.path, c.args) for c in calls if c.method in REGISTRATIONS]
        assert registrations == [(m, "/org/bluez/hci0", [p, {}]) for m, p in
                                 (("RegisterApplication", "/"),
                                  ("RegisterAdvertisement", ADVERTISEMENT)) if m in expected]
        assert not [line for line in board.lines()[start:] if "adapter changed" in line
                    or line.startswith("re-registering ")]

        if application:
            (app,) = returned.applications()
            assert app[1] == "/org/bluez/hci0" and app[2] == "/"
            # The exported objects are the same, values included: a remote read through the
            # new owner gets the byte written before the restart.
            error, message, values = returned.remote_read(C1, REMOTE)
            assert (error, bytes(values[0])) == ("", b"7"), message
        else:
            assert returned.applications() == []
        if advertisement:
            (adv,) = returned.advertisements()
            assert adv[2] == ADVERTISEMENT and adv[3]["Type"] == "peripheral"
            assert adv[3]["LocalName"] == "board-hci0"
        else:
            assert returned.advertisements() == []

        # The commands answer as after a start-up that registered these.
        assert reply(board, "gatt-service").endswith(SERVER_ERROR if application else "success")
        assert reply(board, "advertise", "on").endswith(
            SERVER_ERROR if advertisement else "success")
        assert reply(board, "advertise", "off") == "advertise success"
        assert returned.advertisements() == []
        assert reply(board, "gatt-service-unregister") == "gatt-service-unregister success"
        assert returned.applications() == []
    finally:
        events.close()
        returned.stop()


def test_a_different_first_adapter_is_taken(bus, bluez, board):
    assert reply(board, "gatt-service") == "gatt-service success"
    assert reply(board, "advertise", "on") == "advertise success"
    events = Events(board)
    returned, start = restart(bus, bluez, board, adapters=("hci1",))
    try:
        name = re.escape(returned.unique_name)
        board.wait_line(r"^adapter changed: /org/bluez/hci0 -> /org/bluez/hci1$", start=start)
        board.wait_line(r"^re-registered the GATT application with %s " % name, start=start)
        # The advertising manager is the one of the adapter in use.
        board.wait_line(r"^re-registered the advertisement with %s " % name, start=start)
        assert [events.next()["kind"] for _ in range(2)] == ["bluez-gone", "bluez-back"]
        assert without_ms(events.next()) == reregistered(
            "gatt-application", returned.unique_name, adapter="/org/bluez/hci1")
        assert without_ms(events.next()) == reregistered(
            "advertisement", returned.unique_name, adapter="/org/bluez/hci1")
        assert [a[1] for a in returned.advertisements()] == ["/org/bluez/hci1"]
        (app,) = returned.applications()
        assert app[1] == "/org/bluez/hci1"
        assert returned.remote_read(C1, REMOTE)[0] == ""
        # The new adapter is the one the commands use from now on.
        returned.clear_calls()
        assert reply(board, "power", "on") == "power success"
        assert [c.path for c in returned.calls(method="Set")] == ["/org/bluez/hci1"]
        assert reply(board, "advertise", "off") == "advertise success"
        assert [c.path for c in returned.calls(method="UnregisterAdvertisement")] == ["/org/bluez/hci1"]
    finally:
        events.close()
        returned.stop()


@pytest.mark.parametrize("refused, command, line", [
    ("RegisterApplication", ("gatt-service",),
     r"^re-registering the GATT application with {name} failed: GDBus.Error:org.bluez.Error."
     r"Failed: Operation failed$"),
    ("RegisterAdvertisement", ("advertise", "on"),
     r"^re-registering the advertisement with {name} failed: GDBus.Error:org.bluez.Error."
     r"Failed: Operation failed; advertising is off$"),
])
def test_an_owner_that_refuses(bus, bluez, board, refused, command, line):
    """One line for the refusal, the other piece still goes through, and the refused one comes
    back with its own command (not "already exported")."""
    assert reply(board, "gatt-service") == "gatt-service success"
    assert reply(board, "advertise", "on") == "advertise success"
    returned, start = restart(bus, bluez, board,
                              before_adapters=lambda fake: fake.fail_next(refused))
    try:
        name = re.escape(returned.unique_name)
        board.wait_line(line.format(name=name), start=start)
        other = "advertisement" if refused == "RegisterApplication" else "GATT application"
        board.wait_line(r"^re-registered the %s with %s " % (other, name), start=start)
        wait_quiet(board)
        assert len(returned.applications()) == int(refused != "RegisterApplication")
        assert len(returned.advertisements()) == int(refused != "RegisterAdvertisement")
        assert reply(board, *command) == command[0] + " success"
        assert len(returned.applications()) == 1 and len(returned.advertisements()) == 1
        assert returned.remote_read(C1, REMOTE)[0] == ""
    finally:
        returned.stop()


def test_an_owner_whose_objects_cannot_be_had(bus, bluez, board):
    """The new owner's object list fails: one line and one event, nothing registered and nothing
    retried; its next announcement of an adapter brings both pieces."""
    assert reply(board, "gatt-service") == "gatt-service success"
    assert reply(board, "advertise", "on") == "advertise success"
    events = Events(board)
    begin = board.line_index()

    def refuse_the_next_list(returned):
        board.wait_line(r"^%s owns org.bluez but lists no adapter yet: re-registration waits "
                        r"for it$" % re.escape(returned.unique_name), start=begin)
        returned.fail_next("GetManagedObjects")

    returned, start = restart(bus, bluez, board, before_adapters=refuse_the_next_list)
    try:
        name = re.escape(returned.unique_name)
        board.wait_line(r"^re-registering with %s failed: no object list \(GDBus.Error:org.bluez."
                        r"Error.Failed: Operation failed\)$" % name, start=start)
        assert [events.next()["kind"] for _ in range(2)] == ["bluez-gone", "bluez-back"]
        assert without_ms(events.next()) == reregistered(
            "object-list", returned.unique_name, ok=False,
            detail="GDBus.Error:org.bluez.Error.Failed: Operation failed")
        wait_quiet(board)
        lists = len(returned.calls(method="GetManagedObjects"))
        time.sleep(1)
        assert len(returned.calls(method="GetManagedObjects")) == lists
        assert returned.applications() == [] and returned.advertisements() == []

        returned.add_adapter("hci1", Address="AA:BB:CC:DD:EE:01", Alias="second")
        for what in ("gatt-application", "advertisement"):
            assert without_ms(events.next()) == reregistered(what, returned.unique_name)
        assert len(returned.applications()) == 1 and len(returned.advertisements()) == 1
        assert returned.remote_read(C1, REMOTE)[0] == ""
        assert not [line for line in board.lines()[start:] if "adapter changed" in line]
    finally:
        events.close()
        returned.stop()


def cpu_seconds(process):
    with open("/proc/%d/stat" % process.pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / 100.0  # utime + stime, in clock ticks


@pytest.mark.parametrize("words, expected", [
    (("power", "on"), "power unknown error"),
    (("list-devices",), "list-devices success"),
    (("gatt-service",), "gatt-service " + SERVER_ERROR),
    (("advertise", "on"), "advertise " + SERVER_ERROR),
    (("ble-service-read", ALERT), "ble-service-read success"),
    (("nothing",), "cmd not found or not input cmd, please check FAIL"),
])
def test_bluez_gone_and_staying_gone(bus, bluez, board, words, expected):
    """No owner: nothing is retried (the daemon sleeps and prints nothing), commands answer
    with BlueZ's failure or from what the daemon holds, and nothing is lost for later."""
    assert reply(board, "gatt-service") == "gatt-service success"
    assert reply(board, "advertise", "on") == "advertise success"
    start = board.line_index()
    bluez.proc.kill()
    board.wait_line(r"gave up org.bluez", start=start)
    wait_quiet(board)
    quiet_from, cpu_before = board.line_index(), cpu_seconds(board)
    time.sleep(2)
    assert board.line_index() == quiet_from, board.lines()[quiet_from:]
    assert cpu_seconds(board) - cpu_before < 0.2
    assert reply(board, *words) == expected

    # A failed command while nobody owned the name dropped nothing: a BlueZ that comes back
    # gets the application and the advertisement.
    start = board.line_index()
    returned = harness.FakeBluez(bus)
    try:
        returned.add_adapter("hci0", Address="AA:BB:CC:DD:EE:FF", Alias="board")
        name = re.escape(returned.unique_name)
        for what in ("GATT application", "advertisement"):
            board.wait_line(r"^re-registered the %s with %s " % (what, name), start=start)
        assert len(returned.applications()) == 1 and len(returned.advertisements()) == 1
    finally:
        returned.stop()


def test_a_gatt_manager_announced_after_its_adapter_starts_the_pass(bus, bluez, board):
    """bluetoothd may announce an adapter's GattManager1 apart from, and after, its Adapter1."""
    assert reply(board, "gatt-service") == "gatt-service success"
    begin = board.line_index()

    def wait_for_the_lookup(returned):
        board.wait_line(r"^%s owns org.bluez but lists no adapter yet: re-registration waits "
                        r"for it$" % re.escape(returned.unique_name), start=begin)

    returned, start = restart(bus, bluez, board, adapters=(), before_adapters=wait_for_the_lookup)
    try:
        name = re.escape(returned.unique_name)
        lookups = len(returned.calls(method="GetManagedObjects"))
        returned.add_object("/org/bluez/hci0", {"org.bluez.Adapter1": {
            "Address": "AA:BB:CC:DD:EE:FF", "AddressType": "public", "Name": "board",
            "Alias": "board", "Powered": True, "UUIDs": []}})
        # The adapter's announcement brings one more look, which finds no GattManager1.
        deadline = time.monotonic() + 5
        while len(returned.calls(method="GetManagedObjects")) == lookups:
            assert time.monotonic() < deadline, "no look at the announced adapter"
            time.sleep(0.02)
        wait_quiet(board)
        assert returned.applications() == []
        returned.add_interfaces("/org/bluez/hci0", {"org.bluez.GattManager1": {}})
        board.wait_line(r"^re-registered the GATT application with %s " % name, start=start)
        (app,) = returned.applications()
        assert app[1] == "/org/bluez/hci0" and app[2] == "/"
    finally:
        returned.stop()


@pytest.mark.stress  # two threads would otherwise register and write the owner
def test_the_pass_waits_for_a_command_stalled_in_a_bluez_call(bus, bluez, board):
    """A command holds the turn while BlueZ keeps it waiting; a new owner meanwhile gets the
    application only once that command has ended, registered once."""
    assert reply(board, "gatt-service") == "gatt-service success"
    peer = "11:22:33:44:55:66"
    bluez.add_device("/org/bluez/hci0", peer)
    board.wait_line(r"^Device %s " % peer)
    # Long enough for a new owner to start and be noticed on a loaded machine, with room to
    # spare: the check below fails rather than skips when the stall ends first.
    stall = 8
    bluez.stall_next("Pair", seconds=stall)
    start = board.line_index()
    results = []
    began = time.monotonic()
    runner = threading.Thread(target=lambda: results.append(board.skiff("pair", peer, timeout=30)))
    runner.start()
    returned = None
    try:
        # pair reads Paired and Pairable first: the name goes only once Pair itself is held.
        bluez.wait_calls("Pair", timeout=10)
        # The stalled owner gives the name up but lives on, and answers Pair later.
        bluez.release_name()
        returned = harness.FakeBluez(bus)
        name = re.escape(returned.unique_name)
        returned.add_adapter("hci0", Address="AA:BB:CC:DD:EE:FF", Alias="board")
        board.wait_line(r"^%s took org.bluez$" % name, start=start)
        time.sleep(0.5)
        assert runner.is_alive(), "pair ended before the new owner came: %s" % results
        assert returned.calls(method="RegisterApplication") == []
        assert returned.applications() == []
        runner.join(stall + 15)
        assert results, "pair did not end"
        status, out = results[0]
        assert status == 0 and out.strip().endswith("pair success"), out
        assert time.monotonic() - began >= stall, "pair was not held by the stall"
        registered = board.wait_line(r"^re-registered the GATT application with %s " % name,
                                     start=start)
        # The command's own "[result]" line comes before the registration's.
        lines = board.lines()[start:]
        assert lines.index(registered) > min(i for i, line in enumerate(lines) if "[result]: " in line)
        wait_quiet(board)
        assert len(returned.calls(method="RegisterApplication")) == 1
        assert len(returned.applications()) == 1
    finally:
        runner.join(stall + 15)
        if returned:
            returned.stop()
