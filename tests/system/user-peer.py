#!/usr/bin/env python3
"""Runs a system test of the user-mode stack's services in network and mount namespaces of its
own, so nothing leaves the machine: /etc/resolv.conf is bind-mounted to name a responder on
127.0.0.1:53 that answers NAME (--name) with ADDRESS (--address); the TFTP root --work/tftp holds
a random file "blob" with its md5 in "blob.md5" and the guest's tool --tool; a client sends
"hello from the host" to 127.0.0.1:--udp-port (a UDP host forward to the guest) every half second
until an answer comes, which it writes to --work/udp-reply. Arguments after the options go to
run-system-test.py as they are."""
import argparse
import ctypes
import hashlib
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading

from netns_peer import CLONE_NEWNET, CLONE_NEWNS, runner_command, unshare

MS_REC = 0x4000
MS_PRIVATE = 1 << 18
MS_BIND = 0x1000


def dns_answer(query, name, address):
    """The response to one query: NAME's A record, no records for its other types, NXDOMAIN else."""
    if len(query) < 12:
        return None
    qid, = struct.unpack("!H", query[:2])
    labels, i = [], 12
    while i < len(query) and query[i]:
        n = query[i]
        labels.append(query[i + 1:i + 1 + n].decode("ascii", "replace"))
        i += 1 + n
    question_end = i + 5
    if question_end > len(query):
        return None
    qtype, = struct.unpack("!H", query[i + 1:i + 3])
    question = query[12:question_end]
    known = ".".join(labels).lower() == name
    answers = b""
    if known and qtype == 1:
        answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(address)
    flags = 0x8180 if known else 0x8183
    return struct.pack("!HHHHHH", qid, flags, 1, 1 if answers else 0, 0, 0) + question + answers


def serve_dns(name, address):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 53))

    def loop():
        while True:
            query, peer = s.recvfrom(2048)
            reply = dns_answer(query, name, address)
            if reply:
                s.sendto(reply, peer)

    threading.Thread(target=loop, daemon=True).start()


def udp_client(port, reply_path):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.5)

    def loop():
        while True:
            try:
                s.sendto(b"hello from the host", ("127.0.0.1", port))
                reply = s.recv(2048)
            except OSError:
                continue
            with open(reply_path, "wb") as f:
                f.write(reply + b"\n")
            return

    threading.Thread(target=loop, daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--name", default="orva-test.example")
    ap.add_argument("--address", default="10.9.8.7")
    ap.add_argument("--udp-port", type=int, default=5600)
    ap.add_argument("--size", type=int, default=300000)
    ap.add_argument("runner", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    libc, status = unshare(CLONE_NEWNET | CLONE_NEWNS, "network or mount namespace", "the namespaces")
    if status is not None:
        return status
    if libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        print("SKIP: the mounts cannot be made private here")
        return 77
    if subprocess.run(["ip", "link", "set", "lo", "up"]).returncode != 0:
        print("FAIL: ip link set lo up failed")
        return 1
    conf = os.path.join(a.work, "resolv.conf")
    with open(conf, "w") as f:
        f.write("nameserver 127.0.0.1\n")
    if libc.mount(conf.encode(), b"/etc/resolv.conf", None, MS_BIND, None) != 0:
        print("SKIP: /etc/resolv.conf cannot be bind-mounted here: %s" % os.strerror(ctypes.get_errno()))
        return 77

    root = os.path.join(a.work, "tftp")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    blob = os.urandom(a.size)
    with open(os.path.join(root, "blob"), "wb") as f:
        f.write(blob)
    with open(os.path.join(root, "blob.md5"), "w") as f:
        f.write(hashlib.md5(blob).hexdigest() + "\n")
    shutil.copy(a.tool, os.path.join(root, os.path.basename(a.tool)))
    reply_path = os.path.join(a.work, "udp-reply")
    if os.path.exists(reply_path):
        os.unlink(reply_path)

    serve_dns(a.name, a.address)
    udp_client(a.udp_port, reply_path)
    runner = runner_command(a.runner)
    return subprocess.run(runner).returncode


if __name__ == "__main__":
    sys.exit(main())
