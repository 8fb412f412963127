#!/usr/bin/env python3
"""Boots disksum.S's boot sector from a disk image of a known pattern and checks that the
checksums it prints for the CHS and the extended-read pass match the ones computed here over the
sectors each pass must reach.

  disksum.py ORVA BOOT-SECTOR WORK-DIR CASE

The cases: "whole" (a hard disk of three whole cylinders), "partial" (17 sectors past the last
whole cylinder: CHS stops at the cylinder, the extended reads go on), "none-1024" (translation
"none" on a disk of 1100 cylinders: CHS sees 1024 of them), "lba48" (a sparse disk past 2^28
sectors, read by the extended pass across that line), "eltorito-floppy" and "eltorito-hd" (the
boot image of a CD-ROM made by xorriso, in floppy and in hard-disk emulation)."""
import os
import re
import struct
import subprocess
import sys

SPT, HEADS = 63, 16
CYL = SPT * HEADS


def checksum(data, h=0):
    for (w,) in struct.iter_unpack("<I", data):
        h = (((h << 5) | (h >> 27)) + w) & 0xffffffff
    return h


def sector(lba):
    """Every dword holds its sector and its place in it, so no two sectors are alike."""
    return struct.pack("<128I", *(((lba * 0x9e3779b1) ^ (i << 24) ^ lba) & 0xffffffff for i in range(128)))


def boot_sector(boot, lba_start=0, skip_chs=False, partition=None):
    s = bytearray(boot)
    struct.pack_into("<IB", s, 0x1b8, lba_start, 1 if skip_chs else 0)
    if partition:
        s[0x1be:0x1be + 16] = partition
    return bytes(s)


def hd_partition(cyls):
    """One active partition from sector 63 to the end of the last cylinder (HEADS x SPT)."""
    end_cyl = cyls - 1
    return struct.pack("<B3sB3sII", 0x80, bytes([1, 1, 0]), 0x06,
                       bytes([HEADS - 1, SPT | (end_cyl >> 8) << 6, end_cyl & 0xff]), SPT, cyls * CYL - SPT)


class Case:
    def __init__(self, sectors, args, chs, lba_start=0, skip_chs=False, partition=None, cd=None):
        self.sectors, self.args, self.chs = sectors, args, chs
        self.lba_start, self.skip_chs, self.partition, self.cd = lba_start, skip_chs, partition, cd


def cases(image, iso):
    hd = ["-hda", image, "-boot", "c"]
    big = (1 << 28) + 1024
    return {
        "whole": Case(3 * CYL, hd, 3 * CYL),
        "partial": Case(3 * CYL + 17, hd, 3 * CYL),
        "none-1024": Case(1100 * 2 * 9, ["-drive", "file=%s,if=ide,index=0,media=disk,cyls=1100,heads=2,secs=9,trans=none"
                                         % image, "-boot", "c"], 1024 * 2 * 9),
        "lba48": Case(big, hd, None, lba_start=(1 << 28) - 1024, skip_chs=True),
        "eltorito-floppy": Case(2880, ["-cdrom", iso, "-boot", "d"], 2880, cd=[]),
        "eltorito-hd": Case(4 * CYL, ["-cdrom", iso, "-boot", "d"], 4 * CYL, partition=hd_partition(4),
                            cd=["-hard-disk-boot"]),
    }


def write_image(path, boot, c):
    """The boot sector, then the pattern over the sectors the passes read (a sparse file)."""
    first = c.lba_start if c.skip_chs else 1
    with open(path, "wb") as f:
        f.truncate(c.sectors * 512)
        f.write(boot_sector(boot, c.lba_start, c.skip_chs, c.partition))
        f.seek(first * 512)
        for lba in range(first, c.sectors):
            f.write(sector(lba))


def expected(path, start, end):
    """Checksum and ending count over sectors [start, end) of the image."""
    h = 0
    with open(path, "rb") as f:
        f.seek(start * 512)
        for _ in range(start, end):
            h = checksum(f.read(512), h)
    return "%08x %08x" % (h, end)


def main():
    orva, boot_path, work, name = sys.argv[1:5]
    os.makedirs(work, exist_ok=True)
    image = os.path.join(work, name + ".img")
    iso = os.path.join(work, name + ".iso")
    c = cases(image, iso)[name]
    boot = open(boot_path, "rb").read()
    assert len(boot) == 512 and boot[510:] == b"\x55\xaa", "boot sector without its signature"
    write_image(image, boot, c)
    if c.cd is not None:
        tree = os.path.join(work, name + ".tree")
        os.makedirs(tree, exist_ok=True)
        os.replace(image, os.path.join(tree, "boot.img"))
        image = os.path.join(tree, "boot.img")
        subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-o", iso, "-b", "boot.img"] + c.cd + [tree],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    want = {"lba": expected(image, c.lba_start, c.sectors)}
    if c.chs is not None:
        want["chs"] = expected(image, 0, c.chs)
    p = subprocess.run([orva, "-nodefaults", "-nographic", "-serial", "stdio", "-no-reboot", "-m", "32"] + c.args,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=80)
    out = p.stdout.decode(errors="replace")
    ok = p.returncode == 0 and "failed" not in out
    for kind in ("chs", "lba"):
        m = re.search(r"disksum: %s ([0-9a-f]{8} [0-9a-f]{8})" % kind, out)
        got = m.group(1) if m else "nothing"
        print("%s: got %s, expected %s" % (kind, got, want.get(kind, "nothing")))
        ok = ok and got == want.get(kind, "nothing")
    if not ok:
        print("exit status %d, output:\n%s" % (p.returncode, out))
    for path in (image, iso):  # the large ones are sparse, but leave nothing behind
        if os.path.exists(path):
            os.remove(path)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
