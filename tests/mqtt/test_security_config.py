"""halyard-mqtt's configuration file and options, TLS with a CA made here, and credentials."""
import json
import os
import subprocess

import pytest

import mqtt_harness
from mqtt_harness import Bridge, Broker, Subscriber

TOPICS = "halyard/b1/"


def run_bridge(*args, timeout=10):
    done = subprocess.run([mqtt_harness.BRIDGE, *args], capture_output=True, text=True, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


CONFIG_FAULTS = [
    # file text, extra options, the lines on standard error
    ("colour = blue\nqos = 7\nboard = x\n", (),
     ["{f}:1: unknown key 'colour'", "{f}:2: qos: must be a whole number from 0 to 2"]),
    ("board = x\ntls-ca-file = /nonexistent/ca.crt\nusername = u\npassword-file = relative.txt\n", (),
     ["{f}:2: tls-ca-file: cannot be read: No such file or directory",
      "{f}:4: password-file: must be an absolute path"]),
    ("board = x\npassword-file = /etc/hostname\ntls-cert-file = /etc/hostname\n", (),
     ["{f}: tls-cert-file and tls-key-file go together", "{f}: password-file needs a username"]),
    ("board = x\n", ("--keepalive", "2", "--broker", "host:0", "--colour", "red"),
     ["unknown option: --colour", "unexpected argument: red", "option --keepalive: must be a whole number from 5 to 3600",
      "option --broker: the port must be from 1 to 65535"]),
]


@pytest.mark.parametrize("text, options, expected", CONFIG_FAULTS)
def test_a_faulty_configuration_is_refused_with_every_fault(workdir, text, options, expected):
    path = os.path.join(workdir, "bridge.conf")
    with open(path, "w") as f:
        f.write(text)
    status, out, err = run_bridge("--config", path, *options)
    assert status == 2
    lines = err.splitlines()
    assert lines[:-1] == ["halyard-mqtt: " + e.format(f=path) for e in expected]
    assert lines[-1] == "halyard-mqtt: %d error%s, not started" % (len(expected), "" if len(expected) == 1 else "s")
    assert out == ""


def test_a_missing_file_and_help(workdir):
    status, _, err = run_bridge("--config", os.path.join(workdir, "none.conf"), "--board", "x")
    assert status == 2 and "none.conf: cannot be read: No such file or directory" in err
    status, out, _ = run_bridge("--help")
    assert status == 0 and "--broker HOST[:PORT]" in out


def test_options_override_the_file(workdir, broker, api_socket):
    path = os.path.join(workdir, "bridge.conf")
    with open(path, "w") as f:
        f.write("# the fleet's settings\nbroker = 127.0.0.1:1\nboard = from-file\nprefix = site/lab\n")
    process = Bridge("--config", path, "--broker", broker.address(), "--board", "b9", "--api-socket", api_socket)
    try:
        banner = process.wait_line("^halyard-mqtt .*: board ")
        assert "board b9, topics site/lab/b9/#, broker %s" % broker.address() in banner
        process.wait_line("subscribed to site/lab/b9/cmd")
    finally:
        process.stop()


def test_tls_with_a_test_ca_and_a_client_certificate(workdir, board, api_socket):
    tls = mqtt_harness.make_test_ca(workdir)
    broker = Broker(workdir, tls=tls)
    config = os.path.join(workdir, "bridge.conf")
    with open(config, "w") as f:
        f.write("broker = localhost:%d\nboard = b1\ntls-ca-file = %s\ntls-cert-file = %s\ntls-key-file = %s\n" % (
            broker.port, tls["ca"], tls["client_cert"], tls["client_key"]))
    process = Bridge("--config", config, "--api-socket", api_socket)
    try:
        assert "(TLS)" in process.wait_line("^halyard-mqtt .*: board ")
        process.wait_line("subscribed to halyard/b1/cmd")
        sub = Subscriber(broker, TOPICS + "#", extra=("--cafile", tls["ca"], "--cert", tls["client_cert"],
                                                       "--key", tls["client_key"]))
        mqtt_harness.publish(broker, TOPICS + "cmd", json.dumps({"id": "t1", "cmd": "show"}),
                             extra=("--cafile", tls["ca"], "--cert", tls["client_cert"], "--key", tls["client_key"]))
        answer = json.loads(sub.wait(lambda m: m[0] == TOPICS + "reply/t1")[0][3])
        assert answer["result"]["status"] == 0 and answer["records"][0]["kind"] == "adapter"
    finally:
        process.stop()

    # A broker whose certificate another CA signed is not talked to.
    other = os.path.join(workdir, "other")
    os.mkdir(other)
    stranger = mqtt_harness.make_test_ca(other)
    with open(config, "w") as f:
        f.write("broker = localhost:%d\nboard = b1\ntls-ca-file = %s\ntls-cert-file = %s\ntls-key-file = %s\n" % (
            broker.port, stranger["ca"], tls["client_cert"], tls["client_key"]))
    process = Bridge("--config", config, "--api-socket", api_socket)
    try:
        process.wait_line("broker localhost:%d: .*trying again" % broker.port)
        assert not any("subscribed" in line for line in process.lines())
    finally:
        process.stop()
        broker.stop()


def test_credentials_from_a_password_file_never_shown(workdir, board, api_socket):
    secret = "s3cret-Pa55"
    passwords = os.path.join(workdir, "broker.passwd")
    subprocess.run(["mosquitto_passwd", "-b", "-c", passwords, "board-b1", secret], check=True)
    broker = Broker(workdir, extra="password_file %s\n" % passwords)
    broker.allow_anonymous = False
    broker.restart()
    good = os.path.join(workdir, "good.pw")
    bad = os.path.join(workdir, "bad.pw")
    for path, word in ((good, secret + "\n"), (bad, "wrong\n")):
        with open(path, "w") as f:
            f.write(word)
        os.chmod(path, 0o600)
    outputs = []
    try:
        for path, works in ((bad, False), (good, True)):
            config = os.path.join(workdir, "bridge.conf")
            with open(config, "w") as f:
                f.write("board = b1\nusername = board-b1\npassword-file = %s\n" % path)
            process = Bridge("--config", config, "--broker", broker.address(), "--api-socket", api_socket)
            try:
                if works:
                    process.wait_line("subscribed to halyard/b1/cmd")
                else:
                    process.wait_line("refused the connection: Not authorized")
            finally:
                process.stop()
                outputs += process.lines()
    finally:
        broker.stop()
    assert not any(secret in line or "wrong" in line for line in outputs)
