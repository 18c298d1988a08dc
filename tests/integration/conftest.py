"""Fixtures: each test gets its own bus, simulated BlueZ and daemon, so tests run in parallel."""
import shutil

import pytest

import harness


def pytest_configure(config):
    config.addinivalue_line("markers", "stress: concurrency stress; also run under ThreadSanitizer")
    config.addinivalue_line("markers", "slow: waits for a bus time-out or runs long")


@pytest.fixture
def workdir():
    path = harness.workdir()
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def bus(workdir):
    private_bus = harness.Bus(workdir)
    yield private_bus
    private_bus.stop()


@pytest.fixture
def bluez(bus):
    """The simulated BlueZ, with no adapter yet: add what the test needs before the daemon."""
    fake = harness.FakeBluez(bus)
    yield fake
    fake.stop()


@pytest.fixture
def daemon(request, bus):
    """Factory: daemon(prepare="shell commands run in the namespace first", wait=True,
    subscribed=True, wrapper=("setpriv", ...), args=(more daemon options)). With a simulated BlueZ that has an adapter,
    waiting includes the end of start-up, so that BlueZ's property signals reach the daemon; a
    test that holds start-up back (a stalled call) passes subscribed=False. `wrapper` is a
    command line that runs the daemon."""
    started = []

    def start(prepare="", wait=True, env=None, subscribed=True, wrapper=(), args=()):
        process = harness.Daemon(bus, prepare=prepare, env=env, wrapper=wrapper,
                                 args=(*harness.DAEMON_ARGS, *args))
        started.append(process)
        if "bluez" in request.fixturenames:
            process.fake = request.getfixturevalue("bluez")
        if not wait:
            return process
        process.wait_ready()
        if subscribed and process.fake and any(
                "org.bluez.Adapter1" in interfaces
                for interfaces in process.fake.managed_objects().values()):
            process.sync_main_loop()
        return process

    yield start
    for process in started:
        process.stop()
    # A sanitizer report fails the test that caused it, wherever in its run it appeared.
    reports = [line for process in started for line in process.sanitizer_reports()]
    if reports:
        pytest.fail("sanitizer report:\n" + "\n".join(reports), pytrace=False)
    # So does a GLib critical or warning: a failed precondition inside GLib is a bug of ours
    # that GLib only reports and steps over.
    reports = [line for process in started for line in process.glib_reports()]
    if reports:
        pytest.fail("GLib critical or warning:\n" + "\n".join(reports), pytrace=False)


@pytest.fixture
def running(bluez, daemon):
    """A daemon on one adapter "hci0", past its start-up; modules may bring their own."""
    bluez.add_adapter("hci0")
    process = daemon()
    process.wait_line(r"^Controller ")
    return process
