#!/usr/bin/env python3
"""Boots diskwrite.S's boot sector from a disk image of disksum.py's pattern and checks what its
INT 13h writes left in the image: sectors 100-139 the inverted sectors 1-40 (one extended write,
of two whole data phases of the drive's block mode and part of a third), sector 63 (cylinder 0,
head 1, sector 1 in the 16-head, 63-sector geometry) the inverted sector 1 (a CHS write), and
every other sector as it was.

  diskwrite.py ORVA BOOT-SECTOR WORK-DIR [commit]

With "commit" the writes go to the temporary overlay of -snapshot, and the serial port shares
standard I/O with the monitor: once the boot sector is done (it then waits for a byte, its
wait_for_byte set in the image), Ctrl-A s must commit the overlay into the image before the
byte typed next ends the run."""
import os
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from disksum import CYL, sector  # noqa: E402

SECTORS = 2 * CYL


def inverted(data):
    return bytes(b ^ 0xff for b in data)


def run_and_commit(cmd, timeout):
    """Runs orva on a shared console: once the boot sector is done, types Ctrl-A s and then one
    byte for the guest. Returns (exit status, output)."""
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out, typed = b"", False
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not select.select([proc.stdout], [], [], 0.2)[0]:
            continue
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            break
        out += chunk
        if not typed and b"diskwrite: done" in out:
            proc.stdin.write(b"\x01s" + b"q")
            proc.stdin.flush()
            typed = True
    if proc.poll() is None:
        proc.kill()
    return proc.wait(), out.decode(errors="replace")


def main():
    orva, boot_path, work = sys.argv[1:4]
    commit = sys.argv[4:5] == ["commit"]
    os.makedirs(work, exist_ok=True)
    image = os.path.join(work, "diskwrite.img")
    boot = bytearray(open(boot_path, "rb").read())
    assert len(boot) == 512 and boot[510:] == b"\x55\xaa", "boot sector without its signature"
    if commit:
        boot[509] = 1  # wait_for_byte
    before = [bytes(boot)] + [sector(lba) for lba in range(1, SECTORS)]
    with open(image, "wb") as f:
        f.write(b"".join(before))
    cmd = [orva, "-nodefaults", "-nographic", "-no-reboot", "-m", "32", "-hda", image, "-boot", "c"]
    if commit:
        status, out = run_and_commit(cmd + ["-serial", "mon:stdio", "-snapshot"], 80)
    else:
        p = subprocess.run(cmd + ["-serial", "stdio"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=80)
        status, out = p.returncode, p.stdout.decode(errors="replace")
    want = list(before)
    for lba in range(100, 140):
        want[lba] = inverted(before[lba - 99])
    want[63] = inverted(before[1])
    data = open(image, "rb").read()
    got = [data[i * 512:(i + 1) * 512] for i in range(SECTORS)]
    wrong = [lba for lba in range(SECTORS) if got[lba] != want[lba]]
    ok = status == 0 and "diskwrite: done" in out and not wrong and len(data) == SECTORS * 512
    print("sectors not as expected: %s" % (wrong[:20] or "none"))
    if not ok:
        print("exit status %d, output:\n%s" % (status, out))
    os.remove(image)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
