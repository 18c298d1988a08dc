"""The scripting protocol at its documented edges: the longest request line and the most
arguments are taken, one more is refused; a wait without a time-out has none; the streams refuse
the progress field; skiff takes the stream options after the verb as before it, and speaks only
to a server of root or of its own user, whatever that server's group."""
import json
import os
import shutil
import subprocess
import tempfile
import time

import pytest

import harness
from test_events import board, skiffs  # noqa: F401 (fixtures)

ADDRESS = "AA:BB:CC:DD:EE:01"
SKIFF = os.path.join(harness.BUILD_DIR, "skiff")


def result_of(lines):
    assert lines and lines[-1].startswith(b"result "), lines
    return json.loads(lines[-1].split(b" ", 2)[2])


@pytest.mark.parametrize("extra, refused", [(0, False), (1, True)])
def test_request_line_of_the_documented_maximum_is_served(board, extra, refused):
    # A match field, which commands ignore, carries the bulk.
    head = b"v=1 cmd=show match="
    line = head + b"x" * (16384 - len(head) + extra)
    result = result_of(board.api_raw(line + b"\n"))
    if refused:
        assert (result["status"], result["result"]) == (64, "request longer than 16384 bytes")
    else:
        assert (result["status"], result["result"]) == (0, "success"), result


@pytest.mark.parametrize("count, status", [(0, 0), (1, 64), (11, 64)])
def test_list_devices_takes_no_arguments(board, count, status):
    # The limits of every row are held by the command table's unit test; this is the socket.
    done, records, result, err = board.api_json("list-devices", *["x%d" % n for n in range(count)])
    assert done == status, (result, err)
    if status:
        assert result["result"] == "too many arguments; usage: list-devices"
    else:
        assert [r["address"] for r in records] == [ADDRESS]


def ready_record(board, line):
    with board.api_connect() as sock:
        sock.sendall(line)
        stream = sock.makefile("rb")
        tag, payload = stream.readline().rstrip(b"\n").split(b" ", 1)
        assert tag == b"ready", payload
        return json.loads(payload)


@pytest.mark.parametrize("line, timeout", [
    (b"v=1 cmd=wait kind=connected\n", None),
    (b"v=1 cmd=wait kind=connected timeout=7\n", 7),
])
def test_a_wait_without_a_time_out_has_none(board, line, timeout):
    assert ready_record(board, line)["timeout"] == timeout


@pytest.mark.parametrize("line", [
    b"v=1 cmd=watch progress=1\n",
    b"v=1 cmd=watch kind=connected progress=0\n",
    b"v=1 cmd=wait kind=connected progress=1\n",
])
def test_streams_refuse_the_progress_field(board, line):
    result = result_of(board.api_raw(line))
    assert (result["status"], result["result"]) == (64, "takes only kind, match, format and timeout fields")


@pytest.mark.parametrize("words", [
    ("-t1", "wait", "connected", ADDRESS),
    ("wait", "-t1", "connected", ADDRESS),
    ("wait", "-t", "1", "connected", ADDRESS),
    ("wait", "--timeout=1", "connected", ADDRESS),
])
def test_stream_options_are_taken_before_and_after_the_verb(board, words):
    started = time.monotonic()
    assert board.api(*words, timeout=10) == (124, "", "skiff: no matching event within 1 s\n")
    assert 0.9 < time.monotonic() - started < 5


def test_watch_takes_attached_values_after_the_verb(bluez, board, skiffs):
    ready = "/tmp/ready-attached-%d" % os.getpid()
    watcher = skiffs(board, "watch", "-j", "-t2", "-r" + ready, "connected", ready=False)
    path = board.tmp_path(os.path.basename(ready))
    deadline = time.monotonic() + 10
    while not os.path.exists(path):
        assert watcher.proc.poll() is None, watcher.proc.stderr.read().decode()
        assert time.monotonic() < deadline, "no --ready file"
        time.sleep(0.01)
    bluez.set_property(board.paths["device"], "org.bluez.Device1", "Connected", True)
    status, lines, err = watcher.finish()
    assert (status, err) == (0, "")
    assert [json.loads(line)["address"] for line in lines] == [ADDRESS]


def test_skiff_does_not_trust_a_server_by_its_group(workdir):
    """A server of another user whose group is root's gets nothing: only the user counts."""
    shared = tempfile.mkdtemp(prefix="halyard-gid-")
    try:
        os.chmod(shared, 0o777)
        path = os.path.join(shared, "api.sock")
        got = os.path.join(shared, "got")
        server = subprocess.Popen(
            ["setpriv", "--reuid=65534", "--regid=0", "--clear-groups", harness.PYTHON, "-c",
             "import socket, sys\n"
             "s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(1)\n"
             "open(sys.argv[1] + '.up', 'w').close()\n"
             "c, _ = s.accept(); c.settimeout(3)\n"
             "data = b''\n"
             "try:\n"
             "    while (chunk := c.recv(4096)): data += chunk\n"
             "except OSError: pass\n"
             "c.sendall(b'result 0 {\"kind\":\"result\",\"status\":0}\\n') if data else None\n"
             "open(sys.argv[2], 'wb').write(data)\n",
             path, got])
        try:
            deadline = time.monotonic() + 10
            while not os.path.exists(path + ".up"):
                assert server.poll() is None and time.monotonic() < deadline, "no stand-in server"
                time.sleep(0.01)
            assert os.stat(path).st_uid == 65534
            done = subprocess.run([SKIFF, "-S", path, "show"], capture_output=True, timeout=20)
            assert done.returncode == 255
            assert done.stderr == ("skiff: %s is served by neither root nor this user, not used\n"
                                   % path).encode()
            server.wait(10)
            with open(got, "rb") as f:
                assert f.read() == b""
        finally:
            if server.poll() is None:
                server.kill()
                server.wait()
    finally:
        shutil.rmtree(shared)
