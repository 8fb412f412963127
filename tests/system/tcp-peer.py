#!/usr/bin/env python3
"""Runs a system test whose guest reaches the host through orva's user-mode stack, with orva in a
network namespace of its own (nothing of the machine's network is touched): lo is up and also
holds 10.9.9.9 (an "outside" host behind the stack's address translation). A random file of
--size bytes is served over HTTP on 127.0.0.1:8080 and 10.9.9.9:8080 (GET /file, GET /md5), and
once to a guest-forward device on 127.0.0.1:8081. A host client fetches --size bytes from each
of the host-forward ports given with --fetch (the guest serves its copy there) and reports their
md5s at GET /fetched on port 8080. Arguments after the options go to run-system-test.py."""
import argparse
import hashlib
import os
import socket
import subprocess
import sys
import threading
import time

from netns_peer import CLONE_NEWNET, read_up_to, run_setup, runner_command, serve, unshare


def http_reply(conn, body, status="200 OK"):
    conn.sendall(("HTTP/1.0 %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (status, len(body))).encode()
                 + body)


def read_request(conn):
    req = b""
    while b"\r\n\r\n" not in req:
        chunk = conn.recv(4096)
        if not chunk:
            break
        req += chunk
    parts = req.split(b" ")
    return parts[1].decode() if len(parts) > 1 else ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--size", type=int, default=1024 * 1024)
    ap.add_argument("--fetch", type=int, action="append", default=[])
    ap.add_argument("runner", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    _, status = unshare(CLONE_NEWNET, "network namespace", "a network namespace")
    if status is not None:
        return status
    if run_setup((["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", "10.9.9.9/32", "dev", "lo"])):
        return 1

    data = os.urandom(a.size)
    digest = hashlib.md5(data).hexdigest()
    fetched = {}

    def web(conn):
        path = read_request(conn)
        if path == "/file":
            http_reply(conn, data)
        elif path == "/md5":
            http_reply(conn, (digest + "\n").encode())
        elif path == "/fetched" and len(fetched) == len(a.fetch):
            http_reply(conn, "".join("%d %s\n" % kv for kv in sorted(fetched.items())).encode())
        else:
            http_reply(conn, b"not here\n", "404 Not Found")

    serve("127.0.0.1", 8080, web, 8)
    serve("10.9.9.9", 8080, web, 8)
    serve("127.0.0.1", 8081, web, 8)   # the guest-forward device connects here once, at start

    def fetch(port):
        # The guest serves its copy once it has one: try until a whole file comes.
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=30) as c:
                    got = read_up_to(c, a.size)
                if len(got) == a.size:
                    fetched[port] = hashlib.md5(got).hexdigest()
                    return
            except OSError:
                pass
            time.sleep(0.5)

    for port in a.fetch:
        threading.Thread(target=fetch, args=(port,), daemon=True).start()

    status = subprocess.run(runner_command(a.runner)).returncode
    print("tcp-peer: file md5 %s, fetched %s" % (digest, fetched))
    return status


if __name__ == "__main__":
    sys.exit(main())
