"""The serial port commands through skiff on a host without Bluetooth sockets: the RFCOMM
listening socket cannot be made at start-up, so the server refuses and the client finds no SDP."""
import signal

import pytest

EAFNOSUPPORT_TEXT = "Address family not supported by protocol"



def test_start_up_reports_the_missing_rfcomm_socket_and_goes_on(running):
    lines = running.lines()
    bind_line = lines.index("the m_rfcomm_sk: -1")
    assert lines[bind_line + 1] == "Can't create RFCOMM socket: " + EAFNOSUPPORT_TEXT
    assert next(i for i, line in enumerate(lines) if line.startswith("m_listen_fd ")) < bind_line
    status, out = running.skiff("spp-disconnect")
    assert (status, out.splitlines()[-1]) == (0, "[get 23 bytes:] spp-disconnect success")


@pytest.mark.parametrize("words, reply, line", [
    (("spp-server",), "spp-server unknown error",
     r"^spp_server: no RFCOMM listening socket \(m_rfcomm_sk -1\), server not started$"),
    (("spp-serverstop",), "spp-serverstop success", r"^spp_serverstop the m_server_sk: -1 $"),
    (("spp-send",), "spp-send unknown error",
     r"^ERROR: Error writing to device: Transport endpoint is not connected$"),
    (("spp-connect",), "spp-connect parameter invalid", r"^spp_connect: expected a device address"),
    (("spp-connect", "11:22:33:44"), "spp-connect parameter invalid", r"^spp_connect: expected a device address"),
    (("spp-connect", "11-22-33-44-55-66"), "spp-connect unknown error", r"^ERROR: Can't open Bluetooth connection$"),
])
def test_commands_answer_through_skiff(running, words, reply, line):
    start = running.line_index()
    status, out = running.skiff(*words)
    assert status == 0
    assert out.splitlines()[-1] == "[get %d bytes:] %s" % (len(reply) + 1, reply)
    running.wait_line(line, start=start)


def test_server_stop_at_termination_removes_no_record(running):
    start = running.line_index()
    running.signal(signal.SIGTERM)
    assert running.wait_exit() == 1
    tail = running.lines()[start:]
    exit_line = tail.index("halyard EXIT")
    # No record was registered, so none is looked for in the local SDP server.
    assert tail[exit_line + 1:] == ["spp_serverstop the m_server_sk: -1 ", "del_sdp_spp"]
