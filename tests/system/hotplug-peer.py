#!/usr/bin/env python3
"""The host side of the hot-plug system test (guest_peer.py): when the guest says "ready" it adds
a virtio disk and an e1000 card with pci_add; the md5 the guest reads from the disk must equal
the image's; then both are removed with pci_del. Arguments after the options go to
run-system-test.py as they are."""
import argparse
import hashlib
import os
import re
import sys

from guest_peer import PeerError, run


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("runner", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    image = os.path.join(a.work, "disk.img")
    with open(image, "wb") as f:
        f.write(os.urandom(1 << 20))
    want_md5 = hashlib.md5(open(image, "rb").read()).hexdigest()

    def dialogue(console, mon, problems):
        def add(cmd):
            out = mon.cmd(cmd)
            m = re.search(r"OK domain 0, bus 0, slot (\d+), function 0", out)
            if not m:
                raise PeerError("%s: %r" % (cmd, out))
            return int(m.group(1))

        def remove(slot):
            out = mon.cmd("pci_del %d" % slot)
            if out:
                raise PeerError("pci_del %d: %r" % (slot, out))

        # One change at a time: the hot-plug register holds only the latest event.
        console.expect("ready")
        disk = add("pci_add auto storage file=%s,if=virtio" % image)
        console.send("added the disk")
        got = console.line()
        if got != "md5 " + want_md5:
            problems.append("the guest read %r from the disk, the image's md5 is %s" % (got, want_md5))
        card = add("pci_add auto nic model=e1000")
        console.send("added the card")
        console.expect("card seen")
        remove(disk)
        console.send("removed the disk")
        console.expect("disk gone")
        remove(card)
        console.send("removed the card")
        print("hotplug-peer: the disk (slot %d) and the card (slot %d) were added and removed" % (disk, card))

    return run(a.work, a.runner, dialogue)


if __name__ == "__main__":
    sys.exit(main())
