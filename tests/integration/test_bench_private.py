"""The benchmark's daemons (bench/bench.py, bench/mqtt_bench.py) keep their state and their
run-time files to themselves: a /run of their own and a state directory in their private /tmp,
never the machine's /run/halyard or /var/lib/halyard."""
import os
import subprocess
import sys

import pytest

import harness

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "bench"))
import bench  # noqa: E402

STANDIN = os.path.join(harness.BUILD_DIR, "bench", "fakebluez_fast")
MACHINE_STATE = "/var/lib/halyard"

pytestmark = pytest.mark.skipif(not os.access(STANDIN, os.X_OK),
                                reason="no fast BlueZ stand-in in this build")


@pytest.fixture
def standin(bus):
    proc = subprocess.Popen([STANDIN, "--devices", "2"], env=bus.env, stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready"
    yield proc
    proc.terminate()
    proc.wait(5)


def listing(path):
    """What a directory holds, with each file's size and time: any write shows."""
    if not os.path.isdir(path):
        return None
    return sorted((name, os.stat(os.path.join(path, name)).st_size,
                   os.stat(os.path.join(path, name)).st_mtime_ns) for name in os.listdir(path))


@pytest.mark.parametrize("kept_socket_dir", [False, True])
def test_a_bench_daemon_keeps_its_state_and_run_to_itself(bus, standin, kept_socket_dir):
    machine_state = listing(MACHINE_STATE)
    socket_dir = harness.tempfile.mkdtemp(prefix="hb-", dir="/run") if kept_socket_dir else None
    try:
        # As bench.py starts it, and as mqtt_bench.py does: its scripting socket then in a /run
        # directory that the bridge, outside the namespace, reaches.
        api_socket = os.path.join(socket_dir, "api.sock") if socket_dir else harness.API_SOCKET
        daemon = bench.LoggedDaemon(bus, api_socket=api_socket)
        try:
            daemon.wait_ready()
            daemon.wait_line(r"^Controller ", timeout=30)
            root = "/proc/%d/root" % daemon.holder.pid
            # /run is a file system of its own in the daemon's namespace.
            assert os.stat(root + "/run").st_dev != os.stat("/run").st_dev
            if kept_socket_dir:
                assert os.path.exists(api_socket)  # reachable from outside, as the bridge needs

            status, out, err = daemon.api("-S", api_socket, "keep", "AA:BB:00:00:00:01")
            assert status == 0, out + err
            state = os.listdir(root + harness.STATE_DIR)
            assert state, "the kept set was not written to the private state directory"
        finally:
            daemon.stop()
    finally:
        if socket_dir:
            os.rmdir(socket_dir)
    assert listing(MACHINE_STATE) == machine_state
