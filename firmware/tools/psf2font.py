#!/usr/bin/env python3
"""Converts a PSF console font into the raw glyph table a VGA BIOS keeps: 256 glyphs in code
page 437 order, HEIGHT bytes each. The source glyphs are in SOURCE-CODEPAGE order (a Python
codec name); each code page 437 character takes the glyph of the same character in the source,
and keeps the glyph at its own position where the source has no such character (the control
picture range and the mixed box-drawing glyphs)."""
import gzip
import sys


def read_psf1(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rb") as f:
        data = f.read()
    if data[:2] != b"\x36\x04":
        sys.exit("psf2font: %s is not a PSF1 font" % path)
    height = data[3]
    count = 512 if data[2] & 1 else 256
    glyphs = [data[4 + i * height:4 + (i + 1) * height] for i in range(count)]
    return height, glyphs


def main(src, codepage, out):
    height, glyphs = read_psf1(src)
    source_of = {}
    for i in range(128, 256):
        source_of.setdefault(bytes([i]).decode(codepage), i)
    table = bytearray()
    for c in range(256):
        index = c
        if c >= 128:
            index = source_of.get(bytes([c]).decode("cp437"), c)
        table += glyphs[index]
    with open(out, "wb") as f:
        f.write(table)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: psf2font.py FONT.psf[.gz] SOURCE-CODEPAGE OUT")
    main(*sys.argv[1:])
