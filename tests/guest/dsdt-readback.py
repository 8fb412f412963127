#!/usr/bin/env python3
"""Runs orva with the tables option ROM, takes the DSDT bytes it printed from guest memory, and
has iasl disassemble them: the table must come back whole (its length and checksum) and name
what the operating system relies on. Prints the checks' results; exits 1 when one fails.

usage: dsdt-readback.py --iasl IASL --cpus N -- orva-command..."""
import argparse
import os
import re
import subprocess
import sys
import tempfile

# What the disassembly must contain (regular expressions over iasl's output).
EXPECTED = [
    r'DefinitionBlock \("", "DSDT", 1, "ORVA", "ORVADSDT"',
    r'Name \(_S5, Package \(0x04\)',
    r'Method \(_PIC, 1',
    r'Processor \(CP00, 0x00',
    r'Processor \(CPFE, 0xFE',
    r'Device \(PCI0\)',
    r'Name \(_PRT, Package',
    r'Package \(0x04\)\s*\{\s*0x0003FFFF,\s*Zero,\s*LNKC,',
    r'Device \(LNKA\)',
    r'Device \(LNKD\)',
    r'Method \(_SRS, 1',
    r'Device \(HPET\)',
    r'Device \(S1F\)',
    r'Method \(_EJ0, 1',
    r'Method \(_E01, 0',
    r'Notify \(S02, 0x03\)',
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--iasl", required=True)
    ap.add_argument("--cpus", type=int, required=True)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.command[1:] if a.command[:1] == ["--"] else a.command
    run = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, timeout=60)
    out = run.stdout.decode("utf-8", "replace")
    hexdata = "".join(m.group(1) for m in re.finditer(r"^dsdt: ([0-9a-f]+)\r?$", out, re.M))
    failed = 0

    def check(ok, what):
        nonlocal failed
        print(("ok: " if ok else "FAILED: ") + what)
        failed += not ok

    check(run.returncode == 0, f"orva exited with status {run.returncode}")
    data = bytes.fromhex(hexdata)
    check(len(data) >= 36 and data[:4] == b"DSDT", "the guest memory holds a DSDT")
    if len(data) < 36:
        print(out)
        return 1
    check(int.from_bytes(data[4:8], "little") == len(data), f"all {len(data)} bytes came back")
    check(sum(data) % 256 == 0, "its checksum holds")
    with tempfile.TemporaryDirectory() as tmp:
        aml = os.path.join(tmp, "dsdt.aml")
        with open(aml, "wb") as f:
            f.write(data)
        dis = subprocess.run([a.iasl, "-d", aml], cwd=tmp, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
        check(dis.returncode == 0, "iasl -d disassembles it")
        dsl_path = os.path.join(tmp, "dsdt.dsl")
        dsl = open(dsl_path, encoding="utf-8", errors="replace").read() if os.path.exists(dsl_path) else ""
    for pattern in EXPECTED:
        check(re.search(pattern, dsl) is not None, "the DSDT has " + pattern)
    check(re.search(r"Name \(NCPU, 0x0*%X\)" % a.cpus, dsl) is not None,
          f"NCPU is the processor count, {a.cpus}")
    if failed:
        print(dsl)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
