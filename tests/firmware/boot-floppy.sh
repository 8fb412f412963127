#!/bin/sh
# Booting from a 1.44 MB floppy made with mkfs.fat and syslinux: syslinux reads its config and a
# boot file from the FAT12 file system through the BIOS's diskette services, and the boot file
# powers the machine off. Also the boot order around it: a hard disk without a boot signature
# passed over, "-boot once=" taking the first boot, and the floppy boot-signature check (off
# with -no-fd-bootchk).
# Usage: boot-floppy.sh ORVA WORK_DIR [ORVA-ARG]
set -eu
orva=$1
work=$2
extra=${3:-}
mkdir -p "$work"
. "$(dirname "$0")/boot-lib.sh"
cd "$work"
rm -f floppy.img nosig.img unsigned.img
make_off_bin
printf 'SERIAL 0 115200\nPROMPT 0\nDEFAULT off\nLABEL off\n  KERNEL off.bin\n' > syslinux.cfg
mkfs.fat -C floppy.img 1440 > /dev/null
mcopy -i floppy.img syslinux.cfg off.bin ::/
syslinux --install floppy.img
# A floppy with its boot signature wiped, and a hard disk whose first sector has none.
cp floppy.img unsigned.img
printf '\0\0' | dd of=unsigned.img bs=1 seek=510 conv=notrunc 2> /dev/null
dd if=/dev/zero of=nosig.img bs=1M count=2 2> /dev/null

run floppy 0 "booting_from_Floppy SYSLINUX_6" -- -fda floppy.img -boot a
run skip-unsigned-disk 0 "cannot_boot_from_Hard_Disk:_not_a_bootable_disk booting_from_Floppy" -- \
    -fda floppy.img -hda nosig.img -boot ca
run once 0 "^orva_BIOS:_booting_from_Floppy" -- -fda floppy.img -hda nosig.img -boot order=c,once=a
run unsigned-floppy 1 "cannot_boot_from_Floppy:_not_a_bootable_disk no_bootable_device" -- -fda unsigned.img -boot a
run unsigned-floppy-unchecked 0 "booting_from_Floppy SYSLINUX_6" -- -fda unsigned.img -boot a -no-fd-bootchk
exit $failed
