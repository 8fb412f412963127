#!/usr/bin/env python3
"""Debian's memtest86+ on orva, its screen mirrored on the serial console.

  memtest.py ORVA MEMTEST WORK-DIR kernel|disk

"kernel": started with -kernel (linuxboot.bin), it must finish its first pass with no errors.
"disk": a FAT hard disk made with mkfs.fat, mtools and syslinux, whose configuration starts it as
a LINUX entry; it must get past its first test with no errors. The virtual clock follows the
instruction count at 256 ns an instruction (-icount 8), so the bit-fade test's two 80-second
waits take seconds of host time (memtest86+ has no option to leave that test out); with 8 MB of
RAM the first pass then takes about 20 s of orva's CPU time. The run is given 90 s of that CPU
time, not of the host's clock: on a loaded host the same work waits longer for the CPU (the wall
clock only ends a run that stopped using it, just before ctest's own limit)."""
import os
import re
import select
import subprocess
import sys
import time

ARGS = ["-nodefaults", "-nographic", "-serial", "stdio", "-m", "8", "-icount", "8"]
APPEND = "console=ttyS0,115200 nopause"
# The status line it redraws: "Pass:  N        Errors: E".
STATUS = re.compile(rb"Pass: +(\d+) +Errors: +(\d+)")
CPU_BUDGET = 90  # seconds of orva's CPU time
WALL_LIMIT = 170  # seconds; ctest ends the test at 180 without its log


def cpu_seconds(pid):
    """The CPU time (user and system) the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def make_disk(work, memtest):
    disk = os.path.join(work, "memtest-disk.img")
    cfg = os.path.join(work, "syslinux.cfg")
    with open(cfg, "w") as f:
        f.write("SERIAL 0 115200\nPROMPT 0\nDEFAULT memtest\nLABEL memtest\n  LINUX memtest.bin\n"
                "  APPEND %s\n" % APPEND)
    if os.path.exists(disk):
        os.remove(disk)
    for cmd in (["mkfs.fat", "-F", "16", "-C", disk, "16384"],
                ["mcopy", "-i", disk, cfg, "::/syslinux.cfg"],
                ["mcopy", "-i", disk, memtest, "::/memtest.bin"],
                ["syslinux", "--install", disk]):
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return disk


def readable(out):
    """The console output without its escape sequences, for a failure report."""
    return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b" ", out).decode("latin-1")[-3000:]


def main():
    orva, memtest, work, mode = sys.argv[1:5]
    os.makedirs(work, exist_ok=True)
    if mode == "kernel":
        cmd = [orva] + ARGS + ["-kernel", memtest, "-append", APPEND]
    else:
        cmd = [orva] + ARGS + ["-hda", make_disk(work, memtest), "-boot", "c"]
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out, verdict, started = b"", None, time.time()
    while verdict is None:
        if cpu_seconds(p.pid) > CPU_BUDGET:
            verdict = "not done in %d s of orva's CPU time" % CPU_BUDGET
            break
        if time.time() - started > WALL_LIMIT:
            verdict = "not done in %d s, with %.1f s of orva's CPU time" % (WALL_LIMIT, cpu_seconds(p.pid))
            break
        if not select.select([p.stdout], [], [], 1)[0]:
            continue
        chunk = os.read(p.stdout.fileno(), 65536)
        if not chunk:
            verdict = "orva ended with status %s" % p.wait()
            break
        out += chunk
        for passes, errors in STATUS.findall(out[-8192:]):
            if int(errors):
                verdict = "memtest86+ reports %s errors" % errors.decode()
            elif mode == "kernel" and int(passes) >= 1:
                verdict = "ok"
        # Past test #0 (the address test) with no errors: it has started and drawn its screen.
        if (mode == "disk" and verdict is None and b"booting from Hard Disk" in out and b"SYSLINUX" in out
                and b"Memtest86+ v" in out and re.search(rb"#[1-9] +\[", out)):
            verdict = "ok"
    p.kill()
    p.wait()
    if verdict != "ok":
        print("FAIL: %s; the console's last output:\n%s" % (verdict, readable(out)))
        return 1
    print("PASS: memtest86+ from the %s, %s" % (mode, "first pass without errors" if mode == "kernel"
                                                     else "past its first test without errors"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
