# The virtio block benchmark's guest half (bench/run): the whole of /dev/vda read and then written
# with dd, each between two lines the host times.
for i in 1 2 3 4 5 6 7 8 9 10; do [ -b /dev/vda ] && break; sleep 1; done
mib=$(($(cat /sys/block/vda/size) / 2048))
echo "bench: vblk read start"
dd if=/dev/vda of=/dev/null bs=1M count=$mib 2>/dev/null
echo "bench: vblk read done"
echo "bench: vblk write start"
dd if=/dev/zero of=/dev/vda bs=1M count=$mib conv=fsync 2>/dev/null
echo "bench: vblk write done"
