#!/usr/bin/env python3
"""Runs a system test whose guest reaches the host through a tap device: in a network namespace of
its own (so nothing of the machine's network is touched) it makes the tap --tap at 10.0.2.2/24 and
serves a random file of --size bytes over TCP: port 5555 sends it, 5556 takes it back (exactly
that many bytes), 5557 answers the file's md5 and 5558 the md5 of the last upload; with --tool,
port 5559 sends that file (a program for the guest). Arguments after the options go to
run-system-test.py as they are."""
import argparse
import ctypes
import errno
import hashlib
import os
import socket
import subprocess
import sys
import threading

CLONE_NEWNET = 0x40000000


def serve(port, handler):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("0.0.0.0", port))
    listener.listen(4)

    def loop():
        while True:
            conn, _ = listener.accept()
            with conn:
                try:
                    handler(conn)
                except OSError:
                    pass

    threading.Thread(target=loop, daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--tap", default="orvatap0")
    ap.add_argument("--size", type=int, default=2 * 1024 * 1024)
    ap.add_argument("--tool", help="a file the guest fetches from port 5559")
    ap.add_argument("runner", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    # A host that cannot give a test a namespace and a tap of its own cannot run the test at all:
    # that is a skip (77), not a failure of the card.
    if not os.path.exists("/dev/net/tun"):
        print("SKIP: no /dev/net/tun on this host")
        return 77
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        if err == errno.EPERM:
            print("SKIP: no network namespace can be made here (unshare: not permitted)")
            return 77
        print("FAIL: cannot make a network namespace: %s" % os.strerror(err))
        return 1
    for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "tuntap", "add", "dev", a.tap, "mode", "tap"],
                ["ip", "addr", "add", "10.0.2.2/24", "dev", a.tap], ["ip", "link", "set", a.tap, "up"]):
        if subprocess.run(cmd).returncode != 0:
            print("FAIL: %s failed" % " ".join(cmd))
            return 1

    data = os.urandom(a.size)
    digest = hashlib.md5(data).hexdigest()
    uploads = []

    def send_file(conn):
        conn.sendall(data)

    def take_file(conn):
        got = bytearray()
        while len(got) < a.size:
            chunk = conn.recv(65536)
            if not chunk:
                break
            got.extend(chunk)
        uploads.append(hashlib.md5(got).hexdigest() if len(got) == a.size else "short:%d" % len(got))

    serve(5555, send_file)
    serve(5556, take_file)
    serve(5557, lambda conn: conn.sendall((digest + "\n").encode()))
    serve(5558, lambda conn: conn.sendall(((uploads[-1] if uploads else "none") + "\n").encode()))
    if a.tool:
        with open(a.tool, "rb") as f:
            tool = f.read()
        serve(5559, lambda conn: conn.sendall(tool))

    runner = a.runner[1:] if a.runner[:1] == ["--"] else a.runner
    status = subprocess.run([arg.replace("@TAP@", a.tap) for arg in runner]).returncode
    print("net-peer: file md5 %s, uploads %s" % (digest, uploads))
    return status


if __name__ == "__main__":
    sys.exit(main())
