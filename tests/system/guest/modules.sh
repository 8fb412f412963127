# Kernel modules from the initramfs: vfat (with fat, its dependency) and loop were loaded by
# /init; a FAT file system made in the guest is mounted through a loop device and read back.
for m in fat vfat loop; do
  grep -q "^$m " /proc/modules && echo "module $m loaded"
done
dd if=/dev/zero of=/tmp/fat.img bs=1024 count=2048 2>/dev/null
mkdosfs -n GUESTFAT /tmp/fat.img >/dev/null || exit 1
mkdir -p /mnt
mount -t vfat -o loop /tmp/fat.img /mnt || exit 1
echo "written in the guest" >/mnt/hello.txt
umount /mnt
mount -t vfat -o loop,ro /tmp/fat.img /mnt || exit 1
echo "read back: $(cat /mnt/hello.txt)"
umount /mnt
