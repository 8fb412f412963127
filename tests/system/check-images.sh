#!/usr/bin/env bash
# Makes every kind of disk image that scripts/fetch-guest offers and reads each back with the
# file system's own tools: the marker file, an added file, and the boot loader's pieces.
# Arguments: the fetched guest's folder, a scratch folder, the orva that installs extlinux.
set -euo pipefail
guest=$(realpath "$1") work=$2 orva=$3
fetch="$(cd "$(dirname "$0")/../.." && pwd)/scripts/fetch-guest"
mkdir -p "$work" && cd "$work"
echo "added by the test" > added.txt
fail() { echo "FAIL: $*"; exit 1; }
iso_cat() {  # iso_cat IMAGE PATH: prints a file of a CD image
  rm -f iso-file && xorriso -osirrox on -indev "$1" -extract "$2" iso-file >/dev/null 2>&1 && cat iso-file
}
expect() {  # expect WHAT TEXT COMMAND...: the command's output contains TEXT
  local what=$1 text=$2 out; shift 2
  out=$("$@" 2>&1) || fail "$what: $* failed: $out"
  grep -qF -- "$text" <<<"$out" || fail "$what: '$text' not in the output of $*: $out"
}
for kind in fat fat-boot floppy ext2 ext2-boot iso iso-boot; do
  "$fetch" image "$kind" "$kind.img" --dir "$guest" --append "console=ttyS0 orva.test=boot" \
    --add added.txt=sub/added.txt --orva "$orva"
done
for kind in fat fat-boot; do
  expect "$kind partition" "startsector 2048, 63488 sectors" file "$kind.img"
  expect "$kind marker" "orva test image $kind" mtype -i "$kind.img@@1M" ::ORVA.TXT
  expect "$kind added file" "added by the test" mtype -i "$kind.img@@1M" ::sub/added.txt
done
expect "fat-boot loader" "APPEND console=ttyS0 orva.test=boot" mtype -i fat-boot.img@@1M ::syslinux.cfg
expect "fat-boot loader" "ldlinux  sys" mdir -i fat-boot.img@@1M -a ::
expect "fat-boot kernel" "vmlinuz" mdir -i fat-boot.img@@1M ::
cmp -n 440 fat-boot.img /usr/lib/syslinux/mbr/mbr.bin || fail "fat-boot: no boot code in the MBR"
cmp -s -n 440 fat.img /dev/zero || fail "fat: the data disk has boot code"
expect "floppy geometry" "sectors 2880" file floppy.img
expect "floppy marker" "orva test image floppy" mtype -i floppy.img ::ORVA.TXT
expect "ext2 marker" "orva test image ext2" debugfs -R "cat ORVA.TXT" ext2.img
expect "ext2 added file" "added by the test" debugfs -R "cat sub/added.txt" ext2.img
expect "ext2-boot partition" "startsector 2048, 63488 sectors" file ext2-boot.img
ext2_boot="ext2-boot.img?offset=1048576"
expect "ext2-boot marker" "orva test image ext2-boot" debugfs -R "cat ORVA.TXT" "$ext2_boot"
expect "ext2-boot added file" "added by the test" debugfs -R "cat sub/added.txt" "$ext2_boot"
expect "ext2-boot loader" "APPEND console=ttyS0 orva.test=boot" debugfs -R "cat extlinux.conf" "$ext2_boot"
expect "ext2-boot loader" "ldlinux.sys" debugfs -R "ls -l" "$ext2_boot"
expect "ext2-boot loader" "ldlinux.c32" debugfs -R "ls -l" "$ext2_boot"
debugfs -R "ls" "$ext2_boot" 2>/dev/null | grep -q orva-install && fail "ext2-boot: the install tools were left"
cmp -n 440 ext2-boot.img /usr/lib/syslinux/mbr/mbr.bin || fail "ext2-boot: no boot code in the MBR"
# extlinux's boot sector at the partition's start names its loader; mkfs leaves it zero.
head -c $((1048576 + 512)) ext2-boot.img | tail -c 512 | grep -qa "EXTLINUX\|SYSLINUX" ||
  fail "ext2-boot: no extlinux boot sector in the partition"
for kind in iso iso-boot; do
  expect "$kind marker" "orva test image $kind" iso_cat "$kind.img" /ORVA.TXT
  expect "$kind added file" "added by the test" iso_cat "$kind.img" /sub/added.txt
done
expect "iso-boot El Torito" "(bootable)" file iso-boot.img
expect "iso-boot loader" "APPEND console=ttyS0 orva.test=boot" \
  iso_cat iso-boot.img /isolinux/isolinux.cfg
echo "all images read back"
