#!/usr/bin/python3
"""Answers the Wi-Fi provisioning service of wifi-provisioning.json.

A phone writes the network's SSID and then its passphrase (both need an encrypted link, so the
phone pairs first). The daemon holds each write for this script, which checks it and answers:
an SSID of 1 to 32 bytes and a passphrase of 8 to 63 are stored, anything else is refused with
invalid-length, which the phone sees as the ATT error Invalid Attribute Value Length. Once both
are in, the script runs the apply command with them in the environment (WIFI_SSID,
WIFI_PASSPHRASE: never on a command line, never in a log) and notifies the status
characteristic: "ssid" after the SSID, "applying", then "connected" or "failed".

    wifi-provisioning.py --apply 'nmcli device wifi connect "$WIFI_SSID" password "$WIFI_PASSPHRASE"'

SKIFF (environment) is the skiff command to run, "skiff" by default.
"""
import argparse
import json
import os
import shlex
import subprocess
import sys

SSID = "f0e1d2c3-0000-4000-8000-00000000b001"
PASSPHRASE = "f0e1d2c3-0000-4000-8000-00000000b002"
STATUS = "f0e1d2c3-0000-4000-8000-00000000b003"


def skiff():
    return shlex.split(os.environ.get("SKIFF", "skiff"))


def reply(request_id, *answer):
    subprocess.run(skiff() + ["gatt-reply", str(request_id), *answer], check=False,
                   stdout=subprocess.DEVNULL)


def status(text):
    subprocess.run(skiff() + ["value-set", STATUS, "0x" + text.encode().hex()], check=False,
                   stdout=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--apply", required=True,
                        help="shell command that joins the network (WIFI_SSID, WIFI_PASSPHRASE)")
    parser.add_argument("--ready", help="file to create once the watch is in place")
    options = parser.parse_args()

    watch = skiff() + ["-j", "watch", "server-write-request"]
    if options.ready:
        watch += ["-r", options.ready]
    credentials = {}
    with subprocess.Popen(watch, stdout=subprocess.PIPE, text=True) as events:
        for line in events.stdout:
            request = json.loads(line)
            value = bytes.fromhex(request["value"])
            if request["offset"] != 0:
                reply(request["id"], "reject", "invalid-offset")  # no long writes expected
            elif request["uuid"] == SSID and 1 <= len(value) <= 32:
                credentials = {"WIFI_SSID": value}
                reply(request["id"], "accept")
                status("ssid")
            elif request["uuid"] == PASSPHRASE and 8 <= len(value) <= 63 and credentials:
                reply(request["id"], "accept")
                status("applying")
                env = dict(os.environ, WIFI_SSID=credentials["WIFI_SSID"].decode(errors="replace"),
                           WIFI_PASSPHRASE=value.decode(errors="replace"))
                done = subprocess.run(["/bin/sh", "-c", options.apply], env=env, check=False)
                status("connected" if done.returncode == 0 else "failed")
                credentials = {}
            elif request["uuid"] == PASSPHRASE and not credentials:
                reply(request["id"], "reject", "not-permitted")  # the SSID comes first
            else:
                reply(request["id"], "reject", "invalid-length")
    return 0


if __name__ == "__main__":
    sys.exit(main())
