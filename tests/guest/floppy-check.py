#!/usr/bin/env python3
"""Runs the floppy guest program on fresh FAT images made by mkfs.fat -C and mcopy (1.44 MB as
drive A, 2.88 MB as drive B) and checks what it did: every "sum <a|b> <first> <count> <hash>"
line must hash the bytes that image holds there after the run, each image must equal (cmp) its
original with exactly the guest's writes applied, mtype must show the guest's text in HELLO.TXT,
and the regular expressions given must match the output."""
import argparse
import importlib.util
import os
import random
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
HOST_LINE = b"host text copied in with mcopy.\n"
GUEST_LINE = b"floppy guest program wrote this\n"
HELLO_SECTOR = 33  # the first data cluster of a 1.44 MB FAT12 image, where HELLO.TXT lands


def load_ide_check():
    """The IDE checker's runner and sum-line check, shared by this one."""
    spec = importlib.util.spec_from_file_location("ide_check", os.path.join(HERE, "ide-check.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def pattern(seed, nbytes):
    return b"".join((((seed + k) * 0x9E3779B1) & 0xFFFFFFFF).to_bytes(4, "little") for k in range(nbytes // 4))


# The guest program's writes: (drive, first sector, bytes).
GUEST_WRITES = [
    ("a", HELLO_SECTOR, GUEST_LINE * 16),
    ("a", 720, pattern(720, 36 * 512)),
    ("a", 1084, pattern(1084, 512)),
    ("b", 3636, pattern(3636, 1024)),
]


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def make_images(work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    rnd = random.Random(34)
    hello = os.path.join(work, "hello.txt")
    with open(hello, "wb") as f:
        f.write(HOST_LINE * 16)
    images = {}
    for tag, kb, data_size in (("a", 1440, 200 * 1024), ("b", 2880, 2800 * 1024)):
        img = os.path.join(work, f"{tag}.img")
        data = os.path.join(work, f"data-{tag}.bin")
        with open(data, "wb") as f:
            f.write(rnd.randbytes(data_size))
        run(["mkfs.fat", "-C", img, str(kb)])
        run(["mcopy", "-i", img, hello, "::HELLO.TXT"])
        run(["mcopy", "-i", img, data, "::DATA.BIN"])
        images[tag] = img
    with open(images["a"], "rb") as f:
        f.seek(HELLO_SECTOR * 512)
        if f.read(512) != HOST_LINE * 16:
            raise SystemExit(f"FAIL: HELLO.TXT is not at sector {HELLO_SECTOR} of the fresh 1.44 MB image")
    expected = {}
    for tag, img in images.items():
        exp = img + ".expected"
        shutil.copyfile(img, exp)
        with open(exp, "r+b") as f:
            for drive, first, data in GUEST_WRITES:
                if drive == tag:
                    f.seek(first * 512)
                    f.write(data)
        expected[tag] = exp
    return images, expected


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("orva")
    ap.add_argument("args", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    ide_check = load_ide_check()
    images, expected = make_images(a.work)
    args = [x.replace("@FDA@", images["a"]).replace("@FDB@", images["b"]) for x in a.args]
    cmd = [a.orva] + args
    out, errors = ide_check.run_program(cmd, a.timeout)
    if out is None:
        return 1
    sums, sum_errors = ide_check.check_sums(out, images, lambda tag: 512)
    errors += sum_errors
    if sums == 0:
        errors.append("no sum lines")
    for tag in images:
        if subprocess.run(["cmp", expected[tag], images[tag]]).returncode != 0:
            errors.append(f"drive {tag}: the image differs from its original with the guest's writes")
    shown = subprocess.run(["mtype", "-i", images["a"], "::HELLO.TXT"], capture_output=True).stdout
    if shown != GUEST_LINE * 16:
        errors.append(f"mtype shows {shown[:64]!r}... in HELLO.TXT, not the guest's text")
    for r in a.expect:
        if not re.search(r, out, re.M):
            errors.append(f"output does not match {r!r}")
    if errors:
        print("FAIL: " + "; ".join(errors) + f"\ncommand: {' '.join(cmd)}")
        return 1
    print(f"floppy-check: {sums} sums match the images, both images as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
