# ext4 on a SCSI disk, as Linux zeroes with it: a write into the middle of a preallocated file
# makes ext4 zero the rest of the range on the disk, which the kernel first asks of the disk by
# WRITE SAME. The disk has no such command; told so, the kernel stops asking (its zeroing limit
# drops to 0) and writes the zeros itself, quietly: the file reads back as written.
for i in 1 2 3 4 5 6 7 8 9 10; do [ -b /dev/sda ] && break; sleep 1; done
mkdir -p /mnt
mount -t ext4 /dev/sda /mnt || exit 1
cat /mnt/ORVA.TXT; echo
fallocate -l 32768 /mnt/pre || exit 1
echo "written into the middle" | dd of=/mnt/pre bs=1024 seek=4 conv=notrunc,fsync 2>/dev/null || exit 1
sync
echo "zeroing limit: $(cat /sys/block/sda/queue/write_zeroes_max_bytes)"
umount /mnt
echo 3 >/proc/sys/vm/drop_caches
mount -t ext4 -o ro /dev/sda /mnt || exit 1
dd if=/mnt/pre bs=1024 skip=4 count=1 2>/dev/null | head -n 1
echo "before: $(dd if=/mnt/pre bs=1024 count=4 2>/dev/null | tr -d '\0' | wc -c) non-zero bytes"
echo "after: $(dd if=/mnt/pre bs=1024 skip=5 2>/dev/null | tr -d '\0' | wc -c) non-zero bytes"
umount /mnt
