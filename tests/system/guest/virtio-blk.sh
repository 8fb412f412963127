# A FAT disk image made on the host, read by the guest through virtio_blk from /dev/vda, and a
# file written in the guest read back after the file system is mounted again.
mkdir -p /mnt
for i in 1 2 3 4 5 6 7 8 9 10; do [ -b /dev/vda1 ] && break; sleep 1; done
echo "irq: $(grep -c virtio /proc/interrupts)"
mount -t vfat /dev/vda1 /mnt || exit 1
echo "marker: $(cat /mnt/ORVA.TXT)"
echo "written in the guest" > /mnt/GUEST.TXT
umount /mnt
echo 3 > /proc/sys/vm/drop_caches
mount -t vfat -o ro /dev/vda1 /mnt || exit 1
echo "read back: $(cat /mnt/GUEST.TXT)"
umount /mnt
