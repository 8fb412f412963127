#!/usr/bin/env python3
"""The host side of the hot-plug system test: listens on the UNIX socket the guest's virtio
console connects to (@SOCKET@) and serves the human monitor on another (@MONITOR@). When the guest
says "ready" it adds a virtio disk and an e1000 card with pci_add; the md5 the guest reads from
the disk must equal the image's; then both are removed with pci_del. Arguments after the options
go to run-system-test.py as they are."""
import argparse
import hashlib
import os
import re
import socket
import subprocess
import sys
import threading
import time

PROMPT = b"(orva) "


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("runner", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    console_path = os.path.join(a.work, "console.sock")
    monitor_path = os.path.join(a.work, "monitor.sock")
    image = os.path.join(a.work, "disk.img")
    with open(image, "wb") as f:
        f.write(os.urandom(1 << 20))
    want_md5 = hashlib.md5(open(image, "rb").read()).hexdigest()
    for p in (console_path, monitor_path):
        if os.path.exists(p):
            os.remove(p)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(console_path)
    listener.listen(1)
    problems = []
    done = threading.Event()

    def monitor_cmd(mon, line):
        mon.sendall(line.encode() + b"\r")
        buf = b""
        while not buf.endswith(PROMPT):
            buf += mon.recv(65536)
        text = re.sub(r"\x1b\[[0-9]*[A-Za-z]", "", buf.decode("latin-1")).replace("\r", "")
        return text[text.index("\n") + 1:-len(PROMPT)]

    def peer():
        conn, _ = listener.accept()
        conn_file = conn.makefile("rb")

        def line():
            # What the host sent may come back while the guest's terminal still echoes.
            while True:
                text = conn_file.readline().decode(errors="replace").strip()
                if not text.startswith(("added the", "removed the")):
                    return text

        try:
            mon = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            mon.connect(monitor_path)
            buf = b""
            while not buf.endswith(PROMPT):
                buf += mon.recv(65536)
            def add(cmd):
                out = monitor_cmd(mon, cmd)
                m = re.search(r"OK domain 0, bus 0, slot (\d+), function 0", out)
                if not m:
                    raise OSError("%s: %r" % (cmd, out))
                return int(m.group(1))

            def remove(slot):
                out = monitor_cmd(mon, "pci_del %d" % slot)
                if out:
                    raise OSError("pci_del %d: %r" % (slot, out))

            # One change at a time: the hot-plug register holds only the latest event.
            if line() != "ready":
                raise OSError("the guest did not say ready")
            disk = add("pci_add auto storage file=%s,if=virtio" % image)
            conn.sendall(b"added the disk\n")
            got = line()
            if got != "md5 " + want_md5:
                problems.append("the guest read %r from the disk, the image's md5 is %s" % (got, want_md5))
            card = add("pci_add auto nic model=e1000")
            conn.sendall(b"added the card\n")
            if line() != "card seen":
                raise OSError("the guest did not see the card")
            remove(disk)
            conn.sendall(b"removed the disk\n")
            if line() != "disk gone":
                raise OSError("the guest did not see the disk go")
            remove(card)
            conn.sendall(b"removed the card\n")
            print("hotplug-peer: the disk (slot %d) and the card (slot %d) were added and removed" % (disk, card))
        except OSError as e:
            problems.append("host peer: %s" % e)
        finally:
            done.set()

    threading.Thread(target=peer, daemon=True).start()
    runner = a.runner[1:] if a.runner[:1] == ["--"] else a.runner
    runner = [arg.replace("@SOCKET@", console_path).replace("@MONITOR@", monitor_path) for arg in runner]
    status = subprocess.run(runner).returncode
    listener.close()
    if not done.is_set():
        problems.append("the guest never finished its side")
    for p in problems:
        print("FAIL: " + p)
    if problems:
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main())
