"""The daemon's spine: wire protocol, start-up, termination, the socket's access checks, skiff."""
import os
import re
import signal
import socket
import stat
import subprocess
import time

import pytest

import harness

NOT_FOUND = b"cmd not found or not input cmd, please check FAIL\x00"
SKIFF = os.path.join(harness.BUILD_DIR, "skiff")



def lines_after(process, start, pattern):
    return [line for line in process.lines()[start:] if re.search(pattern, line)]


@pytest.mark.parametrize("request_bytes, func_line", [
    (b"   ", None),
    (b"  \x00power on", None),
    (b"frobnicate on", "func_name =frobnicate"),
    (b"pow\ter on", "func_name =pow\ter"),
    (b"success", "func_name =success"),
])
def test_not_found_reply_and_table_listing(running, request_bytes, func_line):
    start = running.line_index()
    assert running.request(request_bytes) == NOT_FOUND
    result = running.wait_line(r"^\[result\]: ", start=start)
    assert result == "[result]: cmd not found or not input cmd, please check FAIL"
    names = lines_after(running, start, r"^func_name =")
    assert names == ([func_line] if func_line else [])
    # usage() lists the table (rows "word -> help") between the reply and the next wait.
    running.wait_line(r"^listen_thread$", start=start + 1)
    tail = running.lines()[running.lines().index(result, start) + 1:]
    listing = tail[:tail.index("listen_thread")]
    assert len(listing) == 25 and all(re.match(r"^\S+ -> ", row) for row in listing), listing
    assert listing[0] == "power -> control bt power on/off"
    assert listing[-1] == "spp-serverstop -> spp server start"


def test_words_are_split_at_blank_and_nul_only(running):
    start = running.line_index()
    words = b"  w   a\x00\x00b\rc  d\n"
    assert running.request(words) == NOT_FOUND
    running.wait_line(r"^\[result\]", start=start)
    assert lines_after(running, start, r"^(func_name|argv)") == [
        "func_name =w", "argv[0] =a", "argv[1] =b\rc", "argv[2] =d"]


def test_only_ten_argument_words_are_kept(running):
    start = running.line_index()
    running.request(b"frob " + b" ".join(b"%d" % n for n in range(12)))
    running.wait_line(r"^\[result\]", start=start)
    assert lines_after(running, start, r"^argv") == ["argv[%d] =%d" % (n, n) for n in range(10)]


def test_request_over_254_bytes_is_cut(running):
    start = running.line_index()
    # Bytes 251..253 make the last word; what follows the 254th byte is never read.
    assert running.request(b"a" * 250 + b" bcdefgh-never-read") == NOT_FOUND
    running.wait_line(r"^\[result\]", start=start)
    assert len(lines_after(running, start, r"from accept  data_len 254$")) == 1
    assert lines_after(running, start, r"^argv") == ["argv[0] =bcd"]
    # The rest of the first request does not come back as a second one.
    assert running.request(b"next") == NOT_FOUND
    running.wait_line(r"^data next$", start=start)
    assert len(lines_after(running, start, r"data_len")) == 2


def test_client_closing_without_request_then_normal_client(running):
    start = running.line_index()
    running.connect().close()
    running.wait_line(r"from accept read\(\) failed, the peer of fd\(\d+\) is shutdown$", start=start)
    assert running.request(b"frob") == NOT_FOUND
    running.wait_line(r"^\[result\]: cmd not found", start=start)


def test_client_gone_before_reply_daemon_goes_on(running):
    start = running.line_index()
    # The daemon is held in read() by a silent client while a second one sends and leaves.
    holder = running.connect()
    time.sleep(0.3)  # the accept line has no line end: it shows only with the next line
    leaver = running.connect()
    leaver.sendall(b"frob")
    leaver.close()
    holder.close()
    running.wait_line(
        r"^write cmd not found or not input cmd, please check FAIL to client_fd:\d+ fail "
        r"\(error:Broken pipe\)$", start=start)
    assert running.proc.poll() is None
    assert running.request(b"again") == NOT_FOUND


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_termination_signal(running, sig):
    assert stat.S_ISSOCK(os.stat(running.tmp_path()).st_mode)
    running.signal(sig)
    assert running.wait_exit() == 1
    assert "halyard EXIT" in running.lines()
    assert not os.path.exists(running.tmp_path())


def test_sigterm_while_main_thread_waits_in_a_bus_call(bluez, daemon):
    bluez.add_adapter("hci0")
    bluez.stall_next("GetManagedObjects", seconds=30)
    process = daemon(subscribed=False)
    bluez.wait_calls("GetManagedObjects")
    began = time.monotonic()
    process.signal(signal.SIGTERM)
    assert process.wait_exit(timeout=3) == 1
    assert time.monotonic() - began < 2
    assert "halyard EXIT" in process.lines()
    assert not any(line.startswith("Controller") for line in process.lines())
    assert not os.path.exists(process.tmp_path())


def test_no_bluez_on_the_bus(bus, daemon):
    process = daemon(wait=False)
    process.wait_line(r"^error, find adapter is NULL$")
    assert process.wait_exit() == 1
    lines = process.lines()
    # The socket was set up and the listener started before the adapter lookup failed.
    socket_line = next(i for i, line in enumerate(lines) if line.startswith("m_listen_fd "))
    assert socket_line < lines.index("error, find adapter is NULL")


def test_bluez_without_adapter(bluez, daemon):
    process = daemon(wait=False)
    process.wait_line(r"^error, find adapter is NULL$")
    assert process.wait_exit() == 1
    calls = bluez.calls()
    assert [(c.path, c.interface, c.method) for c in calls] == [
        ("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects")]


def test_two_adapters_first_is_used(bluez, daemon):
    bluez.add_adapter("hci0", Address="AA:BB:CC:DD:EE:FF", Name="first")
    bluez.add_adapter("hci1", Address="11:22:33:44:55:66", Name="second")
    process = daemon()
    process.wait_line(r"^Controller ")
    time.sleep(0.2)
    assert [line for line in process.lines() if line.startswith("Controller")] == [
        "Controller AA:BB:CC:DD:EE:FF first"]
    unique = process.wait_line(r"^service unique name: ").split(": ")[1]
    first = bluez.calls()[0]
    assert (first.sender, first.path, first.method) == (unique, "/", "GetManagedObjects")


def test_stale_socket_file_is_replaced(bluez, daemon):
    bluez.add_adapter("hci0")
    stale = ("%s -c \"import socket; socket.socket(socket.AF_UNIX).bind('/tmp/bt_demo')\" && "
             "test -S /tmp/bt_demo" % harness.PYTHON)
    process = daemon(prepare=stale)
    process.wait_line(r"^Controller ")
    assert process.request(b"frob") == NOT_FOUND


def test_socket_is_private_to_root_and_daemon_user(running):
    assert stat.S_IMODE(os.stat(running.tmp_path()).st_mode) == 0o600
    other_uid = ("setpriv", "--reuid=12345", "--regid=12345", "--clear-groups")
    status, out = running.skiff("power", "on", prefix=other_uid)
    assert status == 255
    # Nothing was sent, so skiff prints no "cmd:" line.
    assert out == ("connect server /tmp/bt_demo failed: Permission denied\n"
                   "Error, connect /tmp/bt_demo failed\n")

    # Past the file mode (CAP_DAC_OVERRIDE), the peer credential check still refuses uid 12345.
    start = running.line_index()
    status, out = running.skiff("power", "on", prefix=other_uid + (
        "--inh-caps=+dac_override", "--ambient-caps=+dac_override"))
    assert out == "cmd: power on\n[get 0 bytes:] \n"
    running.wait_line(r"from accept refused command client fd\(\d+\): uid 12345 ", start=start)
    running.wait_line(r"^listen_thread$", start=start + 1)
    assert lines_after(running, start, r"data_len|\[result\]") == []
    assert len(lines_after(running, start, r"refused command")) == 1


def test_skiff_without_arguments_prints_help():
    done = subprocess.run([SKIFF], stdout=subprocess.PIPE, text=True)
    assert done.returncode == 255
    lines = done.stdout.splitlines()
    assert lines[0] == "Usage: skiff <cmd>:"
    assert len(lines) == 26 and all(" -> " in line for line in lines[1:])
    assert lines[1] == "power -> control bt power on/off"
    assert lines[-1] == "spp-serverstop -> spp server stop"


def test_skiff_without_daemon():
    done = subprocess.run(
        ["unshare", "-m", "--propagation", "private", "sh", "-c",
         harness.private_tmp_script() + "exec \"$0\" power on", SKIFF],
        stdout=subprocess.PIPE, text=True, timeout=10)
    assert done.returncode == 255
    assert done.stdout == ("connect server /tmp/bt_demo failed: No such file or directory\n"
                           "Error, connect /tmp/bt_demo failed\n")


def test_skiff_empty_argument_sends_nothing(running):
    start = running.line_index()
    status, out = running.skiff("")
    assert (status, out) == (255, "empty command, nothing sent\n")
    time.sleep(0.2)
    assert lines_after(running, start, r"from accept") == []


def test_skiff_request_is_cut_at_252_bytes(running):
    start = running.line_index()
    status, out = running.skiff("x" * 300)
    assert status == 0
    assert out.splitlines() == ["cmd: " + "x" * 252,
                                "[get 50 bytes:] cmd not found or not input cmd, please check FAIL"]
    running.wait_line(r"from accept  data_len 252$", start=start)


def test_skiff_reply_of_not_found(running):
    status, out = running.skiff("frob", "a", "b")
    assert status == 0
    assert out == ("cmd: frob a b\n"
                   "[get 50 bytes:] cmd not found or not input cmd, please check FAIL\n")


def test_stdout_is_line_buffered(running):
    # Each line reaches the pipe while the daemon still runs, not at exit.
    start = running.line_index()
    running.request(b"frob")
    running.wait_line(r"^\[result\]: cmd not found", start=start, timeout=2)
    assert running.proc.poll() is None


def test_known_command_reply_bytes(running):
    # The command word as received, a blank, the result text and one NUL: 14 bytes.
    assert running.request(b"power on") == b"power success\x00"
    status, out = running.skiff("power", "on")
    assert status == 0
    assert out.splitlines() == ["cmd: power on", "[get 14 bytes:] power success"]
