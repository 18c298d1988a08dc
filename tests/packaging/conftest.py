"""Private dbus-daemon instances for the packaging tests (run with /usr/bin/python3)."""
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest
from gi.repository import Gio

SOURCE_DIR = Path(__file__).resolve().parents[2]
PACKAGING_DIR = SOURCE_DIR / "packaging"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  {policies}
</busconfig>
"""


class PrivateBus:
    def __init__(self, address, process):
        self.address = address
        self.process = process
        self.connections = []

    def connect(self):
        connection = Gio.DBusConnection.new_for_address_sync(
            self.address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.connections.append(connection)
        return connection


@pytest.fixture
def start_bus(tmp_path):
    """Starts a dbus-daemon with the given <policy>/<include> elements."""
    buses = []
    # Reachable by other users too (pytest's own temporary tree is 0700).
    socket_dir = Path(tempfile.mkdtemp(prefix="halyard-bus-"))
    socket_dir.chmod(0o755)

    def start(policies):
        socket = socket_dir / f"bus{len(buses)}"
        config = tmp_path / f"bus{len(buses)}.conf"
        config.write_text(BUS_CONFIG.format(socket=socket, policies=policies))
        process = subprocess.Popen(
            ["dbus-daemon", "--nofork", "--print-address", f"--config-file={config}"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        address = process.stdout.readline().strip()
        if not address:
            process.kill()
            pytest.fail(f"dbus-daemon did not start: {process.stderr.read()}")
        bus = PrivateBus(address, process)
        buses.append(bus)
        return bus

    yield start
    for bus in buses:
        for connection in bus.connections:
            connection.close_sync(None)
        bus.process.terminate()
        bus.process.wait(timeout=5)
    shutil.rmtree(socket_dir, ignore_errors=True)
