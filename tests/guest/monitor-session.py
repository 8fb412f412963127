#!/usr/bin/env python3
"""A monitor session typed as a user would, over the monitor's UNIX socket, against the
monitor-target guest program (a known pattern in one page mapped through the guest's own page
tables, then a loop on CMOS byte 0x0e): completion, history recall, word deletion, expressions,
memory dumps through the page tables and physically, disassembly at EIP, registers, page tables,
port reads and writes, the checksum, memory saved to files, the PCI, chardev and block listings,
and snapshots on an ocow2 drive. The session ends by writing the byte the guest waits for, and
the guest powers off."""
import argparse
import atexit
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

from monitor_common import PROMPT, Session, check, end_process, make_ocow2, plain, report

PATTERN = bytes((i * 7 + 3) & 0xFF for i in range(4096))
def bsd_sum(data):
    s = 0
    for b in data:
        s = (((s >> 1) | (s << 15)) & 0xFFFF) + b
        s &= 0xFFFF
    return s


def read_until(proc_out, buf, pred, deadline):
    """Reads the process's output into buf (a bytearray) until pred(buf) holds."""
    import select
    while not pred(bytes(buf)):
        if time.time() > deadline:
            raise SystemExit("timed out; last output:\n" + plain(bytes(buf[-2000:])))
        r, _, _ = select.select([proc_out], [], [], 0.2)
        if r:
            chunk = os.read(proc_out.fileno(), 65536)
            if not chunk:
                raise SystemExit("orva ended; last output:\n" + plain(bytes(buf[-2000:])))
            buf += chunk


def nographic_session(args):
    """-nographic's "mon:stdio": Ctrl-A c moves between the serial console and the monitor; the
    banner comes once, at the first switch, and the monitor answers only while it has the focus."""
    proc = subprocess.Popen([args.orva, "-nodefaults", "-nographic", "-serial", "mon:stdio", "-bios", args.bios],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    deadline = time.time() + 60
    buf = bytearray()
    try:
        read_until(proc.stdout, buf, lambda b: b"waiting on CMOS" in b, deadline)
        check(b"monitor - type 'help'" not in buf, "no banner while the serial port has the focus", plain(bytes(buf)))

        def send(data):
            proc.stdin.write(data)
            proc.stdin.flush()

        send(b"\x01c")
        read_until(proc.stdout, buf, lambda b: b.endswith(PROMPT), deadline)
        send(b"info chardev\r")
        read_until(proc.stdout, buf, lambda b: b.count(PROMPT) == 2, deadline)
        check(b"serial0: filename=stdio\r\n" in buf, "the monitor answers", plain(bytes(buf)))
        send(b"\x01c")            # back to the serial console: typed bytes go to the guest
        send(b"info chardev\r")
        send(b"\x01c")            # and to the monitor again: no second banner
        read_until(proc.stdout, buf, lambda b: b.count(PROMPT) == 3, deadline)
        text = bytes(buf)
        check(text.count(b"ORVA 0.12.5 monitor - type 'help' for more information") == 1, "banner once",
              plain(text))
        check(text.count(b"serial0: filename=stdio") == 1, "no answer while the serial port had the focus",
              plain(text))
        send(b"o/b 0x71 0xa5\r")
        status = proc.wait(timeout=max(1, deadline - time.time()))
        read_until(proc.stdout, buf, lambda b: True, deadline)
        rest = proc.stdout.read()
        check(status == 0 and b"released by the monitor" in bytes(buf) + rest, "the guest powered off",
              plain(bytes(buf) + rest))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nographic", action="store_true")
    ap.add_argument("orva")
    ap.add_argument("bios")
    args = ap.parse_args()
    if args.nographic:
        nographic_session(args)
        return report("monitor on mon:stdio")
    work = tempfile.mkdtemp(prefix="orva-monitor-session-")
    atexit.register(shutil.rmtree, work, True)  # its images, sockets and memory dumps
    sock_path = os.path.join(work, "mon.sock")
    disk = os.path.join(work, "disk.ocow2")
    serial = os.path.join(work, "serial.txt")
    make_ocow2(disk)
    proc = subprocess.Popen(
        [args.orva, "-nodefaults", "-nographic", "-m", "16", "-bios", args.bios, "-serial", "file:" + serial,
         "-monitor", "unix:%s,server,nowait" % sock_path, "-hda", disk],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    deadline = time.time() + 60
    try:
        s = Session(sock_path, deadline)
        s.read_until(lambda b: b.endswith(PROMPT))
        check(b"ORVA 0.12.5 monitor - type 'help' for more information" in s.buf, "banner", plain(s.buf))
        while b"waiting on CMOS" not in open(serial, "rb").read():
            if time.time() > deadline:
                raise SystemExit("the guest never reached its loop")
            time.sleep(0.05)

        # Tab completes the command and the info item; the history then holds the whole line.
        out = s.keys(b"inf\treg\t\r")
        check("EIP=000f0" in out and "CR0=e0000011" in out and "CR3=00010000" in out,
              "info registers shows the loop with paging on", out)
        eip = int(re.search(r"EIP=([0-9a-f]{8})", out).group(1), 16)
        # Up arrow recalls it; Ctrl-W removes the word before the cursor.
        check("EIP=" in s.keys(b"\x1b[A\r"), "up arrow recalls info registers")
        check(s.keys(b"p/x 1 + junk\x172*3\r") == "0x7\n", "Ctrl-W then p 1 + 2*3")
        hist = s.cmd("info history")
        check("0: 'info registers '\n" in hist and "1: 'p/x 1 + 2*3'\n" in hist, "history after completion", hist)

        out = s.cmd("info cpus")
        check(out == "* CPU #0: pc=0x%08x\n" % eip or out.startswith("* CPU #0: pc=0x000f0"), "info cpus", out)

        out = s.cmd("p/x $eip + 2 * 8 - 16")
        check(int(out, 16) == eip, "p with $eip and arithmetic", out)
        check(s.cmd("p/x $pc") == out, "$pc is EIP plus the flat code base", out)

        out = s.cmd("x /3i $eip")
        check(re.search(r"0x000f0[0-9a-f]{3}:  (mov|out|in|cmp|jne) ", out) and out.count("\n") == 3,
              "x /3i $eip disassembles the loop", out)
        check(any(op in out for op in ("in     $0x71,%al", "out    %al,$0x70", "cmp    $0xa5,%al")),
              "the loop's port instructions", out)

        virt = s.cmd("x /16xb 0x400000")
        phys = s.cmd("xp /16xb 0x20000")
        want = " ".join("0x%02x" % b for b in PATTERN[:8])
        check(virt.startswith("00400000: " + want), "x through the guest's page tables", virt)
        check(phys.startswith("0000000000020000: " + want), "xp of the same bytes", phys)
        check(virt.split(":", 1)[1] == phys.split(":", 1)[1].replace("0000000000020008", "00400008"),
              "x and xp agree", virt + phys)
        out = s.cmd("x /2wx 0x400ff8")
        check(out == "00400ff8: 0x%08x 0x%08x\n" % struct.unpack("<II", PATTERN[4088:4096]), "x /2wx", out)
        check(s.cmd("x /4xb 0x800000") == "00800000: Cannot access memory\n", "unmapped page", "")

        tlb = s.cmd("info tlb")
        check("00400000: 00020000 ------U-\n" in tlb and "00001000: 00001000 -------W\n" in tlb, "info tlb",
              tlb[-300:])
        mem = s.cmd("info mem")
        check(mem == "00000000-00400000 00400000 -rw\n00400000-00401000 00001000 ur-\n", "info mem", mem)

        check(s.cmd("i/b 0x70.0x0e") == "portb[0x0071] = 00\n", "i reads CMOS 0x0e through its index")
        s.cmd("o/b 0x70 0x0e")
        s.cmd("o/b 0x71 0x5a")
        out = s.cmd("i/b 0x70.0x0e")
        check(out == "portb[0x0071] = 0x5a\n", "o wrote CMOS 0x0e", out)
        check(s.cmd("sum 0x20000 4096") == "%05d\n" % bsd_sum(PATTERN), "sum of the pattern")

        vfile, pfile = os.path.join(work, "virt.bin"), os.path.join(work, "phys.bin")
        check(s.cmd("memsave 0x400000 4096 %s" % vfile) == "", "memsave prints nothing")
        check(s.cmd("pmemsave 0x20000 4096 %s" % pfile) == "", "pmemsave prints nothing")
        check(open(vfile, "rb").read() == PATTERN, "memsave wrote the pattern")
        check(open(pfile, "rb").read() == PATTERN, "pmemsave wrote the pattern")
        out = s.cmd("memsave 0 16 %s/no/such/dir/file" % work)
        check(out == "could not open '%s/no/such/dir/file'\n" % work, "memsave to a missing directory", out)
        # Sizes beyond the guest's 16 MB of RAM or past the 4 GiB address space are refused, and
        # no file is made for them.
        big = os.path.join(work, "big.bin")
        for line, want in (("memsave 0 0xffffffff", "size 4294967295 from 0x00000000"),
                           ("pmemsave 0 0x1000001", "size 16777217 from 0x00000000"),
                           ("memsave 0xfffff000 0x2000", "size 8192 from 0xfffff000")):
            out = s.cmd("%s %s" % (line, big))
            check(out == want + " is beyond the guest's memory (16 MB)\n", line, out)
        check(not os.path.exists(big), "no file for a refused dump")
        check(s.cmd("pmemsave 0 0x1000000 %s" % big) == "", "pmemsave of the whole RAM")
        check(os.path.getsize(big) == 16 << 20, "the whole RAM was written")

        out = s.cmd("info pci")
        check("Bus  0, device   0, function 0:" in out and "Host bridge" in out, "info pci", out)
        out = s.cmd("info chardev")
        check("monitor: filename=unix:%s,server" % sock_path in out and "serial0: filename=file\n" in out,
              "info chardev", out)
        out = s.cmd("info block")
        check(re.search(r"ide0-hd0: type=hd removable=0 file=\S*disk.ocow2 ro=0 drv=ocow2", out), "info block", out)

        check(s.cmd("savevm first") == "", "savevm")
        out = s.cmd("info snapshots")
        check("first" in out and "Snapshot list (from ide0-hd0):" in out, "info snapshots lists it", out)
        check(s.cmd("delvm first") == "", "delvm")
        out = s.cmd("info snapshots")
        check("first" not in out, "delvm removed it", out)

        check(s.cmd("frobnicate") == "unknown command: 'frobnicate'\n", "unknown command")
        check(s.cmd("stop") == "", "stop")
        check(s.cmd("info status") == "VM status: paused\n", "stopped", s.cmd("info status"))
        check(s.cmd("cont") == "", "cont")
        check(s.cmd("info status") == "VM status: running\n", "running again")

        # The byte the guest waits for: it reports and powers off.
        s.sock.sendall(b"o/b 0x71 0xa5\r")
        status = proc.wait(timeout=max(1, deadline - time.time()))
        check(status == 0, "the guest powered off after the monitor's write", "status %d" % status)
        check(b"released by the monitor" in open(serial, "rb").read(), "the guest saw the write")
    finally:
        end_process(proc)
    return report("monitor session")


if __name__ == "__main__":
    sys.exit(main())
