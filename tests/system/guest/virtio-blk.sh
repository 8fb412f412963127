# virtio_blk on two disks: /dev/vda, a random disk made by storage-check.py, read whole (its md5
# against the image) and written at sector 100 (found in the image after power-off); /dev/vdb, a
# FAT image made on the host, read, and a file written in the guest read back after the file
# system is mounted again.
mkdir -p /mnt
for i in 1 2 3 4 5 6 7 8 9 10; do [ -b /dev/vda ] && [ -b /dev/vdb1 ] && break; sleep 1; done
echo "irq: $(grep -c virtio /proc/interrupts)"
echo "disk md5: $(md5sum </dev/vda | cut -d' ' -f1)"
echo "written by the guest through virtio_blk" | dd of=/dev/vda bs=512 seek=100 conv=notrunc,fsync 2>/dev/null || exit 1
mount -t vfat /dev/vdb1 /mnt || exit 1
echo "marker: $(cat /mnt/ORVA.TXT)"
echo "written in the guest" > /mnt/GUEST.TXT
umount /mnt
echo 3 > /proc/sys/vm/drop_caches
mount -t vfat -o ro /dev/vdb1 /mnt || exit 1
echo "read back: $(cat /mnt/GUEST.TXT)"
umount /mnt
