#!/usr/bin/env bash
# Makes every kind of disk image that scripts/fetch-guest offers and reads each back with the
# file system's own tools: the marker file, an added file, and the boot loader's pieces.
# Arguments: the fetched guest's folder, a scratch folder.
set -euo pipefail
guest=$(realpath "$1") work=$2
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
for kind in fat fat-boot floppy ext2 iso iso-boot; do
  "$fetch" image "$kind" "$kind.img" --dir "$guest" --append "console=ttyS0 orva.test=boot" \
    --add added.txt=sub/added.txt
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
for kind in iso iso-boot; do
  expect "$kind marker" "orva test image $kind" iso_cat "$kind.img" /ORVA.TXT
  expect "$kind added file" "added by the test" iso_cat "$kind.img" /sub/added.txt
done
expect "iso-boot El Torito" "(bootable)" file iso-boot.img
expect "iso-boot loader" "APPEND console=ttyS0 orva.test=boot" \
  iso_cat iso-boot.img /isolinux/isolinux.cfg
echo "all images read back"
