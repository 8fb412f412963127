#!/usr/bin/env python3
"""Finishes an option-ROM image in place: pads it to whole 512-byte blocks, stores the block count
in byte 2 (and in the image length of a PCI data structure, when the header points to one) and
sets the last byte so that all bytes sum to zero modulo 256."""
import sys


def main(path):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    if len(data) < 3 or data[0] != 0x55 or data[1] != 0xaa:
        sys.exit("romsum: %s does not start with the option-ROM signature" % path)
    size = (len(data) + 1 + 511) // 512 * 512  # room for the checksum byte
    if size > 255 * 512:
        sys.exit("romsum: %s is larger than an option ROM can be" % path)
    data.extend(bytes(size - len(data)))
    data[2] = size // 512
    pcir = data[0x18] | data[0x19] << 8
    if pcir and pcir + 0x18 <= len(data) and data[pcir:pcir + 4] == b"PCIR":
        data[pcir + 0x10] = (size // 512) & 0xff
        data[pcir + 0x11] = (size // 512) >> 8
    data[-1] = 0
    data[-1] = (-sum(data)) & 0xff
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
