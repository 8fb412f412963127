# Installs extlinux into the ext2 partition of the first IDE disk (scripts/guest_images.py, kind
# ext2-boot): the image carries Debian's i386 extlinux and the C library it runs on, which are
# removed again once the loader is in place.
set -e
mkdir -p /tmp/mnt
mount -t ext2 /dev/sda1 /tmp/mnt
tools=/tmp/mnt/orva-install
# The BIOS's geometry for the disk: the partition table was written for 16 heads, 63 sectors.
"$tools/ld-linux.so.2" --library-path "$tools" "$tools/extlinux" --install --heads 16 --sectors 63 /tmp/mnt
rm -r "$tools"
ls -l /tmp/mnt
umount /tmp/mnt
