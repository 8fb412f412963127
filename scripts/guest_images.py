"""Disk images for the system tests, made with the real tools (dosfstools, mtools, e2fsprogs,
xorriso, syslinux/isolinux); used as `scripts/fetch-guest image KIND OUTPUT ...`.

Kinds:
  fat        hard disk: an MBR with one bootable FAT16 partition from 1 MiB on (--size MiB, 32)
  fat-boot   the same with syslinux in the MBR and partition, booting the guest kernel
  floppy     1.44 MB FAT12 floppy, no partition table
  ext2       ext2 file system on the whole image (--size MiB, 8)
  ext4       ext4 (extents, journal) on the whole image, its inode tables and journal written
             out at once (--size MiB, 8)
  ext2-boot  hard disk: syslinux's MBR, one ext2 partition from 1 MiB on with extlinux booting
             the guest kernel (--size MiB, 32). extlinux installs only into a mounted file
             system, so the guest itself does it: orva (--orva) boots the fetched guest once
             with the image as its disk and the guest's own extlinux installs the loader.
  iso        ISO 9660 CD image with Rock Ridge names
  iso-boot   the same, bootable (El Torito, isolinux) into the guest kernel
Every image holds ORVA.TXT ("orva test image KIND") and the --add SRC=DEST files; the boot
kinds add vmlinuz, initrd.gz and the loader's configuration, which starts the kernel with
--append as its command line (the guest must have been fetched first)."""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

SYSLINUX_MBR = "/usr/lib/syslinux/mbr/mbr.bin"
ISOLINUX_BIN = "/usr/lib/ISOLINUX/isolinux.bin"
LDLINUX_C32 = "/usr/lib/syslinux/modules/bios/ldlinux.c32"
PART_START = 2048  # sectors: the first partition starts at 1 MiB, as partitioning tools do
HEADS, SECTORS = 16, 63  # the CHS geometry written into the partition entry


def run(cmd, **kw):
    p = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if p.returncode != 0:
        sys.exit(f"fetch-guest: {' '.join(cmd)} failed:\n{p.stdout}{p.stderr}")


def need(*tools):
    missing = [t for t in tools if not (shutil.which(t) or os.path.exists(t))]
    if missing:
        sys.exit(f"fetch-guest: missing {', '.join(missing)} (scripts/install-deps installs them)")


def loader_config(append):
    return ("SERIAL 0 115200\nDEFAULT linux\nPROMPT 0\nTIMEOUT 0\nLABEL linux\n"
            f"  KERNEL /vmlinuz\n  INITRD /initrd.gz\n  APPEND {append}\n")


def chs(lba):
    c, rest = divmod(lba, HEADS * SECTORS)
    h, s = divmod(rest, SECTORS)
    if c > 1023:
        return bytes([0xfe, 0xff, 0xff])
    return bytes([h, ((c >> 2) & 0xc0) | (s + 1), c & 0xff])


def write_partition_table(path, sectors, ptype):
    """One primary partition, marked active, from PART_START to the end of the disk."""
    count = sectors - PART_START
    entry = (b"\x80" + chs(PART_START) + bytes([ptype]) + chs(sectors - 1)
             + struct.pack("<II", PART_START, count))
    with open(path, "r+b") as f:
        f.seek(446)
        f.write(entry + b"\0" * 48 + b"\x55\xaa")


def stage(files, kind, boot, gdir, append):
    """The files the image holds: DEST -> host path or bytes."""
    out = {"ORVA.TXT": f"orva test image {kind}\n".encode()}
    if boot:
        for f in ("vmlinuz", "initrd.gz"):
            p = os.path.join(gdir, f)
            if not os.path.exists(p):
                sys.exit(f"fetch-guest: {p} is missing; run scripts/fetch-guest first")
            out[f] = p
    for spec in files:
        src, _, dest = spec.partition("=")
        out[dest or os.path.basename(src)] = src
    return out


def materialise(files, root):
    for dest, src in files.items():
        path = os.path.join(root, dest)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(src, bytes):
            with open(path, "wb") as f:
                f.write(src)
        else:
            shutil.copyfile(src, path)


def make_fat(out, files, size_mib, boot, append, floppy):
    need("mkfs.fat", "mcopy")
    if floppy:
        sectors, offset = 2880, 0
        open(out, "wb").close()
        os.truncate(out, sectors * 512)
        run(["mkfs.fat", "-F", "12", "-n", "ORVA", out])
    else:
        sectors, offset = size_mib * 2048, PART_START * 512
        open(out, "wb").close()
        os.truncate(out, sectors * 512)
        write_partition_table(out, sectors, 0x06)
        run(["mkfs.fat", "-F", "16", "-n", "ORVA", "--offset", str(PART_START), out,
             str((sectors - PART_START) // 2)])
    target = f"{out}@@{offset}"
    if boot:
        files["syslinux.cfg"] = loader_config(append).encode()
    with tempfile.TemporaryDirectory() as tmp:
        materialise(files, tmp)
        for name in sorted(os.listdir(tmp)):
            run(["mcopy", "-s", "-i", target, os.path.join(tmp, name), "::" + name])
    if boot:
        need("syslinux", SYSLINUX_MBR)
        run(["syslinux", "--install", "--offset", str(offset), out])
        if not floppy:
            with open(SYSLINUX_MBR, "rb") as f:
                code = f.read()[:440]
            with open(out, "r+b") as f:
                f.write(code)


def make_ext(out, files, size_mib, fs):
    tool = f"mkfs.{fs}"
    need(tool)
    # Nothing left for the kernel to initialise in the background after the guest's mount.
    lazy = [] if fs == "ext2" else ["-E", "lazy_itable_init=0,lazy_journal_init=0"]
    with tempfile.TemporaryDirectory() as tmp:
        materialise(files, tmp)
        if os.path.exists(out):
            os.unlink(out)
        run([tool, "-q", "-F", "-L", "orva"] + lazy + ["-d", tmp, out, f"{size_mib}M"])


INSTALL_SCRIPT = "extlinux-install"  # tests/system/guest/extlinux-install.sh
INSTALL_TOOLS = "orva-install"  # the guest's extlinux and C library, removed once installed
INSTALL_MODULES = "ata_piix,sd_mod,ext4,crc32c_generic"  # ext4 asks for crc32c at mount


def install_in_guest(orva, gdir, image):
    """Boots the guest with the image as its first IDE disk and runs the install script."""
    append = f"console=ttyS0 orva.test={INSTALL_SCRIPT} orva.modules={INSTALL_MODULES}"
    cmd = [orva, "-nographic", "-no-reboot",
           "-kernel", os.path.join(gdir, "vmlinuz"), "-initrd", os.path.join(gdir, "initrd.gz"),
           "-append", append, "-drive", f"file={image},format=raw,if=ide,index=0"]
    try:
        p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           errors="replace", timeout=300)
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode("utf-8", "replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        sys.exit(f"fetch-guest: installing extlinux in the guest timed out:\n{out}")
    log = p.stdout + p.stderr
    if not re.search(rf"^orva-test: end {INSTALL_SCRIPT} status 0\r?$", log, re.M):
        sys.exit(f"fetch-guest: installing extlinux in the guest failed:\n{log}")


def make_ext2_boot(out, files, size_mib, append, gdir, orva):
    need("mkfs.ext2", SYSLINUX_MBR)
    if not orva:
        sys.exit("fetch-guest: ext2-boot installs extlinux from inside the guest: give --orva")
    tools = os.path.join(gdir, "extlinux")
    for f in ("extlinux", "libc.so.6", "ld-linux.so.2"):
        if not os.path.exists(os.path.join(tools, f)):
            sys.exit(f"fetch-guest: {os.path.join(tools, f)} is missing; run scripts/fetch-guest first")
        files[f"{INSTALL_TOOLS}/{f}"] = os.path.join(tools, f)
    sectors = size_mib * 2048
    open(out, "wb").close()
    os.truncate(out, sectors * 512)
    write_partition_table(out, sectors, 0x83)
    files["extlinux.conf"] = loader_config(append).encode()
    with tempfile.TemporaryDirectory() as tmp:
        materialise(files, tmp)
        for f in ("extlinux", "libc.so.6", "ld-linux.so.2"):
            os.chmod(os.path.join(tmp, INSTALL_TOOLS, f), 0o755)
        run(["mkfs.ext2", "-q", "-F", "-L", "orva", "-E", f"offset={PART_START * 512}",
             "-d", tmp, out, f"{(sectors - PART_START) // 2}k"])
    install_in_guest(orva, gdir, out)
    with open(SYSLINUX_MBR, "rb") as f:
        code = f.read()[:440]
    with open(out, "r+b") as f:
        f.write(code)


def make_iso(out, files, boot, append):
    need("xorriso")
    cmd = ["xorriso", "-as", "mkisofs", "-quiet", "-R", "-V", "ORVA"]
    if boot:
        need(ISOLINUX_BIN, LDLINUX_C32)
        files["isolinux/isolinux.bin"] = ISOLINUX_BIN
        files["isolinux/ldlinux.c32"] = LDLINUX_C32
        files["isolinux/isolinux.cfg"] = loader_config(append).encode()
        cmd += ["-b", "isolinux/isolinux.bin", "-c", "isolinux/boot.cat", "-no-emul-boot",
                "-boot-load-size", "4", "-boot-info-table"]
    with tempfile.TemporaryDirectory() as tmp:
        materialise(files, tmp)
        run(cmd + ["-o", out, tmp])


KINDS = ("fat", "fat-boot", "floppy", "ext2", "ext4", "ext2-boot", "iso", "iso-boot")


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(prog="fetch-guest image", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("kind", choices=KINDS)
    ap.add_argument("output")
    ap.add_argument("--dir", default=os.path.join(root, "build", "guest"),
                    help="where the fetched guest is (for the boot kinds)")
    ap.add_argument("--append", default="console=ttyS0", help="the kernel command line")
    ap.add_argument("--size", type=int, default=None, help="MiB (fat, fat-boot, ext2, ext4, ext2-boot)")
    ap.add_argument("--orva", default=None, help="the orva that boots the guest (ext2-boot)")
    ap.add_argument("--add", action="append", default=[], metavar="SRC=DEST")
    a = ap.parse_args(argv)
    boot = a.kind.endswith("-boot")
    files = stage(a.add, a.kind, boot, a.dir, a.append)
    out = os.path.abspath(a.output)
    if a.kind in ("fat", "fat-boot", "floppy"):
        make_fat(out, files, a.size or 32, boot, a.append, a.kind == "floppy")
    elif a.kind in ("ext2", "ext4"):
        make_ext(out, files, a.size or 8, a.kind)
    elif a.kind == "ext2-boot":
        make_ext2_boot(out, files, a.size or 32, a.append, os.path.abspath(a.dir), a.orva)
    else:
        make_iso(out, files, boot, a.append)
    return 0
