# The first floppy drive through the Debian kernel's floppy driver, on a 1.44 MB FAT image made on
# the host (scripts/fetch-guest image floppy): the whole medium read through /dev/fd0, ORVA.TXT
# read through vfat, then the medium's last sector written; floppy-check.sh compares each with
# the image file after power-off.
for i in 1 2 3 4 5 6 7 8 9 10; do [ -b /dev/fd0 ] && break; sleep 1; done
echo "fd0 md5: $(md5sum </dev/fd0 | cut -d' ' -f1)"
mkdir -p /mnt
mount -t vfat -o ro /dev/fd0 /mnt || exit 1
echo "file md5: $(md5sum </mnt/ORVA.TXT | cut -d' ' -f1)"
umount /mnt
echo "written by the guest through /dev/fd0" >/tmp/sector
dd if=/tmp/sector of=/dev/fd0 bs=512 seek=2879 conv=sync,fsync 2>/dev/null || exit 1
echo "wrote sector 2879"
