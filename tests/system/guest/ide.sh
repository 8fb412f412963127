# IDE through the kernel's ata_piix: the transfer modes libata chose, the md5 of the whole first
# disk, a write at sector 100 that the host finds in the image after power-off, and a file on
# the ISO 9660 CD-ROM with its md5.
for i in 1 2 3 4 5 6 7 8 9 10; do [ -b /dev/sda ] && [ -b /dev/sr0 ] && break; sleep 1; done
dmesg | grep -E 'ata[0-9]+\.00: (ATA-|ATAPI:)' | sed 's/^\[[ 0-9.]*\] //'
for d in /sys/class/ata_device/dev*.0; do
  echo "$(basename "$d"): $(cat "$d/class") $(cat "$d/xfer_mode")"
done
echo "disk md5: $(md5sum </dev/sda | cut -d' ' -f1)"
echo "written by the guest through ata_piix" | dd of=/dev/sda bs=512 seek=100 conv=notrunc,fsync 2>/dev/null || exit 1
mkdir -p /mnt
mount -t iso9660 -o ro /dev/sr0 /mnt || exit 1
echo "cd file md5: $(md5sum </mnt/data/random.bin | cut -d' ' -f1)"
umount /mnt
