#!/bin/sh
# The boot menu and "-boot once=d": a floppy, a hard disk and a CD-ROM (made by xorriso, booted
# without emulation) that all power the machine off, so the BIOS's "booting from" line tells which
# one booted. Option ROMs type F12 and then "2" or Esc while POST initialises them.
# Usage: boot-menu.sh ORVA WORK_DIR ROM_DIR [ORVA-ARG]
set -eu
orva=$1
work=$2
roms=$3
extra=${4:-}
mkdir -p "$work"
. "$(dirname "$0")/boot-lib.sh"
cd "$work"
rm -rf floppy.img disk.img nosig.img cd.iso iso
make_off_bin
cp off.bin floppy.img
truncate -s 1474560 floppy.img
cp off.bin disk.img
truncate -s 1M disk.img
truncate -s 1M nosig.img
mkdir iso
cp off.bin iso/
xorriso -as mkisofs -quiet -o cd.iso -b off.bin -no-emul-boot -boot-load-size 4 iso 2> xorriso.log
all="-fda floppy.img -hda disk.img -cdrom cd.iso"

run pick-disk 0 "Press_F12_for_the_boot_menu 1\._Floppy 2\._Hard_Disk 3\._CD-ROM ^orva_BIOS:_booting_from_Hard_Disk" -- \
    $all -boot order=ad,menu=on -option-rom "$roms/menu-2.bin"
refuse pick-disk "cannot_boot"
run menu-esc 0 "Select_the_boot_device ^orva_BIOS:_booting_from_Floppy" -- \
    $all -boot order=ac,menu=on -option-rom "$roms/menu-esc.bin"
run menu-no-key 0 "Press_F12_for_the_boot_menu ^orva_BIOS:_booting_from_Hard_Disk" -- $all -boot order=cd,menu=on
refuse menu-no-key "Select_the_boot_device"
run menu-off 0 "^orva_BIOS:_booting_from_Floppy" -- $all -boot order=ac -option-rom "$roms/menu-2.bin"
refuse menu-off "F12"
# Only the devices present are offered, numbered from 1.
run menu-two 0 "1\._Hard_Disk 2\._CD-ROM ^orva_BIOS:_booting_from_CD-ROM" -- \
    -hda disk.img -cdrom cd.iso -boot order=c,menu=on -option-rom "$roms/menu-2.bin"
refuse menu-two "Floppy"
run once-d 0 "^orva_BIOS:_booting_from_CD-ROM" -- -hda nosig.img -cdrom cd.iso -boot order=c,once=d
refuse once-d "cannot_boot"
exit $failed
