#!/usr/bin/env python3
"""Runs a system test whose guest talks to the host over a UNIX socket: a listening socket is made
here and its path put in place of @SOCKET@ in the runner's arguments (orva connects to it at
start-up); the line the guest sends must arrive, and the line given with --send goes back once
it has. Arguments after the options go to run-system-test.py as they are."""
import argparse
import os
import socket
import subprocess
import sys
import threading


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--receive", required=True, help="the line the guest must send")
    ap.add_argument("--send", required=True, help="the line sent back once it has arrived")
    ap.add_argument("runner", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    path = os.path.join(a.work, "console.sock")
    if os.path.exists(path):
        os.remove(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1)
    got = bytearray()
    arrived = threading.Event()

    def peer():
        conn, _ = listener.accept()
        with conn:
            while True:
                data = conn.recv(4096)
                if not data:
                    return
                got.extend(data)
                if not arrived.is_set() and (a.receive + "\n").encode() in got.replace(b"\r", b""):
                    arrived.set()
                    conn.sendall((a.send + "\n").encode())

    threading.Thread(target=peer, daemon=True).start()
    runner = a.runner[1:] if a.runner[:1] == ["--"] else a.runner
    status = subprocess.run([arg.replace("@SOCKET@", path) for arg in runner]).returncode
    listener.close()
    if not arrived.is_set():
        print("FAIL: the guest's line %r did not arrive on the socket; it got %r" % (a.receive, bytes(got)))
        return 1
    if status != 0:
        return status
    print("console-peer: %r arrived on the socket, %r was sent back" % (a.receive, a.send))
    return 0


if __name__ == "__main__":
    sys.exit(main())
