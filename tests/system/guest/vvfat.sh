# A host directory as a writable FAT disk ("fat:rw:") on the first IDE disk: a host file read,
# files and a directory written and a host file removed through vfat, which vvfat-host.sh then
# finds (and misses) in the shared directory.
mkdir -p /mnt
for i in 1 2 3 4 5 6 7 8 9 10; do [ -b /dev/sda1 ] && break; sleep 1; done
mount -t vfat -o sync /dev/sda1 /mnt || exit 1
echo "host file: $(cat /mnt/hello.txt)"
echo "written in the guest" > /mnt/guest.txt
mkdir /mnt/gdir
echo "inner" > /mnt/gdir/inner.txt
rm /mnt/docs/old.txt
sync
umount /mnt
mount -t vfat -o ro /dev/sda1 /mnt || exit 1
echo "read back: $(cat /mnt/guest.txt)"
umount /mnt
