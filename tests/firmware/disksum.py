#!/usr/bin/env python3
"""Boots disksum.S's boot sector from a hard disk image of a known pattern and checks that the
checksums it prints for the CHS and the extended-read pass match the one computed here."""
import re
import struct
import subprocess
import sys

SECTORS = 3 * 16 * 63   # three whole cylinders of the 16-head, 63-sector geometry of a small disk


def checksum(data):
    h = 0
    for (w,) in struct.iter_unpack("<I", data):
        h = (((h << 5) | (h >> 27)) + w) & 0xffffffff
    return h


def main():
    orva, boot, image = sys.argv[1:4]
    sector0 = open(boot, "rb").read()
    assert len(sector0) == 512 and sector0[510:] == b"\x55\xaa", "boot sector without its signature"
    # Every dword holds its sector and its place in it, so no two sectors are alike.
    body = b"".join(struct.pack("<128I", *(((lba * 0x9e3779b1) ^ (i << 24) ^ lba) & 0xffffffff for i in range(128)))
                    for lba in range(1, SECTORS))
    data = sector0 + body
    open(image, "wb").write(data)
    want = "%08x sectors %08x" % (checksum(data), SECTORS)
    p = subprocess.run([orva, "-nodefaults", "-nographic", "-serial", "stdio", "-no-reboot", "-m", "32",
                        "-hda", image, "-boot", "c"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=60)
    out = p.stdout.decode(errors="replace")
    ok = p.returncode == 0
    for kind in ("chs", "lba"):
        m = re.search(r"disksum: %s ([0-9a-f]{8} sectors [0-9a-f]{8})" % kind, out)
        got = m.group(1) if m else "nothing"
        print("%s: got %s, expected %s" % (kind, got, want))
        ok = ok and got == want
    if not ok:
        print("exit status %d, output:\n%s" % (p.returncode, out))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
