#!/bin/sh
# A jump to the reset vector without a reset, as syslinux's reboot.c32 makes it, from a floppy
# booted after the warmstart test ROM left the local APIC's timer running: POST finds the machine
# not reset, has it reset, and the POST that follows finds the local APIC as a reset leaves it.
# With -no-reboot that reset ends the run.
# Usage: warm-start.sh ORVA WORK_DIR WARMSTART_ROM
set -eu
orva=$1
work=$2
rom=$3
extra=
modules=/usr/lib/syslinux/modules/bios
mkdir -p "$work"
. "$(dirname "$0")/boot-lib.sh"
cd "$work"
rm -f floppy.img
printf 'SERIAL 0 115200\nPROMPT 0\nDEFAULT reboot\nLABEL reboot\n  COM32 reboot.c32\n' > syslinux.cfg
mkfs.fat -C floppy.img 1440 > /dev/null
mcopy -i floppy.img syslinux.cfg "$modules/reboot.c32" "$modules/ldlinux.c32" "$modules/libcom32.c32" \
    "$modules/libutil.c32" ::/
syslinux --install floppy.img

no_reboot=
run reset 0 "warmstart:_first_POST SYSLINUX_6 started_again_without_a_reset;_resetting_the_machine
             warmstart:_POST_again,_the_local_APIC_as_a_reset_leaves_it" -- \
    -fda floppy.img -boot a -option-rom "$rom"
refuse reset "as_the_last_boot_left_it"
unset no_reboot
run no-reboot 0 "warmstart:_first_POST started_again_without_a_reset;_resetting_the_machine" -- \
    -fda floppy.img -boot a -option-rom "$rom"
refuse no-reboot "POST_again"
exit $failed
