#!/usr/bin/env python3
"""Runs orva with the tables option ROM, takes the bytes of the DSDT and of the firmware's SSDT
that it printed from guest memory, and has iasl disassemble them: each table must come back whole
(its length and checksum), the DSDT must name what the operating system relies on and the SSDT
hold one processor object for each CPU. Prints the checks' results; exits 1 when one fails.

usage: acpi-readback.py --iasl IASL --cpus N -- orva-command..."""
import argparse
import os
import re
import subprocess
import sys
import tempfile

# What the DSDT's disassembly must contain (regular expressions over iasl's output).
EXPECTED = [
    r'DefinitionBlock \("", "DSDT", 1, "ORVA", "ORVADSDT"',
    r'Name \(_S5, Package \(0x04\)',
    r'Method \(_PIC, 1',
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
    failed = 0

    def check(ok, what):
        nonlocal failed
        print(("ok: " if ok else "FAILED: ") + what)
        failed += not ok

    def disassemble(tag, signature):
        """The table printed behind tag, checked whole, as iasl's source ("" when it is not there)."""
        hexdata = "".join(m.group(1) for m in re.finditer(r"^%s: ([0-9a-f]+)\r?$" % tag, out, re.M))
        data = bytes.fromhex(hexdata)
        check(len(data) >= 36 and data[:4] == signature, f"the guest memory holds a {signature.decode()}")
        if len(data) < 36:
            return ""
        check(int.from_bytes(data[4:8], "little") == len(data), f"all {len(data)} bytes came back")
        check(sum(data) % 256 == 0, "its checksum holds")
        with tempfile.TemporaryDirectory() as tmp:
            aml = os.path.join(tmp, tag + ".aml")
            with open(aml, "wb") as f:
                f.write(data)
            dis = subprocess.run([a.iasl, "-d", aml], cwd=tmp, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
            check(dis.returncode == 0, "iasl -d disassembles it")
            dsl_path = os.path.join(tmp, tag + ".dsl")
            return open(dsl_path, encoding="utf-8", errors="replace").read() if os.path.exists(dsl_path) else ""

    check(run.returncode == 0, f"orva exited with status {run.returncode}")
    dsl = disassemble("dsdt", b"DSDT")
    for pattern in EXPECTED:
        check(re.search(pattern, dsl) is not None, "the DSDT has " + pattern)
    check("Processor (" not in dsl, "the DSDT has no processor object")
    ssdt = disassemble("ssdt", b"SSDT")
    procs = re.findall(r"Processor \((\w+), (0x[0-9A-F]+), 0x00000000, 0x00\)", ssdt)
    want = [(f"CP{i:02X}", f"0x{i:02X}") for i in range(a.cpus)]
    check(re.search(r"Scope \(\\_PR\)", ssdt) is not None and procs == want,
          f"the SSDT's \\_PR holds the processors {want}, found {procs}")
    if failed:
        print(out)
        print(dsl)
        print(ssdt)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
