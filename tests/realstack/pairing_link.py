#!/usr/bin/python3
"""Byte links of the pairing step's two guests (pairing.sh).
  pairing_link.py pty SOCKET NAMEFILE  a pseudo terminal plugged into a btvirt server socket;
                                       its slave's path goes to NAMEFILE (for btattach)
  pairing_link.py relay TTY SOCKET     the serial line to the board's guest plugged into the
                                       server socket; READY is sent first
  pairing_link.py wait TTY             the board's side: waits for READY, so that btattach
                                       sends nothing while nobody listens
"""
import os
import select
import socket
import sys
import termios
import time
import tty

READY = b"REALSTACK-PEER-READY\n"


def open_raw(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    attributes = termios.tcgetattr(fd)
    attributes[2] &= ~termios.CRTSCTS
    attributes[2] |= termios.CLOCAL
    attributes[4] = attributes[5] = termios.B115200
    termios.tcsetattr(fd, termios.TCSANOW, attributes)
    return fd


def pump(fd, sock):
    while True:
        readable, _, _ = select.select([fd, sock], [], [])
        if fd in readable:
            try:
                data = os.read(fd, 4096)
            except OSError:  # the pty's slave closed: btattach ended
                return
            if not data:
                return
            sock.sendall(data)
        if sock in readable:
            data = sock.recv(4096)
            if not data:
                return
            os.write(fd, data)


def main():
    mode = sys.argv[1]
    if mode == "pty":
        master, slave = os.openpty()
        tty.setraw(slave)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(sys.argv[2])
        with open(sys.argv[3] + ".tmp", "w") as f:
            f.write(os.ttyname(slave) + "\n")
        os.rename(sys.argv[3] + ".tmp", sys.argv[3])
        pump(master, sock)
    elif mode == "relay":
        fd = open_raw(sys.argv[2])
        termios.tcflush(fd, termios.TCIOFLUSH)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(sys.argv[3])
        os.write(fd, READY)
        pump(fd, sock)
    elif mode == "wait":
        fd = open_raw(sys.argv[2])
        seen, deadline = b"", time.monotonic() + 120
        while READY not in seen and time.monotonic() < deadline:
            readable, _, _ = select.select([fd], [], [], 1)
            if readable:
                seen = (seen + os.read(fd, 256))[-64:]
        os.close(fd)
        sys.exit(0 if READY in seen else 1)


if __name__ == "__main__":
    main()
