#!/usr/bin/env python3
"""Runs a system test whose guest reaches the host through a tap device: in a network namespace of
its own (so nothing of the machine's network is touched) it makes the tap --tap at 10.0.2.2/24 and
serves a random file of --size bytes over TCP: port 5555 sends it, 5556 takes it back (exactly
that many bytes), 5557 answers the file's md5 and 5558 the md5 of the last upload; with --tool,
port 5559 sends that file (a program for the guest); with --bursts N, N UDP datagrams go to the
guest's discard port every 0.2 s, more than a card's receive ring takes at once, so that the ring
runs full again and again during the transfer. Arguments after the options go to
run-system-test.py as they are."""
import argparse
import hashlib
import os
import socket
import subprocess
import sys
import threading
import time

import netns_peer
from netns_peer import CLONE_NEWNET, read_up_to, run_setup, runner_command, unshare


def serve(port, handler):
    netns_peer.serve("0.0.0.0", port, handler, 4)


def send_bursts(count):
    """Until the test ends; before the guest's address answers ARP the host drops them itself."""
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    while True:
        try:
            for _ in range(count):
                udp.sendto(b"x" * 1400, ("10.0.2.15", 9))
        except OSError:
            pass
        time.sleep(0.2)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--tap", default="orvatap0")
    ap.add_argument("--size", type=int, default=2 * 1024 * 1024)
    ap.add_argument("--tool", help="a file the guest fetches from port 5559")
    ap.add_argument("--bursts", type=int, default=0, help="UDP datagrams sent to the guest every 0.2 s")
    ap.add_argument("runner", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    # A host that cannot give a test a namespace and a tap of its own cannot run the test at all:
    # that is a skip (77), not a failure of the card.
    if not os.path.exists("/dev/net/tun"):
        print("SKIP: no /dev/net/tun on this host")
        return 77
    _, status = unshare(CLONE_NEWNET, "network namespace", "a network namespace")
    if status is not None:
        return status
    if run_setup((["ip", "link", "set", "lo", "up"], ["ip", "tuntap", "add", "dev", a.tap, "mode", "tap"],
                  ["ip", "addr", "add", "10.0.2.2/24", "dev", a.tap], ["ip", "link", "set", a.tap, "up"])):
        return 1

    data = os.urandom(a.size)
    digest = hashlib.md5(data).hexdigest()
    uploads = []

    def send_file(conn):
        conn.sendall(data)

    def take_file(conn):
        got = read_up_to(conn, a.size)
        uploads.append(hashlib.md5(got).hexdigest() if len(got) == a.size else "short:%d" % len(got))

    serve(5555, send_file)
    serve(5556, take_file)
    serve(5557, lambda conn: conn.sendall((digest + "\n").encode()))
    serve(5558, lambda conn: conn.sendall(((uploads[-1] if uploads else "none") + "\n").encode()))
    if a.tool:
        with open(a.tool, "rb") as f:
            tool = f.read()
        serve(5559, lambda conn: conn.sendall(tool))

    if a.bursts:
        threading.Thread(target=send_bursts, args=(a.bursts,), daemon=True).start()

    status = subprocess.run([arg.replace("@TAP@", a.tap) for arg in runner_command(a.runner)]).returncode
    print("net-peer: file md5 %s, uploads %s" % (digest, uploads))
    return status


if __name__ == "__main__":
    sys.exit(main())
