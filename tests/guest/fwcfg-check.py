#!/usr/bin/env python3
"""Boots the fwcfg guest program as the BIOS with -kernel (and -initrd, -append) and checks what it
read back through the firmware-configuration ports against the files themselves: the keys, the
CRC-32 of every blob, the setup-header fields a Linux loader patches, the multiboot information
and module records, and the boot ROM in the file directory. --write-linux makes a Linux image
first (a 0x20a setup header with ten setup sectors)."""
import argparse
import re
import struct
import subprocess
import sys
import zlib


def write_linux_image(path):
    setup_sects, kernel_size = 10, 150000
    data = bytearray((i * 13 + 7) & 0xff for i in range((setup_sects + 1) * 512 + kernel_size))
    data[0x1f1] = setup_sects
    data[0x1fa:0x1fc] = struct.pack("<H", 0xffff)
    data[0x202:0x206] = b"HdrS"
    data[0x206:0x208] = struct.pack("<H", 0x20a)
    data[0x211] = 0x01                                 # loaded high
    data[0x22c:0x230] = struct.pack("<I", 0x37ffffff)  # highest initrd address
    with open(path, "wb") as f:
        f.write(data)


def parse(out):
    keys = {int(k, 16): int(v, 16) for k, v in re.findall(r"^fw_cfg: key (\w\w) = (\w{8})$", out, re.M)}
    crcs = {int(k, 16): (int(c, 16), int(n, 16))
            for k, c, n in re.findall(r"^fw_cfg: key (\w\w) crc32 = (\w{8}) over (\w{8}) bytes$", out, re.M)}
    setup = {}
    m = re.search(r"^setup: (.*)$", out, re.M)
    if m:
        setup = {int(o, 16): int(v, 16) for o, v in re.findall(r"(\w{4})=(\w+)", m.group(1))}
    modules = [tuple(int(x, 16) for x in t)
               for t in re.findall(r"^multiboot: module \w\w start (\w{8}) end (\w{8}) cmdline (\w{8})$", out, re.M)]
    files = re.findall(r"^fw_cfg: file (\S+) size (\w{8})$", out, re.M)
    return keys, crcs, setup, modules, files


class Checker:
    def __init__(self):
        self.errors = []

    def eq(self, what, got, want):
        if got != want:
            shown = (lambda v: hex(v) if isinstance(v, int) else repr(v))
            self.errors.append(f"{what}: got {shown(got)}, expected {shown(want)}")


def crc(data):
    return zlib.crc32(bytes(data)) & 0xffffffff


def check_linux(c, image, keys, crcs, setup, initrd, append, ram):
    version = struct.unpack_from("<H", image, 0x206)[0]
    sects = image[0x1f1] or 4
    setup_size = (sects + 1) * 512
    high = version >= 0x202 and image[0x211] & 1
    c.eq("setup address", keys.get(0x16), 0x10000 if high else 0x90000)
    c.eq("command-line address", keys.get(0x13), 0x20000 if high else 0x9a000 - ((len(append) + 16) & ~15))
    c.eq("kernel address", keys.get(0x07), 0x100000 if image[0x211] & 1 else 0x10000)
    c.eq("setup size", keys.get(0x17), setup_size)
    c.eq("kernel size", keys.get(0x08), len(image) - setup_size)
    c.eq("kernel crc", crcs.get(0x11), (crc(image[setup_size:]), len(image) - setup_size))
    line = append.encode() + b"\0"
    c.eq("command-line size", keys.get(0x14), len(line))
    c.eq("command-line crc", crcs.get(0x15), (crc(line), len(line)))
    c.eq("setup crc size", crcs.get(0x18, (0, 0))[1], setup_size)
    # Fields the loader keeps, and those it writes.
    c.eq("setup sectors field", setup.get(0x1f1), image[0x1f1])
    c.eq("version field", setup.get(0x206), version)
    c.eq("loader type", setup.get(0x210), 0xb0)
    c.eq("load flags", setup.get(0x211), image[0x211] | 0x80)
    c.eq("heap end", setup.get(0x224), (keys.get(0x13, 0) - keys.get(0x16, 0) - 0x200) & 0xffff)
    if version >= 0x202:
        c.eq("command-line pointer", setup.get(0x228), keys.get(0x13))
    if initrd:
        top = struct.unpack_from("<I", image, 0x22c)[0] if version >= 0x203 else 0x37ffffff
        top = min(top, ram - 0x10001)
        c.eq("initrd address", keys.get(0x0a), (top - len(initrd)) & ~4095)
        c.eq("initrd size", keys.get(0x0b), len(initrd))
        c.eq("initrd crc", crcs.get(0x12), (crc(initrd), len(initrd)))
        c.eq("ramdisk image field", setup.get(0x218), keys.get(0x0a))
        c.eq("ramdisk size field", setup.get(0x21c), len(initrd))
    return "linuxboot.bin"


def elf_segments(image):
    entry, phoff = struct.unpack_from("<II", image, 24)
    phentsize, phnum = struct.unpack_from("<HH", image, 42)
    segs = []
    for i in range(phnum):
        ptype, off, _, paddr, filesz, memsz = struct.unpack_from("<IIIIII", image, phoff + i * phentsize)
        if ptype == 1:
            segs.append((paddr, image[off:off + filesz] + bytes(memsz - filesz)))
    return entry, segs


def check_multiboot(c, kernel, image, keys, crcs, modules, mods, append, ram):
    entry, segs = elf_segments(image)
    low = min(a for a, _ in segs)
    blob = bytearray(max(a + len(d) for a, d in segs) - low)
    for a, d in segs:
        blob[a - low:a - low + len(d)] = d
    info = bytearray(0x500)
    cmd_off = 0x300
    want_modules = []
    for i, entry_text in enumerate(mods):
        name = entry_text.split(" ")[0]
        with open(name, "rb") as f:
            data = f.read()
        start = (low + len(blob) + 4095) & ~4095
        blob += bytes(start - low - len(blob)) + data
        struct.pack_into("<IIII", info, 0x100 + 16 * i, start, start + len(data), 0x9500 + cmd_off, 0)
        info[cmd_off:cmd_off + len(entry_text)] = entry_text.encode()
        want_modules.append((start, start + len(data), 0x9500 + cmd_off))
        cmd_off += len(entry_text) + 1
    struct.pack_into("<IIIIIII", info, 0, 0x4f, 640, ram // 1024 - 1024, 0x8001ffff, 0x9700, len(mods),
                     0x9600 if mods else 0)
    struct.pack_into("<I", info, 48, 0x9000)
    line = f"{kernel} {append}".encode()[:255]
    info[0x200:0x200 + len(line)] = line
    c.eq("entry point", keys.get(0x10), entry)
    c.eq("load address", keys.get(0x07), low)
    c.eq("kernel and modules size", keys.get(0x08), len(blob))
    c.eq("kernel and modules crc", crcs.get(0x11), (crc(blob), len(blob)))
    c.eq("information address", keys.get(0x0a), 0x9500)
    c.eq("information crc", crcs.get(0x12), (crc(info), 0x500))
    c.eq("module records", modules, want_modules)
    return "multiboot.bin"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--orva", required=True)
    ap.add_argument("--bios", required=True)
    ap.add_argument("--data-dir", required=True, help="-L directory holding the boot ROMs")
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--write-linux", action="store_true", help="write a Linux image at --kernel first")
    ap.add_argument("--initrd")
    ap.add_argument("--append", default="")
    ap.add_argument("-m", type=int, default=128, help="RAM in MB")
    a = ap.parse_args()
    if a.write_linux:
        write_linux_image(a.kernel)
    cmd = [a.orva, "-nodefaults", "-nographic", "-serial", "stdio", "-m", str(a.m), "-L", a.data_dir,
           "-bios", a.bios, "-kernel", a.kernel, "-append", a.append]
    if a.initrd:
        cmd += ["-initrd", a.initrd]
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    out = p.stdout.decode("utf-8", "replace")
    sys.stdout.write(out)
    c = Checker()
    c.eq("exit status", p.returncode, 0)
    c.eq("signature line", bool(re.search(r"^fw_cfg: signature ORVA$", out, re.M)), True)
    c.eq("program end", bool(re.search(r"^fw_cfg: done$", out, re.M)), True)
    keys, crcs, setup, modules, files = parse(out)
    with open(a.kernel, "rb") as f:
        image = f.read()
    ram = a.m << 20
    if image[0x202:0x206] == b"HdrS":
        initrd = open(a.initrd, "rb").read() if a.initrd else None
        rom = check_linux(c, image, keys, crcs, setup, initrd, a.append, ram)
    else:
        mods = a.initrd.split(",") if a.initrd else []
        rom = check_multiboot(c, a.kernel, image, keys, crcs, modules, mods, a.append, ram)
    c.eq("boot ROM in the file directory", [n for n, _ in files], ["genroms/" + rom])
    if c.errors:
        print("FAIL: " + "\nFAIL: ".join(c.errors) + f"\ncommand: {' '.join(cmd)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
