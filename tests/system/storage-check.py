#!/usr/bin/env python3
"""Runs a disk and CD-ROM system test (ide, scsi) on images made here and checks them against what
the guest printed: a random disk whose md5 the guest must print, an ISO 9660 image (xorriso; not
with --no-cdrom) whose
file's md5 the guest must print (with --both, again as read from both devices at once), and the
guest's write of the marker line at sector 100, which must be in the disk image after the run.
Arguments after the options go to run-system-test.py as they are."""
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
    ap.add_argument("--marker", required=True, help="the line the guest writes at sector 100")
    ap.add_argument("--both", action="store_true",
                    help="the guest also prints both sums read from the two devices at once")
    ap.add_argument("--no-cdrom", action="store_true", help="no CD-ROM image: only the disk is checked")
    ap.add_argument("runner", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    rnd = random.Random(0x1de)
    disk = os.path.join(a.work, "disk.img")
    with open(disk, "wb") as f:
        f.write(rnd.randbytes(16 << 20))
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
        disk_md5 = hashlib.md5(f.read()).hexdigest()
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
