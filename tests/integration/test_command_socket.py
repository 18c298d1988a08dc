"""The command socket against other local users: planted paths, a bind race, a second daemon."""
import os
import stat
import subprocess
import time

import pytest

import harness

OTHER = "setpriv --reuid=12345 --regid=12345 --clear-groups"
NO_SOCKET = 2  # exit status of a start-up without the command socket

# Makes a helper end when its parent, the shell that becomes the daemon, is gone. Not
# PR_SET_PDEATHSIG: a daemon without capabilities may not signal another user's process.
WITH_DAEMON = """
import os, threading, time
def watch(parent=os.getppid()):
    while os.getppid() == parent:
        time.sleep(0.05)
    os._exit(0)
threading.Thread(target=watch, daemon=True).start()
"""

# A server of uid 12345 at /tmp/bt_demo that answers every client as the daemon would; anyone
# may connect to it, a daemon without capabilities too.
IMPOSTOR = WITH_DAEMON + """
import os, socket
os.umask(0)
s = socket.socket(socket.AF_UNIX)
s.bind('/tmp/bt_demo')
s.listen(8)
while True:
    c, _ = s.accept()
    try:
        if c.recv(300):
            c.sendall(b'power success\\x00')
    except OSError:
        pass  # a client that left: its traceback would land amid the daemon's lines
    c.close()
"""

# uid 12345 binds /tmp/bt_demo whenever it is free, and keeps the socket it holds there.
RACER = WITH_DAEMON + """
import socket
held = None
while True:
    s = socket.socket(socket.AF_UNIX)
    try:
        s.bind('/tmp/bt_demo')
        s.listen(8)
        held = s
    except OSError:
        s.close()
"""


# The harness runs the daemon as root with every capability; the unit runs it as root with none,
# and so does this wrapper.
NO_CAPABILITIES = ("setpriv", "--bounding-set=-all", "--inh-caps=-all", "--no-new-privs")
BOTH_WAYS = pytest.mark.parametrize("wrapper", [(), NO_CAPABILITIES],
                                    ids=["root", "root-without-capabilities"])


def assert_capabilities(process, wrapper):
    with open("/proc/%d/status" % process.pid) as status:
        effective = next(int(line.split()[1], 16) for line in status
                         if line.startswith("CapEff:"))
    assert (effective == 0) == (wrapper == NO_CAPABILITIES), hex(effective)


def in_background_as_other(script):
    """Prepare steps: run a Python script as uid 12345, and wait until it holds /tmp/bt_demo."""
    return ("{ %s %s -c %s & } && n=0 && while [ ! -S /tmp/bt_demo ] && [ $n -lt 500 ]; "
            "do sleep 0.01; n=$((n+1)); done" % (OTHER, harness.PYTHON, _quote(script)))


def _quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def assert_daemon_owns_socket(process):
    info = os.lstat(process.tmp_path())
    assert stat.S_ISSOCK(info.st_mode)
    assert (info.st_uid, stat.S_IMODE(info.st_mode)) == (0, 0o600)
    process.fake.clear_calls()
    status, out = process.skiff("power", "on")
    assert (status, out) == (0, "cmd: power on\n[get 14 bytes:] power success\n")
    # The reply came from the daemon: it asked the simulated BlueZ.
    assert [c.args[1] for c in process.fake.calls(method="Set")] == ["Powered"]


@pytest.mark.parametrize("planted", [
    "echo planted > /tmp/bt_demo",
    "mkfifo /tmp/bt_demo",
    "echo kept > /tmp/target && ln -s /tmp/target /tmp/bt_demo",
    "ln -s /tmp/nowhere /tmp/bt_demo",
], ids=["file", "fifo", "symlink", "dangling-symlink"])
@BOTH_WAYS
def test_path_planted_by_other_user_is_replaced(bluez, daemon, planted, wrapper):
    bluez.add_adapter("hci0")
    process = daemon(prepare="%s sh -c %s" % (OTHER, _quote(planted)), wrapper=wrapper)
    assert_capabilities(process, wrapper)
    assert_daemon_owns_socket(process)
    if "target" in planted:
        # The symlink itself was replaced, not the file it pointed to.
        with open(process.tmp_path("target")) as target:
            assert target.read() == "kept\n"
        assert os.lstat(process.tmp_path("target")).st_uid == 12345


@BOTH_WAYS
def test_answering_socket_of_other_user_is_replaced(bluez, daemon, wrapper):
    bluez.add_adapter("hci0")
    process = daemon(prepare=in_background_as_other(IMPOSTOR), wrapper=wrapper)
    assert_capabilities(process, wrapper)
    assert_daemon_owns_socket(process)


@BOTH_WAYS
def test_planted_directory_ends_start_up(bluez, daemon, wrapper):
    bluez.add_adapter("hci0")
    process = daemon(prepare="%s mkdir /tmp/bt_demo" % OTHER, wait=False, wrapper=wrapper)
    assert process.wait_exit() == NO_SOCKET
    lines = process.lines()
    assert "replace socket: /tmp/bt_demo failed: Is a directory" in lines
    # Start-up ended there: no listener, no adapter lookup.
    assert "listen_thread" not in lines
    assert bluez.calls(method="GetManagedObjects") == []


def test_bind_race_from_other_user(bluez, daemon):
    """uid 12345 keeps binding the path while daemons start, run as the unit runs them: each
    one owns it once started."""
    bluez.add_adapter("hci0")
    for _ in range(30):
        process = daemon(prepare=in_background_as_other(RACER), wrapper=NO_CAPABILITIES)
        assert_capabilities(process, NO_CAPABILITIES)
        assert_daemon_owns_socket(process)
        process.stop()
        assert process.proc.returncode == 1


def test_second_daemon_refuses_and_leaves_socket_alone(running):
    before = os.lstat(running.tmp_path())
    start = running.line_index()
    second = subprocess.run(
        ["nsenter", "-t", str(running.pid), "-m", os.path.join(harness.BUILD_DIR, "halyard")],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=running.bus.env, timeout=10)
    assert second.returncode == NO_SOCKET
    assert "halyard is already running on /tmp/bt_demo" in second.stdout.decode().splitlines()
    after = os.lstat(running.tmp_path())
    assert (after.st_dev, after.st_ino) == (before.st_dev, before.st_ino)
    # The probe only connected: the first daemon saw a client that sent nothing.
    running.wait_line(r"read\(\) failed, the peer of fd\(\d+\) is shutdown$", start=start)
    assert running.request(b"power on") == b"power success\x00"


CLIENT_BOUND = 3.0  # seconds the listener waits for one client's request or reply room


def idle_client(process):
    return process.connect()


def half_request_client(process):
    sock = process.connect()
    sock.sendall(b"pow")
    return sock


def unread_reply_client(process):
    sock = process.connect()
    sock.sendall(b"power on")
    return sock


@pytest.mark.parametrize("stall, line", [
    (idle_client, r"from accept read\(\) failed \(Connection timed out\)$"),
    # One read is the whole request: the part that came is run at once.
    (half_request_client, r"^data pow$"),
    (unread_reply_client, r"^\[result\]: power success$"),
], ids=["idle", "half-request", "unread-reply"])
def test_stalled_client_does_not_stop_the_service(running, stall, line):
    start = running.line_index()
    stalled = stall(running)
    time.sleep(0.2)  # accepted and waited on before the next client comes
    began = time.monotonic()
    status, out = running.skiff("power", "on", timeout=CLIENT_BOUND + 5)
    elapsed = time.monotonic() - began
    assert (status, out) == (0, "cmd: power on\n[get 14 bytes:] power success\n")
    assert elapsed < CLIENT_BOUND + 1.0, elapsed
    running.wait_line(line, start=start)
    stalled.close()
    assert running.proc.poll() is None


# Connects past the file mode as uid 12345, sends a request and reports how the daemon ended it.
REFUSED_CLIENT = """
import socket
s = socket.socket(socket.AF_UNIX)
s.settimeout(10)
s.connect('/tmp/bt_demo')
s.sendall(b'power on')
try:
    print(repr(s.recv(4096)), repr(s.recv(4096)))
except ConnectionResetError:
    print('reset')
"""


def test_refused_client_sees_a_clean_close(running):
    start = running.line_index()
    done = subprocess.run(
        ["nsenter", "-t", str(running.pid), "-m", *OTHER.split(), "--inh-caps=+dac_override",
         "--ambient-caps=+dac_override", harness.PYTHON, "-c", REFUSED_CLIENT],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=15)
    assert done.stdout.decode() == "b'' b''\n"
    running.wait_line(r"refused command client fd\(\d+\): uid 12345 ", start=start)
    assert running.fake.calls(method="Set") == []


# A stand-in server at /tmp/bt_demo: "reply" answers as the daemon would, "close" reads and
# closes without a reply, "reset" closes with the request unread. It records what it read.
STAND_IN = """
import os, select, socket, sys
os.umask(0)
s = socket.socket(socket.AF_UNIX)
s.bind('/tmp/bt_demo')
s.listen(1)
c, _ = s.accept()
select.select([c], [], [], 10)
got = b''
if sys.argv[1] != 'reset':
    got = c.recv(300)
    if sys.argv[1] == 'reply' and got:
        c.sendall(b'power success\\x00')
c.close()
open('/tmp/received', 'w').write(repr(got))
"""


def as_uid(uid):
    return "" if uid == 0 else "setpriv --reuid=%d --regid=%d --clear-groups " % (uid, uid)


def skiff_against_stand_in(server_uid, skiff_uid, behaviour):
    """(status, stdout, stderr, what the server read) of `skiff power on` in a private /tmp."""
    script = (
        "{ { %s%s -c %s %s & } && while [ ! -S /tmp/bt_demo ]; do sleep 0.01; done && "
        "%s%s power on >/tmp/out 2>/tmp/err; echo $?; wait; cat /tmp/received; "
        "printf '\\036'; cat /tmp/out; printf '\\036'; cat /tmp/err; }" % (
            as_uid(server_uid), harness.PYTHON, _quote(STAND_IN), behaviour,
            as_uid(skiff_uid), os.path.join(harness.BUILD_DIR, "skiff")))
    done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                           harness.private_tmp_script() + script],
                          stdout=subprocess.PIPE, text=True, timeout=20)
    head, out, err = done.stdout.split("\x1e")
    status, received = head.split("\n")
    return int(status), out, err, received


@pytest.mark.parametrize("server_uid, skiff_uid, behaviour, status, out, received", [
    (0, 0, "reply", 0, "cmd: power on\n[get 14 bytes:] power success\n", "b'power on'"),
    (12345, 12345, "reply", 0, "cmd: power on\n[get 14 bytes:] power success\n", "b'power on'"),
    # A server of another user hears nothing and is not printed.
    (12345, 0, "reply", 255, "", "b''"),
    (12345, 12346, "reply", 255, "", "b''"),
    # No reply is no success, with the same lines as before.
    (0, 0, "close", 255, "cmd: power on\n[get 0 bytes:] \n", "b'power on'"),
    (0, 0, "reset", 255, "cmd: power on\n[get -1 bytes:] \n[get 0 bytes:] \n", "b''"),
], ids=["root-server", "own-uid-server", "other-uid-server-root-client",
        "other-uid-server-third-client", "closed-without-reply", "reset-without-reply"])
def test_skiff_server_check_and_missing_reply(server_uid, skiff_uid, behaviour, status, out,
                                               received):
    got = skiff_against_stand_in(server_uid, skiff_uid, behaviour)
    refused = "skiff: /tmp/bt_demo is served by uid %d, neither root nor you: nothing sent\n" % \
        server_uid
    assert got == (status, out, refused if status == 255 and not out else "", received)


def test_refused_skiff_exits_255(running):
    status, out = running.skiff("power", "on", prefix=(
        *OTHER.split(), "--inh-caps=+dac_override", "--ambient-caps=+dac_override"))
    assert (status, out) == (255, "cmd: power on\n[get 0 bytes:] \n")


def test_skiff_spaces_its_connection_attempts():
    skiff = os.path.join(harness.BUILD_DIR, "skiff")
    began = time.monotonic()
    done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                           harness.private_tmp_script() + "exec \"$0\" power on", skiff],
                          stdout=subprocess.PIPE, text=True, timeout=20)
    elapsed = time.monotonic() - began
    assert done.returncode == 255
    assert done.stdout.splitlines() == [
        "connect server /tmp/bt_demo failed: No such file or directory",
        "Error, connect /tmp/bt_demo failed"]
    assert 2.9 < elapsed < 4.5, elapsed


def test_skiff_reaches_a_server_that_comes_up_meanwhile():
    # The socket appears a second after skiff's first attempt, as after a daemon restart.
    script = ("{ { sleep 1 && %s -c %s reply & } && %s power on; }" % (
        harness.PYTHON, _quote(STAND_IN), os.path.join(harness.BUILD_DIR, "skiff")))
    done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                           harness.private_tmp_script() + script],
                          stdout=subprocess.PIPE, text=True, timeout=20)
    assert (done.returncode, done.stdout) == (0, "cmd: power on\n[get 14 bytes:] power success\n")
