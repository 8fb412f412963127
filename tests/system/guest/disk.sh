# A disk image made on the host (scripts/fetch-guest image fat) on the first IDE disk: its
# partition is found and its marker file read.
mkdir -p /mnt
for i in 1 2 3 4 5 6 7 8 9 10; do [ -b /dev/sda1 ] && break; sleep 1; done
mount -t vfat -o ro /dev/sda1 /mnt || exit 1
echo "marker: $(cat /mnt/ORVA.TXT)"
umount /mnt
