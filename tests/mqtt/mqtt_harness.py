"""Processes of one MQTT test: a Mosquitto broker of its own, subscribers and publishers (Debian's
mosquitto and mosquitto-clients), and halyard-mqtt, beside the daemon of tests/integration."""
import random
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import uuid

import harness

BRIDGE = os.path.join(harness.BUILD_DIR, "halyard-mqtt")
# The one device of the board fixture.
ADDRESS = "AA:BB:CC:DD:EE:01"

# Brokers listen below the kernel's ephemeral range (32768 and up), so that no outgoing
# connection takes a broker's port between its restarts. Several test runs share the machine
# (pytest-xdist workers, other checkouts): a port is drawn at random and taken only when free,
# and a broker that still loses the race to another is started again on another port.
_random = random.SystemRandom()


def free_port():
    for _ in range(1000):
        port = _random.randrange(20000, 32000)
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port")


class Broker:
    """mosquitto on 127.0.0.1:PORT; it keeps its port across restart(), and with persistence its
    sessions and retained messages too."""

    def __init__(self, workdir, tls=None, persistence=True, extra=""):
        self.workdir = workdir
        self.tls, self.persistence, self.extra = tls, persistence, extra
        self.allow_anonymous = True
        self.proc = None
        for _ in range(5):
            self.port = free_port()
            self.config = os.path.join(workdir, "mosquitto-%d.conf" % self.port)
            self.log = os.path.join(workdir, "mosquitto-%d.log" % self.port)
            if self.start(first=True):
                return
        raise RuntimeError("mosquitto did not start:\n" + open(self.log).read())

    def write_config(self):
        lines = ["listener %d 127.0.0.1" % self.port,
                 "allow_anonymous %s" % ("true" if self.allow_anonymous else "false"),
                 # As root, mosquitto would switch to its own user, who cannot read the test's files.
                 "user root", "max_queued_messages 100000", "max_inflight_messages 0"]
        if self.persistence:
            lines += ["persistence true", "persistence_location %s/" % self.workdir]
        if self.tls:
            lines += ["cafile %s" % self.tls["ca"], "certfile %s" % self.tls["cert"],
                      "keyfile %s" % self.tls["key"], "require_certificate true",
                      "use_identity_as_username true"]
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n" + self.extra)

    def start(self, first=False):
        self.write_config()
        with open(self.log, "a") as log:
            self.proc = subprocess.Popen(["mosquitto", "-c", self.config], stdout=log,
                                         stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while True:
            if self.proc.poll() is not None:
                if first:
                    return False
                raise RuntimeError("mosquitto did not start:\n" + open(self.log).read())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("mosquitto did not start:\n" + open(self.log).read())
                time.sleep(0.02)

    def stop(self, sig=signal.SIGTERM):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(10)

    def restart(self):
        self.stop()
        self.start()
        return self

    def address(self):
        return "127.0.0.1:%d" % self.port


class Subscriber:
    """mosquitto_sub on the broker: every message as (topic, retained, correlation, payload)."""

    running = []  # stopped at the end of each test (conftest), whether it stopped them or not

    def __init__(self, broker, *topics, client_id=None, extra=()):
        self.broker = broker
        self.probe = "probe/" + uuid.uuid4().hex
        options = ["-c", "-i", client_id, "-x", "600"] if client_id else []
        args = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-V", "5", "-q", "1",
                "-F", "%t\t%r\t%D\t%p", *options, *extra]
        for topic in (*topics, self.probe):
            args += ["-t", topic]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        Subscriber.running.append(self)
        self.messages = []
        self.arrivals = []  # time.monotonic() of each message, beside `messages`
        self._cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        # Subscribed once a message of its own comes back.
        deadline = time.monotonic() + 10
        self.subscribed = False
        while True:
            publish(broker, self.probe, "probe", extra=extra)
            with self._cond:
                self._cond.wait_for(lambda: self.subscribed, 0.3)
                if self.subscribed:
                    break
            assert time.monotonic() < deadline, "mosquitto_sub did not subscribe"

    def _read(self):
        for raw in self.proc.stdout:
            topic, retained, correlation, payload = raw.decode(errors="replace").rstrip("\n").split("\t", 3)
            with self._cond:
                if topic == self.probe:
                    self.subscribed = True
                else:
                    self.messages.append((topic, retained == "1", correlation, payload))
                    self.arrivals.append(time.monotonic())
                self._cond.notify_all()

    def wait(self, predicate, timeout=10.0, count=1, fail=True):
        """The first `count` messages that satisfy predicate, once there are that many."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [m for m in self.messages if predicate(m)]
                if len(found) >= count:
                    return found[:count]
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    if fail:
                        raise AssertionError("%d of %d messages within %.0f s; got:\n%s" % (
                            len(found), count, timeout,
                            "\n".join(map(repr, self.messages[-40:]))))
                    return None
                self._cond.wait(remaining)

    def stamps(self, predicate):
        """When each message that satisfies predicate arrived."""
        with self._cond:
            return [at for m, at in zip(self.messages, self.arrivals) if predicate(m)]

    def on(self, topic):
        with self._cond:
            return [m for m in self.messages if m[0] == topic]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(5)

    @classmethod
    def stop_all(cls):
        while cls.running:
            cls.running.pop().stop()


def broker_back_with_subscriber(bridge, broker, *topics):
    """Starts the stopped broker and subscribes to `topics` while the bridge is held still, so
    that what the bridge sends after reconnecting has someone to receive it."""
    bridge.proc.send_signal(signal.SIGSTOP)
    try:
        broker.start()
        return Subscriber(broker, *topics)
    finally:
        bridge.proc.send_signal(signal.SIGCONT)


def publish(broker, topic, payload, retain=False, response_topic=None, correlation=None, extra=()):
    args = ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-V", "5", "-q", "1",
            "-t", topic, "-m", payload, *extra]
    if retain:
        args.append("-r")
    if response_topic:
        args += ["-D", "publish", "response-topic", response_topic]
    if correlation:
        args += ["-D", "publish", "correlation-data", correlation]
    subprocess.run(args, check=True, timeout=10)


class Bridge(harness.Daemon):
    """build/halyard-mqtt with its output read line by line, as the daemon's is (wait_line,
    lines, line_index of harness.Daemon). Every bridge started is in `started`, so that its
    output can be checked for sanitizer reports after the test."""
    started = []

    def __init__(self, *args, env=None):
        # Not the daemon's start: only its output reader is shared.
        self.proc = subprocess.Popen([BRIDGE, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env)
        self.pid = self.proc.pid
        self._lines, self._stamps = [], []
        self._results_printed = self._results_answered = 0
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.holder = None
        Bridge.started.append(self)

    def wait_line(self, regex, timeout=10.0, start=0):
        return super().wait_line(regex, timeout, start)

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(5)
        return self.proc.returncode


def api_socket_dir():
    """A directory for the daemon's scripting socket outside /tmp: the daemon's /tmp is private
    to its mount namespace, the bridge runs outside it."""
    return tempfile.mkdtemp(prefix="hm-", dir="/run")


def make_test_ca(workdir):
    """A CA, a broker certificate for 127.0.0.1 and a client certificate, made with openssl."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=workdir, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=halyard test CA",
        "-keyout", "ca.key", "-out", "ca.crt")
    for name, extension in (("broker", "subjectAltName=IP:127.0.0.1,DNS:localhost"),
                            ("board", "extendedKeyUsage=clientAuth")):
        run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name, "-keyout", name + ".key",
            "-out", name + ".csr")
        with open(os.path.join(workdir, name + ".ext"), "w") as f:
            f.write(extension + "\n")
        run("x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", name + ".ext", "-out", name + ".crt")
    return {k: os.path.join(workdir, v) for k, v in
            (("ca", "ca.crt"), ("cert", "broker.crt"), ("key", "broker.key"),
             ("client_cert", "board.crt"), ("client_key", "board.key"))}


def remove_tree(path):
    shutil.rmtree(path, ignore_errors=True)
