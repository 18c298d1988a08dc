#!/usr/bin/python3
"""A short benchmark on the real bluetoothd in the guest: skiff against bluetoothctl and
dbus-send on the same daemon. The guest's CPU is emulated, so only the ratios mean something.
It reports; it passes or fails nothing (a command that fails is reported as such).

Each command is started by `benchtool spawn` (fork to exit, output dropped) in interleaved
rounds; the figure is the median over all runs."""
import argparse
import os
import statistics
import subprocess
import threading

SET_POWERED = ["dbus-send", "--system", "--print-reply", "--dest=org.bluez", "/org/bluez/hci0",
               "org.freedesktop.DBus.Properties.Set", "string:org.bluez.Adapter1",
               "string:Powered", "variant:boolean:true"]
GET_MANAGED = ["dbus-send", "--system", "--print-reply", "--dest=org.bluez", "/",
               "org.freedesktop.DBus.ObjectManager.GetManagedObjects"]

parser = argparse.ArgumentParser()
parser.add_argument("--skiff", required=True)
parser.add_argument("--benchtool", required=True)
parser.add_argument("--runs", type=int, default=5, help="runs per command and round")
parser.add_argument("--rounds", type=int, default=3)
ARGS = parser.parse_args()


# Every command gets a terminal as its standard input, as from a shell: bluetoothctl reads
# further commands from a pipe and waits for its end. Whatever reaches the terminal is drained.
TERMINAL, TERMINAL_INPUT = os.openpty()
threading.Thread(target=lambda: [None for _ in iter(lambda: os.read(TERMINAL, 4096), b"")],
                 daemon=True).start()


def run(argv, timeout):
    """(exit status, output) of argv, standard input the terminal above."""
    done = subprocess.run(argv, stdin=TERMINAL_INPUT, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=timeout)
    return done.returncode, done.stdout


def spawn(argv):
    status, out = run([ARGS.benchtool, "spawn", str(ARGS.runs), *argv], 120)
    if status != 0:
        # Once more with its output, to say why.
        again, text = run(argv, 60)
        raise RuntimeError("%s did not exit 0 (again: status %d, %r)" % (
            " ".join(argv), again, text.strip()[-300:]))
    return [float(t) for t in out.split()]


def skiff_has(*words):
    """False while this skiff or daemon lacks the command or option."""
    done = subprocess.run([ARGS.skiff, *words], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=60)
    return done.returncode == 0 and "cmd not found" not in done.stdout


def compare(name, ours, peers):
    """Interleaved rounds of ours and each peer; a command that fails is reported and left out
    of the later rounds, the others are still compared."""
    commands = [(name, ours)] + peers
    times = {label: [] for label, _ in commands}
    failed = {}
    for _ in range(ARGS.rounds):
        for label, argv in commands:
            if label in failed:
                continue
            try:
                times[label].extend(spawn(argv))
            except (RuntimeError, subprocess.TimeoutExpired) as error:
                failed[label] = error
    for label, error in failed.items():
        print("guest bench: %s: %s" % (name, error), flush=True)
    if name in failed:
        return
    ours_median = statistics.median(times[name])
    for label, _ in peers:
        if label not in failed:
            print("guest bench: %-28s / %-32s = %.3f" % (name, label,
                                                          ours_median / statistics.median(times[label])),
                  flush=True)


compare("skiff power on", [ARGS.skiff, "power", "on"],
        [("dbus-send Set Powered", SET_POWERED), ("bluetoothctl power on", ["bluetoothctl", "power", "on"])])
compare("skiff list-devices", [ARGS.skiff, "list-devices"],
        [("dbus-send GetManagedObjects", GET_MANAGED), ("bluetoothctl devices", ["bluetoothctl", "devices"])])
if skiff_has("-j", "list-devices"):
    compare("skiff -j list-devices", [ARGS.skiff, "-j", "list-devices"],
            [("skiff list-devices", [ARGS.skiff, "list-devices"]),
             ("dbus-send GetManagedObjects", GET_MANAGED), ("bluetoothctl devices", ["bluetoothctl", "devices"])])
else:
    print("guest bench: skiff -j list-devices: pending, not in this build", flush=True)
