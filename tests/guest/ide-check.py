#!/usr/bin/env python3
"""Runs an IDE guest program on fresh disk images and checks what it printed against the
image files: every "sum <tag> <first> <count> <hash>" line must hash the bytes that the image
of that tag holds there after the run (512-byte sectors for the disks m and s, 2048-byte ones
for the CD-ROM c), and the regular expressions given must match the output; in them @ISO_LAST@,
@ISO_CAP_BE@ and @ISO_CAP_MSF@ stand for the ISO's last sector, its capacity as four big-endian
bytes and the MSF address of its end, as the guest prints them."""
import argparse
import os
import random
import re
import shutil
import subprocess
import sys

SLAVE_SECTORS = 0x10001000  # above 2^28: only LBA48 reaches the end
SLAVE_DATA = 0x10000000     # first sector of the slave's written region


def make_images(work):
    os.makedirs(work, exist_ok=True)
    rnd = random.Random(33)
    master = os.path.join(work, "master.img")
    with open(master, "wb") as f:
        f.write(rnd.randbytes(8 << 20))
    slave = os.path.join(work, "slave.img")
    with open(slave, "wb") as f:
        f.truncate(SLAVE_SECTORS * 512)
        f.seek(SLAVE_DATA * 512)
        f.write(rnd.randbytes(0x300 * 512))
    tree = os.path.join(work, "iso-tree")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(os.path.join(tree, "data"))
    with open(os.path.join(tree, "data", "random.bin"), "wb") as f:
        f.write(rnd.randbytes(300 * 1024))
    with open(os.path.join(tree, "readme.txt"), "w") as f:
        f.write("an ISO 9660 image for the ATAPI guest program\n")
    iso = os.path.join(work, "cd.iso")
    subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-R", "-V", "ORVA_TEST", "-o", iso, tree], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return {"m": master, "s": slave, "c": iso}


def guest_hash(data):
    h = 0
    for i in range(0, len(data) - len(data) % 4, 4):
        h = ((h << 5) | (h >> 27)) & 0xFFFFFFFF
        h ^= int.from_bytes(data[i:i + 4], "little")
    return h


def run_program(cmd, timeout):
    """Runs the guest program and echoes its output: (output, errors), or (None, None) after it
    timed out (reported here)."""
    try:
        p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=timeout)
    except subprocess.TimeoutExpired as e:
        print((e.stdout or b"").decode("utf-8", "replace"))
        print(f"FAIL: timed out: {' '.join(cmd)}")
        return None, None
    out = p.stdout.decode("utf-8", "replace")
    sys.stdout.write(out)
    return out, [f"exit status {p.returncode}"] if p.returncode != 0 else []


def check_sums(out, images, sector_size):
    """Checks every sum line of the output against the image of its tag: (lines, errors)."""
    errors = []
    sums = 0
    for m in re.finditer(r"^sum (\w+) ([0-9a-f]{8}) ([0-9a-f]{8}) ([0-9a-f]{8})$", out, re.M):
        tag, first, count, h = m.group(1), int(m.group(2), 16), int(m.group(3), 16), int(m.group(4), 16)
        size = sector_size(tag)
        with open(images[tag], "rb") as f:
            f.seek(first * size)
            data = f.read(count * size)
        if len(data) != count * size or guest_hash(data) != h:
            errors.append(f"{m.group(0)!r}: the image holds {guest_hash(data):08x} there")
        sums += 1
    return sums, errors


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("orva")
    ap.add_argument("args", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    images = make_images(a.work)
    args = [x.replace("@MASTER@", images["m"]).replace("@SLAVE@", images["s"]).replace("@CDROM@", images["c"])
            for x in a.args]
    cmd = [a.orva] + args
    out, errors = run_program(cmd, a.timeout)
    if out is None:
        return 1
    sums, sum_errors = check_sums(out, images, lambda tag: 2048 if tag == "c" else 512)
    errors += sum_errors
    if sums == 0:
        errors.append("no sum lines")
    for r in a.expect:
        cap = os.path.getsize(images["c"]) // 2048
        v = cap + 150
        r = (r.replace("@ISO_LAST@", f"{cap - 1:08x}")
              .replace("@ISO_CAP_BE@", " ".join(f"{b:02x}" for b in cap.to_bytes(4, "big")))
              .replace("@ISO_CAP_MSF@", f"00 {v // 4500:02x} {v // 75 % 60:02x} {v % 75:02x}"))
        if not re.search(r, out, re.M):
            errors.append(f"output does not match {r!r}")
    if errors:
        print("FAIL: " + "; ".join(errors) + f"\ncommand: {' '.join(cmd)}")
        return 1
    print(f"ide-check: {sums} sums match the images")
    return 0


if __name__ == "__main__":
    sys.exit(main())
