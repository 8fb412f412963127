#!/usr/bin/env python3
"""Runs the fwcfg-tables guest program with -acpitable and -smbios options and checks the blobs
it prints: the SSDT that iasl compiled from the .dsl, given without its 36-byte header, comes back
under the header built from the options (here the same fields, so the very same table) with a zero
checksum and disassembles to the same definitions; the SMBIOS fields and table file come back
byte for byte in the blob's format.

Usage: acpi-smbios-blobs.py ORVA FWCFG_TABLES_BIN SSDT_DSL"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

UUID_TEXT = "00112233-4455-6677-8899-aabbccddeeff"


def fail(message):
    print("acpi-smbios-blobs: " + message)
    sys.exit(1)


def run(cmd, cwd):
    proc = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    if proc.returncode != 0:
        fail("%s failed with status %d:\n%s" % (cmd[0], proc.returncode, proc.stdout.decode(errors="replace")))
    return proc.stdout.decode(errors="replace")


def smbios_field(struct_type, offset, data):
    return struct.pack("<HBBH", 6 + len(data), 0, struct_type, offset) + data


def smbios_table(data):
    return struct.pack("<HB", 3 + len(data), 1) + data


def main():
    orva, bios, dsl = (os.path.abspath(a) for a in sys.argv[1:4])
    if not shutil.which("iasl"):
        fail("iasl not found (Debian package acpica-tools)")
    tmp = tempfile.mkdtemp(prefix="orva-acpi-")
    try:
        shutil.copy(dsl, os.path.join(tmp, "ssdt.dsl"))
        run(["iasl", "-p", "ssdt", "ssdt.dsl"], tmp)
        aml = open(os.path.join(tmp, "ssdt.aml"), "rb").read()
        body = os.path.join(tmp, "body.bin")
        open(body, "wb").write(aml[36:])
        # An OEM-strings structure (type 11) with one string, as a table file.
        oem = bytes([11, 5, 0x34, 0x12, 1]) + b"orva oem\0\0"
        oem_file = os.path.join(tmp, "type11.bin")
        open(oem_file, "wb").write(oem)

        asl_id = aml[28:32].decode()
        asl_rev = struct.unpack_from("<I", aml, 32)[0]
        acpitable = ("sig=SSDT,rev=%d,oem_id=ORVATS,oem_table_id=TESTSSDT,oem_rev=5,asl_compiler_id=%s,"
                     "asl_compiler_rev=%d,data=%s" % (aml[8], asl_id, asl_rev, body))
        out = run([orva, "-nodefaults", "-nographic", "-serial", "stdio", "-bios", bios,
                   "-acpitable", acpitable,
                   "-smbios", "type=0,vendor=Orva Test,release=1.2",
                   "-smbios", "type=1,serial=ABC123,uuid=" + UUID_TEXT,
                   "-smbios", "file=" + oem_file], tmp)
        keys = {}
        for line in out.splitlines():
            if line.startswith("key "):
                name, _, hexdata = line.partition(": ")
                keys[name[4:]] = bytes.fromhex(hexdata.strip())
        if set(keys) != {"8000", "8001"}:
            fail("the program printed no blobs:\n" + out)

        acpi = keys["8000"]
        want = struct.pack("<HH", 1, len(aml)) + aml
        if acpi != want:
            fail("key 0x8000 is\n%s\nexpected\n%s" % (acpi.hex(), want.hex()))
        table = acpi[4:]
        if sum(table) % 256 != 0:
            fail("the table's bytes do not sum to 0 modulo 256")
        open(os.path.join(tmp, "table.aml"), "wb").write(table)
        run(["iasl", "-d", "table.aml"], tmp)
        text = open(os.path.join(tmp, "table.dsl")).read()
        for definition in ['Device (ORVD)', 'Name (_HID, "ORVA0001")', "Name (ORVV, 0x12345678)",
                           "Name (ORVP, Package (0x02)", '"orva"', "Method (ORVM, 1, NotSerialized)",
                           'DefinitionBlock ("", "SSDT", 1, "ORVATS", "TESTSSDT", 0x00000005)']:
            if definition not in text:
                fail("iasl -d does not show %r:\n%s" % (definition, text))

        uuid = bytes.fromhex(UUID_TEXT.replace("-", ""))
        entries = [smbios_field(0, 4, b"Orva Test\0"), smbios_field(0, 20, b"\x01"), smbios_field(0, 21, b"\x02"),
                   smbios_field(1, 7, b"ABC123\0"), smbios_field(1, 8, uuid), smbios_table(oem)]
        want = struct.pack("<H", len(entries)) + b"".join(entries)
        if keys["8001"] != want:
            fail("key 0x8001 is\n%s\nexpected\n%s" % (keys["8001"].hex(), want.hex()))
        print("acpi-smbios-blobs: the SSDT and the SMBIOS entries came back as given")
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
