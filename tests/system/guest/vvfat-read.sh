# A host directory as a FAT disk that keeps the host's files as they are ("fat:", or "fat:rw:"
# under -snapshot) on the first IDE disk, mounted read-write as Linux mounts a disk that does not
# say it is read-only: the mount and the unmount write the boot sector's dirty-state byte, which
# the disk must take; a host file is read and the volume listed.
mkdir -p /mnt
for i in 1 2 3 4 5 6 7 8 9 10; do [ -b /dev/sda1 ] && break; sleep 1; done
mount -t vfat -o noatime /dev/sda1 /mnt || exit 1
echo "host file: $(cat /mnt/hello.txt)"
echo "listing: $(ls /mnt | tr '\n' ' ')"
umount /mnt || exit 1
echo "unmounted"
