#!/usr/bin/env python3
"""Boots diskwrite.S's boot sector from a disk image of disksum.py's pattern and checks what its
INT 13h writes left in the image: sectors 100-139 the inverted sectors 1-40 (one extended write,
of two whole data phases of the drive's block mode and part of a third), sector 63 (cylinder 0,
head 1, sector 1 in the 16-head, 63-sector geometry) the inverted sector 1 (a CHS write), and
every other sector as it was.

  diskwrite.py ORVA BOOT-SECTOR WORK-DIR"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from disksum import CYL, sector  # noqa: E402

SECTORS = 2 * CYL


def inverted(data):
    return bytes(b ^ 0xff for b in data)


def main():
    orva, boot_path, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    image = os.path.join(work, "diskwrite.img")
    boot = open(boot_path, "rb").read()
    assert len(boot) == 512 and boot[510:] == b"\x55\xaa", "boot sector without its signature"
    before = [boot] + [sector(lba) for lba in range(1, SECTORS)]
    with open(image, "wb") as f:
        f.write(b"".join(before))
    p = subprocess.run([orva, "-nodefaults", "-nographic", "-serial", "stdio", "-no-reboot", "-m", "32",
                        "-hda", image, "-boot", "c"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=80)
    out = p.stdout.decode(errors="replace")
    want = list(before)
    for lba in range(100, 140):
        want[lba] = inverted(before[lba - 99])
    want[63] = inverted(before[1])
    data = open(image, "rb").read()
    got = [data[i * 512:(i + 1) * 512] for i in range(SECTORS)]
    wrong = [lba for lba in range(SECTORS) if got[lba] != want[lba]]
    ok = p.returncode == 0 and "diskwrite: done" in out and not wrong and len(data) == SECTORS * 512
    print("sectors not as expected: %s" % (wrong[:20] or "none"))
    if not ok:
        print("exit status %d, output:\n%s" % (p.returncode, out))
    os.remove(image)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
