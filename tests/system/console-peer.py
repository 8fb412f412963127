#!/usr/bin/env python3
"""Runs a system test whose guest talks to the host over a UNIX socket: a listening socket is made
here and its path put in place of @SOCKET@ in the runner's arguments (orva connects to it at
start-up); the line the guest sends must arrive, and the line given with --send goes back once
it has. With --tcp the listener is on 127.0.0.1 and its port replaces @PORT@; with --exact the
guest's bytes must arrive exactly as the line and its newline, nothing before or between.
Arguments after the options go to run-system-test.py as they are."""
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
    ap.add_argument("--tcp", action="store_true", help="listen on a TCP port of 127.0.0.1")
    ap.add_argument("--exact", action="store_true", help="the bytes must arrive unchanged")
    ap.add_argument("runner", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    path = os.path.join(a.work, "console.sock")
    port = ""
    if a.tcp:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        port = str(listener.getsockname()[1])
    else:
        if os.path.exists(path):
            os.remove(path)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
    listener.listen(1)
    want = (a.receive + "\n").encode()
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
                seen = got if a.exact else got.replace(b"\r", b"")
                if not arrived.is_set() and (bytes(seen) == want if a.exact else want in seen):
                    arrived.set()
                    conn.sendall((a.send + "\n").encode())

    threading.Thread(target=peer, daemon=True).start()
    runner = a.runner[1:] if a.runner[:1] == ["--"] else a.runner
    status = subprocess.run([arg.replace("@SOCKET@", path).replace("@PORT@", port) for arg in runner]).returncode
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
