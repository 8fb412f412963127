#!/usr/bin/env python3
"""Runs a disk and CD-ROM system test (ide, scsi) on images made here and checks them against what
the guest printed: a random disk whose md5 the guest must print, an ISO 9660 image (xorriso; not
with --no-cdrom) whose
file's md5 the guest must print (with --both, again as read from both devices at once), and the
guest's write of the marker line at sector 100, which must be in the disk image after the run
(with --write-mib, instead: 1 MiB of the repeated line "orva usb storage" written by the guest at
that offset, and every other byte of the image unchanged). Arguments after the options go to
run-system-test.py as they are."""
import argparse
import hashlib
import os
import random
import shutil
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--marker", help="the line the guest writes at sector 100")
    ap.add_argument("--size-mib", type=int, default=16, help="size of the random disk")
    ap.add_argument("--write-mib", type=int,
                    help="the guest writes 1 MiB of its pattern at this offset (MiB) instead of the marker")
    ap.add_argument("--both", action="store_true",
                    help="the guest also prints both sums read from the two devices at once")
    ap.add_argument("--no-cdrom", action="store_true", help="no CD-ROM image: only the disk is checked")
    ap.add_argument("runner", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    rnd = random.Random(0x1de)
    disk = os.path.join(a.work, "disk.img")
    with open(disk, "wb") as f:
        f.write(rnd.randbytes(a.size_mib << 20))
    iso = os.path.join(a.work, "cd.iso")
    payload = b""
    if not a.no_cdrom:
        tree = os.path.join(a.work, "iso-tree")
        shutil.rmtree(tree, ignore_errors=True)
        os.makedirs(os.path.join(tree, "data"))
        payload = rnd.randbytes(700 * 1024)
        with open(os.path.join(tree, "data", "random.bin"), "wb") as f:
            f.write(payload)
        subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-R", "-o", iso, tree], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(disk, "rb") as f:
        original = f.read()
    disk_md5 = hashlib.md5(original).hexdigest()
    runner = a.runner[1:] if a.runner[:1] == ["--"] else a.runner
    cmd = []
    for arg in runner:
        cmd.append(arg.replace("@DISK@", disk).replace("@CDROM@", iso))
    cd_md5 = hashlib.md5(payload).hexdigest()
    expects = ["--expect", f"^disk md5: {disk_md5}$"]
    if not a.no_cdrom:
        expects += ["--expect", f"^cd file md5: {cd_md5}$"]
    if a.both:
        expects += ["--expect", f"^both: disk md5: {disk_md5} cd file md5: {cd_md5}$"]
    cmd[cmd.index("--") if "--" in cmd else len(cmd):0] = expects
    status = subprocess.run(cmd).returncode
    if status != 0:
        return status
    if a.write_mib is not None:
        start, end = a.write_mib << 20, (a.write_mib + 1) << 20
        pattern = (b"orva usb storage\n" * ((1 << 20) // 17 + 1))[:1 << 20]
        with open(disk, "rb") as f:
            now = f.read()
        if now[start:end] != pattern:
            print(f"FAIL: the guest's 1 MiB is not at {a.write_mib} MiB of the disk image")
            return 1
        if now[:start] != original[:start] or now[end:] != original[end:]:
            print("FAIL: the disk image changed outside the guest's write")
            return 1
        print("storage-check: the guest's 1 MiB is in the disk image, the rest unchanged")
        return 0
    marker = (a.marker + "\n").encode()
    with open(disk, "rb") as f:
        f.seek(100 * 512)
        if f.read(len(marker)) != marker:
            print("FAIL: the guest's write is not at sector 100 of the disk image")
            return 1
    print("storage-check: the guest's write is in the disk image")
    return 0


if __name__ == "__main__":
    sys.exit(main())
