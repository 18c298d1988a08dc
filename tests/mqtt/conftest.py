"""Fixtures: each test gets its own bus, simulated BlueZ, daemon, broker and bridge."""
import importlib.util
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "integration"))

import harness  # noqa: E402
import mqtt_harness  # noqa: E402

# The integration tests' own fixtures for the temporary directory, the private bus and the
# simulated BlueZ (their conftest, loaded under a name of its own).
_spec = importlib.util.spec_from_file_location(
    "integration_conftest", os.path.join(os.path.dirname(harness.__file__), "conftest.py"))
_integration = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_integration)
workdir, bus, bluez = _integration.workdir, _integration.bus, _integration.bluez


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: waits for a bus time-out or runs long")


@pytest.fixture(autouse=True)
def no_subscriber_left():
    """A mosquitto_sub outlives its test otherwise, retrying a broker that has gone for ever."""
    yield
    mqtt_harness.Subscriber.stop_all()


@pytest.fixture
def api_socket():
    directory = mqtt_harness.api_socket_dir()
    yield os.path.join(directory, "api.sock")
    mqtt_harness.remove_tree(directory)


@pytest.fixture
def daemon(bus, bluez, api_socket):
    """Factory: a daemon on the simulated BlueZ, its scripting socket at api_socket."""
    started = []

    def start():
        process = harness.Daemon(bus, args=("--api-socket", api_socket))
        process.fake = bluez
        process.api_socket = api_socket
        started.append(process)
        process.wait_ready()
        process.sync_main_loop()
        process.wait_line(r"^Controller ")
        return process

    yield start
    for process in started:
        process.stop()
    reports = [line for process in started for line in process.sanitizer_reports()]
    if reports:
        pytest.fail("sanitizer report in the daemon:\n" + "\n".join(reports), pytrace=False)


ADDRESS = mqtt_harness.ADDRESS


@pytest.fixture
def board(bluez, daemon):
    """A powered adapter with one known device, the daemon up."""
    adapter = bluez.add_adapter("hci0", Powered=True, Address="AA:BB:CC:DD:EE:FF", Alias="board")
    device = bluez.add_device(adapter, ADDRESS, alias="Kitchen scale", RSSI=-52)
    process = daemon()
    process.wait_line(r"^Device %s " % ADDRESS)
    process.adapter, process.device = adapter, device
    return process


@pytest.fixture
def broker(workdir):
    server = mqtt_harness.Broker(workdir)
    yield server
    server.stop()


@pytest.fixture
def bridge(broker, api_socket):
    """Factory: bridge(*extra options) for board "b1", connected to the broker."""
    started = []

    def start(*extra, board="b1", wait=True, env=None):
        process = mqtt_harness.Bridge("--broker", broker.address(), "--board", board,
                                      "--api-socket", api_socket, *extra, env=env)
        started.append(process)
        if wait:
            process.wait_line(r"subscribed to ")
        return process

    yield start
    for process in started:
        process.stop()


@pytest.fixture(autouse=True)
def bridges_checked():
    """A sanitizer report in any bridge's output fails the test that ran it."""
    mqtt_harness.Bridge.started.clear()
    yield
    for process in mqtt_harness.Bridge.started:
        process.stop()
    reports = [line for process in mqtt_harness.Bridge.started for line in process.lines()
               if harness.SANITIZER_REPORT.search(line)]
    if reports:
        pytest.fail("sanitizer report in the bridge:\n" + "\n".join(reports), pytrace=False)
