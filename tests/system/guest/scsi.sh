# SCSI through the kernel's sym53c8xx on the LSI53C895A: the targets it found, the md5 of the
# whole disk, a file on the ISO 9660 CD-ROM with its md5, both read again at once (two targets
# disconnected and reselected, tagged commands), and a write at sector 100 that the host finds in
# the image after power-off.
for i in 1 2 3 4 5 6 7 8 9 10; do [ -b /dev/sda ] && [ -b /dev/sr0 ] && break; sleep 1; done
dmesg | grep -E '^(\[[ 0-9.]*\] )?(sym0: <|scsi [0-9:]+: |scsi target[0-9:]+: tagged)' | sed 's/^\[[ 0-9.]*\] //'
echo "disk md5: $(md5sum </dev/sda | cut -d' ' -f1)"
mkdir -p /mnt
mount -t iso9660 -o ro /dev/sr0 /mnt || exit 1
echo "cd file md5: $(md5sum </mnt/data/random.bin | cut -d' ' -f1)"
echo 3 >/proc/sys/vm/drop_caches
md5sum </dev/sda >/tmp/disk.md5 &
md5sum </mnt/data/random.bin >/tmp/cd.md5 &
wait
echo "both: disk md5: $(cut -d' ' -f1 /tmp/disk.md5) cd file md5: $(cut -d' ' -f1 /tmp/cd.md5)"
umount /mnt
echo "written by the guest through sym53c8xx" | dd of=/dev/sda bs=512 seek=100 conv=notrunc,fsync 2>/dev/null || exit 1
