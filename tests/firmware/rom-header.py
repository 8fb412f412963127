#!/usr/bin/env python3
"""Checks an option-ROM image as a BIOS and the PCI ROM BAR scan read it: the 55 AA signature,
the size byte against the file, a zero byte sum, and (with --pci VENDOR:DEVICE) the PCI data
structure the header points to: its signature, IDs, the VGA class, the image length and the
last-image flag."""
import argparse
import sys


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("image")
    ap.add_argument("--pci", help="VENDOR:DEVICE in hexadecimal")
    a = ap.parse_args()
    with open(a.image, "rb") as f:
        rom = f.read()
    errors = []
    if rom[:2] != b"\x55\xaa":
        errors.append("no 55 AA signature")
    if rom[2] * 512 != len(rom):
        errors.append(f"size byte says {rom[2] * 512} bytes, the image has {len(rom)}")
    if sum(rom) & 0xff:
        errors.append(f"the bytes sum to {sum(rom) & 0xff:#04x}, not 0")
    if a.pci:
        vendor, device = (int(v, 16) for v in a.pci.split(":"))
        at = rom[0x18] | rom[0x19] << 8
        pcir = rom[at:at + 0x18]
        if pcir[:4] != b"PCIR":
            errors.append(f"no PCI data structure at {at:#x}")
        else:
            got = (pcir[4] | pcir[5] << 8, pcir[6] | pcir[7] << 8)
            if got != (vendor, device):
                errors.append(f"PCI IDs {got[0]:04x}:{got[1]:04x}, expected {a.pci}")
            if pcir[0x0d:0x10] != b"\x00\x00\x03":
                errors.append(f"class {pcir[0x0f]:02x}{pcir[0x0e]:02x}{pcir[0x0d]:02x}, expected 030000")
            if (pcir[0x10] | pcir[0x11] << 8) != rom[2]:
                errors.append("the PCI image length differs from the size byte")
            if not pcir[0x15] & 0x80:
                errors.append("the image is not marked as the last one")
    if errors:
        print(f"FAIL: {a.image}: " + "; ".join(errors))
        return 1
    print(f"{a.image}: {len(rom)} bytes, checksum and header good")
    return 0


if __name__ == "__main__":
    sys.exit(main())
