"""skiff with options against a stand-in server on a socket: how it sorts reply lines onto its
standard output and standard error, its exit statuses, and progress only on a terminal."""
import os
import socket
import subprocess
import threading
import time
import urllib.parse

import pytest

import harness

SKIFF = os.path.join(harness.BUILD_DIR, "skiff")


class StandIn:
    """Accepts one connection, keeps the request line, answers with the given bytes, closes."""

    def __init__(self, path, answer):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(1)
        self.request = None
        self.thread = threading.Thread(target=self._serve, args=(answer,), daemon=True)
        self.thread.start()

    def _serve(self, answer):
        conn, _ = self.sock.accept()
        with conn:
            data = b""
            while not data.endswith(b"\n"):
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            self.request = data.decode()
            conn.sendall(answer)

    def close(self):
        self.thread.join(5)
        self.sock.close()


@pytest.fixture
def stand_in(workdir):
    servers = []

    def start(answer):
        server = StandIn(os.path.join(workdir, "api-%d.sock" % len(servers)), answer)
        server.path = os.path.join(workdir, "api-%d.sock" % len(servers))
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.close()


@pytest.mark.parametrize("options, answer, status, out, err", [
    ((), b"data device a=1\ndata device a=2\nresult 0 success\n", 0, "device a=1\ndevice a=2\n", ""),
    ((), b"message hello\nresult 10 parameter invalid\n", 10, "", "hello\nskiff: parameter invalid\n"),
    (("-j",), b'result 1 {"status":1}\n', 1, '{"status":1}\n', ""),
    ((), b"newer-tag whatever\nresult 0 success\n", 0, "", ""),
    ((), b"event x=1\nresult 0 success\n", 0, "x=1\n", ""),
    ((), b"data device a=1\n", 255, "device a=1\n",
     "skiff: halyard closed the connection without a result\n"),
], ids=["data", "message-and-failure", "json-result", "unknown-tag", "event", "no-result"])
def test_reply_lines_are_sorted_and_the_status_is_the_exit_status(stand_in, options, answer, status,
                                                                  out, err):
    server = stand_in(answer)
    done = subprocess.run([SKIFF, "-S", server.path, *options, "list-devices"], capture_output=True,
                          text=True, timeout=20)
    assert (done.returncode, done.stdout, done.stderr) == (status, out, err)
    assert server.request.startswith("v=1 cmd=list-devices format=%s timeout=30" %
                                     ("json" if options else "text"))


def test_progress_is_asked_for_and_shown_only_on_a_terminal(stand_in):
    answer = (b"progress bytes=10 total=20\nprogress bytes=20 total=20\n"
              b"data transfer bytes=20\nresult 0 success\n")
    piped = stand_in(answer)
    done = subprocess.run([SKIFF, "-S", piped.path, "spp-send", "/f"], capture_output=True, text=True,
                          timeout=20)
    assert (done.returncode, done.stdout, done.stderr) == (0, "transfer bytes=20\n", "")
    assert "progress=1" not in piped.request

    on_terminal = stand_in(answer)
    controller, terminal = os.openpty()
    try:
        done = subprocess.run([SKIFF, "-S", on_terminal.path, "spp-send", "/f"], stdout=subprocess.PIPE,
                              stderr=terminal, timeout=20)
        os.close(terminal)
        shown = b""
        while True:
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # EIO once the terminal's last writer has closed
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(controller)
    assert (done.returncode, done.stdout) == (0, b"transfer bytes=20\n")
    assert " progress=1 " in on_terminal.request
    # One line rewritten in place, ended before the data line.
    assert shown.replace(b"\r\n", b"\n") == (b"\rbytes=10 total=20\x1b[K\rbytes=20 total=20\x1b[K\n")


def test_a_daemon_that_is_starting_is_waited_for(workdir):
    """A booting script's first request: the socket appears a second later, and skiff (with
    options, as the command socket's client does) tries again rather than giving up at once."""
    path = os.path.join(workdir, "late.sock")
    servers = []
    timer = threading.Timer(1.0, lambda: servers.append(StandIn(path, b"result 0 success\n")))
    timer.start()
    began = time.monotonic()
    done = subprocess.run([SKIFF, "-S", path, "-j", "show"], capture_output=True, text=True, timeout=20)
    took = time.monotonic() - began
    timer.join()
    servers[0].close()
    assert (done.returncode, done.stdout, done.stderr) == (0, "success\n", "")
    assert 1.0 <= took < 3.0


@pytest.mark.parametrize("options, bound", [(("-t", "1"), 1.2), ((), 3.5)])
def test_no_daemon_at_all_is_given_up_within_the_time_out(workdir, options, bound):
    path = os.path.join(workdir, "never.sock")
    began = time.monotonic()
    done = subprocess.run([SKIFF, "-S", path, *options, "show"], capture_output=True, text=True, timeout=20)
    took = time.monotonic() - began
    assert done.returncode == 255
    assert done.stderr == "skiff: cannot reach halyard at %s: No such file or directory\n" % path
    # Waited for it (about 3 s in all), never past -t.
    assert 0.5 < took < bound, took


def test_a_relative_path_goes_out_absolute(stand_in, workdir):
    """spp-send opens the file in the daemon, whose working directory is not the caller's."""
    here = os.path.join(workdir, "some dir")
    os.mkdir(here)
    for words, sent in [(("data.bin",), os.path.join(here, "data.bin")),
                        (("sub/../data.bin",), os.path.join(here, "sub/../data.bin")),
                        (("/abs/data.bin",), "/abs/data.bin")]:
        server = stand_in(b"result 0 success\n")
        done = subprocess.run([SKIFF, "-S", server.path, "spp-send", *words], capture_output=True,
                              text=True, timeout=20, cwd=here)
        assert done.returncode == 0, done.stderr
        server.thread.join(5)
        fields = server.request.split()
        assert [urllib.parse.unquote(f[4:]) for f in fields if f.startswith("arg=")] == [sent]
    # The test text (no path) is sent as it is.
    server = stand_in(b"result 0 success\n")
    assert subprocess.run([SKIFF, "-S", server.path, "spp-send"], capture_output=True, timeout=20,
                          cwd=here).returncode == 0
    server.thread.join(5)
    assert "arg=" not in server.request
